#include "app/version.h"

namespace quillsafe::app {

std::string versionFrom(std::string_view constant, std::string_view buildVersion) {
  if (constant != "dev") return std::string(constant);
  if (buildVersion.empty() || buildVersion == "(devel)") return "dev";
  if (buildVersion.front() == 'v') buildVersion.remove_prefix(1);
  // A bare "v" would report an empty version; an unversioned build says so instead.
  if (buildVersion.empty()) return "dev";
  return std::string(buildVersion);
}

std::string currentVersion() {
  return versionFrom(QS_VERSION, QS_BUILD_VERSION);
}

}  // namespace quillsafe::app
