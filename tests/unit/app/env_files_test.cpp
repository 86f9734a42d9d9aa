/*
 * Unit tests for the env file helpers, most of them working in a fresh temporary directory. They
 * cover reading dotenv variables with their commented state and key order, deciding where a save
 * may go inside a project, replacing a file by writing a temporary file and renaming it at mode
 * 0600, normalizing seed modes and spotting sensitive keys. writeText and dirEntries set up raw
 * files and check that no temporary file is left behind. Table tests wrap each case in
 * SCOPED_TRACE so that a failure names its input.
 */
#include "app/env_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace quillsafe::app {
namespace {

using testutil::TempDir;

// Binary mode writes the text byte for byte with no newline translation. The stream is a
// temporary, so it is flushed and closed at the end of the statement, before the code under test
// reads the file.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// An unopenable directory yields an empty list rather than a failure. Names come in readdir order,
// unsorted, so exact comparisons suit only the single-entry directories these tests expect.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Order follows each key's last defining line. B is set on the second and last lines, so it moves
// behind A, C and D. A comment with no assignment yields no key, while "# C=off" yields C marked
// as commented.
TEST(ReadDotenvVariableInputsAndKeys, CommentedEntriesAndOrderByLastLine) {
  TempDir dir;
  const std::string path = dir.Join(".env");
  writeText(path,
            "# a plain comment\n"
            "B=1\n"
            "A=2\n"
            "# C=off\n"
            "export D=\"x y\"\n"
            "B=3\n");
  Result<DotenvInputs> read = readDotenvVariableInputsAndKeys(dir.Path(), path, false);
  ASSERT_TRUE(read) << read.Err().Message();
  EXPECT_THAT(read->order, testing::ElementsAre("A", "C", "D", "B"));
  // Four entries, not five: the repeated B collapses into one entry that holds its last value,
  // "3".
  ASSERT_EQ(read->inputs.size(), 4u);
  EXPECT_EQ(read->inputs.at("B").value, "3");
  // commented is an optional, so comparing with optional(false) checks that the flag was set, not
  // merely left empty.
  EXPECT_EQ(read->inputs.at("B").commented, std::optional<bool>(false));
  EXPECT_EQ(read->inputs.at("C").value, "off");
  EXPECT_EQ(read->inputs.at("C").commented, std::optional<bool>(true));
  EXPECT_EQ(read->inputs.at("D").value, "x y");
}

TEST(ReadDotenvVariableInputsAndKeys, MissingFileIsNotFound) {
  TempDir dir;
  Result<DotenvInputs> read =
      readDotenvVariableInputsAndKeys(dir.Path(), dir.Join("absent"), false);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.Err().Is(ErrorKind::NotFound));
  // The message carries the operating system's text, and the error kind is NotFound.
  EXPECT_THAT(read.Err().Message(), testing::HasSubstr("no such file or directory"));
}

TEST(ResolveEnvFileSavePath, Table) {
  TempDir dir;
  const std::string root = dir.Join("project");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  writeText(root + "/.env.real", "A=1\n");
  // The link target is relative, so .env.link points at the real file inside the project. Only the
  // link itself is what the save path must refuse.
  ASSERT_EQ(::symlink(".env.real", (root + "/.env.link").c_str()), 0);
  // out points at the temporary directory, which is the project's parent. out/outside.env
  // therefore looks inside the project by its text but lies outside it once the link is followed.
  ASSERT_EQ(::symlink(dir.Path().c_str(), (root + "/out").c_str()), 0);
  // The outside file exists, so the rejection of its absolute path comes from the containment rule
  // and not from a missing file.
  writeText(dir.Join("outside.env"), "");

  struct Case {
    std::string path;
    std::string want;  // the resolved path, or the error message
    bool ok;
  };
  // Relative paths join the root and collapse dot segments: "./sub/../.env.real" becomes
  // root/.env.real. The target file need not exist, as the .env case shows.
  const std::vector<Case> cases = {
      {".env", root + "/.env", true},
      {"sub/.env.staging", root + "/sub/.env.staging", true},
      {"./sub/../.env.real", root + "/.env.real", true},
      {root + "/.env", root + "/.env", true},
      {"../x", "env file save path \"../x\" must stay inside the project", false},
      {dir.Join("outside.env"),
       "env file save path \"" + dir.Join("outside.env") + "\" must stay inside the project",
       false},
      {"out/outside.env", "env file save path \"out/outside.env\" must stay inside the project",
       false},
      {".env.link", "refusing to write through symlinked env file \".env.link\"", false},
      {"sub", "env file save path \"sub\" is a directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = resolveEnvFileSavePath(root, c.path);
    if (c.ok) {
      ASSERT_TRUE(got) << got.Err().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.Err().Message(), c.want);
    }
  }
}

TEST(ResolveEnvFileSavePath, MissingParentIsAnError) {
  TempDir dir;
  // The file may be missing, but its parent directory must exist; the error names the missing
  // part.
  Result<std::string> got = resolveEnvFileSavePath(dir.Path(), "nope/.env");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.Err().Is(ErrorKind::NotFound));
  EXPECT_THAT(got.Err().Message(), testing::HasSubstr("nope"));
}

// writeEnvFileSave returns something false on success and true on failure, as both tests use it.
TEST(WriteEnvFileSave, ReplacesAtMode0600WithoutLeftovers) {
  TempDir dir;
  const std::string path = dir.Join(".env");
  writeText(path, "OLD=1\n");
  // The old file is 0644 so that the check below shows the saved file gets 0600 regardless of the
  // previous mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_FALSE(writeEnvFileSave(path, "NEW=\"a b\"\n"));
  Result<std::string> text = ReadFile(path);
  ASSERT_TRUE(text.Ok());
  EXPECT_EQ(*text, "NEW=\"a b\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only .env remains, so the temporary file was renamed into place rather than left next to it.
  EXPECT_THAT(dirEntries(dir.Path()), testing::ElementsAre(".env"));
}

TEST(WriteEnvFileSave, FailureLeavesNothingBehind) {
  TempDir dir;
  const std::string target = dir.Join("sub");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  // The extra file keeps the directory non-empty, which makes the final rename fail.
  writeText(target + "/keep", "x");
  // Renaming a file over a non-empty directory fails after the temporary file was written.
  EXPECT_TRUE(writeEnvFileSave(target, "A=1\n"));
  // Only sub remains: the temporary file was removed after the failed rename.
  EXPECT_THAT(dirEntries(dir.Path()), testing::ElementsAre("sub"));
}

// Input is trimmed and case-folded. Empty and "none" fall back to keys-only, and space or hyphen
// spellings of key(s)-only and non-sensitive are accepted.
TEST(NormalizeSeedMode, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"all", "all"},
      {" ALL ", "all"},
      {"", "keys-only"},
      {"none", "keys-only"},
      {"key only", "keys-only"},
      {"key-only", "keys-only"},
      {"Keys Only", "keys-only"},
      {"keys-only", "keys-only"},
      {"insensitive", "insensitive"},
      {"nonsensitive", "insensitive"},
      {"Non-Sensitive", "insensitive"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    Result<std::string> got = normalizeSeedMode(in);
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(*got, want);
  }
  Result<std::string> bad = normalizeSeedMode("some");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Err().Message(),
            "invalid seed mode \"some\"; use keys-only, non-sensitive, or all");
}

// Matching looks for fragments inside the key in any case, so KEYBOARD counts as sensitive because
// it contains KEY. The empty key does not.
TEST(LooksSensitiveSeedKey, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"API_KEY", true},       {"db_password", true}, {"GITHUB_TOKEN", true},
      {"client_secret", true}, {"PRIVATE_PEM", true}, {"KEYBOARD", true},
      {"DB_HOST", false},      {"APP_ENV", false},    {"", false},
  };
  for (const auto& [key, want] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(looksSensitiveSeedKey(key), want);
  }
}

}  // namespace
}  // namespace quillsafe::app
