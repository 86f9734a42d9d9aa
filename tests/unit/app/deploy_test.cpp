// Deploy target spellings and the identity lines of deploy reports.
#include "app/deploy.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "store/repository.h"

namespace quillsafe::app {
namespace {

TEST(DeployTargets, SpellingsNormalise) {
  const std::pair<const char*, const char*> cases[] = {
      {"local", "local"},
      {" DotEnv ", "local"},
      {"env-file", "local"},
      {"forge", "laravel-forge"},
      {"Laravel-Forge", "laravel-forge"},
      {"VAPOR", "laravel-vapor"},
      {"laravel-vapor", "laravel-vapor"},
      {"cloud\t", "laravel-cloud"},
      {"laravel-cloud", "laravel-cloud"},
      {"laravel", ""},
      {"", ""},
      {"local-file", ""},
  };
  for (const auto& [given, want] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(normalizeDeployTarget(given), want);
  }
}

store::Repository repository(std::string name, std::string deviceId, std::string identityPath) {
  domain::LocalIdentityRecord identity;
  identity.name = std::move(name);
  identity.deviceId = std::move(deviceId);
  return store::Repository("/p", "/p/.quillsafe/quillsafe.yaml", domain::ProjectManifest{},
                           std::move(identity), std::nullopt, std::move(identityPath));
}

TEST(DeployIdentity, DeviceAndSourceLines) {
  struct Case {
    const char* name;
    const char* deviceId;
    const char* identityPath;
    const char* device;
    const char* source;
  };
  const Case cases[] = {
      {"laptop", "dev_1", "/keys/p.json", "laptop (dev_1)", ""},
      {"  ", "dev_1", "/keys/p.json", "Unnamed device (dev_1)", ""},
      {"ci", " ", "QUILLSAFE_CI_TOKEN", "ci", "QUILLSAFE_CI_TOKEN"},
      {"", "", "", "Unnamed device", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    store::Repository repo = repository(c.name, c.deviceId, c.identityPath);
    EXPECT_EQ(deployIdentityDisplay(repo), c.device);
    EXPECT_EQ(deployIdentitySource(repo), c.source);
  }
}

}  // namespace
}  // namespace quillsafe::app
