// Reference patterns, file categories and the full-tree reference scan. The patterns are
// compiled once: an RE2::Set says which of them can match a line, and a search for their
// common anchor picks the lines of a whole file worth looking at.
#include "scanner/references.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/error.h"
#include "base/text.h"
#include "layout/paths.h"
#include "scanner/internal/lines.h"
#include "scanner/internal/text.h"
#include "scanner/internal/walk.h"

namespace quillsafe::scanner {
namespace {

// Files larger than this 1 MiB bound read as TooLarge. ScanReferences then skips them and
// readAddedFileLines returns no lines and no error, so such a file never yields references.
constexpr std::int64_t kMaxReferenceFileBytes = 1 << 20;
// A line of this many bytes or more makes readAddedFileLines fail. ScanReferences instead drops
// the whole file, checked through longestLine before any pattern runs.
constexpr std::size_t kMaxReferenceLineBytes = 64 * 1024;

// group is the capture index that holds the key. shellOnly patterns are applied only in a shell
// context. name becomes Reference.Pattern and part of the duplicate key. fallback asks
// lineReferences to look for a comma after the match.
struct ReferencePattern {
  std::string_view name;
  std::string_view pattern;
  int group;
  bool shellOnly;
  bool fallback;  // the pattern tests for a default argument
};

// The position of each entry is its index in the RE2::Set and in Engine::patterns, so reordering
// changes nothing else but adding must keep both in step. Shell env takes group 2 because group 1
// holds the start or the non-word character before the dollar sign.
constexpr ReferencePattern kPatterns[] = {
    {"php env", R"((?i)\benv\(\s*['"]([A-Za-z_][A-Za-z0-9_]*)['"])", 1, false, true},
    {"php getenv", R"((?i)(?:^|[^A-Za-z0-9_$.>])getenv\(\s*['"]([A-Za-z_][A-Za-z0-9_]*)['"])", 1,
     false, false},
    {"php $_ENV", R"(\$_ENV\s*\[\s*['"]([A-Za-z_][A-Za-z0-9_]*)['"]\s*\])", 1, false, false},
    {"javascript process.env", R"(\bprocess\.env\.([A-Za-z_][A-Za-z0-9_]*)\b)", 1, false, false},
    {"javascript process.env[]", R"(\bprocess\.env\s*\[\s*['"]([A-Za-z_][A-Za-z0-9_]*)['"]\s*\])",
     1, false, false},
    {"go os env", R"(\bos\.(?:Getenv|LookupEnv)\(\s*["']([A-Za-z_][A-Za-z0-9_]*)["']\s*\))", 1,
     false, false},
    {"python os.environ[]", R"(\bos\.environ\s*\[\s*["']([A-Za-z_][A-Za-z0-9_]*)["']\s*\])", 1,
     false, false},
    {"python os.environ.get", R"(\bos\.environ\.get\(\s*["']([A-Za-z_][A-Za-z0-9_]*)["'])", 1,
     false, true},
    {"python os.getenv", R"(\bos\.getenv\(\s*["']([A-Za-z_][A-Za-z0-9_]*)["'])", 1, false, true},
    {"python environ[]", R"(\benviron\s*\[\s*["']([A-Za-z_][A-Za-z0-9_]*)["']\s*\])", 1, false,
     false},
    {"python environ.get", R"(\benviron\.get\(\s*["']([A-Za-z_][A-Za-z0-9_]*)["'])", 1, false,
     true},
    {"ruby ENV[]", R"(\bENV\s*\[\s*["']([A-Za-z_][A-Za-z0-9_]*)["']\s*\])", 1, false, false},
    {"ruby ENV.fetch", R"(\bENV\.fetch\(\s*["']([A-Za-z_][A-Za-z0-9_]*)["'])", 1, false, true},
    {"java System.getenv", R"(\bSystem\.getenv\(\s*["']([A-Za-z_][A-Za-z0-9_]*)["']\s*\))", 1,
     false, false},
    {"csharp Environment.GetEnvironmentVariable",
     R"(\b(?:System\.)?Environment\.GetEnvironmentVariable\(\s*["']([A-Za-z_][A-Za-z0-9_]*)["'])",
     1, false, false},
    {"rust env var", R"(\b(?:std::)?env::var(?:_os)?\(\s*["']([A-Za-z_][A-Za-z0-9_]*)["']\s*\))", 1,
     false, false},
    {"swift ProcessInfo environment",
     R"(\bProcessInfo\.processInfo\.environment\s*\[\s*["']([A-Za-z_][A-Za-z0-9_]*)["']\s*\])", 1,
     false, false},
    {"shell braced env", R"(\$\{([A-Za-z_][A-Za-z0-9_]*)\})", 1, true, false},
    {"shell env", R"((^|[^A-Za-z0-9_])\$([A-Za-z_][A-Za-z0-9_]*)\b)", 2, true, false},
};

// Every code pattern holds "env" in some case; the shell ones hold "$".
constexpr std::string_view kCodeAnchor = "(?i)env";
// A line with neither "env" in any case nor a dollar sign cannot match any shell or code pattern,
// so it is passed over before the set is tried.
constexpr std::string_view kShellAnchor = R"((?i)env|\$)";

// Compared exactly after ASCII upper-casing, so "path" and "Home" are dropped as well.
constexpr std::string_view kIgnoredReferenceKeys[] = {"CI",
                                                      "PWD",
                                                      "TMP",
                                                      "TERM",
                                                      "TEMP",
                                                      "USER",
                                                      "HOME",
                                                      "PATH",
                                                      "SHELL",
                                                      "OLDPWD",
                                                      "TMPDIR",
                                                      "LOGNAME",
                                                      "NODE_ENV",
                                                      "GITHUB_REF",
                                                      "GITHUB_SHA",
                                                      "GITHUB_ACTOR",
                                                      "GITHUB_TOKEN",
                                                      "GITHUB_ACTIONS",
                                                      "GITHUB_BASE_REF",
                                                      "GITHUB_HEAD_REF",
                                                      "GITHUB_WORKFLOW",
                                                      "GITHUB_EVENT_NAME",
                                                      "GITHUB_REPOSITORY"};

// These are put ahead of the caller's extra patterns; both lists go unchanged to walkTree.
const std::vector<std::string> kDefaultReferenceIgnores = {
    ".git/**", "node_modules/**", "vendor/**", "dist/**", "build/**", ".quillsafe/**"};

// There is no error path for a pattern that fails to compile: the pattern and RE2's message go to
// stderr and the process aborts.
[[noreturn]] void fatalPattern(std::string_view pattern, const std::string& error) {
  std::fprintf(stderr, "quillsafe: invalid reference pattern %.*s: %s\n",
               static_cast<int>(pattern.size()), pattern.data(), error.c_str());
  std::abort();
}

// Entry i of patterns and entry i of set come from kPatterns[i]. The set only says which patterns
// can match a line; patterns[i] is run again to pull out the capture groups.
struct Engine {
  std::vector<std::unique_ptr<RE2>> patterns;
  std::unique_ptr<RE2::Set> set;
  std::unique_ptr<RE2> codeAnchor;
  std::unique_ptr<RE2> shellAnchor;
};

// RE2::Quiet keeps RE2 from logging on its own; a failure is reported once through fatalPattern.
std::unique_ptr<RE2> compile(std::string_view pattern) {
  auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
  if (!re->ok()) fatalPattern(pattern, re->error());
  return re;
}

// Built the first time a thread calls it and kept for that thread's life, so the first scan on
// each thread pays the compile cost.
const Engine& engine() {
  // One copy per thread, as the secret detectors: RE2 locks its state cache on every search.
  thread_local const Engine compiled = [] {
    Engine e;
    e.set = std::make_unique<RE2::Set>(RE2::Options(RE2::Quiet), RE2::UNANCHORED);
    for (const ReferencePattern& p : kPatterns) {
      e.patterns.push_back(compile(p.pattern));
      std::string error;
      // Add returns the new entry's index; adding in table order to an empty set makes it equal to
      // the kPatterns index that lineReferences uses.
      if (e.set->Add(p.pattern, &error) < 0) fatalPattern(p.pattern, error);
    }
    // Match may only be called on a compiled set, so this has to happen before engine() returns.
    if (!e.set->Compile()) fatalPattern("(reference set)", "out of memory");
    e.codeAnchor = compile(kCodeAnchor);
    e.shellAnchor = compile(kShellAnchor);
    return e;
  }();
  return compiled;
}

// Only one leading "./" goes: "././a" becomes "./a".
std::string_view dropDotSlash(std::string_view path) {
  if (path.substr(0, 2) == "./") path.remove_prefix(2);
  return path;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
template <std::size_t N>
bool oneOf(std::string_view text, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// The text after the last slash, or the whole path when there is none; "dir/" gives "".
std::string_view baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Matches ".env" and ".env.local". ".env.example" also fits, so classifyChangedFile tests for it
// first.
bool isPlaintextEnvPath(std::string_view base) {
  return base == ".env" || startsWith(base, ".env.");
}

// The whole path is lower-cased, so "Deploy/Run.SH" counts. Any .sh, .bash or .zsh file anywhere
// is a deploy script, as is everything under .github/workflows/.
bool isDeployScriptPath(std::string_view path) {
  const std::string lower = ToLowerASCII(path);
  const std::string base(baseName(lower));
  constexpr std::string_view kNames[] = {"forge.sh",           "procfile",   "vapor.yml",
                                         "vapor.yaml",         "dockerfile", "docker-compose.yml",
                                         "docker-compose.yaml"};
  return startsWith(lower, ".github/workflows/") || startsWith(lower, "deploy/") ||
         startsWith(lower, "deployment/") || contains(lower, "/deploy/") ||
         contains(lower, "/deployment/") || contains(lower, "/scripts/deploy") ||
         oneOf(base, kNames) || endsWith(base, ".sh") || endsWith(base, ".bash") ||
         endsWith(base, ".zsh");
}

// Lower-cased like isDeployScriptPath. "vite.config.ts" and "src/config/app.php" are config;
// classifyChangedFile tests this before app code, so they never count as app code.
bool isConfigPath(std::string_view path) {
  const std::string lower = ToLowerASCII(path);
  const std::string base(baseName(lower));
  constexpr std::string_view kNames[] = {"phpunit.xml", "settings.py", "package.json",
                                         "composer.json", "appsettings.json"};
  return startsWith(lower, "config/") || contains(lower, "/config/") ||
         contains(base, ".config.") || oneOf(base, kNames);
}

// The extension is compared lower-cased ("Main.JAVA" counts). Without a listed extension, only the
// top-level app/, internal/ and cmd/ prefixes qualify, and those are compared case-sensitively.
bool isAppCodePath(std::string_view path) {
  constexpr std::string_view kExtensions[] = {".php", ".js",   ".mjs", ".cjs", ".jsx",
                                              ".ts",  ".tsx",  ".py",  ".rb",  ".go",
                                              ".rs",  ".java", ".kt",  ".cs",  ".swift"};
  const std::string_view base = baseName(path);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && oneOf(ToLowerASCII(base.substr(dot)), kExtensions)) {
    return true;
  }
  return startsWith(path, "app/") || startsWith(path, "internal/") || startsWith(path, "cmd/");
}

// Backslashes become slashes first, so ".github\\workflows\\ci.yml" is caught too. ".githubx/a" is
// not, because only ".github" itself or a following slash matches.
bool isExternalWorkflowPath(std::string_view path) {
  const std::string slashed = ReplaceAll(path, "\\", "/");
  const std::string_view p = dropDotSlash(slashed);
  return p == ".github" || startsWith(p, ".github/");
}

// The category test alone makes every deploy script, such as a Dockerfile or a workflow file, use
// the shell patterns. Otherwise only the lower-cased extension decides, so "RUN.SH" and ".envrc"
// qualify.
bool isShellReferenceContext(std::string_view path, std::string_view category) {
  const std::string lower = ToLowerASCII(path);
  return category == kCategoryDeployScript || endsWith(lower, ".sh") || endsWith(lower, ".bash") ||
         endsWith(lower, ".zsh") || endsWith(lower, ".envrc");
}

// Only ASCII letters are raised; other bytes stay as they are before the exact lookup.
bool ignoredReferenceKey(std::string_view key) {
  std::string upper(key);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return oneOf(upper, kIgnoredReferenceKeys);
}

// isReviewEnvironmentKey: a plain key (upper case for the shell patterns, so that lower-case
// shell variables are never references) that is not one of the platform's own variables.
bool isReviewEnvironmentKey(std::string_view key, bool shellOnly) {
  // Examples: in shell, "$foo" fails on the lower-case letter, "$FOO1" passes, and "$HOME" is
  // rejected by ignoredReferenceKey. A digit in the first position always fails.
  if (key.empty()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool upper = (c >= 'A' && c <= 'Z') || c == '_';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    if (!(upper || (lower && !shellOnly) || (digit && i > 0))) return false;
  }
  return !ignoredReferenceKey(key);
}

// Joins all five fields with ':'. Two patterns finding the same key on one line yield two
// references because their names differ; one pattern matching the key twice on a line yields one.
std::string referenceID(const Reference& r) {
  return r.Path + ":" + std::to_string(r.Line) + ":" + r.Key + ":" + r.Pattern + ":" +
         (r.Default ? "true" : "false");
}

// lineReferences appends the references of one line that seen has not had yet.
void lineReferences(const Engine& e, const std::string& path, std::int64_t lineNo,
                    std::string_view text, bool shell, std::set<std::string>& seen,
                    std::vector<Reference>& out) {
  // Match reports indices in no set order; sorting applies the patterns in table order so a line's
  // output is deterministic.
  std::vector<int> hits;
  if (!e.set->Match(text, &hits)) return;
  std::sort(hits.begin(), hits.end());
  for (int index : hits) {
    const ReferencePattern& p = kPatterns[index];
    if (p.shellOnly && !shell) continue;
    const RE2& re = *e.patterns[static_cast<std::size_t>(index)];
    // Room for group 0 plus up to two captures, since shell env needs group 2.
    re2::StringPiece groups[3];
    const int n = p.group + 1;
    std::size_t pos = 0;
    // Each pass starts at the end of the previous match. An empty match moves one byte past its
    // end so the loop cannot stall; pos equal to the size still allows a final empty match.
    while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, n)) {
      const std::size_t end =
          static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
      pos = groups[0].empty() ? end + 1 : end;
      const re2::StringPiece& group = groups[p.group];
      // A capture that took no part in the match has a null data pointer and carries no key.
      if (group.data() == nullptr) continue;
      const std::string_view key = TrimSpace(std::string_view(group.data(), group.size()));
      if (!isReviewEnvironmentKey(key, p.shellOnly)) continue;
      Reference ref{std::string(key), path, lineNo, std::string(p.name), false};
      // Example: in `env('APP_KEY', 'x')` the match ends after the closing quote and, past the
      // blanks, the next byte is ',' so Default is true. In `env('APP_KEY')` the next byte is ')'
      // so it is false.
      if (p.fallback) {
        std::size_t next = end;
        while (next < text.size() && (text[next] == ' ' || text[next] == '\t' ||
                                      text[next] == '\r' || text[next] == '\n')) {
          ++next;
        }
        ref.Default = next < text.size() && text[next] == ',';
      }
      // seen is shared across calls, so duplicates are dropped across every line given with the
      // same set.
      if (seen.insert(referenceID(ref)).second) out.push_back(std::move(ref));
    }
  }
}

// Stable, so references with equal key, path and line keep the order they were found in: pattern
// table order within a line, then input order.
void sortReferences(std::vector<Reference>& refs) {
  std::stable_sort(refs.begin(), refs.end(), [](const Reference& a, const Reference& b) {
    return std::tie(a.Key, a.Path, a.Line) < std::tie(b.Key, b.Path, b.Line);
  });
}

}  // namespace

// The order of the tests is the priority. For example "deploy/config/app.php" is a deploy script,
// not config or app code.
FileCategory classifyChangedFile(std::string_view path) {
  path = dropDotSlash(path);
  const std::string_view base = baseName(path);
  if (base == ".env.example") return FileCategory(kCategoryEnvExample);
  if (isPlaintextEnvPath(base)) return FileCategory(kCategoryPlaintextEnv);
  if (path == ".quillsafe" || startsWith(path, ".quillsafe/")) {
    return FileCategory(kCategoryQuillsafe);
  }
  if (isDeployScriptPath(path)) return FileCategory(kCategoryDeployScript);
  if (isConfigPath(path)) return FileCategory(kCategoryConfig);
  if (isAppCodePath(path)) return FileCategory(kCategoryAppCode);
  return FileCategory(kCategoryOther);
}

std::vector<Reference> findChangedReferences(const std::vector<ChangedLine>& lines,
                                             const std::vector<ChangedFile>& files) {
  // Keys and values view the strings inside files, which must outlive this call. A line whose path
  // is absent gets an empty category, so only its extension can make it shell.
  std::map<std::string_view, std::string_view> categories;
  for (const ChangedFile& file : files)
    categories[file.Path] = file.Category;
  const Engine& e = engine();
  std::set<std::string> seen;
  std::vector<Reference> out;
  for (const ChangedLine& line : lines) {
    if (isExternalWorkflowPath(line.Path)) continue;
    auto category = categories.find(line.Path);
    const bool shell = isShellReferenceContext(
        line.Path, category == categories.end() ? std::string_view() : category->second);
    // A cheap anchor test that skips the set for most lines.
    if (!RE2::PartialMatch(line.Text, shell ? *e.shellAnchor : *e.codeAnchor)) continue;
    lineReferences(e, line.Path, line.Line, line.Text, shell, seen, out);
  }
  sortReferences(out);
  return out;
}

Error readAddedFileLines(std::string_view root, std::string_view rel,
                         std::vector<ChangedLine>& lines) {
  const std::string path = layout::JoinPath({root, rel});
  struct stat st;
  // stat follows links, so a missing file or a dangling link is an error here rather than a
  // status.
  if (stat(path.c_str(), &st) != 0) return OsError("stat", path, errno);
  std::string content;
  Result<internal::ReadStatus> read =
      internal::readRegularFile(path, kMaxReferenceFileBytes, content, true);
  if (!read) return read.Err();
  // A file that is not regular, too large or cannot be opened gives no lines and no error.
  if (*read != internal::ReadStatus::Read) return {};
  if (content.find('\0') != std::string::npos) return {};
  std::string_view text = content;
  std::int64_t lineNo = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The limit is checked before a trailing '\r' is removed. Lines already appended stay in lines
    // when this fails.
    if (line.size() >= kMaxReferenceLineBytes) {
      return Errorf("read {}: line of {} bytes or more", path, kMaxReferenceLineBytes);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({std::string(rel), ++lineNo, std::string(line)});
    // A final newline does not add an empty last line: "a\n\nb\n" gives three lines with the
    // middle one empty, and an empty file gives none.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return {};
}

Result<std::vector<Reference>> ScanReferences(std::string_view rootText,
                                              const std::vector<std::string>& extraIgnore) {
  std::string_view trimmed = TrimSpace(rootText);
  // An empty or all-blank root means ".", made absolute against the working directory.
  Result<std::string> root = layout::AbsPath(trimmed.empty() ? "." : trimmed);
  if (!root) return root.Err();
  std::vector<std::string> ignore = kDefaultReferenceIgnores;
  ignore.insert(ignore.end(), extraIgnore.begin(), extraIgnore.end());
  internal::WalkOutcome walked;
  // Only a walk failure ends the scan; read problems below only drop the file.
  if (Error err = internal::walkTree(*root, "", ignore, walked); err) return err;

  // Each file gives the references findChangedReferences would find in its lines; files do
  // not share paths, so the per-file duplicate checks are the call's.
  const Engine& e = engine();
  // One slot per file, so each worker writes only found[i], as parallelFor requires.
  std::vector<std::vector<Reference>> found(walked.files.size());
  internal::parallelFor(walked.files.size(), [&](std::size_t i) {
    const internal::WalkFile& file = walked.files[i];
    const FileCategory category = classifyChangedFile(file.rel);
    // Env files, .quillsafe files and others are never searched, although the walk still lists
    // them.
    if (category != kCategoryConfig && category != kCategoryAppCode &&
        category != kCategoryDeployScript) {
      return;
    }
    if (isExternalWorkflowPath(file.rel)) return;
    // Kept per thread and reused across that thread's files to save allocations.
    thread_local std::string content;
    Result<internal::ReadStatus> read =
        internal::readRegularFile(file.path, kMaxReferenceFileBytes, content, true);
    // Read errors are ignored here, unlike in readAddedFileLines, which returns them.
    if (!read || *read != internal::ReadStatus::Read) return;
    if (content.find('\0') != std::string::npos) return;
    // One line of 64 KiB or more drops the whole file.
    if (internal::longestLine(content) >= kMaxReferenceLineBytes) return;
    const bool shell = isShellReferenceContext(file.rel, category);
    // A fresh set for each file: paths differ between files, so no duplicate can span two files.
    std::set<std::string> seen;
    internal::forEachCandidateLine(content, shell ? *e.shellAnchor : *e.codeAnchor,
                                   [&](std::int64_t lineNo, std::string_view line) {
                                     lineReferences(e, file.rel, lineNo, line, shell, seen,
                                                    found[i]);
                                   });
  });
  // Concatenated in walk order before the final sort, so ties keep walk order.
  std::vector<Reference> out;
  for (std::vector<Reference>& refs : found) {
    for (Reference& r : refs)
      out.push_back(std::move(r));
  }
  sortReferences(out);
  return out;
}

}  // namespace quillsafe::scanner
