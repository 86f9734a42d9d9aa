// Finding and opening a project: the walk up to the manifest, the manifest checks, the
// identity of the process (local, or an automation credential), the moved-checkout check, and
// the clean-up of identities whose checkout is gone.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/records.h"
#include "layout/tree.h"
#include "manifest/manifest.h"
#include "security/identity_store.h"
#include "store/credential_token.h"
#include "store/repository.h"
#include "testing/temp_dir.h"
#include "unit/store/fixture.h"

namespace quillsafe::store {
namespace {

namespace fs = std::filesystem;
using testfixture::Files;
using testfixture::kProjectId;
using testfixture::ScratchProject;
using testutil::ScopedEnv;

// Creates the parent directories, then writes the text. The temporary ofstream flushes and closes
// at the end of the statement. Failures are not reported.
void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(FindRoot, WalksUpFromDirectoriesAndFiles) {
  ScratchProject project;
  const std::string root = project.Root();
  fs::create_directories(root + "/src/deep");
  writeText(root + "/src/deep/main.go", "package main\n");
  // The last start path has "./" and "../" in it. It still gives the same root string, so FindRoot
  // returns a normalized root.
  for (const std::string& start : {root, root + "/src", root + "/src/deep",
                                   root + "/src/deep/main.go", root + "/src/./deep/../deep"}) {
    SCOPED_TRACE(start);
    Result<FoundRoot> found = FindRoot(start);
    ASSERT_TRUE(found.Ok()) << found.Err().Message();
    EXPECT_EQ(found->root, root);
    EXPECT_EQ(found->manifestPath, root + "/.quillsafe/quillsafe.yaml");
  }
}

TEST(FindRoot, EmptyStartIsTheWorkingDirectory) {
  ScratchProject project;
  fs::create_directories(project.Root() + "/sub");
  const fs::path saved = fs::current_path();
  fs::current_path(project.Root() + "/sub");
  Result<FoundRoot> found = FindRoot("");
  // The working directory is restored before any ASSERT can return early, so later tests don't run
  // from inside a removed scratch directory.
  fs::current_path(saved);
  ASSERT_TRUE(found.Ok()) << found.Err().Message();
  EXPECT_EQ(found->root, project.Root());
}

TEST(FindRoot, TakesTheYmlSpellingAndStopsAtTheFileSystemRoot) {
  testutil::TempDir dir;
  // The temp path is made canonical so the expected strings have no links or relative parts to
  // compare against.
  const std::string base = fs::canonical(dir.Path()).string();
  // The ".yml" spelling is accepted and returned as the manifest path as given.
  writeText(base + "/app/.quillsafe/quillsafe.yml", "id: x\n");
  Result<FoundRoot> found = FindRoot(base + "/app");
  ASSERT_TRUE(found.Ok()) << found.Err().Message();
  EXPECT_EQ(found->manifestPath, base + "/app/.quillsafe/quillsafe.yml");

  fs::create_directories(base + "/none/below");
  // Nothing above "none/below" holds a manifest, so the walk ends at the file-system root and
  // reports the setup hint.
  found = FindRoot(base + "/none/below");
  ASSERT_FALSE(found.Ok());
  EXPECT_EQ(found.Err().Message(), "no Quillsafe manifest found; run `quillsafe setup` first");
}

TEST(OpenProject, RefusesBadManifests) {
  struct Case {
    std::string name;
    domain::ProjectManifest manifest;
    std::string message;
  };
  domain::ProjectManifest noId = manifest::New("", "scratch", {{"local", ""}});
  // "Prod" and "prod" normalize to the same storage path. The error names the later entry as the
  // conflict with the earlier one.
  domain::ProjectManifest colliding =
      manifest::New(kProjectId, "scratch", {{"Prod", ""}, {"prod", ""}});
  domain::ProjectManifest unsafe = manifest::New(kProjectId, "scratch", {{"..", ""}});
  const Case cases[] = {
      {"no id", noId, "Quillsafe manifest is missing an id"},
      {"colliding", colliding,
       "environment \"prod\" conflicts with existing environment \"Prod\" after storage path "
       "normalization"},
      {"unsafe segment", unsafe, "environment name \"..\" resolves to unsafe path segment \"..\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchProject project;
    // An owner identity exists, so the refusals come from the manifest and not from a missing
    // identity.
    project.Owner();
    ASSERT_FALSE(manifest::writeManifest(layout::manifestPath(project.Root()), c.manifest));
    const auto before = Files(project.Base());
    // OpenProject and Open must both refuse with the same message, and neither may write anything
    // under the base directory.
    for (auto open : {&OpenProject, &Open}) {
      Result<Repository> repo = open(project.Root());
      ASSERT_FALSE(repo.Ok());
      EXPECT_EQ(repo.Err().Message(), c.message);
    }
    EXPECT_EQ(Files(project.Base()), before);
  }
}

TEST(OpenProject, RefusesASymlinkedStateDirectory) {
  ScratchProject project;
  ScratchProject elsewhere;
  fs::remove_all(project.Root() + "/.quillsafe");
  // The link points at another project's valid state directory. It is refused because it is a
  // link, whatever it points to.
  fs::create_directory_symlink(elsewhere.Root() + "/.quillsafe", project.Root() + "/.quillsafe");
  for (auto open : {&OpenProject, &Open}) {
    Result<Repository> repo = open(project.Root());
    ASSERT_FALSE(repo.Ok());
    EXPECT_EQ(repo.Err().Message(),
              "refusing to use symlinked Quillsafe state path " + project.Root() + "/.quillsafe");
  }
}

TEST(OpenProject, HasNoIdentity) {
  ScratchProject project;
  project.Owner();
  // Starting from the .quillsafe directory still finds the project root. OpenProject loads no
  // identity, yet KeyPath() still gives the store path for the project id.
  Result<Repository> repo = OpenProject(project.Root() + "/.quillsafe");
  ASSERT_TRUE(repo.Ok()) << repo.Err().Message();
  EXPECT_EQ(repo->Root, project.Root());
  EXPECT_TRUE(repo->DeviceID().empty());
  EXPECT_TRUE(repo->identityPath().empty());
  EXPECT_FALSE(repo->UsesAutomationCredential());
  EXPECT_EQ(repo->KeyPath(), project.Store().Path(kProjectId));
}

TEST(Open, FromASubdirectoryWithTheLocalIdentity) {
  // Environments are given as name/type pairs, and "qa" has an explicit type.
  ScratchProject project({{"staging", ""}, {"Local", ""}, {"qa", "production"}});
  security::NewIdentity owner = project.Owner();
  fs::create_directories(project.Root() + "/web/assets");
  Result<Repository> repo = Open(project.Root() + "/web/assets");
  ASSERT_TRUE(repo.Ok()) << repo.Err().Message();
  EXPECT_EQ(repo->Root, project.Root());
  EXPECT_EQ(repo->ManifestPath, project.Root() + "/.quillsafe/quillsafe.yaml");
  EXPECT_EQ(repo->Manifest.id, kProjectId);
  EXPECT_EQ(repo->DeviceID(), owner.identity.deviceId);
  EXPECT_EQ(repo->KeyPath(), project.Store().Path(kProjectId));
  EXPECT_FALSE(repo->UsesAutomationCredential());

  std::vector<std::string> names, types;
  for (const domain::Environment& env : repo->Environments()) {
    names.push_back(env.name);
    types.push_back(env.type);
  }
  // The names come back sorted, not in manifest order. An empty type comes out as the lower-cased
  // name ("Local" gives "local"), while qa keeps its given "production".
  EXPECT_EQ(names, (std::vector<std::string>{"Local", "qa", "staging"}));
  EXPECT_EQ(types, (std::vector<std::string>{"local", "production", "staging"}));
}

TEST(Open, WithoutALocalIdentity) {
  ScratchProject project;
  // Owner() is never called, so no local identity exists for the project.
  const auto before = Files(project.Base());
  Result<Repository> repo = Open(project.Root());
  ASSERT_FALSE(repo.Ok());
  EXPECT_EQ(repo.Err().Message(), "this device has no local Quillsafe identity for project " +
                                      kProjectId +
                                      "; run `quillsafe device join` or `quillsafe setup`");
  EXPECT_EQ(Files(project.Base()), before);
}

TEST(Open, AMovedCheckoutMustJoinAgain) {
  ScratchProject project;
  security::NewIdentity owner = project.Owner();
  const std::string moved = project.Base() + "/moved";
  // The registry entry still names the original root, so opening from the new path must fail and
  // name both paths.
  fs::rename(project.Root(), moved);
  const auto before = Files(project.Base());
  Result<Repository> repo = Open(moved);
  ASSERT_FALSE(repo.Ok());
  EXPECT_EQ(repo.Err().Message(), "local identity for project " + kProjectId +
                                      " is registered to " + project.Root() + ", not " + moved +
                                      "; run `quillsafe device join` for this checkout");
  EXPECT_EQ(Files(project.Base()), before);  // the registry still names the old checkout

  // Reached through a link, the same checkout opens.
  fs::rename(moved, project.Root());
  fs::create_directory_symlink(project.Root(), project.Base() + "/alias");
  // The link, with a trailing slash, resolves to the registered root, so the identity matches.
  repo = Open(project.Base() + "/alias/");
  ASSERT_TRUE(repo.Ok()) << repo.Err().Message();
  EXPECT_EQ(repo->DeviceID(), owner.identity.deviceId);
}

TEST(Open, RefreshesTheRegistryEntry) {
  ScratchProject project;
  security::NewIdentity owner = project.NewDevice("owner");
  security::IdentityStore store = project.Store();
  // The identity is saved but has no registry entry, so this Open has to create one.
  ASSERT_FALSE(store.Save(owner.identity));  // saved, never registered
  ASSERT_TRUE(Open(project.Root()).Ok());
  Result<std::optional<domain::IdentityRegistryEntry>> entry = store.ProjectIdentity(kProjectId);
  ASSERT_TRUE(entry.Ok() && entry->has_value());
  // The new entry records the checkout root, the manifest's project name and the device id.
  EXPECT_EQ((*entry)->root, project.Root());
  EXPECT_EQ((*entry)->projectName, "scratch");
  EXPECT_EQ((*entry)->deviceId, owner.identity.deviceId);

  // An entry that is already current is not rewritten; a renamed project is recorded.
  const auto before = Files(project.Keystore());
  ASSERT_TRUE(Open(project.Root()).Ok());
  // A second Open with nothing changed leaves the keystore byte for byte as it was.
  EXPECT_EQ(Files(project.Keystore()), before);
  domain::ProjectManifest renamed = project.Manifest();
  renamed.name = "renamed";
  ASSERT_FALSE(manifest::writeManifest(layout::manifestPath(project.Root()), renamed));
  // Changing only the manifest name is enough for Open to rewrite the entry's projectName.
  ASSERT_TRUE(Open(project.Root()).Ok());
  entry = store.ProjectIdentity(kProjectId);
  ASSERT_TRUE(entry.Ok() && entry->has_value());
  EXPECT_EQ((*entry)->projectName, "renamed");
}

TEST(Open, AutomationCredentialFromTheEnvironment) {
  ScratchProject project;
  security::NewIdentity owner = project.Owner();
  security::NewIdentity bot = project.NewDevice("bot");
  // The token is built by hand around the bot identity, then encoded into the text the variable
  // carries.
  AutomationCredentialToken token;
  token.schema = std::string(kCredentialTokenSchema);
  token.version = 1;
  token.projectId = kProjectId;
  token.deviceId = bot.identity.deviceId;
  token.identity = bot.identity;
  const std::string text = encodeAutomationCredentialToken(token);

  {
    // A value of only spaces counts as unset, and Open falls back to the owner's registered
    // identity.
    ScopedEnv blank("QUILLSAFE_CI_TOKEN", "   ");
    Result<Repository> repo = Open(project.Root());
    ASSERT_TRUE(repo.Ok()) << repo.Err().Message();
    EXPECT_EQ(repo->DeviceID(), owner.identity.deviceId);
  }
  {
    // A trailing newline on the token is accepted.
    ScopedEnv set("QUILLSAFE_CI_TOKEN", text + "\n");
    // The token's identity is used even from a checkout the local identity is not registered
    // to, and nothing is registered for it.
    const std::string moved = project.Base() + "/ci-checkout";
    fs::rename(project.Root(), moved);
    const auto before = Files(project.Base());
    Result<Repository> repo = Open(moved);
    ASSERT_TRUE(repo.Ok()) << repo.Err().Message();
    EXPECT_EQ(repo->DeviceID(), bot.identity.deviceId);
    EXPECT_TRUE(repo->UsesAutomationCredential());
    // With a token, KeyPath() reports the variable's name instead of an identity-file path.
    EXPECT_EQ(repo->KeyPath(), "QUILLSAFE_CI_TOKEN");
    EXPECT_EQ(Files(project.Base()), before);
    // The checkout is moved back because the remaining blocks open project.Root().
    fs::rename(moved, project.Root());
  }
  {
    // Text that fails base64 decoding is reported with the variable name and the decoder's
    // message. Open does not fall back to the local identity.
    ScopedEnv bad("QUILLSAFE_CI_TOKEN", "quillsafe_credential_%%");
    Result<Repository> repo = Open(project.Root());
    ASSERT_FALSE(repo.Ok());
    EXPECT_EQ(repo.Err().Message(),
              "decode QUILLSAFE_CI_TOKEN: illegal base64 data at input byte 0");
  }
  {
    // The token and its identity both get the new project id. The only mismatch left is with this
    // checkout's manifest id.
    token.projectId = token.identity.projectId = "another-project";
    ScopedEnv foreign("QUILLSAFE_CI_TOKEN", encodeAutomationCredentialToken(token));
    Result<Repository> repo = Open(project.Root());
    ASSERT_FALSE(repo.Ok());
    EXPECT_EQ(repo.Err().Message(), "QUILLSAFE_CI_TOKEN project id does not match this project");
  }
}

class CleanupTest : public ::testing::Test {
 protected:
  // register adds a registry entry for a project id at root, with an identity file.
  void add(const std::string& projectId, const std::string& name, const std::string& root) {
    // Creates a new identity for projectId, saves its file, and registers it at root. The same
    // name is passed to NewDeviceIdentity and as the registry's second argument.
    Result<security::NewIdentity> made = security::NewDeviceIdentity(projectId, name, "linux");
    ASSERT_TRUE(made.Ok());
    security::IdentityStore store = project_.Store();
    ASSERT_FALSE(store.Save(made->identity));
    ASSERT_FALSE(store.RegisterProjectIdentity(made->identity, name, root));
  }

  // Renders each entry as "projectId: reason", so a single vector comparison checks which entries
  // there are, their reasons and their order.
  std::vector<std::string> ids(const std::vector<LocalIdentityCleanupEntry>& entries) {
    std::vector<std::string> out;
    for (const LocalIdentityCleanupEntry& e : entries)
      out.push_back(e.projectId + ": " + e.reason);
    return out;
  }

  ScratchProject project_;
};

TEST_F(CleanupTest, FindsAndRemovesOrphans) {
  const std::string base = project_.Base();
  add(kProjectId, "a-live", project_.Root());
  add("p-gone", "b-gone", base + "/gone");
  writeText(base + "/file", "x");
  add("p-file", "c-file", base + "/file");
  fs::create_directories(base + "/bare");
  add("p-bare", "d-bare", base + "/bare");
  // This path resolves to the live project, whose manifest id is kProjectId, not p-other.
  add("p-other", "e-other", project_.Root() + "/../project/.");  // the live project's manifest
  // A 70000-byte junk manifest is in neither list below, and p-broken is kept, so a manifest that
  // exists but cannot be read does not make its entry an orphan.
  writeText(base + "/broken/.quillsafe/quillsafe.yaml", std::string(70000, 'x') + "\n");
  add("p-broken", "f-broken", base + "/broken");
  // The orphans are listed in the order they were added. a-live, registered at the live root, is
  // not among them.
  const std::vector<std::string> orphans = {
      "p-gone: repo path does not exist", "p-file: repo path is not a directory",
      "p-bare: Quillsafe manifest is missing",
      "p-other: repo path belongs to a different Quillsafe project"};

  const auto before = Files(base);
  // A dry run lists the same orphans and the registry path, removes nothing and changes no file.
  Result<LocalIdentityCleanupResult> dry = CleanupOrphanedLocalIdentities(true);
  ASSERT_TRUE(dry.Ok()) << dry.Err().Message();
  EXPECT_TRUE(dry->dryRun);
  EXPECT_EQ(dry->registry, project_.Keystore() + "/identity-registry.json");
  EXPECT_EQ(ids(dry->orphaned), orphans);
  EXPECT_TRUE(dry->removed.empty());
  EXPECT_EQ(Files(base), before);

  Result<LocalIdentityCleanupResult> run = CleanupOrphanedLocalIdentities(false);
  ASSERT_TRUE(run.Ok()) << run.Err().Message();
  // The real run removes exactly the entries the dry run listed, in the same order.
  EXPECT_EQ(ids(run->removed), orphans);
  Result<std::vector<domain::IdentityRegistryEntry>> left =
      project_.Store().ListProjectIdentities();
  ASSERT_TRUE(left.Ok());
  std::vector<std::string> kept;
  for (const auto& entry : *left)
    kept.push_back(entry.projectId);
  EXPECT_EQ(kept, (std::vector<std::string>{kProjectId, "p-broken"}));
  // The identity file of a removed entry is deleted along with the registry entry, while the live
  // project's identity still loads.
  EXPECT_FALSE(project_.Store().Load("p-gone").Ok());
  EXPECT_TRUE(project_.Store().Load(kProjectId).Ok());

  domain::JSON json = ToJSON(*run);
  ASSERT_NE(json.Find("dryRun"), nullptr);
  // The JSON form carries dryRun as false and all four removed entries.
  EXPECT_FALSE(json.Find("dryRun")->BoolValue());
  EXPECT_EQ(json.Find("removed")->Items().size(), 4u);
}

TEST_F(CleanupTest, ADeletionErrorStopsTheRun) {
  add("p-gone", "", project_.Base() + "/gone");
  // A directory where the identity file should be cannot be unlinked.
  const std::string identityFile = project_.Store().Path("p-gone");
  fs::remove(identityFile);
  fs::create_directories(identityFile + "/inside");
  Result<LocalIdentityCleanupResult> run = CleanupOrphanedLocalIdentities(false);
  ASSERT_FALSE(run.Ok());
  // The failure is returned as the run's error, naming the project id and the path that could not
  // be removed.
  EXPECT_EQ(run.Err().Message(),
            "delete local identity for p-gone: remove " + identityFile + ": is a directory");
}

}  // namespace
}  // namespace quillsafe::store
