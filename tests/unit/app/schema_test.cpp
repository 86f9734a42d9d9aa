/*
 * Tests the schema helpers on a real temporary directory: resolving a user-given path to a file
 * under the project root, finding the nearest existing ancestor, writing and reloading rule sets,
 * listing schema files, and parsing and editing single rules. Directories and links are created
 * with mkdir and symlink, so link handling runs against the real filesystem. Rules are compared as
 * key and argument pairs and matched by their written text form.
 */
#include "app/schema.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quillsafe::app {
namespace {

using testutil::TempDir;
using validation::Rule;

// Relative paths are resolved against the root after . and .. are folded, an absolute path under
// the root is kept, and links inside the project are allowed. A result that is the root itself or
// lies outside it is refused, as is an existing directory or text that is only whitespace.
// "sub/../../root/x.yaml" is accepted because only the folded result is checked. "../root2" is
// refused, which shows that the comparison uses whole path elements rather than a string prefix of
// the root.
TEST(ResolveSchemaFilePath, InsideTheProjectOnly) {
  TempDir dir;
  const std::string root = dir.Join("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Join("root/sub").c_str(), 0755), 0);
  // The link target is relative, so root/inner leads to root/sub.
  ASSERT_EQ(::symlink("sub", dir.Join("root/inner").c_str()), 0);
  struct Case {
    std::string given;
    std::string path;  // empty: refused with error
    std::string error;
  };
  const Case cases[] = {
      {".quillsafe/schema.yaml", root + "/.quillsafe/schema.yaml", ""},
      {"./a/../b.yaml", root + "/b.yaml", ""},
      {root + "/sub/x.yaml", root + "/sub/x.yaml", ""},
      // A name that merely begins with two dots is a file of the root.
      {"..schema.yaml", root + "/..schema.yaml", ""},
      // A link to a directory inside the project leads inside.
      {"inner/deep/x.yaml", root + "/inner/deep/x.yaml", ""},
      {"sub/../../root/x.yaml", root + "/x.yaml", ""},
      {"../root2/x.yaml", "", "schema file path \"../root2/x.yaml\" must stay inside the project"},
      {"..", "", "schema file path \"..\" must stay inside the project"},
      // The root itself: its directory is the root's parent.
      {".", "", "schema file path \".\" must stay inside the project"},
      {"sub", "", "schema file path \"sub\" is a directory"},
      {"\t", "", "schema file path is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Result<std::string> got = resolveSchemaFilePath(root, c.given);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.path);
  }
}

// Walks up from dir and returns the first path element that exists, which is dir itself when it
// exists. When nothing exists between dir and root, root is returned even though root itself is
// missing.
TEST(NearestExistingSchemaPath, StopsAtTheFirstExistingElementOrTheRoot) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("a").c_str(), 0755), 0);
  // The target is an absolute path that does not exist, so following the link would find nothing.
  ASSERT_EQ(::symlink("/nowhere", dir.Join("a/dangling").c_str()), 0);
  struct Case {
    std::string root;
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {dir.Path(), dir.Join("a/b/c"), dir.Join("a")},
      {dir.Path(), dir.Join("a"), dir.Join("a")},
      // A link is examined, not followed: a dangling one still exists.
      {dir.Path(), dir.Join("a/dangling/x"), dir.Join("a/dangling")},
      {dir.Join("missing"), dir.Join("missing/x/y"), dir.Join("missing")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    Result<std::string> got = nearestExistingSchemaPath(c.root, c.dir);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Writing into a project that has no .quillsafe directory creates the missing directories. The
// file reads back equal to the rule set, has mode 0644, and is afterwards the only schema file
// listed, so no temporary file is left beside it. A false Error means the write succeeded.
TEST(WriteSchemaRules, ReplacesTheFileWholeAndLeavesNothingBeside) {
  TempDir dir;
  const std::string target = dir.Join(".quillsafe/schemas/local.yaml");
  // required has an empty argument, so the round trip also covers an empty-string argument.
  const validation::RuleSet rules = {{"B", {{"min", "3"}}}, {"A", {{"required", ""}}}};
  ASSERT_FALSE(writeSchemaRules(dir.Path(), target, "x", rules));
  Result<validation::RuleSet> back = loadSchemaRules(target);
  ASSERT_TRUE(back.Ok()) << back.Err().Message();
  EXPECT_EQ(*back, rules);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Result<std::vector<std::string>> listed = listSchemaFiles(dir.Path());
  ASSERT_TRUE(listed.Ok()) << listed.Err().Message();
  EXPECT_EQ(*listed, std::vector<std::string>{".quillsafe/schemas/local.yaml"});
}

TEST(ListSchemaFiles, SharedFilesAndEnvironmentFilesSorted) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join(".quillsafe").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Join(".quillsafe/schemas").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Join(".quillsafe/schemas/dir.yaml").c_str(), 0755), 0);
  for (const char* name :
       {".quillsafe/schema.yml", ".quillsafe/schema.yaml", ".quillsafe/schemas/prod.yml",
        ".quillsafe/schemas/a.yaml", ".quillsafe/schemas/notes.txt", ".quillsafe/schemas/.yml"}) {
    std::ofstream(dir.Join(name)) << "A:\n";
  }
  Result<std::vector<std::string>> got = listSchemaFiles(dir.Path());
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{".quillsafe/schema.yaml", ".quillsafe/schema.yml",
                                            ".quillsafe/schemas/.yml", ".quillsafe/schemas/a.yaml",
                                            ".quillsafe/schemas/prod.yml"}));

  TempDir empty;
  Result<std::vector<std::string>> none = listSchemaFiles(empty.Path());
  ASSERT_TRUE(none.Ok()) << none.Err().Message();
  EXPECT_TRUE(none->empty());
}

// The text is split at its first colon only, so later colons stay in the argument, and each side
// is trimmed. Without a colon the argument is empty. An empty key or an empty argument is kept,
// not refused.
TEST(ParseSchemaRule, CutAtTheFirstColon) {
  struct Case {
    std::string text;
    Rule want;
  };
  const Case cases[] = {
      {"required", {"required", ""}},
      {" min : 3 ", {"min", "3"}},
      {"regex:^[a-z]+:[0-9]$", {"regex", "^[a-z]+:[0-9]$"}},
      {"in:", {"in", ""}},
      {":x", {"", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSchemaRule(c.text), c.want);
  }
}

// Both edits compare the text exactly with each rule's written form, which is key:argument, or the
// bare key when the argument is empty; so "min: 3" with a space matches nothing. Every match is
// affected, not only the first, and the number of matches is returned. Replacement keeps each
// match at its position.
TEST(RemoveAndReplaceSchemaRule, MatchTheWrittenFormExactly) {
  const std::vector<Rule> start = {{"min", "3"}, {"required", ""}, {"min", "3"}, {"min", "4"}};
  struct Case {
    std::string text;
    std::size_t matched;
    std::vector<Rule> removed;
    std::vector<Rule> replaced;
  };
  const Case cases[] = {
      {"min:3",
       2,
       {{"required", ""}, {"min", "4"}},
       {{"max", "9"}, {"required", ""}, {"max", "9"}, {"min", "4"}}},
      {"min: 3", 0, start, start},
      {"required",
       1,
       {{"min", "3"}, {"min", "3"}, {"min", "4"}},
       {{"min", "3"}, {"max", "9"}, {"min", "3"}, {"min", "4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Rule> removed = start;
    EXPECT_EQ(removeSchemaRule(removed, c.text), c.matched);
    EXPECT_EQ(removed, c.removed);
    std::vector<Rule> replaced = start;
    EXPECT_EQ(replaceSchemaRule(replaced, c.text, {"max", "9"}), c.matched);
    EXPECT_EQ(replaced, c.replaced);
  }
}

}  // namespace
}  // namespace quillsafe::app
