// Automation credentials: kinds and grants in their normal form, what creation writes and what
// the token carries, a token that keeps reading after a second owner signs, the refusal that
// names the missing history, revocation, and the refusals that write nothing.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/records.h"
#include "layout/tree.h"
#include "store/credential_token.h"
#include "store/repository.h"
#include "unit/store/access_fixture.h"

namespace quillsafe::store {
namespace {

using testfixture::AccessTest;
using Grants = std::vector<AutomationCredentialGrant>;

// Tests automation credentials through a fixture built on AccessTest. Create calls
// CreateAutomationCredential with a padded name and reports a failure without stopping the test.
// Under turns a token back into an identity and opens the same project as that identity, so the
// test can act as the credential holder. The tests cover kind and grant normalisation, what
// creation writes and returns, and reads and writes limited to the grants. They also cover trust
// in policies signed by owners known at creation, the policy-trust error once history is missing,
// revocation, and refused creations that leave the tree unchanged.
class CredentialsTest : public AccessTest {
 public:
  // On failure this returns an empty result instead of dereferencing the failed Result, so later
  // assertions fail on empty fields.
  AutomationCredentialResult Create(Repository& creator, const Grants& grants,
                                    const std::string& kind = "ci") {
    Result<AutomationCredentialResult> made =
        creator.CreateAutomationCredential(" deploy bot ", kind, grants);
    EXPECT_TRUE(made.Ok()) << made.Err().Message();
    return made ? *made : AutomationCredentialResult{};
  }

  // Under is the project opened as the token's identity, the way Open takes it.
  Repository Under(const std::string& token) {
    // The token is parsed together with this manifest's project id.
    Result<domain::LocalIdentityRecord> identity =
        parseAutomationCredentialIdentity(token, repo().Manifest.id);
    EXPECT_TRUE(identity.Ok()) << identity.Err().Message();
    // If parsing fails, a Repository is still built from an empty identity, so the test keeps
    // running and its later reads fail.
    return Repository(repo().Root, repo().ManifestPath, repo().Manifest,
                      identity ? *identity : domain::LocalIdentityRecord{}, std::nullopt,
                      std::string(kCredentialTokenVariable));
  }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;
// Turns grants into (environment, role) pairs in the order given, so a whole normalised list
// compares in one EXPECT_EQ.
Pairs pairs(const Grants& grants) {
  Pairs out;
  for (const AutomationCredentialGrant& g : grants)
    out.emplace_back(g.environmentName, g.role);
  return out;
}

// Each row maps an input kind to its normalised kind and usage, or to the exact refusal. An empty
// kind becomes ci, case and padding are folded, and deploy becomes kind access with usage deploy.
TEST(CredentialKinds, AreNormalisedWithTheirUsage) {
  struct Case {
    std::string in, kind, usage, error;
  };
  const Case cases[] = {{"", "ci", "ci", ""},
                        {" Deploy ", "access", "deploy", ""},
                        {"agent", "agent", "agent", ""},
                        {"ACCESS", "access", "access", ""},
                        {"admin", "", "", "kind must be deploy, agent, ci, or access"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::pair<std::string, std::string>> got = normalizeAutomationCredentialKind(c.in);
    // A non-empty error column marks a refusal row; only the message is checked, then the row
    // ends.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok());
    EXPECT_EQ(got->first, c.kind);
    EXPECT_EQ(got->second, c.usage);
  }
}

TEST_F(CredentialsTest, GrantsKeepOnePerEnvironmentWriterWinningSorted) {
  // The two production grants collapse to one, with writer winning over reader. The padded local
  // is trimmed, its empty role becomes reader, and the result is sorted by environment name.
  Result<Grants> got = repo().normalizeAutomationCredentialGrants(
      {{"production", "writer"}, {"production", "reader"}, {" local ", ""}});
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(pairs(*got), (Pairs{{"local", "reader"}, {"production", "writer"}}));
  struct Case {
    Grants in;
    std::string error;
  };
  // Each row holds a single bad grant: a blank environment after trimming, a role other than
  // reader or writer (grantor is refused here, though Share takes it for devices), and an
  // environment the manifest lacks.
  const Case cases[] = {{{{" ", "reader"}}, "credential grant environment is required"},
                        {{{"local", "grantor"}}, "credential grant role must be reader or writer"},
                        {{{"staging", "reader"}}, "environment \"staging\" was not found"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<Grants> bad = repo().normalizeAutomationCredentialGrants(c.in);
    ASSERT_FALSE(bad.Ok());
    EXPECT_EQ(bad.Err().Message(), c.error);
  }
}

TEST_F(CredentialsTest, CreationSharesEachGrantAndTheTokenReadsAndWritesAsGranted) {
  ASSERT_TRUE(repo().PutVariables("production", {{"P", "prod"}}, {}).Ok());
  ASSERT_TRUE(repo().PutVariables("local", {{"L", "loc"}}, {}).Ok());
  // The policy version is read before creation, because creation raises it by exactly two.
  const std::int64_t version = PolicyFile().version;
  const AutomationCredentialResult made =
      Create(repo(), {{"production", "reader"}, {"local", "writer"}}, "Deploy");
  EXPECT_EQ(PolicyFile().version, version + 2);
  const std::string& id = made.credential.deviceId;
  EXPECT_EQ(made.credential.name, "deploy bot");
  EXPECT_EQ(made.credential.kind, "access");
  EXPECT_EQ(made.credential.usage, "deploy");
  EXPECT_EQ(made.credential.status, "active");
  // The access kind still reports the CI token variable.
  EXPECT_EQ(made.environmentVariable, "QUILLSAFE_CI_TOKEN");
  // Files are listed in this order: the access device record, the policy, then one grant file per
  // environment sorted by name. So local comes before production, although production was granted
  // first.
  EXPECT_EQ(made.files, (std::vector<std::string>{layout::accessDeviceRelativePath(id),
                                                  ".quillsafe/policy.json", GrantFile("local", id),
                                                  GrantFile("production", id)}));
  Result<domain::DeviceRecord> device = repo().readDevice(id);
  ASSERT_TRUE(device.Ok()) << device.Err().Message();
  EXPECT_EQ(device->platform, "quillsafe-automation:access");
  // rfind starting at position 0 can only match at the start, so it returns 0 exactly when the
  // token has the prefix.
  EXPECT_EQ(made.token.rfind("quillsafe_credential_", 0), 0u);
  // The token's private keys are written nowhere in the project.
  const std::string key = Under(made.token).Identity.signingPrivateKeyB64;
  // Every file's content is searched for the signing key's text, and any hit fails with that
  // file's path.
  for (const auto& [path, content] : Tree())
    EXPECT_EQ(content.find(key), std::string::npos) << path;

  Repository ci = Under(made.token);
  // With one owner, the token's identity trusts exactly the creating device as a policy signer.
  EXPECT_EQ(ci.Identity.trustedPolicySigners, std::vector<std::string>{repo().DeviceID()});
  Result<std::map<std::string, domain::Variable>> prod = ci.ReadVariables("production");
  ASSERT_TRUE(prod.Ok()) << prod.Err().Message();
  EXPECT_EQ(prod->at("P").value, "prod");
  // Writer on local succeeds; reader on production is refused, and only part of the message is
  // matched.
  EXPECT_TRUE(ci.PutVariables("local", {{"L", "ci"}}, {}).Ok());
  Result<PushResult> refused = ci.PutVariables("production", {{"P", "ci"}}, {});
  ASSERT_FALSE(refused.Ok());
  EXPECT_NE(refused.Err().Message().find("does not have write access to production"),
            std::string::npos);

  // Listing shows the one credential with the kind, usage and creation time that creation
  // returned.
  Result<std::vector<AutomationCredentialInfo>> listed = repo().AutomationCredentials();
  ASSERT_TRUE(listed.Ok() && listed->size() == 1);
  EXPECT_EQ((*listed)[0].kind, "access");
  EXPECT_EQ((*listed)[0].usage, "deploy");
  EXPECT_EQ((*listed)[0].createdAt, made.credential.createdAt);
}

TEST_F(CredentialsTest, TrustsEveryOwnerOfItsPolicySoALaterOwnerSignatureReads) {
  Repository& second = Join("second");
  Share(second, "all", "owner");
  ASSERT_TRUE(repo().PutVariables("production", {{"P", "1"}}, {}).Ok());
  // second is already an owner when the token is made, so the policy that second signs later still
  // reads. The next test reverses this order.
  const AutomationCredentialResult made = Create(repo(), {{"production", "reader"}});
  Repository& other = Join("other");
  // ShareDevice returns an Error, so ASSERT_FALSE passes only when the share succeeded.
  ASSERT_FALSE(second.ShareDevice(other.DeviceID(), "local", "reader"));  // signed by second
  Repository ci = Under(made.token);
  Result<std::map<std::string, domain::Variable>> read = ci.ReadVariables("production");
  ASSERT_TRUE(read.Ok()) << read.Err().Message();
  EXPECT_EQ(read->size(), 1u);
}

TEST_F(CredentialsTest, AMissingHistoryIsNamedWithBothWaysOut) {
  ASSERT_TRUE(repo().PutVariables("production", {{"P", "1"}}, {}).Ok());
  const AutomationCredentialResult made = Create(repo(), {{"production", "reader"}});
  // Here second becomes an owner only after the token exists. Once second signs a policy, the
  // token's read fails with a policy-trust error.
  Repository& second = Join("second");
  Share(second, "all", "owner");
  Repository& other = Join("other");
  ASSERT_FALSE(second.ShareDevice(other.DeviceID(), "local", "reader"));
  Repository ci = Under(made.token);
  Result<std::map<std::string, domain::Variable>> read = ci.ReadVariables("production");
  ASSERT_FALSE(read.Ok());
  const std::string message = read.Err().Message();
  EXPECT_TRUE(isPolicyTrustError(read.Err())) << message;
  // The message must name both ways out, deepening the git history or creating the credential
  // again, and must never contain the token's signing key.
  EXPECT_NE(message.find("git fetch --unshallow"), std::string::npos) << message;
  EXPECT_NE(message.find("create the credential again"), std::string::npos) << message;
  EXPECT_EQ(message.find(ci.Identity.signingPrivateKeyB64), std::string::npos);
}

TEST_F(CredentialsTest, ARevokedTokenReadsNothingWrittenAfterwards) {
  ASSERT_TRUE(repo().PutVariables("production", {{"P", "1"}}, {}).Ok());
  const AutomationCredentialResult made = Create(repo(), {{"production", "reader"}});
  // The token reads before revocation, so the failures below come from revocation and not from a
  // bad token.
  ASSERT_TRUE(Under(made.token).ReadVariables("production").Ok());
  ASSERT_TRUE(repo().RevokeDevice(made.credential.deviceId, "all").Ok());
  // The owner writes after revoking. The token then fails both the whole-environment read and the
  // read of the new key.
  ASSERT_TRUE(repo().PutVariables("production", {{"AFTER", "2"}}, {}).Ok());
  Repository ci = Under(made.token);
  EXPECT_FALSE(ci.ReadVariables("production").Ok());
  EXPECT_FALSE(ci.GetVariable("production", "AFTER").Ok());
}

TEST_F(CredentialsTest, RefusalsWriteNothing) {
  Repository& grantor = Join("grantor");
  // grantor can share production without being an owner; reader only reads local.
  Share(grantor, "production", "grantor");
  Repository& reader = Join("reader");
  Share(reader, "local", "reader");
  struct Case {
    Repository* creator;
    std::string name;
    Grants grants;
    std::string error;
  };
  // Each row fails a different check: a blank name after trimming, an empty grant list, a creator
  // without grant access to the environment, and a grantor who is not an owner, since creation
  // changes the policy.
  const Case cases[] = {
      {&repo(), " ", {{"local", "reader"}}, "credential name is required"},
      {&repo(), "x", {}, "at least one credential grant is required"},
      {&reader, "x", {{"local", "reader"}}, "this device does not have grant access to local"},
      {&grantor,
       "x",
       {{"production", "reader"}},
       "only an owner can change the access policy; ask an owner to share this access"},
  };
  // One snapshot serves every row, so a row that wrote anything would also fail every later row.
  const auto before = Tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<AutomationCredentialResult> got =
        c.creator->CreateAutomationCredential(c.name, "", c.grants);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Err().Message(), c.error);
    EXPECT_EQ(Tree(), before);
  }
}

}  // namespace
}  // namespace quillsafe::store
