// Building and printing the hygiene report.
#include "app/hygiene_report.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/json_output.h"
#include "app/output.h"
#include "base/streams.h"
#include "base/text.h"
#include "layout/paths.h"
#include "scanner/references.h"
#include "security/primitives.h"

namespace quillsafe::app {

namespace {

constexpr std::int64_t kDaySeconds = 86400;
constexpr std::string_view kPolicyRelativePath = ".quillsafe/hygiene.yaml";

// Elapsed is how long before now a stored time lies: whole seconds (negative when the time is
// after now) and the nanoseconds beyond them, 0 to 999999999.
struct Elapsed {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
};

// elapsedSince: nothing when the text is not RFC 3339. Years stay within four digits, so the
// seconds cannot overflow.
std::optional<Elapsed> elapsedSince(std::string_view stored, const store::StoredInstant& now) {
  std::optional<store::StoredInstant> at = store::ParseStoredTime(TrimSpace(stored));
  if (!at) return std::nullopt;
  // Seconds and nanoseconds are subtracted separately, with now's nanoseconds cast so the work
  // happens in int64 and can go negative; a negative nanosecond part borrows one second. Example:
  // now 10.2 s and stored 8.7 s give 2 s and -500000000 ns, which becomes 1 s and 500000000 ns.
  Elapsed e{now.seconds - at->seconds, static_cast<std::int64_t>(now.nanos) - at->nanos};
  if (e.nanos < 0) {
    e.nanos += 1000000000;
    --e.seconds;
  }
  return e;
}

// Returns the plural suffix for a count: "s" for 0 and for 2 or more, and "" only for exactly 1.
// So the text reads "0 variables", "1 variable" and "3 variables".
std::string plural(std::int64_t count) {
  return count == 1 ? "" : "s";
}

// sortHygieneReport orders entries by environment (then key) and findings by environment,
// key and code, findings without environment first.
void sortHygieneReport(HygieneReport& report) {
  // Key entries are ordered by environment alone. Because the sort is stable, entries with the
  // same environment keep the order they were added in.
  std::stable_sort(report.environmentKeys.begin(), report.environmentKeys.end(),
                   [](const HygieneEnvironmentKey& a, const HygieneEnvironmentKey& b) {
                     return a.environment < b.environment;
                   });
  // Variables are ordered lexicographically by environment and then by key, so the JSON and text
  // output do not depend on the order the store listed them in.
  std::stable_sort(report.variables.begin(), report.variables.end(),
                   [](const HygieneVariable& a, const HygieneVariable& b) {
                     return std::tie(a.environment, a.key) < std::tie(b.environment, b.key);
                   });
  // Invalid-suppression findings have an empty environment and key, so they sort ahead of every
  // environment's findings. The stable sort keeps them in the order of their suppression entries.
  std::stable_sort(report.findings.begin(), report.findings.end(),
                   [](const HygieneFinding& a, const HygieneFinding& b) {
                     return std::tie(a.environment, a.key, a.code) <
                            std::tie(b.environment, b.key, b.code);
                   });
}

// applyHygieneSuppressions marks each finding the first matching active suppression covers.
void applyHygieneSuppressions(HygieneReport& report,
                              const std::vector<store::SuppressionEntry>& entries,
                              bool includeSuppressed) {
  // Only suppressions with a verified signature that have not expired can hide findings.
  // Suppressions that fail verification already became findings of their own in
  // assembleHygieneReport.
  std::vector<domain::SuppressionRecord> active;
  for (const store::SuppressionEntry& entry : entries) {
    if (entry.validSignature && !entry.expired) active.push_back(entry.suppression);
  }
  std::vector<HygieneFinding> reported;
  // Each finding is moved into either reported or nowhere, so report.findings holds moved-from
  // elements until it is replaced at the end.
  for (HygieneFinding& finding : report.findings) {
    const domain::SuppressionRecord* match =
        store::matchingSuppression(active, finding.code, finding.environment, finding.key);
    if (match == nullptr) {
      reported.push_back(std::move(finding));
      continue;
    }
    finding.suppressed = true;
    finding.suppressionId = match->id;
    // The count covers every suppressed finding whether or not includeSuppressed keeps it visible.
    // printHygieneReport relies on this count for its hint.
    ++report.summary.suppressedFindings;
    // The copy into suppressedFindings is taken before the possible move on the next line.
    // Reversing the two steps would store an emptied finding.
    report.suppressedFindings.push_back(finding);
    if (includeSuppressed) reported.push_back(std::move(finding));
  }
  report.findings = std::move(reported);
}

// Severity, code and message are always written. The other fields appear only when they are
// non-empty, non-zero or true, so a finding whose ageDays is 0 carries no ageDays field.
nlohmann::ordered_json findingJSON(const HygieneFinding& f) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["severity"] = f.severity;
  o["code"] = f.code;
  o["message"] = f.message;
  if (!f.environment.empty()) o["environment"] = f.environment;
  if (!f.key.empty()) o["key"] = f.key;
  if (f.ageDays != 0) o["ageDays"] = f.ageDays;
  if (f.thresholdDays != 0) o["thresholdDays"] = f.thresholdDays;
  if (!f.policySource.empty()) o["policySource"] = f.policySource;
  if (f.suppressed) o["suppressed"] = true;
  if (!f.suppressionId.empty()) o["suppressionId"] = f.suppressionId;
  if (!f.path.empty()) o["path"] = f.path;
  return o;
}

nlohmann::ordered_json findingsJSON(const std::vector<HygieneFinding>& findings) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const HygieneFinding& f : findings)
    a.push_back(findingJSON(f));
  return a;
}

// Gives fixed descriptions for the five known codes and an empty view for any other code.
// hygieneSARIF replaces an empty description with the first finding's message.
std::string_view ruleDescription(std::string_view code) {
  if (code == kRotationDueCode) return "Stored variable is due for rotation";
  if (code == kStaleVariableCode) {
    return "Stored variable has not changed within the configured age threshold";
  }
  if (code == kUnusedVariableCode) return "Stored variable is not referenced by scanned code";
  if (code == kInvalidSuppressionCode) return "Signed hygiene suppression is invalid";
  if (code == kEnvironmentKeyRotationDueCode) {
    return "Environment encryption key is due for rotation";
  }
  return {};
}

// sarifGuid tells whether id is a GUID as the log format's schema defines one: 8-4-4-4-12
// hexadecimal digits with a version digit 1 to 5 and a variant digit 8, 9, a or b.
bool sarifGuid(std::string_view id) {
  // A valid id is 36 characters: 32 hex digits plus 4 hyphens.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Hyphens must sit at indexes 8, 13, 18 and 23, which splits the digits into groups of
    // 8-4-4-4-12. Every other position must be a hex digit of either case.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  // Index 14 is the first digit of the third group and must be 1 to 5. Index 19 is lowercased so
  // 'A' and 'B' pass, and it must be 8, 9, a or b. Example: "123e4567-e89b-42d3-a456-426614174000"
  // has version '4' and variant 'a', so it is accepted.
  const char version = id[14];
  const char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(id[19])));
  return version >= '1' && version <= '5' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

// Builds the text subject: "environment key", or whichever of the two is set. Invalid-suppression
// findings carry only a path, so they print "-".
std::string findingSubject(const HygieneFinding& f) {
  if (!f.environment.empty() && !f.key.empty()) return f.environment + " " + f.key;
  if (!f.environment.empty()) return f.environment;
  if (!f.key.empty()) return f.key;
  return "-";
}

}  // namespace

std::int64_t ageDays(std::string_view stored, const store::StoredInstant& now) {
  std::optional<Elapsed> elapsed = elapsedSince(stored, now);
  // Unreadable and future times both count as 0 days.
  if (!elapsed || elapsed->seconds < 0) return 0;
  // Integer division on the non-negative seconds floors the result, so 2 days and 23 hours give 2.
  return elapsed->seconds / kDaySeconds;
}

bool ageAtLeast(std::string_view stored, const store::StoredInstant& now,
                std::chrono::nanoseconds threshold) {
  // A zero or negative threshold switches the check off entirely.
  if (threshold.count() <= 0) return false;
  std::optional<Elapsed> elapsed = elapsedSince(stored, now);
  if (!elapsed || elapsed->seconds < 0) return false;
  // The positive threshold is split the same way Elapsed is, with nanos in 0 to 999999999, so a
  // tuple comparison is exact. Example: a 90-day threshold is 7776000 s and 0 ns, and an elapsed
  // time of exactly 7776000 s already counts as at least.
  const std::int64_t seconds = threshold.count() / 1000000000;
  const std::int64_t nanos = threshold.count() % 1000000000;
  return std::tie(elapsed->seconds, elapsed->nanos) >= std::tie(seconds, nanos);
}

std::int64_t thresholdDays(std::chrono::nanoseconds threshold) {
  if (threshold.count() <= 0) return 0;
  constexpr std::int64_t kDayNanos = kDaySeconds * 1000000000;
  // Rounds up to whole days. Example: 36 hours gives (129600e9 + 86400e9 - 1) / 86400e9 = 2.
  return (threshold.count() + kDayNanos - 1) / kDayNanos;
}

Result<HygieneReportInputs> collectHygieneReportInputs(store::Repository& repo,
                                                       const std::vector<std::string>& environments,
                                                       bool unused, std::string_view now) {
  HygieneReportInputs inputs;
  inputs.root = repo.Root;
  inputs.environments = environments;
  // One walk of the tree serves every variable of every environment.
  if (unused) {
    Result<std::vector<scanner::Reference>> references =
        scanner::ScanReferences(repo.Root, repo.Manifest.scanIgnores);
    if (!references) return references.Err();
    // Only the key names are kept, and repeated references collapse in the set.
    std::set<std::string> keys;
    for (const scanner::Reference& reference : *references)
      keys.insert(reference.Key);
    inputs.referencedKeys = std::move(keys);
  }
  // Suppressions are read with the same now string the report is stamped with, so expiry and the
  // report time agree.
  Result<std::vector<store::SuppressionEntry>> suppressions = repo.Suppressions(now);
  if (!suppressions) return suppressions.Err();
  inputs.suppressions = std::move(*suppressions);
  Result<hygiene::RotationPolicy> policy = hygiene::LoadPolicy(repo.Root);
  if (!policy) return policy.Err();
  inputs.policy = std::move(*policy);
  // Each environment appends exactly one key and one variable list, keeping both vectors
  // index-aligned with environments. The first failure returns its error and no partial inputs.
  for (const std::string& environment : environments) {
    Result<store::EnvironmentKeyMetadata> key = repo.ReadEnvironmentKeyMetadata(environment);
    if (!key) return key.Err();
    inputs.environmentKeys.push_back(std::move(*key));
    Result<std::vector<store::VariableMetadata>> variables = repo.ReadVariableMetadata(environment);
    if (!variables) return variables.Err();
    inputs.variables.push_back(std::move(*variables));
  }
  return inputs;
}

HygieneReport assembleHygieneReport(const HygieneReportInputs& inputs,
                                    const HygieneReportOptions& options, std::string_view now) {
  // A now that does not parse falls back to a default-constructed instant instead of failing.
  const store::StoredInstant at = store::ParseStoredTime(now).value_or(store::StoredInstant{});
  HygieneReport report;
  report.root = inputs.root;
  report.generatedAt = std::string(now);
  report.environments = inputs.environments;
  // The day figures are for display only. Findings compare exact nanoseconds through ageAtLeast,
  // so a 36-hour stale threshold shows as 2 days while a 40-hour-old variable is flagged with
  // ageDays 1.
  report.staleAfterDays = thresholdDays(options.staleAfter);
  report.rotationAfterDays = thresholdDays(options.rotationAfter);
  report.suppressions = inputs.suppressions;

  // Every suppression that fails verification becomes an error finding, whether or not it has
  // expired. Its path points at the suppression file.
  for (const store::SuppressionEntry& entry : inputs.suppressions) {
    if (entry.validSignature) continue;
    ++report.summary.invalidSuppressions;
    report.findings.push_back(
        {.severity = "error",
         .code = std::string(kInvalidSuppressionCode),
         .message = fmt::format("Suppression {} is invalid: {}", entry.file, entry.signatureError),
         .path = entry.file});
  }
  // The bounds checks on the parallel vectors let shorter hand-built inputs skip a missing key or
  // variable list rather than read out of range.
  for (std::size_t i = 0; i < inputs.environments.size(); ++i) {
    const std::string& environment = inputs.environments[i];
    if (i < inputs.environmentKeys.size()) {
      const store::EnvironmentKeyMetadata& key = inputs.environmentKeys[i];
      const std::int64_t age = ageDays(key.updatedAt, at);
      report.environmentKeys.push_back(
          {environment, key.version, key.fingerprint, key.updatedAt, age});
      // Environment keys are checked against options.rotationAfter, not the rotation policy.
      // rotationDue counts these findings together with per-variable rotation findings.
      if (ageAtLeast(key.updatedAt, at, options.rotationAfter)) {
        ++report.summary.rotationDue;
        report.findings.push_back(
            {.severity = "warning",
             .code = std::string(kEnvironmentKeyRotationDueCode),
             .message = fmt::format(
                 "{} environment key is {} days old; rotate it with `quillsafe hygiene rotate "
                 "--env {}`",
                 environment, age, environment),
             .environment = environment,
             .ageDays = age,
             .thresholdDays = report.rotationAfterDays});
      }
    }
    if (i >= inputs.variables.size()) continue;
    for (const store::VariableMetadata& variable : inputs.variables[i]) {
      const std::int64_t age = ageDays(variable.updatedAt, at);
      ++report.summary.variables;
      report.variables.push_back({environment, variable.key, variable.updatedAt, age});
      // Referenced keys are matched by name alone, so a key referenced anywhere in the tree counts
      // as used in every environment.
      if (inputs.referencedKeys && !inputs.referencedKeys->contains(variable.key)) {
        ++report.summary.unusedVariables;
        report.findings.push_back(
            {.severity = "warning",
             .code = std::string(kUnusedVariableCode),
             .message = fmt::format("{} exists in {} but is not referenced by scanned code",
                                    variable.key, environment),
             .environment = environment,
             .key = variable.key});
      }
      // The checks are independent: one variable can yield unused, stale and rotation_due findings
      // at the same time.
      if (ageAtLeast(variable.updatedAt, at, options.staleAfter)) {
        ++report.summary.staleVariables;
        report.findings.push_back(
            {.severity = "warning",
             .code = std::string(kStaleVariableCode),
             .message = fmt::format("{} in {} is {} days old", variable.key, environment, age),
             .environment = environment,
             .key = variable.key,
             .ageDays = age,
             .thresholdDays = report.staleAfterDays});
      }
      const hygiene::ResolvedRotationRule rule =
          hygiene::ResolveRotationRule(inputs.policy, environment, variable.key);
      // Whole days compare exactly: an age of at least n days is floor(elapsed) >= n.
      if (rule.Applies && ageAtLeast(variable.updatedAt, at, std::chrono::nanoseconds(1)) &&
          age >= rule.Days) {
        ++report.summary.rotationDue;
        report.findings.push_back(
            {.severity = "warning",
             .code = std::string(kRotationDueCode),
             .message = fmt::format("{} in {} is {} days old; rotation policy is {} days",
                                    variable.key, environment, age, rule.Days),
             .environment = environment,
             .key = variable.key,
             .ageDays = age,
             .thresholdDays = rule.Days,
             .policySource = rule.Source,
             .path = std::string(kPolicyRelativePath)});
      }
    }
  }
  // Sorting comes before suppression so that both findings and suppressedFindings, which is
  // appended in iteration order, come out sorted.
  sortHygieneReport(report);
  applyHygieneSuppressions(report, inputs.suppressions, options.includeSuppressed);
  return report;
}

Result<HygieneReport> buildHygieneReport(store::Repository& repo,
                                         const std::vector<std::string>& environments,
                                         const HygieneReportOptions& options) {
  // The time is taken once, and the same string drives suppression expiry, the ages and
  // generatedAt.
  const std::string now = security::FormatTimestamp(security::NowTime());
  Result<HygieneReportInputs> inputs =
      collectHygieneReportInputs(repo, environments, options.unused, now);
  if (!inputs) return inputs.Err();
  return assembleHygieneReport(*inputs, options, now);
}

nlohmann::ordered_json hygieneReportJSON(const HygieneReport& report) {
  // ordered_json keeps insertion order, so the keys print in the order they are assigned below.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["schema"] = kHygieneReportSchema;
  o["root"] = report.root;
  o["generatedAt"] = report.generatedAt;
  o["environments"] = report.environments;
  o["staleAfterDays"] = report.staleAfterDays;
  o["rotationAfterDays"] = report.rotationAfterDays;
  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  summary["variables"] = report.summary.variables;
  summary["unusedVariables"] = report.summary.unusedVariables;
  summary["staleVariables"] = report.summary.staleVariables;
  summary["rotationDue"] = report.summary.rotationDue;
  summary["suppressedFindings"] = report.summary.suppressedFindings;
  summary["invalidSuppressions"] = report.summary.invalidSuppressions;
  o["summary"] = std::move(summary);
  // This starts as null and push_back turns it into an array. With no environment keys, the field
  // is therefore JSON null, not an empty array.
  nlohmann::ordered_json keys = nullptr;
  for (const HygieneEnvironmentKey& key : report.environmentKeys) {
    nlohmann::ordered_json k = nlohmann::ordered_json::object();
    k["environment"] = key.environment;
    k["version"] = key.version;
    k["fingerprint"] = key.fingerprint;
    k["updatedAt"] = key.updatedAt;
    k["ageDays"] = key.ageDays;
    keys.push_back(std::move(k));
  }
  o["environmentKeys"] = std::move(keys);
  // Like environmentKeys, this stays null when there are no variables.
  nlohmann::ordered_json variables = nullptr;
  for (const HygieneVariable& variable : report.variables) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["environment"] = variable.environment;
    v["key"] = variable.key;
    v["updatedAt"] = variable.updatedAt;
    v["ageDays"] = variable.ageDays;
    variables.push_back(std::move(v));
  }
  o["variables"] = std::move(variables);
  // findings is always an array, possibly empty. suppressedFindings and suppressions are written
  // only when non-empty.
  o["findings"] = findingsJSON(report.findings);
  if (!report.suppressedFindings.empty()) {
    o["suppressedFindings"] = findingsJSON(report.suppressedFindings);
  }
  if (!report.suppressions.empty()) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const store::SuppressionEntry& entry : report.suppressions)
      entries.push_back(toOrderedJSON(store::ToJSON(entry)));
    o["suppressions"] = std::move(entries);
  }
  return o;
}

nlohmann::ordered_json hygieneSARIF(const HygieneReport& report) {
  // The map gives one rule per distinct code, sorted by code. try_emplace keeps the first finding
  // of each code, and that finding supplies the fallback description and the rule's severity.
  // Rules come only from reported findings, so codes whose findings were all hidden get no rule.
  std::map<std::string, const HygieneFinding*> codes;
  for (const HygieneFinding& f : report.findings)
    codes.try_emplace(f.code, &f);
  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  for (const auto& [code, first] : codes) {
    std::string_view text = ruleDescription(code);
    nlohmann::ordered_json rule = nlohmann::ordered_json::object();
    rule["id"] = code;
    rule["name"] = code;
    rule["shortDescription"] = {{"text", text.empty() ? first->message : std::string(text)}};
    rule["properties"] = {{"severity", first->severity}};
    rules.push_back(std::move(rule));
  }
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const HygieneFinding& f : report.findings) {
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["ruleId"] = f.code;
    result["level"] = f.severity == "error"     ? "error"
                      : f.severity == "warning" ? "warning"
                                                : "note";
    result["message"] = {{"text", f.message}};
    // Only findings with a path get a location: invalid suppressions point at their file and
    // rotation_due findings point at the policy.
    if (!f.path.empty()) {
      nlohmann::ordered_json location = nlohmann::ordered_json::object();
      location["physicalLocation"] = {{"artifactLocation", {{"uri", f.path}}}};
      result["locations"] = nlohmann::ordered_json::array({std::move(location)});
    }
    // Suppressed findings reach this point only when includeSuppressed kept them among the
    // reported findings.
    if (f.suppressed) {
      nlohmann::ordered_json suppression = nlohmann::ordered_json::object();
      suppression["kind"] = "inSource";
      if (sarifGuid(f.suppressionId)) {
        suppression["guid"] = f.suppressionId;
      } else {
        // Suppression ids have the shape of a UUID without its version and variant digits,
        // which the log format refuses as a GUID; the id still travels with the result.
        suppression["properties"] = {{"suppressionId", f.suppressionId}};
      }
      result["suppressions"] = nlohmann::ordered_json::array({std::move(suppression)});
    }
    results.push_back(std::move(result));
  }
  nlohmann::ordered_json driver = nlohmann::ordered_json::object();
  driver["name"] = "Quillsafe";
  driver["rules"] = std::move(rules);
  nlohmann::ordered_json run = nlohmann::ordered_json::object();
  run["tool"] = {{"driver", std::move(driver)}};
  run["results"] = std::move(results);
  nlohmann::ordered_json log = nlohmann::ordered_json::object();
  // The version matches the 2.1.0 schema named in kSarifSchemaURI.
  log["version"] = "2.1.0";
  log["$schema"] = kSarifSchemaURI;
  log["runs"] = nlohmann::ordered_json::array({std::move(run)});
  return log;
}

void printHygieneReport(Output& out, const HygieneReport& report, bool includeSuppressed) {
  // This count includes suppressed findings that are being shown, so it only decides whether a
  // hint line prints.
  const std::int64_t suppressed = report.summary.suppressedFindings;
  // Any reported finding, including a suppressed one kept by includeSuppressed, prints the list
  // and skips the pass line.
  if (!report.findings.empty()) {
    out << "Quillsafe hygiene\n";
    for (const HygieneFinding& f : report.findings) {
      // Error severity is styled as danger and every other severity as a warning. The subject and
      // message pass through terminalSafeText before printing.
      out << (f.severity == "error" ? danger(f.severity) : warn(f.severity)) << ' ' << f.code << ' '
          << terminalSafeText(findingSubject(f)) << ": " << terminalSafeText(f.message);
      if (f.suppressed) out << " (suppressed by " << f.suppressionId << ")";
      out << '\n';
    }
    // The hint appears only when suppressed findings were left out of the list.
    if (suppressed > 0 && !includeSuppressed) {
      out << fmt::format("{} {} finding{} suppressed. Use --include-suppressed to show them.",
                         warn("Suppressed:"), suppressed, plural(suppressed))
          << '\n';
    }
    return;
  }
  // The pass line counts every variable examined across the selected environments.
  out << success(fmt::format("Hygiene passed for {} variable{}.", report.summary.variables,
                             plural(report.summary.variables)))
      << '\n';
  // With no reported findings, any suppressed ones are still announced, without the flag hint.
  if (suppressed > 0) {
    out << fmt::format("{} {} finding{} suppressed.", warn("Suppressed:"), suppressed,
                       plural(suppressed))
        << '\n';
  }
}

}  // namespace quillsafe::app
