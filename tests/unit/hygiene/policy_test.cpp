/*
 * Tests the hygiene rotation policy end to end: ParseText and ParseFile turn the indented text
 * into a RotationPolicy, ResolveRotationRule picks an environment rule over a project rule, Format
 * writes the policy back as sorted text, and WriteFile puts that text on disk. The Remove
 * functions edit a policy in place before it is formatted. The two helpers return -1 for an absent
 * rule, so a missing entry can be told apart from one that was read with 0 days.
 */
#include "hygiene/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillsafe::hygiene {
namespace {

using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteText;

// -1 means the key has no entry at all; a key whose day line was not understood still has an entry
// and reads as 0.
std::int64_t projectDays(const RotationPolicy& policy, const std::string& key) {
  auto it = policy.Keys.find(key);
  return it == policy.Keys.end() ? -1 : it->second.RotationAfterDays;
}

// -1 both when the environment is absent and when it lacks the key.
std::int64_t envDays(const RotationPolicy& policy, const std::string& env, const std::string& key) {
  auto e = policy.Environments.find(env);
  if (e == policy.Environments.end()) return -1;
  auto it = e->second.Keys.find(key);
  return it == e->second.Keys.end() ? -1 : it->second.RotationAfterDays;
}

TEST(HygienePolicy, ReadsDayLines) {
  struct Case {
    std::string dayLine;
    std::int64_t days;
  };
  // Negative, suffixed, empty and unknown values do not fail the parse; they leave the key with 0
  // days. A quoted number and the snake_case spelling are both read.
  const Case cases[] = {
      {"      rotationAfterDays: 90", 90},     {"      rotation_after_days: 90", 90},
      {"      rotationAfterDays: \"45\"", 45}, {"      rotationAfterDays: 0", 0},
      {"      rotationAfterDays: -5", 0},      {"      rotationAfterDays: 30d", 0},
      {"      rotationAfterDays:", 0},         {"      otherRule: 12", 0},
      {"            rotationAfterDays: 7", 7},  // deeper lines still belong to the key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dayLine);
    // Each case line is placed under rotation, keys, API_TOKEN, so the entry for API_TOKEN exists
    // in every case.
    Result<RotationPolicy> got =
        ParseText("rotation:\n  keys:\n    API_TOKEN:\n" + c.dayLine + "\n");
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(projectDays(*got, "API_TOKEN"), c.days);
  }
}

TEST(HygienePolicy, ReadsEnvironmentsCommentsAndSections) {
  // Covers CRLF endings, a comment with no space before it, a quoted key holding '#', an
  // environment whose key comes without a keys: line, and a top-level section other than rotation
  // whose rules are not read.
  const std::string text =
      "# heading\r\n"
      "rotation:\r\n"
      "  keys:\r\n"
      "    API_TOKEN:# no space before the comment\r\n"
      "      rotationAfterDays: 90 # days\r\n"
      "    \"HASH#KEY\":\r\n"
      "      rotationAfterDays: 3\r\n"
      "  environments:\r\n"
      "    production:\r\n"
      "      keys:\r\n"
      "        API_TOKEN:\r\n"
      "          rotationAfterDays: 30\r\n"
      "    staging:\r\n"
      "        DIRECT:\r\n"  // a key line without a keys: line before it
      "          rotation_after_days: 5\r\n"
      "other:\r\n"
      "  keys:\r\n"
      "    IGNORED:\r\n"
      "      rotationAfterDays: 1\r\n";
  Result<RotationPolicy> got = ParseText(text);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(projectDays(*got, "API_TOKEN"), 90);
  // Inside quotes the '#' is part of the name and does not start a comment.
  EXPECT_EQ(projectDays(*got, "HASH#KEY"), 3);
  EXPECT_EQ(projectDays(*got, "IGNORED"), -1);
  EXPECT_EQ(envDays(*got, "production", "API_TOKEN"), 30);
  EXPECT_EQ(envDays(*got, "staging", "DIRECT"), 5);

  // Environment rule first (30, "environment"); staging has no API_TOKEN rule, so the project's 90
  // applies; a key in neither does not apply.
  ResolvedRotationRule prod = ResolveRotationRule(*got, "production", "API_TOKEN");
  EXPECT_TRUE(prod.Applies);
  EXPECT_EQ(prod.Days, 30);
  EXPECT_EQ(prod.Source, "environment");
  ResolvedRotationRule staging = ResolveRotationRule(*got, "staging", "API_TOKEN");
  EXPECT_EQ(staging.Days, 90);
  EXPECT_EQ(staging.Source, "project");
  EXPECT_FALSE(ResolveRotationRule(*got, "staging", "MISSING").Applies);
}

TEST(HygienePolicy, LongLineFailsNamingFileAndLine) {
  TempDir dir;
  const std::string path = dir.Join("hygiene.yaml");
  // One byte over kMaxPolicyLineLength fails; the message names the file and the 1-based line, and
  // states the limit as 65536 bytes.
  WriteText(path, "rotation:\n" + std::string(kMaxPolicyLineLength + 1, 'x') + "\n");
  Result<RotationPolicy> got = ParseFile(path);
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(), path + ": line 2 is longer than 65536 bytes");
  // A line of exactly the limit is accepted.
  WriteText(path, "rotation:\n" + std::string(kMaxPolicyLineLength, 'x') + "\n");
  EXPECT_TRUE(ParseFile(path).Ok());
}

TEST(HygienePolicy, LoadPolicyMissingFileAndDirectory) {
  TempDir dir;
  // An absent policy file is not an error and gives an empty policy.
  Result<RotationPolicy> missing = LoadPolicy(dir.Path());
  ASSERT_TRUE(missing.Ok()) << missing.Err().Message();
  EXPECT_TRUE(missing->Keys.empty());
  // The policy path lies inside .quillsafe, so that directory is made first; a directory in the
  // file's place must be an error that names the path.
  ASSERT_EQ(::mkdir(dir.Join(".quillsafe").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(PolicyPath(dir.Path()).c_str(), 0755), 0);
  Result<RotationPolicy> directory = LoadPolicy(dir.Path());
  ASSERT_FALSE(directory.Ok());
  EXPECT_NE(directory.Err().Message().find(PolicyPath(dir.Path())), std::string::npos);
}

// Format sorts keys and environments, leaves out rules with 0 days and removes environments left
// empty from the policy it is given, as the count check below shows.
TEST(HygienePolicy, FormatSortsAndPrunes) {
  RotationPolicy policy;
  policy.Keys["B"].RotationAfterDays = 2;
  policy.Keys["A"].RotationAfterDays = 1;
  policy.Keys["ZERO"].RotationAfterDays = 0;
  policy.Environments["staging"].Keys["OFF"].RotationAfterDays = 0;
  policy.Environments["production"].Keys["A"].RotationAfterDays = 30;
  Result<std::string> text = Format(policy);
  ASSERT_TRUE(text.Ok()) << text.Err().Message();
  EXPECT_EQ(*text,
            "rotation:\n"
            "  keys:\n"
            "    A:\n"
            "      rotationAfterDays: 1\n"
            "    B:\n"
            "      rotationAfterDays: 2\n"
            "  environments:\n"
            "    production:\n"
            "      keys:\n"
            "        A:\n"
            "          rotationAfterDays: 30\n");
  EXPECT_EQ(policy.Environments.count("staging"), 0u);
  RotationPolicy empty;
  EXPECT_EQ(*Format(empty), "");
}

TEST(HygienePolicy, AwkwardNamesRoundTrip) {
  // Quotes, '#', ':', tabs, edge spaces and words like keys or rotation: must all come back
  // through Format and ParseText, used both as key and as environment name.
  const std::vector<std::string> names = {
      "PLAIN",  "with space", "colon:inside", "hash#inside", "say \"hi\"", "it's",
      "\"#\"",  "'quoted'",   "\"dq\"",       "tab\there",   " lead",      "trail ",
      "a\"b#c", "x'y#z",      "keys",         "rotation:",   "#",          "::"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    RotationPolicy policy;
    policy.Keys[name].RotationAfterDays = 4;
    policy.Environments[name].Keys[name].RotationAfterDays = 6;
    Result<std::string> text = Format(policy);
    ASSERT_TRUE(text.Ok()) << text.Err().Message();
    Result<RotationPolicy> back = ParseText(*text);
    ASSERT_TRUE(back.Ok()) << back.Err().Message();
    EXPECT_EQ(projectDays(*back, name), 4) << *text;
    EXPECT_EQ(envDays(*back, name, name), 6) << *text;
  }
  // A newline in a name cannot be written, so Format fails.
  RotationPolicy broken;
  broken.Keys["line\nbreak"].RotationAfterDays = 1;
  EXPECT_FALSE(Format(broken).Ok());
}

TEST(HygienePolicy, RemoveRules) {
  RotationPolicy policy;
  policy.Keys["A"].RotationAfterDays = 1;
  policy.Environments["production"].Keys["A"].RotationAfterDays = 2;
  // The Remove functions return false when nothing was removed; removing an environment's last key
  // also removes the environment.
  EXPECT_FALSE(RemoveProjectRotationRule(policy, "MISSING"));
  EXPECT_FALSE(RemoveEnvironmentRotationRule(policy, "staging", "A"));
  EXPECT_TRUE(RemoveEnvironmentRotationRule(policy, "production", "A"));
  EXPECT_TRUE(policy.Environments.empty());
  EXPECT_TRUE(RemoveProjectRotationRule(policy, "A"));
  EXPECT_EQ(*Format(policy), "");
}

TEST(HygienePolicy, WriteFileIsAtomicPublicAndRefusesLinks) {
  TempDir dir;
  const std::string path = PolicyPath(dir.Path());
  RotationPolicy policy;
  policy.Keys["B"].RotationAfterDays = 9;
  policy.Keys["A"].RotationAfterDays = 8;
  // WriteFile returns an Error that is false on success; it creates .quillsafe itself and writes
  // sorted text with mode 0644.
  ASSERT_FALSE(WriteFile(path, policy));
  EXPECT_EQ(ReadAll(path).rfind("rotation:\n  keys:\n    A:\n", 0), 0u);
  EXPECT_EQ(testutil::ModeOf(path) & 0777, 0644u);

  RotationPolicy none;
  // An empty policy still leaves an empty file, not a deleted one.
  ASSERT_FALSE(WriteFile(path, none));
  EXPECT_TRUE(testutil::Exists(path));
  EXPECT_EQ(ReadAll(path), "");

  // The state directory itself a link, and the file a link.
  TempDir other;
  ASSERT_EQ(::mkdir(other.Join("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(other.Join("real").c_str(), other.Join(".quillsafe").c_str()), 0);
  const std::string linked = PolicyPath(other.Path());
  // A symlinked .quillsafe is refused, and nothing is written at the link's target.
  Error err = WriteFile(linked, policy);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refusing to write hygiene policy through symlinked path " + linked);
  EXPECT_FALSE(testutil::Exists(other.Join("real/hygiene.yaml")));

  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The file itself replaced by a dangling link: the write fails and the link's target is not
  // created.
  ASSERT_EQ(::symlink(other.Join("target").c_str(), path.c_str()), 0);
  EXPECT_TRUE(WriteFile(path, policy));
  EXPECT_FALSE(testutil::Exists(other.Join("target")));
}

}  // namespace
}  // namespace quillsafe::hygiene
