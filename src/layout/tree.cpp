/*
 * Builds every store path as a pure string: the project root joined to fixed names under
 * .quillsafe and cleaned by JoinPath. Environment paths share envRelative, which puts the
 * environment's path segment under .quillsafe/environments; ids become file names through
 * idFileName, and keys through keyPathSegment with ".json" appended. The absolute device,
 * access-request and grant paths are the relative ones joined to root, so the path listed for a
 * user to commit and the path written always agree.
 */
#include "layout/tree.h"

#include "layout/ids.h"
#include "layout/names.h"
#include "layout/paths.h"

namespace quillsafe::layout {
namespace {

// Shared by envRelative and environmentsDir, so both name the same directory.
constexpr std::string_view kEnvironments = "environments";

// Relative to the project root; callers put root in front. Example: ".quillsafe/environments/"
// followed by environmentPathSegment of the name.
std::string envRelative(std::string_view environment) {
  return JoinPath({kStateDirName, kEnvironments, environmentPathSegment(environment)});
}

}  // namespace

std::string stateDir(std::string_view root) {
  // JoinPath skips empty elements and cleans, so a root of "" gives ".quillsafe" and a root of
  // "/p/" gives "/p/.quillsafe".
  return JoinPath({root, kStateDirName});
}
std::string manifestPath(std::string_view root) {
  return JoinPath({root, kStateDirName, kManifestFileName});
}
std::string manifestAltPath(std::string_view root) {
  return JoinPath({root, kStateDirName, kManifestAltFileName});
}
std::string policyPath(std::string_view root) {
  return JoinPath({root, kStateDirName, "policy.json"});
}
std::string hygienePath(std::string_view root) {
  return JoinPath({root, kStateDirName, "hygiene.yaml"});
}
std::string devicesDir(std::string_view root) {
  // The literal "devices" must match the one in accessDeviceRelativePath, which devicePath uses;
  // changing one alone puts device files outside this directory.
  return JoinPath({root, kStateDirName, "devices"});
}
std::string devicePath(std::string_view root, std::string_view deviceId) {
  return JoinPath({root, accessDeviceRelativePath(deviceId)});
}
std::string eventsDir(std::string_view root) {
  return JoinPath({root, kStateDirName, "events"});
}
std::string eventPath(std::string_view root, std::string_view eventFileName) {
  // eventFileName is used as given, not passed through idFileName like the other ids.
  return JoinPath({eventsDir(root), eventFileName});
}
std::string accessRequestsDir(std::string_view root) {
  // The literal "access-requests" must match the one in accessRequestRelativePath, which
  // accessRequestPath uses.
  return JoinPath({root, kStateDirName, "access-requests"});
}
std::string accessRequestPath(std::string_view root, std::string_view requestId) {
  return JoinPath({root, accessRequestRelativePath(requestId)});
}
std::string suppressionsDir(std::string_view root) {
  return JoinPath({root, kStateDirName, "suppressions"});
}
std::string suppressionPath(std::string_view root, std::string_view suppressionId) {
  // Suppressions have no relative variant; the file name still comes from idFileName.
  return JoinPath({suppressionsDir(root), idFileName(suppressionId)});
}
std::string environmentsDir(std::string_view root) {
  return JoinPath({root, kStateDirName, kEnvironments});
}

std::string environmentDir(std::string_view root, std::string_view environment) {
  // Rooted form of envRelative; accessDir, valuesDir, keyMetadataDir and environmentKeyPath append
  // one fixed name to the same prefix.
  return JoinPath({root, envRelative(environment)});
}
std::string accessDir(std::string_view root, std::string_view environment) {
  return JoinPath({root, envRelative(environment), "access"});
}
std::string valuesDir(std::string_view root, std::string_view environment) {
  return JoinPath({root, envRelative(environment), "values"});
}
std::string keyMetadataDir(std::string_view root, std::string_view environment) {
  return JoinPath({root, envRelative(environment), "keys"});
}
std::string environmentKeyPath(std::string_view root, std::string_view environment) {
  return JoinPath({root, envRelative(environment), "key.json"});
}
std::string accessGrantPath(std::string_view root, std::string_view environment,
                            std::string_view deviceId) {
  // Built from the relative grant path, so it stays equal to root joined to the path command
  // results list.
  return JoinPath({root, accessGrantRelativePath(environment, deviceId)});
}
std::string valuePath(std::string_view root, std::string_view environment, std::string_view key) {
  // The key's path segment plus ".json"; the same key gives the same file name under values and
  // under keys, as keyMetadataPath shows.
  return JoinPath({valuesDir(root, environment), keyPathSegment(key) + ".json"});
}
std::string keyMetadataPath(std::string_view root, std::string_view environment,
                            std::string_view key) {
  return JoinPath({keyMetadataDir(root, environment), keyPathSegment(key) + ".json"});
}

std::string accessRequestRelativePath(std::string_view requestId) {
  return JoinPath({kStateDirName, "access-requests", idFileName(requestId)});
}
std::string accessDeviceRelativePath(std::string_view deviceId) {
  return JoinPath({kStateDirName, "devices", idFileName(deviceId)});
}
std::string accessGrantRelativePath(std::string_view environment, std::string_view deviceId) {
  return JoinPath({envRelative(environment), "access", idFileName(deviceId)});
}

}  // namespace quillsafe::layout
