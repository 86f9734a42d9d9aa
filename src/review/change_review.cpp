// The change review: git changes, the project's stored state for the keys they read, and the
// checks that turn what is missing or does not verify into findings.
#include "review/change_review.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "base/streams.h"
#include "base/text.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "domain/records.h"
#include "dotenv/dotenv.h"
#include "layout/names.h"
#include "platform/git.h"
#include "review/internal/change_parts.h"
#include "review/scan.h"
#include "store/repository.h"
#include "validation/validation.h"

namespace quillsafe::review {
namespace {

using domain::Empty;
using scanner::ChangedFile;
using scanner::ChangedLine;
using scanner::Reference;

// The literal status names used across the review; statusName produces the first three, and later
// checks compare file statuses against them.
constexpr std::string_view kStatusAdded = "added";
constexpr std::string_view kStatusDeleted = "deleted";
constexpr std::string_view kStatusModified = "modified";
constexpr std::string_view kExampleFile = ".env.example";
constexpr std::string_view kPolicyFile = ".quillsafe/policy.json";
constexpr std::string_view kDevicesPrefix = ".quillsafe/devices/";
constexpr std::string_view kEnvironmentsPrefix = ".quillsafe/environments/";

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string joinPath(std::string_view root, std::string_view rel) {
  return fmt::format("{}/{}", root, rel);
}

// unquoteGitPath reads a name that git wrote in C quotes ("a\tb"), as it does for names with
// control characters, quotes or backslashes; other names come back as they are.
std::string unquoteGitPath(std::string_view text) {
  // Only a name wrapped in a pair of double quotes is decoded; a lone quote or an unquoted name is
  // returned unchanged.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    // A backslash right before the closing quote has no escape letter to pair with, so it is kept
    // as a literal character.
    if (c != '\\' || i + 2 >= text.size()) {
      out.push_back(c);
      continue;
    }
    // Skips the backslash and reads the escape letter; the table lookup maps "\t" to a tab, "\n"
    // to a newline, and so on.
    c = text[++i];
    constexpr std::string_view kLetters = "abfnrtv";
    constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
    if (const std::size_t at = kLetters.find(c); at != std::string_view::npos) {
      out.push_back(kControls[at]);
    } else if (c >= '0' && c <= '7') {
      // Up to three octal digits: one byte of a name git did not write as it is.
      int value = 0;
      int digits = 0;
      // j starts at the first digit and stops before the closing quote. For "\101" the value is
      // 1*64 + 0*8 + 1 = 65, which is one byte.
      std::size_t j = i;
      while (digits < 3 && j + 1 < text.size() && text[j] >= '0' && text[j] <= '7') {
        value = value * 8 + (text[j] - '0');
        ++digits;
        ++j;
      }
      // Leaves i on the last digit read so the outer loop's increment moves past it and not past
      // the character after it.
      i = j - 1;
      out.push_back(static_cast<char>(value));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Only the first letter of git's status is used, so "R100" becomes "renamed". Letters not listed
// here, such as M or T, fall through to "modified".
std::string statusName(char code) {
  switch (code) {
    case 'A':
      return std::string(kStatusAdded);
    case 'C':
      return "copied";
    case 'D':
      return std::string(kStatusDeleted);
    case 'R':
      return "renamed";
    default:
      return std::string(kStatusModified);
  }
}

// hunkCounts reads the old and new line counts of a hunk header "@@ -a[,b] +c[,d] @@" (a
// missing count is 1); both 0 when the header has another form.
void hunkCounts(std::string_view header, std::int64_t& oldCount, std::int64_t& newCount) {
  // Both counts are reset first so every early return leaves the "other form" result of 0 and 0.
  oldCount = 0;
  newCount = 0;
  std::int64_t counts[2] = {0, 0};
  // Index 3 skips the "@@ " prefix, which is assumed and not checked. For "@@ -10,3 +12 @@" the
  // loop reads an old count of 3 and a new count of 1.
  std::size_t i = 3;
  for (int side = 0; side < 2; ++side) {
    if (i >= header.size() || header[i] != (side == 0 ? '-' : '+')) return;
    ++i;
    const std::size_t from = i;
    while (i < header.size() && header[i] >= '0' && header[i] <= '9')
      ++i;
    // A side with no start number is not a hunk header, and the function returns with both counts
    // still 0.
    if (i == from) return;
    std::int64_t count = 1;
    // Without ",count" the count stays 1, as git writes it for a one-line range.
    if (i < header.size() && header[i] == ',') {
      ++i;
      count = 0;
      const std::size_t countFrom = i;
      // Accumulation stops before the count can overflow. The digit left unread then fails the
      // space check on the old side, which gives 0 and 0.
      while (i < header.size() && header[i] >= '0' && header[i] <= '9' && count < INT64_MAX / 10)
        count = count * 10 + (header[i++] - '0');
      if (i == countFrom) return;
    }
    counts[side] = count;
    if (side == 0) {
      // The old range must be followed by a space before the '+' side. Anything after the new
      // range is ignored.
      if (i >= header.size() || header[i] != ' ') return;
      ++i;
    }
  }
  oldCount = counts[0];
  newCount = counts[1];
}

// gitUntrackedChanges lists the untracked regular files with all their lines as added.
Result<GitChanges> gitUntrackedChanges(std::string_view root) {
  // The untracked list is NUL-separated. Each name is trimmed, and empty names are skipped.
  Result<std::string> output = platform::GitUntrackedFiles(root);
  if (!output) return output.Err();
  GitChanges changes;
  std::string_view rest = *output;
  while (!rest.empty()) {
    // With no NUL left, npos makes substr take the rest and clears rest, so the last name is
    // processed and the loop ends.
    const std::size_t end = rest.find('\0');
    const std::string name(TrimSpace(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (name.empty()) continue;
    struct stat st {};
    // lstat looks at the entry itself, not its target. Entries that cannot be stat'ed, directories
    // and symbolic links are left out of both the file list and the lines.
    if (::lstat(joinPath(root, name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    changes.files.push_back({name, std::string(kStatusAdded), scanner::classifyChangedFile(name)});
    std::vector<ChangedLine> lines;
    // The file stays in the list even when its lines cannot be read; only its added lines are
    // lost.
    if (Error err = scanner::readAddedFileLines(root, name, lines); !err) {
      changes.lines.insert(changes.lines.end(), std::make_move_iterator(lines.begin()),
                           std::make_move_iterator(lines.end()));
    }
  }
  return changes;
}

// gitRangeChanges asks git once for the changed files and the patch of the range: each git run
// reads the index and the objects anew, which in a large tree is most of the review's time.
Result<GitChanges> gitRangeChanges(std::string_view root, const platform::GitDiffRange& range) {
  // One git run returns both the raw name-status records and the patch, NUL-separated.
  // splitGitRawPatch divides them, and each half goes to its own parser.
  Result<std::string> output = platform::GitDiffRawPatch(root, range);
  if (!output) return output.Err();
  const RawPatch split = splitGitRawPatch(*output);
  return GitChanges{parseGitNameStatus(split.nameStatus), parseGitPatchAddedLines(split.patch)};
}

// The order of candidates decides the default base: the configured upstream first, then the usual
// remote and local branch names, then HEAD. Duplicates after trimming are dropped, keeping the
// first.
std::vector<std::string> reviewBaseCandidates(std::string_view root) {
  std::vector<std::string> candidates;
  if (Result<std::string> upstream = platform::GitUpstream(root); upstream) {
    candidates.push_back(*upstream);
  }
  for (std::string_view name : {"origin/main", "origin/master", "main", "master", "HEAD"}) {
    candidates.emplace_back(name);
  }
  std::vector<std::string> out;
  for (std::string& c : candidates) {
    std::string trimmed(TrimSpace(c));
    // The upstream may already equal one of the fixed names, so only its first appearance is kept.
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

// Three sources are tried in turn, and the first that yields any name wins: the requested names,
// then the manifest's audit list, then every environment in the project. Each name is trimmed and
// added once.
std::vector<std::string> resolveReviewEnvironments(const store::Repository& repo,
                                                   const std::vector<std::string>& requested) {
  std::vector<std::string> out;
  auto addOnce = [&out](std::string_view name) {
    std::string trimmed(TrimSpace(name));
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) return;
    out.push_back(std::move(trimmed));
  };
  for (const std::string& name : requested)
    addOnce(name);
  // Explicitly requested names are used as given, without checking that such an environment
  // exists.
  if (!out.empty()) return out;
  for (const std::string& name : repo.Manifest.auditEnvs) {
    // An audit entry counts only if its trimmed name is a key of the manifest's environments; the
    // entry is then added in trimmed form.
    if (repo.Manifest.environments.count(std::string(TrimSpace(name))) != 0) addOnce(name);
  }
  if (!out.empty()) return out;
  for (const domain::Environment& env : repo.Environments())
    addOnce(env.name);
  return out;
}

using Inventory = std::map<std::string, store::VariableMetadata>;
using KeySet = std::set<std::string, std::less<>>;

// What the review gathers before it runs its checks.
struct ReviewState {
  // The environments chosen by resolveReviewEnvironments. Every per-environment lookup below is
  // keyed by these names.
  std::vector<std::string> environments;
  // Every changed-line reference, grouped by key, with the map ordered by key.
  std::map<std::string, std::vector<Reference>, std::less<>> allRefs;
  // The references from allRefs that have no Default. Only these drive the missing-value,
  // missing-schema and example-key checks.
  std::map<std::string, std::vector<Reference>, std::less<>> requiredRefs;
  // nullopt marks an environment whose metadata could not be read; a read failure was already
  // reported as a finding.
  std::map<std::string, std::optional<Inventory>> inventories;
  // Same convention as inventories: nullopt means the schema rules for that environment could not
  // be loaded.
  std::map<std::string, std::optional<KeySet>> schemaKeys;
  // False when .env.example does not exist; the example-key status and warning are then skipped.
  bool examplePresent = false;
  KeySet exampleKeys;
  std::vector<Finding> findings;
};

Finding makeFinding(std::string_view severity, std::string_view code, std::string message) {
  Finding f;
  f.Severity = std::string(severity);
  f.Code = std::string(code);
  f.Message = std::move(message);
  return f;
}

Finding errorAt(std::string_view code, std::string message, std::string_view path) {
  Finding f = makeFinding("error", code, std::move(message));
  f.Path = std::string(path);
  return f;
}

// One metadata read per environment. A failure becomes an inventory_read_failed finding, and the
// environment is stored as nullopt rather than as an empty inventory.
void readInventories(store::Repository& repo, ReviewState& state) {
  for (const std::string& env : state.environments) {
    Result<std::vector<store::VariableMetadata>> list = repo.ReadVariableMetadata(env);
    if (!list) {
      Finding f = makeFinding("error", "inventory_read_failed",
                              fmt::format("could not read encrypted variable metadata for {}: {}",
                                          env, list.Err().Message()));
      f.Environment = env;
      state.findings.push_back(std::move(f));
      // inventoryHas treats nullopt as absent, so runChecks also reports each required key as
      // missing from an environment that could not be read.
      state.inventories[env] = std::nullopt;
      continue;
    }
    Inventory inventory;
    // The key is copied before the record is moved, because emplace's argument order does not
    // guarantee m.key is read before m is moved from.
    for (store::VariableMetadata& m : *list) {
      std::string key = m.key;
      inventory.emplace(std::move(key), std::move(m));
    }
    state.inventories[env] = std::move(inventory);
  }
}

// Matches paths like ".quillsafe/environments/prod/values/API_KEY.json": the environments prefix,
// a values directory anywhere after it, and a .json ending.
bool isValueRecordPath(std::string_view path) {
  return startsWith(path, kEnvironmentsPrefix) && contains(path, "/values/") &&
         endsWith(path, ".json");
}

// Reads each changed value record from the working tree and keeps its environment and key. Each
// failure is added to findings and the file is skipped, so one bad record does not stop the
// others.
std::vector<ChangedVariable> readChangedVariables(std::string_view root,
                                                  const std::vector<ChangedFile>& files,
                                                  std::vector<Finding>& findings) {
  std::vector<ChangedVariable> out;
  for (const ChangedFile& file : files) {
    // Deleted records are skipped because there is no file left on disk to read.
    if (!isValueRecordPath(file.Path) || file.Status == kStatusDeleted) continue;
    Result<std::string> text = ReadFile(joinPath(root, file.Path));
    if (!text) {
      findings.push_back(errorAt(
          "value_metadata_read_failed",
          fmt::format("could not read changed encrypted value metadata: {}", text.Err().Message()),
          file.Path));
      continue;
    }
    domain::ValueRecord record;
    Result<domain::JSON> json = domain::ParseJSON(*text);
    // A JSON parse error and a decode error share one path, so both end up as
    // value_metadata_parse_failed.
    Error decoded = json ? domain::Decode(*json, record) : json.Err();
    if (decoded) {
      findings.push_back(errorAt(
          "value_metadata_parse_failed",
          fmt::format("could not parse changed encrypted value metadata: {}", decoded.Message()),
          file.Path));
      continue;
    }
    if (TrimSpace(record.environment).empty() || TrimSpace(record.key).empty()) {
      findings.push_back(
          errorAt("value_metadata_incomplete",
                  "changed encrypted value metadata is missing its environment or key", file.Path));
      continue;
    }
    // The environment and key are kept as stored, without trimming; the trimmed form is only used
    // to test for emptiness.
    out.push_back({record.environment, record.key, file.Path, file.Status});
  }
  // Sorted by environment and then key. sortReport sorts by the same order later.
  std::sort(out.begin(), out.end(), [](const ChangedVariable& a, const ChangedVariable& b) {
    return std::tie(a.Environment, a.Key) < std::tie(b.Environment, b.Key);
  });
  return out;
}

// Loads each environment's schema rules and keeps only the rule keys. A failure is recorded as a
// schema_read_failed finding and a nullopt entry.
void loadSchemaKeys(std::string_view root, ReviewState& state) {
  for (const std::string& env : state.environments) {
    // The name picks a schema file: one that is not a plain name could reach outside the
    // schema directory.
    Error err = layout::validateEnvironmentName(env);
    Result<validation::RuleSet> rules =
        err ? Result<validation::RuleSet>(err) : validation::LoadRules(root, env);
    if (!rules) {
      Finding f = makeFinding(
          "error", "schema_read_failed",
          fmt::format("could not read schema rules for {}: {}", env, rules.Err().Message()));
      f.Environment = env;
      state.findings.push_back(std::move(f));
      // The finding code schema_read_failed is what Review later uses to move these findings into
      // their own group.
      state.schemaKeys[env] = std::nullopt;
      continue;
    }
    KeySet keys;
    for (const auto& entry : *rules)
      keys.insert(entry.first);
    state.schemaKeys[env] = std::move(keys);
  }
}

// Verifies the Quillsafe metadata files that the change touched. The policy is checked as a whole
// by the repository; device, access-grant and key records are checked one file at a time.
void verifyChangedQuillsafeMetadata(store::Repository& repo, const std::vector<ChangedFile>& files,
                                    std::vector<Finding>& findings) {
  for (const ChangedFile& file : files) {
    if (file.Category != scanner::kCategoryQuillsafe) continue;
    const std::string_view path = file.Path;
    const bool deleted = file.Status == kStatusDeleted;
    // A deleted policy is an error in itself; a changed or added one must verify.
    if (path == kPolicyFile) {
      if (deleted) {
        findings.push_back(errorAt("policy_deleted", "Quillsafe policy was deleted", path));
      } else if (Error err = repo.VerifyPolicyMetadata(); err) {
        findings.push_back(
            errorAt("policy_invalid",
                    fmt::format("Quillsafe policy does not verify: {}", err.Message()), path));
      }
      continue;
    }
    // Other deleted metadata files and files not ending in .json are not verified. Paths that
    // match none of the branches below are skipped without a finding.
    if (deleted || !endsWith(path, ".json")) continue;
    if (startsWith(path, kDevicesPrefix)) {
      if (Error err = repo.VerifyDeviceMetadataFile(path); err) {
        findings.push_back(errorAt(
            "device_invalid",
            fmt::format("Quillsafe device record does not verify: {}", err.Message()), path));
      }
    } else if (startsWith(path, kEnvironmentsPrefix) && contains(path, "/access/")) {
      if (Error err = repo.VerifyAccessGrantMetadataFile(path); err) {
        findings.push_back(errorAt(
            "access_grant_invalid",
            fmt::format("Quillsafe access grant does not verify: {}", err.Message()), path));
      }
    } else if (startsWith(path, kEnvironmentsPrefix) && contains(path, "/keys/")) {
      if (Error err = repo.VerifyKeyMetadataFile(path); err) {
        findings.push_back(errorAt(
            "key_metadata_invalid",
            fmt::format("Quillsafe key metadata does not verify: {}", err.Message()), path));
      }
    }
  }
}

// The example file is always read from the working tree. Its keys feed both the per-key status and
// the missing_env_example_key warning.
void readDotenvExampleKeys(std::string_view root, ReviewState& state) {
  Result<std::string> text = ReadFile(joinPath(root, kExampleFile));
  if (!text) {
    // A missing .env.example is not a finding. examplePresent stays false, which turns off every
    // example check.
    if (text.Err().Is(ErrorKind::NotFound)) return;
    state.findings.push_back(errorAt(
        "env_example_read_failed",
        fmt::format("could not read .env.example: {}", text.Err().Message()), kExampleFile));
    return;
  }
  // The file is marked present even when it parses to no entries, so every required key is then
  // warned about.
  state.examplePresent = true;
  for (const auto& entry : dotenv::ParseText(*text).Entries)
    state.exampleKeys.insert(entry.first);
}

// Collapses references to unique path and line pairs sorted by path and then line. Two keys on one
// line give one location per key, but repeats of one key on a line give one.
std::vector<Location> referenceLocations(const std::vector<Reference>& refs) {
  std::vector<Location> out;
  std::set<std::pair<std::string, std::int64_t>> seen;
  for (const Reference& r : refs) {
    if (seen.insert({r.Path, r.Line}).second) out.push_back({r.Path, r.Line});
  }
  std::sort(out.begin(), out.end(), [](const Location& a, const Location& b) {
    return std::tie(a.Path, a.Line) < std::tie(b.Path, b.Line);
  });
  return out;
}

// Produces one entry per referenced key, including references with a Default, in key order. Each
// entry holds one status per chosen environment.
std::vector<ReferencedKey> buildReferencedKeys(const ReviewState& state) {
  std::vector<ReferencedKey> out;
  for (const auto& [key, refs] : state.allRefs) {
    ReferencedKey rk;
    rk.Key = key;
    rk.Locations = referenceLocations(refs);
    for (const std::string& env : state.environments) {
      EnvironmentReferenceStatus status;
      status.Environment = env;
      // The state stays "missing" when the environment's inventory is unreadable or lacks the key.
      // A key whose signature fails is "invalid_signature", not "present".
      status.State = "missing";
      if (const auto it = state.inventories.find(env);
          it != state.inventories.end() && it->second) {
        if (const auto m = it->second->find(key); m != it->second->end()) {
          status.State = m->second.validSignature ? "present" : "invalid_signature";
          status.Commented = m->second.commented;
          status.ValidSignature = m->second.validSignature;
          status.UpdatedAt = m->second.updatedAt;
        }
      }
      // SchemaPresent is set only when the schema keys were loaded; otherwise the status keeps its
      // default.
      if (const auto it = state.schemaKeys.find(env); it != state.schemaKeys.end() && it->second) {
        status.SchemaPresent = it->second->count(key) != 0;
      }
      rk.Environments.push_back(std::move(status));
    }
    // Example fields are filled only when the file exists. An empty ExampleFile is how the
    // printers tell that no example file was read.
    if (state.examplePresent) {
      rk.ExampleFile = std::string(kExampleFile);
      rk.ExampleKey = state.exampleKeys.count(key) != 0;
    }
    out.push_back(std::move(rk));
  }
  return out;
}

// False both when the environment is unknown and when its inventory could not be read.
bool inventoryHas(const ReviewState& state, const std::string& env, const std::string& key) {
  const auto it = state.inventories.find(env);
  return it != state.inventories.end() && it->second && it->second->count(key) != 0;
}

// The content a reviewed change gives a file: the head's with a head ref (which need not be
// checked out), the index's for a staged review, else the working tree's.
struct ChangedContent {
  std::string root;
  std::string head;
  bool staged = false;

  // staged takes precedence over head. An empty ref in GitShowFile reads from the index, a
  // non-empty one from that commit, and otherwise the file is read from disk under root.
  Result<std::string> read(std::string_view path) const {
    if (staged) return platform::GitShowFile(root, "", path);
    if (!head.empty()) return platform::GitShowFile(root, head, path);
    return ReadFile(joinPath(root, path));
  }
};

// Reports each enabled entry of a changed plaintext env file whose name looks secret and whose
// value looks like a real secret. The message carries the key and path but never the value.
void inspectPlaintextEnvFile(const ChangedContent& content, const ChangedFile& file,
                             std::vector<Finding>& findings) {
  Result<std::string> text = content.read(file.Path);
  if (!text) {
    findings.push_back(errorAt(
        "plaintext_env_read_failed",
        fmt::format("could not read plaintext env file: {}", text.Err().Message()), file.Path));
    return;
  }
  dotenv::File parsed = dotenv::ParseText(*text);
  // Pointers into parsed keep the entries without copying; parsed outlives the loop that uses
  // them.
  std::vector<const dotenv::Entry*> entries;
  for (const auto& entry : parsed.Entries)
    entries.push_back(&entry.second);
  // The parsed entries are keyed, so sorting by Line restores the file's order for the findings.
  std::sort(entries.begin(), entries.end(),
            [](const dotenv::Entry* a, const dotenv::Entry* b) { return a->Line < b->Line; });
  for (const dotenv::Entry* entry : entries) {
    // All three tests must pass: an enabled entry, a secret-looking name, and a value that is
    // neither a placeholder, a "$" reference nor shorter than six characters.
    if (entry->Disabled || !looksSecretName(entry->Key) ||
        !looksPlaintextSecretValue(entry->Value)) {
      continue;
    }
    Finding f =
        errorAt("plaintext_env_secret",
                fmt::format("{} contains a plaintext-looking secret in {}", entry->Key, file.Path),
                file.Path);
    f.Key = entry->Key;
    f.Line = entry->Line;
    findings.push_back(std::move(f));
  }
}

// Runs five checks in a fixed order: missing values, invalid signatures, missing schema rules,
// missing example keys, changed values without a reference, and then plaintext env files. findings
// receives them in that order before sortReport reorders them.
void runChecks(const ChangedContent& content, const ReviewState& state, Report& report,
               std::vector<Finding>& findings) {
  // Each required key is reported once per environment that lacks it, placed at the key's first
  // reference. With two references and three environments that lack the key, that gives three
  // findings.
  for (const auto& [key, refs] : state.requiredRefs) {
    const Reference& first = refs.front();
    for (const std::string& env : state.environments) {
      if (inventoryHas(state, env, key)) continue;
      Finding f = makeFinding("error", "missing_encrypted_value",
                              fmt::format("{} is referenced in {}:{} but missing from {}", key,
                                          first.Path, first.Line, env));
      f.Key = key;
      f.Environment = env;
      f.Path = first.Path;
      f.Line = first.Line;
      findings.push_back(std::move(f));
    }
  }
  // Signatures are checked over the whole inventory, not only for referenced keys, so any stored
  // value with a bad signature is an error.
  for (const std::string& env : state.environments) {
    const auto it = state.inventories.find(env);
    if (it == state.inventories.end() || !it->second) continue;
    for (const auto& [key, m] : *it->second) {
      if (m.validSignature) continue;
      std::string message = fmt::format("{} in {} has an invalid value signature", key, env);
      if (!m.signatureError.empty()) message += ": " + m.signatureError;
      Finding f = makeFinding("error", "invalid_value_signature", std::move(message));
      f.Key = key;
      f.Environment = env;
      findings.push_back(std::move(f));
    }
  }
  // The warning is given only when no chosen environment's schema has the key. Unreadable schemas
  // count as lacking it, and with no environments every required key is warned about.
  for (const auto& [key, refs] : state.requiredRefs) {
    bool any = false;
    for (const std::string& env : state.environments) {
      const auto it = state.schemaKeys.find(env);
      if (it != state.schemaKeys.end() && it->second && it->second->count(key) != 0) any = true;
    }
    if (any) continue;
    Finding f =
        makeFinding("warning", "missing_schema_rule",
                    fmt::format("{} is referenced in code but has no Quillsafe schema rule", key));
    f.Key = key;
    f.Path = refs.front().Path;
    f.Line = refs.front().Line;
    findings.push_back(std::move(f));
  }
  // Runs only when .env.example exists, and only for required keys, so a reference with a Default
  // never needs an example entry.
  if (state.examplePresent) {
    for (const auto& [key, refs] : state.requiredRefs) {
      if (state.exampleKeys.count(key) != 0) continue;
      Finding f = makeFinding("warning", "missing_env_example_key",
                              fmt::format(".env.example does not include {}", key));
      f.Key = key;
      f.Path = refs.front().Path;
      f.Line = refs.front().Line;
      findings.push_back(std::move(f));
    }
  }
  // Compares against allRefs, so a changed value whose key is referenced only with a Default is
  // still treated as referenced.
  for (const ChangedVariable& v : report.ChangedVariables) {
    if (state.allRefs.count(v.Key) != 0) continue;
    Finding f = makeFinding("warning", "changed_value_without_reference",
                            fmt::format("{} changed in {} but no matching code reference changed",
                                        v.Key, v.Environment));
    f.Key = v.Key;
    f.Environment = v.Environment;
    f.Path = v.Path;
    findings.push_back(std::move(f));
  }
  // Deleted plaintext env files are skipped; their content is no longer in the reviewed version.
  for (const ChangedFile& file : report.ChangedFiles) {
    if (file.Category == scanner::kCategoryPlaintextEnv && file.Status != kStatusDeleted) {
      inspectPlaintextEnvFile(content, file, findings);
    }
  }
}

// Moves each finding into Warnings or Errors. Any severity other than "warning" is stored as
// "error". The source vector is cleared so its moved-from elements cannot be used again.
void fileFindings(Report& report, std::vector<Finding>& findings) {
  for (Finding& f : findings) {
    if (f.Severity == "warning") {
      report.Warnings.push_back(std::move(f));
    } else {
      f.Severity = "error";
      report.Errors.push_back(std::move(f));
    }
  }
  findings.clear();
}

// Prints nothing, not even the heading, for an empty list. Messages and locations are passed
// through TerminalSafeText before they reach the output.
void printFindings(Output& out, std::string_view heading, std::string_view marker,
                   const std::vector<Finding>& findings) {
  if (findings.empty()) return;
  out << heading << '\n';
  for (const Finding& f : findings) {
    out << marker << ' ' << TerminalSafeText(f.Message);
    const std::string location = findingLocation(f);
    if (!location.empty()) out << " (" << TerminalSafeText(location) << ')';
    out << '\n';
  }
  out << '\n';
}

// Prints one block per referenced key with its locations, each environment's state, the schema
// summary and, when the example file exists, the example entry.
void printChangedReferences(Output& out, const Report& report) {
  out << "Changed code references\n";
  if (report.References.empty()) out << "  None\n";
  for (const ReferencedKey& rk : report.References) {
    // The key is marked [ok] only if the example entry is present (when the example file exists)
    // and every environment has both a present value and a schema rule.
    bool ok = !rk.ExampleFile.empty() ? rk.ExampleKey : true;
    // The schema line says "present" only when every environment has the rule; with no
    // environments it says "missing".
    bool schemaEverywhere = !rk.Environments.empty();
    for (const EnvironmentReferenceStatus& s : rk.Environments) {
      if (s.State != "present" || !s.SchemaPresent) ok = false;
      if (!s.SchemaPresent) schemaEverywhere = false;
    }
    out << (ok ? "[ok]" : "[review]") << ' ' << TerminalSafeText(rk.Key) << '\n';
    for (const Location& l : rk.Locations)
      out << "  " << TerminalSafeText(l.Path) << ':' << l.Line << '\n';
    for (const EnvironmentReferenceStatus& s : rk.Environments) {
      std::string_view state = s.State == "present" ? "encrypted value exists"
                               : s.State == "invalid_signature"
                                   ? "encrypted value has invalid signature"
                                   : "missing encrypted value";
      out << "  " << TerminalSafeText(s.Environment) << ": " << state << '\n';
    }
    out << "  schema: " << (schemaEverywhere ? "present" : "missing") << '\n';
    if (!rk.ExampleFile.empty()) {
      out << "  " << rk.ExampleFile << ": " << (rk.ExampleKey ? "present" : "missing") << '\n';
    }
  }
  out << '\n';
}

domain::JSON locationJSON(const Location& l) {
  domain::JSON o = domain::JSON::Object();
  domain::AddText(o, "path", l.Path, Empty::Omit);
  domain::AddInt(o, "line", l.Line, Empty::Omit);
  return o;
}

domain::JSON statusJSON(const EnvironmentReferenceStatus& s) {
  domain::JSON o = domain::JSON::Object();
  domain::AddText(o, "environment", s.Environment);
  domain::AddText(o, "state", s.State);
  domain::AddBool(o, "schemaPresent", s.SchemaPresent);
  domain::AddBool(o, "commented", s.Commented, Empty::Omit);
  domain::AddBool(o, "validSignature", s.ValidSignature, Empty::Omit);
  domain::AddText(o, "updatedAt", s.UpdatedAt, Empty::Omit);
  return o;
}

domain::JSON referencedKeyJSON(const ReferencedKey& rk) {
  domain::JSON o = domain::JSON::Object();
  domain::AddText(o, "key", rk.Key);
  domain::JSON locations = domain::JSON::Array();
  for (const Location& l : rk.Locations)
    locations.Push(locationJSON(l));
  o.Add("locations", std::move(locations));
  domain::JSON envs = domain::JSON::Array();
  for (const EnvironmentReferenceStatus& s : rk.Environments)
    envs.Push(statusJSON(s));
  o.Add("environments", std::move(envs));
  domain::AddText(o, "exampleFile", rk.ExampleFile, Empty::Omit);
  domain::AddBool(o, "exampleKey", rk.ExampleKey);
  return o;
}

domain::JSON changedVariableJSON(const ChangedVariable& v) {
  domain::JSON o = domain::JSON::Object();
  domain::AddText(o, "environment", v.Environment);
  domain::AddText(o, "key", v.Key);
  domain::AddText(o, "path", v.Path);
  domain::AddText(o, "status", v.Status);
  return o;
}

}  // namespace

// Splits NUL-separated records "status\0path\0" (or "status\0old\0new\0" for renames and copies)
// into changed files. Each file gets the newest path, its status name and its category.
std::vector<ChangedFile> parseGitNameStatus(std::string_view output) {
  std::vector<std::string_view> fields;
  while (!output.empty()) {
    const std::size_t end = output.find('\0');
    fields.push_back(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
  }
  std::vector<ChangedFile> out;
  // i is advanced inside the body by each record's size; empty fields, such as the one after the
  // final NUL, are skipped one at a time.
  for (std::size_t i = 0; i < fields.size();) {
    const std::string_view status = fields[i];
    if (status.empty()) {
      ++i;
      continue;
    }
    // A rename or copy names the old path and then the new one.
    const std::size_t paths = (status.front() == 'R' || status.front() == 'C') ? 2 : 1;
    // A record whose paths run past the end is incomplete, and parsing stops there rather than
    // reading a path that is not there.
    if (i + paths >= fields.size()) break;
    const std::string path(fields[i + paths]);
    // For "R100\0a.txt\0b.txt" the path taken is b.txt and i moves three fields on.
    i += paths + 1;
    if (path.empty()) continue;
    out.push_back({path, statusName(status.front()), scanner::classifyChangedFile(path)});
  }
  return out;
}

// Turns raw records like ":100644 100644 abc def M\0path\0" into the status and path fields that
// parseGitNameStatus reads, and keeps everything after the records as the patch text.
RawPatch splitGitRawPatch(std::string_view output) {
  RawPatch out;
  std::size_t pos = 0;
  // field returns the text up to the next NUL and moves pos past it. At the end of the output it
  // returns the rest and sets pos to the size.
  auto field = [&output, &pos]() {
    const std::size_t end = output.find('\0', pos);
    std::string_view text = output.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? output.size() : end + 1;
    return text;
  };
  // Raw records start with ':', so the first field without one marks the end of the listing.
  while (pos < output.size() && output[pos] == ':') {
    const std::string_view meta = field();
    // The status is the last space-separated word of the record, for example "R087" in ":100644
    // 100644 abc def R087".
    const std::size_t space = meta.rfind(' ');
    const std::string_view status =
        space == std::string_view::npos ? std::string_view() : meta.substr(space + 1);
    const int paths = !status.empty() && (status.front() == 'R' || status.front() == 'C') ? 2 : 1;
    // The rebuilt list keeps git's layout: the status, then one path or two, each ending in NUL.
    out.nameStatus.append(status).push_back('\0');
    for (int i = 0; i < paths && pos < output.size(); ++i)
      out.nameStatus.append(field()).push_back('\0');
  }
  // An empty field ends the listing when a patch follows.
  if (pos < output.size() && output[pos] == '\0') ++pos;
  out.patch = output.substr(pos);
  return out;
}

// Returns the new-side start line of a hunk header, or 0 when the header does not match the
// expected form or the number would overflow. For "@@ -10,3 +12,5 @@" the result is 12.
std::int64_t parseNewLineNumber(std::string_view header) {
  // "@@ -start[,count] +start[,count] @@"
  if (!startsWith(header, "@@ -")) return 0;
  std::size_t i = 4;
  auto digits = [&header, &i]() {
    const std::size_t from = i;
    while (i < header.size() && header[i] >= '0' && header[i] <= '9')
      ++i;
    return i > from;
  };
  if (!digits()) return 0;
  if (i < header.size() && header[i] == ',') {
    ++i;
    if (!digits()) return 0;
  }
  // The old range must be followed by exactly " +"; any other spacing is rejected.
  if (header.substr(i, 2) != " +") return 0;
  i += 2;
  const std::size_t from = i;
  if (!digits()) return 0;
  std::int64_t value = 0;
  for (std::size_t j = from; j < i; ++j) {
    // The check runs before each step so value*10 + 9 cannot pass INT64_MAX; a number that large
    // gives 0, just like a malformed header.
    if (value > (INT64_MAX - 9) / 10) return 0;
    value = value * 10 + (header[j] - '0');
  }
  if (i < header.size() && header[i] == ',') {
    ++i;
    if (!digits()) return 0;
  }
  // After the new range only a space or the end of the text is accepted, so "+12x" is rejected.
  if (i < header.size() && header[i] != ' ') return 0;
  return value;
}

// Collects the added lines of a unified patch with their new-side line numbers. File headers set
// the path, hunk headers set the line number and the counts of lines still due, and the counts
// decide whether a line is content or a header.
std::vector<ChangedLine> parseGitPatchAddedLines(std::string_view patch) {
  std::vector<ChangedLine> out;
  std::string path;
  std::int64_t line = 0;
  // Lines still due in the current hunk: inside one, a line reading "+++ " or "@@ " is content
  // (an added "++ x" or "@@ x"), not a header.
  std::int64_t oldLeft = 0;
  std::int64_t newLeft = 0;
  while (!patch.empty()) {
    const std::size_t end = patch.find('\n');
    std::string_view text = patch.substr(0, end);
    patch = end == std::string_view::npos ? std::string_view() : patch.substr(end + 1);
    // The hunk is over when both counts reach zero. Until then, lines that look like headers are
    // taken as content.
    const bool inHunk = oldLeft > 0 || newLeft > 0;
    // Outside a hunk a "+++ " line names the new file. "/dev/null" (a deletion) clears the path,
    // and the "b/" prefix is dropped.
    if (!inHunk && startsWith(text, "+++ ")) {
      std::string name = unquoteGitPath(TrimSpace(text.substr(4)));
      if (name == "/dev/null") {
        path.clear();
      } else {
        // Only a leading "b/" is removed; a name without it is kept as it is.
        path = startsWith(name, "b/") ? name.substr(2) : std::move(name);
      }
      line = 0;
      continue;
    }
    // A hunk header that does not parse sets line to 0 and both counts to 0, so the lines after it
    // are not counted as part of a hunk.
    if (!inHunk && startsWith(text, "@@ ")) {
      line = parseNewLineNumber(text);
      hunkCounts(text, oldLeft, newLeft);
      continue;
    }
    // Removed lines only use up the old count. This branch also takes "--- a/file" headers outside
    // a hunk, where the count is already 0.
    if (!text.empty() && text.front() == '-') {
      if (oldLeft > 0) --oldLeft;
      continue;
    }
    // Without a path (a deleted file) added lines are not collected, but they still use up the new
    // count so the hunk ends where it should.
    if (path.empty()) {
      if (!text.empty() && text.front() == '+' && newLeft > 0) --newLeft;
      continue;
    }
    if (!text.empty() && text.front() == '+') {
      out.push_back({path, line, std::string(text.substr(1))});
      ++line;
      if (newLeft > 0) --newLeft;
    } else if (!text.empty() && text.front() == ' ' && line >= 1) {
      ++line;
      if (oldLeft > 0) --oldLeft;
      if (newLeft > 0) --newLeft;
    }
  }
  return out;
}

// Sorts by path and line and drops a line whose path, line and text all equal an earlier one. Two
// different texts at the same path and line are both kept.
std::vector<ChangedLine> dedupeChangedLines(std::vector<ChangedLine> lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const ChangedLine& a, const ChangedLine& b) {
    return std::tie(a.Path, a.Line) < std::tie(b.Path, b.Line);
  });
  std::vector<ChangedLine> out;
  for (ChangedLine& l : lines) {
    bool duplicate = false;
    // Equal path and line sit together after the sort; compare within that run only.
    for (auto it = out.rbegin(); it != out.rend() && it->Path == l.Path && it->Line == l.Line;
         ++it) {
      // The stable sort keeps equal lines in input order, so the copy that is kept is the one from
      // the earliest part.
      if (it->Text == l.Text) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) out.push_back(std::move(l));
  }
  return out;
}

// Merges the file lists and lines of several git reads, such as the committed range, the working
// tree and untracked files. Files are keyed by path and come out in path order; lines are
// deduplicated.
GitChanges combineGitChanges(std::vector<GitChanges> parts) {
  std::map<std::string, ChangedFile> byPath;
  std::vector<ChangedLine> lines;
  for (GitChanges& part : parts) {
    for (ChangedFile& file : part.files) {
      if (file.Path.empty()) continue;
      auto [it, inserted] = byPath.try_emplace(file.Path, file);
      if (inserted) continue;
      ChangedFile& seen = it->second;
      // Differing statuses merge to "added" if either is added, and otherwise to "modified".
      // Committed "added" plus worktree "modified" gives "added"; "deleted" plus "modified" gives
      // "modified".
      if (seen.Status != file.Status) {
        seen.Status = (seen.Status == kStatusAdded || file.Status == kStatusAdded)
                          ? std::string(kStatusAdded)
                          : std::string(kStatusModified);
      }
      // The category of the last part that lists the path wins.
      seen.Category = file.Category;
    }
    lines.insert(lines.end(), std::make_move_iterator(part.lines.begin()),
                 std::make_move_iterator(part.lines.end()));
  }
  GitChanges out;
  // Iterating the map yields the files sorted by path, whatever order the parts had.
  for (auto& entry : byPath)
    out.files.push_back(std::move(entry.second));
  out.lines = dedupeChangedLines(std::move(lines));
  return out;
}

// Matches case-insensitively on ASCII letters. "db_password" matches PASSWORD, and "apikey",
// "API_KEY" and "api-key" all match API plus KEY joined by nothing, "_" or "-".
bool looksSecretName(std::string_view key) {
  std::string upper(key);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper == "APP_KEY") return true;
  for (std::string_view word : {"SECRET", "TOKEN", "PASSWORD"}) {
    if (contains(upper, word)) return true;
  }
  for (auto [first, second] : {std::pair<std::string_view, std::string_view>{"API", "KEY"},
                               {"PRIVATE", "KEY"},
                               {"CLIENT", "SECRET"},
                               {"ACCESS", "KEY"}}) {
    for (std::string_view joiner : {"", "_", "-"}) {
      if (contains(upper, fmt::format("{}{}{}", first, joiner, second))) return true;
    }
  }
  return false;
}

// A value counts as a placeholder when, after trimming, lowercasing and stripping quotes at both
// ends, it is empty or contains one of the listed words. For example, "'YOUR_TOKEN'" becomes
// your_token and matches.
bool looksPlaceholderValue(std::string_view value) {
  std::string text = ToLowerASCII(TrimSpace(value));
  std::string_view v = text;
  // Quotes are stripped one at a time from each end, so unbalanced or nested quotes are all
  // removed.
  while (!v.empty() && (v.front() == '"' || v.front() == '\''))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\''))
    v.remove_suffix(1);
  if (v.empty()) return true;
  for (std::string_view word : {"your_", "example", "placeholder", "changeme", "change-me", "todo",
                                "xxx", "dummy", "sample", "not-a-secret"}) {
    if (contains(v, word)) return true;
  }
  return false;
}

// "abc12" is too short at five characters, and "${TOKEN}" starts with '$', so neither counts as a
// secret value.
bool looksPlaintextSecretValue(std::string_view value) {
  const std::string_view trimmed = TrimSpace(value);
  return trimmed.size() >= 6 && trimmed.front() != '$' && !looksPlaceholderValue(trimmed);
}

// '%' is encoded first so that any %0A left in the result was produced here and decodes back to a
// line end.
std::string escapeGitHubMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Runs the message escaping before adding ':' and ',', so the '%' in "%3A" is not encoded a second
// time. Reversing the order would encode it twice.
std::string escapeGitHubProperty(std::string_view text) {
  std::string out;
  for (char c : escapeGitHubMessage(text)) {
    switch (c) {
      case ':':
        out += "%3A";
        break;
      case ',':
        out += "%2C";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Lines of 0 or less count as no line, so only the path is shown. An empty path gives no location
// at all.
std::string findingLocation(const Finding& f) {
  if (f.Path.empty()) return {};
  if (f.Line <= 0) return f.Path;
  return fmt::format("{}:{}", f.Path, f.Line);
}

// The stable sorts order findings by path, line and message. Findings with no path come first, and
// ties keep the group order that Review built.
void sortReport(Report& report) {
  auto byLocation = [](const Finding& a, const Finding& b) {
    return std::tie(a.Path, a.Line, a.Message) < std::tie(b.Path, b.Line, b.Message);
  };
  std::stable_sort(report.Errors.begin(), report.Errors.end(), byLocation);
  std::stable_sort(report.Warnings.begin(), report.Warnings.end(), byLocation);
  std::stable_sort(report.ChangedVariables.begin(), report.ChangedVariables.end(),
                   [](const ChangedVariable& a, const ChangedVariable& b) {
                     return std::tie(a.Environment, a.Key) < std::tie(b.Environment, b.Key);
                   });
}

// An explicit base is checked only for being a valid ref, not for existing. Without one, the first
// candidate git reports as existing is used, and a git error ends the search.
Result<std::string> resolveReviewBaseRef(std::string_view root, std::string_view baseRef) {
  const std::string_view given = TrimSpace(baseRef);
  if (!given.empty()) {
    // Validates the trimmed ref before it is returned for use in a git range.
    if (Error err = platform::CheckGitRef(given); err) return err;
    return std::string(given);
  }
  // If none of the candidates exists, for example in a repository with no commits, the error below
  // is returned.
  for (const std::string& candidate : reviewBaseCandidates(root)) {
    Result<bool> exists = platform::GitRefExists(root, candidate);
    if (!exists) return exists.Err();
    if (*exists) return candidate;
  }
  return Errorf("no git base ref found; commit at least once or pass --base <ref>");
}

// Picks which git reads make up the change: the index alone for a staged review, the base-to-head
// range for a named head, and otherwise committed, working-tree and untracked changes merged
// together.
Result<ChangeSet> ReadGitChanges(std::string_view root, std::string_view baseRef,
                                 std::string_view headRef, bool staged) {
  std::vector<GitChanges> parts;
  // A staged review uses only the index comparison and ignores both refs.
  if (staged) {
    Result<GitChanges> index = gitRangeChanges(root, {"", true});
    if (!index) return index.Err();
    parts.push_back(std::move(*index));
  } else if (!headRef.empty()) {
    Result<GitChanges> range =
        gitRangeChanges(root, {fmt::format("{}...{}", baseRef, headRef), false});
    if (!range) return range.Err();
    parts.push_back(std::move(*range));
  } else {
    // Without a head ref, the review covers three parts: commits since the merge base with HEAD,
    // uncommitted changes against HEAD, and untracked files.
    Result<GitChanges> committed =
        gitRangeChanges(root, {fmt::format("{}...HEAD", baseRef), false});
    if (!committed) return committed.Err();
    parts.push_back(std::move(*committed));
    // HEAD against the working tree picks up both staged and unstaged edits.
    Result<GitChanges> worktree = gitRangeChanges(root, {"HEAD", false});
    if (!worktree) return worktree.Err();
    parts.push_back(std::move(*worktree));
    // Untracked files have no patch, so all their lines are read as added.
    Result<GitChanges> untracked = gitUntrackedChanges(root);
    if (!untracked) return untracked.Err();
    parts.push_back(std::move(*untracked));
  }
  // A file that is in several parts appears once, with the status merged by combineGitChanges.
  GitChanges combined = combineGitChanges(std::move(parts));
  return ChangeSet{std::move(combined.files), std::move(combined.lines)};
}

// Opens the project, resolves the refs, reads the git changes, scans them for references, gathers
// the stored metadata, runs the checks and returns the sorted report. Reported problems become
// findings; only failures to open the project, resolve refs or read git return an error.
Result<Report> Review(const ReviewOptions& options) {
  auto phase = [&options](std::string_view text) {
    if (options.progress) options.progress(text);
  };
  // An empty or all-space root means the current directory.
  std::string root(TrimSpace(options.root));
  if (root.empty()) root = ".";
  const std::string baseGiven(TrimSpace(options.baseRef));
  const std::string head(TrimSpace(options.headRef));

  phase("Opening Quillsafe project");
  Result<store::Repository> opened = store::Open(root);
  if (!opened) return opened.Err();
  store::Repository& repo = *opened;

  // The head ref is checked before any git call, even for a staged review, whose git reads do not
  // use it.
  if (Error err = platform::CheckGitRef(head); err) return err;
  std::string base = "HEAD";
  // A staged review compares the index with HEAD, so "HEAD" is kept as the base and no base is
  // resolved.
  if (!options.staged) {
    Result<std::string> resolved = resolveReviewBaseRef(repo.Root, baseGiven);
    if (!resolved) return resolved.Err();
    base = std::move(*resolved);
  }

  phase("Reading git changes");
  Result<ChangeSet> changes = ReadGitChanges(repo.Root, base, head, options.staged);
  if (!changes) return changes.Err();

  phase("Scanning changed ENV references");
  ReviewState state;
  state.environments = resolveReviewEnvironments(repo, options.environments);
  // A reference with a Default goes only into allRefs; every other reference goes into both maps.
  for (Reference& ref : scanner::findChangedReferences(changes->lines, changes->files)) {
    if (!ref.Default) state.requiredRefs[ref.Key].push_back(ref);
    state.allRefs[ref.Key].push_back(std::move(ref));
  }

  phase("Reading encrypted ENV metadata");
  Report report;
  report.Root = repo.Root;
  report.BaseRef = base;
  report.HeadRef = head;
  report.Environments = state.environments;
  report.ChangedFiles = std::move(changes->files);
  readInventories(repo, state);
  std::vector<Finding> variableFindings;
  // The changed-variable findings are kept apart so they can be filed between the inventory and
  // schema findings.
  report.ChangedVariables = readChangedVariables(repo.Root, report.ChangedFiles, variableFindings);
  loadSchemaKeys(repo.Root, state);
  // The schema findings were gathered with the inventories': put the changed variables' ones
  // between them, then the state directory's and the example file's.
  std::vector<Finding> inventoryFindings;
  std::vector<Finding> schemaFindings;
  for (Finding& f : state.findings) {
    (f.Code == "schema_read_failed" ? schemaFindings : inventoryFindings).push_back(std::move(f));
  }
  state.findings.clear();
  std::vector<Finding> metadataFindings;
  verifyChangedQuillsafeMetadata(repo, report.ChangedFiles, metadataFindings);
  readDotenvExampleKeys(repo.Root, state);
  report.References = buildReferencedKeys(state);
  // The filing order is inventory, changed variables, schema, metadata, then example file. Because
  // the later sorts are stable, this order survives among findings with equal path, line and
  // message.
  for (std::vector<Finding>* group : {&inventoryFindings, &variableFindings, &schemaFindings,
                                      &metadataFindings, &state.findings}) {
    fileFindings(report, *group);
  }

  phase("Checking ENV review rules");
  std::vector<Finding> checks;
  // The content reader takes the head and staged settings so plaintext env files are read from the
  // version under review.
  runChecks({repo.Root, head, options.staged}, state, report, checks);
  fileFindings(report, checks);
  sortReport(report);
  // Warnings do not fail the review; only errors do.
  report.Passed = report.Errors.empty();
  return report;
}

// The summary line is printed only when there are neither errors nor warnings.
void PrintHuman(Output& out, const Report& report) {
  out << "Quillsafe Review\n\n";
  printChangedReferences(out, report);
  printFindings(out, "Errors", "x", report.Errors);
  printFindings(out, "Warnings", "!", report.Warnings);
  if (report.Errors.empty() && report.Warnings.empty()) {
    out << "No ENV or secret review issues found.\n";
  }
}

// Writes one line in the form "::error title=...,file=...,line=...::message". Property values and
// the message are escaped differently because ':' and ',' separate the properties.
void printGitHubAnnotation(Output& out, std::string_view level,
                           const std::vector<std::pair<std::string, std::string>>& properties,
                           std::string_view message) {
  // Escaping first removes the line ends; cleaning then drops the other control characters,
  // which a CI log would pass to the terminal that shows it.
  out << "::" << level << ' ';
  bool first = true;
  for (const auto& [name, value] : properties) {
    if (!first) out << ',';
    first = false;
    out << name << '=' << TerminalSafeText(escapeGitHubProperty(value));
  }
  out << "::" << TerminalSafeText(escapeGitHubMessage(message)) << '\n';
}

// Errors are written before warnings, each in report order. The title is always "Quillsafe
// review".
void PrintGitHub(Output& out, const Report& report) {
  auto annotate = [&out](std::string_view level, const Finding& f) {
    std::vector<std::pair<std::string, std::string>> properties = {{"title", "Quillsafe review"}};
    if (!f.Path.empty()) properties.emplace_back("file", f.Path);
    // A line property is added only for lines of 1 or more, matching findingLocation's rule that
    // lines below 1 are not shown.
    if (f.Line >= 1) properties.emplace_back("line", std::to_string(f.Line));
    printGitHubAnnotation(out, level, properties, f.Message);
  };
  for (const Finding& f : report.Errors)
    annotate("error", f);
  for (const Finding& f : report.Warnings)
    annotate("warning", f);
}

// severity, code and message are always written; empty path, zero line, key and environment are
// left out.
domain::JSON ToJSON(const Finding& f) {
  domain::JSON o = domain::JSON::Object();
  domain::AddText(o, "severity", f.Severity);
  domain::AddText(o, "code", f.Code);
  domain::AddText(o, "message", f.Message);
  domain::AddText(o, "path", f.Path, Empty::Omit);
  domain::AddInt(o, "line", f.Line, Empty::Omit);
  domain::AddText(o, "key", f.Key, Empty::Omit);
  domain::AddText(o, "environment", f.Environment, Empty::Omit);
  return o;
}

// references, errors and warnings are always arrays. changedFiles becomes null when empty, and
// changedVariables is left out when empty.
domain::JSON ToJSON(const Report& r) {
  domain::JSON o = domain::JSON::Object();
  domain::AddText(o, "root", r.Root);
  domain::AddText(o, "baseRef", r.BaseRef);
  domain::AddText(o, "headRef", r.HeadRef, Empty::Omit);
  domain::JSON envs = domain::JSON::Array();
  for (const std::string& e : r.Environments)
    envs.Push(domain::JSON::String(e));
  o.Add("environments", std::move(envs));
  // An empty file list is written as a null value rather than as an empty array.
  if (r.ChangedFiles.empty()) {
    o.Add("changedFiles", domain::JSON());
  } else {
    domain::JSON files = domain::JSON::Array();
    for (const ChangedFile& f : r.ChangedFiles)
      files.Push(ToJSON(f));
    o.Add("changedFiles", std::move(files));
  }
  domain::JSON refs = domain::JSON::Array();
  for (const ReferencedKey& rk : r.References)
    refs.Push(referencedKeyJSON(rk));
  o.Add("references", std::move(refs));
  // changedVariables is left out entirely when empty, unlike changedFiles, which is written as
  // null.
  if (!r.ChangedVariables.empty()) {
    domain::JSON vars = domain::JSON::Array();
    for (const ChangedVariable& v : r.ChangedVariables)
      vars.Push(changedVariableJSON(v));
    o.Add("changedVariables", std::move(vars));
  }
  domain::JSON errors = domain::JSON::Array();
  for (const Finding& f : r.Errors)
    errors.Push(ToJSON(f));
  o.Add("errors", std::move(errors));
  domain::JSON warnings = domain::JSON::Array();
  for (const Finding& f : r.Warnings)
    warnings.Push(ToJSON(f));
  o.Add("warnings", std::move(warnings));
  domain::AddBool(o, "passed", r.Passed);
  return o;
}

}  // namespace quillsafe::review
