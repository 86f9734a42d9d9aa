// The read-only views of the access group: this machine's access (status), the project's
// devices (list), the devices that can grant access (approvers), the raw grant list (grants,
// also called access) and the device-by-environment role matrix (matrix).
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/access_output.h"
#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "base/streams.h"
#include "cli/flags.h"
#include "domain/records.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// Converts each grant through the store's JSON form, keeping the given order; an empty list yields
// an empty JSON array rather than null, so the approvers and grants objects always hold an array.
nlohmann::ordered_json grantsJSON(const std::vector<store::DeviceGrant>& grants) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const store::DeviceGrant& grant : grants)
    list.push_back(toOrderedJSON(store::ToJSON(grant)));
  return list;
}

// The flags that approvers, grants and matrix share: the environment scope, full ids and JSON
// output.
struct ViewFlags {
  // Passed unchanged to the store or matrix call, which decides what an empty value or "all"
  // covers.
  std::string env;
  bool full = false;
  bool json = false;
};

// Registers the three shared flags with the caller's own help texts and then parses, so approvers,
// grants and matrix differ only in wording.
Result<Args> parseViewFlags(cli::FlagSet& flags, const Args& args, ViewFlags& f,
                            std::string_view fullUsage, std::string_view jsonUsage) {
  flags.String(&f.env, "env", "", "Environment name or all");
  flags.Bool(&f.full, "full", false, std::string(fullUsage));
  flags.Bool(&f.json, "json", false, std::string(jsonUsage));
  return cli::Parse(flags, args, {"full", "json"});
}

}  // namespace

// Needs this machine's identity. From all records it picks the one whose id equals the identity's
// device id; if several match, the last one wins. Without a match, the record stays
// default-constructed, so the text shows "Unknown device" and a status of "-". Roles, environment
// rows and the pinned policy owner are each worked out once and shared by the JSON and text
// outputs.
Error Runner::runDeviceStatus(const Args& args) {
  cli::FlagSet flags(accessGroupWord() + " status", errOut_);
  bool json = false;
  flags.Bool(&json, "json", false, "Print local device status as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::vector<domain::DeviceRecord>> devices = repo->Devices();
  if (!devices) return devices.Err();
  domain::DeviceRecord device;
  for (const domain::DeviceRecord& record : *devices) {
    if (record.id == repo->DeviceID()) device = record;
  }
  // A failure to build the matrix leaves roles and grants empty instead of failing status, so the
  // access table then reports no environment access.
  const CurrentDeviceAccess access = currentDeviceAccessRoles(*repo);
  const std::vector<AccessEnvironmentRoleRow> rows = currentDeviceAccessRows(access);
  const std::optional<TrustedOwner> owner = trustedPolicyOwner(repo->Identity, *devices);

  if (json) {
    nlohmann::ordered_json roleRows = nlohmann::ordered_json::array();
    for (const AccessEnvironmentRoleRow& row : rows)
      roleRows.push_back(ToJSON(row));
    nlohmann::ordered_json roles = nlohmann::ordered_json::object();
    for (const auto& [environment, permissions] : access.roles)
      roles[environment] = permissions;
    // sortedObject orders the members by name, so insertion order here does not matter;
    // trustedOwner is left out entirely when no signer is pinned.
    std::map<std::string, nlohmann::ordered_json> payload;
    payload["device"] = toOrderedJSON(domain::ToJSON(device));
    payload["deviceId"] = repo->DeviceID();
    payload["environmentRoles"] = std::move(roleRows);
    payload["grants"] = access.granted;
    payload["keyPath"] = repo->KeyPath();
    payload["project"] = repo->Manifest.id;
    payload["roles"] = std::move(roles);
    if (owner) payload["trustedOwner"] = ToJSON(*owner);
    return printJSON(out_, sortedObject(std::move(payload)));
  }
  std::vector<DetailRow> details = {{"Device", accessDeviceName(device)},
                                    {"Device ID", repo->DeviceID()},
                                    {"Platform", statusDevicePlatform(device)},
                                    {"Status", deviceStatusDisplay(device.status)},
                                    {"Created", historyTimeDisplay(device.createdAt)},
                                    {"Project", repo->Manifest.id},
                                    {"Local key", repo->KeyPath()}};
  // The policy owner and owner key rows come after the local key row, and only when a signer is
  // pinned.
  if (owner) {
    for (DetailRow& row : trustedOwnerRows(*owner))
      details.push_back(std::move(row));
  }
  printAccessDetailRows(out_, details);
  out_ << '\n';
  printCurrentAccessRows(out_, rows);
  printIdentityBackupWarning(out_, *repo);
  return {};
}

// The JSON form holds only the raw device records; the credentials table appears only in the text
// output.
Error Runner::runDeviceList(const Args& args) {
  cli::FlagSet flags(accessGroupWord() + " list", errOut_);
  bool full = false;
  bool json = false;
  flags.Bool(&full, "full", false, "Show full device IDs and values");
  flags.Bool(&json, "json", false, "Print raw device records as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"full", "json"});
  if (!rest) return rest.Err();

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::vector<domain::DeviceRecord>> devices = repo->Devices();
  if (!devices) return devices.Err();
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const domain::DeviceRecord& device : *devices)
      list.push_back(toOrderedJSON(domain::ToJSON(device)));
    return printJSON(out_, list);
  }
  // The device whose id matches this machine's is marked as current in the table.
  printAccessDeviceRows(out_, *devices, repo->DeviceID(), full);
  // Credentials are devices too; what sets them apart is shown beneath. A history that does
  // not read leaves the table out rather than failing the listing.
  Result<std::vector<store::AutomationCredentialInfo>> credentials = repo->AutomationCredentials();
  // An empty credential list likewise prints no heading.
  if (credentials && !credentials->empty()) {
    out_ << '\n' << warn("Credentials:") << '\n';
    printAutomationCredentialRows(out_, *credentials, "");
  }
  return {};
}

Error Runner::runDeviceApprovers(const Args& args) {
  cli::FlagSet flags(accessGroupWord() + " approvers", errOut_);
  ViewFlags f;
  Result<Args> rest =
      parseViewFlags(flags, args, f, "Show full device IDs", "Print approvers as JSON");
  if (!rest) return rest.Err();

  // Works before this machine has joined: the approvers are whom to ask.
  Result<store::Repository> repo = openWithOptionalIdentity();
  if (!repo) return repo.Err();
  Result<std::vector<store::DeviceGrant>> approvers = repo->AccessApprovers(f.env);
  if (!approvers) return approvers.Err();
  // JSON wraps the list in an object under "approvers", which holds an empty array when no device
  // can grant.
  if (f.json) return printJSON(out_, sortedObject({{"approvers", grantsJSON(*approvers)}}));
  printAccessApproverRows(out_, *approvers, f.full);
  return {};
}

Error Runner::runDeviceGrants(const Args& args) {
  // The alias access shares the flag set of grants, name included.
  cli::FlagSet flags(accessGroupWord() + " grants", errOut_);
  ViewFlags f;
  Result<Args> rest =
      parseViewFlags(flags, args, f, "Show full device IDs", "Print grants as JSON");
  if (!rest) return rest.Err();

  // Unlike approvers, the raw grant list needs this machine's identity to open.
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::vector<store::DeviceGrant>> grants = repo->DeviceGrants(f.env);
  if (!grants) return grants.Err();
  if (f.json) return printJSON(out_, sortedObject({{"grants", grantsJSON(*grants)}}));
  printDeviceGrantRows(out_, *grants, f.full);
  return {};
}

// The scope goes to buildAccessMatrix: blank or "all" spans every environment, sorted; any other
// name must be one in the manifest, or the command fails with "environment %q was not found".
Error Runner::runDeviceMatrix(const Args& args) {
  cli::FlagSet flags(accessGroupWord() + " matrix", errOut_);
  ViewFlags f;
  Result<Args> rest =
      parseViewFlags(flags, args, f, "Show full device IDs", "Print matrix as JSON");
  if (!rest) return rest.Err();

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<AccessMatrix> matrix = buildAccessMatrix(*repo, f.env);
  if (!matrix) return matrix.Err();
  // The matrix's own JSON form is printed as is, not through sortedObject.
  if (f.json) return printJSON(out_, ToJSON(*matrix));
  printAccessMatrixRows(out_, *matrix, f.full);
  return {};
}

}  // namespace quillsafe::app
