/*
 * Exercises the file layer: plain and size-limited reads, reads relative to an open directory,
 * whole-file replacement, write batches and prepared files. It also covers recursive directory
 * creation. Each test works in its own `TempDir`. `listDir` and `modeOf` read back what is left on
 * disk. A live `WriteBatch` stages every atomic write; reads made through the same layer see the
 * staged content, and nothing reaches the target paths until the outer batch commits.
 */
#include "base/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quillsafe {
namespace {

using testutil::TempDir;

// Sorted so that assertions do not depend on the order in which the directory is listed.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // A failed `stat` yields 0, which no expected mode equals. The mask keeps the permission bits
  // together with the setuid, setgid and sticky bits.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(ReadFile, MissingFileIsNotFound) {
  TempDir tmp;
  Result<std::string> got = ReadFile(tmp.Join("absent"));
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(got.Err().Is(ErrorKind::NotFound));
  EXPECT_EQ(got.Err().Message(), "open " + tmp.Join("absent") + ": no such file or directory");

  // Reading a directory fails too, but with a kind other than `NotFound`, so callers can tell
  // "absent" from "unreadable".
  Result<std::string> dir = ReadFile(tmp.Path());
  ASSERT_FALSE(dir.Ok());
  EXPECT_FALSE(dir.Err().Is(ErrorKind::NotFound));
}

TEST(ReadRegularFile, RefusesLinksOddFilesAndFilesOverTheLimit) {
  TempDir tmp;
  const std::string file = tmp.Join("file");
  std::ofstream(file) << "12345";
  std::filesystem::create_symlink(file, tmp.Join("link"));
  std::filesystem::create_symlink("/dev/zero", tmp.Join("zero"));
  ASSERT_EQ(::mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(tmp.Join("dir"));
  struct Case {
    std::string name;
    std::size_t limit;
    bool follow;
    std::string want;  // the content, or the error message
    bool ok;
  };
  // A limit equal to the size passes, and one byte less fails. Links are refused unless `follow`
  // is set. A followed link to a device, a FIFO and a directory are all rejected as not regular
  // files.
  const Case cases[] = {
      {"file", 5, false, "12345", true},
      {"file", 4, false, tmp.Join("file") + " is larger than the limit of 4 bytes", false},
      {"link", 5, false, "refusing to read symlinked file " + tmp.Join("link"), false},
      {"link", 5, true, "12345", true},
      {"zero", 5, false, "refusing to read symlinked file " + tmp.Join("zero"), false},
      {"zero", 5, true, tmp.Join("zero") + " is not a regular file", false},
      {"fifo", 5, false, tmp.Join("fifo") + " is not a regular file", false},
      {"dir", 5, false, tmp.Join("dir") + " is not a regular file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.follow ? " followed" : ""));
    Result<std::string> got = ReadRegularFile(tmp.Join(c.name), c.limit, c.follow);
    ASSERT_EQ(got.Ok(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.Err().Message(), c.want);
  }
  // With the default arguments, a missing file still reports `NotFound`.
  Result<std::string> missing = ReadRegularFile(tmp.Join("absent"));
  ASSERT_FALSE(missing.Ok());
  EXPECT_TRUE(missing.Err().Is(ErrorKind::NotFound));
}

// Looked up in an open directory, a file gets the same refusals and messages, with its path.
TEST(ReadRegularFile, InAnOpenDirectoryAsByPath) {
  TempDir tmp;
  std::ofstream(tmp.Join("file")) << "12345";
  std::filesystem::create_symlink(tmp.Join("file"), tmp.Join("link"));
  ASSERT_EQ(::mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
  const int dir = OpenDirectory(tmp.Path());
  ASSERT_GE(dir, 0);
  // Each name is read with a limit that passes and one that fails. The reads from the open
  // directory must match the reads by path in both outcome and message.
  for (const char* name : {"file", "link", "fifo", "absent"}) {
    SCOPED_TRACE(name);
    for (std::size_t limit : {5, 4}) {
      Result<std::string> byPath = ReadRegularFile(tmp.Join(name), limit);
      Result<std::string> in = ReadRegularFileIn(dir, tmp.Join(name), limit);
      ASSERT_EQ(in.Ok(), byPath.Ok());
      EXPECT_EQ(in.Ok() ? *in : in.Err().Message(), byPath.Ok() ? *byPath : byPath.Err().Message());
    }
  }
  CloseDirectory(dir);
  // A linked directory is not opened: its reads go by path, through the caller's checks.
  std::filesystem::create_directory_symlink(tmp.Path(), tmp.Join("linked"));
  // -1 stands for "no open directory". `ReadRegularFileIn` then falls back to reading by the full
  // path.
  EXPECT_EQ(OpenDirectory(tmp.Join("linked")), -1);
  EXPECT_EQ(*ReadRegularFileIn(-1, tmp.Join("file")), "12345");
}

// Whole content at every size around the reads' edges, including files whose size the system
// reports as 0 (the kernel's own) and the limit at exactly the size.
TEST(ReadRegularFile, ReadsWholeFilesOfAnySize) {
  TempDir tmp;
  // The sizes sit on both sides of 16384, so reads that end exactly at, just before and just past
  // that boundary are all covered.
  for (std::size_t size : {0, 1, 16383, 16384, 16385, 100000}) {
    SCOPED_TRACE(size);
    std::string content(size, 'a');
    for (std::size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>('a' + i % 26);
    const std::string path = tmp.Join("f" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << content;
    Result<std::string> got = ReadRegularFile(path, size);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, content);
    if (size > 0) {
      // The limit is inclusive: a file of n bytes passes with limit n and fails with n-1.
      EXPECT_FALSE(ReadRegularFile(path, size - 1).Ok());
    }
  }
  // Files under /proc report a size of 0 yet have content, so reading must continue to the end
  // rather than trust the reported size.
  Result<std::string> status = ReadRegularFile("/proc/self/status");
  ASSERT_TRUE(status.Ok()) << status.Err().Message();
  EXPECT_NE(status->find("Umask:"), std::string::npos);
}

// The two ways of replacing a file whole: flushed to disk, and left to the system to flush.
// Readers see the same of both.
struct Replacer {
  // Both functions take the same arguments, so each test below runs once per entry in
  // `kReplacers`.
  const char* name;
  Error (*write)(const std::string& path, std::string_view data, mode_t mode);
};
const Replacer kReplacers[] = {
    {"WriteFileAtomic", [](const std::string& path, std::string_view data,
                           mode_t mode) { return WriteFileAtomic(path, data, mode); }},
    {"ReplaceFile", ReplaceFile},
};

TEST(ReplacingAFile, ReplacesContentAndMode) {
  for (const Replacer& replacer : kReplacers) {
    SCOPED_TRACE(replacer.name);
    TempDir tmp;
    std::string path = tmp.Join("data.json");
    std::ofstream(path) << std::string(100000, 'o');
    ::chmod(path.c_str(), 0644);
    // The data is 12 bytes with an embedded NUL, which shows the write is binary and not cut at
    // the first zero byte.
    const std::string data = std::string("new\0content\n", 12);
    // An `Error` is true only when it holds a failure, so `ASSERT_FALSE` means the write
    // succeeded.
    ASSERT_FALSE(replacer.write(path, data, 0600));
    EXPECT_EQ(*ReadFile(path), data);
    // The file had mode 0644. After the write it must have 0600, so the requested mode replaces
    // the old one.
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_THAT(listDir(tmp.Path()), testing::ElementsAre("data.json"));

    ASSERT_FALSE(replacer.write(path, "", 0644));
    EXPECT_EQ(*ReadFile(path), "");
    EXPECT_EQ(modeOf(path), 0644u);
  }
}

TEST(ReplacingAFile, FailureLeavesNoTemporaryFile) {
  for (const Replacer& replacer : kReplacers) {
    SCOPED_TRACE(replacer.name);
    TempDir tmp;
    // A non-empty directory where the file should go: the rename fails.
    std::string path = tmp.Join("target");
    ASSERT_TRUE(std::filesystem::create_directory(path));
    std::ofstream(path + "/inside") << "kept";
    Error err = replacer.write(path, "data", 0600);
    ASSERT_TRUE(err);
    // The temporary file is a dot-prefixed name with a numeric suffix in the target's own
    // directory, and the failing rename names both paths.
    EXPECT_THAT(err.Message(), testing::MatchesRegex("rename .*/\\..*\\.[0-9]+ " + path + ": .*"));
    EXPECT_THAT(listDir(tmp.Path()), testing::ElementsAre("target"));
    EXPECT_EQ(*ReadFile(path + "/inside"), "kept");

    // A missing parent directory is reported as `NotFound` rather than as a failed rename.
    Error noDir = replacer.write(tmp.Join("absent/file"), "data", 0600);
    ASSERT_TRUE(noDir);
    EXPECT_TRUE(noDir.Is(ErrorKind::NotFound));
  }
}

// Readers inside the batch see what it wrote; the disk sees it only once it is committed, and
// every temporary file is gone either way.
TEST(WriteBatch, StagesWritesUntilCommitAndReadsThemBack) {
  // Within a batch, reads give back the latest staged content and apply the size limit to it.
  // `StagedFileNames` lists staged files under a directory prefix, and a trailing slash is
  // accepted. A nested batch joins the outer one, so its `Commit` puts nothing on disk.
  TempDir tmp;
  const std::string kept = tmp.Join("kept.json");
  const std::string added = tmp.Join("added.json");
  std::ofstream(kept) << "old";
  {
    WriteBatch batch;
    ASSERT_FALSE(WriteFileAtomic(kept, "first", 0644));
    ASSERT_FALSE(WriteFileAtomic(kept, "second", 0644));  // the later write replaces the first
    ASSERT_FALSE(WriteFileAtomic(added, "new", 0600));
    EXPECT_EQ(*ReadFile(kept), "second");
    EXPECT_EQ(*ReadRegularFile(added), "new");
    EXPECT_EQ(ReadRegularFile(added, 2).Err().Message(),
              added + " is larger than the limit of 2 bytes");
    std::vector<std::string> staged = StagedFileNames(tmp.Path() + "/");
    std::sort(staged.begin(), staged.end());
    EXPECT_THAT(staged, testing::ElementsAre("added.json", "kept.json"));
    EXPECT_TRUE(StagedFileNames(tmp.Join("other")).empty());
    {
      WriteBatch inner;  // joins the outer batch
      ASSERT_FALSE(WriteFileAtomic(tmp.Join("inner.json"), "inner", 0644));
      ASSERT_FALSE(inner.Commit());
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.Join("inner.json")));
    std::ifstream onDisk(kept);
    // The stream is read directly, not through `ReadFile`, because `ReadFile` would see the staged
    // content instead of the disk.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(onDisk), {}), "old");
    EXPECT_FALSE(std::filesystem::exists(added));

    ASSERT_FALSE(batch.Commit());
    // After the commit, all three files are in place, including the nested batch's file. No
    // temporary names remain.
    EXPECT_THAT(listDir(tmp.Path()), testing::ElementsAre("added.json", "inner.json", "kept.json"));
    EXPECT_EQ(modeOf(added), 0600u);
    // Committed, the batch is over: a later write happens at once.
    ASSERT_FALSE(WriteFileAtomic(kept, "after", 0644));
    std::ifstream after(kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), "after");
  }
  EXPECT_EQ(*ReadFile(kept), "after");
  EXPECT_EQ(*ReadFile(added), "new");
  EXPECT_EQ(*ReadFile(tmp.Join("inner.json")), "inner");
}

TEST(WriteBatch, UncommittedBatchWritesNothing) {
  TempDir tmp;
  std::ofstream(tmp.Join("kept.json")) << "old";
  {
    WriteBatch batch;
    ASSERT_FALSE(WriteFileAtomic(tmp.Join("kept.json"), "new", 0644));
    ASSERT_FALSE(WriteFileAtomic(tmp.Join("added.json"), "new", 0644));
  }
  // When a batch is destroyed without a commit, its staged files are removed and the targets keep
  // their old content.
  EXPECT_THAT(listDir(tmp.Path()), testing::ElementsAre("kept.json"));
  EXPECT_EQ(*ReadFile(tmp.Join("kept.json")), "old");
  EXPECT_TRUE(StagedFileNames(tmp.Path()).empty());
}

TEST(WriteBatch, FailedRenameKeepsTheWritesBeforeItAndRemovesTheRest) {
  TempDir tmp;
  // The batch commits in staging order. "a" is renamed into place, the rename of "b" fails, and
  // the commit stops there.
  WriteBatch batch;
  ASSERT_FALSE(WriteFileAtomic(tmp.Join("a"), "a", 0644));
  ASSERT_FALSE(WriteFileAtomic(tmp.Join("b"), "b", 0644));
  ASSERT_FALSE(WriteFileAtomic(tmp.Join("c"), "c", 0644));
  // A non-empty directory takes b's place after it was staged: its rename fails.
  ASSERT_TRUE(std::filesystem::create_directory(tmp.Join("b")));
  std::ofstream(tmp.Join("b/inside")) << "x";
  Error err = batch.Commit();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::MatchesRegex("rename .*/\\.b\\.[0-9]+ .*/b: .*"));
  // "c" never appears, and none of the three temporary files is left behind.
  EXPECT_THAT(listDir(tmp.Path()), testing::ElementsAre("a", "b"));
  EXPECT_EQ(*ReadFile(tmp.Join("a")), "a");
}

TEST(PreparedFile, JoinsTheBatchInPlaceOrderAndLeavesNothingWhenDropped) {
  TempDir tmp;
  const std::string first = tmp.Join("first.json");
  const std::string second = tmp.Join("second.json");
  {
    WriteBatch batch;
    // Written in one order, placed in the other: the batch follows the placing.
    Result<PreparedFile> b = PreparedFile::Write(second, "second", 0640);
    Result<PreparedFile> a = PreparedFile::Write(first, "first", 0600);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(StagedFileNames(tmp.Path()).empty());  // not the batch's before it is placed
    ASSERT_FALSE(a->Place());
    EXPECT_THAT(StagedFileNames(tmp.Path()), testing::ElementsAre("first.json"));
    EXPECT_EQ(*ReadFile(first), "first");
    ASSERT_FALSE(b->Place());
    // The first `Place` succeeded, so this second call returns an error, which the `EXPECT_TRUE`
    // confirms.
    EXPECT_TRUE(a->Place());  // a second placing is refused
    {
      Result<PreparedFile> dropped = PreparedFile::Write(tmp.Join("dropped.json"), "x", 0600);
      ASSERT_TRUE(dropped);
    }
    EXPECT_EQ(listDir(tmp.Path()).size(), 2u);  // the two staged temporary files
    ASSERT_FALSE(batch.Commit());
  }
  EXPECT_THAT(listDir(tmp.Path()), testing::ElementsAre("first.json", "second.json"));
  EXPECT_EQ(modeOf(second), 0640u);

  // Outside a batch, placing is the whole write.
  Result<PreparedFile> alone = PreparedFile::Write(first, "again", 0600);
  ASSERT_TRUE(alone);
  // Outside a batch, `Write` leaves the target untouched until `Place` renames the temporary file
  // over it.
  EXPECT_EQ(*ReadFile(first), "first");
  ASSERT_FALSE(alone->Place());
  EXPECT_EQ(*ReadFile(first), "again");
  EXPECT_THAT(listDir(tmp.Path()), testing::ElementsAre("first.json", "second.json"));
}

TEST(MakeDirs, CreatesParentsAndAcceptsExisting) {
  TempDir tmp;
  std::string path = tmp.Join("a/b/c");
  // Every missing directory in the path is created with the given mode, the intermediate "a"
  // included.
  ASSERT_FALSE(MakeDirs(path, 0700));
  EXPECT_EQ(modeOf(tmp.Join("a")), 0700u);
  EXPECT_EQ(modeOf(path), 0700u);
  // A directory that already exists, even written with a trailing slash, is not an error.
  EXPECT_FALSE(MakeDirs(path + "/", 0700));

  std::ofstream(tmp.Join("file")) << "x";
  Error err = MakeDirs(tmp.Join("file/sub"), 0700);
  ASSERT_TRUE(err);
  // The error names the first path element that exists but is not a directory.
  EXPECT_EQ(err.Message(), "mkdir " + tmp.Join("file") + ": not a directory");
}

}  // namespace
}  // namespace quillsafe
