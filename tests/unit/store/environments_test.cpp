// Environments on projects made by Setup: creating (idempotent, storage-path conflicts),
// deleting, layouts, and renaming with everything the environment holds carried over, or
// nothing written at all.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/json.h"
#include "domain/records.h"
#include "manifest/manifest.h"
#include "security/identities.h"
#include "store/repository.h"
#include "unit/store/fixture.h"
#include "unit/store/values_fixture.h"

namespace quillsafe::store {
namespace {

namespace fs = std::filesystem;
using testfixture::Files;
using testfixture::ValuesTest;
using Keys = std::vector<std::string>;

// Tests creating, deleting, laying out and renaming environments on a ValuesTest project,
// comparing the state directory before and after each refusal to show it writes nothing. The
// helpers read event counts, the policy and key positions back through the repository. reader
// builds a second device by hand: it writes the device record, makes the device env's only reader
// in a re-signed policy, and writes an access grant from env's key. as opens the project under any
// such identity, so rename can also be checked from a non-owner's side.
class EnvironmentsTest : public ValuesTest {
 public:
  // An empty key and a limit of 0 count every event of one action in env; 0 is also returned on
  // failure, so the count check fails too.
  std::size_t events(std::string_view env, std::string_view action) {
    Result<std::vector<domain::Event>> history = repo().History(env, "", action, 0);
    EXPECT_TRUE(history.Ok()) << history.Err().Message();
    return history ? history->size() : 0;
  }

  // Maps each file under the state directory to its content, so whole snapshots compare with one
  // EXPECT_EQ.
  std::map<std::string, std::string> tree() { return Files(repo().stateDir()); }

  domain::Policy policy() {
    Result<domain::Policy> p = repo().readPolicy();
    EXPECT_TRUE(p.Ok()) << p.Err().Message();
    return p ? *p : domain::Policy{};
  }

  // -1 stands for a missing or unreadable record, a value no expectation here uses, so such a key
  // fails its check.
  std::int64_t position(std::string_view env, std::string_view key) {
    Result<std::optional<domain::EnvironmentKeyMetadataRecord>> meta =
        repo().readKeyMetadata(env, key);
    EXPECT_TRUE(meta.Ok() && meta->has_value()) << key;
    return meta.Ok() && meta->has_value() ? (*meta)->position : -1;
  }

  // reader makes a device that reads env: its record, a policy entry and a grant of env's key.
  // The returned repository sees the manifest as it is now.
  domain::LocalIdentityRecord reader(const std::string& env) {
    Result<security::NewIdentity> made =
        security::NewDeviceIdentity(repo().Manifest.id, "reader", "linux-amd64");
    EXPECT_TRUE(made.Ok());
    EXPECT_FALSE(repo().writeDevice(made->device));
    domain::Policy p = policy();
    (*p.environments)[env].readers = Keys{made->identity.deviceId};
    // The owner signs the edited policy; an empty Error means it was written.
    EXPECT_FALSE(repo().signAndWritePolicy(p));
    // The environment's DEK and key record are both needed to make the new device's access grant.
    Result<security::SecretBytes> wrapping = repo().loadEnvironmentDEK(env);
    Result<domain::EnvironmentKeyRecord> key = repo().readEnvironmentKey(env);
    EXPECT_TRUE(wrapping.Ok() && key.Ok());
    // The grant is made by the owner's identity for the new device's record.
    Result<domain::AccessGrantRecord> grant = security::NewAccessGrant(
        repo().Manifest.id, env, *wrapping, repo().Identity, made->device, *key);
    EXPECT_TRUE(grant.Ok());
    EXPECT_FALSE(repo().writeAccessGrant(env, *grant));
    // The returned identity trusts only the owner as a policy signer, and the owner signed the
    // policy above.
    made->identity.trustedPolicySigners = {repo().DeviceID()};
    return made->identity;
  }

  Repository as(const domain::LocalIdentityRecord& identity) {
    // The repository is built with no store and an empty last argument, unlike the fixture's own
    // repository.
    return Repository(repo().Root, repo().ManifestPath, repo().Manifest, identity, std::nullopt,
                      "");
  }
};

TEST_F(EnvironmentsTest, CreateExistingChangesNothing) {
  const auto before = tree();
  // Creating local again under a different type succeeds with created false. The stored type is
  // kept, and neither files nor events are added.
  Result<EnvironmentResult> again = repo().CreateEnvironment("local", "custom");
  ASSERT_TRUE(again.Ok()) << again.Err().Message();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->environment.name, "local");
  EXPECT_EQ(again->environment.type, "local");  // the stored type, not the one asked for
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(events("local", "environment.created"), 1u);  // set-up's only
}

TEST_F(EnvironmentsTest, CreateMakesAReadableEnvironment) {
  struct Case {
    std::string name, type, wantType;
  };
  // An empty type defaults to the environment's name, so staging gets type staging; an explicit
  // type is kept.
  const Case cases[] = {{"staging", "", "staging"}, {"qa", "preview", "preview"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<EnvironmentResult> made = repo().CreateEnvironment(c.name, c.type);
    ASSERT_TRUE(made.Ok()) << made.Err().Message();
    EXPECT_TRUE(made->created);
    EXPECT_EQ(made->environment.type, c.wantType);
    // The result serialises to exactly this indented JSON, with the environment before the created
    // flag.
    EXPECT_EQ(domain::WriteIndented(ToJSON(*made)),
              "{\n  \"environment\": {\n    \"name\": \"" + c.name + "\",\n    \"type\": \"" +
                  c.wantType + "\"\n  },\n  \"created\": true\n}\n");
    Result<domain::ProjectManifest> saved = manifest::readManifest(repo().ManifestPath);
    ASSERT_TRUE(saved.Ok());
    EXPECT_EQ(saved->environments.at(c.name).type, c.wantType);
    EXPECT_TRUE(policy().environments->contains(c.name));
    EXPECT_TRUE(repo().loadEnvironmentKey(c.name).Ok());
    // A value is written and read back, proving the new environment's key is usable at once.
    ASSERT_TRUE(repo().PutVariables(c.name, {{"A", "1"}}, {"", false}).Ok());
    EXPECT_EQ(repo().ReadVariables(c.name)->at("A").value, "1");
    Result<std::vector<domain::Event>> created =
        repo().History(c.name, "", "environment.created", 0);
    ASSERT_TRUE(created.Ok() && created->size() == 1);
    EXPECT_EQ(domain::WriteIndented((*created)[0].details.at("type")), "\"" + c.wantType + "\"\n");
  }

  // A name with the same storage directory is refused, naming both, and nothing is written.
  const auto before = tree();
  // The names differ only in case. The refusal leaves the in-memory manifest without the name, as
  // well as the files unchanged.
  Result<EnvironmentResult> clash = repo().CreateEnvironment("Staging", "");
  EXPECT_EQ(failure(clash),
            "environment \"Staging\" conflicts with existing environment \"staging\" after "
            "storage path normalization");
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(repo().Manifest.environments.contains("Staging"));
}

TEST_F(EnvironmentsTest, DeleteRemovesAllButTheLast) {
  ASSERT_TRUE(repo().PutVariables("local", {{"A", "1"}}, {"", false}).Ok());
  ASSERT_TRUE(repo().PutVariables("production", {{"B", "2"}}, {"", false}).Ok());
  // production has a directory once it holds a value, so its removal below can be seen.
  const std::string dir = repo().environmentDir("production");
  ASSERT_TRUE(fs::exists(dir));

  // An empty Error means success. The directory, the policy entry and the manifest entry all go,
  // local keeps its values, and one environment.deleted event is logged under the old name.
  ASSERT_FALSE(repo().DeleteEnvironment("production"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(policy().environments->contains("production"));
  EXPECT_TRUE(policy().environments->contains("local"));
  EXPECT_FALSE(manifest::readManifest(repo().ManifestPath)->environments.contains("production"));
  EXPECT_EQ(repo().ReadVariables("local")->at("A").value, "1");
  EXPECT_EQ(events("production", "environment.deleted"), 1u);

  const auto before = tree();
  // With one environment left, deletion is refused. A second delete of production now reports it
  // missing, and neither call writes.
  Error last = repo().DeleteEnvironment("local");
  EXPECT_EQ(last.Message(), "cannot delete the last environment");
  EXPECT_EQ(repo().DeleteEnvironment("production").Message(),
            "environment \"production\" was not found");
  EXPECT_EQ(tree(), before);
}

TEST_F(EnvironmentsTest, GenerateLayoutNumbersTheListAndResetsTheRest) {
  ASSERT_TRUE(repo().PutVariables("local", {{"B", "1"}, {"C", "2"}, {"D", "3"}}, {"", false}).Ok());
  // A position is 1000 times the 1-based place in the list, and the empty entry still takes place
  // 2. So A gets 1000 and B gets 3000, A gets metadata without a value, and unlisted C and D drop
  // to 0.
  ASSERT_FALSE(repo().GenerateLayout("local", {"A", "", "B"}));
  EXPECT_EQ(position("local", "A"), 1000);  // created for the layout, without a value
  EXPECT_EQ(position("local", "B"), 3000);
  EXPECT_EQ(position("local", "C"), 0);
  EXPECT_EQ(position("local", "D"), 0);
  // keyMetadataOrder lists only the positioned keys, A then B; C and D at 0 are left out.
  Result<std::vector<std::string>> order = repo().keyMetadataOrder("local");
  ASSERT_TRUE(order.Ok()) << order.Err().Message();
  EXPECT_EQ(*order, (Keys{"A", "B"}));

  // A repeated key ends at its last place; a bad key stops the layout before any write.
  ASSERT_FALSE(repo().GenerateLayout("local", {"C", "D", "C"}));
  EXPECT_EQ(position("local", "C"), 3000);
  EXPECT_EQ(position("local", "D"), 2000);
  EXPECT_EQ(position("local", "A"), 0);
  // The bad key comes after a valid one, yet nothing is written, so the whole list is checked
  // before any write.
  const auto before = tree();
  EXPECT_EQ(repo().GenerateLayout("local", {"A", "1BAD"}).Message(),
            "variable key \"1BAD\" cannot be written to a dotenv file");
  EXPECT_EQ(tree(), before);
}

TEST_F(EnvironmentsTest, AddLayoutKeyHasNoValue) {
  ASSERT_TRUE(repo().PutVariables("local", {{"A", "1"}}, {"", false}).Ok());
  // NEW_KEY is added after A at 2000 and appears in the order. ReadVariables does not return it
  // because it has no value.
  ASSERT_FALSE(repo().AddLayoutKey("local", "NEW_KEY"));
  EXPECT_EQ(position("local", "NEW_KEY"), 2000);
  EXPECT_EQ(*repo().keyMetadataOrder("local"), (Keys{"A", "NEW_KEY"}));
  Result<std::map<std::string, domain::Variable>> read = repo().ReadVariables("local");
  ASSERT_TRUE(read.Ok()) << read.Err().Message();
  EXPECT_EQ(read->size(), 1u);
  EXPECT_FALSE(read->contains("NEW_KEY"));
  // Adding it again keeps its place.
  ASSERT_FALSE(repo().AddLayoutKey("local", "NEW_KEY"));
  EXPECT_EQ(position("local", "NEW_KEY"), 2000);
}

TEST_F(EnvironmentsTest, RenameCarriesEverythingOver) {
  ASSERT_TRUE(repo().PutVariables("local", {{"A", "1"}, {"B", "two"}}, {"", false}).Ok());
  ASSERT_TRUE(repo().PutVariables("local", {{"A", "one"}}, {"", false}).Ok());  // version 2
  ASSERT_FALSE(repo().SetVariableNote("local", "A", "rotate monthly"));
  ASSERT_FALSE(repo().UpdateVariableCommented("local", "B", true, "").Err());
  // The callback returns an empty Error to accept its edit of B's annotations.
  ASSERT_FALSE(repo().updateKeyMetadata("local", "B", [](domain::EnvironmentKeyMetadataRecord& r) {
    r.annotations["owner"] = {"string", "ops", std::nullopt, std::nullopt};
    return Error{};
  }));
  // A reader is added before the rename, so its policy entry and access grant must be carried over
  // too.
  const domain::LocalIdentityRecord readerId = reader("local");
  // The old directory and type are captured before the rename, so afterwards the directory's
  // removal and the type kept in the manifest can be checked.
  const std::string oldDir = repo().environmentDir("local");
  const std::string oldType = repo().Manifest.environments.at("local").type;

  ASSERT_FALSE(repo().RenameEnvironment("local", "dev", "clearer name"));

  EXPECT_FALSE(fs::exists(oldDir));
  Result<domain::ProjectManifest> saved = manifest::readManifest(repo().ManifestPath);
  ASSERT_TRUE(saved.Ok());
  EXPECT_FALSE(saved->environments.contains("local"));
  EXPECT_EQ(saved->environments.at("dev").type, oldType);
  const domain::Policy p = policy();
  EXPECT_FALSE(p.environments->contains("local"));
  // The reader list moves to the new name unchanged.
  EXPECT_EQ(p.environments->at("dev").readers, Keys{readerId.deviceId});

  // The owner and the reader both read every value, note, status and annotation.
  const domain::LocalIdentityRecord owner = repo().Identity;
  // The reader can only read here if its grant and its place in the policy both moved with the
  // rename.
  for (const domain::LocalIdentityRecord* id : {&owner, &readerId}) {
    Repository r = as(*id);
    Result<std::map<std::string, domain::Variable>> read = r.ReadVariables("dev");
    ASSERT_TRUE(read.Ok()) << read.Err().Message();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ(read->at("A").value, "one");
    EXPECT_EQ(read->at("A").note, "rotate monthly");
    EXPECT_EQ(read->at("B").value, "two");
    EXPECT_TRUE(read->at("B").commented);
    EXPECT_EQ(read->at("B").annotations.at("owner").stringValue, "ops");
  }
  // A keeps version 2 under the new name.
  EXPECT_EQ(readRecord(valueFile("dev", "A")).version, 2);
  // The rename event is logged under the new name, with from, to and reason in its details.
  Result<std::vector<domain::Event>> renamed = repo().History("dev", "", "environment.renamed", 0);
  ASSERT_TRUE(renamed.Ok() && renamed->size() == 1);
  const auto& details = (*renamed)[0].details;
  EXPECT_EQ(details.at("from"), domain::JSON::String("local"));
  EXPECT_EQ(details.at("to"), domain::JSON::String("dev"));
  EXPECT_EQ(details.at("reason"), domain::JSON::String("clearer name"));

  // Onto an existing name: refused, nothing written.
  const auto before = tree();
  // An exact existing name and a name that clashes only in case get different messages.
  EXPECT_EQ(repo().RenameEnvironment("dev", "production", "").Message(),
            "environment \"production\" already exists");
  EXPECT_EQ(repo().RenameEnvironment("dev", "Production", "").Message(),
            "environment \"Production\" conflicts with existing environment \"production\" after "
            "storage path normalization");
  EXPECT_EQ(tree(), before);
}

TEST_F(EnvironmentsTest, RenameWithATamperedValueWritesNothing) {
  ASSERT_TRUE(repo().PutVariables("local", {{"A", "1"}, {"B", "2"}}, {"", false}).Ok());
  domain::ValueRecord record = readRecord(valueFile("local", "B"));
  // The last ciphertext character flips between A and B, which changes it whatever it was.
  record.secret.ciphertext.back() = record.secret.ciphertext.back() == 'A' ? 'B' : 'A';
  writeRecord(valueFile("local", "B"), record);

  const auto before = tree();
  const auto manifestBefore = repo().Manifest.environments;
  // B's signature failure leaves both the files and the in-memory manifest as they were.
  EXPECT_EQ(repo().RenameEnvironment("local", "dev", "").Message(),
            "value B has an invalid device signature");
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(repo().Manifest.environments.size(), manifestBefore.size());
  EXPECT_TRUE(repo().Manifest.environments.contains("local"));
}

TEST_F(EnvironmentsTest, RenameRefusedBeforeAnyWrite) {
  // An environment whose directory was never made, and a target directory that already holds
  // files: both stop the rename with the tree and the manifest as they were.
  repo().Manifest.environments["ghost"] = {"ghost", "custom"};
  // ghost is saved to the manifest without a directory or key file.
  ASSERT_FALSE(repo().SaveManifest());
  // A file is placed in dev's value directory before dev exists, so dev's directory is not empty.
  const std::string stale = repo().valuePath("dev", "OLD");
  fs::create_directories(fs::path(stale).parent_path());
  { std::ofstream(stale) << "{}"; }

  struct Case {
    std::string from, to, error;
  };
  // ghost fails opening its missing key file; local to dev fails because dev's directory already
  // holds files.
  const Case cases[] = {
      {"ghost", "spirit",
       "open " + repo().environmentKeyPath("ghost") + ": no such file or directory"},
      {"local", "dev", "environment \"dev\" already has files in .quillsafe/environments/dev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // Each row takes its own snapshot and checks that the source name is still in the manifest.
    const auto before = tree();
    const auto manifestBefore = repo().Manifest.environments;
    EXPECT_EQ(repo().RenameEnvironment(c.from, c.to, "").Message(), c.error);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(repo().Manifest.environments.size(), manifestBefore.size());
    EXPECT_TRUE(repo().Manifest.environments.contains(c.from));
  }
}

}  // namespace
}  // namespace quillsafe::store
