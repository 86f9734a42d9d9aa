// Project set-up on real scratch checkouts: the tree it writes, its modes and record forms, the
// identity and trust it leaves, and opening the project afterwards.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/ids.h"
#include "layout/names.h"
#include "layout/tree.h"
#include "manifest/manifest.h"
#include "platform/process.h"
#include "security/primitives.h"
#include "store/repository.h"
#include "unit/store/fixture.h"

namespace quillsafe::store {
namespace {

using testfixture::Files;
using testfixture::ScratchProject;

// Every file and directory under dir, relative to it, with its permission bits.
std::map<std::string, mode_t> modes(const std::string& dir) {
  // modes lists every entry under dir. lstat describes symlinks themselves rather than their
  // targets, directories get a trailing "/", and only the permission bits are kept.
  std::map<std::string, mode_t> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    std::string name = std::filesystem::relative(entry.path(), dir).string();
    if (S_ISDIR(st.st_mode)) name += "/";
    out[name] = st.st_mode & 07777;
  }
  return out;
}

// The file must hold exactly the indented form of the record it decodes to.
template <typename R>
R readExact(const std::string& path) {
  // A failed read or parse records a failure and returns a default R, so the test goes on.
  Result<std::string> text = ReadFile(path);
  EXPECT_TRUE(text.Ok()) << path;
  if (!text) return R{};
  Result<R> record = domain::ParseRecord<R>(*text);
  EXPECT_TRUE(record.Ok()) << path;
  if (!record) return R{};
  // Re-serializing the parsed record must give back the file byte for byte, which pins the file's
  // indentation and key order.
  EXPECT_EQ(*text, domain::WriteIndented(domain::ToJSON(*record))) << path;
  return *record;
}

// Each test starts from a freshly initialized git checkout named "fresh", with a fixed umask.
class SetupTest : public ::testing::Test {
 protected:
  // A 022 umask makes the expected 0644 and 0755 modes hold whatever the caller's umask is; the
  // old value is restored on destruction. project_ is declared first, so it exists when dir_ uses
  // its Base().
  SetupTest() : previousUmask_(::umask(022)), dir_(project_.Base() + "/fresh") {
    std::filesystem::create_directories(dir_);
    platform::ProcessSpec git;
    git.argv = {"git", "init", "-q", dir_};
    git.captureStdout = git.captureStderr = true;
    (void)platform::RunProcess(git);
  }
  ~SetupTest() override { ::umask(previousUmask_); }

  // Lists the keystore's entries, or nothing when it was never created.
  std::vector<std::string> storeFiles() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(project_.Keystore())) return out;
    for (const auto& entry : std::filesystem::directory_iterator(project_.Keystore()))
      out.push_back(entry.path().filename().string());
    return out;
  }

  ScratchProject project_;  // provides the keystore, HOME and a clean environment
  // The umask in force before the test, restored when the fixture is destroyed.
  mode_t previousUmask_;
  std::string dir_;
};

// With no options the project is named after its directory, has one local environment "default",
// and the new device is its only owner and policy signer.
TEST_F(SetupTest, DefaultsMakeOneLocalEnvironmentOwnedByTheNewDevice) {
  Result<Repository> made = store::Setup(dir_, {});
  ASSERT_TRUE(made.Ok()) << made.Err().Message();
  const Repository& repo = *made;
  const std::string id = repo.Manifest.id;
  const std::string device = repo.DeviceID();
  EXPECT_EQ(repo.Root, dir_);
  EXPECT_EQ(repo.ManifestPath, dir_ + "/.quillsafe/quillsafe.yaml");
  // The project id is 36 characters long.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(repo.Manifest.name, "fresh");
  EXPECT_EQ(repo.Manifest.activityMode, "minimal");
  ASSERT_EQ(repo.Manifest.environments.size(), 1u);
  EXPECT_EQ(repo.Manifest.environments.at("default").type, "local");
  EXPECT_EQ(repo.Identity.name, "Local device");
  EXPECT_EQ(repo.Identity.platform, layout::platformLabel());
  EXPECT_EQ(repo.Identity.trustedPolicySigners, std::vector<std::string>{device});
  EXPECT_EQ(repo.Identity.trustedPolicyVersion, 1);
  EXPECT_EQ(repo.KeyPath(), project_.Store().Path(id));

  // The stored identity trusts only itself, at version 1, and is registered to this checkout.
  Result<domain::LocalIdentityRecord> stored = project_.Store().Load(id);
  ASSERT_TRUE(stored.Ok()) << stored.Err().Message();
  EXPECT_EQ(stored->deviceId, device);
  EXPECT_EQ(stored->trustedPolicySigners, std::vector<std::string>{device});
  EXPECT_EQ(stored->trustedPolicyVersion, 1);
  auto entry = project_.Store().ProjectIdentity(id);
  ASSERT_TRUE(entry.Ok() && entry->has_value());
  EXPECT_EQ((*entry)->root, dir_);

  // The tree, its modes and nothing else.
  const std::string deviceFile = layout::idFileName(device);
  // The single event's file name is read from the directory rather than predicted.
  const std::vector<std::string> events = *layout::listJSONFiles(layout::eventsDir(dir_));
  ASSERT_EQ(events.size(), 1u);
  // Paths are relative to .quillsafe. The values and keys directories exist but are empty.
  const std::map<std::string, mode_t> want = {
      {"quillsafe.yaml", 0644},
      {"policy.json", 0644},
      {"devices/", 0755},
      {"devices/" + deviceFile, 0644},
      {"events/", 0755},
      {"events/" + events[0], 0644},
      {"environments/", 0755},
      {"environments/default/", 0755},
      {"environments/default/key.json", 0644},
      {"environments/default/access/", 0755},
      {"environments/default/access/" + deviceFile, 0644},
      {"environments/default/values/", 0755},
      {"environments/default/keys/", 0755},
  };
  EXPECT_EQ(modes(dir_ + "/.quillsafe"), want);
  EXPECT_TRUE(events[0].ends_with("000Z-environment.created-default.json")) << events[0];

  // The records in their file forms.
  Result<std::string> manifestText = ReadFile(repo.ManifestPath);
  ASSERT_TRUE(manifestText.Ok());
  // The manifest file is exactly what Format produces for the loaded manifest.
  EXPECT_EQ(*manifestText, manifest::Format(repo.Manifest));

  const auto policy = readExact<domain::Policy>(layout::policyPath(dir_));
  EXPECT_EQ(policy.schema, "quillsafe.policy.v1");
  EXPECT_EQ(policy.projectId, id);
  EXPECT_EQ(policy.version, 1);
  EXPECT_EQ(policy.owners, std::vector<std::string>{device});
  EXPECT_EQ(policy.deviceId, device);
  EXPECT_FALSE(policy.clientSig.empty());
  ASSERT_TRUE(policy.environments.has_value());
  ASSERT_EQ(policy.environments->size(), 1u);
  const domain::EnvironmentPolicy& roles = policy.environments->at("default");
  // The empty role lists are written out as empty arrays rather than omitted, and the search below
  // checks the file text itself.
  EXPECT_EQ(roles.readers, std::vector<std::string>{});
  EXPECT_EQ(roles.writers, std::vector<std::string>{});
  EXPECT_EQ(roles.grantors, std::vector<std::string>{});
  EXPECT_NE(ReadFile(layout::policyPath(dir_))->find("\"readers\": []"), std::string::npos);

  const auto deviceRecord = readExact<domain::DeviceRecord>(layout::devicePath(dir_, device));
  EXPECT_EQ(deviceRecord.schema, "quillsafe.device.v1");
  EXPECT_EQ(deviceRecord.id, device);
  EXPECT_EQ(deviceRecord.name, "Local device");
  const auto key =
      readExact<domain::EnvironmentKeyRecord>(layout::environmentKeyPath(dir_, "default"));
  EXPECT_EQ(key.environment, "default");
  EXPECT_EQ(key.version, 1);
  const auto grant =
      readExact<domain::AccessGrantRecord>(layout::accessGrantPath(dir_, "default", device));
  // The device grants the key to itself, and the grant names the key's fingerprint.
  EXPECT_EQ(grant.granteeDeviceId, device);
  EXPECT_EQ(grant.grantedByDeviceId, device);
  EXPECT_EQ(grant.envKeyFingerprint, key.fingerprint);
  const auto event = readExact<domain::Event>(layout::eventPath(dir_, events[0]));
  EXPECT_EQ(event.action, "environment.created");
  EXPECT_EQ(event.environment, "default");
  // The details hold only createdBy, nothing more.
  EXPECT_EQ(event.details,
            (std::map<std::string, domain::JSON>{{"createdBy", domain::JSON::String("setup")}}));
}

// Open finds the project root from a nested directory and loads the same device and project.
TEST_F(SetupTest, OpenFromASubdirectoryReadsTheNewProject) {
  Result<Repository> made = store::Setup(dir_, {});
  ASSERT_TRUE(made.Ok()) << made.Err().Message();
  const Repository& created = *made;
  std::filesystem::create_directories(dir_ + "/src/deep");
  Result<Repository> opened = Open(dir_ + "/src/deep");
  ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
  EXPECT_EQ(opened->Root, dir_);
  EXPECT_EQ(opened->DeviceID(), created.DeviceID());
  EXPECT_EQ(opened->Manifest.id, created.Manifest.id);

  Result<std::vector<domain::Event>> history = opened->History("", "", "", 0);
  ASSERT_TRUE(history.Ok()) << history.Err().Message();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].action, "environment.created");
  EXPECT_EQ((*history)[0].actorDeviceId, created.DeviceID());

  Result<domain::Policy> policy = opened->readPolicy();
  ASSERT_TRUE(policy.Ok()) << policy.Err().Message();
  EXPECT_EQ(policy->version, 1);
  Result<LoadedEnvironmentKey> key = opened->loadEnvironmentKey("default");
  ASSERT_TRUE(key.Ok()) << key.Err().Message();
  // The unwrapped key hashes to the fingerprint stored in its record.
  EXPECT_EQ(security::Fingerprint(key->key.view()), key->record.fingerprint);
  Result<EnvironmentKeyMetadata> metadata = opened->ReadEnvironmentKeyMetadata("default");
  ASSERT_TRUE(metadata.Ok()) << metadata.Err().Message();
  EXPECT_EQ(metadata->version, 1);
}

// The options list production before local, yet local is created first, so environments are made
// in name order.
TEST_F(SetupTest, EnvironmentsAreCreatedInNameOrder) {
  SetupOptions options;
  options.projectName = "shop";
  options.environments = {{"production", ""}, {"local", ""}};
  options.deviceName = "laptop";
  options.devicePlatform = "darwin-arm64";
  options.language = "php";
  options.framework = "laravel";
  options.packageManager = "composer";
  options.deployTarget = "forge";
  options.activityMode = "full";
  // A clock that moves one millisecond per reading orders the events as they were made.
  auto tick = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
  security::ScopedClock clock([&tick] { return tick += std::chrono::milliseconds(1); });
  Result<Repository> made = store::Setup(dir_, options);
  ASSERT_TRUE(made.Ok()) << made.Err().Message();
  Repository& repo = *made;

  EXPECT_EQ(repo.Manifest.name, "shop");
  EXPECT_EQ(repo.Manifest.language, "php");
  EXPECT_EQ(repo.Manifest.framework, "laravel");
  EXPECT_EQ(repo.Manifest.packageManager, "composer");
  EXPECT_EQ(repo.Manifest.deployTarget, "forge");
  EXPECT_EQ(repo.Manifest.activityMode, "full");
  EXPECT_EQ(repo.Manifest.environments.at("production").type, "production");
  EXPECT_EQ(repo.Manifest.environments.at("local").type, "local");
  EXPECT_EQ(repo.Identity.name, "laptop");
  EXPECT_EQ(repo.Identity.platform, "darwin-arm64");

  Result<std::vector<domain::Event>> history = repo.History("", "", "", 0);
  ASSERT_TRUE(history.Ok()) << history.Err().Message();
  ASSERT_EQ(history->size(), 2u);
  // History lists the newest event first, so production was created after local.
  EXPECT_EQ((*history)[0].environment, "production");  // newest first
  EXPECT_EQ((*history)[1].environment, "local");
  Result<LoadedEnvironmentKey> local = repo.loadEnvironmentKey("local");
  Result<LoadedEnvironmentKey> production = repo.loadEnvironmentKey("production");
  ASSERT_TRUE(local.Ok()) << local.Err().Message();
  ASSERT_TRUE(production.Ok()) << production.Err().Message();
  EXPECT_NE(local->record.fingerprint, production->record.fingerprint);
  // The key timestamps agree: local's key was made earlier.
  EXPECT_LT(local->record.createdAt, production->record.createdAt);
}

// Without force, setup is refused and nothing changes. With force it makes a new project id, a new
// device and a version-1 policy.
TEST_F(SetupTest, ExistingManifestNeedsForceWhichReplacesTheProject) {
  Result<Repository> madeFirst = store::Setup(dir_, {});
  ASSERT_TRUE(madeFirst.Ok()) << madeFirst.Err().Message();
  const Repository& first = *madeFirst;
  // A snapshot of every file in the checkout, so the refusal can be shown to write nothing.
  const auto before = Files(dir_);
  Result<Repository> again = store::Setup(dir_, {});
  ASSERT_FALSE(again.Ok());
  EXPECT_EQ(again.Err().Message(),
            "Quillsafe is already initialized; pass --force to replace the local manifest");
  EXPECT_EQ(Files(dir_), before);

  SetupOptions force;
  force.force = true;
  Result<Repository> madeSecond = store::Setup(dir_, force);
  ASSERT_TRUE(madeSecond.Ok()) << madeSecond.Err().Message();
  const Repository& second = *madeSecond;
  // The forced setup replaces both the project id and the device rather than reusing them.
  EXPECT_NE(second.Manifest.id, first.Manifest.id);
  EXPECT_NE(second.DeviceID(), first.DeviceID());
  Result<domain::Policy> policy = Repository(second).readPolicy();
  ASSERT_TRUE(policy.Ok()) << policy.Err().Message();
  EXPECT_EQ(policy->version, 1);
  EXPECT_EQ(policy->owners, std::vector<std::string>{second.DeviceID()});
  Result<Repository> opened = Open(dir_);
  ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
  EXPECT_EQ(opened->DeviceID(), second.DeviceID());
  EXPECT_TRUE(opened->loadEnvironmentKey("default").Ok());
}

TEST_F(SetupTest, RefusedEnvironmentsWriteNothing) {
  struct Case {
    std::vector<domain::Environment> environments;
    std::string message;
  };
  // The cases are a name that clashes with another after normalization, a name that resolves to an
  // unsafe path segment, and a name with a space.
  const Case cases[] = {
      {{{"Prod", ""}, {"prod", ""}},
       "environment \"prod\" conflicts with existing environment \"Prod\" after storage path "
       "normalization"},
      {{{"local", ""}, {"...", ""}},
       "environment name \"...\" resolves to unsafe path segment \"...\""},
      {{{"my env", ""}},
       "environment name \"my env\" may only contain letters, numbers, dots, dashes, and "
       "underscores"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto before = Files(dir_);
    SetupOptions options;
    options.environments = c.environments;
    Result<Repository> repo = store::Setup(dir_, options);
    ASSERT_FALSE(repo.Ok());
    EXPECT_EQ(repo.Err().Message(), c.message);
    EXPECT_EQ(Files(dir_), before);
    // The state directory and the keystore stay empty, so no partial project is left behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/.quillsafe"));
    EXPECT_TRUE(storeFiles().empty());
  }
}

TEST_F(SetupTest, SymlinkedStateDirectoryIsRefused) {
  std::filesystem::create_directories(project_.Base() + "/elsewhere");
  // .quillsafe is a symlink to a directory outside the checkout.
  std::filesystem::create_directory_symlink(project_.Base() + "/elsewhere", dir_ + "/.quillsafe");
  Result<Repository> repo = store::Setup(dir_, {});
  ASSERT_FALSE(repo.Ok());
  EXPECT_EQ(repo.Err().Message(),
            "refusing to use symlinked Quillsafe state path " + dir_ + "/.quillsafe");
  // Nothing is written through the link, and no identity is stored.
  EXPECT_TRUE(std::filesystem::is_empty(project_.Base() + "/elsewhere"));
  EXPECT_TRUE(storeFiles().empty());
}

}  // namespace
}  // namespace quillsafe::store
