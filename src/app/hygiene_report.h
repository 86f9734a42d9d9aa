// The hygiene report: what needs attention among the stored variables and environment keys of
// some environments (keys and variables past their age thresholds or rotation rules, variables
// no code references, suppressions that no longer verify), less what signed suppressions
// cover; and its three printed forms: text for people, JSON, and a SARIF 2.1.0 log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/streams.h"
#include "hygiene/policy.h"
#include "store/repository.h"

namespace quillsafe::app {

inline constexpr std::string_view kHygieneReportSchema = "quillsafe.hygiene-report.v1";
inline constexpr std::string_view kSarifSchemaURI =
    "https://docs.oasis-open.org/sarif/sarif/v2.1.0/errata01/os/schemas/sarif-schema-2.1.0.json";

inline constexpr std::string_view kInvalidSuppressionCode = "invalid_suppression";
inline constexpr std::string_view kEnvironmentKeyRotationDueCode = "environment_key_rotation_due";
inline constexpr std::string_view kUnusedVariableCode = "unused_variable";
inline constexpr std::string_view kStaleVariableCode = "stale_variable";
inline constexpr std::string_view kRotationDueCode = "rotation_due";

struct HygieneSummary {
  std::int64_t variables = 0;
  std::int64_t unusedVariables = 0;
  std::int64_t staleVariables = 0;
  std::int64_t rotationDue = 0;
  std::int64_t suppressedFindings = 0;
  std::int64_t invalidSuppressions = 0;
};

struct HygieneEnvironmentKey {
  std::string environment;
  std::int64_t version = 0;
  std::string fingerprint;
  std::string updatedAt;
  std::int64_t ageDays = 0;
};

struct HygieneVariable {
  std::string environment;
  std::string key;
  std::string updatedAt;
  std::int64_t ageDays = 0;
};

// Every member has an initializer, so designated initializers may leave any of them out.
struct HygieneFinding {
  std::string severity = {};
  std::string code = {};
  std::string message = {};
  std::string environment = {};
  std::string key = {};
  std::int64_t ageDays = 0;
  std::int64_t thresholdDays = 0;
  std::string policySource = {};
  bool suppressed = false;
  std::string suppressionId = {};
  std::string path = {};  // relative to the project root, "/"-separated
};

struct HygieneReport {
  std::string root;
  std::string generatedAt;
  std::vector<std::string> environments;
  std::int64_t staleAfterDays = 0;
  std::int64_t rotationAfterDays = 0;
  HygieneSummary summary;
  std::vector<HygieneEnvironmentKey> environmentKeys;
  std::vector<HygieneVariable> variables;
  std::vector<HygieneFinding> findings;  // the reported ones
  std::vector<HygieneFinding> suppressedFindings;
  std::vector<store::SuppressionEntry> suppressions;
};

struct HygieneReportOptions {
  std::chrono::nanoseconds staleAfter{0};     // zero or less: no staleness check
  std::chrono::nanoseconds rotationAfter{0};  // zero or less: no environment key check
  bool unused = false;                        // scan the tree for references
  bool includeSuppressed = false;
};

// What a report is built from, read from the project once.
struct HygieneReportInputs {
  std::string root;
  std::vector<std::string> environments;
  std::vector<store::EnvironmentKeyMetadata> environmentKeys;   // one per environment, in order
  std::vector<std::vector<store::VariableMetadata>> variables;  // likewise
  std::vector<store::SuppressionEntry> suppressions;
  hygiene::RotationPolicy policy;
  std::optional<std::set<std::string>> referencedKeys;  // set when unused variables are checked
};

// resolveSelectedEnvironments trims the given names, drops blanks and repeats and sorts them;
// each must be an environment of the project ("environment %q was not found").
Result<std::vector<std::string>> resolveSelectedEnvironments(const std::vector<std::string>& given,
                                                             const store::Repository& repo);
// resolveHygieneEnvironments is resolveSelectedEnvironments of the given names; without any,
// the manifest's audit environments the project has, sorted, else every environment, sorted.
Result<std::vector<std::string>> resolveHygieneEnvironments(const std::vector<std::string>& given,
                                                            const store::Repository& repo);

// ageDays is the whole number of days from the stored time to now; 0 for a text that is not
// RFC 3339 or a time after now. ageAtLeast: threshold positive, the time readable, not after
// now, and at least threshold before it.
std::int64_t ageDays(std::string_view stored, const store::StoredInstant& now);
bool ageAtLeast(std::string_view stored, const store::StoredInstant& now,
                std::chrono::nanoseconds threshold);

// thresholdDays shows a threshold as whole days rounded up; 0 when disabled.
std::int64_t thresholdDays(std::chrono::nanoseconds threshold);

// collectHygieneReportInputs reads everything a report needs from the project: suppressions
// as of now, the policy, each environment's key and variable metadata, and, with unused, the
// keys of one walk of the working tree. Errors are returned unchanged.
Result<HygieneReportInputs> collectHygieneReportInputs(store::Repository& repo,
                                                       const std::vector<std::string>& environments,
                                                       bool unused, std::string_view now);

// assembleHygieneReport builds, sorts and applies the suppressions to the report of inputs as
// of now (RFC 3339, UTC).
HygieneReport assembleHygieneReport(const HygieneReportInputs& inputs,
                                    const HygieneReportOptions& options, std::string_view now);

// buildHygieneReport is the two together with the time taken once.
Result<HygieneReport> buildHygieneReport(store::Repository& repo,
                                         const std::vector<std::string>& environments,
                                         const HygieneReportOptions& options);

nlohmann::ordered_json hygieneReportJSON(const HygieneReport& report);
nlohmann::ordered_json hygieneSARIF(const HygieneReport& report);
// printHygieneReport is the text form.
void printHygieneReport(Output& out, const HygieneReport& report, bool includeSuppressed);

}  // namespace quillsafe::app
