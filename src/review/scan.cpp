// The project scan and the JSON forms of the scanners' results.
#include "review/scan.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "store/repository.h"

namespace quillsafe::review {
namespace {

using domain::Empty;

std::int64_t parseMaxSize(std::string_view text) {
  text = TrimSpace(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return 0;
  return value;
}

}  // namespace

const std::vector<std::string>& defaultScanIgnores() {
  static const std::vector<std::string> patterns = {".git/**",
                                                    ".git",
                                                    "node_modules/**",
                                                    "node_modules",
                                                    "vendor/**",
                                                    "vendor",
                                                    "dist/**",
                                                    "dist",
                                                    "build/**",
                                                    "build",
                                                    ".quillsafe/environments/**/values/**"};
  return patterns;
}

store::SuppressionTarget scanSuppressionTarget(const scanner::Finding& finding) {
  store::SuppressionTarget target;
  target.source = std::string(store::kSuppressionSourceScan);
  target.code = std::string(store::kHardcodedSecretCode);
  target.key = finding.Key;
  target.path = finding.Path;
  target.line = finding.Line;
  target.column = finding.Column;
  target.kind = finding.Kind;
  target.fingerprint = store::scanSuppressionFingerprint(
      finding.Path, finding.Key, finding.Kind, finding.EvidenceDigest, finding.Occurrence);
  target.alternativeFingerprints = {
      store::legacyScanSuppressionFingerprint(finding.Path, finding.Key, finding.Kind)};
  return target;
}

std::int64_t applyScanSuppressions(const std::vector<domain::SuppressionRecord>& records,
                                   scanner::Result& result) {
  std::int64_t removed = 0;
  std::vector<scanner::Finding> kept;
  for (scanner::Finding& finding : result.Findings) {
    if (!records.empty() &&
        store::matchingSuppressionTarget(records, scanSuppressionTarget(finding)) != nullptr) {
      ++removed;
      continue;
    }
    kept.push_back(std::move(finding));
  }
  result.Findings = std::move(kept);
  result.HasSecrets = !result.Findings.empty();
  return removed;
}

Result<ProjectScan> scanProject(const ProjectScanOptions& options) {
  std::string root;
  std::vector<domain::SuppressionRecord> records;
  if (Result<store::Repository> repo = store::Open(""); repo) {
    root = repo->Root;
    Result<std::vector<domain::SuppressionRecord>> active = repo->activeSuppressionRecords();
    if (!active) return active.Err();
    records = std::move(*active);
  } else if (Result<store::Repository> project = store::OpenProject(""); project) {
    root = project->Root;
  }

  scanner::ScanOptions scan;
  scan.Root = root;
  scan.Targets = options.targets;
  scan.Ignore = defaultScanIgnores();
  scan.Ignore.insert(scan.Ignore.end(), options.extraIgnore.begin(), options.extraIgnore.end());
  scan.Level = TrimSpace(options.level).empty() ? std::string(scanner::kLevelStandard)
                                                : scanner::NormalizeLevel(options.level);
  scan.MaxFileSize = parseMaxSize(options.maxSize);
  scan.IncludeValues = options.showValues;
  if (options.progress) options.progress("Scanning project files");

  Result<scanner::Result> result = scanner::Scan(scan);
  if (!result) return result.Err();
  ProjectScan out;
  out.result = std::move(*result);
  out.suppressed = applyScanSuppressions(records, out.result);
  return out;
}

domain::JSON ToJSON(const scanner::Finding& f) {
  domain::JSON o = domain::JSON::Object();
  domain::AddText(o, "path", f.Path);
  domain::AddInt(o, "line", f.Line);
  domain::AddInt(o, "column", f.Column);
  domain::AddText(o, "kind", f.Kind);
  domain::AddText(o, "key", f.Key, Empty::Omit);
  domain::AddText(o, "value", f.Value, Empty::Omit);
  domain::AddText(o, "redacted", f.Redacted);
  if (f.Entropy != 0) o.Add("entropy", domain::JSON::Number(fmt::format("{}", f.Entropy)));
  domain::AddText(o, "confidence", f.Confidence);
  return o;
}

domain::JSON ToJSON(const scanner::Result& r) {
  domain::JSON o = domain::JSON::Object();
  domain::AddText(o, "root", r.Root);
  domain::AddText(o, "level", r.Level);
  domain::AddInt(o, "scanned", r.Scanned);
  domain::AddInt(o, "skipped", r.Skipped);
  domain::JSON findings = domain::JSON::Array();
  for (const scanner::Finding& f : r.Findings)
    findings.Push(ToJSON(f));
  o.Add("findings", std::move(findings));
  domain::AddBool(o, "hasSecrets", r.HasSecrets);
  return o;
}

domain::JSON ToJSON(const scanner::ChangedFile& file) {
  domain::JSON o = domain::JSON::Object();
  domain::AddText(o, "path", file.Path);
  domain::AddText(o, "status", file.Status);
  domain::AddText(o, "category", file.Category);
  return o;
}

domain::JSON ToJSON(const scanner::ChangedLine& line) {
  domain::JSON o = domain::JSON::Object();
  domain::AddText(o, "path", line.Path);
  domain::AddInt(o, "line", line.Line);
  domain::AddText(o, "text", line.Text);
  return o;
}

domain::JSON ToJSON(const scanner::Reference& reference) {
  domain::JSON o = domain::JSON::Object();
  domain::AddText(o, "key", reference.Key);
  domain::AddText(o, "path", reference.Path);
  domain::AddInt(o, "line", reference.Line);
  domain::AddText(o, "pattern", reference.Pattern);
  domain::AddBool(o, "default", reference.Default, Empty::Omit);
  return o;
}

}  // namespace quillsafe::review
