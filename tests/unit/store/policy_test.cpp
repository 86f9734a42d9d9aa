// The access policy: role checks, every refusal of the verification chain, the trust anchors of
// the local identity (pinned signers, bootstrap, version ratchet), signing a changed policy and
// the rights checks. Failed reads must leave every file as it was.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/tree.h"
#include "security/identities.h"
#include "store/credential_token.h"
#include "store/repository.h"
#include "testing/temp_dir.h"
#include "unit/store/fixture.h"

namespace quillsafe::store {
namespace {

using testfixture::Files;
using testfixture::kProjectId;
using testfixture::ScratchProject;

Repository mustOpen(const ScratchProject& project) {
  Result<Repository> repo = Open(project.Root());
  EXPECT_TRUE(repo.Ok()) << repo.Err().Message();
  return *repo;
}

domain::DeviceRevocation revocation(const std::string& id, const std::string& by) {
  return {id, "2026-03-02T10:00:00Z", by};
}

TEST(Roles, ChecksByList) {
  domain::Policy p;
  p.owners = std::vector<std::string>{"own", "own-revoked"};
  p.environments.emplace();
  (*p.environments)["production"] = {std::vector<std::string>{"rea", "gra", "wri", "rev"},
                                     std::vector<std::string>{"wri", "rev"},
                                     std::vector<std::string>{"gra"}};
  p.revoked["own-revoked"] = revocation("own-revoked", "own");
  p.revoked["rev"] = revocation("rev", "own");
  p.revoked["stale"] = revocation("someone-else", "own");  // an entry under another id: no effect
  p.environments->at("production").readers->push_back("stale");

  struct Case {
    std::string id;
    std::string env;
    bool read, write, grant;
    std::string role;
  };
  const Case cases[] = {
      {"own", "production", true, true, true, "owner"},
      {"own", "not-in-policy", true, true, true, "owner"},
      {"own-revoked", "production", false, false, false, "owner"},
      {"gra", "production", true, false, true, "grantor"},
      {"wri", "production", true, true, false, "writer"},
      {"rea", "production", true, false, false, "reader"},
      {"rev", "production", false, false, false, "writer"},
      {"stale", "production", true, false, false, "reader"},
      {"rea", "staging", false, false, false, ""},
      {"REA", "production", false, false, false, ""},
      {"", "production", false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " in " + c.env);
    EXPECT_EQ(canRead(p, c.env, c.id), c.read);
    EXPECT_EQ(canWrite(p, c.env, c.id), c.write);
    EXPECT_EQ(canGrant(p, c.env, c.id), c.grant);
    EXPECT_EQ(policyRole(p, c.env, c.id), c.role);
  }
  EXPECT_EQ(policyDeviceIDs(p, "production"),
            (std::vector<std::string>{"gra", "own", "rea", "stale", "wri"}));
  EXPECT_EQ(policyDeviceIDs(p, "staging"), (std::vector<std::string>{"own"}));
}

// A project whose first device (the owner) trusts itself at version 1, with a second owner
// device and a device outside the policy.
class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest()
      : owner_(project_.Owner()),
        second_(project_.NewDevice("second")),
        outsider_(project_.NewDevice("outsider")) {}

  const std::string& ownerId() const { return owner_.identity.deviceId; }
  const std::string& secondId() const { return second_.identity.deviceId; }
  const std::string& outsiderId() const { return outsider_.identity.deviceId; }

  // expectReadFails opens the project, reads the policy and wants message; no file may change.
  void expectReadFails(const std::string& message) {
    Repository repo = mustOpen(project_);
    const auto before = Files(project_.Base());
    Result<domain::Policy> got = repo.readPolicy();
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Err().Message(), message);
    EXPECT_EQ(Files(project_.Base()), before);
  }

  ScratchProject project_;
  security::NewIdentity owner_;
  security::NewIdentity second_;
  security::NewIdentity outsider_;
};

TEST_F(PolicyTest, VerificationRefusals) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"another project",
       [&] {
         domain::Policy p = project_.Policy({ownerId()}, 2);
         p.projectId = "another-project";
         project_.WritePolicy(p, owner_.identity);
       },
       "policy project id does not match this project"},
      {"unsigned", [&] { project_.WriteRawPolicy(project_.Policy({ownerId()}, 2)); },
       "policy is not signed"},
      {"signer without signature",
       [&] {
         domain::Policy p = project_.Policy({ownerId()}, 2);
         p.deviceId = ownerId();
         project_.WriteRawPolicy(p);
       },
       "policy is not signed"},
      {"non-owner",
       [&] { project_.WritePolicy(project_.Policy({ownerId()}, 2), outsider_.identity); },
       "policy was signed by non-owner device " + outsiderId()},
      {"non-owner and revoked",
       [&] {
         domain::Policy p = project_.Policy({ownerId()}, 2);
         p.revoked[outsiderId()] = revocation(outsiderId(), ownerId());
         project_.WritePolicy(p, outsider_.identity);
       },
       "policy was signed by non-owner device " + outsiderId()},
      {"revoked owner",
       [&] {
         domain::Policy p = project_.Policy({ownerId(), secondId()}, 2);
         p.revoked[ownerId()] = revocation(ownerId(), secondId());
         project_.WritePolicy(p, owner_.identity);
       },
       "policy was signed by revoked device " + ownerId()},
      {"device file of another device",
       [&] {
         project_.WritePolicy(project_.Policy({ownerId()}, 2), owner_.identity);
         ASSERT_FALSE(layout::writeRecordAtomic(layout::devicePath(project_.Root(), ownerId()),
                                                outsider_.device, layout::kPublicFileMode));
       },
       "device file for " + ownerId() + " contains " + outsiderId() +
           " and does not match requested device"},
      {"edited member",
       [&] {
         domain::Policy p = project_.Policy({ownerId()}, 2);
         p.deviceId = ownerId();
         Result<std::string> sig = security::SignCanonical(p, owner_.identity);
         ASSERT_TRUE(sig.Ok());
         p.clientSig = *sig;
         (*p.environments)["production"].readers->push_back(outsiderId());
         project_.WriteRawPolicy(p);
       },
       "policy signature could not be verified"},
      {"signature of another owner",
       [&] {
         domain::Policy p = project_.Policy({ownerId(), secondId()}, 2);
         p.deviceId = ownerId();
         Result<std::string> sig = security::SignCanonical(p, second_.identity);
         ASSERT_TRUE(sig.Ok());
         p.clientSig = *sig;
         project_.WriteRawPolicy(p);
       },
       "policy signature could not be verified"},
      {"owner this identity does not trust",
       [&] {
         project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 2), second_.identity);
       },
       "policy signer " + secondId() + " is not trusted by this local identity"},
      {"version 0", [&] { project_.WritePolicy(project_.Policy({ownerId()}, 0), owner_.identity); },
       "policy version is required"},
      {"negative version",
       [&] { project_.WritePolicy(project_.Policy({ownerId()}, -3), owner_.identity); },
       "policy version is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the owner's own device record and a valid policy.
    ASSERT_FALSE(layout::writeRecordAtomic(layout::devicePath(project_.Root(), ownerId()),
                                           owner_.device, layout::kPublicFileMode));
    c.arrange();
    expectReadFails(c.message);
  }
}

TEST_F(PolicyTest, MissingFilesGiveNotFound) {
  Repository repo = mustOpen(project_);
  ASSERT_TRUE(repo.readPolicy().Ok());
  std::filesystem::remove(layout::devicePath(project_.Root(), ownerId()));
  EXPECT_TRUE(repo.readPolicy().Err().Is(ErrorKind::NotFound));
  std::filesystem::remove(layout::policyPath(project_.Root()));
  EXPECT_TRUE(repo.readPolicy().Err().Is(ErrorKind::NotFound));
}

TEST_F(PolicyTest, RolledBackPolicyIsRefused) {
  domain::Policy v6 = project_.Policy({ownerId()}, 6);
  project_.WritePolicy(v6, owner_.identity);
  const std::string v6Text = Files(project_.Root()).at(layout::policyPath(project_.Root()));
  project_.WritePolicy(project_.Policy({ownerId()}, 7), owner_.identity);
  {
    Repository repo = mustOpen(project_);
    ASSERT_TRUE(repo.readPolicy().Ok());
  }
  EXPECT_EQ(project_.StoredIdentity().trustedPolicyVersion, 7);

  // Restoring the older file (as checking out an older commit would).
  std::ofstream(layout::policyPath(project_.Root())) << v6Text;
  expectReadFails("policy version 6 is older than trusted local policy version 7");
  Repository repo = mustOpen(project_);
  EXPECT_EQ(repo.requireOwner().Message(),
            "policy version 6 is older than trusted local policy version 7");
}

TEST_F(PolicyTest, AnAnchorThatCannotBeStoredStopsTheRead) {
  project_.WritePolicy(project_.Policy({ownerId()}, 2), owner_.identity);
  Repository repo = mustOpen(project_);
  const std::string identityFile = project_.Store().Path(kProjectId);
  std::filesystem::remove(identityFile);
  std::filesystem::create_directories(identityFile);
  Result<domain::Policy> got = repo.readPolicy();
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(repo.Identity.trustedPolicyVersion, 1);
}

TEST_F(PolicyTest, RatchetSeesVersionsStoredSinceOpening) {
  Repository early = mustOpen(project_);  // in memory: trusted version 1
  project_.WritePolicy(project_.Policy({ownerId()}, 5), owner_.identity);
  ASSERT_TRUE(mustOpen(project_).readPolicy().Ok());  // another process reads version 5
  project_.WritePolicy(project_.Policy({ownerId()}, 4), owner_.identity);
  Result<domain::Policy> got = early.readPolicy();
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(), "policy version 4 is older than trusted local policy version 5");
}

TEST_F(PolicyTest, BootstrapPinsTheOwnerOfTheRememberedVersion) {
  // A joined identity that remembers version 5 but pins nobody yet.
  domain::LocalIdentityRecord joined = second_.identity;
  joined.trustedPolicySigners.clear();
  joined.trustedPolicyVersion = 5;
  project_.SaveIdentity(joined);
  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 5), owner_.identity);
  {
    Repository repo = mustOpen(project_);
    ASSERT_TRUE(repo.readPolicy().Ok());
    EXPECT_EQ(repo.Identity.trustedPolicySigners, std::vector<std::string>{ownerId()});
  }
  EXPECT_EQ(project_.StoredIdentity().trustedPolicySigners, std::vector<std::string>{ownerId()});

  // From then on it trusts that signer only, even itself an owner.
  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 6), second_.identity);
  expectReadFails("policy signer " + secondId() + " is not trusted by this local identity");
  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 6), owner_.identity);
  ASSERT_TRUE(mustOpen(project_).readPolicy().Ok());
}

TEST_F(PolicyTest, BootstrapNeedsTheRememberedVersionExactly) {
  struct Case {
    std::int64_t trusted;
    std::int64_t version;
  };
  // Newer than remembered, older than remembered, nothing remembered.
  const Case cases[] = {{5, 6}, {5, 4}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.trusted << " / " << c.version);
    domain::LocalIdentityRecord joined = second_.identity;
    joined.trustedPolicySigners.clear();
    joined.trustedPolicyVersion = c.trusted;
    project_.SaveIdentity(joined);
    project_.WritePolicy(project_.Policy({ownerId(), secondId()}, c.version), owner_.identity);
    expectReadFails("policy signer " + ownerId() + " is not trusted by this local identity");
    EXPECT_TRUE(project_.StoredIdentity().trustedPolicySigners.empty());
    EXPECT_EQ(project_.StoredIdentity().trustedPolicyVersion, c.trusted);
  }
}

TEST_F(PolicyTest, AnUnpinnedIdentityWithoutVersionTrustsOnlyItself) {
  domain::LocalIdentityRecord fresh = second_.identity;
  fresh.trustedPolicySigners.clear();
  fresh.trustedPolicyVersion = 0;
  project_.SaveIdentity(fresh);
  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 3), owner_.identity);
  expectReadFails("policy signer " + ownerId() + " is not trusted by this local identity");
  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 3), second_.identity);
  ASSERT_TRUE(mustOpen(project_).readPolicy().Ok());
  EXPECT_EQ(project_.StoredIdentity().trustedPolicyVersion, 3);
}

TEST_F(PolicyTest, SignAndWritePolicy) {
  struct Case {
    std::string name;
    std::int64_t version;
    bool signedBefore;
    std::int64_t written;
  };
  const Case cases[] = {
      {"built fresh", 1, false, 1},
      {"no version", 0, true, 1},
      {"read from disk", 3, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Policy p = project_.Policy({ownerId()}, c.version);
    if (c.signedBefore) {
      p.deviceId = secondId();
      p.clientSig = "c2lnbmF0dXJl";
    }
    Repository repo = mustOpen(project_);
    ASSERT_FALSE(repo.signAndWritePolicy(p));
    EXPECT_EQ(p.version, c.written);
    EXPECT_EQ(p.deviceId, ownerId());
    Result<domain::Policy> back = repo.readPolicy();
    ASSERT_TRUE(back.Ok()) << back.Err().Message();
    EXPECT_EQ(back->version, c.written);
    EXPECT_EQ(back->clientSig, p.clientSig);
    EXPECT_GE(project_.StoredIdentity().trustedPolicyVersion, c.written);
    // The writer does not pin itself by writing.
    EXPECT_EQ(project_.StoredIdentity().trustedPolicySigners, std::vector<std::string>{ownerId()});
  }
  EXPECT_EQ(project_.StoredIdentity().trustedPolicyVersion, 4);

  // A policy this device would refuse to read back is not written either.
  Repository repo = mustOpen(project_);
  domain::Policy old = project_.Policy({ownerId()}, 2);
  const auto before = Files(project_.Base());
  EXPECT_EQ(repo.signAndWritePolicy(old).Message(),
            "policy version 2 is older than trusted local policy version 4");
  EXPECT_EQ(old.version, 2);
  EXPECT_EQ(Files(project_.Base()), before);
}

TEST_F(PolicyTest, RightsOfTheCurrentDevice) {
  security::NewIdentity grantor = project_.NewDevice("grantor");
  domain::LocalIdentityRecord pinned = grantor.identity;
  pinned.trustedPolicySigners = {ownerId()};
  pinned.trustedPolicyVersion = 1;
  domain::Policy p = project_.Policy({ownerId()}, 2);
  (*p.environments)["production"].grantors->push_back(grantor.identity.deviceId);
  (*p.environments)["production"].readers->push_back(grantor.identity.deviceId);
  project_.WritePolicy(p, owner_.identity);
  {
    Repository owner = mustOpen(project_);
    EXPECT_FALSE(owner.requireOwner());
    EXPECT_FALSE(owner.requireWrite("production"));
    EXPECT_FALSE(owner.requireGrant("staging-not-configured"));
  }
  project_.SaveIdentity(pinned);
  Repository repo = mustOpen(project_);
  EXPECT_EQ(repo.requireOwner().Message(), "this device does not have owner access");
  EXPECT_FALSE(repo.requireGrant("production"));
  EXPECT_EQ(repo.requireWrite("production").Message(),
            "this device does not have write access to production");
  EXPECT_EQ(repo.requireGrant("local").Message(),
            "this device does not have grant access to local");

  // A revoked owner keeps owner access but loses every environment right.
  domain::LocalIdentityRecord revoked = second_.identity;
  revoked.trustedPolicySigners = {ownerId()};
  revoked.trustedPolicyVersion = 1;
  project_.SaveIdentity(revoked);
  p = project_.Policy({ownerId(), secondId()}, 3);
  p.revoked[secondId()] = revocation(secondId(), ownerId());
  project_.WritePolicy(p, owner_.identity);
  repo = mustOpen(project_);
  EXPECT_FALSE(repo.requireOwner());
  EXPECT_EQ(repo.requireWrite("local").Message(),
            "this device does not have write access to local");
  EXPECT_EQ(repo.requireGrant("local").Message(),
            "this device does not have grant access to local");
}

TEST_F(PolicyTest, PolicyMetadataSkipsTrustButNotTheSignature) {
  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 2), second_.identity);
  Repository repo = mustOpen(project_);
  EXPECT_FALSE(repo.VerifyPolicyMetadata());
  Error untrusted = repo.readPolicy().Err();
  EXPECT_TRUE(isPolicyTrustError(untrusted));
  project_.WriteRawPolicy(project_.Policy({ownerId()}, 2));
  Error unsigned_ = repo.VerifyPolicyMetadata();
  EXPECT_EQ(unsigned_.Message(), "policy is not signed");
  EXPECT_FALSE(isPolicyTrustError(unsigned_));
  project_.WritePolicy(project_.Policy({ownerId()}, 0), owner_.identity);
  EXPECT_EQ(repo.VerifyPolicyMetadata().Message(), "policy version is required");
  EXPECT_EQ(repo.readVerifiedPolicyMetadata().Err().Message(), "policy version is required");
}

TEST_F(PolicyTest, AutomationCredentialAnchorsAreNeverWritten) {
  security::NewIdentity bot = project_.NewDevice("bot");
  AutomationCredentialToken token;
  token.schema = std::string(kCredentialTokenSchema);
  token.version = 1;
  token.projectId = kProjectId;
  token.deviceId = bot.identity.deviceId;
  token.identity = bot.identity;
  token.identity.trustedPolicySigners = {ownerId()};
  token.identity.trustedPolicyVersion = 4;
  testutil::ScopedEnv env("QUILLSAFE_CI_TOKEN", encodeAutomationCredentialToken(token));

  project_.WritePolicy(project_.Policy({ownerId()}, 6), owner_.identity);
  const auto before = Files(project_.Base());
  {
    Repository repo = mustOpen(project_);
    ASSERT_TRUE(repo.UsesAutomationCredential());
    ASSERT_TRUE(repo.readPolicy().Ok());
  }
  EXPECT_EQ(Files(project_.Base()), before);
  EXPECT_EQ(project_.StoredIdentity().trustedPolicyVersion, 1);  // the owner's own anchor

  // The credential's version is the floor on every run.
  project_.WritePolicy(project_.Policy({ownerId()}, 3), owner_.identity);
  expectReadFails("policy version 3 is older than trusted local policy version 4");
  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 5), second_.identity);
  expectReadFails("policy signer " + secondId() + " is not trusted by this local identity");
}

}  // namespace
}  // namespace quillsafe::store
