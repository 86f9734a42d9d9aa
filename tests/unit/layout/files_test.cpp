/*
 * Tests the layout layer: writeFileAtomic writes a temporary file beside the target and renames it
 * into place, the JSON and record writers build on it and create the state directories, and every
 * .quillsafe state path is checked for symlinks before use. Further tests cover leftover-temporary
 * cleanup, listing JSON files (including what an open WriteBatch has pending), lexical project
 * path rules, the output-path checks for dotenv files, gitHead, and rebuilding an environment
 * directory through a staged tree. The helpers use lstat and sorted listings so links show as
 * links and expected orders do not depend on the file system.
 */
#include "layout/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "domain/records.h"
#include "layout/paths.h"
#include "layout/tree.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace quillsafe::layout {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testutil::TempDir;

// Sorted so ElementsAre checks do not depend on directory order; hidden names are included, and a
// missing directory throws a filesystem_error.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// lstat reports a link's own mode; 0 stands for a missing path. The 07777 mask drops the file type
// and keeps permission and set-id bits.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

void symlinkTo(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Sets the umask for the test so that the modes of created directories are predictable.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which the destructor puts back.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(WriteFileAtomic, WritesContentWithModeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const std::string path = tmp.Join("value.json");
  // 0600 comes again after 0644 to show that rewriting an existing file sets its mode in both
  // directions.
  for (mode_t mode : {0600, 0644, 0600}) {
    SCOPED_TRACE(mode);
    const std::string data = "content " + std::to_string(mode) + "\n";
    ASSERT_FALSE(writeFileAtomic(path, data, mode));
    EXPECT_EQ(*ReadFile(path), data);
    EXPECT_EQ(modeOf(path), mode);
    // After each write only the target is left; no temporary file remains.
    EXPECT_THAT(listDir(tmp.Path()), ElementsAre("value.json"));
  }
}

TEST(WriteFileAtomic, MissingDirectoryIsAnErrorAndCreatesNothing) {
  TempDir tmp;
  // A missing parent directory is a NotFound error naming it, and nothing is created.
  Error err = writeFileAtomic(tmp.Join("absent/x.json"), "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::HasSubstr("/absent"));
  EXPECT_THAT(err.Message(), testing::EndsWith(": no such file or directory"));
  EXPECT_TRUE(err.Is(ErrorKind::NotFound));
  EXPECT_THAT(listDir(tmp.Path()), IsEmpty());
}

TEST(WriteFileAtomic, FailedWriteKeepsPreviousContentAndRemovesTemporaryFile) {
  TempDir tmp;
  const std::string path = tmp.Join("data.json");
  writeText(path, "old");
  // A file size limit makes the write of the temporary file fail half-way.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousAction {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previousAction), 0);
  struct rlimit previousLimit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
  struct rlimit small = previousLimit;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = writeFileAtomic(path, std::string(4096, 'n'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &previousLimit);
  ::sigaction(SIGXFSZ, &previousAction, nullptr);

  ASSERT_TRUE(err);
  // The content has no name of its own before it is on disk: the error names its target (or,
  // where unnamed files are not to be had, the temporary file).
  EXPECT_THAT(err.Message(),
              testing::AnyOf(testing::StartsWith("write " + path + ":"),
                             testing::StartsWith("write " + tmp.Join(".data.json."))));
  EXPECT_THAT(err.Message(), testing::EndsWith(": file too large"));
  // The old content stays and the temporary file is gone.
  EXPECT_EQ(*ReadFile(path), "old");
  EXPECT_THAT(listDir(tmp.Path()), ElementsAre("data.json"));
}

TEST(WriteFileAtomic, FailedRenameRemovesTemporaryFile) {
  TempDir tmp;
  const std::string path = tmp.Join("taken.json");
  // A non-empty directory in the target's place makes the final rename fail; its message names the
  // temporary file, which must then be removed while the directory's content stays.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  writeText(path + "/inside", "keep");
  Error err = writeFileAtomic(path, "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::StartsWith("rename " + tmp.Join(".taken.json.")));
  EXPECT_THAT(listDir(tmp.Path()), ElementsAre("taken.json"));
  EXPECT_EQ(*ReadFile(path + "/inside"), "keep");
}

TEST(WriteFileAtomic, TemporaryNameIsDotBaseDotDigits) {
  TempDir tmp;
  // A directory in the target's place makes the rename fail, and its message names the
  // temporary file.
  const std::string dir = tmp.Join("quillsafe.yml");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The inner directory keeps the target non-empty, so the rename cannot replace it.
  ASSERT_EQ(::mkdir((dir + "/x").c_str(), 0755), 0);
  // The temporary name is the given prefix plus digits; by default the prefix is "." + base name +
  // ".", in the target's directory.
  EXPECT_THAT(
      writeFileAtomicWithTempPrefix(dir, "x", 0644, ".quillsafe.yaml.").Message(),
      testing::MatchesRegex("rename .*/\\.quillsafe\\.yaml\\.[0-9]+ .*/quillsafe\\.yml: .*"));
  EXPECT_THAT(
      writeFileAtomic(dir, "x", 0644).Message(),
      testing::MatchesRegex("rename .*/\\.quillsafe\\.yml\\.[0-9]+ .*/quillsafe\\.yml: .*"));
  EXPECT_THAT(listDir(tmp.Path()), ElementsAre("quillsafe.yml"));
}

TEST(WriteJSONAtomic, CreatesDirectoriesAndWritesTheFileForm) {
  TempDir tmp;
  // With umask 022 the created state directories come out 0755 while the file gets
  // kPrivateFileMode, 0600.
  ScopedUmask mask(022);
  const std::string path = valuePath(tmp.Path(), "local", "API_KEY");
  domain::JSON value = domain::JSON::Object();
  value.Add("schema", domain::JSON::String("quillsafe.value.v1"));
  value.Add("version", domain::JSON::Int(2));
  ASSERT_FALSE(writeJSONAtomic(path, value, kPrivateFileMode));
  // JSON is written with two-space indentation, keys in insertion order and a final newline.
  EXPECT_EQ(*ReadFile(path), "{\n  \"schema\": \"quillsafe.value.v1\",\n  \"version\": 2\n}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(valuesDir(tmp.Path(), "local")), 0755u);
  EXPECT_EQ(modeOf(stateDir(tmp.Path())), 0755u);

  domain::JSON back;
  // readJSON also returns an Error that is false on success; the value read back compares equal.
  ASSERT_FALSE(readJSON(path, back));
  EXPECT_EQ(back, value);
}

TEST(WriteJSONAtomic, RecordsRoundTrip) {
  TempDir tmp;
  domain::Environment env{"staging", "staging"};
  const std::string path = tmp.Join(".quillsafe/env.json");
  // kPublicFileMode gives 0644; the file's parent .quillsafe is created by the write.
  ASSERT_FALSE(writeRecordAtomic(path, domain::ProjectManifest{}, kPublicFileMode));
  EXPECT_EQ(modeOf(path), 0644u);
  // Unknown fields are skipped when reading into a record, and the known ones overwrite the
  // record's previous name and type.
  writeText(path, R"({"name": "qa", "type": "custom", "unknown": [1, {"x": null}]})");
  ASSERT_FALSE(readJSON(path, env));
  EXPECT_EQ(env.name, "qa");
  EXPECT_EQ(env.type, "custom");

  Error missing = readJSON(tmp.Join(".quillsafe/absent.json"), env);
  EXPECT_TRUE(missing.Is(ErrorKind::NotFound));
  writeText(path, "{");
  // A truncated document is an error.
  EXPECT_TRUE(readJSON(path, env));
}

TEST(SymlinkGuard, SymlinkedStateDirectoryIsRefusedEverywhere) {
  TempDir tmp;
  const std::string real = tmp.Join("elsewhere");
  const std::string root = tmp.Join("project");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  symlinkTo(real, root + "/.quillsafe");
  // Whatever deeper path is asked for, the refusal names the .quillsafe link itself, and nothing
  // is written at its target.
  const std::string want = "refusing to use symlinked Quillsafe state path " + root + "/.quillsafe";

  EXPECT_EQ(ensureQuillsafeStatePath(root + "/.quillsafe").Message(), want);
  EXPECT_EQ(ensureQuillsafeStatePath(manifestPath(root)).Message(), want);
  EXPECT_EQ(writeJSONAtomic(policyPath(root), domain::JSON::Object(), 0644).Message(), want);
  EXPECT_EQ(ensureEnvironmentDirs(root, "local").Message(), want);
  EXPECT_THAT(listDir(real), IsEmpty());
}

TEST(RemoveLeftoverTempFiles, RemovesRecordTemporaryFilesOnly) {
  TempDir tmp;
  ASSERT_FALSE(ensureEnvironmentDirs(tmp.Path(), "local"));
  const std::string values = valuesDir(tmp.Path(), "local");
  // Only regular files named "." + name + ".json." + digits go; missing digits, other characters,
  // no leading dot or a non-JSON base keep a name.
  for (const char* name : {"A.json", ".A.json.123456", ".B.json.9", ".notes", ".A.json.12x",
                           ".A.json.", "A.json.123", ".policy.txt.5"}) {
    writeText(values + "/" + name, "x");
  }
  // A directory and a link with matching names are kept as well.
  ASSERT_EQ(::mkdir((values + "/.C.json.77").c_str(), 0755), 0);
  symlinkTo(values + "/A.json", values + "/.D.json.88");
  ASSERT_FALSE(removeLeftoverTempFiles(values));
  EXPECT_THAT(listDir(values), ElementsAre(".A.json.", ".A.json.12x", ".C.json.77", ".D.json.88",
                                           ".notes", ".policy.txt.5", "A.json", "A.json.123"));
  // A missing directory is not an error.
  EXPECT_FALSE(removeLeftoverTempFiles(tmp.Join("absent")));
}

// A store file is read without a look of its own at the file: what the open finds decides,
// with the same refusal for a link as every other state path gets.
TEST(ReadStoreFile, RefusesLinksAtEveryLevelAndTellsAMissingFile) {
  TempDir tmp;
  const std::string root = tmp.Path();
  ASSERT_FALSE(ensureEnvironmentDirs(root, "local"));
  const std::string values = valuesDir(root, "local");
  writeText(tmp.Join("outside.json"), "{}");
  writeText(values + "/A.json", "{\"a\":1}");
  symlinkTo(tmp.Join("outside.json"), values + "/LINK.json");
  symlinkTo(tmp.Join("absent.json"), values + "/DANGLING.json");
  const std::string refusal = "refusing to use symlinked Quillsafe state path ";

  // A regular file is read; links, dangling or not, are refused with the link's path, a missing
  // file is NotFound, and a directory is not a regular file.
  EXPECT_EQ(*readStoreFile(values + "/A.json"), "{\"a\":1}");
  EXPECT_EQ(readStoreFile(values + "/LINK.json").Err().Message(), refusal + values + "/LINK.json");
  EXPECT_EQ(readStoreFile(values + "/DANGLING.json").Err().Message(),
            refusal + values + "/DANGLING.json");
  Result<std::string> missing = readStoreFile(values + "/MISSING.json");
  EXPECT_TRUE(missing.Err().Is(ErrorKind::NotFound));
  EXPECT_EQ(readStoreFile(values).Err().Message(), values + " is not a regular file");

  // A link for the directory is named, whatever file is asked for below it.
  ASSERT_EQ(::mkdir(tmp.Join("elsewhere").c_str(), 0755), 0);
  // The link is made under another name and renamed over the emptied keys directory, so the keys
  // directory itself becomes a link.
  symlinkTo(tmp.Join("elsewhere"), keyMetadataDir(root, "local") + ".moved");
  std::filesystem::remove(keyMetadataDir(root, "local"));
  std::filesystem::rename(keyMetadataDir(root, "local") + ".moved", keyMetadataDir(root, "local"));
  // The refusal names the linked directory, not the file asked for below it.
  EXPECT_EQ(readStoreFile(keyMetadataDir(root, "local") + "/A.json").Err().Message(),
            refusal + keyMetadataDir(root, "local"));
}

TEST(SymlinkGuard, LinksInsideTheStateTreeAreRefused) {
  TempDir tmp;
  const std::string root = tmp.Path();
  ASSERT_FALSE(ensureEnvironmentDirs(root, "local"));
  ASSERT_EQ(::mkdir(tmp.Join("outside").c_str(), 0755), 0);
  // A link deeper in the tree is refused like .quillsafe itself, and ensureEnvironmentDirs fails
  // on it too.
  symlinkTo(tmp.Join("outside"), environmentDir(root, "staging"));
  EXPECT_EQ(ensureQuillsafeStatePath(valuePath(root, "staging", "K")).Message(),
            "refusing to use symlinked Quillsafe state path " + environmentDir(root, "staging"));
  EXPECT_TRUE(ensureEnvironmentDirs(root, "staging"));
  // Dangling links are links too.
  symlinkTo(tmp.Join("nowhere"), valuePath(root, "local", "K"));
  // A dangling link at the value path makes the write fail.
  EXPECT_TRUE(writeJSONAtomic(valuePath(root, "local", "K"), domain::JSON::Object(), 0600));
}

TEST(SymlinkGuard, LinksAboveTheStateDirectoryAndMissingPathsAreAccepted) {
  TempDir tmp;
  const std::string real = tmp.Join("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  symlinkTo(real, tmp.Join("link"));
  const std::string root = tmp.Join("link");
  // Links above .quillsafe are followed, and paths that do not exist yet pass the check.
  EXPECT_FALSE(ensureQuillsafeStatePath(root + "/.quillsafe/environments/x/values/K.json"));
  ASSERT_FALSE(writeJSONAtomic(policyPath(root), domain::JSON::Object(), 0644));
  // The write went through the root link into the real directory.
  EXPECT_EQ(*ReadFile(real + "/.quillsafe/policy.json"), "{}\n");
  // Without a .quillsafe component nothing is looked at.
  EXPECT_FALSE(ensureQuillsafeStatePath(root + "/.env"));
  // Only the exact name counts.
  symlinkTo(real, tmp.Join(".quillsafe-old"));
  EXPECT_FALSE(ensureQuillsafeStatePath(tmp.Join(".quillsafe-old/x")));
}

TEST(EnsureEnvironmentDirs, CreatesSixDirectoriesWithMode0755) {
  TempDir tmp;
  ScopedUmask mask(022);
  // The environment name is lowercased in the paths it creates; every one of the six directories
  // ends up 0755 under umask 022.
  ASSERT_FALSE(ensureEnvironmentDirs(tmp.Path(), "Production"));
  for (const std::string& dir :
       {environmentDir(tmp.Path(), "production"), accessDir(tmp.Path(), "production"),
        valuesDir(tmp.Path(), "production"), keyMetadataDir(tmp.Path(), "production"),
        devicesDir(tmp.Path()), eventsDir(tmp.Path())}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(modeOf(dir), 0755u);
  }
  EXPECT_THAT(listDir(tmp.Join(".quillsafe")), ElementsAre("devices", "environments", "events"));
  EXPECT_THAT(listDir(environmentDir(tmp.Path(), "production")),
              ElementsAre("access", "keys", "values"));
  // A second call on existing directories succeeds.
  EXPECT_FALSE(ensureEnvironmentDirs(tmp.Path(), "production"));  // again: nothing to do
}

TEST(ListJSONFiles, KeepsJSONFilesOnly) {
  TempDir tmp;
  const std::string dir = tmp.Join("devices");
  // A missing directory lists as empty, not as an error.
  EXPECT_THAT(*listJSONFiles(dir), IsEmpty());
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  writeText(dir + "/b.json", "{}");
  writeText(dir + "/a.json", "{}");
  writeText(dir + "/.a.json.123456", "partial");
  writeText(dir + "/notes.txt", "");
  writeText(dir + "/json", "");
  ASSERT_EQ(::mkdir((dir + "/sub.json").c_str(), 0755), 0);
  symlinkTo(dir + "/a.json", dir + "/c.json");
  Result<std::vector<std::string>> names = listJSONFiles(dir);
  ASSERT_TRUE(names.Ok()) << names.Err().Message();
  // Regular files and links ending in .json are listed, sorted; the temporary file, the directory
  // named sub.json and the name "json" are not.
  EXPECT_THAT(*names, ElementsAre("a.json", "b.json", "c.json"));
  {
    // What an open write batch will create is listed already, once.
    WriteBatch batch;
    ASSERT_FALSE(writeFileAtomic(dir + "/a.json", "{}", 0644));
    ASSERT_FALSE(writeFileAtomic(dir + "/d.json", "{}", 0644));
    ASSERT_FALSE(writeFileAtomic(dir + "/d.txt", "", 0644));
    // Within the batch, d.json is listed once pending and a.json is not listed twice.
    EXPECT_THAT(*listJSONFiles(dir), ElementsAre("a.json", "b.json", "c.json", "d.json"));
  }
  // Once the batch is gone, d.json is not listed, so its pending write did not reach the
  // directory.
  EXPECT_THAT(*listJSONFiles(dir), ElementsAre("a.json", "b.json", "c.json"));

  Result<std::vector<std::string>> file = listJSONFiles(dir + "/a.json");
  ASSERT_FALSE(file.Ok());
  // A file given as directory is an open error.
  EXPECT_EQ(file.Err().Message(), "open " + dir + "/a.json: not a directory");
}

TEST(ProjectPaths, ResolveAndInside) {
  // Relative paths are joined and resolved lexically, even above the root ("a/../../x" gives
  // "/x"); an absolute path comes back unchanged.
  EXPECT_EQ(resolveProjectPath("/p", ".env"), "/p/.env");
  EXPECT_EQ(resolveProjectPath("/p", "a/../../x"), "/x");
  EXPECT_EQ(resolveProjectPath("/p", "/abs/../y"), "/abs/../y");
  struct Case {
    std::string dir, path;
    bool inside;
  };
  // Containment is lexical and by whole components: "/pq" is outside "/p", "/p/..x" is inside
  // because "..x" is a name, the directory contains itself, and a relative path is never inside.
  const Case cases[] = {{"/p", "/p", true},   {"/p", "/p/a/b", true}, {"/p", "/p/../p/x", true},
                        {"/p", "/pq", false}, {"/p", "/", false},     {"/p", "/p/..x", true},
                        {"/p", "p/x", false}, {"/p/a", "/p", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(pathIsInsideDirectory(c.dir, c.path), c.inside) << c.dir << " " << c.path;
  }
}

TEST(ResolveProjectOutputPath, RefusalsHaveTheirOwnMessages) {
  TempDir tmp;
  const std::string root = tmp.Join("project");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/config").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/dir.env").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Join("outside").c_str(), 0755), 0);
  symlinkTo(tmp.Join("outside"), root + "/out");
  symlinkTo(root + "/config/real.env", root + "/linked.env");
  writeText(root + "/.env", "A=1\n");

  struct Case {
    std::string path;
    std::string error;  // empty: accepted
    std::string want;
  };
  // Accepted paths come back absolute and normalised; refusals quote the path as it was given.
  const Case cases[] = {
      {".env", "", root + "/.env"},
      {"config/new.env", "", root + "/config/new.env"},
      {root + "/config/../.env.local", "", root + "/.env.local"},
      {"../x.env", R"(dotenv output path "../x.env" must stay inside the project)", ""},
      {tmp.Join("x.env"),
       "dotenv output path \"" + tmp.Join("x.env") + "\" must stay inside the project", ""},
      {"out/x.env", R"(dotenv output path "out/x.env" must stay inside the project)", ""},
      {"linked.env", R"(refusing to write through symlinked dotenv output "linked.env")", ""},
      {"dir.env", R"(dotenv output path "dir.env" must be a regular file)", ""},
      {"missing/x.env", "lstat " + root + "/missing: no such file or directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> got = resolveProjectOutputPath(root, c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got.Ok()) << got.Err().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
    }
  }
}

TEST(ResolveProjectOutputPath, RootReachedThroughALinkIsFine) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("real").c_str(), 0755), 0);
  symlinkTo(tmp.Join("real"), tmp.Join("root"));
  // A root that is itself a link is accepted, and the result keeps the link's path.
  Result<std::string> got = resolveProjectOutputPath(tmp.Join("root"), ".env.staging");
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(*got, tmp.Join("root/.env.staging"));
}

std::string git(const std::string& dir, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  // The fixed user name and email let commits work without any git configuration; every call is
  // expected to exit 0.
  spec.argv = {"git", "-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.captureStdout = true;
  spec.captureStderr = true;
  Result<platform::ProcessResult> run = platform::RunProcess(spec);
  EXPECT_TRUE(run.Ok() && run->exitStatus == 0) << (run ? run->stderrText : "no git");
  // Empty output when git could not be run at all.
  return run ? run->stdoutText : "";
}

TEST(GitHead, ShortCommitOrEmpty) {
  TempDir tmp;
  // No repository, a missing directory and a repository with no commit all give an empty string.
  EXPECT_EQ(gitHead(tmp.Path()), "");  // not a repository
  EXPECT_EQ(gitHead(tmp.Join("absent")), "");
  git(tmp.Path(), {"init", "-q"});
  EXPECT_EQ(gitHead(tmp.Path()), "");  // no commit yet
  git(tmp.Path(), {"commit", "-q", "--allow-empty", "-m", "first"});
  const std::string head = gitHead(tmp.Path());
  EXPECT_THAT(head, testing::MatchesRegex("[0-9a-f]{4,40}"));
  // gitHead gives the same short hash as rev-parse, without the newline.
  EXPECT_EQ(head + "\n", git(tmp.Path(), {"rev-parse", "--short", "HEAD"}));
}

}  // namespace
}  // namespace quillsafe::layout

namespace quillsafe::layout {
namespace {

// A marker instead of a dereference, so a missing file shows up in the failure message.
std::string readText(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text ? *text : "<unreadable>";
}

// An environment directory rebuilt as a whole: what was rewritten changes, everything else is
// carried over, and no staged or set-aside tree is left behind.
TEST(ReplaceDirectory, RewrittenFilesChangeOthersAreKeptAndNothingIsLeft) {
  TempDir tmp;
  const std::string dir = tmp.Join(".quillsafe/environments/local");
  std::filesystem::create_directories(dir + "/values");
  std::filesystem::create_directories(dir + "/keys");
  writeText(dir + "/key.json", "old key");
  writeText(dir + "/values/A.json", "old a");
  writeText(dir + "/keys/A.json", "untouched metadata");

  Result<std::string> staged = prepareStagedDirectory(dir);
  ASSERT_TRUE(staged) << staged.Err().Message();
  // The staged tree is a separate directory that holds only what is rewritten.
  EXPECT_EQ(*staged, stagedDirectory(dir));
  std::filesystem::create_directories(*staged + "/values");
  writeText(*staged + "/key.json", "new key");
  writeText(*staged + "/values/A.json", "new a");
  // replaceDirectory returns an Error that is false on success; files missing from the staged
  // tree, such as keys/A.json, are carried over.
  ASSERT_FALSE(replaceDirectory(*staged, dir));

  EXPECT_EQ(readText(dir + "/key.json"), "new key");
  EXPECT_EQ(readText(dir + "/values/A.json"), "new a");
  EXPECT_EQ(readText(dir + "/keys/A.json"), "untouched metadata");
  // Neither the staged nor the set-aside tree is left beside local.
  EXPECT_THAT(listDir(tmp.Join(".quillsafe/environments")), ElementsAre("local"));
}

// A run killed while building leaves a staged tree, and one killed between the two renames of
// a replacement without exchange leaves the old tree set aside: the next preparation removes
// the first and puts the second back.
TEST(ReplaceDirectory, PreparationRepairsWhatAKilledRunLeft) {
  TempDir tmp;
  const std::string environments = tmp.Join(".quillsafe/environments");
  const std::string dir = environments + "/local";
  // ".local.next" is the staged tree and ".local.previous" the set-aside old tree, both beside
  // local in environments.
  std::filesystem::create_directories(environments + "/.local.next/values");
  writeText(environments + "/.local.next/values/half.json", "half");
  std::filesystem::create_directories(environments + "/.local.previous");
  writeText(environments + "/.local.previous/key.json", "old key");

  Result<std::string> staged = prepareStagedDirectory(dir);
  ASSERT_TRUE(staged) << staged.Err().Message();
  // The set-aside tree is put back as local, and the half-built staged tree is replaced by an
  // empty one.
  EXPECT_EQ(readText(dir + "/key.json"), "old key");
  EXPECT_THAT(listDir(*staged), IsEmpty());
  EXPECT_THAT(listDir(environments), ElementsAre(".local.next", "local"));
}

}  // namespace
}  // namespace quillsafe::layout
