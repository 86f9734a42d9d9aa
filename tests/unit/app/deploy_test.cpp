// Deploy target spellings, the identity lines of deploy reports, and the provider sync through
// fake provider tools (shell scripts that record what they were given, and can fail or hang).
#include "app/deploy.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/deploy_providers.h"
#include "store/repository.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillsafe::app {
namespace {

// Targets are trimmed and matched case-insensitively. dotenv and env-file are spellings of local,
// and forge, vapor and cloud map to their laravel- names. Anything else, including a bare
// "laravel", gives an empty string.
TEST(DeployTargets, SpellingsNormalise) {
  const std::pair<const char*, const char*> cases[] = {
      {"local", "local"},
      {" DotEnv ", "local"},
      {"env-file", "local"},
      {"forge", "laravel-forge"},
      {"Laravel-Forge", "laravel-forge"},
      {"VAPOR", "laravel-vapor"},
      {"laravel-vapor", "laravel-vapor"},
      {"cloud\t", "laravel-cloud"},
      {"laravel-cloud", "laravel-cloud"},
      {"laravel", ""},
      {"", ""},
      {"local-file", ""},
  };
  for (const auto& [given, want] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(normalizeDeployTarget(given), want);
  }
}

// Only the identity's name, device ID and identity path are set; the manifest is empty.
store::Repository repository(std::string name, std::string deviceId, std::string identityPath) {
  domain::LocalIdentityRecord identity;
  identity.name = std::move(name);
  identity.deviceId = std::move(deviceId);
  return store::Repository("/p", "/p/.quillsafe/quillsafe.yaml", domain::ProjectManifest{},
                           std::move(identity), std::nullopt, std::move(identityPath));
}

TEST(DeployIdentity, DeviceAndSourceLines) {
  struct Case {
    const char* name;
    const char* deviceId;
    const char* identityPath;
    const char* device;
    const char* source;
  };
  // Name and ID show as "name (id)". A blank name becomes "Unnamed device", and a blank ID leaves
  // the name on its own. The source line is empty for a key file path and repeats the path when it
  // is QUILLSAFE_CI_TOKEN.
  const Case cases[] = {
      {"laptop", "dev_1", "/keys/p.json", "laptop (dev_1)", ""},
      {"  ", "dev_1", "/keys/p.json", "Unnamed device (dev_1)", ""},
      {"ci", " ", "QUILLSAFE_CI_TOKEN", "ci", "QUILLSAFE_CI_TOKEN"},
      {"", "", "", "Unnamed device", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    store::Repository repo = repository(c.name, c.deviceId, c.identityPath);
    EXPECT_EQ(deployIdentityDisplay(repo), c.device);
    EXPECT_EQ(deployIdentitySource(repo), c.source);
  }
}

TEST(DeployProviders, SafeTempFileSegment) {
  // Each character outside letters, digits, '.', '_' and '-' becomes one dash, whether it is a
  // multibyte UTF-8 character or a lone invalid byte. Dots and dashes are then trimmed from both
  // ends, and an empty result becomes "site", as ".." does. An inner ".." survives, as in
  // "my-site-..-x". The \xff literal is split so that the hex escape does not also take the b.
  const std::pair<const char*, const char*> cases[] = {
      {"my site/../x", "my-site-..-x"},
      {"example.com", "example.com"},
      {"--.a_b.--", "a_b"},
      {"", "site"},
      {"..", "site"},
      {"caf\xc3\xa9 bar", "caf--bar"},  // one dash for the two-byte character
      {"\xe2\x82\xac", "site"},
      {"a\xff"
       "b",
       "a-b"},
  };
  for (const auto& [given, want] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(safeTempFileSegment(given), want);
  }
}

TEST(DeployProviders, SensitiveValuesAndMaskedOutput) {
  std::map<std::string, domain::Variable> variables;
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"A", "secret"}, {"B", "secret-long"}, {"C", ""}, {"D", "1"}, {"E", "secret"}}) {
    variables[key].key = key;
    variables[key].value = value;
  }
  // Empty values are dropped and the "secret" shared by A and E appears once. The rest are ordered
  // longest first, 11, 6 then 1 bytes, so "secret-long" is masked whole before "secret" could
  // match its start.
  const std::vector<std::string> values = deploySensitiveValues(variables);
  EXPECT_EQ(values, (std::vector<std::string>{"secret-long", "secret", "1"}));

  struct Case {
    std::string output;
    std::string shown;
  };
  // Output is trimmed of surrounding whitespace, and each value is replaced wherever it occurs,
  // even inside other text: the one-byte value "1" masks part of "21".
  const Case cases[] = {
      {"  error: secret-long rejected\n", "error: [redacted] rejected"},
      {"secret and secret", "[redacted] and [redacted]"},
      {"code 1 of 21", "code [redacted] of 2[redacted]"},
      {"nothing to hide", "nothing to hide"},
      {"\n\t ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(sanitizeCommandOutput(c.output, values), c.shown);
  }
}

TEST(DeployProviders, BinaryInsideProject) {
  testutil::TempDir dir;
  const std::string root = dir.Join("project");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/vendor").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Join("bin").c_str(), 0755), 0);
  testutil::WriteText(root + "/vendor/forge", "");
  testutil::WriteText(dir.Join("bin/forge"), "");
  ASSERT_EQ(::symlink((root + "/vendor/forge").c_str(), dir.Join("bin/linked").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("bin").c_str(), (root + "/outside").c_str()), 0);
  struct Case {
    std::string binary;
    bool inside;
  };
  // A path counts as inside when it lies under the root once ".." is resolved, or when it is a
  // link resolving into the project. A path written under the root stays inside even if a link in
  // it leads out. Sharing the root as a string prefix, as root-other does, is not enough, and a
  // missing directory is outside.
  const Case cases[] = {
      {root + "/vendor/forge", true},
      {root + "/vendor/../vendor/forge", true},
      {dir.Join("bin/forge"), false},
      {dir.Join("bin/linked"), true},   // a link from outside into the project
      {root + "/outside/forge", true},  // under the root as given, whatever it resolves to
      {root + "-other/forge", false},
      {dir.Join("missing/forge"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binary);
    EXPECT_EQ(binaryInsideProject(root, c.binary), c.inside);
  }
}

// fakeProvider is a provider tool written as a shell script into a scratch directory, with
// TMPDIR pointed at a scratch directory of its own for the working files.
class fakeProvider : public testing::Test {
 protected:
  // dir_ is declared before tmp_, so it exists when tmp_ points TMPDIR at its tmp subdirectory;
  // that directory is then made with mode 0700. "other-secret" is sensitive but is not a synced
  // value, which lets tests check masking beyond the synced values.
  fakeProvider() : tmp_("TMPDIR", dir_.Join("tmp")) {
    ::mkdir(dir_.Join("tmp").c_str(), 0700);
    tool_.path = dir_.Join("tool");
    sync_.target = "production";
    sync_.keys = {"A", "B"};
    sync_.values = {{"A", "alpha-value"}, {"B", "beta value"}};
    sync_.sensitive = {"alpha-value", "other-secret", "beta value"};
  }

  // Tool writes the script's body after a line that records every argument and the input.
  void Tool(const std::string& body) {
    // Each call appends its arguments, each followed by '|', then its standard input on a "stdin="
    // line. The log's newline count therefore equals the number of calls as long as no value holds
    // a newline. $(cat) drops trailing newlines from the input.
    testutil::WriteText(tool_.path,
                        "#!/bin/sh\n"
                        "log=" +
                            dir_.Join("log") +
                            "\n"
                            "printf '%s|' \"$@\" >>\"$log\"\n"
                            "printf 'stdin=%s\\n' \"$(cat)\" >>\"$log\"\n" +
                            body + "\n");
    // The script needs execute permission to be run as the tool.
    ASSERT_EQ(::chmod(tool_.path.c_str(), 0700), 0);
  }
  std::string Log() const { return testutil::ReadAll(dir_.Join("log")); }
  // An empty list means every working file the sync made under TMPDIR was removed.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir_.Join("tmp").c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv tmp_;
  providerTool tool_;
  providerSync sync_;
};

// There is one call per key, in keys order. Each value goes on standard input behind --value-stdin
// rather than as an argument.
TEST_F(fakeProvider, CloudSetsEachKeyWithItsValueOnStandardInput) {
  Tool("exit 0");
  ASSERT_FALSE(syncCloud(tool_, sync_));
  EXPECT_EQ(Log(),
            "environment:variables|production|--json|--no-interaction|--action=set|--key=A|"
            "--value-stdin|stdin=alpha-value\n"
            "environment:variables|production|--json|--no-interaction|--action=set|--key=B|"
            "--value-stdin|stdin=beta value\n");
}

TEST_F(fakeProvider, CloudFailuresStopAtTheKeyWithEveryValueMasked) {
  struct Case {
    std::string body;
    std::string error;
    int calls;
  };
  // The first script fails only when its sixth argument is --key=B, so A's call succeeds and B's
  // is the second and last. A plain non-zero exit is reported with its status, and a killed tool
  // as killed by a signal; both stop after A.
  const Case cases[] = {
      // Standard error counts as output; every value of the environment is masked.
      {"[ \"$6\" = --key=B ] && { echo \"bad beta value; alpha-value other-secret\" >&2; exit 2; }",
       "sync Laravel Cloud variable B: bad [redacted]; [redacted] [redacted]", 2},
      {"exit 3", "sync Laravel Cloud variable A: exit status 3", 1},
      {"kill -KILL $$", "sync Laravel Cloud variable A: killed by a signal", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ::unlink(dir_.Join("log").c_str());
    Tool(c.body + "\nexit 0");
    Error err = syncCloud(tool_, sync_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    const std::string log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.calls);
  }
}

TEST_F(fakeProvider, CloudRefusesANulValueBeforeRunningForIt) {
  Tool("exit 0");
  // The string is built with an explicit length of 5 because construction from the literal alone
  // would stop at the NUL.
  sync_.values["B"] = std::string("be\0ta", 5);
  Error err = syncCloud(tool_, sync_);
  ASSERT_TRUE(err);
  // The NUL check runs before B's call, so only A reaches the tool.
  EXPECT_EQ(err.Message(), "sync Laravel Cloud variable B: value contains a NUL byte");
  const std::string log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);  // A was sent
}

TEST_F(fakeProvider, ToolsThatDoNotAnswerAreStopped) {
  // exec makes sleep replace the shell, so the process the sync waits on is the sleep itself. The
  // 200 ms timeout stops it long before 30 seconds.
  Tool("exec sleep 30");
  tool_.timeout = std::chrono::milliseconds(200);
  struct Case {
    Error (*sync)(const providerTool&, const providerSync&);
    std::string error;
  };
  // Cloud fails on its first key, and Forge and Vapor fail on the pull. None of them leaves a
  // working file.
  const Case cases[] = {
      {syncCloud, "sync Laravel Cloud variable A: Cloud CLI timed out"},
      {syncForge, "pull Forge environment: Forge CLI timed out"},
      {syncVapor, "pull Vapor environment: Vapor CLI timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Error err = c.sync(tool_, sync_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_THAT(TempFiles(), testing::IsEmpty());
  }
}

TEST_F(fakeProvider, FileProvidersPullMergeAndPushAPrivateFile) {
  // The pull leaves the provider's file; the push keeps a copy and its mode.
  Tool(
      "case \"$1\" in\n"
      "env:pull) printf 'KEEP=yes\\nA=old\\n' >\"${3#--file=}\" ;;\n"
      "env:push) f=${3#--file=}; cp \"$f\" " +
      dir_.Join("pushed") + "; stat -c %a \"$f\" >" + dir_.Join("mode") + "; echo \"$f\" >" +
      dir_.Join("name") +
      " ;;\n"
      "esac");
  struct Case {
    Error (*sync)(const providerTool&, const providerSync&);
    std::string target;
    std::string pull;
    std::string namePattern;
  };
  // The Forge target is passed to pull as a plain argument and enters the file name through
  // safeTempFileSegment. Vapor gets "--file=" before the path. Names end in digits and .env under
  // TMPDIR.
  const Case cases[] = {
      {syncForge, "my site/../x", "env:pull|my site/../x|",
       "/tmp/quillsafe-forge-my-site-\\.\\.-x-[0-9]+\\.env"},
      {syncVapor, "production",
       "env:pull|production|--file=", "/tmp/quillsafe-vapor-production-[0-9]+\\.env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ::unlink(dir_.Join("log").c_str());
    sync_.target = c.target;
    ASSERT_FALSE(c.sync(tool_, sync_));
    // The pushed file keeps KEEP, replaces A's old value, and appends B in quotes because its
    // value has a space; the file has mode 600.
    EXPECT_EQ(testutil::ReadAll(dir_.Join("pushed")),
              "KEEP=yes\nA=alpha-value\nB=\"beta value\"\n");
    EXPECT_EQ(testutil::ReadAll(dir_.Join("mode")), "600\n");
    const std::string name = testutil::ReadAll(dir_.Join("name"));
    ASSERT_THAT(name, testing::StartsWith(dir_.Path()));
    EXPECT_THAT(name.substr(dir_.Path().size()), testing::MatchesRegex(c.namePattern + "\n"));
    EXPECT_THAT(Log(), testing::StartsWith(c.pull));
    // The pull received empty input, and the push is the next call.
    EXPECT_THAT(Log(), testing::HasSubstr("stdin=\nenv:push|" + c.target + "|"));
    EXPECT_THAT(TempFiles(), testing::IsEmpty());
  }
}

TEST_F(fakeProvider, FileProviderFailuresRemoveTheWorkingFile) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Output from a failing pull or push is masked, including the pushed file's contents echoed
  // back. A symlink or directory put in place of the working file is refused. A removed file reads
  // as empty, so only A and B are pushed.
  const Case cases[] = {
      {"[ \"$1\" = env:pull ] && { echo 'cannot pull other-secret' ; exit 1; }",
       "pull Forge environment: cannot pull [redacted]"},
      {"[ \"$1\" = env:push ] && { cat \"$3\"; exit 4; }",
       "push Forge environment: A=[redacted]\nB=\"[redacted]\""},
      {"[ \"$1\" = env:push ] && exit 5", "push Forge environment: exit status 5"},
      {"[ \"$1\" = env:pull ] && { rm -f \"$3\"; ln -s /etc/passwd \"$3\"; }",
       "refusing to use symlinked Forge environment file {}"},
      {"[ \"$1\" = env:pull ] && { rm -f \"$3\"; mkdir \"$3\"; }",
       "Forge environment file {} is a directory"},
      // A missing file reads as empty.
      {"[ \"$1\" = env:pull ] && rm -f \"$3\"; [ \"$1\" = env:push ] && { cat \"$3\"; exit 1; }",
       "push Forge environment: A=[redacted]\nB=\"[redacted]\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Tool(c.body + "\nexit 0");
    Error err = syncForge(tool_, sync_);
    ASSERT_TRUE(err);
    std::string want = c.error;
    // The refusal messages contain the generated file path, so the placeholder is replaced with
    // the path cut from the actual message. The cut runs from the path's start through ".env",
    // which ends four bytes after end.
    if (const std::size_t at = want.find("{}"); at != std::string::npos) {
      std::string message = err.Message();
      const std::size_t path = message.find(dir_.Join("tmp/quillsafe-forge-production-"));
      ASSERT_NE(path, std::string::npos) << message;
      const std::size_t end = message.find(".env", path);
      want.replace(at, 2, message.substr(path, end + 4 - path));
    }
    EXPECT_EQ(err.Message(), want);
    EXPECT_THAT(TempFiles(), testing::IsEmpty());
  }
}

// With no keys, Vapor succeeds without calling the tool, so the failing script never runs.
TEST_F(fakeProvider, VaporWithoutKeysRunsNothing) {
  Tool("exit 1");
  sync_.keys.clear();
  EXPECT_FALSE(syncVapor(tool_, sync_));
  EXPECT_EQ(Log(), "");
  // Forge always runs.
  EXPECT_TRUE(syncForge(tool_, sync_));
}

TEST_F(fakeProvider, AnInterruptStopsTheToolAndRemovesTheWorkingFile) {
  // The tool sends this process SIGTERM while it runs, then waits to be stopped.
  Tool("[ \"$1\" = env:push ] && { kill -TERM $PPID; exec sleep 30; }\nexit 0");
  // The sync reports the interruption as the push failing, with exit code 128 + 15 = 143 for
  // SIGTERM.
  Error err = syncForge(tool_, sync_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "push Forge environment: interrupted");
  EXPECT_EQ(err.ExitCode(), 128 + SIGTERM);
  EXPECT_THAT(TempFiles(), testing::IsEmpty());
}

}  // namespace
}  // namespace quillsafe::app
