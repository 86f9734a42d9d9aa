// Creating a project: manifest, first device and identity, one key and grant per environment,
// the first policy with this device as sole owner, and one event per environment.
#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/ids.h"
#include "layout/names.h"
#include "layout/paths.h"
#include "layout/tree.h"
#include "manifest/manifest.h"
#include "security/identities.h"
#include "security/identity_store.h"
#include "security/primitives.h"
#include "store/repository.h"

namespace quillsafe::store {
namespace {

constexpr std::string_view kDefaultDeviceName = "Local device";
constexpr std::string_view kDefaultEnvironment = "default";
constexpr std::string_view kDefaultEnvironmentType = "local";

// Takes the options by value and fills only the fields left empty, so the caller's options stay as
// given. The project name falls back to the root's base name from layout::BaseName, and a single
// environment named "default" of type "local" is added only when no environment was given at all.
SetupOptions withDefaults(SetupOptions options, const std::string& root) {
  if (options.projectName.empty()) options.projectName = layout::BaseName(root);
  if (options.deviceName.empty()) options.deviceName = std::string(kDefaultDeviceName);
  if (options.devicePlatform.empty()) options.devicePlatform = layout::platformLabel();
  if (options.activityMode.empty())
    options.activityMode = std::string(manifest::kDefaultActivityMode);
  if (options.environments.empty()) {
    options.environments.push_back(
        {std::string(kDefaultEnvironment), std::string(kDefaultEnvironmentType)});
  }
  return options;
}

// Builds version 1 of the policy with the new device as its only owner and as the device on the
// record. The environments map is set to an empty map rather than left unset, so Setup can index
// into it through the dereference when it adds one entry per environment.
domain::Policy firstPolicy(const std::string& projectId, const std::string& deviceId) {
  domain::Policy policy;
  policy.schema = std::string(kPolicySchema);
  policy.projectId = projectId;
  policy.version = 1;
  policy.updatedAt = security::Now();
  policy.owners = std::vector<std::string>{deviceId};
  policy.environments = std::map<std::string, domain::EnvironmentPolicy>{};
  policy.deviceId = deviceId;
  return policy;
}

}  // namespace

// The root is made absolute first because both the manifest path and every later path are derived
// from it; a failure there returns before anything else is looked at.
Result<Repository> Setup(std::string_view directory, const SetupOptions& given) {
  Result<std::string> root = layout::AbsPath(directory);
  if (!root) return root.Err();
  const std::string manifestPath = layout::manifestPath(*root);
  // With force the existence check is skipped, and the existing manifest is replaced when
  // writeManifest runs further down.
  if (!given.force) {
    struct stat st {};
    // Only a manifest that is certainly there stops set-up; a failing look-up does not.
    if (::stat(manifestPath.c_str(), &st) == 0) {
      return Errorf("Quillsafe is already initialized; pass --force to replace the local manifest");
    }
  }
  // Defaults are applied only after the existence check, so a refused set-up never needs them.
  const SetupOptions options = withDefaults(given, *root);

  // Everything that can be decided without writing is decided first, so that a bad option or
  // a missing identity store leaves the directory untouched.
  for (const domain::Environment& environment : options.environments) {
    if (Error err = layout::validateEnvironmentName(environment.name); err) return err;
  }
  // The one random project id is shared by the manifest, the device identity, the identity store
  // entry and the first policy.
  Result<std::string> projectId = layout::randomID();
  if (!projectId) return projectId.Err();
  domain::ProjectManifest manifest =
      manifest::New(*projectId, options.projectName, options.environments);
  manifest.language = options.language;
  manifest.framework = options.framework;
  manifest.packageManager = options.packageManager;
  manifest.deployTarget = options.deployTarget;
  manifest.activityMode = options.activityMode;
  // The check runs on the manifest's environments, after manifest::New has built them, so two
  // names that end up at the same storage path are refused before any write.
  if (Error err = layout::validateEnvironmentStoragePathUniqueness(manifest.environments); err) {
    return err;
  }
  Result<security::IdentityStore> store = security::NewIdentityStore();
  if (!store) return store.Err();
  Result<security::NewIdentity> made =
      security::NewDeviceIdentity(*projectId, options.deviceName, options.devicePlatform);
  if (!made) return made.Err();
  // The new device is made its own trusted policy signer before the identity is saved, so the
  // saved identity already trusts the policy signed at the end.
  made->identity.trustedPolicySigners = layout::trustedPolicySigners({made->identity.deviceId});

  const std::string stateDir = layout::stateDir(*root);
  // From here on each step writes to disk; an error after this point returns with the earlier
  // writes left in place.
  if (Error err = layout::ensureQuillsafeStatePath(stateDir); err) return err;
  if (Error err = MakeDirs(stateDir, layout::kDirMode); err) return err;
  if (Error err = manifest::writeManifest(manifestPath, manifest); err) return err;

  // The identity is saved and registered while the store is still held here, because the store is
  // moved into the Repository below and cannot be used through this variable afterwards.
  if (Error err = store->Save(made->identity); err) return err;
  if (Error err = store->RegisterProjectIdentity(made->identity, manifest.name, *root); err) {
    return err;
  }
  // The identity path is read before the move for the same reason.
  const std::string identityPath = store->Path(*projectId);
  Repository repo(*root, manifestPath, std::move(manifest), made->identity, std::move(*store),
                  identityPath);
  // The device record is written before any environment key, event or policy that this device
  // creates.
  if (Error err = repo.writeDevice(made->device); err) return err;

  domain::Policy policy = firstPolicy(*projectId, repo.DeviceID());
  // The manifest's map walks the environments in name order.
  for (const auto& [name, environment] : repo.Manifest.environments) {
    if (Error err = layout::ensureEnvironmentDirs(repo.Root, name); err) return err;
    (*policy.environments)[name] = domain::EnvironmentPolicy{
        std::vector<std::string>{}, std::vector<std::string>{}, std::vector<std::string>{}};
    if (Error err = repo.createEnvironmentKey(name, made->device); err) return err;
    // The event has the environment as its subject, an empty key, and a createdBy field of
    // "setup".
    if (Error err = repo.recordEvent("environment.created", name, "",
                                     {{"createdBy", domain::JSON::String("setup")}});
        err) {
      return err;
    }
  }
  // The policy is signed and written only after every environment has its directories, key and
  // entry; on success the repository that did all of it is returned.
  if (Error err = repo.signAndWritePolicy(policy); err) return err;
  return repo;
}

}  // namespace quillsafe::store
