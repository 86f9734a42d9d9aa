/*
 * Works out the per-user configuration directory from environment variables alone, choosing the
 * macOS or the XDG rule at compile time; an unset variable and an empty one both count as absent.
 */
#include "platform/config_dir.h"

#include <cstdlib>
#include <string_view>

namespace quillsafe::platform {
namespace {

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

}  // namespace

Result<std::string> UserConfigDir() {
#ifdef __APPLE__
  std::string_view home = env("HOME");
  if (home.empty()) return Errorf("$HOME is not defined");
  return std::string(home) + "/Library/Application Support";
#else
  std::string_view xdg = env("XDG_CONFIG_HOME");
  // A relative value such as "cfg" is skipped and falls through to "$HOME/.config".
  if (!xdg.empty() && xdg.front() == '/') return std::string(xdg);
  std::string_view home = env("HOME");
  if (home.empty()) return Errorf("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
#endif
}

}  // namespace quillsafe::platform
