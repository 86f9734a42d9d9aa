/*
 * Runs /usr/bin/git through RunChild with a fixed identity and no signing, passed as -c options,
 * and with environment settings that keep user and system configuration out. CommitAll chains add,
 * commit and rev-parse in the given directory.
 */
#include "testing/git_repo.h"

#include <gtest/gtest.h>

#include "testing/child.h"

namespace quillsafe::testutil {

std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git",
                                   "-c",
                                   "user.name=Test",
                                   "-c",
                                   "user.email=test@example.com",
                                   "-c",
                                   "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.cwd = dir;
  // GIT_CONFIG_NOSYSTEM skips the system file, and pointing GIT_CONFIG_GLOBAL at /dev/null leaves
  // the user configuration empty.
  options.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  ChildResult run = RunChild("/usr/bin/git", argv, options);
  // EXPECT rather than ASSERT: a failed call records a failure, yet its output is still returned
  // and the test continues.
  EXPECT_EQ(run.status, 0) << "git " << testing::PrintToString(args) << ": " << run.err;
  return run.out;
}

std::string CommitAll(const std::string& dir, const std::string& message) {
  Git(dir, {"add", "-A", "."});
  // --allow-empty makes a commit even when nothing changed since the last one.
  Git(dir, {"commit", "-q", "--allow-empty", "-m", message});
  std::string head = Git(dir, {"rev-parse", "HEAD"});
  // rev-parse ends its output with a newline, which is trimmed off the returned id.
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r'))
    head.pop_back();
  return head;
}

}  // namespace quillsafe::testutil
