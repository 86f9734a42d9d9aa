/*
 * Unit tests pin down how validation loads schema rules from a shared file and a per-environment
 * file in a temporary directory, checks a map of values against them, and turns results into JSON.
 * The ValidationTest fixture writes schema text to the paths that SharedSchemaPath and
 * EnvironmentSchemaPath return, then calls Validate with a FakeReader. The FakeReader serves other
 * environments' variables from memory and logs every lookup. The tests assert error order, how
 * empty values meet required and nullable, when different_from causes a read, and the exact JSON
 * output.
 */
#include "validation/validation.h"

#include <sys/stat.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/files.h"
#include "base/quote.h"
#include "domain/records.h"
#include "testing/temp_dir.h"

namespace quillsafe::validation {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using Values = std::map<std::string, std::string>;

// FakeReader serves other environments from memory and records what was asked.
class FakeReader final : public VariableReader {
 public:
  // Keyed by environment name. A name missing here makes ReadVariables fail, which the tests use
  // to trigger the comparison error.
  std::map<std::string, Values> environments;
  std::vector<std::string> reads;

  quillsafe::Result<std::map<std::string, domain::Variable>> ReadVariables(
      std::string_view environment) override {
    // Logged before the lookup, so reads of unknown environments are recorded too, duplicates
    // included.
    reads.emplace_back(environment);
    const auto found = environments.find(std::string(environment));
    if (found == environments.end()) {
      return Errorf("environment {} does not exist", Quote(environment));
    }
    std::map<std::string, domain::Variable> out;
    for (const auto& [key, value] : found->second) {
      domain::Variable v;
      v.key = key;
      v.value = value;
      // Every served variable is marked as having a value, even when its text is empty.
      v.hasValue = true;
      out[key] = v;
    }
    return out;
  }
};

class ValidationTest : public testing::Test {
 protected:
  void writeShared(const std::string& text) { write(SharedSchemaPath(dir_.Path()), text); }
  void writeEnv(const std::string& env, const std::string& text) {
    write(EnvironmentSchemaPath(dir_.Path(), env), text);
  }
  // Defaults to staging and an empty file name. The file argument comes back as Result::File.
  quillsafe::Result<Result> validate(const Values& values, const std::string& env = "staging",
                                     const std::string& file = "") {
    return Validate(dir_.Path(), reader_, env, values, file);
  }

  // Creates the parent directory, everything before the last '/', first. Both calls return a falsy
  // value on success, and a failed ASSERT returns only from this helper.
  static void write(const std::string& path, const std::string& text) {
    ASSERT_FALSE(MakeDirs(path.substr(0, path.find_last_of('/')), 0755));
    ASSERT_FALSE(WriteFileAtomic(path, text, 0644));
  }

  testutil::TempDir dir_;
  FakeReader reader_;
};

TEST_F(ValidationTest, NoSchemaFilesPassWithAWarning) {
  // First pass writes no shared file; second writes one holding only a comment. Both must count as
  // having no rules.
  for (const char* shared : {"", "# only a comment\n"}) {
    SCOPED_TRACE(shared);
    if (*shared != '\0') writeShared(shared);
    quillsafe::Result<Result> got = validate({{"A", "1"}}, "staging", ".env.staging");
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_TRUE(got->Passed);
    EXPECT_TRUE(got->Errors.empty());
    EXPECT_THAT(got->Warnings, ElementsAre("No schema rules found."));
    EXPECT_EQ(got->Environment, "staging");
    EXPECT_EQ(got->File, ".env.staging");
  }
}

TEST_F(ValidationTest, SharedRulesComeBeforeEnvironmentRules) {
  writeShared("A:\n  - required\n  - min:2\nB:\n  - string\n");
  writeEnv("staging", "A:\n  - max:5\nC:\n  - integer\n");
  writeEnv("production", "A:\n  - boolean\n");
  std::vector<std::string> warnings = {"stale"};
  quillsafe::Result<RuleSet> got = LoadRules(dir_.Path(), "staging", &warnings);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  // A keeps its shared rules in file order, with staging's max:5 appended after them. Production's
  // rules are never loaded for staging.
  const RuleSet want = {{"A", {{"required", ""}, {"min", "2"}, {"max", "5"}}},
                        {"B", {{"string", ""}}},
                        {"C", {{"integer", ""}}}};
  EXPECT_EQ(*got, want);
  // The pre-filled "stale" entry is gone afterwards, so LoadRules does not keep earlier warnings.
  EXPECT_TRUE(warnings.empty());

  // Only .yaml is read for an environment.
  writeEnv("qa", "");
  // A .yml file with the same base name is ignored, so Z gets no rules.
  write(dir_.Path() + "/.quillsafe/schemas/qa.yml", "Z:\n  - required\n");
  got = LoadRules(dir_.Path(), "qa");
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got->count("Z"), 0u);
}

TEST_F(ValidationTest, UnreadableSchemaFilesFailTheRun) {
  // A single 70000-character line must make loading fail, with the shared file's path in the
  // message.
  writeShared(std::string("A:\n") + std::string(70000, 'x') + "\n");
  quillsafe::Result<Result> got = validate({});
  ASSERT_FALSE(got.Ok());
  EXPECT_THAT(got.Err().Message(), HasSubstr(SharedSchemaPath(dir_.Path())));

  // A directory where the environment file should be cannot be read.
  writeShared("A:\n  - required\n");
  // A directory at the environment schema path fails both Validate and ReferencedEnvironments
  // instead of counting as an absent file.
  ASSERT_FALSE(MakeDirs(EnvironmentSchemaPath(dir_.Path(), "staging"), 0755));
  got = validate({});
  EXPECT_FALSE(got.Ok());
  EXPECT_FALSE(ReferencedEnvironments(dir_.Path(), "staging").Ok());
}

TEST_F(ValidationTest, EmptyValuesRequiredAndNullable) {
  writeShared(
      "REQ:\n  - required\n  - min:8\n  - email\n"
      "REQ_NULLABLE:\n  - nullable\n  - required\n"
      "MIN_ONLY:\n  - min:8\n"
      "NULLABLE:\n  - nullable\n  - integer\n"
      "PRESENT:\n  - nullable\n  - integer\n  - required\n");
  // REQ is absent, REQ_NULLABLE is empty, PRESENT is "x", and OTHER has no rules. Absent or empty
  // values fail only required, even alongside nullable, and skip min, email and integer. So
  // MIN_ONLY and NULLABLE pass, and only PRESENT fails integer.
  quillsafe::Result<Result> got = validate({{"REQ_NULLABLE", ""}, {"PRESENT", "x"}, {"OTHER", ""}});
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_FALSE(got->Passed);
  EXPECT_TRUE(got->Warnings.empty());
  const std::vector<ValidationError> want = {
      {"PRESENT", "integer", "must be an integer"},
      {"REQ", "required", "is required"},
      {"REQ_NULLABLE", "required", "is required"},
  };
  EXPECT_EQ(got->Errors, want);
}

TEST_F(ValidationTest, ErrorsInKeyOrderThenRuleOrder) {
  // The expected rule fields keep the single quotes as written in the schema, such as "'in:1, 2'".
  writeShared("B:\n  - integer\n  - min:8\n  - 'in:1, 2'\nA:\n  - regex:^[0-9]+$\n");
  writeEnv("staging", "B:\n  - max:1\n");
  quillsafe::Result<Result> got = validate({{"A", "12a"}, {"B", "abc"}});
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  // A sorts before B although it is written after it. B="abc" fails integer, then min:8 and max:1
  // as character counts (3 characters), with shared rules before staging's.
  const std::vector<ValidationError> want = {
      {"A", "'regex:^[0-9]+$'", "does not match \"^[0-9]+$\""},
      {"B", "integer", "must be an integer"},
      {"B", "min:8", "must be at least 8 characters"},
      {"B", "'in:1, 2'", "must be one of 1, 2"},
      {"B", "max:1", "must be at most 1 characters"},
  };
  EXPECT_EQ(got->Errors, want);
}

TEST_F(ValidationTest, DifferentFrom) {
  writeShared(
      "SAME:\n  - different_from:production\n"
      "CHANGED:\n  - different_from:production\n"
      "ONLY_HERE:\n  - different_from:production\n"
      "SELF:\n  - different_from:staging\n"
      "BLANK:\n  - 'different_from:'\n"
      "GONE:\n  - different_from:missing\n");
  reader_.environments["production"] = {{"SAME", "s3cret"}, {"CHANGED", "old"}};
  quillsafe::Result<Result> got = validate({{"SAME", "s3cret"},
                                            {"CHANGED", "new"},
                                            {"ONLY_HERE", "x"},
                                            {"SELF", "x"},
                                            {"BLANK", "x"},
                                            {"GONE", "x"}});
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  // SAME matches production, so it fails. CHANGED differs, and ONLY_HERE is absent there, so both
  // pass. SELF and BLANK are skipped. GONE's failed read becomes an error, not a failed run.
  const std::vector<ValidationError> want = {
      {"GONE", "different_from:missing", "could not compare with missing"},
      {"SAME", "different_from:production", "must be different from production"},
  };
  EXPECT_EQ(got->Errors, want);
  // Read each time it is needed, never for the environment itself, never for a blank name.
  EXPECT_THAT(reader_.reads, ElementsAre("production", "missing", "production", "production"));

  reader_.reads.clear();
  got = validate({{"SAME", ""}});  // an empty value is not compared
  ASSERT_TRUE(got.Ok());
  EXPECT_TRUE(reader_.reads.empty());
}

TEST_F(ValidationTest, ReferencedEnvironments) {
  writeShared("A:\n  - different_from:production\n  - different_from:staging\n");
  writeEnv("staging",
           "B:\n  - different_from:qa\n  - different_from:production\n  - 'different_from:'\n"
           "C:\n  - required\n  - different_from: Production \n");
  quillsafe::Result<std::vector<std::string>> got = ReferencedEnvironments(dir_.Path(), "staging");
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  // The names are trimmed, sorted, deduplicated and case-sensitive, with the environment's own
  // name and blank names dropped. No variables are read.
  EXPECT_THAT(*got, ElementsAre("Production", "production", "qa"));
  EXPECT_TRUE(reader_.reads.empty());

  // Production has no file of its own, so only the shared rules apply, and staging is the only
  // other name.
  got = ReferencedEnvironments(dir_.Path(), "production");
  ASSERT_TRUE(got.Ok());
  EXPECT_THAT(*got, ElementsAre("staging"));
}

TEST(ToJSON, Forms) {
  Result empty;
  empty.Environment = "staging";
  // Empty file and warnings are left out of the JSON, and passed defaults to true.
  EXPECT_EQ(ToJSON(empty).dump(), R"({"environment":"staging","passed":true,"errors":[]})");

  Result failed;
  failed.Environment = "production";
  failed.File = ".env";
  failed.Passed = false;
  failed.Errors = {{"K", "min:8", "must be at least 8"}};
  failed.Warnings = {"No schema rules found."};
  EXPECT_EQ(ToJSON(failed).dump(),
            R"({"environment":"production","file":".env","passed":false,)"
            R"("errors":[{"key":"K","rule":"min:8","message":"must be at least 8"}],)"
            R"("warnings":["No schema rules found."]})");

  // An empty argument omits the "argument" key.
  EXPECT_EQ(ToJSON(Rule{"required", ""}).dump(), R"({"name":"required"})");
  EXPECT_EQ(ToJSON(Rule{"in", "a,b"}).dump(), R"({"name":"in","argument":"a,b"})");
}

}  // namespace
}  // namespace quillsafe::validation
