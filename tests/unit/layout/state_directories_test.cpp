#include "layout/state_directories.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "layout/files.h"
#include "testing/temp_dir.h"

namespace quillsafe::layout {
namespace {

namespace fs = std::filesystem;

// A state directory that was made, then replaced by a link behind the layer's back.
class StateDirectoriesTest : public ::testing::Test {
 protected:
  StateDirectoriesTest() : dir_(tmp_.Join("project/.quillsafe/environments/local/values")) {}

  void replaceWithLink() {
    fs::remove_all(dir_);
    fs::create_directory_symlink(tmp_.Path(), dir_);
  }

  std::string refusal() const { return "refusing to use symlinked Quillsafe state path " + dir_; }

  testutil::TempDir tmp_;
  std::string dir_;
};

TEST_F(StateDirectoriesTest, WithoutAScopeEveryCallChecksAgain) {
  ASSERT_FALSE(ensureStateDirectory(dir_));
  EXPECT_TRUE(fs::is_directory(dir_));
  replaceWithLink();
  EXPECT_EQ(ensureStateDirectory(dir_).Message(), refusal());
  EXPECT_EQ(ensureQuillsafeStatePath(dir_ + "/A.json").Message(), refusal());
}

// Within one scope a directory is checked once; the next command (scope) checks it again, and
// removing a tree through the layer forgets what was checked at once.
TEST_F(StateDirectoriesTest, AScopeRemembersUntilItEndsOrATreeIsRemoved) {
  {
    const StateDirectoryMemo command;
    {
      const StateDirectoryMemo nested;
      ASSERT_FALSE(ensureStateDirectory(dir_));
    }
    replaceWithLink();
    EXPECT_FALSE(ensureStateDirectory(dir_));  // the outer scope still remembers
    ASSERT_FALSE(removeTree(tmp_.Join("project/.quillsafe/environments/other")));
    EXPECT_EQ(ensureStateDirectory(dir_).Message(), refusal());
  }
  const StateDirectoryMemo next;
  EXPECT_EQ(ensureStateDirectory(dir_).Message(), refusal());
  EXPECT_EQ(ensureQuillsafeStatePath(dir_ + "/A.json").Message(), refusal());
}

// A directory removed through the layer is made again by the next call.
TEST_F(StateDirectoriesTest, ARemovedDirectoryIsMadeAgain) {
  const StateDirectoryMemo command;
  ASSERT_FALSE(ensureStateDirectory(dir_));
  ASSERT_FALSE(removeTree(tmp_.Join("project/.quillsafe/environments/local")));
  ASSERT_FALSE(ensureStateDirectory(dir_));
  EXPECT_TRUE(fs::is_directory(dir_));
  ASSERT_FALSE(writeJSONAtomic(dir_ + "/A.json", domain::JSON::Object(), kPrivateFileMode));
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/A.json"));
}

}  // namespace
}  // namespace quillsafe::layout
