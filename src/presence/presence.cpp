/*
 * Decides which environments need the local user's confirmation and obtains it.
 * requireProtectedEnvironmentAccess classifies the environment by the words in its name and type
 * and lets runs holding the automation credential through. It then calls whatever verifier
 * VerifierSlot holds. By default that is Verify, which refuses non-interactive runs and otherwise
 * runs the platform check with the reason built by ConfirmationText.
 */
#include "presence/presence.h"

#if !defined(__APPLE__) && !defined(__linux__)
#include <sys/utsname.h>

#include <cctype>
#endif

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/text.h"
#include "presence/internal/checks.h"

namespace quillsafe::presence {

namespace {

// Lower-cases ASCII only and splits on every other byte, so "Prod-EU_2" gives "prod", "eu", "2".
// The bytes of a non-ASCII character act as separators.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      cur.push_back(l);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

template <size_t N>
bool hasWord(std::string_view text, const std::array<std::string_view, N>& set) {
  for (const auto& w : words(text)) {
    if (std::find(set.begin(), set.end(), w) != set.end()) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 3> kProductionWords = {"production", "prod", "live"};
constexpr std::array<std::string_view, 7> kLocalWords = {
    "ci", "dev", "test", "local", "default", "testing", "development"};

}  // namespace

// Production words override local words, and the type is consulted only for production words. So
// "dev-live" and "staging" are protected, "local-box" is not, and an empty name and type are
// protected.
bool isProductionLikeEnvironment(std::string_view name, std::string_view type) {
  if (hasWord(name, kProductionWords) || hasWord(type, kProductionWords)) return true;
  return !hasWord(name, kLocalWords);
}

std::string ConfirmationText(std::string_view environment, std::string_view action) {
  // A blank environment becomes "protected environment". The three known action ids have their dot
  // shown as a space; any other action is shown trimmed. For example, ("  prod ", "env.run") gives
  // "access Quillsafe prod secrets for env run".
  std::string_view env = TrimSpace(environment);
  if (env.empty()) env = "protected environment";
  std::string_view act = TrimSpace(action);
  std::string label;
  if (act == "env.run") {
    label = "env run";
  } else if (act == "env.pull") {
    label = "env pull";
  } else if (act == "var.pull") {
    label = "var pull";
  } else {
    label = std::string(act);
  }
  return fmt::format("access Quillsafe {} secrets for {}", env, label);
}

Verifier& VerifierSlot() {
  // A function-local static, initialised on first use. An assignment through the returned
  // reference applies to every later gate call.
  static Verifier slot = Verify;
  return slot;
}

Error Verify(std::string_view environment, std::string_view action, bool interactive,
             const Streams& streams) {
  if (!interactive) {
    return Errorf(
        "protected environment {} requires local user confirmation for {}; run from an "
        "interactive terminal or use a scoped QUILLSAFE_CI_TOKEN automation credential",
        Quote(environment), action);
  }
  std::string text = ConfirmationText(environment, action);
#if defined(__APPLE__)
  constexpr std::string_view platform = "darwin";
  Error err = internal::checkWithOsascript(text, streams);
#elif defined(__linux__)
  constexpr std::string_view platform = "linux";
  Error err = internal::checkWithPam(text, streams);
#else
  // No operating-system confirmation is wired up here: fail, naming the platform.
  struct utsname un {};
  std::string platform = ::uname(&un) == 0 ? std::string(un.sysname) : "unknown";
  for (char& c : platform)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  (void)streams;
  Error err = Errorf("no local user confirmation is available");
#endif
  if (!err) return {};
  // A failure is wrapped with the action and the platform: "darwin", "linux", or the lower-cased
  // uname system name.
  return Wrapf(std::move(err), "local user confirmation failed for {} on {}", action, platform);
}

Error requireProtectedEnvironmentAccess(const GateRequest& request, const Streams& streams) {
  if (!isProductionLikeEnvironment(request.environment, request.type) ||
      request.automationCredential) {
    return {};
  }
  const Verifier& verifier = VerifierSlot();
  // An emptied slot refuses access rather than letting the request through.
  if (!verifier) return Errorf("no local user confirmation is available");
  return verifier(request.environment, request.action, request.interactive, streams);
}

}  // namespace quillsafe::presence
