// The provider deploy targets through the built binary, with fake provider tools first on PATH:
// shell scripts that record their arguments, standard input and environment and the files they
// were handed, and that fail, echo values or wait to be interrupted when a test asks them to.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testutil::ChildResult;
using testutil::ReadAll;
using testutil::WriteText;

// Matches the device line that ends each human-readable report: the parentheses are escaped for
// the regular expression, and the id is dev_ followed by lowercase hex digits. Tests append it to
// their expected text.
constexpr const char* kDevice = "Device: test \\(dev_[0-9a-f]+\\)\n";

// Each test gets a project with the local and staging environments, a bin directory of fake tools
// and a private TMPDIR. The TMPDIR lets a test see every working file the binary leaves behind.
class DeployProviders : public testutil::ProjectTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProjectTest::SetUp());
    // bin holds the fake tools; tmp is mode 0700, and its listing is what TempFiles reports.
    ASSERT_EQ(::mkdir(dir_.Join("bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.Join("tmp").c_str(), 0700), 0);
    const char* path = std::getenv("PATH");
    // Prepending bin means a fake tool is found before any installed tool of the same name.
    options_.env.push_back({"PATH", dir_.Join("bin") + ":" + (path != nullptr ? path : "")});
    options_.env.push_back({"TMPDIR", dir_.Join("tmp")});
    // staging is created so the protected-environment refusal can be reached. The space in B's
    // value later shows both quoting and masking.
    ASSERT_NO_FATAL_FAILURE(SetupProject("local,staging"));
    WriteText(Path("values.env"), "A=1\nB=two words\nC=3\n");
    // Every expected "3 variables" and every A/B/C log line below comes from this push into local.
    ChildResult push = Run({"env", "push", "--env", "local", "--file", "values.env"});
    ASSERT_EQ(push.status, 0) << push.err;
  }

  // Tool writes bin/<name>: it logs its arguments and standard input, keeps its environment,
  // then runs body.
  void Tool(const std::string& name, const std::string& body, const std::string& bin = "") {
    // bin is empty by default, which places the tool on PATH. A test can pass a directory inside
    // the project to see the tool refused.
    const std::string path = (bin.empty() ? dir_.Join("bin") : bin) + "/" + name;
    // The script joins its arguments with '|' and appends them to log, then appends stdin= and its
    // standard input. $(cat) drops trailing newlines, so "3" is logged as 3. env is overwritten on
    // each call, so it keeps only the last call's environment. The body runs next and may exit
    // early; otherwise the tool exits 0.
    WriteText(path, "#!/bin/sh\nd=" + dir_.Path() +
                        "\n"
                        "printf '%s|' \"$@\" >>\"$d/log\"\n"
                        "printf 'stdin=%s\\n' \"$(cat)\" >>\"$d/log\"\n"
                        "env >\"$d/env\"\n" +
                        body + "\nexit 0\n");
    // Without the execute bit the binary would not run the script from PATH.
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // The log accumulates across calls until a test unlinks it.
  std::string Log() const { return ReadAll(dir_.Join("log")); }
  // Lists TMPDIR without "." and "..". If the directory cannot be opened, the list is empty.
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
};

// Laravel Cloud gets one call per variable, with the value on standard input rather than in the
// arguments.
TEST_F(DeployProviders, CloudSetsEachVariableWithItsValueOnStandardInput) {
  Tool("cloud", "");
  ChildResult deploy = Run({"deploy", "laravel-cloud", "local"});
  ASSERT_EQ(deploy.status, 0) << deploy.err;
  EXPECT_THAT(deploy.out,
              MatchesRegex(std::string("🪶 Quillsafe Laravel Cloud deploy successful\\.\n"
                                       "Environment: local\n"
                                       "Cloud environment: local\n"
                                       "Variables: 3 variables\n") +
                           kDevice));
  EXPECT_EQ(deploy.err, "");
  // Each logged call is this fixed prefix, then --key=<name>|--value-stdin|, then the value read
  // from stdin.
  const std::string call = "environment:variables|local|--json|--no-interaction|--action=set|";
  EXPECT_EQ(Log(), call + "--key=A|--value-stdin|stdin=1\n" + call +
                       "--key=B|--value-stdin|stdin=two words\n" + call +
                       "--key=C|--value-stdin|stdin=3\n");
  // The env dump from the last call shows that values are not passed through the environment
  // either.
  EXPECT_THAT(ReadAll(dir_.Join("env")), testing::Not(HasSubstr("two words")));

  // --only narrows (a key the environment does not hold is ignored); the JSON is the plan.
  ::unlink(dir_.Join("log").c_str());
  // The alias "cloud" is reported as target laravel-cloud. " prod-1 " comes out trimmed as prod-1,
  // and --only C,NOPE leaves just C.
  ChildResult json = Run({"deploy", "cloud", "--env", "local", "--cloud-env", " prod-1 ", "--only",
                          "C,NOPE", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, MatchesRegex("\\{\n"
                                     "  \"target\": \"laravel-cloud\",\n"
                                     "  \"provider\": \"Laravel Cloud\",\n"
                                     "  \"environment\": \"local\",\n"
                                     "  \"cloudEnvironment\": \"prod-1\",\n"
                                     "  \"dryRun\": false,\n"
                                     "  \"synced\": true,\n"
                                     "  \"variables\": \\[\n"
                                     "    \"C\"\n"
                                     "  \\],\n"
                                     "  \"device\": \"test \\(dev_[0-9a-f]+\\)\"\n"
                                     "\\}\n"));
  EXPECT_EQ(Log(),
            "environment:variables|prod-1|--json|--no-interaction|--action=set|--key=C|"
            "--value-stdin|stdin=3\n");
}

// Every case here ends before a tool would run, so an empty log and an empty TMPDIR at the end
// cover all of them.
TEST_F(DeployProviders, ChecksThatRunNoTool) {
  // No tool is installed: dry runs and every refusal before a tool is needed still answer.
  struct Case {
    std::vector<std::string> args;
    int status;
    // Compared with MatchesRegex, so an empty pattern requires empty output.
    std::string out;  // a regular expression
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"deploy", "vapor", "local", "--dry-run", "--json"},
       0,
       "\\{\n  \"environment\": \"local\",\n  \"vaporEnvironment\": \"local\",\n"
       "  \"dryRun\": true,\n  \"synced\": false,\n  \"envVars\": \\[\n    \"A\",\n    \"B\",\n"
       "    \"C\"\n  \\],\n  \"device\": \"test \\(dev_[0-9a-f]+\\)\"\n\\}\n",
       ""},
      {{"deploy", "forge", "local", "--forge-site", "example.com", "--only", "B", "--dry-run"},
       0,
       std::string("🪶 Quillsafe Laravel Forge deploy plan\\.\nEnvironment: local\n"
                   "Forge site: example\\.com\nVariables: 1 variable\n") +
           kDevice,
       ""},
      {{"deploy", "vapor", "local", "--vapor-env", "my env", "--dry-run"},
       1,
       "",
       "Error: Vapor environment name may only contain letters, numbers, dashes, underscores, "
       "and dots\n"},
      {{"deploy", "forge", "local"},
       1,
       "",
       "Error: Laravel Forge site is required; pass --forge-site <SITE>\n"},
      {{"deploy", "cloud", "local", "extra"},
       1,
       "",
       "Error: usage: quillsafe deploy laravel-cloud [environment] [options]\n"},
      {{"deploy", "cloud", "local"},
       1,
       "",
       "Error: Laravel Cloud CLI not found on PATH; install it with `composer global require "
       "laravel/cloud-cli` before running `quillsafe deploy laravel-cloud`\n"},
      {{"deploy", "forge", "local", "--forge-site", "s"},
       1,
       "",
       "Error: Laravel Forge CLI not found on PATH; install it with `composer global require "
       "laravel/forge-cli` before running `quillsafe deploy laravel-forge`\n"},
      {{"deploy", "vapor", "local"},
       1,
       "",
       "Error: Vapor CLI not found on PATH; install the Laravel Vapor CLI before running "
       "`quillsafe deploy laravel-vapor`\n"},
      // The protected-environment check comes before any tool is looked for.
      {{"deploy", "cloud", "staging"},
       1,
       "",
       "Error: protected environment \"staging\" requires local user confirmation for deploy; "
       "run from an interactive terminal or use a scoped QUILLSAFE_CI_TOKEN automation "
       "credential\n"},
      {{"deploy", "laravel-vapor", "--help"},
       0,
       "Usage: quillsafe deploy laravel-vapor \\[environment\\] \\[options\\]\n\n"
       "Sync decrypted values to Laravel Vapor environment variables\\.\n\nOptions:\n"
       "  --env <ENV>         Quillsafe environment name\n"
       "  --vapor-env <ENV>   Laravel Vapor environment name \\(defaults to the Quillsafe "
       "environment\\)\n"
       "  --dry-run           Show what would sync without invoking Vapor\n"
       "  --json              Print Vapor deploy result as JSON\n",
       ""},
  };
  for (const Case& c : cases) {
    // Names the failing case by its arguments.
    SCOPED_TRACE(testing::PrintToString(c.args));
    ChildResult run = Run(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_THAT(run.out, MatchesRegex(c.out));
    EXPECT_EQ(run.err, c.err);
  }
  // No case invoked a tool, and none left a working file.
  EXPECT_EQ(Log(), "");
  EXPECT_THAT(TempFiles(), testing::IsEmpty());
}

// A forge script placed under the project's vendor directory must be refused, both when reached
// directly and when reached through a link.
TEST_F(DeployProviders, ToolsInsideTheProjectAreRefused) {
  const std::string vendor = Path("vendor");
  ASSERT_EQ(::mkdir(vendor.c_str(), 0755), 0);
  Tool("forge", "", vendor);
  // Reached through a link from outside the project, it is refused all the same.
  ASSERT_EQ(::symlink((vendor + "/forge").c_str(), dir_.Join("bin/forge").c_str()), 0);
  const std::string refusal =
      "; put a trusted Forge executable earlier on PATH outside this repository\n";
  ChildResult linked = Run({"deploy", "forge", "local", "--forge-site", "s"});
  EXPECT_EQ(linked.status, 1);
  // The refusal names the path found on PATH, the link itself, and not the link's target.
  EXPECT_EQ(linked.err, "Error: refusing to run Laravel Forge CLI from project path " +
                            dir_.Join("bin/forge") + refusal);

  testutil::ChildOptions first = options_;
  // This run adds a PATH with vendor before the system directories. The expected error names
  // vendor/forge directly.
  first.env.push_back({"PATH", vendor + ":/usr/bin:/bin"});
  ChildResult direct =
      testutil::RunQuillsafe({"deploy", "forge", "local", "--forge-site", "s"}, first);
  EXPECT_EQ(direct.status, 1);
  EXPECT_EQ(direct.err, "Error: refusing to run Laravel Forge CLI from project path " + vendor +
                            "/forge" + refusal);
  // Neither refusal executed the tool.
  EXPECT_EQ(Log(), "");
}

TEST_F(DeployProviders, ForgeMergesTheSiteFileAndLeavesNothingBehind) {
  // On env:pull, the fake tool writes KEEP and an old A into the file named by its third argument.
  // On env:push, it records a copy of that file, its mode and its path.
  Tool(
      "forge",
      "case \"$1\" in\n"
      "env:pull) printf 'KEEP=yes\\nA=old\\n' >\"$3\" ;;\n"
      "env:push) cp \"$3\" \"$d/pushed\"; stat -c %a \"$3\" >\"$d/mode\"; echo \"$3\" >\"$d/name\" "
      ";;\n"
      "esac");
  // The site name holds a space, a slash and "..", which shows how it is turned into a file name.
  ChildResult deploy = Run({"deploy", "forge", "local", "--forge-site", "my site/../x"});
  ASSERT_EQ(deploy.status, 0) << deploy.err;
  EXPECT_THAT(deploy.out,
              MatchesRegex(std::string("🪶 Quillsafe Laravel Forge deploy successful\\.\n"
                                       "Environment: local\n"
                                       "Forge site: my site/\\.\\./x\n"
                                       "Variables: 3 variables\n") +
                           kDevice));
  // The pushed file is the pulled one merged: KEEP stays, A is replaced, B is double-quoted and C
  // is added.
  EXPECT_EQ(ReadAll(dir_.Join("pushed")), "KEEP=yes\nA=1\nB=\"two words\"\nC=3\n");
  // The working file is readable by its owner only (600).
  EXPECT_EQ(ReadAll(dir_.Join("mode")), "600\n");
  const std::string name = ReadAll(dir_.Join("name"));
  ASSERT_THAT(name, testing::StartsWith(dir_.Join("tmp/")));
  EXPECT_THAT(name.substr(dir_.Join("tmp/").size()),
              MatchesRegex("quillsafe-forge-my-site-\\.\\.-x-[0-9]+\\.env\n"));
  EXPECT_THAT(Log(),
              testing::StartsWith("env:pull|my site/../x|" + name.substr(0, name.size() - 1) +
                                  "|stdin=\nenv:push|my site/../x|"));
  // The merged working file is removed after the push.
  EXPECT_THAT(TempFiles(), testing::IsEmpty());
}

TEST_F(DeployProviders, FailuresShowTheToolsOutputWithEveryValueMasked) {
  // On env:push, the tool strips --file= from its third argument, prints that file's contents and
  // exits 2. Its output therefore carries every value.
  Tool("vapor", "[ \"$1\" = env:push ] && { cat \"${3#--file=}\"; exit 2; }");
  ChildResult vapor = Run({"deploy", "vapor", "local"});
  EXPECT_EQ(vapor.status, 1);
  EXPECT_EQ(vapor.out, "");
  // The binary exits 1 and shows the tool's output with each value replaced by [redacted]; B's
  // quotes are kept.
  EXPECT_EQ(vapor.err,
            "Error: push Vapor environment: A=[redacted]\nB=\"[redacted]\"\nC=[redacted]\n");
  EXPECT_THAT(TempFiles(), testing::IsEmpty());

  // Cloud masks every value of the environment, not only the one being set.
  Tool("cloud", "echo \"rejected: two words\" >&2; exit 1");
  // Only A is synced, yet the tool echoes B's value, and that is masked too.
  ChildResult cloud = Run({"deploy", "cloud", "local", "--only", "A"});
  EXPECT_EQ(cloud.status, 1);
  EXPECT_EQ(cloud.err, "Error: sync Laravel Cloud variable A: rejected: [redacted]\n");
}

TEST_F(DeployProviders, InterruptsStopTheToolAndRemoveTheWorkingFile) {
  // exec makes sleep replace the shell. The marker file tells the runner the push has started, so
  // the signal arrives mid-push.
  Tool("forge", "[ \"$1\" = env:push ] && { touch \"$d/started\"; exec sleep 30; }");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ::unlink(dir_.Join("started").c_str());
    testutil::ChildOptions signalled = options_;
    signalled.signalWhenExists = dir_.Join("started");
    signalled.signal = sig;
    ChildResult run =
        testutil::RunQuillsafe({"deploy", "forge", "local", "--forge-site", "s"}, signalled);
    EXPECT_FALSE(run.timedOut);
    // Dying by the signal yields 128 plus its number. For example, SIGINT (2) gives 130 and
    // SIGTERM (15) gives 143.
    EXPECT_EQ(run.status, 128 + sig);
    EXPECT_EQ(run.out, "");
    // The working file created for the interrupted push is gone.
    EXPECT_THAT(TempFiles(), testing::IsEmpty());
  }
}

}  // namespace
}  // namespace quillsafe
