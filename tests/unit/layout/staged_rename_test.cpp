/*
 * Exercises the rename marker kept beside an environment directory and the staged directory that
 * replaces it. The marker carries its from and to names through a file. Removing it again once it
 * is gone is not an error, and a malformed file fails to read. A staged tree moves into place only
 * when the target holds no file.
 */
#include "layout/staged_rename.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "layout/files.h"
#include "testing/temp_dir.h"

namespace quillsafe::layout {
namespace {

using testutil::TempDir;

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(RenameMarker, RoundTripsBesideTheDirectoryAndIsRemovedOnce) {
  TempDir tmp;
  const std::string dir = tmp.Join(".quillsafe/environments/prod");
  std::filesystem::create_directories(tmp.Join(".quillsafe/environments"));
  // The marker is a hidden file in the parent directory, named after the environment directory, so
  // replacing that directory does not remove it.
  EXPECT_EQ(renameMarkerPath(dir), tmp.Join(".quillsafe/environments/.prod.renaming"));
  EXPECT_TRUE(readRenameMarker(dir).Err().Is(ErrorKind::NotFound));

  ASSERT_FALSE(writeRenameMarker(dir, {"staging", "prod"}));
  Result<RenameMarker> marker = readRenameMarker(dir);
  ASSERT_TRUE(marker) << marker.Err().Message();
  EXPECT_EQ(marker->from, "staging");
  EXPECT_EQ(marker->to, "prod");

  ASSERT_FALSE(removeRenameMarker(dir));
  EXPECT_FALSE(std::filesystem::exists(renameMarkerPath(dir)));
  EXPECT_FALSE(removeRenameMarker(dir));

  // A from field that is a number instead of a string makes the read fail.
  writeText(renameMarkerPath(dir), "{\"from\": 1}");
  EXPECT_FALSE(readRenameMarker(dir));
}

// The staged tree takes the place of a missing directory or of one holding only empty
// directories; a file under the target refuses the move and stays where it is.
TEST(MoveStagedDirectory, ReplacesOnlyWhatHoldsNoFile) {
  TempDir tmp;
  const std::string dir = tmp.Join(".quillsafe/environments/prod");
  // Each pass rebuilds .quillsafe from scratch, so earlier passes leave nothing behind.
  for (const char* before : {"missing", "empty", "file"}) {
    SCOPED_TRACE(before);
    std::filesystem::remove_all(tmp.Join(".quillsafe"));
    std::filesystem::create_directories(tmp.Join(".quillsafe/environments"));
    if (std::string(before) != "missing") std::filesystem::create_directories(dir + "/values");
    if (std::string(before) == "file") writeText(dir + "/values/A.json", "left by hand");
    Result<std::string> staged = prepareStagedDirectory(dir);
    ASSERT_TRUE(staged) << staged.Err().Message();
    writeText(*staged + "/key.json", "new key");

    Error err = moveStagedDirectory(*staged, dir);
    // On refusal both the hand-written file and the staged tree are kept; on success the empty
    // values directory is gone and the staged path no longer exists.
    if (std::string(before) == "file") {
      EXPECT_TRUE(err);
      EXPECT_TRUE(std::filesystem::exists(dir + "/values/A.json"));
      EXPECT_TRUE(std::filesystem::exists(*staged + "/key.json"));
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(std::filesystem::exists(dir + "/key.json"));
      EXPECT_FALSE(std::filesystem::exists(dir + "/values"));
      EXPECT_FALSE(std::filesystem::exists(*staged));
    }
  }
}

}  // namespace
}  // namespace quillsafe::layout
