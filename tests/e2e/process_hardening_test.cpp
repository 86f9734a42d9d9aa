// The running program keeps its memory to itself: no core file, no reading by other processes
// of the same user, while the programs it starts for the user keep their usual limits.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/project.h"

namespace quillsafe {
namespace {

using testutil::ChildResult;
using testutil::WriteText;

class ProcessHardening : public testutil::ProjectTest {
 protected:
  ProcessHardening() : ProjectTest({.environments = "local"}) {}
};

// The soft and hard core-file limits of /proc/<pid>/limits ("Max core file size  0  unlimited
// bytes"), or empty when the line is missing.
std::vector<std::string> coreLimits(const std::string& limits) {
  std::istringstream in(limits);
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kName = "Max core file size";
    if (!line.starts_with(kName)) continue;
    std::istringstream fields(line.substr(kName.size()));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST_F(ProcessHardening, EnvRunHasNoCoreLimitAndUnreadableMemoryWhileItsChildKeepsTheLimit) {
  // Let a core file be possible at all, so that a zero limit is the program's own doing.
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &limit), 0);
  if (limit.rlim_max == 0) GTEST_SKIP() << "core files are disabled for this user";
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &limit), 0);

  WriteText(Path(".env"), "TOKEN=s3cret\n");
  ASSERT_EQ(Run({"env", "push", "--env", "local"}).status, 0);

  // The child reads its parent (the running env run). Memory and environment of a dumpable
  // process are open to any process of the same user; root keeps that power through its
  // capabilities, so as root both run without any.
  const std::string script =
      "echo limits; cat /proc/$PPID/limits; echo child $(ulimit -c); "
      "if cat /proc/$PPID/environ >/dev/null 2>&1; then echo readable; else echo refused; fi";
  std::vector<std::string> argv;
  if (::geteuid() == 0) argv = {"setpriv", "--bounding-set=-all"};
  argv.insert(argv.end(), {testutil::BinaryPath(), "env", "run", "--env", "local", "--", "/bin/sh",
                           "-c", script});
  // A sanitizer build zeroes the core limit itself before the program starts; let it keep the
  // user's limit, so that what the test sees is the program's own doing.
  testutil::ChildOptions options = options_;
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string previous = sanitizer == nullptr ? "" : sanitizer;
  options.env.emplace_back("ASAN_OPTIONS",
                           previous + (previous.empty() ? "" : ":") + "disable_coredump=0");
  ChildResult r = ::geteuid() == 0 ? testutil::RunChild("/usr/bin/setpriv", argv, options)
                                   : testutil::RunChild(argv[0], argv, options);
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string hard =
      limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
  EXPECT_EQ(coreLimits(r.out), (std::vector<std::string>{"0", hard})) << r.out;
  EXPECT_THAT(r.out, testing::HasSubstr("\nchild " + hard + "\n"));
  EXPECT_THAT(r.out, testing::EndsWith("\nrefused\n"));
}

}  // namespace
}  // namespace quillsafe
