/*
 * Tests how a computer name is found. computerNameFromTool runs a given program with a time limit
 * and returns its raw output only when it exits with status zero in time.
 * parseMachineInfoPrettyHostname extracts PRETTY_HOSTNAME from machine-info text, and
 * prettyHostnameFromMachineInfo reads that text from a file path. Every failure path covered here
 * yields an empty string.
 */
#include "platform/computer_name.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/internal/computer_name.h"
#include "testing/temp_dir.h"

namespace quillsafe::platform {
namespace {

using std::chrono::milliseconds;

// The 0755 mode makes the generated script executable. The chmod runs after the stream has closed,
// so the file is complete before the tool is run.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Each case rewrites the same script path. With a 500 ms limit, finishing in under 1500 ms shows
// that the "too slow" script, which sleeps 2 s, is stopped instead of waited for. Its early output
// is then discarded, as is the partial output of the failing and killed cases.
TEST(ComputerNameTool, OutputFailureAndTimeOut) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      // The tool must be asked for the ComputerName key exactly.
      {"output", "[ \"$1 $2\" = '--get ComputerName' ] || exit 3\nprintf 'Dev Box\\n'\n",
       "Dev Box\n"},
      {"failing exit", "echo partial; exit 1\n", ""},
      {"killed", "echo partial; kill -KILL $$\n", ""},
      {"too slow", "echo early; sleep 2; echo late\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tool = dir.Join("scutil");
    writeFile(tool, "#!/bin/sh\n" + c.script, 0755);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(computerNameFromTool(tool, milliseconds(500)), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));
  }
  // A path that does not exist yields an empty name rather than an error.
  EXPECT_EQ(computerNameFromTool(dir.Join("missing"), milliseconds(500)), "");
}

TEST(MachineInfo, PrettyHostname) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Double quotes allow backslash escapes, single quotes are literal, and an escaped space works
  // outside quotes. Trailing spaces and a carriage return are trimmed, and spaces around the key
  // and "=" are allowed. Commented lines are skipped, the last assignment wins, and the key must
  // match exactly. An unterminated quote keeps the rest of the line.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=Dev-Box\n", "Dev-Box"},
      {"PRETTY_HOSTNAME=\"Ada's Laptop\"\n", "Ada's Laptop"},
      {"PRETTY_HOSTNAME='Dev \"Box\"'\n", "Dev \"Box\""},
      {"PRETTY_HOSTNAME=\"say \\\"hi\\\" \\\\ \\$HOME\"\n", "say \"hi\" \\ $HOME"},
      {"PRETTY_HOSTNAME=Dev\\ Box  \r\n", "Dev Box"},
      {"# PRETTY_HOSTNAME=commented\nCHASSIS=laptop\n", ""},
      {"  PRETTY_HOSTNAME = spaced \n", "spaced"},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
      {"PRETTY_HOSTNAME_EXTRA=no\nDEPLOYMENT=production", ""},
      {"PRETTY_HOSTNAME=\"unterminated", "unterminated"},
      {"PRETTY_HOSTNAME=", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseMachineInfoPrettyHostname(c.text), c.want);
  }
}

// A missing file and a directory both yield an empty name, so a machine without this file still
// has a path to a name.
TEST(MachineInfo, ReadsTheFileAndToleratesItsAbsence) {
  testutil::TempDir dir;
  const std::string path = dir.Join("machine-info");
  EXPECT_EQ(prettyHostnameFromMachineInfo(path), "");
  writeFile(path, "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Dev Box\"\n");
  EXPECT_EQ(prettyHostnameFromMachineInfo(path), "Dev Box");
  EXPECT_EQ(prettyHostnameFromMachineInfo(dir.Path()), "");  // a directory
}

}  // namespace
}  // namespace quillsafe::platform
