// Automation credentials: a device identity made for a CI job, a deploy pipeline or an agent,
// granted reader or writer access like any device and handed over as one token. The token is
// the only place its private keys ever exist.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/names.h"
#include "layout/paths.h"
#include "layout/tree.h"
#include "security/identities.h"
#include "store/credential_token.h"
#include "store/repository.h"

namespace quillsafe::store {
namespace {

// Action of the event written when a credential is created; AutomationCredentials searches history
// for it to recover each credential's usage.
constexpr std::string_view kCredentialCreatedAction = "credential.created";

}  // namespace

domain::JSON ToJSON(const AutomationCredentialSummary& summary) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "id", summary.id);
  domain::AddText(out, "deviceId", summary.deviceId);
  domain::AddText(out, "name", summary.name);
  domain::AddText(out, "kind", summary.kind);
  // usage is dropped when unknown, as it is for a credential whose creation event could not be
  // read.
  domain::AddText(out, "usage", summary.usage, domain::Empty::Omit);
  domain::AddText(out, "status", summary.status);
  domain::AddText(out, "createdAt", summary.createdAt);
  domain::AddList(out, "permissions", summary.permissions, domain::Empty::Keep);
  return out;
}

domain::JSON ToJSON(const AutomationCredentialResult& result) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "action", result.action);
  domain::AddText(out, "state", result.state);
  out.Add("credential", ToJSON(result.credential));
  // The token goes into the JSON unchanged, so this output carries the credential's private keys.
  domain::AddText(out, "token", result.token);
  domain::AddText(out, "environmentVariable", result.environmentVariable);
  domain::AddList(out, "files", result.files, domain::Empty::Keep);
  domain::AddList(out, "nextSteps", result.nextSteps, domain::Empty::Keep);
  domain::AddBool(out, "completed", result.completed);
  return out;
}

domain::JSON ToJSON(const AutomationCredentialInfo& info) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "deviceId", info.deviceId);
  domain::AddText(out, "name", info.name);
  domain::AddText(out, "kind", info.kind);
  domain::AddText(out, "usage", info.usage, domain::Empty::Omit);
  domain::AddText(out, "status", info.status);
  domain::AddText(out, "createdAt", info.createdAt);
  return out;
}

// Returns (kind, usage). The input is trimmed and lowercased, and a blank one means "ci". "deploy"
// is stored as kind "access" with usage "deploy": " Deploy " gives ("access", "deploy"), while
// "agent" gives ("agent", "agent").
Result<std::pair<std::string, std::string>> normalizeAutomationCredentialKind(
    std::string_view kind) {
  std::string usage = ToLowerASCII(TrimSpace(kind));
  if (usage.empty()) usage = "ci";
  if (usage == "deploy") return std::make_pair(std::string("access"), usage);
  if (usage != "ci" && usage != "access" && usage != "agent") {
    return Errorf("kind must be deploy, agent, ci, or access");
  }
  return std::make_pair(usage, usage);
}

// Lists the project-relative paths that creation writes and the user must commit: the device
// record, the policy, and one grant per environment.
std::vector<std::string> automationCredentialFiles(
    std::string_view deviceId, const std::vector<AutomationCredentialGrant>& grants) {
  std::vector<std::string> files = {layout::accessDeviceRelativePath(deviceId),
                                    std::string(layout::kStateDirName) + "/policy.json"};
  for (const AutomationCredentialGrant& grant : grants) {
    std::string path = layout::accessGrantRelativePath(grant.environmentName, deviceId);
    // A path already listed is not added again.
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
  }
  return files;
}

std::string automationCredentialKind(const domain::DeviceRecord& device) {
  const std::string_view platform = TrimSpace(device.platform);
  // Only a device whose trimmed platform starts with the credential prefix is a credential; its
  // kind is the rest, so the prefix followed by "ci" gives "ci", and any other device gives "".
  if (!platform.starts_with(kCredentialPlatformPrefix)) return "";
  return std::string(platform.substr(kCredentialPlatformPrefix.size()));
}

Result<std::vector<AutomationCredentialGrant>> Repository::normalizeAutomationCredentialGrants(
    const std::vector<AutomationCredentialGrant>& grants) const {
  std::map<std::string, std::string> byEnvironment;
  for (const AutomationCredentialGrant& grant : grants) {
    // Environment names are trimmed and must exist in the manifest.
    const std::string env(TrimSpace(grant.environmentName));
    if (env.empty()) return Errorf("credential grant environment is required");
    if (Error err = requireEnvironment(env); err) return err;
    std::string role = ToLowerASCII(TrimSpace(grant.role));
    // A blank role means reader; a credential may only be reader or writer.
    if (role.empty()) role = std::string(kRoleReader);
    if (role != kRoleReader && role != kRoleWriter) {
      return Errorf("credential grant role must be reader or writer");
    }
    // A repeated environment collapses to one grant, and writer wins in either order: [prod
    // reader, prod writer] and [prod writer, prod reader] both give prod writer.
    auto [it, added] = byEnvironment.emplace(env, role);
    if (!added && role == kRoleWriter) it->second = role;
  }
  std::vector<AutomationCredentialGrant> out;
  out.reserve(byEnvironment.size());
  // The map yields the grants sorted by environment name.
  for (auto& [env, role] : byEnvironment)
    out.push_back({env, role});
  return out;
}

Result<AutomationCredentialResult> Repository::CreateAutomationCredential(
    std::string_view name, std::string_view kind,
    const std::vector<AutomationCredentialGrant>& grants) {
  const std::string label(TrimSpace(name));
  if (label.empty()) return Errorf("credential name is required");
  Result<std::pair<std::string, std::string>> kinds = normalizeAutomationCredentialKind(kind);
  if (!kinds) return kinds.Err();
  Result<std::vector<AutomationCredentialGrant>> normal =
      normalizeAutomationCredentialGrants(grants);
  if (!normal) return normal.Err();
  // A list left empty after merging is refused.
  if (normal->empty()) return Errorf("at least one credential grant is required");
  for (const AutomationCredentialGrant& grant : *normal) {
    // The caller must be able to grant in every environment before anything is created.
    if (Error err = requireGrant(grant.environmentName); err) return err;
  }
  // Every share gives the new device a role, which only an owner's signature can put into the
  // policy; a grantor would otherwise leave a device record behind whose token never works.
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy.Err();
  if (!isOwner(*policy, DeviceID()) || isRevoked(*policy, DeviceID())) {
    return Errorf("only an owner can change the access policy; ask an owner to share this access");
  }

  Result<security::NewIdentity> made = security::NewDeviceIdentity(
      Manifest.id, label, std::string(kCredentialPlatformPrefix) + kinds->first);
  if (!made) return made.Err();
  // The record is written before sharing because ShareDevice reads it back with readDevice; a
  // failure in a later share returns with this record and any earlier shares already written.
  if (Error err = writeDevice(made->device); err) return err;
  for (const AutomationCredentialGrant& grant : *normal) {
    // Each share runs every ShareDevice check, and since the caller is an owner, each one signs
    // and writes the policy again.
    if (Error err = ShareDevice(made->device.id, grant.environmentName, grant.role); err) {
      return err;
    }
  }

  // The credential trusts the owners of the policy it was created under, not only its creator,
  // so that a policy signed later by another of those owners still reads.
  Result<domain::Policy> written = readPolicyFile();
  if (!written) return written.Err();
  std::vector<std::string> owners;
  // Revoked owners are left out of the signers the credential trusts.
  for (const std::string& id : written->owners ? *written->owners : std::vector<std::string>{}) {
    if (!isRevoked(*written, id)) owners.push_back(id);
  }
  domain::LocalIdentityRecord& identity = made->identity;
  identity.trustedPolicySigners = layout::trustedPolicySigners(owners);
  // The higher of the creator's pinned version and the written policy's version: creator 7 and
  // written 9 give 9.
  identity.trustedPolicyVersion = std::max(Identity.trustedPolicyVersion, written->version);

  if (Error err = recordEvent(kCredentialCreatedAction, "", "",
                              {{"deviceId", domain::JSON::String(made->device.id)},
                               {"name", domain::JSON::String(label)},
                               {"kind", domain::JSON::String(kinds->first)},
                               {"usage", domain::JSON::String(kinds->second)}});
      err) {
    return err;
  }

  // The identity, private keys included, goes into the token and is not saved to any identity
  // store here.
  AutomationCredentialToken token;
  token.schema = std::string(kCredentialTokenSchema);
  token.version = 1;
  token.projectId = Manifest.id;
  token.projectName = Manifest.name;
  token.name = label;
  token.kind = kinds->first;
  token.deviceId = made->device.id;
  token.createdAt = identity.createdAt;
  token.permissions = *normal;
  token.identity = identity;

  AutomationCredentialResult result;
  result.action = "credential.create";
  result.state = "created";
  // The summary's id and deviceId are both the new device id.
  result.credential = {made->device.id,     made->device.id,    label,  kinds->first, kinds->second,
                       made->device.status, identity.createdAt, *normal};
  result.token = encodeAutomationCredentialToken(token);
  result.environmentVariable = std::string(kCredentialTokenVariable);
  result.files = automationCredentialFiles(made->device.id, *normal);
  result.nextSteps = {"Store this token as QUILLSAFE_CI_TOKEN in your deploy or automation system.",
                      "Commit the listed .quillsafe files.",
                      "Run a dry-run deploy or pull command before enabling writes."};
  return result;
}

Result<std::vector<AutomationCredentialInfo>> Repository::AutomationCredentials() const {
  Result<std::vector<domain::DeviceRecord>> devices = Devices();
  if (!devices) return devices.Err();
  // The usage is kept only in the signed event of the creation; a history that does not read
  // leaves it unknown rather than failing the listing.
  std::map<std::string, std::string> usages;
  // A History error is dropped: credentials are still listed, with empty usage.
  if (Result<std::vector<domain::Event>> events = History("", "", kCredentialCreatedAction, 0);
      events) {
    for (const domain::Event& event : *events) {
      auto id = event.details.find("deviceId");
      auto usage = event.details.find("usage");
      // Events without both a deviceId and a usage, each a string, are skipped.
      if (id == event.details.end() || usage == event.details.end()) continue;
      if (id->second.type() != domain::JSON::Type::String ||
          usage->second.type() != domain::JSON::Type::String) {
        continue;
      }
      usages.emplace(id->second.Text(), usage->second.Text());  // newest first: first one wins
    }
  }
  std::vector<AutomationCredentialInfo> out;
  for (const domain::DeviceRecord& device : *devices) {
    std::string kind = automationCredentialKind(device);
    // Devices that are not credentials are skipped; the rest keep Devices' order by id.
    if (kind.empty()) continue;
    auto usage = usages.find(device.id);
    // usage is empty for a credential with no readable creation event.
    out.push_back({device.id, device.name, std::move(kind),
                   usage == usages.end() ? std::string() : usage->second, device.status,
                   device.createdAt});
  }
  return out;
}

}  // namespace quillsafe::store
