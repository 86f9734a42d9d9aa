// What a crafted checkout can make the built binary do: files a teammate with commit access
// planted (links, FIFOs, devices, huge or replayed records, terminal control text) must be
// refused with a clear message, and nothing may be read from outside the project, written or
// pushed on the way.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"
#include "testing/temp_dir.h"

namespace quillsafe {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testutil::ChildResult;
using testutil::ReadAll;
using testutil::WriteText;

// snapshot is every file under dir (links not followed) with its content, or "-> target" for a
// link, so that a test can show that a refused command changed nothing.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string name = fs::relative(it->path(), dir).string();
    if (name.starts_with(".git/") || name == ".git") continue;
    if (it->is_symlink()) {
      out[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[name] = ReadAll(it->path().string());
    } else {
      out[name] = "<special>";
    }
  }
  return out;
}

class HostileCheckout : public testutil::ProjectTest {
 protected:
  HostileCheckout() : ProjectTest({.environments = "local,staging"}) {}

  std::string store(const std::string& name) const { return Path(".quillsafe/" + name); }
};

// The compact UTC stamp of backup names for now + offset seconds (20260101T093000Z).
std::string backupStamp(int offset) {
  const time_t t = ::time(nullptr) + offset;
  struct tm utc {};
  ::gmtime_r(&t, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &utc);
  return out;
}

TEST_F(HostileCheckout, BackupsWithinOneSecondNeverReplaceAnEarlierOne) {
  WriteText(Path(".env"), "A=1\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  // Earlier backups of every second the pulls below may run in.
  std::map<std::string, std::string> planted;
  for (int offset = -1; offset <= 5; ++offset) {
    const std::string name = Path(".env.out.quillsafe-backup-" + backupStamp(offset));
    WriteText(name, "EARLIER=" + std::to_string(offset) + "\n");
    planted[name] = ReadAll(name);
  }
  std::vector<std::string> backups;
  for (const std::string old : {"OLD=first\n", "OLD=second\n"}) {
    WriteText(Path(".env.out"), old);
    ChildResult pull = Run({"env", "pull", "--env", "local", "--file", ".env.out", "--replace"});
    ASSERT_EQ(pull.status, 0) << pull.err;
    const std::size_t at = pull.out.find("Backup: ");
    ASSERT_NE(at, std::string::npos) << pull.out;
    const std::string backup = pull.out.substr(at + 8, pull.out.find('\n', at) - at - 8);
    EXPECT_EQ(ReadAll(backup), old);
    backups.push_back(backup);
  }
  EXPECT_NE(backups[0], backups[1]);
  EXPECT_THAT(backups[0], testing::MatchesRegex(".*-[0-9]+"));
  for (const auto& [name, content] : planted)
    EXPECT_EQ(ReadAll(name), content) << name;
}

// Kinds of planted file that stand where the program expects a regular one.
enum class Odd { LinkOut, LinkDevZero, Fifo, Directory, Huge };

// plant replaces whatever is at path with the odd file; outside is a file outside the project.
void plant(const std::string& path, Odd odd, const std::string& outside) {
  fs::remove_all(path);
  switch (odd) {
    case Odd::LinkOut:
      fs::create_symlink(outside, path);
      break;
    case Odd::LinkDevZero:
      fs::create_symlink("/dev/zero", path);
      break;
    case Odd::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Odd::Directory:
      fs::create_directory(path);
      break;
    case Odd::Huge: {
      // 100 MiB, sparse: the size is what counts.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t{100} << 20), 0);
      ::close(fd);
      break;
    }
  }
}

TEST_F(HostileCheckout, DotenvInputTheCheckoutPicksMustBeARegularFileInsideTheProject) {
  const std::string outside = dir_.Join("credentials");
  WriteText(outside, "AWS_SECRET_ACCESS_KEY=victim-cloud-key\n");
  struct Case {
    Odd odd;
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const std::string linkOut =
      "Error: refusing to read dotenv file \".env\" through a link leaving the project\n";
  const std::string notRegular = "Error: dotenv file \".env\" is not a regular file\n";
  const Case cases[] = {
      {Odd::LinkOut, {"env", "push", "--env", "local"}, linkOut},
      {Odd::LinkDevZero, {"env", "push", "--env", "local"}, linkOut},
      {Odd::Fifo, {"env", "push", "--env", "local"}, notRegular},
      {Odd::Directory, {"env", "push", "--env", "local"}, notRegular},
      {Odd::Fifo, {"env", "push", "--env", "local", "--file", ".env"}, notRegular},
      {Odd::Fifo, {"validate", "--env", "local", "--file", ".env"}, notRegular},
      // A path the user types is the user's choice.
      {Odd::LinkOut, {"env", "push", "--env", "local", "--file", ".env"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + std::to_string(int(c.odd)));
    ASSERT_NO_FATAL_FAILURE(plant(Path(".env"), c.odd, outside));
    const auto before = snapshot(root_);
    ChildResult run = Run(c.args);
    ASSERT_FALSE(run.timedOut);
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.error);
    EXPECT_EQ(snapshot(root_), before);
  }
}

TEST(HostileSetup, TheDetectedDotenvSeedMustNotLeaveTheProject) {
  testutil::TempDir dir;
  const std::string root = dir.Join("project");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  testutil::ChildOptions options;
  options.cwd = root;
  options.env = {{"NO_COLOR", "1"},
                 {"QUILLSAFE_KEYSTORE", dir.Join("keystore")},
                 {"HOME", dir.Path()},
                 {"QUILLSAFE_CI_TOKEN", std::nullopt}};
  ASSERT_EQ(testutil::RunChild("/usr/bin/git", {"git", "init", "-q"}, options).status, 0);
  WriteText(dir.Join("credentials"), "AWS_SECRET_ACCESS_KEY=victim-cloud-key\n");
  fs::create_symlink(dir.Join("credentials"), root + "/.env");
  ChildResult run = testutil::RunQuillsafe(
      {"setup", "--name", "demo", "--device-name", "test", "--seed-dotenv", "--json"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("refusing to read dotenv file \".env\" through a link leaving "
                                 "the project"));
  EXPECT_FALSE(fs::exists(root + "/.quillsafe/environments"));
}

TEST_F(HostileCheckout, StoreFilesThatAreLinksOrNoRegularFilesAreRefusedAtOnce) {
  WriteText(Path(".env"), "A=alpha\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  const std::string outside = dir_.Join("outside.txt");
  WriteText(outside, "victim-private-bytes\n");
  const std::string value = store("environments/local/values/A.json");
  const std::string key = store("environments/local/key.json");
  const std::string meta = store("environments/local/keys/A.json");
  const std::string policy = store("policy.json");
  struct Case {
    std::string path;
    Odd odd;
    std::string error;
  };
  const Case cases[] = {
      {value, Odd::Fifo, value + " is not a regular file"},
      {value, Odd::Huge, value + " is larger than the limit of 16777216 bytes"},
      {value, Odd::LinkDevZero, "refusing to use symlinked Quillsafe state path " + value},
      {key, Odd::LinkDevZero, "refusing to use symlinked Quillsafe state path " + key},
      {key, Odd::Fifo, key + " is not a regular file"},
      {key, Odd::Directory, key + " is not a regular file"},
      {meta, Odd::LinkDevZero, "refusing to use symlinked Quillsafe state path " + meta},
      {meta, Odd::Huge, meta + " is larger than the limit of 16777216 bytes"},
      {policy, Odd::LinkOut, "refusing to use symlinked Quillsafe state path " + policy},
      {policy, Odd::Fifo, policy + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(int(c.odd)));
    const std::string saved = ReadAll(c.path);
    ASSERT_NO_FATAL_FAILURE(plant(c.path, c.odd, outside));
    testutil::ChildOptions options = options_;
    options.timeout = std::chrono::milliseconds(10000);
    ChildResult run =
        testutil::RunQuillsafe({"env", "pull", "--env", "local", "--file", "out.env"}, options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.error));
    EXPECT_THAT(run.err, Not(HasSubstr("victim")));
    EXPECT_FALSE(fs::exists(Path("out.env")));
    fs::remove_all(c.path);
    WriteText(c.path, saved);
  }
}

TEST_F(HostileCheckout, ParseErrorsNeverQuoteTheFileTheyFailedOn) {
  WriteText(Path(".env"), "A=alpha\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  WriteText(store("policy.json"), "secret-bytes-of-a-planted-file");
  ChildResult run = Run({"env", "pull", "--env", "local", "--dry-run"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("invalid JSON: "));
  EXPECT_THAT(run.err, Not(HasSubstr("secret")));
}

TEST_F(HostileCheckout, SchemaFilesThatAreLinksOrFifosAreRefused) {
  WriteText(Path(".env"), "A=alpha\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  const std::string schema = store("schema.yaml");
  for (Odd odd : {Odd::LinkDevZero, Odd::Fifo, Odd::Huge}) {
    SCOPED_TRACE(int(odd));
    ASSERT_NO_FATAL_FAILURE(plant(schema, odd, ""));
    testutil::ChildOptions options = options_;
    options.timeout = std::chrono::milliseconds(10000);
    ChildResult run = testutil::RunQuillsafe({"validate", "--env", "local"}, options);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(schema));
  }
}

TEST_F(HostileCheckout, AnUnsignedPlantedKeyRecordIsNeverSignedByAPush) {
  WriteText(Path(".env"), "A=alpha\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  const std::string signedRecord = ReadAll(store("environments/local/keys/A.json"));
  const std::string projectId =
      signedRecord.substr(signedRecord.find("\"projectId\": \"") + 14, 36);
  const std::string planted =
      "{\n  \"schema\": \"quillsafe.environment-key-metadata.v1\",\n  \"projectId\": \"" +
      projectId +
      "\",\n  \"environment\": \"local\",\n  \"key\": \"NEW\",\n  \"status\": \"active\",\n"
      "  \"position\": -7,\n  \"createdByDeviceId\": \"dev_attacker\",\n"
      "  \"createdAt\": \"2020-01-01T00:00:00Z\"\n}\n";
  WriteText(store("environments/local/keys/NEW.json"), planted);
  WriteText(Path(".env"), "A=alpha\nNEW=fresh\n");
  const auto before = snapshot(root_);
  ChildResult run = Run({"env", "push", "--env", "local"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: key metadata NEW is missing a valid signature\n");
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(HostileCheckout, StrictRunAsksForPresenceBeforeComparingWithAProtectedEnvironment) {
  WriteText(Path(".env.staging"), "TOKEN=staging-secret\n");
  ASSERT_EQ(Run({"env", "push", "--env", "staging"}).status, 0);
  WriteText(Path(".env"), "TOKEN=local\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  WriteText(store("schema.yaml"), "TOKEN:\n  - different_from:staging\n");
  ChildResult run = Run({"env", "run", "--env", "local", "--strict", "--", "echo", "ran"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: protected environment \"staging\" requires local user confirmation for "
            "env.run; run from an interactive terminal or use a scoped QUILLSAFE_CI_TOKEN "
            "automation credential\n");
}

TEST_F(HostileCheckout, StrictRunFailuresShowSchemaTextWithoutTerminalControls) {
  WriteText(Path(".env"), "TOKEN=local\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  WriteText(store("schema.yaml"), "TOKEN:\n  - regex:^\x1b]0;pwned\x07$\n");
  ChildResult run = Run({"env", "run", "--env", "local", "--strict", "--", "echo", "ran"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("TOKEN: "));
  EXPECT_THAT(run.out, Not(HasSubstr("\x1b")));
  EXPECT_THAT(run.out, Not(HasSubstr("\x07")));
  EXPECT_THAT(run.out, Not(HasSubstr("ran")));
}

TEST_F(HostileCheckout, AnOlderSignedValueCopiedBackIsRefused) {
  WriteText(Path(".env"), "PASSWORD=old\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  const std::string value = store("environments/local/values/PASSWORD.json");
  const std::string old = ReadAll(value);
  WriteText(Path(".env"), "PASSWORD=rotated\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);
  // The hostile commit undoes the rotation with the old, validly signed record.
  WriteText(value, old);
  const auto before = snapshot(root_);
  const std::string refused =
      "Error: value PASSWORD version 1 is older than version 2 already read or written on this "
      "device\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"env", "pull", "--env", "local", "--file", "out.env"},
        std::vector<std::string>{"env", "push", "--env", "local"},
        std::vector<std::string>{"env", "run", "--env", "local", "--", "printenv", "PASSWORD"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ChildResult run = Run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, refused);
    EXPECT_EQ(snapshot(root_), before);
  }
}

}  // namespace
}  // namespace quillsafe
