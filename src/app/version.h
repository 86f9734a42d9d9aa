// The version this build reports.
#pragma once

#include <string>
#include <string_view>

namespace quillsafe::app {

// currentVersion is the version compiled into the binary ("3.1.1"), or for an unversioned
// ("dev") build the build version without its leading "v", or "dev" when there is none.
std::string currentVersion();

// versionFrom applies that rule to a version constant and a build version.
std::string versionFrom(std::string_view constant, std::string_view buildVersion);

}  // namespace quillsafe::app
