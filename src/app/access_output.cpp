/*
 * Renders the access commands' terminal tables, selection options and JSON documents from store
 * and domain records. Most tables first widen each column from a header-length minimum to its
 * longest cell, measuring the same sanitized text they will print. They then write a
 * warning-coloured header and dash line through writeHeader and join padded cells with two-space
 * gaps; coloredCell pads by the uncoloured length, so colour codes never skew alignment. The role
 * matrix is built from accessMatrixEnvironmentNames plus the repository's devices and grants in
 * accessMatrixFromGrants, and that matrix feeds its own table and JSON as well as this machine's
 * role and permission rows. Long ids are cut to a short prefix unless the caller asks for full
 * ids.
 */
#include "app/access_output.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "security/identities.h"

namespace quillsafe::app {

namespace {

// Ids longer than this many bytes are cut to it plus "...": a 40-byte id prints as its first 18
// bytes followed by three dots, 21 bytes in all.
constexpr std::size_t kShortIDBytes = 18;
// Matches the length of the Current header, and since its cells are only yes or a dash, this
// column never needs widening.
constexpr std::size_t kCurrentWidth = 7;

// Sanitizes for the terminal and then trims, so a name of only spaces comes back empty and callers
// can substitute a fallback.
std::string cleanText(std::string_view text) {
  return std::string(TrimSpace(terminalSafeText(text)));
}

// Blank or whitespace-only text becomes a single dash, so an empty field never leaves a gap in a
// column.
std::string dashOrText(std::string_view text) {
  std::string clean = cleanText(text);
  return clean.empty() ? "-" : clean;
}

// Only pads: text already at or over width is returned whole, which is why every width is first
// raised to its longest cell.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// A table column: its header and its width (the column's minimum, widened to its longest
// cell).
struct Column {
  std::string_view header;
  std::size_t width;
};

// Widths are byte counts, so a multi-byte character adds one unit per byte.
std::size_t widest(std::size_t width, std::string_view cell) {
  return std::max(width, cell.size());
}

// writeHeader writes the yellow header line and the dash line; the last column is padded only
// when padLast is set (the matrix pads every cell).
void writeHeader(Output& out, const std::vector<Column>& columns, bool padLast,
                 std::size_t lastDashes) {
  std::string header;
  std::string dashes;
  // Columns are joined by two spaces in both lines, so each dash run sits under its header.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const bool last = i + 1 == columns.size();
    if (i > 0) {
      header += "  ";
      dashes += "  ";
    }
    header += last && !padLast ? std::string(columns[i].header)
                               : padded(std::string(columns[i].header), columns[i].width);
    // The last column's dash run comes from lastDashes rather than its width, so a caller can size
    // it for an unpadded last column or keep it fixed, as the grant table's two-dash ID does.
    dashes += std::string(last ? lastDashes : columns[i].width, '-');
  }
  out << warn(header) << '\n' << dashes << '\n';
}

// Always exactly kCurrentWidth wide once padded, since both yes and the dash are shorter.
std::string currentCell(bool current) {
  return coloredCell(current ? "yes" : "-", kCurrentWidth, accessCurrentColor);
}

// Maps stored role names to the verbs shown in permission lists; an unknown role passes through as
// written.
std::string permissionWord(std::string_view permission) {
  if (permission == store::kRoleReader) return "read";
  if (permission == store::kRoleWriter) return "write";
  if (permission == store::kRoleGrantor) return "grant";
  if (permission == store::kRoleOwner) return "own";
  return std::string(permission);
}

// Shared by the device grant and approver listings; full keeps device ids whole instead of
// shortening them.
void printGrantTable(Output& out, const std::vector<store::DeviceGrant>& grants, bool full) {
  // Each minimum is its header's length, so the headers always fit.
  std::size_t envWidth = 11, roleWidth = 4, deviceWidth = 6, platformWidth = 8, statusWidth = 6;
  for (const store::DeviceGrant& grant : grants) {
    envWidth = widest(envWidth, terminalSafeText(grant.environment));
    roleWidth = widest(roleWidth, terminalSafeText(grant.role));
    deviceWidth = widest(deviceWidth, terminalSafeText(grant.deviceName));
    platformWidth = widest(platformWidth, dashOrText(grant.platform));
    statusWidth = widest(statusWidth, deviceStatusDisplay(grant.status));
  }
  // ID is the unpadded last column, and its underline is fixed at two dashes whatever the ids'
  // lengths.
  writeHeader(out,
              {{"Environment", envWidth},
               {"Role", roleWidth},
               {"Device", deviceWidth},
               {"Platform", platformWidth},
               {"Status", statusWidth},
               {"Current", kCurrentWidth},
               {"ID", 2}},
              false, 2);
  // Cells use the same sanitized and dashed forms the widths were measured on, so the padding
  // lines up.
  for (const store::DeviceGrant& grant : grants) {
    out << coloredCell(grant.environment, envWidth, accessNameColor) << "  "
        << coloredCell(grant.role, roleWidth, accessNameColor) << "  "
        << padded(terminalSafeText(grant.deviceName), deviceWidth) << "  "
        << padded(dashOrText(grant.platform), platformWidth) << "  "
        << coloredCell(deviceStatusDisplay(grant.status), statusWidth, deviceStatusColor) << "  "
        << currentCell(grant.current) << "  "
        << accessShortID(terminalSafeText(grant.deviceId), full) << '\n';
  }
}

}  // namespace

// With full set, or an id short enough, the id is returned untouched; otherwise it is cut by
// bytes.
std::string accessShortID(std::string_view id, bool full) {
  if (full || id.size() <= kShortIDBytes) return std::string(id);
  return std::string(id.substr(0, kShortIDBytes)) + "...";
}

std::string accessDeviceName(const domain::DeviceRecord& device) {
  // Unknown device is used only when there is neither an id nor a non-blank name; any other record
  // is named by statusDeviceName.
  if (device.id.empty() && TrimSpace(device.name).empty()) return "Unknown device";
  return statusDeviceName(device);
}

std::string accessDeviceDisplayDevice(const domain::DeviceRecord& device, bool full) {
  const std::string name = accessDeviceName(device);
  // Without an id the name stands alone, avoiding an empty pair of parentheses.
  if (device.id.empty()) return name;
  return fmt::format("{} ({})", name, accessShortID(terminalSafeText(device.id), full));
}

// Linear search for the id among devices; an id with no record falls back to its shortened form
// alone.
std::string accessDeviceDisplay(const std::vector<domain::DeviceRecord>& devices,
                                std::string_view deviceId, bool full) {
  for (const domain::DeviceRecord& device : devices) {
    if (device.id == deviceId) return accessDeviceDisplayDevice(device, full);
  }
  return accessShortID(terminalSafeText(deviceId), full);
}

// A blank status shows as a dash, which deviceStatusColor then leaves uncoloured.
std::string deviceStatusDisplay(std::string_view status) {
  return dashOrText(status);
}

std::string accessNameColor(std::string_view text) {
  return accent(text);
}

std::string deviceStatusColor(std::string_view status) {
  // Active matches case-insensitively and shows as success, a dash stays plain, and any other
  // status is shown as danger.
  if (ToLowerASCII(status) == "active") return success(status);
  if (status == "-") return std::string(status);
  return danger(status);
}

std::string accessCurrentColor(std::string_view text) {
  return text == "yes" ? success(text) : std::string(text);
}

std::string accessRoleColor(std::string_view role) {
  return role == "-" ? std::string(role) : success(role);
}

// Pads by the sanitized text's length and appends after colouring, so escape sequences never count
// toward the width.
std::string coloredCell(std::string_view text, std::size_t width, const CellColor& color) {
  const std::string clean = terminalSafeText(text);
  std::string cell = color(clean);
  if (clean.size() < width) cell.append(width - clean.size(), ' ');
  return cell;
}

// Two-column Field and Value table, where the minimum width 5 is the length of both headers.
// Values are sanitized once and kept in values so printing reuses the measured text, while field
// labels are printed as given.
void printAccessDetailRows(Output& out, const std::vector<DetailRow>& rows) {
  std::size_t fieldWidth = 5, valueWidth = 5;
  std::vector<std::string> values;
  values.reserve(rows.size());
  for (const auto& [field, value] : rows) {
    values.push_back(terminalSafeText(value));
    fieldWidth = widest(fieldWidth, field);
    valueWidth = widest(valueWidth, values.back());
  }
  // Value is left unpadded, and its dash run is sized to the longest value.
  writeHeader(out, {{"Field", fieldWidth}, {"Value", valueWidth}}, false, valueWidth);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out << padded(rows[i].first, fieldWidth) << "  " << success(values[i]) << '\n';
  }
}

void printDeviceGrantRows(Output& out, const std::vector<store::DeviceGrant>& grants, bool full) {
  // An empty list prints a warning instead of an empty table.
  if (grants.empty()) {
    out << warn("No device grants found.") << '\n';
    return;
  }
  printGrantTable(out, grants, full);
}

void printAccessApproverRows(Output& out, const std::vector<store::DeviceGrant>& grants,
                             bool full) {
  // Same table as the grant listing, with its own empty-list message.
  if (grants.empty()) {
    out << warn("No devices can grant access.") << '\n';
    return;
  }
  printGrantTable(out, grants, full);
}

void printAccessDeviceRows(Output& out, const std::vector<domain::DeviceRecord>& devices,
                           std::string_view currentId, bool full) {
  if (devices.empty()) {
    out << warn("No devices found.") << '\n';
    return;
  }
  // Minimums equal header lengths, and idWidth is measured from the id exactly as printed, so here
  // the ID dash run matches its widest cell.
  std::size_t nameWidth = 6, platformWidth = 8, statusWidth = 6, createdWidth = 7, idWidth = 2;
  for (const domain::DeviceRecord& device : devices) {
    nameWidth = widest(nameWidth, accessDeviceName(device));
    platformWidth = widest(platformWidth, statusDevicePlatform(device));
    statusWidth = widest(statusWidth, deviceStatusDisplay(device.status));
    createdWidth = widest(createdWidth, historyTimeDisplay(device.createdAt));
    idWidth = widest(idWidth, accessShortID(terminalSafeText(device.id), full));
  }
  writeHeader(out,
              {{"Device", nameWidth},
               {"Platform", platformWidth},
               {"Status", statusWidth},
               {"Current", kCurrentWidth},
               {"Created", createdWidth},
               {"ID", idWidth}},
              false, idWidth);
  for (const domain::DeviceRecord& device : devices) {
    out << coloredCell(accessDeviceName(device), nameWidth, accessNameColor) << "  "
        << padded(statusDevicePlatform(device), platformWidth) << "  "
        << coloredCell(deviceStatusDisplay(device.status), statusWidth, deviceStatusColor) << "  "
        << currentCell(!currentId.empty() && device.id == currentId) << "  "
        << padded(historyTimeDisplay(device.createdAt), createdWidth) << "  "
        << accessShortID(terminalSafeText(device.id), full) << '\n';
  }
}

// Has no empty-list check, so an empty list still prints the header and dash lines. A project
// without a usable name falls back to its shortened project id, and ids are always shortened here.
void printLocalIdentityCleanupRows(Output& out,
                                   const std::vector<store::LocalIdentityCleanupEntry>& entries) {
  auto projectShown = [](const store::LocalIdentityCleanupEntry& entry) {
    std::string name = cleanText(entry.projectName);
    return name.empty() ? accessShortID(terminalSafeText(entry.projectId), false) : name;
  };
  std::size_t projectWidth = 7, deviceWidth = 6, reasonWidth = 6, repoWidth = 4;
  for (const store::LocalIdentityCleanupEntry& entry : entries) {
    projectWidth = widest(projectWidth, projectShown(entry));
    deviceWidth = widest(deviceWidth, accessShortID(terminalSafeText(entry.deviceId), false));
    reasonWidth = widest(reasonWidth, terminalSafeText(entry.reason));
    repoWidth = widest(repoWidth, terminalSafeText(entry.root));
  }
  writeHeader(out,
              {{"Project", projectWidth},
               {"Device", deviceWidth},
               {"Reason", reasonWidth},
               {"Repo", repoWidth}},
              false, repoWidth);
  // Repo is the last column and stays unpadded.
  for (const store::LocalIdentityCleanupEntry& entry : entries) {
    out << coloredCell(projectShown(entry), projectWidth, accessNameColor) << "  "
        << padded(accessShortID(terminalSafeText(entry.deviceId), false), deviceWidth) << "  "
        << padded(terminalSafeText(entry.reason), reasonWidth) << "  "
        << terminalSafeText(entry.root) << '\n';
  }
}

// ---- The role matrix ----

nlohmann::ordered_json ToJSON(const AccessMatrix& matrix) {
  // One object per device row, in matrix order.
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const AccessMatrixDeviceRow& row : matrix.devices) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["deviceId"] = row.deviceId;
    item["deviceName"] = row.deviceName;
    // Platform and status are left out when empty, while deviceId, deviceName and current are
    // always written.
    if (!row.platform.empty()) item["platform"] = row.platform;
    if (!row.status.empty()) item["status"] = row.status;
    item["current"] = row.current;
    nlohmann::ordered_json roles = nlohmann::ordered_json::object();
    // Every matrix environment gets a key, holding an empty string where the device has no role,
    // and ordered_json keeps the keys in the matrix's environment order.
    for (const std::string& environment : matrix.environments) {
      auto it = row.roles.find(environment);
      roles[environment] = it == row.roles.end() ? std::string() : it->second;
    }
    item["roles"] = std::move(roles);
    devices.push_back(std::move(item));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["environments"] = matrix.environments;
  out["devices"] = std::move(devices);
  return out;
}

// A blank or all argument selects every environment. Any other name is trimmed and must match one
// exactly, or an error quotes the untrimmed argument. Names keep repository order.
Result<std::vector<std::string>> accessMatrixEnvironmentNames(const store::Repository& repo,
                                                              std::string_view environment) {
  const std::string_view name = TrimSpace(environment);
  std::vector<std::string> names;
  for (const domain::Environment& env : repo.Environments()) {
    if (name.empty() || name == "all" || env.name == name) names.push_back(env.name);
  }
  if (!name.empty() && name != "all" && names.empty()) {
    return Errorf("environment {} was not found", Quote(environment));
  }
  return names;
}

// Builds one row per device, in the devices' order, with a role slot for each listed environment.
AccessMatrix accessMatrixFromGrants(std::vector<std::string> environments,
                                    const std::vector<domain::DeviceRecord>& devices,
                                    const std::vector<store::DeviceGrant>& grants,
                                    std::string_view currentId) {
  AccessMatrix matrix;
  matrix.environments = std::move(environments);
  for (const domain::DeviceRecord& device : devices) {
    AccessMatrixDeviceRow row{.deviceId = device.id,
                              .deviceName = accessDeviceName(device),
                              .platform = device.platform,
                              .status = device.status,
                              .current = !currentId.empty() && device.id == currentId,
                              .roles = {}};
    // Seeding each environment with an empty role does two jobs: grants for environments outside
    // the list find no slot and are ignored, and the emptiness check below lets only the first
    // grant per environment land. Example: grants prod/writer then prod/reader for one device
    // leave prod as writer.
    for (const std::string& environment : matrix.environments)
      row.roles[environment] = "";
    for (const store::DeviceGrant& grant : grants) {
      auto it = row.roles.find(grant.environment);
      // The grants come sorted by role, so the first one of an environment is the highest.
      if (grant.deviceId == device.id && it != row.roles.end() && it->second.empty()) {
        it->second = grant.role;
      }
    }
    matrix.devices.push_back(std::move(row));
  }
  return matrix;
}

// Environment names are resolved first, so an unknown environment fails before devices or grants
// are read.
Result<AccessMatrix> buildAccessMatrix(store::Repository& repo, std::string_view environment) {
  Result<std::vector<std::string>> names = accessMatrixEnvironmentNames(repo, environment);
  if (!names) return names.Err();
  Result<std::vector<domain::DeviceRecord>> devices = repo.Devices();
  if (!devices) return devices.Err();
  // A blank argument is every environment, as "all" is.
  const std::string_view scope = TrimSpace(environment).empty() ? "" : environment;
  Result<std::vector<store::DeviceGrant>> grants = repo.DeviceGrants(scope);
  if (!grants) return grants.Err();
  // The repository's own device id marks the current row.
  return accessMatrixFromGrants(std::move(*names), *devices, *grants, repo.DeviceID());
}

// full only decides whether ids are shortened; a missing or blank role shows as a dash.
void printAccessMatrixRows(Output& out, const AccessMatrix& matrix, bool full) {
  if (matrix.devices.empty()) {
    out << warn("No devices found.") << '\n';
    return;
  }
  auto roleShown = [](const AccessMatrixDeviceRow& row, const std::string& environment) {
    auto it = row.roles.find(environment);
    return it == row.roles.end() || TrimSpace(it->second).empty() ? std::string("-")
                                                                  : terminalSafeText(it->second);
  };
  // The five fixed columns sit at indexes 0 to 4, and each environment column sits at 5 plus its
  // index; both the width loop and the row printer depend on this order. Current, at index 3, is
  // never widened because its cells fit kCurrentWidth.
  std::vector<Column> columns = {
      {"Device", 6}, {"Platform", 8}, {"Status", 6}, {"Current", kCurrentWidth}, {"ID", 2}};
  for (const std::string& environment : matrix.environments)
    columns.push_back({environment, environment.size()});
  for (const AccessMatrixDeviceRow& row : matrix.devices) {
    columns[0].width = widest(columns[0].width, terminalSafeText(row.deviceName));
    columns[1].width = widest(columns[1].width, dashOrText(row.platform));
    columns[2].width = widest(columns[2].width, deviceStatusDisplay(row.status));
    columns[4].width =
        widest(columns[4].width, accessShortID(terminalSafeText(row.deviceId), full));
    for (std::size_t i = 0; i < matrix.environments.size(); ++i) {
      columns[5 + i].width = widest(columns[5 + i].width, roleShown(row, matrix.environments[i]));
    }
  }
  // Every cell is padded here, the last one included, so the header pads its last column too and
  // the dash run matches that column's full width.
  writeHeader(out, columns, true, columns.back().width);
  for (const AccessMatrixDeviceRow& row : matrix.devices) {
    out << coloredCell(row.deviceName, columns[0].width, accessNameColor) << "  "
        << padded(dashOrText(row.platform), columns[1].width) << "  "
        << coloredCell(deviceStatusDisplay(row.status), columns[2].width, deviceStatusColor) << "  "
        << currentCell(row.current) << "  "
        << padded(accessShortID(terminalSafeText(row.deviceId), full), columns[4].width);
    for (std::size_t i = 0; i < matrix.environments.size(); ++i) {
      out << "  "
          << coloredCell(roleShown(row, matrix.environments[i]), columns[5 + i].width,
                         accessRoleColor);
    }
    out << '\n';
  }
}

// ---- This machine's access ----

std::vector<std::string> rolePermissions(std::string_view role) {
  // Each role expands to every permission it includes: owner gives all four, grantor gives reader
  // and grantor but not writer, writer gives reader and writer, and reader gives only reader. Any
  // other text, empty included, gives no permissions.
  const std::string reader(store::kRoleReader), writer(store::kRoleWriter),
      grantor(store::kRoleGrantor), owner(store::kRoleOwner);
  if (role == owner) return {reader, writer, grantor, owner};
  if (role == grantor) return {reader, grantor};
  if (role == writer) return {reader, writer};
  if (role == reader) return {reader};
  return {};
}

// Joins the verbs with commas in the given order: reader and writer read "read, write", and an
// empty list is a dash.
std::string accessPermissionsDisplay(const std::vector<std::string>& permissions) {
  if (permissions.empty()) return "-";
  std::string out;
  for (const std::string& permission : permissions) {
    if (!out.empty()) out += ", ";
    out += permissionWord(permission);
  }
  return out;
}

nlohmann::ordered_json ToJSON(const AccessEnvironmentRoleRow& row) {
  // Field order is environment, role, permissions, and permissions holds the stored role names
  // rather than the display verbs.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["environment"] = row.environment;
  out["role"] = row.role;
  out["permissions"] = row.permissions;
  return out;
}

// Takes the first row with the given id; an empty id, or an id with no row, returns an empty
// result.
CurrentDeviceAccess currentDeviceAccessFromMatrix(const AccessMatrix& matrix,
                                                  std::string_view deviceId) {
  CurrentDeviceAccess access;
  if (deviceId.empty()) return access;
  for (const AccessMatrixDeviceRow& row : matrix.devices) {
    if (row.deviceId != deviceId) continue;
    for (const std::string& environment : matrix.environments) {
      auto it = row.roles.find(environment);
      const std::string role = it == row.roles.end() ? std::string() : it->second;
      // Every environment gets a roles entry, empty when the device has no role there, but only
      // environments with a non-blank role join granted, in matrix order.
      access.roles[environment] = rolePermissions(TrimSpace(role));
      if (!TrimSpace(role).empty()) access.granted.push_back(environment);
    }
    break;
  }
  return access;
}

// A failure to build the matrix comes back as an empty access, the same as a device with no roles.
CurrentDeviceAccess currentDeviceAccessRoles(store::Repository& repo) {
  Result<AccessMatrix> matrix = buildAccessMatrix(repo, "");
  if (!matrix) return {};
  return currentDeviceAccessFromMatrix(*matrix, repo.DeviceID());
}

std::vector<AccessEnvironmentRoleRow> currentDeviceAccessRows(const CurrentDeviceAccess& access) {
  // Highest role first, so the first match below names the strongest role a permission list
  // implies.
  static constexpr std::string_view kRanked[] = {store::kRoleOwner, store::kRoleGrantor,
                                                 store::kRoleWriter, store::kRoleReader};
  std::vector<AccessEnvironmentRoleRow> rows;
  // The map iterates its environments by name.
  for (const auto& [environment, permissions] : access.roles) {
    // A list holding none of the four roles, such as an empty one, shows as a dash; {reader,
    // grantor} yields grantor.
    std::string role = "-";
    for (std::string_view ranked : kRanked) {
      if (std::find(permissions.begin(), permissions.end(), ranked) != permissions.end()) {
        role = ranked;
        break;
      }
    }
    rows.push_back({environment, role, permissions});
  }
  return rows;
}

void printCurrentAccessRows(Output& out, const std::vector<AccessEnvironmentRoleRow>& rows) {
  if (rows.empty()) {
    out << warn("No environment access found for this device.") << '\n';
    return;
  }
  std::size_t envWidth = 11, roleWidth = 4, permissionsWidth = 11;
  for (const AccessEnvironmentRoleRow& row : rows) {
    envWidth = widest(envWidth, terminalSafeText(row.environment));
    roleWidth = widest(roleWidth, row.role);
    permissionsWidth = widest(permissionsWidth, accessPermissionsDisplay(row.permissions));
  }
  // Permissions is the unpadded last column, so its width of 0 is never used and the measured
  // permissionsWidth sizes only its dash run; 11 is that header's length.
  writeHeader(out, {{"Environment", envWidth}, {"Role", roleWidth}, {"Permissions", 0}}, false,
              permissionsWidth);
  for (const AccessEnvironmentRoleRow& row : rows) {
    out << coloredCell(row.environment, envWidth, accessNameColor) << "  "
        << coloredCell(row.role, roleWidth, accessRoleColor) << "  "
        << accessPermissionsDisplay(row.permissions) << '\n';
  }
}

// ---- The pinned policy owner ----

std::optional<TrustedOwner> trustedPolicyOwner(const domain::LocalIdentityRecord& identity,
                                               const std::vector<domain::DeviceRecord>& devices) {
  // Only the first trusted signer is taken as the policy owner, and with no signers there is no
  // owner.
  if (identity.trustedPolicySigners.empty()) return std::nullopt;
  // The fingerprint starts empty and stays so unless a matching device passes the check below; a
  // later matching record overwrites an earlier one.
  TrustedOwner owner{.deviceId = identity.trustedPolicySigners.front(), .fingerprint = ""};
  for (const domain::DeviceRecord& device : devices) {
    // Only a record that verifies against its own keys vouches for the fingerprint it carries:
    // the check recomputes it from the signing key and binds the id to it.
    if (device.id == owner.deviceId && !security::VerifyDeviceRecord(device)) {
      owner.fingerprint = device.signingKey.fingerprint;
    }
  }
  return owner;
}

nlohmann::ordered_json ToJSON(const TrustedOwner& owner) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // fingerprint is always written, as an empty string when no record vouched for it.
  out["deviceId"] = owner.deviceId;
  out["fingerprint"] = owner.fingerprint;
  return out;
}

std::vector<DetailRow> trustedOwnerRows(const TrustedOwner& owner) {
  // An empty fingerprint shows as a dash.
  return {{"Policy owner", owner.deviceId},
          {"Owner key", owner.fingerprint.empty() ? "-" : owner.fingerprint}};
}

Result<store::Repository> openWithOptionalIdentity() {
  Result<store::Repository> repo = store::Open("");
  // Only a failure whose message contains kNoLocalIdentity falls back to opening the project
  // without a local identity; success and every other error are returned as they are.
  if (repo || repo.Err().Message().find(kNoLocalIdentity) == std::string::npos) return repo;
  return store::OpenProject("");
}

// The map hands over its members in key order and ordered_json keeps insertion order, so the
// result's keys come out sorted; members are taken by value so their values can be moved out.
nlohmann::ordered_json sortedObject(std::map<std::string, nlohmann::ordered_json> members) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [name, value] : members)
    out[name] = std::move(value);
  return out;
}

}  // namespace quillsafe::app

namespace quillsafe::app {

// Approved and granted show as success, pending as warning, denied as danger, and any other state
// plain.
std::string accessRequestStateColor(std::string_view state) {
  if (state == store::kAccessRequestApproved || state == store::kAccessRequestGranted) {
    return success(state);
  }
  if (state == store::kAccessRequestPending) return warn(state);
  if (state == store::kAccessRequestDenied) return danger(state);
  return std::string(state);
}

void printAccessRequestRows(Output& out, const std::vector<store::AccessRequestEntry>& entries,
                            bool full) {
  if (entries.empty()) {
    out << warn("No pending access requests.") << '\n';
    return;
  }
  // Minimum widths are header lengths: Request 7, Device 6, Environment 11, Role 4, State 5,
  // Created 7.
  std::size_t idWidth = 7, deviceWidth = 6, envWidth = 11, roleWidth = 4, stateWidth = 5,
              createdWidth = 7;
  for (const store::AccessRequestEntry& entry : entries) {
    idWidth = widest(idWidth, accessShortID(terminalSafeText(entry.request.id), full));
    deviceWidth = widest(deviceWidth, accessDeviceName(entry.device));
    envWidth = widest(envWidth, terminalSafeText(entry.request.environment));
    roleWidth = widest(roleWidth, terminalSafeText(entry.request.role));
    stateWidth = widest(stateWidth, terminalSafeText(entry.accessState));
    createdWidth = widest(createdWidth, historyTimeDisplay(entry.request.createdAt));
  }
  // Created is padded even as the last column, matching the padded cells below, and its dash run
  // uses the same width.
  writeHeader(out,
              {{"Request", idWidth},
               {"Device", deviceWidth},
               {"Environment", envWidth},
               {"Role", roleWidth},
               {"State", stateWidth},
               {"Created", createdWidth}},
              true, createdWidth);
  for (const store::AccessRequestEntry& entry : entries) {
    out << padded(accessShortID(terminalSafeText(entry.request.id), full), idWidth) << "  "
        << coloredCell(accessDeviceName(entry.device), deviceWidth, accessNameColor) << "  "
        << coloredCell(entry.request.environment, envWidth, accessNameColor) << "  "
        << coloredCell(entry.request.role, roleWidth, accessNameColor) << "  "
        << coloredCell(entry.accessState, stateWidth, accessRequestStateColor) << "  "
        << padded(historyTimeDisplay(entry.request.createdAt), createdWidth) << '\n';
  }
}

// Prints its heading even for an empty list; request ids are always shortened, and each line
// starts with indent.
void printIgnoredAccessRequests(Output& out,
                                const std::vector<store::InvalidAccessRequestEntry>& entries,
                                std::string_view indent) {
  out << warn("Ignored requests:") << '\n';
  for (const store::InvalidAccessRequestEntry& entry : entries) {
    out << indent << accessShortID(terminalSafeText(entry.request.id), false) << "  "
        << danger(terminalSafeText(entry.error)) << '\n';
  }
}

// One option per request, skipping the device's own requests unless includeOwn is set. The label
// carries a shortened id, but the full request id travels in the option, so a choice maps back to
// its request exactly.
std::vector<prompt::SelectOption> accessRequestSelectOptions(
    const std::vector<store::AccessRequestEntry>& entries, std::string_view deviceId,
    bool includeOwn) {
  std::vector<prompt::SelectOption> options;
  for (const store::AccessRequestEntry& entry : entries) {
    const bool own = entry.request.requesterDeviceId == deviceId;
    if (own && !includeOwn) continue;
    std::string environment(TrimSpace(entry.request.environment));
    // A blank environment is described as all.
    if (environment.empty()) environment = "all";
    std::string label = accessShortID(terminalSafeText(entry.request.id), false);
    std::string description =
        fmt::format("{} requested {} for {}", accessDeviceName(entry.device),
                    terminalSafeText(entry.request.role), terminalSafeText(environment));
    // Own requests stay listed but are tagged, and the description says another device must review
    // them.
    if (own) {
      label += " (your request)";
      description += "; another device must review it";
    }
    options.push_back({std::move(label), entry.request.id, std::move(description)});
  }
  return options;
}

void printAccessRequestReviewResult(Output& out, const store::AccessRequestReviewResult& result) {
  const std::string id = accessShortID(terminalSafeText(result.requestId), false);
  // Any state other than approved is reported as denied.
  if (result.state == store::kAccessRequestApproved) {
    out << success(fmt::format("Approved access request {}.", id)) << '\n';
  } else {
    out << danger(fmt::format("Denied access request {}.", id)) << '\n';
  }
  printAccessDetailRows(out, {{"Device ID", result.deviceId},
                              {"Environment", result.environment},
                              {"Role", result.role},
                              {"State", result.state}});
}

// Converts to ordered JSON and drops the device_id and client_sig keys; a record that is not an
// object passes through unchanged.
nlohmann::ordered_json jsonWithoutSignature(const domain::JSON& record) {
  nlohmann::ordered_json out = toOrderedJSON(record);
  if (out.is_object()) {
    out.erase("device_id");
    out.erase("client_sig");
  }
  return out;
}

// Both arrays are always present, even when empty, so a consumer can rely on the valid and invalid
// keys. Valid items pair the request with its device record, both without those keys; invalid
// items carry the request and its error text.
nlohmann::ordered_json jsonAccessRequestListFromStore(
    const std::vector<store::AccessRequestEntry>& valid,
    const std::vector<store::InvalidAccessRequestEntry>& invalid) {
  nlohmann::ordered_json validList = nlohmann::ordered_json::array();
  for (const store::AccessRequestEntry& entry : valid) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["request"] = jsonWithoutSignature(domain::ToJSON(entry.request));
    item["device"] = jsonWithoutSignature(domain::ToJSON(entry.device));
    item["accessState"] = entry.accessState;
    validList.push_back(std::move(item));
  }
  nlohmann::ordered_json invalidList = nlohmann::ordered_json::array();
  for (const store::InvalidAccessRequestEntry& entry : invalid) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["request"] = jsonWithoutSignature(domain::ToJSON(entry.request));
    item["error"] = entry.error;
    invalidList.push_back(std::move(item));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["valid"] = std::move(validList);
  out["invalid"] = std::move(invalidList);
  return out;
}

// Role is the last, unpadded column, with its dash run sized to the longest role; roles are
// printed as stored, not as permission verbs.
void printCredentialPermissionRows(Output& out,
                                   const std::vector<store::AutomationCredentialGrant>& grants) {
  if (grants.empty()) {
    out << warn("No permissions granted.") << '\n';
    return;
  }
  std::size_t envWidth = 11, roleWidth = 4;
  for (const store::AutomationCredentialGrant& grant : grants) {
    envWidth = widest(envWidth, terminalSafeText(grant.environmentName));
    roleWidth = widest(roleWidth, terminalSafeText(grant.role));
  }
  writeHeader(out, {{"Environment", envWidth}, {"Role", roleWidth}}, false, roleWidth);
  for (const store::AutomationCredentialGrant& grant : grants) {
    out << coloredCell(grant.environmentName, envWidth, accessNameColor) << "  "
        << accessNameColor(terminalSafeText(grant.role)) << '\n';
  }
}

// Builds its header and dash line by hand so every line can start with indent, which writeHeader
// has no way to do. There is no empty-list message, so an empty list prints only the header. Blank
// names show as Unnamed device, and 10 is the length of Credential.
void printAutomationCredentialRows(Output& out,
                                   const std::vector<store::AutomationCredentialInfo>& credentials,
                                   std::string_view indent) {
  std::size_t nameWidth = 10, kindWidth = 4, usageWidth = 5, statusWidth = 6, createdWidth = 7;
  auto nameOf = [](const store::AutomationCredentialInfo& c) {
    std::string name = cleanText(c.name);
    return name.empty() ? std::string("Unnamed device") : name;
  };
  for (const store::AutomationCredentialInfo& c : credentials) {
    nameWidth = widest(nameWidth, nameOf(c));
    kindWidth = widest(kindWidth, dashOrText(c.kind));
    usageWidth = widest(usageWidth, dashOrText(c.usage));
    statusWidth = widest(statusWidth, deviceStatusDisplay(c.status));
    createdWidth = widest(createdWidth, historyTimeDisplay(c.createdAt));
  }
  std::string header = std::string(indent) + padded("Credential", nameWidth) + "  " +
                       padded("Kind", kindWidth) + "  " + padded("Usage", usageWidth) + "  " +
                       padded("Status", statusWidth) + "  " + padded("Created", createdWidth) +
                       "  ID";
  // The ID column has a fixed two-dash run, and its ids are always shortened.
  out << warn(header) << '\n'
      << indent << std::string(nameWidth, '-') << "  " << std::string(kindWidth, '-') << "  "
      << std::string(usageWidth, '-') << "  " << std::string(statusWidth, '-') << "  "
      << std::string(createdWidth, '-') << "  --" << '\n';
  for (const store::AutomationCredentialInfo& c : credentials) {
    out << indent << coloredCell(nameOf(c), nameWidth, accessNameColor) << "  "
        << padded(dashOrText(c.kind), kindWidth) << "  " << padded(dashOrText(c.usage), usageWidth)
        << "  " << coloredCell(deviceStatusDisplay(c.status), statusWidth, deviceStatusColor)
        << "  " << padded(historyTimeDisplay(c.createdAt), createdWidth) << "  "
        << accessShortID(terminalSafeText(c.deviceId), false) << '\n';
  }
}

}  // namespace quillsafe::app
