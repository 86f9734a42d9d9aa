// The access policy: role checks, every refusal of the verification chain, the trust anchors of
// the local identity (pinned signers, bootstrap, version ratchet), signing a changed policy and
// the rights checks. Failed reads must leave every file as it was.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "unit/store/fixture.h"

namespace quillsafe::store {
namespace {

using testfixture::Files;
using testfixture::kProjectId;
using testfixture::ScratchProject;

// Returns the opened repository; the failure is recorded with EXPECT rather than ASSERT because
// gtest's fatal assertions may only be used in functions returning void.
Repository mustOpen(const ScratchProject& project) {
  Result<Repository> repo = Open(project.Root());
  EXPECT_TRUE(repo.Ok()) << repo.Err().Message();
  return *repo;
}

// Builds a revocation whose first field is the revoked device and whose last is the device that
// revoked it, with a fixed timestamp. The Roles test shows that a map key alone does not revoke:
// the entry keyed "stale" names "someone-else", and "stale" keeps its rights.
domain::DeviceRevocation revocation(const std::string& id, const std::string& by) {
  return {id, "2026-03-02T10:00:00Z", by};
}

// Takes the list by value and returns it sorted, because the repository keeps trusted signers in
// sorted order and vector equality compares element by element, so expected lists must be built in
// the same order.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// pinnedTo is the identity as a device that trusts signers at version.
domain::LocalIdentityRecord pinnedTo(domain::LocalIdentityRecord identity,
                                     std::vector<std::string> signers, std::int64_t version) {
  // Sorting here lets a record built by pinnedTo compare equal to what StoredIdentity returns
  // after a refused read, as the forged-policy test requires.
  identity.trustedPolicySigners = sorted(std::move(signers));
  identity.trustedPolicyVersion = version;
  return identity;
}

// The role functions are checked on a hand-built policy with no signature or disk. Traced from the
// table: an owner keeps every right even in "not-in-policy", an environment the policy lacks. A
// revoked owner or writer loses every right but keeps its role name. Ids match case-sensitively
// ("REA"), and an empty id has no role.
TEST(Roles, ChecksByList) {
  domain::Policy p;
  p.owners = std::vector<std::string>{"own", "own-revoked"};
  // environments is optional, so it is created before it can be indexed.
  p.environments.emplace();
  (*p.environments)["production"] = {std::vector<std::string>{"rea", "gra", "wri", "rev"},
                                     std::vector<std::string>{"wri", "rev"},
                                     std::vector<std::string>{"gra"}};
  p.revoked["own-revoked"] = revocation("own-revoked", "own");
  p.revoked["rev"] = revocation("rev", "own");
  p.revoked["stale"] = revocation("someone-else", "own");  // an entry under another id: no effect
  // "stale" is added as a reader after the environment is built, so its only tie to the revoked
  // map is the unrelated entry above.
  p.environments->at("production").readers->push_back("stale");

  // role is the expected policyRole string, empty when the device has no role in that environment.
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
  // Traced from the policy above: owners and environment members are merged, sorted and listed
  // once each ("wri", "rev" and "gra" sit in two lists). The revoked "rev" and "own-revoked" are
  // dropped, while "stale" stays. For "staging", which the policy lacks, only the unrevoked owner
  // remains.
  EXPECT_EQ(policyDeviceIDs(p, "production"),
            (std::vector<std::string>{"gra", "own", "rea", "stale", "wri"}));
  EXPECT_EQ(policyDeviceIDs(p, "staging"), (std::vector<std::string>{"own"}));
}

// The refusal under a credential when no committed policy leads from its anchors to signer's.
std::string credentialHistoryMissing(const std::string& signer) {
  // The exact refusal under an automation credential, compared whole by the credential tests. It
  // differs from the local refusal in blaming missing history, because the credential's anchors
  // are fixed and never stored.
  return "policy signer " + signer +
         " is not trusted by this local identity, and the git history that leads to its policy "
         "from one this QUILLSAFE_CI_TOKEN trusts is missing; fetch the full history (git fetch "
         "--unshallow) or create the credential again";
}

// A project whose first device (the owner) trusts itself at version 1, with a second owner
// device and a device outside the policy.
class PolicyTest : public ::testing::Test {
 protected:
  // project_ is declared before the three identities, and members are initialised in declaration
  // order, so the project exists before Owner and NewDevice are called on it.
  PolicyTest()
      : owner_(project_.Owner()),
        second_(project_.NewDevice("second")),
        outsider_(project_.NewDevice("outsider")) {}

  const std::string& ownerId() const { return owner_.identity.deviceId; }
  const std::string& secondId() const { return second_.identity.deviceId; }
  const std::string& outsiderId() const { return outsider_.identity.deviceId; }

  // expectReadFails opens the project, reads the policy and wants message; no file may change.
  void expectReadFails(const std::string& message) {
    // Opening comes before the snapshot, so only changes made by readPolicy itself are compared.
    Repository repo = mustOpen(project_);
    const auto before = Files(project_.Base());
    // readPolicy is expected to verify, ratchet and refuse before writing anything, since the
    // whole base directory must be byte-for-byte as before.
    Result<domain::Policy> got = repo.readPolicy();
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Err().Message(), message);
    EXPECT_EQ(Files(project_.Base()), before);
  }

  // Owns the scratch directories and the stored local identity. Tests switch the acting device by
  // saving another identity before opening.
  ScratchProject project_;
  security::NewIdentity owner_;
  security::NewIdentity second_;
  security::NewIdentity outsider_;
};

// Each case writes one bad policy (or device file) and expects one exact message. Several cases
// also show which check wins. "non-owner and revoked" reports non-owner, so ownership is judged
// before revocation. "signer without signature" shows that a deviceId without clientSig still
// counts as unsigned. "version 0" is refused even though it is signed by the trusted owner.
TEST_F(PolicyTest, VerificationRefusals) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"another project",
       [&] {
         // Version 2 is used throughout because the fixture identity already trusts version 1, so
         // no case fails on the ratchet instead.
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
         // Setting deviceId without a signature tests that the signer field alone does not make a
         // policy signed.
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
         // The second device also owns this policy and is the one recorded as revoking, so the
         // only fault is that the signer itself is revoked.
         domain::Policy p = project_.Policy({ownerId(), secondId()}, 2);
         p.revoked[ownerId()] = revocation(ownerId(), secondId());
         project_.WritePolicy(p, owner_.identity);
       },
       "policy was signed by revoked device " + ownerId()},
      {"device file of another device",
       [&] {
         project_.WritePolicy(project_.Policy({ownerId()}, 2), owner_.identity);
         // The owner's device path now holds the outsider's record. The read must notice the
         // mismatch between the path's device and the record's id, rather than verify with
         // whichever key the file holds.
         ASSERT_FALSE(layout::writeRecordAtomic(layout::devicePath(project_.Root(), ownerId()),
                                                outsider_.device, layout::kPublicFileMode));
       },
       "device file for " + ownerId() + " contains " + outsiderId() +
           " and does not match requested device"},
      {"edited member",
       [&] {
         // The signature is made over the canonical form, then a reader is added, so the stored
         // signature no longer covers the stored content.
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
         // deviceId names the owner but the second owner signed, so verification with the owner's
         // key fails even though both are owners.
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
         // The second device is a listed owner and signs correctly, but the fixture identity pins
         // only the owner, so trust rather than ownership refuses it.
         project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 2), second_.identity);
       },
       "policy signer " + secondId() + " is not trusted by this local identity"},
      {"version 0", [&] { project_.WritePolicy(project_.Policy({ownerId()}, 0), owner_.identity); },
       "policy version is required"},
      {"negative version",
       [&] { project_.WritePolicy(project_.Policy({ownerId()}, -3), owner_.identity); },
       "policy version is required"},
  };
  // The device record is rewritten before each case because "device file of another device" leaves
  // the outsider's record at the owner's path, which would change the message of every later case.
  // The policy file needs no reset, since each arrange writes a new one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the owner's own device record and a valid policy.
    ASSERT_FALSE(layout::writeRecordAtomic(layout::devicePath(project_.Root(), ownerId()),
                                           owner_.device, layout::kPublicFileMode));
    // An ASSERT failing inside arrange only returns from the lambda, so expectReadFails still runs
    // and its message mismatch shows up under the same trace.
    c.arrange();
    expectReadFails(c.message);
  }
}

// The same repository is reused, so readPolicy reads the files again on each call rather than
// keeping the first result. A missing device record and a missing policy file both map to
// NotFound.
TEST_F(PolicyTest, MissingFilesGiveNotFound) {
  Repository repo = mustOpen(project_);
  ASSERT_TRUE(repo.readPolicy().Ok());
  std::filesystem::remove(layout::devicePath(project_.Root(), ownerId()));
  EXPECT_TRUE(repo.readPolicy().Err().Is(ErrorKind::NotFound));
  std::filesystem::remove(layout::policyPath(project_.Root()));
  EXPECT_TRUE(repo.readPolicy().Err().Is(ErrorKind::NotFound));
}

// Reading version 7 persists it as the trusted version, raising it from the fixture's 1. The old
// file, still correctly signed by the trusted owner, is then refused on version alone.
TEST_F(PolicyTest, RolledBackPolicyIsRefused) {
  domain::Policy v6 = project_.Policy({ownerId()}, 6);
  project_.WritePolicy(v6, owner_.identity);
  const std::string v6Text = Files(project_.Root()).at(layout::policyPath(project_.Root()));
  project_.WritePolicy(project_.Policy({ownerId()}, 7), owner_.identity);
  {
    Repository repo = mustOpen(project_);
    // The scope closes the repository before the stored identity is checked, showing that the
    // raised version is written by readPolicy, not kept only in memory.
    ASSERT_TRUE(repo.readPolicy().Ok());
  }
  EXPECT_EQ(project_.StoredIdentity().trustedPolicyVersion, 7);

  // Restoring the older file (as checking out an older commit would).
  std::ofstream(layout::policyPath(project_.Root())) << v6Text;
  expectReadFails("policy version 6 is older than trusted local policy version 7");
  Repository repo = mustOpen(project_);
  // requireOwner goes through the same verified read and passes its refusal through unchanged,
  // instead of judging the owner list of a rejected policy.
  EXPECT_EQ(repo.requireOwner().Message(),
            "policy version 6 is older than trusted local policy version 7");
}

// The identity file is replaced by a directory, so storing the raised anchor fails. The read then
// fails as a whole, and the in-memory trusted version stays at 1 rather than running ahead of what
// is stored.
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

// early keeps trusted version 1 in memory while another repository stores 5. Its later read of
// version 4 is refused against 5, so the ratchet is taken from the stored identity at read time.
TEST_F(PolicyTest, RatchetSeesVersionsStoredSinceOpening) {
  Repository early = mustOpen(project_);  // in memory: trusted version 1
  project_.WritePolicy(project_.Policy({ownerId()}, 5), owner_.identity);
  ASSERT_TRUE(mustOpen(project_).readPolicy().Ok());  // another process reads version 5
  project_.WritePolicy(project_.Policy({ownerId()}, 4), owner_.identity);
  Result<domain::Policy> got = early.readPolicy();
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(), "policy version 4 is older than trusted local policy version 5");
}

// An identity with no pinned signers but a remembered version accepts a policy of exactly that
// version signed by one of its owners. It then pins the policy's whole owner list, sorted, so
// version 6 from the second device passes without any history.
TEST_F(PolicyTest, BootstrapPinsTheOwnerOfTheRememberedVersion) {
  // A joined identity that remembers version 5 but pins nobody yet.
  domain::LocalIdentityRecord joined = second_.identity;
  // This is the second device's own record, so it would trust itself when unpinned; the policies
  // below are signed by the first owner to test the bootstrap and not self-trust.
  joined.trustedPolicySigners.clear();
  joined.trustedPolicyVersion = 5;
  project_.SaveIdentity(joined);
  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 5), owner_.identity);
  const std::vector<std::string> both = sorted({ownerId(), secondId()});
  {
    Repository repo = mustOpen(project_);
    ASSERT_TRUE(repo.readPolicy().Ok());
    // Accepted from the pinned signer, the policy hands over its owner list.
    EXPECT_EQ(repo.Identity.trustedPolicySigners, both);
  }
  EXPECT_EQ(project_.StoredIdentity().trustedPolicySigners, both);
  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 6), second_.identity);
  ASSERT_TRUE(mustOpen(project_).readPolicy().Ok());

  // A policy whose owners are only the signer pins the signer alone.
  joined.trustedPolicySigners.clear();
  joined.trustedPolicyVersion = 7;
  project_.SaveIdentity(joined);
  project_.WritePolicy(project_.Policy({ownerId()}, 7), owner_.identity);
  ASSERT_TRUE(mustOpen(project_).readPolicy().Ok());
  EXPECT_EQ(project_.StoredIdentity().trustedPolicySigners, std::vector<std::string>{ownerId()});
  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 8), second_.identity);
  // The pins from version 7 hold only the owner, so version 8 is refused even though it names the
  // second device as owner.
  expectReadFails("policy signer " + secondId() + " is not trusted by this local identity");
}

// The trust messages show that the bootstrap applies only when the version equals the remembered
// one. For 5 and 4 the refusal is the trust message, not the rollback message. Each refusal stores
// neither pins nor a new version.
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

// With no pins and no version, a policy signed by another owner is refused. The same content
// signed by this device is accepted, and its version 3 becomes the stored anchor.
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

// Traced from the table: an unsigned policy at 1 is written at 1; a signed policy at 0 becomes 1;
// a signed policy at 3 becomes 4. In every case the deviceId becomes the writing device, replacing
// the second device's id set below. The signature read back equals the one left in p, so
// signAndWritePolicy updates the caller's policy in place.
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
      // A signer and signature from another device mark the policy as already signed, which is
      // what drives the version step in the table.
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
    // GE rather than EQ because the identity is shared across cases: after "no version" writes 1,
    // the stored anchor may stay at a higher earlier value.
    EXPECT_GE(project_.StoredIdentity().trustedPolicyVersion, c.written);
    // The writer trusts the owners it wrote: here itself alone.
    EXPECT_EQ(project_.StoredIdentity().trustedPolicySigners, std::vector<std::string>{ownerId()});
  }
  // The last case's version is the highest written, so it is the anchor left at the end.
  EXPECT_EQ(project_.StoredIdentity().trustedPolicyVersion, 4);

  // A policy this device would refuse to read back is not written either.
  Repository repo = mustOpen(project_);
  // An unsigned policy at 2 keeps version 2, below the stored 4. It is refused before signing
  // touches the version or any file is written.
  domain::Policy old = project_.Policy({ownerId()}, 2);
  const auto before = Files(project_.Base());
  EXPECT_EQ(repo.signAndWritePolicy(old).Message(),
            "policy version 2 is older than trusted local policy version 4");
  EXPECT_EQ(old.version, 2);
  EXPECT_EQ(Files(project_.Base()), before);
}

// A grantor device pinned to the owner at version 1 reads version 2, which makes it grantor and
// reader in production. The owner passes every check, including grant on an environment the policy
// does not configure. The grantor may grant in production but not write there, and has no rights
// in "local".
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
  // Saving another identity makes the next Open act as that device.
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
  // Version 3 lists the second device as owner and revokes it in the same policy. It is signed by
  // the first owner, whom the revoked device pins, so the read itself succeeds.
  p = project_.Policy({ownerId(), secondId()}, 3);
  p.revoked[secondId()] = revocation(secondId(), ownerId());
  project_.WritePolicy(p, owner_.identity);
  repo = mustOpen(project_);
  // Traced from this policy: ownership survives revocation for requireOwner, but the environment
  // checks treat a revoked device as having no rights.
  EXPECT_FALSE(repo.requireOwner());
  EXPECT_EQ(repo.requireWrite("local").Message(),
            "this device does not have write access to local");
  EXPECT_EQ(repo.requireGrant("local").Message(),
            "this device does not have grant access to local");
}

// A policy signed by an owner this device does not pin passes VerifyPolicyMetadata but fails
// readPolicy with an error that isPolicyTrustError recognises. Structural faults, such as a
// missing signature or version 0, fail both paths and are not trust errors.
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
  // readVerifiedPolicyMetadata reports the same version refusal, so both metadata entry points
  // check the version.
  EXPECT_EQ(repo.readVerifiedPolicyMetadata().Err().Message(), "policy version is required");
}

// The token's identity pins the owner at version 4, above the owner's stored 1. Under the
// credential, accepting version 6 writes nothing under the base directory and leaves the stored
// identity at the owner's own anchor.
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
  // The encoded token is placed in QUILLSAFE_CI_TOKEN while env is alive, and Open picks the
  // credential up from there.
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
  // Version 3 is refused against the token's 4, not the 6 just accepted, since that acceptance was
  // never stored.
  expectReadFails("policy version 3 is older than trusted local policy version 4");
  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 5), second_.identity);
  // Nothing was committed in this project, so no history can connect the owner's policies to one
  // signed by the second device.
  expectReadFails(credentialHistoryMissing(secondId()));
}

// ---- Trust that follows the owner list ----

// A second owner made by the first: each device's trusted signers follow the owner list of the
// policies it accepts or signs.
TEST_F(PolicyTest, TrustFollowsTheOwnersOfEachAcceptedPolicy) {
  // signAs reads the policy as device, applies edit, and signs and writes it; returns the
  // device's anchors afterwards.
  auto signAs = [&](const domain::LocalIdentityRecord& device,
                    const std::function<void(domain::Policy&)>& edit) {
    // Saving first makes the next Open act as device.
    project_.SaveIdentity(device);
    Repository repo = mustOpen(project_);
    Result<domain::Policy> policy = repo.readPolicy();
    EXPECT_TRUE(policy.Ok()) << policy.Err().Message();
    // An empty record is returned on a failed read, so the caller's expectations fail without
    // dereferencing an error.
    if (!policy) return domain::LocalIdentityRecord{};
    edit(*policy);
    Error err = repo.signAndWritePolicy(*policy);
    EXPECT_FALSE(err) << err.Message();
    // After signing, in-memory and stored anchors must agree, so a later Open sees what this
    // repository saw.
    EXPECT_EQ(repo.Identity.trustedPolicySigners, project_.StoredIdentity().trustedPolicySigners);
    return project_.StoredIdentity();
  };
  const std::vector<std::string> both = sorted({ownerId(), secondId()});

  // The owner makes the second device an owner (version 2) and trusts it from then on.
  domain::LocalIdentityRecord owner =
      signAs(owner_.identity, [&](domain::Policy& p) { p.owners->push_back(secondId()); });
  // After signing version 2, which adds the second device as owner, the owner pins both devices.
  EXPECT_EQ(owner.trustedPolicySigners, both);

  // The second device, joined under version 1, accepts version 2 and signs version 3.
  domain::LocalIdentityRecord second = signAs(
      pinnedTo(second_.identity, {ownerId()}, 1),
      [&](domain::Policy& p) { (*p.environments)["production"].readers->push_back(outsiderId()); });
  // Pinned to the owner at 1, the second device accepts version 2 from the owner, adopts its two
  // owners, and signs version 3.
  EXPECT_EQ(second.trustedPolicySigners, both);
  EXPECT_EQ(second.trustedPolicyVersion, 3);

  // The first owner accepts the policy the second one signed.
  project_.SaveIdentity(owner);
  {
    // The owner, pinning both at version 2, accepts version 3 because its signer is among its
    // pins.
    Repository repo = mustOpen(project_);
    Result<domain::Policy> got = repo.readPolicy();
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got->version, 3);
    EXPECT_EQ(got->deviceId, secondId());
  }
  EXPECT_EQ(project_.StoredIdentity().trustedPolicySigners, both);
  EXPECT_EQ(project_.StoredIdentity().trustedPolicyVersion, 3);

  // Revoking the second owner (version 4) takes it out of the owner's trusted signers: a later
  // policy it signs without the revocation is refused.
  owner = signAs(project_.StoredIdentity(), [&](domain::Policy& p) {
    // Removing the second device from the owners and revoking it shrinks the owner's pins back to
    // itself alone, at version 4.
    p.owners = std::vector<std::string>{ownerId()};
    p.revoked[secondId()] = revocation(secondId(), ownerId());
  });
  EXPECT_EQ(owner.trustedPolicySigners, std::vector<std::string>{ownerId()});
  EXPECT_EQ(owner.trustedPolicyVersion, 4);
  // Version 5 from the revoked device even lists it as owner again, yet is refused because the
  // pins no longer include it.
  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 5), second_.identity);
  expectReadFails("policy signer " + secondId() + " is not trusted by this local identity");
}

// Four devices with different anchors each refuse the forged version 3 with the same trust
// message. Their stored pins are left as they were, so a refusal never widens or narrows trust.
TEST_F(PolicyTest, APolicyForgedByAJoinedNonOwnerIsRefusedEverywhere) {
  // Version 2 makes the second device an owner; the outsider then names itself owner in a
  // version 3 it signs, and commits all of it.
  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 2), owner_.identity);
  // Committing both versions makes the forged step reachable in history, so the refusal must come
  // from the signer not being an owner in version 2, not from missing commits.
  testutil::CommitAll(project_.Root(), "second owner");
  project_.WritePolicy(project_.Policy({ownerId(), secondId(), outsiderId()}, 3),
                       outsider_.identity);
  testutil::CommitAll(project_.Root(), "forged");

  security::NewIdentity reader = project_.NewDevice("reader");
  const domain::LocalIdentityRecord devices[] = {
      pinnedTo(owner_.identity, {ownerId(), secondId()}, 2),
      pinnedTo(second_.identity, {ownerId(), secondId()}, 2),
      pinnedTo(outsider_.identity, {ownerId()}, 1),
      pinnedTo(reader.identity, {ownerId()}, 1),
  };
  for (const domain::LocalIdentityRecord& device : devices) {
    // LocalIdentityRecord carries a name, which is used to tell the four devices apart in
    // failures.
    SCOPED_TRACE(device.name);
    project_.SaveIdentity(device);
    expectReadFails("policy signer " + outsiderId() + " is not trusted by this local identity");
    EXPECT_EQ(project_.StoredIdentity().trustedPolicySigners, device.trustedPolicySigners);
  }
}

// The token pins the owner at 1. Reading version 2 widens the in-memory pins to both owners, so
// the same repository then accepts version 3 from the second device. The keystore is never
// written, so a new Open starts again from the token's single pin.
TEST_F(PolicyTest, AutomationCredentialAnchorsFollowInMemoryOnly) {
  security::NewIdentity bot = project_.NewDevice("bot");
  AutomationCredentialToken token;
  token.schema = std::string(kCredentialTokenSchema);
  token.version = 1;
  token.projectId = kProjectId;
  token.deviceId = bot.identity.deviceId;
  token.identity = pinnedTo(bot.identity, {ownerId()}, 1);
  testutil::ScopedEnv env("QUILLSAFE_CI_TOKEN", encodeAutomationCredentialToken(token));

  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 2), owner_.identity);
  const auto before = Files(project_.Keystore());
  Repository repo = mustOpen(project_);
  ASSERT_TRUE(repo.readPolicy().Ok());
  // In-memory pins follow the accepted owner list, sorted, even though nothing is persisted.
  EXPECT_EQ(repo.Identity.trustedPolicySigners, sorted({ownerId(), secondId()}));
  project_.WritePolicy(project_.Policy({ownerId(), secondId()}, 3), second_.identity);
  Result<domain::Policy> got = repo.readPolicy();
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(Files(project_.Keystore()), before);
  // The next run starts again from the credential's own anchors.
  expectReadFails(credentialHistoryMissing(secondId()));
}

// One committed (or working-tree) version of policy.json in a history, with devices named by
// letters: A the first owner, C and D later owners, X a device that joined without a role.
struct PolicyStep {
  // Each letter names one device; the order of letters is kept when mapped to ids.
  std::string owners;   // letters
  std::string revoked;  // letters
  std::int64_t version;
  // The letter of the device whose key signs this version.
  char signer;
  // False leaves this version only in the working tree, where a later step may overwrite it before
  // any commit.
  bool commit;
};

// One reader pinned to A, one history, and either the signers it ends up trusting or a refusal.
struct HistoryCase {
  std::string name;
  std::vector<PolicyStep> steps;  // the last one is the current file
  std::int64_t readerVersion;     // the reader trusts A at this version
  std::string accepted;           // the reader's trusted signers afterwards; empty: refused
  char missingDevice = 0;         // this device record is deleted before the read
  bool notGit = false;            // the project is no git checkout at all
};

// A reader pinned to A walks the committed history to a current policy signed by someone it does
// not pin. Traced for "owner changes missed": v2 by A adds C, so C is trusted; v3 by C adds D; v4
// by D is then accepted, with pins ACD. In "revoked on the way", A itself is dropped, ending at
// CD. The refusals show that every link must be committed, signed by a current unrevoked owner,
// and strictly higher in version, starting at or above readerVersion.
TEST(PolicyHistory, ADeviceThatMissedVersionsFollowsTheCommittedHistory) {
  const HistoryCase cases[] = {
      {"owner changes missed",
       {{"A", "", 1, 'A', true},
        {"AC", "", 2, 'A', true},
        {"ACD", "", 3, 'C', true},
        {"ACD", "", 4, 'D', true}},
       1,
       "ACD"},
      {"current file not committed yet",
       {{"A", "", 1, 'A', true}, {"AC", "", 2, 'A', true}, {"AC", "", 3, 'C', false}},
       1,
       "AC"},
      {"uncommitted versions before",
       {{"A", "", 1, 'A', true},
        {"AC", "", 2, 'A', false},
        {"AC", "", 3, 'A', true},
        {"AC", "", 4, 'C', true}},
       1,
       "AC"},
      {"the owner it trusted was revoked on the way",
       {{"AC", "", 1, 'A', true}, {"C", "A", 2, 'C', true}, {"CD", "", 3, 'C', true}},
       1,
       "CD"},
      {"forged by a joined non-owner", {{"A", "", 1, 'A', true}, {"AX", "", 2, 'X', true}}, 1, ""},
      {"a non-owner in the middle",
       {{"A", "", 1, 'A', true}, {"ACX", "", 2, 'X', true}, {"AC", "", 3, 'C', true}},
       1,
       ""},
      {"the version making the owner was never committed",
       {{"A", "", 1, 'A', true}, {"AC", "", 2, 'A', false}, {"AC", "", 3, 'C', true}},
       1,
       ""},
      {"a revoked owner signs afterwards",
       {{"A", "", 1, 'A', true},
        {"AC", "", 2, 'A', true},
        {"AC", "C", 3, 'A', true},
        {"AC", "", 4, 'C', true}},
       1,
       ""},
      {"a version that does not rise",
       {{"A", "", 1, 'A', true}, {"AC", "", 2, 'A', true}, {"AC", "", 2, 'C', true}},
       1,
       ""},
      {"the trusted start is older than the trusted version",
       {{"A", "", 1, 'A', true}, {"AC", "", 2, 'A', true}, {"AC", "", 6, 'C', true}},
       5,
       ""},
      {"device record of a signer on the way is gone",
       {{"A", "", 1, 'A', true},
        {"AC", "", 2, 'A', true},
        {"ACD", "", 3, 'C', true},
        {"ACD", "", 4, 'D', true}},
       1,
       "",
       'C'},
      {"no git checkout",
       {{"A", "", 1, 'A', true}, {"AC", "", 2, 'A', true}, {"AC", "", 3, 'C', true}},
       1,
       "",
       0,
       true},
  };
  for (const HistoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the project's own .git and initialising one at Base puts the policy file in a
    // subdirectory of the repository.
    ScratchProject project;
    // The project sits in a subdirectory of the repository, as in a larger checkout.
    std::filesystem::remove_all(project.Root() + "/.git");
    testutil::Git(project.Base(), {"init", "-q"});
    // GIT_CEILING_DIRECTORIES stops git's upward search at Base's parent, so with .git removed in
    // the "no git checkout" case git cannot find an enclosing repository above the scratch
    // directory.
    testutil::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES",
                                std::filesystem::path(project.Base()).parent_path().string());
    std::map<char, security::NewIdentity> devices;
    for (char name : std::string("ACDX"))
      devices[name] = project.NewDevice(std::string(1, name));
    // Maps letters to device ids in the order given, not sorted, which is why expected pins go
    // through sorted.
    auto ids = [&](const std::string& letters) {
      std::vector<std::string> out;
      for (char name : letters)
        out.push_back(devices[name].identity.deviceId);
      return out;
    };
    for (const PolicyStep& step : c.steps) {
      domain::Policy p = project.Policy(ids(step.owners), step.version);
      for (const std::string& id : ids(step.revoked)) {
        // Every revocation is recorded as made by A, whatever device signs that step.
        p.revoked[id] = revocation(id, devices['A'].identity.deviceId);
      }
      project.WritePolicy(p, devices[step.signer].identity);
      if (step.commit)
        testutil::CommitAll(project.Root(), "policy " + std::to_string(step.version));
    }
    if (c.missingDevice != 0) {
      std::filesystem::remove(
          layout::devicePath(project.Root(), devices[c.missingDevice].identity.deviceId));
    }
    // Removing the repository after all commits leaves the same files but no history to walk.
    if (c.notGit) std::filesystem::remove_all(project.Base() + "/.git");

    security::NewIdentity reader = project.NewDevice("reader");
    project.SaveIdentity(
        pinnedTo(reader.identity, {devices['A'].identity.deviceId}, c.readerVersion));
    // Only the project root is compared, because a refusal must leave the policy and device files
    // as they were.
    const auto before = Files(project.Root());
    Result<Repository> repo = Open(project.Root());
    ASSERT_TRUE(repo.Ok()) << repo.Err().Message();
    Result<domain::Policy> got = repo->readPolicy();
    const PolicyStep& current = c.steps.back();
    if (c.accepted.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), "policy signer " + devices[current.signer].identity.deviceId +
                                         " is not trusted by this local identity");
      // On refusal, the stored pins and version are exactly the reader's starting anchors.
      EXPECT_EQ(project.StoredIdentity().trustedPolicySigners,
                std::vector<std::string>{devices['A'].identity.deviceId});
      EXPECT_EQ(project.StoredIdentity().trustedPolicyVersion, c.readerVersion);
      EXPECT_EQ(Files(project.Root()), before);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got->version, current.version);
    // Pins after following equal the owner list of the current policy, both in memory and in
    // store, and the stored version jumps straight to the current one.
    EXPECT_EQ(repo->Identity.trustedPolicySigners, sorted(ids(c.accepted)));
    EXPECT_EQ(project.StoredIdentity().trustedPolicySigners, sorted(ids(c.accepted)));
    EXPECT_EQ(project.StoredIdentity().trustedPolicyVersion, current.version);
    // From then on the signer is trusted and no git is needed to read the policy.
    testutil::ScopedEnv noGit("PATH", project.Base());
    Result<Repository> again = Open(project.Root());
    ASSERT_TRUE(again.Ok()) << again.Err().Message();
    EXPECT_TRUE(again->readPolicy().Ok());
  }
}

// A reader that followed history from A at 1 up to version 3 stores 3. Restoring version 2, which
// was validly signed by A and is part of the same history, is then refused on the ratchet.
TEST(PolicyHistory, RollbackAfterFollowingIsRefused) {
  ScratchProject project;
  security::NewIdentity a = project.NewDevice("A");
  security::NewIdentity c = project.NewDevice("C");
  const std::vector<std::string> both = sorted({a.identity.deviceId, c.identity.deviceId});
  project.WritePolicy(project.Policy({a.identity.deviceId}, 1), a.identity);
  testutil::CommitAll(project.Root(), "first");
  project.WritePolicy(project.Policy(both, 2), a.identity);
  testutil::CommitAll(project.Root(), "second owner");
  const std::string v2 = Files(project.Root()).at(layout::policyPath(project.Root()));
  project.WritePolicy(project.Policy(both, 3), c.identity);
  testutil::CommitAll(project.Root(), "signed by the second owner");

  security::NewIdentity reader = project.NewDevice("reader");
  project.SaveIdentity(pinnedTo(reader.identity, {a.identity.deviceId}, 1));
  ASSERT_TRUE(mustOpen(project).readPolicy().Ok());
  EXPECT_EQ(project.StoredIdentity().trustedPolicyVersion, 3);

  // Overwriting only the working-tree file, without touching the commits, mirrors checking out an
  // older policy.
  std::ofstream(layout::policyPath(project.Root())) << v2;
  Result<domain::Policy> got = mustOpen(project).readPolicy();
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(), "policy version 2 is older than trusted local policy version 3");
}

}  // namespace
}  // namespace quillsafe::store
