/*
 * Checks that AddGitAttributeLines appends the quillsafe diff and merge block to existing
 * gitattributes text only when the rule is absent, and reports through its out-parameter whether
 * the text changed.
 */
#include "layout/git_attributes.h"

#include <string>

#include <gtest/gtest.h>

namespace quillsafe::layout {
namespace {

TEST(AddGitAttributeLines, AppendsWhatIsMissingOnce) {
  const std::string block =
      "# quillsafe: readable diffs of the store, and signed records are never merged line by "
      "line\n.quillsafe/**/*.json diff=quillsafe merge=quillsafe\n";
  struct Case {
    std::string existing;
    std::string want;
    bool changed;
  };
  const Case cases[] = {
      {"", block, true},
      {"*.png binary\n", "*.png binary\n\n" + block, true},
      {"*.png binary", "*.png binary\n\n" + block, true},
      {block, block, false},
      {"  .quillsafe/**/*.json diff=quillsafe merge=quillsafe  \n",
       "  .quillsafe/**/*.json diff=quillsafe merge=quillsafe  \n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    // Starting from the opposite of the expected flag proves the call writes it; an indented rule
    // line with trailing spaces still counts as present.
    bool changed = !c.changed;
    EXPECT_EQ(AddGitAttributeLines(c.existing, changed), c.want);
    EXPECT_EQ(changed, c.changed);
  }
}

}  // namespace
}  // namespace quillsafe::layout
