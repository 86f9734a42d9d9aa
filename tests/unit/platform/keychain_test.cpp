/*
 * Tests Keychain, which runs a command-line tool with fixed arguments to read or delete a generic
 * password. The tool is replaced by a shell script that records its arguments and prints chosen
 * output with a chosen exit status. Reading returns the tool's stdout exactly, and a failed read
 * reports only the exit status. A failed delete counts as done for the not-found answers in the
 * cases; otherwise it reports the tool's trimmed output, or the exit status when that output is
 * blank.
 */
#include "platform/keychain.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillsafe::platform {
namespace {

// A stand-in for the `security` tool: a shell script that records its arguments one per line
// and prints canned output with a chosen exit status.
class FakeTool {
 public:
  FakeTool() {
    // mkdtemp fills in the XXXXXX in place and creates the directory, so each FakeTool gets a
    // directory of its own.
    std::string templ = (std::filesystem::temp_directory_path() / "qs-keychain-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
  }
  ~FakeTool() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes the script and returns its path.
  std::string Script(const std::string& out, const std::string& err, int status) {
    std::string path = dir_ + "/security";
    std::ofstream f(path);
    // The script writes each argument on its own line to the args file, then prints out on stdout
    // and err on stderr, adding no newline, and exits with status.
    f << "#!/bin/sh\n"
      << "printf '%s\\n' \"$@\" > '" << ArgsPath() << "'\n"
      << "printf '%s' '" << out << "'\n"
      << "printf '%s' '" << err << "' >&2\n"
      << "exit " << status << "\n";
    f.close();
    ::chmod(path.c_str(), 0700);
    return path;
  }

  std::string ArgsPath() const { return dir_ + "/args"; }

  // The recorded arguments; empty when the tool never ran.
  std::vector<std::string> Args() const {
    // A missing args file fails to open, and the loop then reads nothing.
    std::ifstream f(ArgsPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);)
      lines.push_back(line);
    return lines;
  }

 private:
  std::string dir_;
};

// The service name holds spaces, a slash and a colon, so the expected argument lists show it
// reaching the tool as a single argument.
const std::string kService = "quillvault.identity.proj/a b:c";

TEST(KeychainFind, PassesArgumentsAndReturnsOutputUntrimmed) {
  FakeTool tool;
  Keychain keychain(tool.Script("  eyJhIjoxfQ==\n", "", 0));
  Result<std::string> got = keychain.FindGenericPassword(kService, "device");
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  // Leading spaces and the trailing newline are kept as the tool printed them.
  EXPECT_EQ(*got, "  eyJhIjoxfQ==\n");
  EXPECT_THAT(tool.Args(),
              testing::ElementsAre("find-generic-password", "-w", "-s", kService, "-a", "device"));
}

TEST(KeychainFind, FailureNeverShowsTheToolsOutput) {
  struct Case {
    std::string out, err;
    int status;
  };
  // The outputs include a not-found message and a partial secret; neither may appear in the error,
  // only the exit status.
  const Case cases[] = {
      {"", "security: SecKeychainSearchCopyNext: The specified item could not be found.", 44},
      {"PARTIAL-SECRET", "", 1},
      {"", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeTool tool;
    Keychain keychain(tool.Script(c.out, c.err, c.status));
    Result<std::string> got = keychain.FindGenericPassword(kService, "device");
    ASSERT_FALSE(got.Ok());
    EXPECT_THAT(got.Err().Message(), testing::HasSubstr(fmt::format("exit status {}", c.status)));
    EXPECT_THAT(got.Err().Message(), testing::Not(testing::HasSubstr("SECRET")));
    EXPECT_THAT(got.Err().Message(), testing::Not(testing::HasSubstr("could not be found")));
  }
}

TEST(KeychainFind, MissingToolFails) {
  FakeTool tool;
  // The path names nothing, so the tool never starts.
  Keychain keychain(tool.ArgsPath() + ".absent");
  EXPECT_FALSE(keychain.FindGenericPassword(kService, "device").Ok());
}

TEST(KeychainDelete, PassesArguments) {
  FakeTool tool;
  Keychain keychain(tool.Script("", "", 0));
  Error err = keychain.DeleteGenericPassword(kService, "device");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_THAT(tool.Args(),
              testing::ElementsAre("delete-generic-password", "-s", kService, "-a", "device"));
}

TEST(KeychainDelete, OutcomeOfAFailedRun) {
  struct Case {
    std::string out, err;
    int status;
    std::string message;  // empty: counts as deleted
  };
  // A failure counts as deleted when either stream reports the item not found, in any letter case,
  // and for the third case's error text. Otherwise the message is stdout and stderr joined and
  // trimmed at both ends, so "first " and "second\n" give "first second", or "exit status N" when
  // both are blank.
  const Case cases[] = {
      {"",
       "security: SecKeychainSearchCopyNext: The specified item could not be found in the "
       "keychain.\n",
       44, ""},
      {"Item NOT FOUND\n", "", 44, ""},
      {"", "error -25300\n", 1, ""},
      {"", "  security: write permissions error\n", 1, "security: write permissions error"},
      {"first ", "second\n", 1, "first second"},
      {"", " \n", 3, "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out + "|" + c.err);
    FakeTool tool;
    Keychain keychain(tool.Script(c.out, c.err, c.status));
    Error err = keychain.DeleteGenericPassword(kService, "device");
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.message);
    }
  }
}

TEST(KeychainDelete, MissingToolFails) {
  FakeTool tool;
  Keychain keychain(tool.ArgsPath() + ".absent");
  // Delete returns an Error that converts to true here, so a tool that cannot start is not taken
  // for a deleted item.
  EXPECT_TRUE(keychain.DeleteGenericPassword(kService, "device"));
}

TEST(Keychain, DefaultToolIsTheSystemOne) {
  EXPECT_EQ(Keychain().ToolPath(), "/usr/bin/security");
}

}  // namespace
}  // namespace quillsafe::platform
