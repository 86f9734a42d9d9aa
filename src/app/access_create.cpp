// The create sub-command of the access group: an automation credential for CI jobs, deploy
// pipelines and agents, whose token is printed once and kept nowhere.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/access_output.h"
#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "app/write_lock.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "prompt/session.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// Matched exactly against the trimmed environment part of a --grant and offered as the first
// interactive choice; it expands to every configured environment, so --grant all:... never names a
// single environment called all.
constexpr std::string_view kAllChoice = "all";

// Collects the configured environment names in the order the repository lists them; both --grant
// validation and the interactive choices use this list.
std::vector<std::string> environmentNames(const store::Repository& repo) {
  std::vector<std::string> names;
  for (const domain::Environment& env : repo.Environments())
    names.push_back(env.name);
  return names;
}

// addGrant sets the environment's role, a later writer replacing an earlier reader.
void addGrant(std::vector<store::AutomationCredentialGrant>& grants, const std::string& env,
              const std::string& role) {
  // Linear search keeps one entry per environment: a writer grant followed by a reader grant for
  // the same environment keeps writer, since only the writer case overwrites.
  for (store::AutomationCredentialGrant& grant : grants) {
    if (grant.environmentName != env) continue;
    if (role == store::kRoleWriter) grant.role = role;
    return;
  }
  // New environments are appended, so the list keeps selection order.
  grants.push_back({env, role});
}

}  // namespace

// Parses one ENV:ROLE text into grants, splitting at the first colon; text without a colon is all
// environment and gets the reader role. Examples: " prod " gives prod/reader, "prod:Writer" gives
// prod/writer since the role is lowercased, and "prod:writer:x" and ":writer" fail. The
// environment stays case-sensitive and must be in the given list, except all, which expands to one
// grant per environment and yields an empty list when none are configured.
Result<std::vector<store::AutomationCredentialGrant>> parseCredentialGrant(
    std::string_view text, const std::vector<std::string>& environments) {
  const std::size_t colon = text.find(':');
  const std::string env(TrimSpace(text.substr(0, colon)));
  // Without a colon, npos + 1 wraps to 0, so the explicit empty view keeps the whole text from
  // being read again as the role.
  const std::string_view after =
      colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (env.empty() || after.find(':') != std::string_view::npos) {
    return Errorf("invalid --grant {}; use ENV:reader or ENV:writer", Quote(text));
  }
  std::string role = ToLowerASCII(TrimSpace(after));
  if (role.empty()) role = std::string(store::kRoleReader);
  if (role != store::kRoleReader && role != store::kRoleWriter) {
    return Errorf("invalid credential role {}; use reader or writer", Quote(role));
  }
  if (env == kAllChoice) {
    std::vector<store::AutomationCredentialGrant> all;
    for (const std::string& name : environments)
      all.push_back({name, role});
    return all;
  }
  if (std::find(environments.begin(), environments.end(), env) == environments.end()) {
    return Errorf("environment {} is not defined in .quillsafe/quillsafe.yaml", Quote(env));
  }
  return std::vector<store::AutomationCredentialGrant>{{env, role}};
}

// With --grant values, each is parsed in order and their grants are concatenated without merging,
// so repeating an environment yields repeated entries; the first bad value aborts with its error.
// Without values, a non-interactive run fails, and an interactive run prompts instead.
Result<std::vector<store::AutomationCredentialGrant>> Runner::resolveCredentialGrants(
    const std::vector<std::string>& given, const store::Repository& repo) {
  const std::vector<std::string> environments = environmentNames(repo);
  std::vector<store::AutomationCredentialGrant> grants;
  if (!given.empty()) {
    for (const std::string& text : given) {
      Result<std::vector<store::AutomationCredentialGrant>> parsed =
          parseCredentialGrant(text, environments);
      if (!parsed) return parsed.Err();
      grants.insert(grants.end(), parsed->begin(), parsed->end());
    }
    return grants;
  }
  if (!Interactive()) {
    return Errorf("pass at least one --grant ENV:reader or --grant ENV:writer");
  }
  if (environments.empty()) return Errorf("no environments are configured");
  // left holds the environments not yet chosen, so each round offers only those and no environment
  // is asked for twice.
  std::vector<std::string> left = environments;
  bool first = true;
  for (;;) {
    std::vector<std::string> options;
    // all is offered only in the first round, at index 0, which makes it the default there; in
    // later rounds the default is the first remaining environment.
    if (first) options.push_back(std::string(kAllChoice));
    options.insert(options.end(), left.begin(), left.end());
    Result<std::string> env =
        prompts().SelectWithHelp(prompt::kHelpLine, "Select an environment to grant", options, 0);
    if (!env) return env.Err();
    Result<std::string> role =
        selectChoice("Select credential access",
                     {std::string(store::kRoleReader), std::string(store::kRoleWriter)}, "",
                     store::kRoleReader, "grant");
    if (!role) return role.Err();
    // Choosing all grants the chosen role to every environment and ends at once, with no follow-up
    // question.
    if (first && *env == kAllChoice) {
      for (const std::string& name : environments)
        addGrant(grants, name, *role);
      return grants;
    }
    first = false;
    addGrant(grants, *env, *role);
    left.erase(std::remove(left.begin(), left.end(), *env), left.end());
    // Once every environment has a grant there is nothing left to offer, so the loop ends without
    // asking.
    if (left.empty()) return grants;
    // Default index 0 is No, so accepting the default stops adding grants.
    Result<std::string> more = prompts().SelectOptions("Add another environment grant?",
                                                       {{"No", "No", ""}, {"Yes", "Yes", ""}}, 0);
    if (!more) return more.Err();
    if (*more != "Yes") return grants;
  }
}

// Delegates with access as the default kind, and with the group word plus create as the flag set's
// name.
Error Runner::runDeviceCreate(const Args& args) {
  return runAutomationCredentialCreate(args, "access", accessGroupWord() + " create");
}

// Flags are parsed first. The write lock is then taken before the repository opens, and the lock
// result lives until this function returns, so it spans the name, kind and grant prompts and the
// create call. Any value not given as a flag is asked for interactively, and the first failing
// step returns its error before anything is created.
Error Runner::runAutomationCredentialCreate(const Args& args, std::string_view defaultKind,
                                            std::string_view flagSetName) {
  cli::FlagSet flags(std::string(flagSetName), errOut_);
  std::string name;
  std::string kind;
  cli::Strings grantFlags;
  bool json = false;
  flags.String(&name, "name", "", "Credential label");
  flags.String(&kind, "kind", "", "Credential use: deploy, ci, access");
  flags.Var(&grantFlags, "grant",
            "Environment permission ENV:reader or ENV:writer; may be repeated");
  flags.Bool(&json, "json", false, "Print credential creation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> label = askWithSpacing("Credential name", name, "", "name", true);
  if (!label) return label.Err();
  Result<std::string> chosenKind =
      selectChoice("Select credential kind", {"deploy", "ci", "access"}, kind, defaultKind, "kind");
  if (!chosenKind) return chosenKind.Err();
  Result<std::vector<store::AutomationCredentialGrant>> grants =
      resolveCredentialGrants(grantFlags.Values, *repo);
  if (!grants) return grants.Err();

  Result<store::AutomationCredentialResult> result =
      repo->CreateAutomationCredential(*label, *chosenKind, *grants);
  if (!result) return result.Err();
  // The JSON document carries the token by design: a script asked for it.
  if (json) return printJSON(out_, toOrderedJSON(store::ToJSON(*result)));

  const store::AutomationCredentialSummary& credential = result->credential;
  // A blank usage is shown as a dash.
  const std::string usage(TrimSpace(credential.usage));
  out_ << success(fmt::format("Created {} credential.", terminalSafeText(credential.name))) << '\n';
  printAccessDetailRows(out_, {{"Credential", credential.name},
                               {"Kind", credential.kind},
                               {"Usage", usage.empty() ? std::string("-") : usage},
                               {"Device ID", credential.deviceId},
                               {"Status", deviceStatusDisplay(credential.status)},
                               {"Created", historyTimeDisplay(credential.createdAt)}});
  out_ << '\n';
  printCredentialPermissionRows(out_, credential.permissions);
  // The token is printed bare on its own line between blank lines so it can be copied whole; in
  // the human output this is the only place it appears.
  out_ << '\n' << result->token << "\n\n";
  out_ << warn(
              "Store this token as QUILLSAFE_CI_TOKEN. It contains the credential private keys and "
              "will not be shown again.")
       << '\n';
  out_ << warn(
              "The --json output of this command holds the same token; keep that output out of "
              "logs.")
       << '\n';
  return {};
}

}  // namespace quillsafe::app
