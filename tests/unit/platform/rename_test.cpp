/*
 * Tests ExchangePaths, which swaps two existing directory entries together with everything inside
 * them. Its Result holds false when the file system cannot exchange entries. A missing entry is a
 * NotFound error that names it and leaves the other entry untouched.
 */
#include "platform/rename.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillsafe::platform {
namespace {

using testutil::ReadAll;
using testutil::WriteText;

TEST(ExchangePaths, SwapsTwoDirectoriesWithEverythingInThem) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir.Join("old"));
  std::filesystem::create_directories(dir.Join("new/values"));
  WriteText(dir.Join("old/key.json"), "old key");
  WriteText(dir.Join("new/key.json"), "new key");
  WriteText(dir.Join("new/values/A.json"), "a");
  Result<bool> swapped = ExchangePaths(dir.Join("new"), dir.Join("old"));
  // The Result converts to true when it holds a value; the value itself says whether the swap took
  // place.
  ASSERT_TRUE(swapped) << swapped.Err().Message();
  if (!*swapped) GTEST_SKIP() << "this file system cannot exchange entries";
  EXPECT_EQ(ReadAll(dir.Join("old/key.json")), "new key");
  EXPECT_EQ(ReadAll(dir.Join("old/values/A.json")), "a");
  EXPECT_EQ(ReadAll(dir.Join("new/key.json")), "old key");
}

TEST(ExchangePaths, AMissingEntryIsAnErrorNamingIt) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir.Join("present"));
  WriteText(dir.Join("present/x"), "x");
  Result<bool> swapped = ExchangePaths(dir.Join("absent"), dir.Join("present"));
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.Err().Is(ErrorKind::NotFound));
  EXPECT_NE(swapped.Err().Message().find("absent"), std::string::npos);
  // The present entry is read again to show that a failed exchange leaves it as it was.
  EXPECT_EQ(ReadAll(dir.Join("present/x")), "x");
}

}  // namespace
}  // namespace quillsafe::platform
