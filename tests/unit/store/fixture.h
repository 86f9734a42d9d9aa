// A scratch project for store tests: a fresh directory holding a git checkout with a manifest,
// its own identity store (QUILLSAFE_KEYSTORE) and HOME, and helpers to make devices, save and
// register identities and write signed policies as any device.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/paths.h"
#include "layout/tree.h"
#include "manifest/manifest.h"
#include "platform/process.h"
#include "security/identities.h"
#include "security/identity_store.h"
#include "security/signing.h"
#include "store/repository.h"
#include "testing/temp_dir.h"

namespace quillsafe::store::testfixture {

inline const std::string kProjectId = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
inline const std::string kProjectName = "scratch";

// Files: every regular file and symbolic link under dir with its content (a link's target),
// so that a test can show that a failed operation wrote nothing.
inline std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    if (it->is_symlink(ec)) {
      out[p.string()] = "-> " + std::filesystem::read_symlink(p, ec).string();
    } else if (it->is_regular_file(ec)) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      out[p.string()] = text.str();
    } else {
      out[p.string() + "/"] = "";
    }
  }
  return out;
}

class ScratchProject {
 public:
  // A project with the given environments (default: local and production), a git checkout at
  // Root() and no devices yet.
  explicit ScratchProject(std::vector<domain::Environment> environments = {{"local", ""},
                                                                           {"production", ""}})
      : keystore_("QUILLSAFE_KEYSTORE", dir_.Join("keystore")),
        home_("HOME", dir_.Join("home")),
        token_("QUILLSAFE_CI_TOKEN", std::nullopt),
        platformOS_("QUILLSAFE_PLATFORM_OS", std::nullopt) {
    std::error_code ec;
    // The system's temporary directory may itself sit behind a link; tests compare real paths.
    base_ = std::filesystem::canonical(dir_.Path(), ec).string();
    root_ = base_ + "/project";
    std::filesystem::create_directories(root_, ec);
    std::filesystem::create_directories(base_ + "/home", ec);
    platform::ProcessSpec git;
    git.argv = {"git", "init", "-q", root_};
    git.captureStdout = true;
    git.captureStderr = true;
    (void)platform::RunProcess(git);
    manifest_ = manifest::New(kProjectId, kProjectName, environments);
    Error err = manifest::writeManifest(layout::manifestPath(root_), manifest_);
    EXPECT_FALSE(err) << err.Message();
  }

  const std::string& Base() const { return base_; }  // holds the project, keystore and home
  const std::string& Root() const { return root_; }
  std::string Keystore() const { return base_ + "/keystore"; }
  const domain::ProjectManifest& Manifest() const { return manifest_; }

  security::IdentityStore Store() const { return security::IdentityStore(Keystore(), false); }

  // NewDevice makes a device identity for the project and writes its public record file.
  security::NewIdentity NewDevice(std::string_view name) const {
    Result<security::NewIdentity> made =
        security::NewDeviceIdentity(kProjectId, name, "linux-amd64");
    EXPECT_TRUE(made.Ok()) << made.Err().Message();
    if (!made) return {};
    Error err = layout::writeRecordAtomic(layout::devicePath(root_, made->device.id), made->device,
                                          layout::kPublicFileMode);
    EXPECT_FALSE(err) << err.Message();
    return *made;
  }

  // SaveIdentity stores the identity and registers it to root (default: this checkout).
  void SaveIdentity(const domain::LocalIdentityRecord& identity, std::string root = "") const {
    security::IdentityStore store = Store();
    Error err = store.Save(identity);
    EXPECT_FALSE(err) << err.Message();
    err = store.RegisterProjectIdentity(identity, kProjectName, root.empty() ? root_ : root);
    EXPECT_FALSE(err) << err.Message();
  }

  // StoredIdentity is the identity in the store (it must be there).
  domain::LocalIdentityRecord StoredIdentity() const {
    Result<domain::LocalIdentityRecord> id = Store().Load(kProjectId);
    EXPECT_TRUE(id.Ok()) << id.Err().Message();
    return id ? *id : domain::LocalIdentityRecord{};
  }

  // Policy is an unsigned policy of the project with the owners and an empty entry for every
  // environment of the manifest.
  domain::Policy Policy(std::vector<std::string> owners, std::int64_t version = 1) const {
    domain::Policy p;
    p.schema = std::string(kPolicySchema);
    p.projectId = kProjectId;
    p.version = version;
    p.updatedAt = "2026-03-01T09:30:05Z";
    p.owners = std::move(owners);
    p.environments.emplace();
    for (const auto& entry : manifest_.environments) {
      (*p.environments)[entry.first] = domain::EnvironmentPolicy{
          std::vector<std::string>{}, std::vector<std::string>{}, std::vector<std::string>{}};
    }
    return p;
  }

  // WritePolicy signs the policy as signer and writes policy.json.
  void WritePolicy(domain::Policy policy, const domain::LocalIdentityRecord& signer) const {
    policy.deviceId = signer.deviceId;
    policy.clientSig.clear();
    Result<std::string> sig = security::SignCanonical(policy, signer);
    ASSERT_TRUE(sig.Ok()) << sig.Err().Message();
    policy.clientSig = *sig;
    WriteRawPolicy(policy);
  }

  // WriteRawPolicy writes the policy as it is (no signing).
  void WriteRawPolicy(const domain::Policy& policy) const {
    Error err =
        layout::writeRecordAtomic(layout::policyPath(root_), policy, layout::kPublicFileMode);
    ASSERT_FALSE(err) << err.Message();
  }

  // Owner sets up the usual first device: it trusts itself, is saved and registered, and has
  // signed policy version 1 naming it the sole owner (trusted version 1).
  security::NewIdentity Owner(std::string_view name = "owner") const {
    security::NewIdentity owner = NewDevice(name);
    owner.identity.trustedPolicySigners = {owner.identity.deviceId};
    owner.identity.trustedPolicyVersion = 1;
    SaveIdentity(owner.identity);
    WritePolicy(Policy({owner.identity.deviceId}), owner.identity);
    return owner;
  }

 private:
  testutil::TempDir dir_;
  testutil::ScopedEnv keystore_;
  testutil::ScopedEnv home_;
  testutil::ScopedEnv token_;
  testutil::ScopedEnv platformOS_;
  std::string base_;
  std::string root_;
  domain::ProjectManifest manifest_;
};

}  // namespace quillsafe::store::testfixture
