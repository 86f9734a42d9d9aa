// A project made by Setup (environments local and production, opened as its owner) that other
// machines join: each joined device has an identity store of its own and works on the same
// checkout through its own Repository.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/tree.h"
#include "security/identity_store.h"
#include "security/signing.h"
#include "store/repository.h"
#include "unit/store/fixture.h"
#include "unit/store/values_fixture.h"

namespace quillsafe::store::testfixture {

class AccessTest : public ValuesTest {
 public:
  // Join makes a new machine with its own identity store join the project; the returned
  // repository works as that device.
  Repository& Join(const std::string& name) {
    const std::string keystore = project_.Base() + "/keystore-" + name;
    auto machine = std::make_unique<Repository>(repo().Root, repo().ManifestPath, repo().Manifest,
                                                domain::LocalIdentityRecord{},
                                                security::IdentityStore(keystore, false), "");
    JoinResult joined;
    Error err = machine->JoinDevice(name, "linux-amd64", joined);
    EXPECT_FALSE(err) << err.Message();
    machines_.push_back(std::move(machine));
    return *machines_.back();
  }

  // Share runs an owner's share and expects it to succeed.
  void Share(const Repository& device, const std::string& env, const std::string& role) {
    Error err = repo().ShareDevice(device.DeviceID(), env, role);
    ASSERT_FALSE(err) << err.Message();
  }

  domain::Policy PolicyFile() {
    Result<domain::Policy> policy = repo().readPolicyFile();
    EXPECT_TRUE(policy.Ok()) << policy.Err().Message();
    return policy ? *policy : domain::Policy{};
  }

  // Lists is one environment's role lists as written (absent lists read as empty).
  std::vector<std::vector<std::string>> Lists(const std::string& env) {
    domain::Policy policy = PolicyFile();
    const domain::EnvironmentPolicy& lists = policy.environments->at(env);
    auto of = [](const std::optional<std::vector<std::string>>& list) {
      return list ? *list : std::vector<std::string>{};
    };
    return {of(lists.readers), of(lists.writers), of(lists.grantors)};
  }

  // WriteRawPolicy writes the project's policy file as it is; WritePolicy signs it as signer
  // first.
  void WriteRawPolicy(const domain::Policy& policy) {
    Error err = layout::writeRecordAtomic(repo().policyPath(), policy, layout::kPublicFileMode);
    ASSERT_FALSE(err) << err.Message();
  }
  void WritePolicy(domain::Policy policy, const domain::LocalIdentityRecord& signer) {
    policy.deviceId = signer.deviceId;
    policy.clientSig.clear();
    Result<std::string> sig = security::SignCanonical(policy, signer);
    ASSERT_TRUE(sig.Ok()) << sig.Err().Message();
    policy.clientSig = *sig;
    WriteRawPolicy(policy);
  }

  std::map<std::string, std::string> Tree() { return Files(repo().stateDir()); }

  std::string GrantFile(const std::string& env, const std::string& deviceId) {
    return layout::accessGrantRelativePath(env, deviceId);
  }

  // The error message of a failed call (empty when it succeeded).
  static std::string Failure(const Error& err) { return err ? err.Message() : std::string(); }

 private:
  std::vector<std::unique_ptr<Repository>> machines_;
};

}  // namespace quillsafe::store::testfixture
