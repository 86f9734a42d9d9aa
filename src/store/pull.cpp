// Diff and pull: the two ways stored variables meet plain dotenv files in the working tree.
// Pull merges an environment's decrypted variables into a file; Diff compares a file, or a
// second environment, with what is stored.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/text.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "domain/records.h"
#include "dotenv/dotenv.h"
#include "layout/files.h"
#include "layout/paths.h"
#include "security/primitives.h"
#include "store/internal/events.h"
#include "store/repository.h"

namespace quillsafe::store {
namespace {

constexpr std::string_view kBackupInfix = ".quillsafe-backup-";

// onlySet is the trimmed, non-empty entries of an only-keys list.
std::set<std::string> onlySet(const std::vector<std::string>& only) {
  std::set<std::string> out;
  for (const std::string& key : only) {
    std::string_view trimmed = TrimSpace(key);
    if (!trimmed.empty()) out.emplace(trimmed);
  }
  return out;
}

// backupStamp turns the clock's RFC 3339 time (2026-01-01T09:30:00.5Z) into the compact UTC
// form of backup names (20260101T093000Z); the fraction of the second is dropped.
std::string backupStamp() {
  const std::string now = security::Now();
  std::string out;
  for (char c : now.substr(0, 19)) {
    if (c != '-' && c != ':') out += c;
  }
  return out + "Z";
}

// Two backups within one second get "-2", "-3", ... after the stamp.
std::string backupName(const std::string& name, int n) {
  return n == 1 ? name : name + "-" + std::to_string(n);
}

// storedValues is the value of each variable by key.
std::map<std::string, std::string> storedValues(
    const std::map<std::string, domain::Variable>& variables) {
  std::map<std::string, std::string> out;
  for (const auto& [key, variable] : variables)
    out.emplace(key, variable.value);
  return out;
}

}  // namespace

domain::JSON ToJSON(const PullResult& result) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "environment", result.environment);
  domain::AddText(out, "file", result.file);
  domain::AddBool(out, "dryRun", result.dryRun);
  domain::AddText(out, "backupFile", result.backupFile, domain::Empty::Omit);
  domain::JSON variables = domain::JSON::Array();
  for (const domain::Variable& variable : result.variables) {
    // A pulled variable carries no annotations, and only a non-finite annotation number can
    // make a variable's JSON fail; clearing them keeps that true for any caller's result.
    domain::Variable plain = variable;
    plain.annotations.clear();
    Result<domain::JSON> item = domain::ToJSON(plain);
    variables.Push(item ? std::move(*item) : domain::JSON());
  }
  out.Add("variables", std::move(variables));
  domain::AddInt(out, "written", result.written);
  return out;
}

std::string defaultEnvFileName(std::string_view environment) {
  if (environment == "local" || environment == "default") return ".env";
  return ".env." + std::string(environment);
}

domain::EnvDiff buildEnvDiff(const std::map<std::string, std::string>& first,
                             const std::map<std::string, std::string>& second,
                             const std::vector<std::string>& only, bool showValues) {
  const std::set<std::string> wanted = onlySet(only);
  std::set<std::string> keys;
  for (const auto* side : {&first, &second}) {
    for (const auto& [key, value] : *side) {
      if (wanted.empty() || wanted.contains(key)) keys.insert(key);
    }
  }
  domain::EnvDiff diff;
  diff.added.emplace();
  diff.changed.emplace();
  diff.removed.emplace();
  diff.unchanged.emplace();
  for (const std::string& key : keys) {
    const auto a = first.find(key);
    const auto b = second.find(key);
    domain::DiffEntry entry;
    entry.key = key;
    if (a != first.end() && b != second.end() && a->second == b->second) {
      diff.unchanged->push_back(key);
      continue;
    }
    if (showValues && a != first.end()) entry.localValue = entry.sourceValue = a->second;
    if (showValues && b != second.end()) entry.storedValue = entry.targetValue = b->second;
    if (b == second.end()) {
      diff.added->push_back(std::move(entry));
    } else if (a == first.end()) {
      diff.removed->push_back(std::move(entry));
    } else {
      diff.changed->push_back(std::move(entry));
    }
  }
  diff.summary.added = static_cast<std::int64_t>(diff.added->size());
  diff.summary.changed = static_cast<std::int64_t>(diff.changed->size());
  diff.summary.removed = static_cast<std::int64_t>(diff.removed->size());
  diff.summary.unchanged = static_cast<std::int64_t>(diff.unchanged->size());
  return diff;
}

Error Repository::Pull(std::string_view environment, const PullOptions& options,
                       PullOutcome& outcome) {
  outcome = PullOutcome{};
  std::vector<std::string> order;
  Result<std::map<std::string, domain::Variable>> variables =
      readVariablesInOrder(environment, order);
  if (!variables) return variables.Err();

  const std::set<std::string> wanted = onlySet(options.Only);
  std::map<std::string, std::string> values;
  std::set<std::string> commented;
  for (const auto& [key, variable] : *variables) {
    if (!wanted.empty() && !wanted.contains(key)) continue;
    values.emplace(key, variable.value);
    // A disabled variable is written commented out: pushing the pulled file back then keeps it
    // disabled instead of silently turning it on.
    if (variable.commented) commented.insert(key);
  }

  const std::string file =
      options.File.empty() ? defaultEnvFileName(environment) : std::string(options.File);
  Result<std::string> path = layout::resolveProjectOutputPath(Root, file);
  if (!path) return path.Err();
  std::string existing;
  if (Result<std::string> text = ReadFile(*path); text) {
    existing = std::move(*text);
  } else if (!text.Err().Is(ErrorKind::NotFound)) {
    return text.Err();
  }
  std::string merged = dotenv::Merge(existing, values, order, options.Replace, commented);

  PullResult result;
  result.environment = std::string(environment);
  result.file = file;
  result.dryRun = options.DryRun;
  for (const auto& [key, value] : values) {
    domain::Variable variable;
    variable.key = key;
    if (options.ShowValue) variable.value = value;
    variable.hasValue = options.ShowValue;
    variable.valueOmitted = !options.ShowValue;
    variable.sensitive = true;
    variable.commented = commented.contains(key);
    result.variables.push_back(std::move(variable));
  }
  result.written = static_cast<std::int64_t>(values.size());

  if (options.DryRun) {
    outcome = PullOutcome{std::move(result), std::move(merged)};
    return {};
  }
  // The old content is saved first, so a failure before the new content lands leaves both.
  if (options.Backup && !existing.empty()) {
    // An earlier backup is never replaced: it may hold the only copy of what it saved.
    const std::string dir = layout::DirName(*path);
    Result<std::string> backup = internal::writeUniqueFile(
        dir, layout::BaseName(*path) + std::string(kBackupInfix) + backupStamp(), existing,
        layout::kPrivateFileMode, backupName);
    if (!backup) return backup.Err();
    result.backupFile = layout::JoinPath({dir, *backup});
  }
  if (Error err = layout::writeFileAtomic(*path, merged, layout::kPrivateFileMode); err) {
    return err;
  }
  outcome = PullOutcome{std::move(result), std::move(merged)};
  if (options.SkipEvent) return {};
  return recordEvent("env.pulled", environment, "", {{"file", domain::JSON::String(file)}});
}

Result<domain::EnvDiff> Repository::Diff(std::string_view environment, std::string_view file,
                                         const std::vector<std::string>& only, bool showValues) {
  const std::string name = file.empty() ? defaultEnvFileName(environment) : std::string(file);
  // The file side holds every assignment, commented-out ones too: push stores those as
  // disabled variables, so a file pulled with a disabled variable compares as unchanged.
  std::map<std::string, std::string> local;
  if (Result<std::string> text = layout::readDotenvInput(Root, name, /*typedByUser=*/!file.empty());
      text) {
    for (auto& [key, entry] : dotenv::ParseText(*text).Entries)
      local.emplace(key, std::move(entry.Value));
  } else if (!text.Err().Is(ErrorKind::NotFound)) {
    return text.Err();
  }
  Result<std::map<std::string, domain::Variable>> stored = ReadVariables(environment);
  if (!stored) return stored.Err();
  domain::EnvDiff diff = buildEnvDiff(local, storedValues(*stored), only, showValues);
  diff.environment = diff.targetEnvironment = std::string(environment);
  diff.file = name;
  return diff;
}

Result<domain::EnvDiff> Repository::DiffEnvironments(std::string_view source,
                                                     std::string_view target,
                                                     const std::vector<std::string>& only,
                                                     bool showValues) {
  Result<std::map<std::string, domain::Variable>> first = ReadVariables(source);
  if (!first) return first.Err();
  Result<std::map<std::string, domain::Variable>> second = ReadVariables(target);
  if (!second) return second.Err();
  domain::EnvDiff diff =
      buildEnvDiff(storedValues(*first), storedValues(*second), only, showValues);
  diff.environment = diff.targetEnvironment = std::string(target);
  diff.sourceEnvironment = std::string(source);
  return diff;
}

}  // namespace quillsafe::store
