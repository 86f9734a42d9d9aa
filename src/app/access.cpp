// The access group (also called device): dispatch and help, and the commands that change who
// may do what: join, share, revoke, leave, delete, and the clean-up of local identities whose
// checkouts are gone.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/access_output.h"
#include "app/device_name.h"
#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "app/write_lock.h"
#include "base/streams.h"
#include "cli/flags.h"
#include "domain/records.h"
#include "layout/tree.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// The words of the open error of a checkout whose project identity belongs to another
// checkout of the same project.
constexpr std::string_view kRegisteredElsewhere = "is registered to";

// identities is "identity" or "identities" for count.
std::string identities(std::size_t count) {
  // Only a count of exactly 1 is singular, so 0 reads "0 identities" and 2 reads "2 identities".
  return count == 1 ? "identity" : "identities";
}

// Returned when a confirmation is answered no, so a declined command ends with this error rather
// than an empty Error.
Error canceled() {
  return Errorf("canceled");
}

// openForJoin opens with this machine's identity, or without one when it has none. With
// force it also opens without one when the identity is registered to another checkout: the
// open error sends the user to join, and force is what allows replacing that identity.
Result<store::Repository> openForJoin(bool force) {
  // Opening with the local identity is tried first; the fallback below is reached only when this
  // fails.
  Result<store::Repository> repo = store::Open("");
  if (repo) return repo;
  const std::string message = repo.Err().Message();
  // The two cases are recognised by the text of the error message. Any other failure is returned
  // unchanged, and without force a "registered to another checkout" error is also returned, so an
  // existing identity is not replaced unless the user asked for it.
  if (message.find(kNoLocalIdentity) != std::string::npos ||
      (force && message.find(kRegisteredElsewhere) != std::string::npos)) {
    // OpenProject opens without a local identity; runDeviceJoin then checks DeviceID() before it
    // refuses a second join.
    return store::OpenProject("");
  }
  return repo;
}

}  // namespace

// args_[1] is read as the group word the user typed. "access", or fewer than two arguments, gives
// "access"; any other word there, such as `quillsafe device join`, gives "device", so the usage
// and prompts repeat the name that was typed.
std::string Runner::accessGroupWord() const {
  // Reached without a second word only from the root menu, where access was chosen.
  return args_.size() < 2 || args_[1] == "access" ? "access" : "device";
}

Error Runner::runAccess(const Args& args) {
  // Each row pairs a subcommand word with its help line and the Runner method that handles it.
  static constexpr CommandRow kAccessCommands[] = {
      {"status", "Show this device's access status", &Runner::runDeviceStatus},
      {"approvers", "Show devices that can grant access", &Runner::runDeviceApprovers},
      {"requests", "Create or review access requests", &Runner::runDeviceRequests},
      {"list", "List project devices", &Runner::runDeviceList},
      {"create", "Create an access credential", &Runner::runDeviceCreate},
      {"join", "Add this machine as a device", &Runner::runDeviceJoin},
      {"share", "Grant access to another device", &Runner::runDeviceShare},
      {"revoke", "Remove device access", &Runner::runDeviceRevoke},
      {"leave", "Remove this machine's local access", &Runner::runDeviceLeave},
      {"cleanup", "Clean up orphaned local identities", &Runner::runDeviceCleanup},
      {"delete", "Delete a revoked device record", &Runner::runDeviceDelete},
      {"export", "Back up this device's identity under a passphrase", &Runner::runDeviceExport},
      {"import", "Restore this device's identity from a backup", &Runner::runDeviceImport},
  };
  // Listed under their own heading in the help, never offered in the menu; access is a second
  // name of grants.
  static constexpr CommandRow kAccessAdvanced[] = {
      {"grants", "Advanced: list environment grant records", &Runner::runDeviceGrants},
      {"matrix", "Advanced: show roles by device and environment", &Runner::runDeviceMatrix},
      {"access", "", &Runner::runDeviceGrants},
  };
  const std::string word = accessGroupWord();
  const std::string usage = fmt::format(
      "Usage: quillsafe {} "
      "<status|approvers|requests|list|create|join|share|revoke|leave|cleanup|delete|export|import>"
      " "
      "[options]",
      word);
  // The hidden rows are passed beside the visible ones, so the advanced words and the alias are
  // still accepted for dispatch.
  const CommandGroup group{
      word, word == "access" ? "Select an access command" : "Select a device command", usage,
      kAccessCommands, kAccessAdvanced};
  // Help is printed for an empty argument list only when there is no terminal, because runGroup
  // could not ask which command to run. An interactive call with no arguments goes on to runGroup.
  if ((args.empty() && !Interactive()) || (!args.empty() && isHelpWord(args[0]))) {
    printDeviceHelp(group);
    return {};
  }
  return runGroup(group, args);
}

void Runner::printDeviceHelp(const CommandGroup& group) {
  printGroupHelp(group);
  // The last hidden row is the alias, which the help leaves out.
  out_ << '\n' << warn("Advanced views:") << '\n';
  // first(size() - 1) drops only the last row, so a new advanced command must be placed before the
  // alias row in kAccessAdvanced; placed after it, that command would be hidden and the alias
  // would be shown.
  printCommandDescriptions(out_, group.Hidden.first(group.Hidden.size() - 1));
}

Result<std::string> Runner::selectAccessTarget(const Args& positional, std::string_view given,
                                               const store::Repository& repo) {
  // A positional argument takes precedence over --device-id. With both empty, selectDevice gets an
  // empty target.
  const std::string_view target = positional.empty() ? given : std::string_view(positional[0]);
  // The device list is passed as a lambda, so the devices are read only if selectDevice calls it.
  return selectDevice(target, repo, [&repo] { return repo.Devices(); });
}

Result<std::string> Runner::selectShareEnvironment(std::string_view given,
                                                   const store::Repository& repo) {
  // A value given by flag is returned as is, without checking that it names an environment;
  // ShareDevice or RevokeDevice receives it unchecked.
  if (!given.empty()) return std::string(given);
  // Without a terminal there is nothing to ask, so the default is every environment.
  if (!Interactive()) return std::string("all");
  std::vector<std::string> options = {"all"};
  for (const domain::Environment& env : repo.Environments())
    options.push_back(env.name);
  // "all" is the first option and index 0 is the default, so pressing enter chooses all
  // environments.
  return prompts().SelectWithHelp(prompt::kHelpLine, "Select an environment", options, 0);
}

Error Runner::runDeviceJoin(const Args& args) {
  const std::string word = accessGroupWord();
  cli::FlagSet flags(word + " join", errOut_);
  std::string name;
  std::string platform;
  bool force = false;
  bool json = false;
  flags.String(&name, "name", "", "Device label");
  flags.String(&platform, "platform", "", "Device platform label");
  flags.Bool(&force, "force", false,
             "Create a new local device identity even if this machine already has one");
  flags.Bool(&json, "json", false, "Print join result as JSON");
  // The third argument names exactly the flags declared with Bool above.
  Result<Args> rest = cli::Parse(flags, args, {"force", "json"});
  if (!rest) return rest.Err();

  Result<store::Repository> repo = openForJoin(force);
  if (!repo) return repo.Err();
  // A second join is refused only when the local device ID matches a device record. An identity
  // whose record no longer exists falls through, and the join goes on without --force.
  if (!repo->DeviceID().empty() && !force) {
    Result<std::vector<domain::DeviceRecord>> devices = repo->Devices();
    if (!devices) return devices.Err();
    for (const domain::DeviceRecord& device : *devices) {
      if (device.id != repo->DeviceID()) continue;
      return Errorf(
          "this machine is already joined as {}; use --force only if you intentionally want to "
          "replace the local device identity",
          accessDeviceDisplayDevice(device, false));
    }
  }
  Result<std::string> label =
      askWithSpacing("Device label", name, defaultDeviceName(), "name", true);
  if (!label) return label.Err();
  const std::string keyPath = repo->KeyPath();

  store::JoinResult joined;
  // joined is filled by JoinDevice and is read below only after this call returned no error.
  if (Error err = repo->JoinDevice(*label, platform, joined); err) return err;
  // The devices are read after the join, so the owner lookup sees them as they stand once the join
  // is done.
  Result<std::vector<domain::DeviceRecord>> devices = repo->Devices();
  if (!devices) return devices.Err();
  const std::optional<TrustedOwner> owner = trustedPolicyOwner(repo->Identity, *devices);

  if (json) {
    // std::map keeps the keys in sorted order. trustedOwner appears only when an owner was found,
    // and it is missing, not null, otherwise.
    std::map<std::string, nlohmann::ordered_json> payload;
    payload["createdLocalKey"] = joined.createdLocalKey;
    payload["device"] = toOrderedJSON(domain::ToJSON(joined.device));
    payload["keyPath"] = keyPath;
    if (owner) payload["trustedOwner"] = ToJSON(*owner);
    return printJSON(out_, sortedObject(std::move(payload)));
  }
  out_ << success(fmt::format("Joined as {}.", accessDeviceDisplayDevice(joined.device, false)))
       << '\n';
  std::vector<DetailRow> rows = {{"Device", accessDeviceName(joined.device)},
                                 {"Device ID", joined.device.id},
                                 {"Platform", statusDevicePlatform(joined.device)},
                                 {"Status", deviceStatusDisplay(joined.device.status)},
                                 {"Local key", keyPath}};
  // The owner rows come after the fixed rows, so the device details always print first.
  if (owner) {
    for (DetailRow& row : trustedOwnerRows(*owner))
      rows.push_back(std::move(row));
  }
  printAccessDetailRows(out_, rows);
  printJoinNextSteps(joined.device, *repo);
  return {};
}

// The device ID is printed into the share command so that an owner can copy and run it as shown.
void Runner::printJoinNextSteps(const domain::DeviceRecord& device, const store::Repository& repo) {
  out_ << '\n'
       << warn("Next steps:") << '\n'
       << "  Commit the public device record: " << layout::accessDeviceRelativePath(device.id)
       << '\n'
       << "  Commit the new device.joined event under .quillsafe/events/.\n"
       << '\n'
       << "  To request access:\n"
       << "    quillsafe access requests create --env <env> --role reader\n"
       << '\n'
       << "  Or ask an owner/grantor to run:\n"
       << "    quillsafe access share --device-id " << device.id << " --env <env> --role reader\n";
  // The approvers are a convenience here: the join is done whether or not they can be listed.
  Result<std::vector<store::DeviceGrant>> approvers = repo.AccessApprovers("all");
  // A failure to list approvers is dropped, like an empty list: the section is simply left out.
  if (!approvers || approvers->empty()) return;
  out_ << '\n' << warn("Devices that can grant access:") << '\n';
  printAccessApproverRows(out_, *approvers, false);
}

Error Runner::runDeviceShare(const Args& args) {
  cli::FlagSet flags(accessGroupWord() + " share", errOut_);
  std::string deviceId;
  std::string envName;
  std::string role;
  bool json = false;
  flags.String(&deviceId, "device-id", "", "Device ID to share");
  flags.String(&envName, "env", "", "Environment name or all");
  flags.String(&role, "role", "", "Access role: reader, writer, grantor, owner");
  flags.Bool(&json, "json", false, "Print share result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  // The lock is taken before the repository is opened, so the state that is read and the grant
  // that is written both happen under it. It is held in lock until the command returns.
  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> target = selectAccessTarget(*rest, deviceId, *repo);
  if (!target) return target.Err();
  Result<std::string> environment = selectShareEnvironment(envName, *repo);
  if (!environment) return environment.Err();
  // store::kRoleReader is passed as the default choice, and the --role value, if given, as the
  // answer.
  Result<std::string> chosenRole =
      selectChoice("Select an access role",
                   {std::string(store::kRoleReader), std::string(store::kRoleWriter),
                    std::string(store::kRoleGrantor), std::string(store::kRoleOwner)},
                   role, store::kRoleReader, "role");
  if (!chosenRole) return chosenRole.Err();
  // The JSON output below repeats the chosen values rather than reading back what ShareDevice
  // stored.
  if (Error err = repo->ShareDevice(*target, *environment, *chosenRole); err) return err;

  if (json) {
    return printJSON(out_, sortedObject({{"deviceId", *target},
                                         {"env", *environment},
                                         {"role", *chosenRole},
                                         {"shared", true}}));
  }
  // The devices and grants are read only for the text output, after the share, so the rows show
  // the grants as they now stand.
  Result<std::vector<domain::DeviceRecord>> devices = repo->Devices();
  if (!devices) return devices.Err();
  Result<std::vector<store::DeviceGrant>> grants = repo->DeviceGrants(*environment);
  if (!grants) return grants.Err();
  // Only the target's grants in the chosen environment are kept; for "all", this is whatever
  // DeviceGrants returns for that word.
  std::vector<store::DeviceGrant> targetGrants;
  for (const store::DeviceGrant& grant : *grants) {
    if (grant.deviceId == *target) targetGrants.push_back(grant);
  }
  out_ << success(fmt::format("Shared {} as {} for {}.",
                              accessDeviceDisplay(*devices, *target, false), *chosenRole,
                              *environment))
       << '\n';
  if (!targetGrants.empty()) {
    out_ << '\n';
    printDeviceGrantRows(out_, targetGrants, false);
  }
  return {};
}

Error Runner::runDeviceRevoke(const Args& args) {
  cli::FlagSet flags(accessGroupWord() + " revoke", errOut_);
  std::string deviceId;
  std::string envName;
  bool assumeYes = false;
  bool json = false;
  flags.String(&deviceId, "device-id", "", "Device ID to revoke");
  flags.String(&envName, "env", "", "Environment name or all");
  flags.Bool(&assumeYes, "assume-yes", false, "Skip confirmation prompt");
  flags.Bool(&assumeYes, "y", false, "Skip confirmation prompt");
  flags.Bool(&json, "json", false, "Print revoke result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"assume-yes", "y", "json"});
  if (!rest) return rest.Err();

  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> target = selectAccessTarget(*rest, deviceId, *repo);
  if (!target) return target.Err();
  Result<std::string> environment = selectShareEnvironment(envName, *repo);
  if (!environment) return environment.Err();
  Result<std::vector<domain::DeviceRecord>> devices = repo->Devices();
  if (!devices) return devices.Err();
  // The display name is computed before the revoke, so the device's label is still readable for
  // the prompt and the messages.
  const std::string display = accessDeviceDisplay(*devices, *target, false);
  Result<bool> yes = confirm(fmt::format("Revoke {} from {}?", display, *environment), assumeYes);
  if (!yes) return yes.Err();
  if (!*yes) return canceled();

  Result<store::DeviceRevokeResult> result = repo->RevokeDevice(*target, *environment);
  if (!result) return result.Err();
  if (json) return printJSON(out_, toOrderedJSON(store::ToJSON(*result)));
  // Finding no grants to revoke is reported as a warning, and the command still succeeds.
  if (!result->revoked) {
    // result->environment is printed instead of the chosen value, so the message names the
    // environment the store reports.
    out_ << warn(fmt::format("No grants found for {} in {}.", display, result->environment))
         << '\n';
    return {};
  }
  out_ << danger(fmt::format("Revoked {} from {}.", display, result->environment)) << '\n';
  if (!result->removed.empty()) {
    out_ << '\n';
    printDeviceGrantRows(out_, result->removed, false);
  }
  return {};
}

Error Runner::runDeviceLeave(const Args& args) {
  const std::string word = accessGroupWord();
  cli::FlagSet flags(word + " leave", errOut_);
  bool assumeYes = false;
  bool json = false;
  flags.Bool(&assumeYes, "assume-yes", false, "Skip confirmation prompt");
  flags.Bool(&assumeYes, "y", false, "Skip confirmation prompt");
  flags.Bool(&json, "json", false, "Print leave result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"assume-yes", "y", "json"});
  if (!rest) return rest.Err();

  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  // The short ID is the fallback. If the device list cannot be read, leave still goes ahead and
  // only the label is less readable.
  std::string display = accessShortID(terminalSafeText(repo->DeviceID()), false);
  if (Result<std::vector<domain::DeviceRecord>> devices = repo->Devices(); devices) {
    display = accessDeviceDisplay(*devices, repo->DeviceID(), false);
  }
  Result<bool> yes = confirm(
      fmt::format("Remove this machine's local Quillsafe access for {}?", display), assumeYes);
  if (!yes) return yes.Err();
  if (!*yes) return canceled();

  // Leave works only on this machine's identity, so no target is selected, unlike revoke and
  // delete.
  Result<store::DeviceLeaveResult> result = repo->LeaveDevice();
  if (!result) return result.Err();
  if (json) return printJSON(out_, toOrderedJSON(store::ToJSON(*result)));
  out_ << danger(fmt::format("Removed local access for {}.", terminalSafeText(result->device)))
       << '\n';
  printAccessDetailRows(out_, {{"Device ID", result->deviceId}, {"Local key", result->identity}});
  out_ << '\n'
       << fmt::format(
              "Run `quillsafe {0} join` to create a new local identity, then `quillsafe {0} "
              "requests create` to request access again.",
              word)
       << '\n';
  return {};
}

Error Runner::runDeviceDelete(const Args& args) {
  cli::FlagSet flags(accessGroupWord() + " delete", errOut_);
  std::string deviceId;
  bool assumeYes = false;
  bool json = false;
  flags.String(&deviceId, "device-id", "", "Device ID to delete");
  flags.Bool(&assumeYes, "assume-yes", false, "Skip confirmation prompt");
  flags.Bool(&assumeYes, "y", false, "Skip confirmation prompt");
  flags.Bool(&json, "json", false, "Print delete result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"assume-yes", "y", "json"});
  if (!rest) return rest.Err();

  // delete takes no environment: the device record is removed as a whole, once the user confirms.
  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> target = selectAccessTarget(*rest, deviceId, *repo);
  if (!target) return target.Err();
  Result<std::vector<domain::DeviceRecord>> devices = repo->Devices();
  if (!devices) return devices.Err();
  const std::string display = accessDeviceDisplay(*devices, *target, false);
  Result<bool> yes = confirm(fmt::format("Delete {} device record?", display), assumeYes);
  if (!yes) return yes.Err();
  if (!*yes) return canceled();

  Result<store::DeviceDeleteResult> result = repo->DeleteDevice(*target);
  if (!result) return result.Err();
  if (json) return printJSON(out_, toOrderedJSON(store::ToJSON(*result)));
  out_ << danger(fmt::format("Deleted {} device record.", display)) << '\n';
  return {};
}

Error Runner::runDeviceCleanup(const Args& args) {
  cli::FlagSet flags(accessGroupWord() + " cleanup", errOut_);
  bool dryRun = false;
  bool assumeYes = false;
  bool json = false;
  flags.Bool(&dryRun, "dry-run", false, "Only show orphaned local identities");
  flags.Bool(&assumeYes, "assume-yes", false, "Skip confirmation prompt");
  flags.Bool(&assumeYes, "y", false, "Skip confirmation prompt");
  flags.Bool(&json, "json", false, "Print cleanup result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"dry-run", "assume-yes", "y", "json"});
  if (!rest) return rest.Err();

  // Called with true to find the orphaned identities, and again with false, after confirmation, to
  // remove them. The second call searches again, so what it removes can differ from the count that
  // was confirmed.
  Result<store::LocalIdentityCleanupResult> found = store::CleanupOrphanedLocalIdentities(true);
  if (!found) return found.Err();
  const std::size_t count = found->orphaned.size();
  if (count == 0) {
    // Only this branch sets dryRun, so when nothing is found the JSON reports the flag as given.
    // The other branches print the flag the store returned.
    found->dryRun = dryRun;
    if (json) return printJSON(out_, toOrderedJSON(store::ToJSON(*found)));
    out_ << warn("No orphaned local identities found.") << '\n';
    return {};
  }
  if (dryRun) {
    if (json) return printJSON(out_, toOrderedJSON(store::ToJSON(*found)));
    out_ << warn(fmt::format("Found {} orphaned local {}.", count, identities(count))) << "\n\n";
    printLocalIdentityCleanupRows(out_, found->orphaned);
    return {};
  }
  // The confirmation names the count found by the first call; a dry run never reaches it.
  Result<bool> yes = confirm(
      fmt::format("Delete {} orphaned local Quillsafe {}?", count, identities(count)), assumeYes);
  if (!yes) return yes.Err();
  if (!*yes) return canceled();
  Result<store::LocalIdentityCleanupResult> cleaned = store::CleanupOrphanedLocalIdentities(false);
  if (!cleaned) return cleaned.Err();
  if (json) return printJSON(out_, toOrderedJSON(store::ToJSON(*cleaned)));
  const std::size_t removed = cleaned->removed.size();
  out_ << danger(fmt::format("Removed {} orphaned local {}.", removed, identities(removed)))
       << '\n';
  // The removed list can be empty even after a yes, for example when the identities vanished
  // between the two calls; then only the zero count is printed.
  if (removed > 0) {
    out_ << '\n';
    printLocalIdentityCleanupRows(out_, cleaned->removed);
  }
  return {};
}

}  // namespace quillsafe::app
