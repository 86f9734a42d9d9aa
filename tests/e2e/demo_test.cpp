// The demo of `make demo` runs end to end and shows each command as it would be typed at a
// shell, arguments with spaces or shell characters quoted.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;

TEST(Demo, RunsAndEchoesCommandsAsTyped) {
  const std::string script = std::string(QS_TEST_DATA_DIR) + "/../../scripts/demo.sh";
  testutil::ChildOptions options;
  options.env = {{"NO_COLOR", "1"}};
  options.timeout = std::chrono::milliseconds(60000);
  const testutil::ChildResult r =
      testutil::RunChild("/usr/bin/bash", {"bash", script, testutil::BinaryPath()}, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line : {
           "\n$ quillsafe env run --env local -- sh -c 'echo \"$GREETING from $APP_NAME\"'\n",
           "\n$ quillsafe env run --env local --mask-output -- sh -c 'echo \"connecting with "
           "$DB_PASSWORD\"'\n",
           "\n$ quillsafe setup --name demo --env local --device-name demo-laptop "
           "--no-agent-instructions --no-adopt-prompt\n",
           "\n$ cat .env.shared\n",
       }) {
    EXPECT_THAT(r.out, HasSubstr(line));
  }
  EXPECT_THAT(r.out, HasSubstr("hello, world from demo"));
}

}  // namespace
}  // namespace quillsafe
