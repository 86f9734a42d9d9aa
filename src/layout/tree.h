// The .quillsafe/ tree: where each store file lives, relative to a project root. Pure string
// functions; none touches the disk. Environment names pass through environmentPathSegment and
// keys through keyPathSegment; ids become unpadded URL-safe base64 file names.
#pragma once

#include <string>
#include <string_view>

namespace quillsafe::layout {

inline constexpr std::string_view kStateDirName = ".quillsafe";
inline constexpr std::string_view kManifestFileName = "quillsafe.yaml";
inline constexpr std::string_view kManifestAltFileName = "quillsafe.yml";  // found, never written

// <root>/.quillsafe and the project-wide files and directories under it.
std::string stateDir(std::string_view root);
std::string manifestPath(std::string_view root);     // .quillsafe/quillsafe.yaml
std::string manifestAltPath(std::string_view root);  // .quillsafe/quillsafe.yml
std::string policyPath(std::string_view root);       // .quillsafe/policy.json
std::string hygienePath(std::string_view root);      // .quillsafe/hygiene.yaml
std::string devicesDir(std::string_view root);
std::string devicePath(std::string_view root, std::string_view deviceId);
std::string eventsDir(std::string_view root);
std::string eventPath(std::string_view root, std::string_view eventFileName);
std::string accessRequestsDir(std::string_view root);
std::string accessRequestPath(std::string_view root, std::string_view requestId);
std::string suppressionsDir(std::string_view root);
std::string suppressionPath(std::string_view root, std::string_view suppressionId);
std::string environmentsDir(std::string_view root);

// The directories of one environment and the files in them.
std::string environmentDir(std::string_view root, std::string_view environment);
std::string accessDir(std::string_view root, std::string_view environment);
std::string valuesDir(std::string_view root, std::string_view environment);
std::string keyMetadataDir(std::string_view root, std::string_view environment);
std::string environmentKeyPath(std::string_view root, std::string_view environment);  // key.json
std::string accessGrantPath(std::string_view root, std::string_view environment,
                            std::string_view deviceId);
std::string valuePath(std::string_view root, std::string_view environment, std::string_view key);
std::string keyMetadataPath(std::string_view root, std::string_view environment,
                            std::string_view key);

// The same files relative to the project root (".quillsafe/..."), as command results list the
// files a user must commit.
std::string accessRequestRelativePath(std::string_view requestId);
std::string accessDeviceRelativePath(std::string_view deviceId);
std::string accessGrantRelativePath(std::string_view environment, std::string_view deviceId);

}  // namespace quillsafe::layout
