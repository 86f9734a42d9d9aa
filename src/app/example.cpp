// The example group and the generator of .env.example.
#include "app/example.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/env_files.h"
#include "app/helpers.h"
#include "app/hygiene_report.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "dotenv/dotenv.h"
#include "layout/files.h"
#include "scanner/references.h"
#include "validation/validation.h"

namespace quillsafe::app {

namespace {

// The published prefixes of credentials that commonly end up in env files: the secret keys of
// several AI vendors, GitHub's classic and fine-grained personal access tokens, Slack's bot and
// user tokens and Stripe's webhook signing secrets.
constexpr std::string_view kSensitiveValuePrefixes[] = {"sk-",   "ghp_",  "github_pat_",
                                                        "xoxb-", "xoxp-", "whsec_"};

// Accepts ASCII names whose first character is a letter or underscore and whose remaining
// characters are letters, digits or underscores. For example, "_A1" passes while "9KEY" and
// "MY-KEY" fail. Discovered keys failing this never reach the example file.
bool validDotenvName(std::string_view key) {
  if (key.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(key[0])) return false;
  return std::all_of(key.begin(), key.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Joins keys as "A, B, C", passing each through `terminalSafeText` before it is printed to the
// terminal.
std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) {
    if (!out.empty()) out += ", ";
    out += terminalSafeText(key);
  }
  return out;
}

// exampleLine is "KEY=" and the written value (nothing for an empty one).
std::string exampleLine(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + (value.empty() ? std::string() : dotenv::FormatValue(value));
}

// Yields an empty string when no allowed value was collected for the key, so its line is written
// bare as "KEY=".
std::string knownValue(const ExampleData& data, const std::string& key) {
  auto it = data.values.find(key);
  return it == data.values.end() ? std::string() : it->second;
}

// renderExampleKeys is one line per discovered key.
std::string renderExampleKeys(const ExampleData& data) {
  std::string out;
  for (const std::string& key : data.keys)
    out += exampleLine(key, knownValue(data, key)) + "\n";
  return out;
}

// formatExampleEntry rewrites an entry's line with a new value, keeping its markers.
std::string formatExampleEntry(const dotenv::Entry& entry, std::string_view value) {
  return std::string(entry.Disabled ? "# " : "") + (entry.Export ? "export " : "") +
         exampleLine(entry.Key, value);
}

// loadCurrentExample reads the file; a missing one is empty.
Result<std::string> loadCurrentExample(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  // Only a not-found error is treated as an empty file; any other read error is propagated.
  if (!text) {
    if (text.Err().Is(ErrorKind::NotFound)) return std::string();
    return text.Err();
  }
  return text;
}

void printGeneration(Output& out, const ExampleGenerationResult& result) {
  out << success(fmt::format("Generated {} with {}.", result.file, keyCount(result.keys.size())))
      << '\n';
  if (!result.added.empty()) out << warn("Added:") << ' ' << joined(result.added) << '\n';
  if (!result.removed.empty()) out << warn("Removed:") << ' ' << joined(result.removed) << '\n';
}

}  // namespace

// Picks the singular only for exactly one, e.g. 1 gives "1 key", 0 gives "0 keys" and 3 gives "3
// keys".
std::string keyCount(std::size_t count) {
  return count == 1 ? "1 key" : fmt::format("{} keys", count);
}

// `ordered_json` keeps the insertion order below in the output. "removed" is emitted only when
// something was removed, while every other field is always present.
nlohmann::ordered_json ToJSON(const ExampleGenerationResult& result) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["file"] = result.file;
  o["environments"] = result.environments;
  o["valueMode"] = result.valueMode;
  o["keys"] = result.keys;
  o["added"] = result.added;
  o["existing"] = result.existing;
  if (!result.removed.empty()) o["removed"] = result.removed;
  o["dryRun"] = result.dryRun;
  o["written"] = result.written;
  return o;
}

Result<std::string> normalizeExampleValueMode(std::string_view mode) {
  // Input is trimmed and lowercased first, so " Keys-Only " maps to blank. An empty string selects
  // non-sensitive, and the error quotes the caller's original text.
  const std::string m = ToLowerASCII(TrimSpace(mode));
  if (m.empty() || m == "safe" || m == "non-sensitive" || m == "nonsensitive") {
    return std::string(kExampleModeNonSensitive);
  }
  if (m == "blank" || m == "empty" || m == "none" || m == "key-only" || m == "keys-only") {
    return std::string(kExampleModeBlank);
  }
  if (m == "all") return std::string(kExampleModeAll);
  return Errorf("invalid example value mode {}; use blank, non-sensitive, or all", Quote(mode));
}

bool looksSensitiveExampleValue(std::string_view value) {
  const std::string v = ToLowerASCII(TrimSpace(value));
  // Each prefix is searched anywhere in the lowercased value, not just at its start, so "bearer
  // sk-abc" counts.
  for (std::string_view prefix : kSensitiveValuePrefixes) {
    if (v.find(prefix) != std::string::npos) return true;
  }
  const std::size_t at = v.find('@');
  return v.find("://") != std::string::npos && at != std::string::npos &&
         v.substr(0, at).find(':') != std::string::npos;
}

bool exampleVariableValueAllowed(std::string_view key, std::string_view value,
                                 std::string_view mode) {
  // Apart from blank mode, the mode is not consulted: non-sensitive and all apply the same
  // key-name and value tests.
  if (mode == kExampleModeBlank) return false;
  return !looksSensitiveSeedKey(key) && !looksSensitiveExampleValue(value);
}

std::string buildExampleFileContent(std::string_view current, const ExampleData& data, bool replace,
                                    bool prune, ExampleGenerationResult& result) {
  const std::set<std::string> discovered(data.keys.begin(), data.keys.end());
  // `result` is reused by callers, so the three key lists are reset before being filled.
  result.added.clear();
  result.existing.clear();
  result.removed.clear();
  const bool blank = TrimSpace(current).empty();
  // A replace or a whitespace-only current file regenerates everything from `data`, so `prune` has
  // no effect on this path. Old keys are still split into existing (rediscovered) and removed (not
  // rediscovered) for reporting.
  if (replace || blank) {
    if (!blank) {
      for (const auto& [key, entry] : dotenv::ParseText(current).Entries) {
        (discovered.contains(key) ? result.existing : result.removed).push_back(key);
      }
    }
    const std::set<std::string> existing(result.existing.begin(), result.existing.end());
    // Added keys are the discovered keys absent from the old file, listed in `data.keys` order.
    for (const std::string& key : data.keys) {
      if (!existing.contains(key)) result.added.push_back(key);
    }
    return renderExampleKeys(data);
  }

  // The merge path keeps the file's own lines, comments and ordering.
  const dotenv::File file = dotenv::ParseText(current);
  // Lines of removed entries are dropped; everything else stays where it is.
  std::vector<bool> dropped(file.Lines.size(), false);
  // An undiscovered entry survives unless `prune` is set. When pruned, every line from `Line` to
  // `EndLine` (1-based, covering multi-line values) is marked for dropping, with out-of-range
  // numbers ignored.
  for (const auto& [key, entry] : file.Entries) {
    if (discovered.contains(key)) {
      result.existing.push_back(key);
    } else if (prune) {
      result.removed.push_back(key);
      for (int line = entry.Line; line <= entry.EndLine; ++line) {
        if (line >= 1 && static_cast<std::size_t>(line) <= dropped.size()) dropped[line - 1] = true;
      }
    }
  }
  std::vector<std::string> lines = file.Lines;
  // A value that looks sensitive never stays in the committed file, also where a person wrote
  // it; the entry keeps its line with the value emptied.
  for (const auto& [key, entry] : file.Entries) {
    if (entry.Value.empty() || dropped[entry.Line - 1]) continue;
    // Passing the all mode applies the key-name and value sensitivity tests regardless of the
    // caller's mode, so a blank-mode run does not wipe non-sensitive hand-written values.
    if (exampleVariableValueAllowed(key, entry.Value, kExampleModeAll)) continue;
    lines[entry.Line - 1] = formatExampleEntry(entry, "");
    // The rewritten single line replaces the entry's first line, so continuation lines of a
    // multi-line value must be dropped.
    for (int line = entry.Line + 1; line <= entry.EndLine; ++line)
      dropped[line - 1] = true;
  }
  std::vector<std::string> appended;
  // New keys are appended at the end in `data.keys` order. An existing entry only gains a value
  // when its current value is empty and a known value exists; a non-empty value is never
  // overwritten.
  for (const std::string& key : data.keys) {
    auto it = file.Entries.find(key);
    const std::string value = knownValue(data, key);
    if (it == file.Entries.end()) {
      appended.push_back(exampleLine(key, value));
      result.added.push_back(key);
    } else if (it->second.Value.empty() && !value.empty()) {
      lines[it->second.Line - 1] = formatExampleEntry(it->second, value);
    }
  }
  std::string out;
  // Every kept line gets a trailing newline, so non-empty output always ends with one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!dropped[i]) out += lines[i] + "\n";
  }
  for (const std::string& line : appended)
    out += line + "\n";
  return out;
}

// Keys are gathered from four sources: stored metadata, readable variables, validation rules for
// each environment, and references scanned under the repository root. Metadata, rule or scan
// failures abort the whole collection.
Result<ExampleData> collectExampleData(store::Repository& repo,
                                       const std::vector<std::string>& environments,
                                       std::string_view mode) {
  std::set<std::string> discovered;
  std::map<std::string, std::string> values;
  std::set<std::string> conflicting;
  for (const std::string& environment : environments) {
    Result<std::vector<store::VariableMetadata>> metadata = repo.ReadVariableMetadata(environment);
    if (!metadata) return metadata.Err();
    for (const store::VariableMetadata& variable : *metadata)
      discovered.insert(variable.key);
    if (mode != kExampleModeBlank) {
      Result<std::map<std::string, domain::Variable>> variables = repo.ReadVariables(environment);
      // An environment this device cannot read supplies no values and no schema keys.
      if (!variables) continue;
      for (const auto& [key, variable] : *variables) {
        if (!exampleVariableValueAllowed(key, variable.value, mode)) continue;
        // A key whose allowed value differs between environments ends up with no value at all. For
        // example, PORT=3000 in one environment and PORT=8080 in another leaves PORT listed but
        // blank.
        auto [it, inserted] = values.try_emplace(key, variable.value);
        if (!inserted && it->second != variable.value) conflicting.insert(key);
      }
    }
    Result<validation::RuleSet> rules = validation::LoadRules(repo.Root, environment);
    if (!rules) return rules.Err();
    for (const auto& [key, list] : *rules)
      discovered.insert(key);
  }
  Result<std::vector<scanner::Reference>> references =
      scanner::ScanReferences(repo.Root, repo.Manifest.scanIgnores);
  if (!references) return references.Err();
  for (const scanner::Reference& reference : *references)
    discovered.insert(reference.Key);

  ExampleData data;
  // Iterating the set yields keys deduplicated and in ascending order, which fixes the order of
  // `data.keys`.
  for (const std::string& key : discovered) {
    if (validDotenvName(key)) data.keys.push_back(key);
  }
  for (auto& [key, value] : values) {
    if (!conflicting.contains(key)) data.values.emplace(key, std::move(value));
  }
  return data;
}

namespace {

Result<std::vector<std::string>> exampleEnvironments(const std::vector<std::string>& given,
                                                     const store::Repository& repo) {
  // Explicit names go through `resolveSelectedEnvironments`. Otherwise every environment is used,
  // sorted by name for stable output.
  if (!given.empty()) return resolveSelectedEnvironments(given, repo);
  std::vector<std::string> all;
  for (const domain::Environment& env : repo.Environments())
    all.push_back(env.name);
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace

Result<std::string> generateExampleFile(std::string_view path,
                                        const std::vector<std::string>& environments, bool replace,
                                        bool prune, bool write, std::string_view mode,
                                        store::Repository& repo, ExampleGenerationResult& result) {
  Result<std::vector<std::string>> envs = exampleEnvironments(environments, repo);
  if (!envs) return envs.Err();
  Result<std::string> valueMode = normalizeExampleValueMode(mode);
  if (!valueMode) return valueMode.Err();
  Result<ExampleData> data = collectExampleData(repo, *envs, *valueMode);
  if (!data) return data.Err();
  // `result.file` keeps the path as given (or the default) for display. The resolved `target` is
  // used only for reading and writing.
  result.file = path.empty() ? std::string(kDefaultExampleFile) : std::string(path);
  Result<std::string> target = resolveEnvFileSavePath(repo.Root, result.file);
  if (!target) return target.Err();
  Result<std::string> current = loadCurrentExample(*target);
  if (!current) return current.Err();
  // The content is built even when `write` is false, so dry runs return exactly what would be
  // written.
  std::string text = buildExampleFileContent(*current, *data, replace, prune, result);
  result.environments = *envs;
  result.valueMode = *valueMode;
  result.keys = data->keys;
  if (write) {
    // The example is committed for everyone to read; the rename replaces a link at the target
    // instead of writing through it.
    if (Error err = WriteFileAtomic(*target, text, layout::kPublicFileMode); err) return err;
    // `written` is set only after the atomic write succeeds.
    result.written = true;
  }
  return text;
}

// Repeats the discovery that generation does and returns keys in the current file that nothing
// discovered, i.e. what a prune would remove. A missing or blank file yields none.
Result<std::vector<std::string>> examplePrunableKeys(std::string_view path,
                                                     const std::vector<std::string>& environments,
                                                     std::string_view mode,
                                                     store::Repository& repo) {
  Result<std::vector<std::string>> envs = exampleEnvironments(environments, repo);
  if (!envs) return envs.Err();
  Result<std::string> valueMode = normalizeExampleValueMode(mode);
  if (!valueMode) return valueMode.Err();
  Result<ExampleData> data = collectExampleData(repo, *envs, *valueMode);
  if (!data) return data.Err();
  Result<std::string> target =
      resolveEnvFileSavePath(repo.Root, path.empty() ? kDefaultExampleFile : path);
  if (!target) return target.Err();
  Result<std::string> current = loadCurrentExample(*target);
  if (!current) return current.Err();
  std::vector<std::string> stale;
  if (TrimSpace(*current).empty()) return stale;
  const std::set<std::string> discovered(data->keys.begin(), data->keys.end());
  for (const auto& [key, entry] : dotenv::ParseText(*current).Entries) {
    if (!discovered.contains(key)) stale.push_back(key);
  }
  return stale;
}

Error Runner::runExample(const Args& args) {
  static constexpr CommandRow kExampleCommands[] = {
      {"generate", "Create or update .env.example", &Runner::runExampleGenerate},
  };
  return runGroup({"example", "Select an example command",
                   "Usage: quillsafe example <command> [options]", kExampleCommands},
                  args);
}

Error Runner::runExampleGenerate(const Args& args) {
  cli::FlagSet flags("example generate", errOut_);
  std::string file;
  std::string values;
  bool replace = false;
  bool prune = false;
  bool noPrune = false;
  bool dryRun = false;
  bool json = false;
  cli::Strings envs;
  flags.String(&file, "file", std::string(kDefaultExampleFile), "Example env file path");
  flags.String(&values, "values", std::string(kExampleModeNonSensitive),
               "Value mode: blank, non-sensitive, or all");
  flags.Bool(&replace, "replace", false, "Replace the file with only discovered keys");
  flags.Bool(&prune, "prune", false, "Remove existing keys that are not discovered");
  flags.Bool(&noPrune, "no-prune", false, "Keep existing keys that are not discovered");
  flags.Bool(&dryRun, "dry-run", false, "Print generated content without writing");
  flags.Bool(&json, "json", false, "Print generation result as JSON");
  flags.Var(&envs, "env", "Environment to include; may be repeated or comma-separated");
  // The listed names are the boolean flags, handed to the parser so it knows they take no value.
  Result<Args> rest = cli::Parse(flags, args, {"replace", "prune", "no-prune", "dry-run", "json"});
  if (!rest) return rest.Err();
  if (prune && noPrune) return Errorf("pass either --prune or --no-prune, not both");
  // Replace always drops undiscovered keys, so it cannot be combined with `--no-prune`; the two
  // checks together reject contradictory requests.
  if (replace && noPrune) {
    return Errorf(
        "--replace removes undiscovered keys; pass --prune or --replace without "
        "--no-prune");
  }
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::vector<std::string>> environments = exampleEnvironments(envs.Values, *repo);
  if (!environments) return environments.Err();
  Result<std::string> mode = normalizeExampleValueMode(values);
  if (!mode) return mode.Err();
  // Replace implies pruning, matching what `buildExampleFileContent` does on its replace path.
  bool pruning = prune || replace;

  // The stale-key prompt appears only in an interactive run that writes human output, and only
  // when the user gave none of `--prune`, `--no-prune` or `--replace`.
  if (!dryRun && !json && Interactive() && !hasFlag(args, "prune") && !hasFlag(args, "no-prune") &&
      !hasFlag(args, "replace")) {
    Result<std::vector<std::string>> stale = examplePrunableKeys(file, *environments, *mode, *repo);
    if (!stale) return stale.Err();
    if (!stale->empty()) {
      out_ << warn("Stale example keys:") << ' ' << joined(*stale) << '\n';
      const std::string question = fmt::format("Prune {} from {}?", keyCount(stale->size()), file);
      // The prompt defaults to No, and the answer overrides the `pruning` computed from flags.
      Result<bool> yes = prompts().Confirm(question, false);
      if (!yes) return yes.Err();
      printPromptAnswer(out_, question, *yes ? "Yes" : "No");
      pruning = *yes;
    }
  }

  ExampleGenerationResult result;
  result.dryRun = dryRun;
  Result<std::string> text =
      generateExampleFile(file, *environments, replace, pruning, !dryRun, *mode, *repo, result);
  if (!text) return text.Err();
  // JSON output takes precedence over printing the dry-run text.
  if (json) return printJSON(out_, ToJSON(result));
  if (dryRun) {
    out_ << *text;
    return {};
  }
  printGeneration(out_, result);
  return {};
}

Error Runner::maybePromptGenerateExample(bool offer, bool prune, bool quiet,
                                         store::Repository& repo) {
  // The offer is silently skipped when not requested, when quiet, or when no terminal can answer.
  // The prompt defaults to Yes.
  if (!offer || quiet || !Interactive()) return {};
  constexpr std::string_view kQuestion = "Update .env.example now?";
  Result<bool> yes = prompts().Confirm(kQuestion, true);
  if (!yes) return yes.Err();
  printPromptAnswer(out_, kQuestion, *yes ? "Yes" : "No");
  if (!*yes) return {};
  ExampleGenerationResult result;
  // Uses the default file, all environments, no replace and non-sensitive values, with pruning
  // left to the caller's flag.
  Result<std::string> text = generateExampleFile(kDefaultExampleFile, {}, false, prune, true,
                                                 kExampleModeNonSensitive, repo, result);
  if (!text) return text.Err();
  printGeneration(out_, result);
  return {};
}

}  // namespace quillsafe::app
