// The short commit id of a checkout's HEAD, read from its .git directory where its layout is the
// plain one, and asked of the git client for anything else.
#include "platform/internal/git_head.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "platform/git_head.h"
#include "platform/process.h"

extern char** environ;

namespace quillsafe::platform {
namespace {

constexpr std::size_t kIdHexLength = 40;  // SHA-1; other object formats go to git
constexpr std::size_t kShortestAbbreviation = 7;
// Up to this many packed objects git abbreviates to kShortestAbbreviation before it checks for
// clashes; beyond it the length grows with the count, which git is asked to work out.
constexpr std::uint32_t kMaxPackedObjects = 8191;
// git lengthens an abbreviation for another object only while the two share fewer digits than
// the raw size of its longest hash.
constexpr std::size_t kMostSharedDigitsCounted = 32;

// The GIT_* variables that leave what rev-parse prints alone (identities, transports, editors,
// tracing to standard error); any other may change where git looks or what it prints.
constexpr std::string_view kHarmlessGitVariables[] = {
    "GIT_AUTHOR_", "GIT_COMMITTER_", "GIT_SSL_",  "GIT_SSH",   "GIT_ASKPASS", "GIT_TERMINAL_PROMPT",
    "GIT_EDITOR",  "GIT_PAGER",      "GIT_HTTP_", "GIT_CURL_", "GIT_PROXY_",  "GIT_TRACE",
};

bool environmentSteersGit() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view var = *entry;
    if (!var.starts_with("GIT_")) continue;
    const bool harmless =
        std::any_of(std::begin(kHarmlessGitVariables), std::end(kHarmlessGitVariables),
                    [&](std::string_view prefix) { return var.starts_with(prefix); });
    if (!harmless) return true;
  }
  return false;
}

bool isGitSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// git trims with the ASCII white space only; a byte beyond it belongs to the name.
std::string_view trimGitSpaceRight(std::string_view text) {
  while (!text.empty() && isGitSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

// The path git reads from a gitdir or commondir file: the line without its line ending. nullopt
// for anything git would read differently from the reader (other white space, more lines).
std::optional<std::string_view> pathLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (text.empty() || isGitSpace(text.front()) || isGitSpace(text.back()) ||
      text.find_first_of("\n\r") != std::string_view::npos) {
    return std::nullopt;
  }
  return text;
}

// What the reader found at a path: nothing (git sees no file either), the text of a regular
// file, or something else (a link where git treats links apart, a directory, a file too large or
// unreadable), on which git's answer may differ from the reader's.
struct SmallFile {
  enum class Kind { kMissing, kText, kOther } kind = Kind::kOther;
  std::string text;
};

SmallFile readSmallFile(const std::string& path, bool followLinks) {
  struct stat st {};
  const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return {errno == ENOENT ? SmallFile::Kind::kMissing : SmallFile::Kind::kOther, {}};
  if (!S_ISREG(st.st_mode)) return {};
  Result<std::string> text = ReadRegularFile(path, kMaxRecordFileSize, followLinks);
  if (!text) return {};
  return {SmallFile::Kind::kText, std::move(*text)};
}

bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The id a loose ref holds: git reads 40 hex digits and allows white space and anything after
// it. nullopt for anything else, uppercase digits and trailing words included.
std::optional<std::string> looseId(std::string_view text) {
  text = trimGitSpaceRight(text);
  if (text.size() != kIdHexLength || !isLowerHex(text)) return std::nullopt;
  return std::string(text);
}

// A branch name every git accepts as it is: ASCII letters, digits and "._-/" in components that
// neither start with a dot nor end with ".lock".
bool isPlainBranchRef(std::string_view ref) {
  constexpr std::string_view kHeads = "refs/heads/";
  if (!ref.starts_with(kHeads) || ref.size() == kHeads.size()) return false;
  const bool plainBytes = std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '/';
  });
  if (!plainBytes) return false;
  for (std::string_view rest = ref; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part.front() == '.' || part.back() == '.' || part.ends_with(".lock") ||
        part.find("..") != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return false;  // a trailing slash
  }
  return true;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string_view skipBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  return text;
}

// The rest of a setting line after its name, as git reads it: nothing, or "=" and a value with
// closed quotes and known escapes. nullopt for a line git would refuse.
std::optional<std::string> settingValue(std::string_view rest) {
  rest = skipBlanks(rest);
  if (rest.empty() || rest.front() == '#' || rest.front() == ';') return std::string();
  if (rest.front() != '=') return std::nullopt;
  rest.remove_prefix(1);
  std::string value;
  bool quoted = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\') {
      if (++i == rest.size() ||
          std::string_view("\\\"ntb").find(rest[i]) == std::string_view::npos) {
        return std::nullopt;
      }
      value += rest[i];
    } else if (!quoted && (c == '#' || c == ';')) {
      break;
    } else {
      value += c;
    }
  }
  if (quoted) return std::nullopt;
  return std::string(trimGitSpaceRight(skipBlanks(value)));
}

// A section header "[name]" or "[name "sub"]" as git reads it: the lowered name and the rest of
// the line, where a setting may follow. nullopt for a header git would refuse.
std::optional<std::pair<std::string, std::string_view>> sectionHeader(std::string_view line) {
  std::size_t n = 1;
  while (n < line.size() && (isNameByte(line[n]) || line[n] == '.'))
    ++n;
  if (n == 1) return std::nullopt;
  std::string name = lowered(line.substr(1, n - 1));
  if (n < line.size() && line[n] == ' ') {
    while (n < line.size() && line[n] == ' ')
      ++n;
    if (n == line.size() || line[n] != '"') return std::nullopt;
    for (++n; n < line.size() && line[n] != '"'; ++n) {
      if (line[n] == '\\') ++n;
    }
    if (n >= line.size()) return std::nullopt;
    ++n;
  }
  if (n == line.size() || line[n] != ']') return std::nullopt;
  return std::make_pair(std::move(name), line.substr(n + 1));
}

// Whether a configuration text may change what rev-parse prints or where git looks: an
// abbreviation, a repository format or extension, an include, git's ownership rule, or any line
// the reader cannot read as git does (continued values among them).
bool configTextSteersGit(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = trimGitSpaceRight(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = skipBlanks(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.back() == '\\') return true;
    if (line.front() == '[') {
      const auto header = sectionHeader(line);
      if (!header) return true;
      const std::string section = header->first.substr(0, header->first.find('.'));
      if (section == "include" || section == "includeif" || section == "extensions" ||
          section == "safe") {
        return true;
      }
      line = skipBlanks(header->second);  // a setting may follow on the same line
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    }
    std::size_t n = 0;
    while (n < line.size() && isNameByte(line[n]))
      ++n;
    if (n == 0 || !isLetter(line[0])) return true;
    const std::optional<std::string> value = settingValue(line.substr(n));
    if (!value) return true;
    const std::string name = lowered(line.substr(0, n));
    if (name == "abbrev") return true;
    if (name == "repositoryformatversion" && *value != "0" && *value != "1") return true;
  }
  return false;
}

// A configuration file that may steer git; a missing file says nothing, one the reader cannot
// read may say anything.
bool configSteersGit(const std::string& path) {
  const SmallFile file = readSmallFile(path, /*followLinks=*/true);
  if (file.kind == SmallFile::Kind::kMissing) return false;
  return file.kind != SmallFile::Kind::kText || configTextSteersGit(file.text);
}

bool userConfigSteersGit() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::vector<std::string> files = {"/etc/gitconfig"};
  if (home != nullptr && *home != '\0') files.push_back(std::string(home) + "/.gitconfig");
  if (xdg != nullptr && *xdg != '\0') {
    files.push_back(std::string(xdg) + "/git/config");
  } else if (home != nullptr && *home != '\0') {
    files.push_back(std::string(home) + "/.config/git/config");
  }
  return std::any_of(files.begin(), files.end(), configSteersGit);
}

struct Located {
  std::string gitDir;     // HEAD and the refs of this worktree
  std::string commonDir;  // objects, packed-refs and the shared refs
};

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// git's ownership rule, which it applies with lstat: the user's own, or root's when root asks.
bool ownedByUs(const struct stat& st) {
  return st.st_uid == ::geteuid();
}

// The repository git would find from root. nullopt when the answer needs git: a bare
// repository, a file system boundary, a directory another user owns, anything unexpected.
// found is false when there certainly is no repository.
std::optional<Located> locate(const std::string& root, bool& found) {
  found = false;
  char* real = ::realpath(root.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string dir(real);
  std::free(real);
  struct stat start {};
  if (::stat(dir.c_str(), &start) != 0) return std::nullopt;
  for (;;) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || st.st_dev != start.st_dev) return std::nullopt;
    const std::string dotGit = (dir == "/" ? "" : dir) + "/.git";
    struct stat entry {};
    if (::lstat(dotGit.c_str(), &entry) == 0) {
      if (!ownedByUs(st) || !ownedByUs(entry)) return std::nullopt;
      Located at;
      if (S_ISDIR(entry.st_mode)) {
        at.gitDir = dotGit;
      } else if (S_ISREG(entry.st_mode)) {
        const SmallFile file = readSmallFile(dotGit, /*followLinks=*/false);
        if (file.kind != SmallFile::Kind::kText) return std::nullopt;
        std::string_view text = file.text;
        if (!text.starts_with("gitdir: ")) return std::nullopt;
        const std::optional<std::string_view> line = pathLine(text.substr(8));
        if (!line) return std::nullopt;
        at.gitDir = line->front() == '/' ? std::string(*line) : dir + "/" + std::string(*line);
      } else {
        return std::nullopt;
      }
      struct stat gitDirStat {};
      if (::lstat(at.gitDir.c_str(), &gitDirStat) != 0 || !S_ISDIR(gitDirStat.st_mode) ||
          !ownedByUs(gitDirStat)) {
        return std::nullopt;
      }
      at.commonDir = at.gitDir;
      const SmallFile common = readSmallFile(at.gitDir + "/commondir", /*followLinks=*/true);
      if (common.kind == SmallFile::Kind::kOther) return std::nullopt;
      if (common.kind == SmallFile::Kind::kText) {
        const std::optional<std::string_view> path = pathLine(common.text);
        if (!path) return std::nullopt;
        at.commonDir =
            path->front() == '/' ? std::string(*path) : at.gitDir + "/" + std::string(*path);
      }
      // What git itself requires of a repository directory; short of it git walks on or
      // refuses, and says which. HEAD's content is judged when it is read.
      struct stat head {};
      if (::lstat((at.gitDir + "/HEAD").c_str(), &head) != 0 || !S_ISREG(head.st_mode) ||
          !isDirectory(at.commonDir + "/objects") || !isDirectory(at.commonDir + "/refs")) {
        return std::nullopt;
      }
      found = true;
      return at;
    }
    if (errno != ENOENT) return std::nullopt;
    // A bare repository (a directory holding HEAD itself) is git's to judge.
    struct stat head {};
    if (::lstat(((dir == "/" ? "" : dir) + "/HEAD").c_str(), &head) == 0 || errno != ENOENT) {
      return std::nullopt;
    }
    if (dir == "/") return Located{};  // nothing up to the root: no repository
    const std::size_t slash = dir.find_last_of('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

// The id packed-refs holds for ref: "" when it holds none, nullopt for a file git might read
// otherwise than the reader (a line it does not know, an order it does not keep).
std::optional<std::string> packedId(const Located& at, std::string_view ref) {
  const SmallFile packed = readSmallFile(at.commonDir + "/packed-refs", /*followLinks=*/true);
  if (packed.kind == SmallFile::Kind::kMissing) return std::string();
  if (packed.kind != SmallFile::Kind::kText) return std::nullopt;
  const std::string_view text = packed.text;
  if (!text.empty() && text.back() != '\n') return std::nullopt;
  std::string found;
  std::string_view previous;
  bool first = true;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (first && line.starts_with("# pack-refs with:")) {
      first = false;
      continue;
    }
    first = false;
    if (line.size() == kIdHexLength + 1 && line[0] == '^' && isLowerHex(line.substr(1))) continue;
    if (line.size() < kIdHexLength + 2 || line[kIdHexLength] != ' ') return std::nullopt;
    const std::string_view id = line.substr(0, kIdHexLength);
    const std::string_view name = line.substr(kIdHexLength + 1);
    // git looks a name up by bisection, which only finds what sorted lines hold.
    if (!isLowerHex(id) || name.find('\r') != std::string_view::npos ||
        (!previous.empty() && name <= previous)) {
      return std::nullopt;
    }
    previous = name;
    if (name == ref) found = std::string(id);
  }
  return found;
}

// The commit HEAD names: "" for a branch without commits, nullopt for a HEAD, ref or
// packed-refs the reader does not know.
std::optional<std::string> headId(const Located& at) {
  const SmallFile head = readSmallFile(at.gitDir + "/HEAD", /*followLinks=*/false);
  if (head.kind != SmallFile::Kind::kText) return std::nullopt;
  std::string_view text = trimGitSpaceRight(head.text);
  if (!text.starts_with("ref:")) return looseId(text);  // a detached head
  text.remove_prefix(4);
  while (!text.empty() && isGitSpace(text.front()))
    text.remove_prefix(1);
  if (!isPlainBranchRef(text)) return std::nullopt;
  // Branches are shared by every worktree of the repository.
  const std::string loosePath = at.commonDir + "/" + std::string(text);
  const SmallFile loose = readSmallFile(loosePath, /*followLinks=*/false);
  if (loose.kind == SmallFile::Kind::kText) return looseId(loose.text);
  if (loose.kind == SmallFile::Kind::kOther) {
    // git looks past a directory where the ref would be to packed-refs; all else is its own.
    struct stat st {};
    if (::lstat(loosePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  }
  return packedId(at, text);
}

int hexValue(char c) {
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

// How many leading hex digits two ids share, other given as raw bytes.
std::size_t sharedHexDigits(std::string_view id, const unsigned char* other) {
  std::size_t n = 0;
  for (std::size_t byte = 0; byte < kIdHexLength / 2; ++byte) {
    const int high = hexValue(id[2 * byte]), low = hexValue(id[2 * byte + 1]);
    if ((other[byte] >> 4) != high) return n;
    ++n;
    if ((other[byte] & 0xF) != low) return n;
    ++n;
  }
  return n;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool readAt(int fd, void* into, std::size_t size, off_t offset) {
  auto* out = static_cast<unsigned char*>(into);
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

std::uint32_t bigEndian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Looks through one pack index (version 2) for ids sharing a prefix with id: adds its object
// count to packed and raises longest to the most digits another id shares. False for an index
// the reader does not know.
bool scanPackIndex(const std::string& path, std::string_view id, std::uint64_t& packed,
                   std::size_t& longest) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return false;
  unsigned char header[8 + 256 * 4];
  if (!readAt(file.fd, header, sizeof header, 0)) return false;
  static constexpr unsigned char kMagic[8] = {0xff, 't', 'O', 'c', 0, 0, 0, 2};
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
  const unsigned char* fanout = header + 8;
  packed += bigEndian(fanout + 255 * 4);
  const int first = hexValue(id[0]) * 16 + hexValue(id[1]);
  const std::uint32_t from = first == 0 ? 0 : bigEndian(fanout + (first - 1) * 4);
  const std::uint32_t to = bigEndian(fanout + first * 4);
  if (to < from) return false;
  std::vector<unsigned char> ids(std::size_t{to - from} * 20);
  if (!ids.empty() && !readAt(file.fd, ids.data(), ids.size(),
                              static_cast<off_t>(sizeof header + std::size_t{from} * 20))) {
    return false;
  }
  // git compares id with its neighbours in the sorted index, the same as with all of them.
  for (std::size_t i = 0; i < ids.size(); i += 20) {
    if (i > 0 && std::memcmp(ids.data() + i - 20, ids.data() + i, 20) >= 0) return false;
    const std::size_t shared = sharedHexDigits(id, ids.data() + i);
    if (shared < kMostSharedDigitsCounted) longest = std::max(longest, shared);
  }
  return true;
}

// The shortest prefix of id that git prints: the shortest abbreviation, or one more digit than
// any other object shares with id. nullopt where git's rules go beyond the reader's.
std::optional<std::string> abbreviate(const Located& at, std::string_view id) {
  const std::string objects = at.commonDir + "/objects";
  struct stat st {};
  auto mayExist = [&](const std::string& path) {
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
  };
  if (mayExist(objects + "/info/alternates") || mayExist(objects + "/pack/multi-pack-index")) {
    return std::nullopt;
  }
  std::size_t longest = 0;
  std::uint64_t packed = 0;
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  if (std::unique_ptr<DIR, DirCloser> packs(::opendir((objects + "/pack").c_str())); packs) {
    while (const dirent* entry = ::readdir(packs.get())) {
      const std::string_view name = entry->d_name;
      if (!name.ends_with(".idx")) continue;
      // git uses an index only beside its pack.
      const std::string pack =
          objects + "/pack/" + std::string(name.substr(0, name.size() - 4)) + ".pack";
      if (::stat(pack.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!scanPackIndex(objects + "/pack/" + std::string(name), id, packed, longest)) {
        return std::nullopt;
      }
    }
  }
  if (packed > kMaxPackedObjects) return std::nullopt;
  const std::string fanoutDir = objects + "/" + std::string(id.substr(0, 2));
  if (std::unique_ptr<DIR, DirCloser> loose(::opendir(fanoutDir.c_str())); loose) {
    while (const dirent* entry = ::readdir(loose.get())) {
      const std::string_view name = entry->d_name;
      if (name.size() != kIdHexLength - 2 || !isHex(name) || name == id.substr(2)) continue;
      if (!isLowerHex(name)) return std::nullopt;  // git reads uppercase names as objects too
      std::size_t shared = 2;
      while (shared < kIdHexLength && name[shared - 2] == id[shared])
        ++shared;
      if (shared < kMostSharedDigitsCounted) longest = std::max(longest, shared);
    }
  }
  const std::size_t length = std::min(kIdHexLength, std::max(kShortestAbbreviation, longest + 1));
  return std::string(id.substr(0, length));
}

std::string askGit(std::string_view root) {
  ProcessSpec spec;
  spec.argv = {"git", "-C", std::string(root), "rev-parse", "--short", "HEAD"};
  spec.captureStdout = true;
  spec.captureStderr = true;  // "not a git repository" is no concern of the user here
  spec.stdinText = "";
  spec.timeout = std::chrono::seconds(30);
  Result<ProcessResult> run = RunProcess(spec);
  if (!run || run->signaled || run->exitStatus != 0) return "";
  return std::string(TrimSpace(run->stdoutText));
}

}  // namespace

std::optional<std::string> readShortHead(const std::string& root) {
  if (environmentSteersGit() || userConfigSteersGit()) return std::nullopt;
  bool found = false;
  const std::optional<Located> at = locate(root, found);
  if (!at) return std::nullopt;
  if (!found) return std::string();
  if (configSteersGit(at->commonDir + "/config") ||
      (at->gitDir != at->commonDir && configSteersGit(at->gitDir + "/config.worktree"))) {
    return std::nullopt;
  }
  const std::optional<std::string> id = headId(*at);
  if (!id) return std::nullopt;
  if (id->empty()) return std::string();  // a branch without commits
  return abbreviate(*at, *id);
}

std::string GitShortHead(std::string_view root) {
  // Without a git client there is no head to record, as when git is asked and cannot run.
  if (!LookPath("git")) return "";
  if (std::optional<std::string> head = readShortHead(std::string(root))) return *head;
  return askGit(root);
}

}  // namespace quillsafe::platform
