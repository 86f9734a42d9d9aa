// The agent and adopt commands through the built binary: AGENTS.md in the working directory,
// streams and exit statuses.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testutil::ChildOptions;
using testutil::ChildResult;
using testutil::ReadAll;
using testutil::RunQuillsafe;
using testutil::TempDir;

// The expected block is the binary's own "agent instructions" output wrapped in start and end
// markers, so this test checks the wrapping and placement, not the guidance text.
TEST(AgentBinary, InitCreatesThenKeepsTheManagedBlock) {
  TempDir dir;
  ChildOptions options;
  options.cwd = dir.Path();
  options.env = {{"NO_COLOR", "1"}};
  ChildResult guidance = RunQuillsafe({"agent", "instructions"}, options);
  ASSERT_EQ(guidance.status, 0) << guidance.err;
  const std::string block =
      "<!-- quillsafe:start -->\n" + guidance.out + "<!-- quillsafe:end -->\n";

  // A dry run prints the whole block to standard output, and AGENTS.md must still read back as an
  // empty string, so nothing was written.
  ChildResult dry = RunQuillsafe({"agent", "init", "--dry-run"}, options);
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(dry.out, block);
  EXPECT_EQ(ReadAll(dir.Join("AGENTS.md")), "");

  // Two passes: the first writes the block, and the second finds it already there. The file must
  // come out identical both times, with the same report each time.
  for (int i = 0; i < 2; ++i) {
    ChildResult init = RunQuillsafe({"agent", "init"}, options);
    EXPECT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(init.out, "Updated AGENTS.md.\n");
    EXPECT_EQ(ReadAll(dir.Join("AGENTS.md")), block);
  }
}

TEST(AgentBinary, AdoptWithoutATerminalNeedsAFlag) {
  ChildOptions options;
  options.env = {{"NO_COLOR", "1"}};
  // No standard input text is given, so there is no terminal to ask. Without a flag the command
  // refuses with status 1 and writes only to standard error.
  ChildResult refused = RunQuillsafe({"adopt"}, options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: pass --yes, --all, or --sections to generate an adoption prompt "
            "non-interactively\n");
  // With --yes the prompt is framed by its begin and end lines and leaves out the CI
  // recommendations section.
  ChildResult yes = RunQuillsafe({"adopt", "--yes"});
  EXPECT_EQ(yes.status, 0);
  EXPECT_THAT(yes.out, testing::StartsWith("--- BEGIN QUILLSAFE ADOPTION PROMPT ---\n"));
  EXPECT_THAT(yes.out, testing::EndsWith("--- END QUILLSAFE ADOPTION PROMPT ---\n"));
  EXPECT_THAT(yes.out, testing::Not(HasSubstr("Optional CI recommendations:")));
  // An unknown section name fails with status 1 and quotes the name it rejected.
  ChildResult bad = RunQuillsafe({"adopt", "--sections", "foo"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("unknown adoption prompt section \"foo\""));
}

}  // namespace
}  // namespace quillsafe
