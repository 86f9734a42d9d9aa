// What a crafted checkout can make the built binary do: files a teammate with commit access
// planted (links, FIFOs, devices, huge or replayed records, terminal control text) must be
// refused with a clear message, and nothing may be read from outside the project, written or
// pushed on the way.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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
[[maybe_unused]] std::map<std::string, std::string> snapshot(const std::string& dir) {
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

}  // namespace
}  // namespace quillsafe
