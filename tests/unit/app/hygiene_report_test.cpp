// The hygiene report built from fixed inputs at a fixed time: ages and thresholds, every kind of
// finding, suppressions, the JSON form and a SARIF log checked against the published schema.
#include "app/hygiene_report.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/json_output.h"
#include "base/streams.h"
#include "platform/process.h"
#include "security/primitives.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillsafe::app {
namespace {

using std::chrono::hours;

// kNow is the fixed present for every report and every suppression-expiry check in this file;
// daysBefore rebuilds the same instant from calendar parts, so the two must name one moment or
// every age below shifts.
constexpr std::string_view kNow = "2026-07-20T12:00:00Z";

// daysBefore is the stored form of a time the given days (and seconds) before kNow.
std::string daysBefore(int days, int seconds = 0) {
  using namespace std::chrono;
  // Noon of the calendar date, matching the 12:00:00Z in kNow.
  const sys_seconds now = sys_days{year{2026} / 7 / 20} + 12h;
  // A negative seconds argument moves the time later, so daysBefore(1, -1) is 23 h 59 min 59 s
  // before now; negative days give times in the future.
  return security::FormatTimestamp(now - hours(24 * days) - std::chrono::seconds(seconds));
}

// Parses kNow into the instant the age helpers compare against; the dereference relies on that
// parse succeeding.
store::StoredInstant now() {
  return *store::ParseStoredTime(kNow);
}

TEST(HygieneAges, DaysAndThresholds) {
  EXPECT_EQ(ageDays(daysBefore(200), now()), 200);
  EXPECT_EQ(ageDays(daysBefore(1, -1), now()), 0);  // one second short of a day
  EXPECT_EQ(ageDays(daysBefore(-3), now()), 0);     // in the future
  // Unparseable text gives age zero, as a future time does just above, rather than an error.
  EXPECT_EQ(ageDays("yesterday", now()), 0);
  // Fractional seconds and an explicit +00:00 offset parse: this is half a second short of a full
  // day, which floors to 0.
  EXPECT_EQ(ageDays("2026-07-19T12:00:00.5+00:00", now()), 0);
  // The -01:00 offset is applied before subtracting: 11:00 at -01:00 is 12:00Z the day before,
  // exactly 24 hours, so 1.
  EXPECT_EQ(ageDays("2026-07-19T11:00:00-01:00", now()), 1);

  // ageAtLeast is inclusive: exactly 180 days meets a 180-day threshold, and 179 does not.
  EXPECT_TRUE(ageAtLeast(daysBefore(180), now(), hours(24 * 180)));
  EXPECT_FALSE(ageAtLeast(daysBefore(179), now(), hours(24 * 180)));
  // A future time does not meet even a one-hour threshold, a zero threshold is not met even by a
  // 400-day age, and unparseable text fails as well.
  EXPECT_FALSE(ageAtLeast(daysBefore(-1), now(), hours(1)));
  EXPECT_FALSE(ageAtLeast(daysBefore(400), now(), hours(0)));
  EXPECT_FALSE(ageAtLeast("not a time", now(), hours(1)));

  // Partial days round up, so 36 hours (1.5 days) gives 2; zero and negative durations both give
  // 0.
  EXPECT_EQ(thresholdDays(hours(36)), 2);
  EXPECT_EQ(thresholdDays(hours(24 * 90)), 90);
  EXPECT_EQ(thresholdDays(hours(0)), 0);
  EXPECT_EQ(thresholdDays(hours(-5)), 0);
}

// Only environment, key and update time are set; the other metadata fields keep their defaults.
store::VariableMetadata variable(std::string environment, std::string key, std::string updatedAt) {
  store::VariableMetadata v;
  v.environment = std::move(environment);
  v.key = std::move(key);
  v.updatedAt = std::move(updatedAt);
  return v;
}

// Builds a loaded suppression entry from the hygiene source; an empty environment or key matches
// any, as the matching cases below show, and expiry is computed against kNow, so an expiresAt in
// the past makes the entry expired.
store::SuppressionEntry suppression(std::string id, std::string code, std::string environment,
                                    std::string key, bool valid, std::string expiresAt = "") {
  store::SuppressionEntry e;
  e.suppression.id = std::move(id);
  e.suppression.source = "hygiene";
  e.suppression.code = std::move(code);
  e.suppression.environment = std::move(environment);
  e.suppression.key = std::move(key);
  e.suppression.expiresAt = expiresAt;
  e.expired = store::suppressionExpired(e.suppression, kNow);
  // The path is derived from the id, and it is what the invalid-suppression message and the SARIF
  // result location report.
  e.file = ".quillsafe/suppressions/" + e.suppression.id + ".json";
  e.validSignature = valid;
  // Only an invalid entry carries an error text, and that text ends its invalid_suppression
  // message.
  if (!valid) e.signatureError = "signature does not verify";
  return e;
}

// A project with findings of every kind: keys of 200 and 10 days, variables old, new, in the
// future, unreferenced and under rotation rules, one invalid suppression.
HygieneReportInputs everyKind() {
  HygieneReportInputs in;
  in.root = "/work/project";
  in.environments = {"production", "staging"};
  // Fields are environment, version, fingerprint, an earlier time and the update time; the key is
  // aged by its update time, so production is 200 days old against the 180-day rotation threshold,
  // and staging at 10 days yields nothing.
  in.environmentKeys = {{"production", 3, "ab12", daysBefore(300), daysBefore(200)},
                        {"staging", 1, "cd34", daysBefore(10), daysBefore(10)}};
  // Expected: production API_TOKEN at 45 days breaks its 30-day environment rule; FRESH is clean;
  // FUTURE has a negative age and does not trip its 1-day rule; staging API_TOKEN at 95 days is
  // both stale and past the 90-day project rule; UNUSED_ONE is unreferenced.
  in.variables = {{variable("production", "API_TOKEN", daysBefore(45)),
                   variable("production", "FRESH", daysBefore(1)),
                   variable("production", "FUTURE", daysBefore(-30))},
                  {variable("staging", "API_TOKEN", daysBefore(95)),
                   variable("staging", "UNUSED_ONE", daysBefore(2))}};
  in.policy.Keys["API_TOKEN"].RotationAfterDays = 90;
  // For production the environment rule takes precedence over the project-wide 90 days, and the
  // findings report this as policy source environment versus project.
  in.policy.Environments["production"].Keys["API_TOKEN"].RotationAfterDays = 30;
  in.policy.Keys["FUTURE"].RotationAfterDays = 1;
  // Because valid is false, this stale_variable suppression suppresses nothing and becomes an
  // invalid_suppression finding of its own.
  in.suppressions = {
      suppression("0badf00d-0000-0000-0000-000000000000", "stale_variable", "", "", false)};
  // Keys absent from this set are candidates for unused_variable; here only UNUSED_ONE is absent.
  in.referencedKeys = std::set<std::string>{"API_TOKEN", "FRESH", "FUTURE"};
  return in;
}

// Variables go stale after 90 days, the production environment key is measured against the 180-day
// rotation threshold, and the unused check is on; includeSuppressed decides whether suppressed
// findings also remain in findings.
HygieneReportOptions options(bool includeSuppressed = false) {
  HygieneReportOptions o;
  o.staleAfter = hours(24 * 90);
  o.rotationAfter = hours(24 * 180);
  o.unused = true;
  o.includeSuppressed = includeSuppressed;
  return o;
}

// Reduces a finding to the fields the ordering test compares in one EXPECT_EQ; the defaulted ==
// compares them member by member.
struct Brief {
  std::string code, environment, key;
  std::int64_t age, threshold;
  std::string source;
  bool operator==(const Brief&) const = default;
};

std::vector<Brief> brief(const std::vector<HygieneFinding>& findings) {
  std::vector<Brief> out;
  for (const HygieneFinding& f : findings) {
    out.push_back({f.code, f.environment, f.key, f.ageDays, f.thresholdDays, f.policySource});
  }
  return out;
}

// Six findings: the invalid suppression, the only error, comes first, then the rest by code,
// environment and key; age and threshold are 0 for kinds that have none.
TEST(HygieneReport, FindingsOfEveryKindSorted) {
  const HygieneReport report = assembleHygieneReport(everyKind(), options(), kNow);
  const std::vector<Brief> want = {
      {"invalid_suppression", "", "", 0, 0, ""},
      {"environment_key_rotation_due", "production", "", 200, 180, ""},
      {"rotation_due", "production", "API_TOKEN", 45, 30, "environment"},
      {"rotation_due", "staging", "API_TOKEN", 95, 90, "project"},
      {"stale_variable", "staging", "API_TOKEN", 95, 90, ""},
      {"unused_variable", "staging", "UNUSED_ONE", 0, 0, ""},
  };
  EXPECT_EQ(brief(report.findings), want);
  EXPECT_EQ(report.findings[0].severity, "error");
  EXPECT_EQ(report.findings[0].message,
            "Suppression .quillsafe/suppressions/0badf00d-0000-0000-0000-000000000000.json is "
            "invalid: signature does not verify");
  EXPECT_EQ(report.findings[1].message,
            "production environment key is 200 days old; rotate it with `quillsafe hygiene "
            "rotate --env production`");
  EXPECT_EQ(report.findings[2].message,
            "API_TOKEN in production is 45 days old; rotation policy is 30 days");
  // Policy-driven findings point at the hygiene policy file as their path.
  EXPECT_EQ(report.findings[2].path, ".quillsafe/hygiene.yaml");
  EXPECT_EQ(report.findings[4].message, "API_TOKEN in staging is 95 days old");
  EXPECT_EQ(report.findings[5].message,
            "UNUSED_ONE exists in staging but is not referenced by scanned code");
  // rotationDue adds the environment-key finding to the two rotation_due findings, giving 3;
  // variables counts all five across both environments.
  EXPECT_EQ(report.summary.variables, 5);
  EXPECT_EQ(report.summary.unusedVariables, 1);
  EXPECT_EQ(report.summary.staleVariables, 1);
  EXPECT_EQ(report.summary.rotationDue, 3);
  EXPECT_EQ(report.summary.invalidSuppressions, 1);
  // Thresholds are reported in whole days, as thresholdDays gives them.
  EXPECT_EQ(report.staleAfterDays, 90);
  EXPECT_EQ(report.rotationAfterDays, 180);
}

TEST(HygieneReport, WithoutUnusedCheckOrThresholdsNothingOfThoseKinds) {
  HygieneReportInputs in = everyKind();
  // With referencedKeys dropped and both thresholds at their defaults, no unused, stale or
  // environment-key findings appear; policy rotation and the invalid suppression still report.
  in.referencedKeys.reset();
  HygieneReportOptions o;  // both thresholds disabled
  const HygieneReport report = assembleHygieneReport(in, o, kNow);
  for (const HygieneFinding& f : report.findings) {
    EXPECT_THAT(f.code, testing::AnyOf("invalid_suppression", "rotation_due")) << f.code;
  }
  // A disabled rotation threshold is reported as 0 days.
  EXPECT_EQ(report.rotationAfterDays, 0);
}

TEST(HygieneReport, SuppressionsMatchByCodeEnvironmentAndKey) {
  struct Case {
    const char* name;
    std::vector<store::SuppressionEntry> suppressions;
    bool include;
    std::size_t reported, suppressed;
  };
  const std::string id = "5f0c6b8e-1d2a-4c3b-9a7e-0f1e2d3c4b5a";
  // The baseline is the six findings above. A valid stale suppression with no environment or key
  // catches the one stale finding, giving 5 and 1. With includeSuppressed that finding also stays
  // in findings, giving 6. Limiting the suppression to production misses the staging finding.
  // Keying rotation_due by API_TOKEN catches both environments, giving 4 and 2. An expired
  // suppression does nothing, and an invalid one adds a seventh finding.
  const Case cases[] = {
      {"every stale finding", {suppression(id, "stale_variable", "", "", true)}, false, 5, 1},
      {"included", {suppression(id, "stale_variable", "", "", true)}, true, 6, 1},
      {"other environment",
       {suppression(id, "stale_variable", "production", "", true)},
       false,
       6,
       0},
      {"by key", {suppression(id, "rotation_due", "", "API_TOKEN", true)}, false, 4, 2},
      {"expired", {suppression(id, "rotation_due", "", "", true, daysBefore(1))}, false, 6, 0},
      {"invalid", {suppression(id, "rotation_due", "", "", false)}, false, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HygieneReportInputs in = everyKind();
    // Appended after the invalid suppression everyKind already holds, so that entry's finding
    // stays in every count.
    in.suppressions.insert(in.suppressions.end(), c.suppressions.begin(), c.suppressions.end());
    const HygieneReport report = assembleHygieneReport(in, options(c.include), kNow);
    EXPECT_EQ(report.findings.size(), c.reported);
    EXPECT_EQ(report.suppressedFindings.size(), c.suppressed);
    EXPECT_EQ(report.summary.suppressedFindings, static_cast<std::int64_t>(c.suppressed));
    // Each suppressed finding carries the id of the suppression that matched it.
    for (const HygieneFinding& f : report.suppressedFindings) {
      EXPECT_TRUE(f.suppressed);
      EXPECT_EQ(f.suppressionId, id);
    }
  }
}

TEST(HygieneReport, JSONMembersAndOmissions) {
  HygieneReportInputs in = everyKind();
  in.suppressions.push_back(
      suppression("5f0c6b8e-1d2a-4c3b-9a7e-0f1e2d3c4b5a", "stale_variable", "", "", true));
  const nlohmann::ordered_json doc = hygieneReportJSON(assembleHygieneReport(in, options(), kNow));
  // ordered_json keeps insertion order, so iterating its items reads the members in the order the
  // report writes them.
  std::vector<std::string> members;
  for (const auto& item : doc.items())
    members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"schema", "root", "generatedAt", "environments",
                                               "staleAfterDays", "rotationAfterDays", "summary",
                                               "environmentKeys", "variables", "findings",
                                               "suppressedFindings", "suppressions"}));
  EXPECT_EQ(doc["schema"], "quillsafe.hygiene-report.v1");
  EXPECT_EQ(doc["summary"]["suppressedFindings"], 1);
  EXPECT_EQ(doc["summary"]["staleVariables"], 1);  // counted before suppression
  EXPECT_EQ(doc["suppressedFindings"][0]["suppressed"], true);
  // An environment key entry carries its update time and age but not the earlier time given in
  // everyKind.
  EXPECT_EQ(doc["environmentKeys"][0],
            nlohmann::ordered_json::parse(R"({"environment": "production", "version": 3,
                "fingerprint": "ab12", "updatedAt": ")" +
                                          daysBefore(200) + R"(", "ageDays": 200})"));
  EXPECT_FALSE(doc["findings"][0].contains("ageDays"));  // zero values are left out

  // For an empty report, the empty key and variable lists serialize as null, findings as an empty
  // array, and both suppression members are left out entirely.
  HygieneReportInputs empty;
  empty.root = "/p";
  const nlohmann::ordered_json none = hygieneReportJSON(assembleHygieneReport(empty, {}, kNow));
  EXPECT_TRUE(none["environmentKeys"].is_null());
  EXPECT_TRUE(none["variables"].is_null());
  EXPECT_TRUE(none["findings"].is_array());
  EXPECT_FALSE(none.contains("suppressedFindings"));
  EXPECT_FALSE(none.contains("suppressions"));
}

TEST(HygieneReport, TextForm) {
  // NO_COLOR keeps escape sequences out of the text, so plain strings can be matched.
  testutil::ScopedEnv noColor("NO_COLOR", "1");
  HygieneReportInputs in = everyKind();
  in.suppressions.push_back(
      suppression("5f0c6b8e-1d2a-4c3b-9a7e-0f1e2d3c4b5a", "stale_variable", "", "", true));
  StringOutput out;
  printHygieneReport(out, assembleHygieneReport(in, options(), kNow), false);
  // A finding line reads severity, code, location and a colon; the invalid suppression has no
  // environment or key and shows - in their place.
  EXPECT_THAT(out.str(), testing::StartsWith("Quillsafe hygiene\nerror invalid_suppression -: "));
  EXPECT_THAT(out.str(), testing::HasSubstr("\nwarning unused_variable staging UNUSED_ONE: "));
  // With includeSuppressed off, the suppressed stale finding appears only as a count in the
  // closing note.
  EXPECT_THAT(out.str(), testing::EndsWith(
                             "Suppressed: 1 finding suppressed. Use --include-suppressed to show "
                             "them.\n"));

  // Nothing is due here: the key and the variable are 1 day old, with no suppressions and no
  // referencedKeys, so the report is a single line using the singular "variable".
  HygieneReportInputs clean;
  clean.environments = {"local"};
  clean.environmentKeys = {{"local", 1, "f", daysBefore(1), daysBefore(1)}};
  clean.variables = {{variable("local", "A", daysBefore(1))}};
  StringOutput passed;
  printHygieneReport(passed, assembleHygieneReport(clean, options(), kNow), false);
  EXPECT_EQ(passed.str(), "Hygiene passed for 1 variable.\n");
}

TEST(HygieneSARIF, RulesResultsAndSuppressions) {
  HygieneReportInputs in = everyKind();
  in.suppressions.push_back(
      suppression("5f0c6b8e-1d2a-4c3b-9a7e-0f1e2d3c4b5a", "stale_variable", "", "", true));
  in.suppressions.push_back(
      suppression("f440083d-86b8-8c58-066b-346e5f180e63", "unused_variable", "", "", true));
  // includeSuppressed is on, so the suppressed findings appear as results that carry suppression
  // objects.
  const nlohmann::ordered_json log = hygieneSARIF(assembleHygieneReport(in, options(true), kNow));
  EXPECT_EQ(log["version"], "2.1.0");
  ASSERT_EQ(log["runs"].size(), 1u);
  const auto& run = log["runs"][0];
  EXPECT_EQ(run["tool"]["driver"]["name"], "Quillsafe");
  std::vector<std::string> ids;
  for (const auto& rule : run["tool"]["driver"]["rules"])
    ids.push_back(rule["id"]);
  // The expected list is the five distinct finding codes in alphabetical order: one rule per code,
  // not one per result.
  EXPECT_EQ(ids, (std::vector<std::string>{"environment_key_rotation_due", "invalid_suppression",
                                           "rotation_due", "stale_variable", "unused_variable"}));
  // Six results in the same order as the findings, with the suppressed stale and unused findings
  // at positions 4 and 5.
  EXPECT_EQ(run["results"].size(), 6u);
  EXPECT_EQ(run["results"][0]["level"], "error");
  // The invalid suppression is located at its own suppression file.
  EXPECT_EQ(run["results"][0]["locations"][0]["physicalLocation"]["artifactLocation"]["uri"],
            ".quillsafe/suppressions/0badf00d-0000-0000-0000-000000000000.json");
  const auto& stale = run["results"][4];
  // A well-formed GUID goes in the SARIF suppression's guid member.
  EXPECT_EQ(stale["suppressions"][0]["kind"], "inSource");
  EXPECT_EQ(stale["suppressions"][0]["guid"], "5f0c6b8e-1d2a-4c3b-9a7e-0f1e2d3c4b5a");
  // An id that is no GUID by the format's rule travels in the suppression's properties.
  const auto& unused = run["results"][5];
  EXPECT_FALSE(unused["suppressions"][0].contains("guid"));
  EXPECT_EQ(unused["suppressions"][0]["properties"]["suppressionId"],
            "f440083d-86b8-8c58-066b-346e5f180e63");
}

// validateSarif checks a log against the SARIF 2.1.0 schema kept in tests/data with the Python
// validator that scripts/install-deps.sh installs; a missing validator fails the test.
void validateSarif(const nlohmann::ordered_json& log) {
  // The schema path is built from QS_TEST_DATA; a failed ASSERT here ends only this helper, not
  // the calling test.
  const char* data = std::getenv("QS_TEST_DATA");
  ASSERT_NE(data, nullptr) << "QS_TEST_DATA is unset";
  testutil::TempDir dir;
  StringOutput text;
  // printJSON returns a truthy error on failure, so false means the whole log was written.
  ASSERT_FALSE(printJSON(text, log));
  testutil::WriteText(dir.Join("report.sarif"), text.str());
  platform::ProcessSpec python;
  // The script reads the schema and log paths from argv[1] and argv[2], prints each validation
  // error with its JSON path, and exits 1 if there are any.
  python.argv = {"python3", "-c",
                 "import json, sys\n"
                 "try:\n"
                 "    import jsonschema\n"
                 "except ImportError:\n"
                 "    sys.exit('python3-jsonschema is missing: run scripts/install-deps.sh')\n"
                 "schema = json.load(open(sys.argv[1]))\n"
                 "log = json.load(open(sys.argv[2]))\n"
                 "errors = list(jsonschema.Draft4Validator(schema).iter_errors(log))\n"
                 "for e in errors:\n"
                 "    print(list(e.absolute_path), e.message)\n"
                 "sys.exit(1 if errors else 0)\n",
                 std::string(data) + "/sarif-schema-2.1.0.json", dir.Join("report.sarif")};
  // Both streams are captured so that a failure shows the validator's errors or the note about the
  // missing module.
  python.captureStdout = true;
  python.captureStderr = true;
  Result<platform::ProcessResult> ran = platform::RunProcess(python);
  // Failure to start the process is reported as python3 being absent; a nonzero exit fails with
  // the captured output.
  ASSERT_TRUE(ran.Ok()) << "python3 is missing: " << ran.Err().Message();
  EXPECT_EQ(ran->exitStatus, 0) << ran->stdoutText << ran->stderrText;
}

TEST(HygieneSARIF, ValidAgainstTheSchema) {
  HygieneReportInputs in = everyKind();
  in.suppressions.push_back(
      suppression("5f0c6b8e-1d2a-4c3b-9a7e-0f1e2d3c4b5a", "stale_variable", "", "", true));
  in.suppressions.push_back(
      suppression("f440083d-86b8-8c58-066b-346e5f180e63", "unused_variable", "", "", true));
  validateSarif(hygieneSARIF(assembleHygieneReport(in, options(true), kNow)));
  // Validated with suppressed results present, with them absent, and for an empty report under
  // default options.
  validateSarif(hygieneSARIF(assembleHygieneReport(in, options(false), kNow)));
  validateSarif(hygieneSARIF(assembleHygieneReport(HygieneReportInputs{}, {}, kNow)));
}

}  // namespace
}  // namespace quillsafe::app
