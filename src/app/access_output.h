// How devices, roles and grants are shown: short ids, device names and displays, the colours
// of names, statuses and roles, padded cells, and the detail, grant, approver, device, matrix,
// access and clean-up tables that the access commands and the status report print, and the
// opening of the commands that also work before this machine has joined.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/streams.h"
#include "domain/records.h"
#include "prompt/session.h"
#include "store/repository.h"

namespace quillsafe::app {

// accessShortID is an id longer than 18 bytes cut to 18 bytes and "...", unless full.
std::string accessShortID(std::string_view id, bool full);

// accessDeviceName is "Unknown device" for a record without id and name, else the cleaned,
// trimmed name, or "Unnamed device" when that is empty.
std::string accessDeviceName(const domain::DeviceRecord& device);
// accessDeviceDisplayDevice is "name (id)", the id short unless full; the name alone without id.
std::string accessDeviceDisplayDevice(const domain::DeviceRecord& device, bool full);
// accessDeviceDisplay shows the record with that id, or the bare id when none has it.
std::string accessDeviceDisplay(const std::vector<domain::DeviceRecord>& devices,
                                std::string_view deviceId, bool full);
// deviceStatusDisplay is the cleaned, trimmed status, "-" when empty.
std::string deviceStatusDisplay(std::string_view status);

// The colours of listing cells; each obeys NO_COLOR.
using CellColor = std::function<std::string(std::string_view)>;
std::string accessNameColor(std::string_view text);      // green
std::string deviceStatusColor(std::string_view status);  // "active" green, "-" plain, else red
std::string accessCurrentColor(std::string_view text);   // "yes" green, else plain
std::string accessRoleColor(std::string_view role);      // green unless "-"

// coloredCell cleans text for the terminal, colours it and pads it to width, counted on the
// uncoloured text.
std::string coloredCell(std::string_view text, std::size_t width, const CellColor& color);

// A field and its value, one row of a detail table.
using DetailRow = std::pair<std::string, std::string>;

// printAccessDetailRows writes the "Field  Value" table; values in green.
void printAccessDetailRows(Output& out, const std::vector<DetailRow>& rows);

// printDeviceGrantRows writes the grant table, "No device grants found." when empty;
// printAccessApproverRows the same table, "No devices can grant access." when empty.
void printDeviceGrantRows(Output& out, const std::vector<store::DeviceGrant>& grants, bool full);
void printAccessApproverRows(Output& out, const std::vector<store::DeviceGrant>& grants, bool full);

// printAccessDeviceRows writes the device table of the list command, marking currentId.
void printAccessDeviceRows(Output& out, const std::vector<domain::DeviceRecord>& devices,
                           std::string_view currentId, bool full);

// printLocalIdentityCleanupRows writes the table of orphaned or removed local identities.
void printLocalIdentityCleanupRows(Output& out,
                                   const std::vector<store::LocalIdentityCleanupEntry>& entries);

// ---- The role matrix ----

struct AccessMatrixDeviceRow {
  std::string deviceId;
  std::string deviceName;
  std::string platform;  // as stored; omitted from JSON when empty
  std::string status;    // as stored; omitted from JSON when empty
  bool current = false;
  std::map<std::string, std::string> roles;  // every matrix environment; "" without a role
};

struct AccessMatrix {
  std::vector<std::string> environments;
  std::vector<AccessMatrixDeviceRow> devices;
};

nlohmann::ordered_json ToJSON(const AccessMatrix& matrix);

// accessMatrixEnvironmentNames: every environment sorted for a blank argument or "all", else
// the one name, which must be the manifest's: "environment %q was not found".
Result<std::vector<std::string>> accessMatrixEnvironmentNames(const store::Repository& repo,
                                                              std::string_view environment);
// accessMatrixFromGrants makes one row per device record, in the records' order, with the
// role of its grant in each environment.
AccessMatrix accessMatrixFromGrants(std::vector<std::string> environments,
                                    const std::vector<domain::DeviceRecord>& devices,
                                    const std::vector<store::DeviceGrant>& grants,
                                    std::string_view currentId);
// buildAccessMatrix reads the device records and the grants of the scope.
Result<AccessMatrix> buildAccessMatrix(store::Repository& repo, std::string_view environment);

// printAccessMatrixRows writes the matrix table, "No devices found." without rows.
void printAccessMatrixRows(Output& out, const AccessMatrix& matrix, bool full);

// ---- This machine's access ----

// rolePermissions lists what a role allows: owner reader, writer, grantor, owner; grantor
// reader, grantor; writer reader, writer; reader reader; anything else nothing.
std::vector<std::string> rolePermissions(std::string_view role);
// accessPermissionsDisplay is "read, write, grant, own"-style text, "-" for no permission.
std::string accessPermissionsDisplay(const std::vector<std::string>& permissions);

struct CurrentDeviceAccess {
  std::map<std::string, std::vector<std::string>> roles;  // every matrix environment
  std::vector<std::string> granted;                       // with a role, in matrix order
};

struct AccessEnvironmentRoleRow {
  std::string environment;
  std::string role;  // the highest permission held, "-" for none
  std::vector<std::string> permissions;
};

nlohmann::ordered_json ToJSON(const AccessEnvironmentRoleRow& row);

// currentDeviceAccessFromMatrix takes the row of deviceId (none: empty results).
CurrentDeviceAccess currentDeviceAccessFromMatrix(const AccessMatrix& matrix,
                                                  std::string_view deviceId);
// currentDeviceAccessRoles builds the matrix of every environment; a failure gives empty
// results and is not reported.
CurrentDeviceAccess currentDeviceAccessRoles(store::Repository& repo);
// currentDeviceAccessRows is one row per environment, sorted by name.
std::vector<AccessEnvironmentRoleRow> currentDeviceAccessRows(const CurrentDeviceAccess& access);

// printCurrentAccessRows writes the status table, "No environment access found for this
// device." without rows.
void printCurrentAccessRows(Output& out, const std::vector<AccessEnvironmentRoleRow>& rows);

// ---- The pinned policy owner ----

// The owner whose policy signature this identity trusts, for comparing out of band: its device
// id and the SHA-256 fingerprint of its public signing key (64 hex digits; empty when its
// device record is missing or does not verify).
struct TrustedOwner {
  std::string deviceId;
  std::string fingerprint;
};

// trustedPolicyOwner is the first pinned signer of identity; nothing when none is pinned.
std::optional<TrustedOwner> trustedPolicyOwner(const domain::LocalIdentityRecord& identity,
                                               const std::vector<domain::DeviceRecord>& devices);

nlohmann::ordered_json ToJSON(const TrustedOwner& owner);
// trustedOwnerRows are the "Policy owner" and "Owner key" detail rows.
std::vector<DetailRow> trustedOwnerRows(const TrustedOwner& owner);

// ---- Opening ----

// The words of the open error of a machine without an identity for the project.
inline constexpr std::string_view kNoLocalIdentity = "no local Quillsafe identity";

// openWithOptionalIdentity opens the project with this machine's identity and, when it has
// none for the project, without one; any other open error is returned.
Result<store::Repository> openWithOptionalIdentity();

// sortedObject builds a JSON object with its members in ascending name order.
nlohmann::ordered_json sortedObject(std::map<std::string, nlohmann::ordered_json> members);

}  // namespace quillsafe::app

namespace quillsafe::app {

// ---- Access requests and automation credentials ----

// accessRequestStateColor: approved and granted green, pending yellow, denied red, else plain.
std::string accessRequestStateColor(std::string_view state);

// printAccessRequestRows writes the request table (ids short unless full), "No pending access
// requests." when empty.
void printAccessRequestRows(Output& out, const std::vector<store::AccessRequestEntry>& entries,
                            bool full);
// printIgnoredAccessRequests writes "Ignored requests:" and one line per invalid entry, each
// line starting with indent.
void printIgnoredAccessRequests(Output& out,
                                const std::vector<store::InvalidAccessRequestEntry>& entries,
                                std::string_view indent);

// accessRequestSelectOptions offers the entries in order; own requests (this device's) only
// when includeOwn, marked " (your request)".
std::vector<prompt::SelectOption> accessRequestSelectOptions(
    const std::vector<store::AccessRequestEntry>& entries, std::string_view deviceId,
    bool includeOwn);

// printAccessRequestReviewResult writes "Approved/Denied access request %s." and its details.
void printAccessRequestReviewResult(Output& out, const store::AccessRequestReviewResult& result);

// jsonAccessRequestListFromStore is a listing without the signature members of its requests
// and device records.
nlohmann::ordered_json jsonAccessRequestListFromStore(
    const std::vector<store::AccessRequestEntry>& valid,
    const std::vector<store::InvalidAccessRequestEntry>& invalid);
// jsonWithoutSignature is a record's JSON without device_id and client_sig.
nlohmann::ordered_json jsonWithoutSignature(const domain::JSON& record);

// parseCredentialGrant reads one --grant ENV[:reader|:writer]; "all" is one grant per
// environment of environments, any other name must be one of them.
Result<std::vector<store::AutomationCredentialGrant>> parseCredentialGrant(
    std::string_view text, const std::vector<std::string>& environments);

// printCredentialPermissionRows writes the permission table of a credential, "No permissions
// granted." without grants.
void printCredentialPermissionRows(Output& out,
                                   const std::vector<store::AutomationCredentialGrant>& grants);
// printAutomationCredentialRows writes the table of credential devices with their kind, usage
// and creation time, each line starting with indent.
void printAutomationCredentialRows(Output& out,
                                   const std::vector<store::AutomationCredentialInfo>& credentials,
                                   std::string_view indent);

}  // namespace quillsafe::app
