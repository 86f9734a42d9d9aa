// Reading and writing the hygiene policy file.
#include "hygiene/policy.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "layout/files.h"
#include "layout/paths.h"
#include "layout/tree.h"

namespace quillsafe::hygiene {

namespace {

// Which block under the top-level "rotation:" the reader is in; only "keys:" and "environments:"
// at indent 2 select one, any other indent-2 line selects None.
enum class Subsection { None, ProjectKeys, Environments };

// cutComment returns the line up to its first "#" outside single and double quotes.
std::string_view cutComment(std::string_view line) {
  // Each quote kind toggles only while the other is closed, so an unmatched quote hides every
  // later "#": in `it's # note` nothing is cut.
  bool single = false;
  bool dbl = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\'' && !dbl) {
      single = !single;
    } else if (c == '"' && !single) {
      dbl = !dbl;
    } else if (c == '#' && !single && !dbl) {
      return line.substr(0, i);
    }
  }
  return line;
}

// nameOfLine is the name a "<name>:" line gives, read as a scalar.
bool nameOfLine(std::string_view content, std::string& name) {
  // Content arrives trimmed, so the colon must be its last byte; the name loses one pair of
  // matching outer quotes and nothing else.
  if (content.empty() || content.back() != ':') return false;
  name = readScalar(content.substr(0, content.size() - 1));
  return true;
}

// updateRotationRule applies a day line to rule; any other line changes nothing.
void updateRotationRule(std::string_view content, RotationRule& rule) {
  // Both spellings are accepted. The value must be all ASCII digits and positive: "'30'" gives 30
  // once readScalar strips the quotes, "-5" and "0" are ignored, and a number too large for int64
  // makes from_chars fail, so it is ignored too.
  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = TrimSpace(content.substr(0, colon));
  if (name != "rotationAfterDays" && name != "rotation_after_days") return;
  const std::string value = readScalar(content.substr(colon + 1));
  if (value.empty()) return;
  for (char c : value) {
    if (c < '0' || c > '9') return;
  }
  std::int64_t days = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), days);
  if (ec != std::errc() || end != value.data() + value.size() || days <= 0) return;
  rule.RotationAfterDays = days;
}

// The reader's position in the file.
struct ReadState {
  // Set by each indent-0 line: true only inside a "rotation:" block.
  bool rotation = false;
  Subsection subsection = Subsection::None;
  std::string environment;
  // The has flags guard the strings, which keep stale text after a reset.
  bool hasEnvironment = false;
  std::string key;
  bool hasKey = false;
};

// Indent 4 names a project key and later lines at indent 6 or more set its rule; a blank name
// clears hasKey, so the rule lines under it are dropped. Indent 5 lines are ignored.
void parseProjectRotationLine(std::size_t indent, std::string_view content, ReadState& state,
                              RotationPolicy& policy) {
  std::string name;
  if (indent == 4 && nameOfLine(content, name)) {
    state.hasKey = !TrimSpace(name).empty();
    if (state.hasKey) {
      state.key = name;
      // try_emplace keeps the rule already read when a key name repeats, so a later block can only
      // overwrite the fields it sets.
      policy.Keys.try_emplace(name);
    }
    return;
  }
  if (indent >= 6 && state.hasKey) updateRotationRule(content, policy.Keys[state.key]);
}

void parseEnvironmentRotationLine(std::size_t indent, std::string_view content, ReadState& state,
                                  RotationPolicy& policy) {
  std::string name;
  // A new environment name also forgets the current key, so rule lines never reach a key of the
  // previous environment.
  if (indent == 4) {
    if (!nameOfLine(content, name)) return;
    state.hasKey = false;
    state.hasEnvironment = !TrimSpace(name).empty();
    if (state.hasEnvironment) {
      state.environment = name;
      policy.Environments.try_emplace(name);
    }
    return;
  }
  if (!state.hasEnvironment) return;
  std::map<std::string, RotationRule>& keys = policy.Environments[state.environment].Keys;
  // A "keys:" line at indent 6 starts a fresh key list; a key name needs indent 8 and its rule
  // lines indent 10 or more.
  if (indent == 6 && content.starts_with("keys:")) {
    state.hasKey = false;
  } else if (indent == 8 && nameOfLine(content, name)) {
    state.hasKey = !TrimSpace(name).empty();
    if (state.hasKey) {
      state.key = name;
      keys.try_emplace(name);
    }
  } else if (indent >= 10 && state.hasKey) {
    updateRotationRule(content, keys[state.key]);
  }
}

void parseLine(std::string_view line, ReadState& state, RotationPolicy& policy) {
  const std::string_view raw = cutComment(line);
  const std::string_view content = TrimSpace(raw);
  if (content.empty()) return;
  // Only spaces count as indentation; a tab-indented line has indent 0 and ends the rotation
  // block.
  std::size_t indent = 0;
  while (indent < raw.size() && raw[indent] == ' ')
    ++indent;
  if (indent == 0) {
    // Every indent-0 line resets the whole state, so a later top-level section cannot inherit a
    // key or environment.
    state = ReadState{};
    state.rotation = content.starts_with("rotation:");
    return;
  }
  if (!state.rotation) return;
  if (indent == 2) {
    state.hasEnvironment = false;
    state.hasKey = false;
    state.subsection = Subsection::None;
    if (content.starts_with("keys:")) {
      state.subsection = Subsection::ProjectKeys;
    } else if (content.starts_with("environments:")) {
      state.subsection = Subsection::Environments;
    }
    return;
  }
  if (state.subsection == Subsection::ProjectKeys) {
    parseProjectRotationLine(indent, content, state, policy);
  } else if (state.subsection == Subsection::Environments) {
    parseEnvironmentRotationLine(indent, content, state, policy);
  }
}

// readsBackAs tells whether a key line holding scalar names exactly text.
bool readsBackAs(std::string_view scalar, std::string_view text) {
  // Simulates the reader on the line Format would write at indent 4, comment cutting and quote
  // stripping included.
  if (scalar.find_first_of("\n\r") != std::string_view::npos) return false;  // lines split there
  const std::string line = "    " + std::string(scalar) + ":";
  std::string name;
  return nameOfLine(TrimSpace(cutComment(line)), name) && name == text;
}

// policyWriteCheckBase is path cut right after its last ".quillsafe" element (path itself when
// it has none).
std::string policyWriteCheckBase(const std::string& path) {
  // Only an element exactly equal to the state directory name counts: a match followed by more
  // characters of a longer name is skipped and the search moves left. With no match the whole path
  // is the base, so only the path itself is checked.
  const std::string marker = "/" + std::string(layout::kStateDirName);
  std::size_t at = path.rfind(marker);
  while (at != std::string::npos) {
    const std::size_t end = at + marker.size();
    if (end == path.size() || path[end] == '/') return path.substr(0, end);
    if (at == 0) break;
    at = path.rfind(marker, at - 1);
  }
  return path;
}

// Walks from the absolute path up through its parents to the base (or "/"), refusing any component
// that is a symlink; components that do not exist yet pass, any other lstat failure is returned.
Error ensurePolicyWritePath(const std::string& path) {
  Result<std::string> absolute = layout::AbsPath(path);
  if (!absolute) return absolute.Err();
  const std::string base = policyWriteCheckBase(*absolute);
  std::string current = *absolute;
  for (;;) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return Errorf("refusing to write hygiene policy through symlinked path {}", path);
      }
    } else if (errno != ENOENT) {
      return OsError("lstat", current, errno);
    }
    if (current == base || current == "/") return {};
    current = layout::DirName(current);
  }
}

}  // namespace

// No escapes are interpreted; `"a'` keeps its quote because the outer pair must match.
std::string readScalar(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    t = t.substr(1, t.size() - 2);
  }
  return std::string(t);
}

// Plain form first, then double quotes, then single quotes. For `a"#`, the double-quoted line has
// its "#" outside quotes and gets cut, so the single-quoted `'a"#'` is written; a text that no
// form reads back, such as one holding a line break, is an error.
Result<std::string> yamlScalar(std::string_view text) {
  if (text.empty()) return std::string("\"\"");
  if (text.find_first_of(":#'\"\n\r\t ") == std::string_view::npos && readsBackAs(text, text)) {
    return std::string(text);
  }
  // The reader interprets no escapes, so a text holding a double quote goes in single quotes.
  for (char quote : {'"', '\''}) {
    const std::string quoted = std::string(1, quote) + std::string(text) + quote;
    if (readsBackAs(quoted, text)) return quoted;
  }
  return Errorf("hygiene policy name {} cannot be written so that it reads back", Quote(text));
}

std::string PolicyPath(std::string_view root) {
  return layout::hygienePath(root);
}

Result<RotationPolicy> ParseText(std::string_view text, std::string_view name) {
  RotationPolicy policy;
  ReadState state;
  std::size_t number = 0;
  // Lines are counted from 1 and lose one trailing carriage return before the length limit is
  // checked; the first overlong line stops the whole parse with an error naming the file and line.
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxPolicyLineLength) {
      return Errorf("{}: line {} is longer than {} bytes", name, number, kMaxPolicyLineLength);
    }
    parseLine(line, state, policy);
  }
  return policy;
}

Result<RotationPolicy> Parse(Input& in, std::string_view name) {
  std::string text;
  // The whole stream is read before parsing, so a stream failure yields no partial policy.
  if (!in.readAll(text)) return Errorf("read {}: stream failed", name);
  return ParseText(text, name);
}

Result<RotationPolicy> ParseFile(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return text.Err();
  return ParseText(*text, path);
}

Result<RotationPolicy> LoadPolicy(std::string_view root) {
  const std::string path = PolicyPath(root);
  struct stat st {};
  // A missing policy file is an empty policy, not an error; any other stat failure is returned.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return RotationPolicy{};
    return OsError("stat", path, errno);
  }
  return ParseFile(path);
}

void Prune(RotationPolicy& policy) {
  // A key named without a valid day line has 0 days and is removed here; environments are pruned
  // last so that ones left empty by the key pruning go too.
  std::erase_if(policy.Keys, [](const auto& rule) { return rule.second.RotationAfterDays <= 0; });
  for (auto& [name, environment] : policy.Environments) {
    std::erase_if(environment.Keys,
                  [](const auto& rule) { return rule.second.RotationAfterDays <= 0; });
  }
  std::erase_if(policy.Environments, [](const auto& env) { return env.second.Keys.empty(); });
}

// Prunes the caller's policy in place. An empty policy gives empty text, and names come out in
// ascending map order at the indents the reader expects (4/6 for project keys, 4/6/8/10 for
// environments).
Result<std::string> Format(RotationPolicy& policy) {
  Prune(policy);
  if (policy.Keys.empty() && policy.Environments.empty()) return std::string();
  std::string out = "rotation:\n";
  if (!policy.Keys.empty()) {
    out += "  keys:\n";
    for (const auto& [key, rule] : policy.Keys) {
      Result<std::string> name = yamlScalar(key);
      // One unwritable name fails the whole text, so no partial file is produced.
      if (!name) return name.Err();
      out += fmt::format("    {}:\n      rotationAfterDays: {}\n", *name, rule.RotationAfterDays);
    }
  }
  if (!policy.Environments.empty()) {
    out += "  environments:\n";
    for (const auto& [environment, rules] : policy.Environments) {
      Result<std::string> envName = yamlScalar(environment);
      if (!envName) return envName.Err();
      out += fmt::format("    {}:\n      keys:\n", *envName);
      for (const auto& [key, rule] : rules.Keys) {
        Result<std::string> name = yamlScalar(key);
        if (!name) return name.Err();
        out += fmt::format("        {}:\n          rotationAfterDays: {}\n", *name,
                           rule.RotationAfterDays);
      }
    }
  }
  return out;
}

Error WriteFile(const std::string& path, RotationPolicy& policy) {
  // The text is built first so that a name that cannot be written leaves the file alone.
  Result<std::string> text = Format(policy);
  if (!text) return text.Err();
  // Checked again after MakeDirs, once the directories it created exist and can be examined.
  if (Error err = ensurePolicyWritePath(path); err) return err;
  if (Error err = MakeDirs(layout::DirName(path), layout::kDirMode); err) return err;
  if (Error err = ensurePolicyWritePath(path); err) return err;
  return layout::writeFileAtomic(path, *text, layout::kPublicFileMode);
}

// Returns false when the key is absent; Prune then also drops other zero-day keys and any
// environment left without keys.
bool RemoveProjectRotationRule(RotationPolicy& policy, std::string_view key) {
  auto it = policy.Keys.find(std::string(key));
  if (it == policy.Keys.end()) return false;
  policy.Keys.erase(it);
  Prune(policy);
  return true;
}

bool RemoveEnvironmentRotationRule(RotationPolicy& policy, std::string_view environment,
                                   std::string_view key) {
  // False when either the environment or its key is absent.
  auto env = policy.Environments.find(std::string(environment));
  if (env == policy.Environments.end()) return false;
  auto it = env->second.Keys.find(std::string(key));
  if (it == env->second.Keys.end()) return false;
  env->second.Keys.erase(it);
  Prune(policy);
  return true;
}

ResolvedRotationRule ResolveRotationRule(const RotationPolicy& policy, std::string_view environment,
                                         std::string_view key) {
  // An environment rule with positive days wins over the project rule; a zero-day environment
  // entry falls through to the project rule, and with neither the default result (not found) is
  // returned.
  if (auto env = policy.Environments.find(std::string(environment));
      env != policy.Environments.end()) {
    if (auto it = env->second.Keys.find(std::string(key));
        it != env->second.Keys.end() && it->second.RotationAfterDays > 0) {
      return {it->second.RotationAfterDays, std::string(kSourceEnvironment), true};
    }
  }
  if (auto it = policy.Keys.find(std::string(key));
      it != policy.Keys.end() && it->second.RotationAfterDays > 0) {
    return {it->second.RotationAfterDays, std::string(kSourceProject), true};
  }
  return {};
}

}  // namespace quillsafe::hygiene
