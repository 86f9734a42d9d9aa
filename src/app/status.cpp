// The status command: the one-screen overview of a project as this machine sees it. It only
// reads; counting values decrypts them, so it needs this machine's identity.
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/access_output.h"
#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "base/color.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "domain/records.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// Thirteen is the length of "Deploy target", the longest label printStatusField receives, so every
// value in the top block starts in the same column.
constexpr std::size_t kStatusFieldWidth = 13;
// Twelve is the length of "Environments", the longest inventory label, which keeps the counts
// aligned.
constexpr std::size_t kInventoryLabelWidth = 12;
// Seven is the length of the "Current" header; the "yes" cell is padded with four spaces to fill
// it.
constexpr std::size_t kCurrentWidth = 7;

std::string dim(std::string_view text) {
  return Colorize(Color::Dim, text);
}

// Only ever widens: text already at or past the width comes back unchanged, so a column width
// taken as a maximum never truncates a cell.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// What status reads: every read but the opening may fail and leaves its part empty.
struct StatusFacts {
  std::vector<domain::DeviceRecord> devices;
  store::AccessRequestList requests;
  std::vector<store::AutomationCredentialInfo> credentials;
  std::vector<domain::Environment> environments;
  // Keyed by environment name; an environment whose variables could not be read has no entry and
  // is reported as zero values.
  std::map<std::string, std::size_t> valueCounts;
};

void printStatusField(Output& out, std::string_view label, std::string_view value) {
  out << warn(padded(std::string(label), kStatusFieldWidth)) << "  "
      << success(terminalSafeText(value)) << '\n';
}

void printStatusInventoryRow(Output& out, std::string_view label, std::string_view value) {
  out << "  " << warn(padded(std::string(label), kInventoryLabelWidth)) << "  " << success(value)
      << '\n';
}

// Shows the name and short ID of this machine's device when it appears in the device list; if it
// is absent, or the device read failed, the raw ID is returned, which printStatusField still
// passes through terminalSafeText.
std::string statusLocalDevice(const store::Repository& repo,
                              const std::vector<domain::DeviceRecord>& devices) {
  for (const domain::DeviceRecord& device : devices) {
    if (device.id != repo.DeviceID()) continue;
    return fmt::format("{} ({})", statusDeviceName(device),
                       accessShortID(terminalSafeText(device.id), false));
  }
  return repo.DeviceID();
}

// Joins the non-blank, trimmed parts with " / ": language "go", blank framework and packageManager
// "mod" give "go / mod"; all three blank give an empty string, and printStatus then drops the
// Stack row.
std::string statusStack(const domain::ProjectManifest& manifest) {
  std::string out;
  for (const std::string* part :
       {&manifest.language, &manifest.framework, &manifest.packageManager}) {
    const std::string_view text = TrimSpace(*part);
    if (text.empty()) continue;
    if (!out.empty()) out += " / ";
    out += text;
  }
  return out;
}

void printStatusEnvironmentRows(Output& out, const StatusFacts& facts) {
  if (facts.environments.empty()) {
    out << "  " << dim("none") << '\n';
    return;
  }
  // Both widths start at 4, the length of the "Name" and "Type" headers, so a header is never
  // wider than its column even when every cell is shorter.
  std::size_t nameWidth = 4, typeWidth = 4;
  for (const domain::Environment& env : facts.environments) {
    nameWidth = std::max(nameWidth, terminalSafeText(env.name).size());
    typeWidth = std::max(typeWidth, terminalSafeText(env.type).size());
  }
  out << warn("  " + padded("Name", nameWidth) + "  " + padded("Type", typeWidth) + "  Values")
      << '\n'
      << dim("  " + std::string(nameWidth, '-') + "  " + std::string(typeWidth, '-') + "  ------")
      << '\n';
  for (const domain::Environment& env : facts.environments) {
    // A missing count means ReadVariables failed for this environment, and the row shows 0 rather
    // than being skipped.
    auto count = facts.valueCounts.find(env.name);
    const std::size_t values = count == facts.valueCounts.end() ? 0 : count->second;
    out << "  " << coloredCell(env.name, nameWidth, accessNameColor) << "  "
        << padded(terminalSafeText(env.type), typeWidth) << "  " << success(std::to_string(values))
        << '\n';
  }
}

void printStatusDeviceRows(Output& out, const StatusFacts& facts, std::string_view currentId) {
  if (facts.devices.empty()) {
    out << "  " << dim("none") << '\n';
    return;
  }
  // The starting widths 4, 8 and 6 are the lengths of the "Name", "Platform" and "Status" headers.
  std::size_t nameWidth = 4, platformWidth = 8, statusWidth = 6;
  for (const domain::DeviceRecord& device : facts.devices) {
    nameWidth = std::max(nameWidth, statusDeviceName(device).size());
    platformWidth = std::max(platformWidth, statusDevicePlatform(device).size());
    statusWidth = std::max(statusWidth, deviceStatusDisplay(device.status).size());
  }
  out << warn("  " + padded("Name", nameWidth) + "  " + padded("Platform", platformWidth) + "  " +
              padded("Status", statusWidth) + "  " + padded("Current", kCurrentWidth) + "  ID")
      << '\n'
      << dim("  " + std::string(nameWidth, '-') + "  " + std::string(platformWidth, '-') + "  " +
             std::string(statusWidth, '-') + "  " + std::string(kCurrentWidth, '-') + "  --")
      << '\n';
  for (const domain::DeviceRecord& device : facts.devices) {
    // The empty check keeps a device whose ID is empty from being marked current when this machine
    // has no device ID.
    const bool current = !currentId.empty() && device.id == currentId;
    out << "  " << coloredCell(statusDeviceName(device), nameWidth, accessNameColor) << "  "
        << padded(statusDevicePlatform(device), platformWidth) << "  "
        << coloredCell(deviceStatusDisplay(device.status), statusWidth, deviceStatusColor) << "  "
        << (current ? success("yes") + std::string(kCurrentWidth - 3, ' ')
                    : std::string(kCurrentWidth, ' '))
        << "  " << dim(accessShortID(terminalSafeText(device.id), false)) << '\n';
  }
}

void printStatus(Output& out, const store::Repository& repo, const StatusFacts& facts) {
  std::string banner = renderQuillsafeBanner();
  // Trailing newlines are stripped so that exactly one blank line separates the banner from the
  // rule, whatever the banner ends with.
  while (!banner.empty() && banner.back() == '\n')
    banner.pop_back();
  out << banner << "\n\n" << std::string(60, '-') << "\n\n";
  out << warn("Quillsafe status") << '\n';
  const domain::ProjectManifest& manifest = repo.Manifest;
  printStatusField(out, "Project", manifest.name);
  printStatusField(out, "Root", repo.Root);
  printStatusField(out, "Manifest", repo.ManifestPath);
  printStatusField(out, "Local key", repo.KeyPath());
  printStatusField(out, "Device", statusLocalDevice(repo, facts.devices));
  // The Stack row appears only when at least one stack part is non-blank.
  if (const std::string stack = statusStack(manifest); !stack.empty()) {
    printStatusField(out, "Stack", stack);
  }
  if (!TrimSpace(manifest.deployTarget).empty()) {
    printStatusField(out, "Deploy target", manifest.deployTarget);
  }
  if (!TrimSpace(manifest.activityMode).empty()) {
    printStatusField(out, "Activity", manifest.activityMode);
  }

  // The total covers only environments whose variables were read, so it can be lower than the real
  // number of stored values.
  std::size_t values = 0;
  for (const auto& [name, count] : facts.valueCounts)
    values += count;
  out << '\n' << warn("Inventory") << '\n';
  printStatusInventoryRow(out, "Environments", std::to_string(facts.environments.size()));
  printStatusInventoryRow(out, "Devices", std::to_string(facts.devices.size()));
  printStatusInventoryRow(out, "Values", std::to_string(values));
  // Only valid requests count as pending; invalid ones are listed separately under the Pending
  // requests section.
  printStatusInventoryRow(out, "Requests", fmt::format("{} pending", facts.requests.valid.size()));

  out << '\n' << warn("Environments") << '\n';
  printStatusEnvironmentRows(out, facts);
  out << '\n' << warn("Devices") << '\n';
  printStatusDeviceRows(out, facts, repo.DeviceID());
  if (!facts.credentials.empty()) {
    out << '\n' << warn("Credentials") << '\n';
    printAutomationCredentialRows(out, facts.credentials, "  ");
  }
  // The section opens when either list has entries, so ignored requests are still shown even when
  // none are valid.
  if (!facts.requests.valid.empty() || !facts.requests.invalid.empty()) {
    out << '\n' << warn("Pending requests") << '\n';
    printAccessRequestRows(out, facts.requests.valid, false);
    if (!facts.requests.invalid.empty()) {
      out << '\n';
      printIgnoredAccessRequests(out, facts.requests.invalid, "  ");
    }
  }
}

nlohmann::ordered_json statusJSON(const store::Repository& repo, const StatusFacts& facts) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  // Devices are emitted without their signatures.
  for (const domain::DeviceRecord& device : facts.devices)
    devices.push_back(jsonWithoutSignature(domain::ToJSON(device)));
  nlohmann::ordered_json credentials = nlohmann::ordered_json::array();
  for (const store::AutomationCredentialInfo& credential : facts.credentials)
    credentials.push_back(toOrderedJSON(store::ToJSON(credential)));
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (const auto& [name, count] : facts.valueCounts)
    counts[name] = count;
  // A std::map keeps the keys in sorted order before sortedObject builds the result, so the JSON
  // key order does not depend on the order of these assignments.
  std::map<std::string, nlohmann::ordered_json> payload;
  payload["accessRequests"] =
      jsonAccessRequestListFromStore(facts.requests.valid, facts.requests.invalid);
  payload["credentials"] = std::move(credentials);
  payload["deviceId"] = repo.DeviceID();
  payload["devices"] = std::move(devices);
  payload["keyPath"] = repo.KeyPath();
  payload["manifestPath"] = repo.ManifestPath;
  payload["project"] = toOrderedJSON(domain::ToJSON(repo.Manifest));
  payload["root"] = repo.Root;
  payload["valueCounts"] = std::move(counts);
  // The JSON carries the per-environment counts but no summed total, unlike the text view.
  return sortedObject(std::move(payload));
}

}  // namespace

Error Runner::runStatus(const Args& args) {
  cli::FlagSet flags("status", errOut_);
  bool json = false;
  flags.Bool(&json, "json", false, "Print local status as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  StatusFacts facts;
  // A failed read is dropped rather than returned, so status still prints with that part empty;
  // only the failure to open the repository stops the command.
  if (Result<std::vector<domain::DeviceRecord>> devices = repo->Devices(); devices) {
    facts.devices = std::move(*devices);
  }
  if (Result<store::AccessRequestList> requests = repo->ListAccessRequests(false); requests) {
    facts.requests = std::move(*requests);
  }
  if (Result<std::vector<store::AutomationCredentialInfo>> credentials =
          repo->AutomationCredentials();
      credentials) {
    facts.credentials = std::move(*credentials);
  }
  // Environments returns its list directly, with no error to check.
  facts.environments = repo->Environments();
  for (const domain::Environment& env : facts.environments) {
    // One decrypting read per environment, used only for its size.
    Result<std::map<std::string, domain::Variable>> variables = repo->ReadVariables(env.name);
    // When a read fails, the count is left out, not set to zero.
    if (variables) facts.valueCounts[env.name] = variables->size();
  }
  // JSON mode prints only the payload: no banner and no identity backup warning.
  if (json) return printJSON(out_, statusJSON(*repo, facts));
  printStatus(out_, *repo, facts);
  // The backup warning comes after the status text, so it is the last thing printed.
  printIdentityBackupWarning(out_, *repo);
  return {};
}

}  // namespace quillsafe::app
