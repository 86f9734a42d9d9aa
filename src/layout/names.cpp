/*
 * Maps environment names and variable keys to the path segments they are stored under and checks
 * them before anything is written. Both mappings lower-case or keep the text, clean it with
 * cleanSegment, and fall back on unpadded URL-safe base64 when cleaning leaves nothing usable; the
 * validators compare those segments so that two names never share a directory. The remaining
 * functions are small helpers: the implied environment type, a build platform label that
 * environment variables can override, and two list normalisations.
 */
#include "layout/names.h"

#include <stdlib.h>

#include <algorithm>
#include <cstddef>

#include "base/base64.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillsafe::layout {
namespace {

bool isLowerSegmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isSegmentChar(char c) {
  return isLetter(c) || isDigit(c) || c == '.' || c == '_' || c == '-';
}

// Lower-cases as Go's strings.ToLower does for everything a segment can keep: ASCII letters,
// and the two characters outside ASCII whose lower case is an ASCII letter (dotted capital I
// and the Kelvin sign). Every other character is copied; the segment rules replace it anyway.
std::string lowerName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    // Each of the two characters is recognised only at its UTF-8 length (2 and 3 bytes); an ASCII
    // capital is lowered by arithmetic, and anything else is copied as the bytes DecodeRune
    // consumed.
    if (r.rune == 0x0130 && r.size == 2) {
      out.push_back('i');
    } else if (r.rune == 0x212A && r.size == 3) {
      out.push_back('k');
    } else if (r.size == 1 && text[0] >= 'A' && text[0] <= 'Z') {
      out.push_back(static_cast<char>(text[0] - 'A' + 'a'));
    } else {
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

// Replaces each run of characters failing keep by one "-", trims "-" from both ends and
// collapses runs of "-".
template <typename Keep>
std::string cleanSegment(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    char next = keep(c) ? c : '-';
    // The check looks at the output, so a "-" kept from the input merges with replaced characters
    // too: "a  b!" with isLowerSegmentChar builds "a-b-", which is then trimmed to "a-b".
    if (next == '-' && !out.empty() && out.back() == '-') continue;
    out.push_back(next);
  }
  std::size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return "";
  std::size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

bool onlyDots(std::string_view s) {
  return !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
}

Error storagePathConflict(std::string_view name, std::string_view existing) {
  return Errorf(
      "environment {} conflicts with existing environment {} after storage path "
      "normalization",
      Quote(name), Quote(existing));
}

std::string lowerTrimmedEnv(const char* name) {
  // An unset variable and one that is blank after trimming both give "", which platformLabel
  // treats as no override.
  const char* value = ::getenv(name);
  if (value == nullptr) return "";
  return lowerName(TrimSpace(value));
}

}  // namespace

std::string environmentPathSegment(std::string_view name) {
  // Example: "Prod East" lowers to "prod east" and cleans to "prod-east"; "!!!" cleans to nothing
  // and is stored under its base64 instead.
  std::string segment = cleanSegment(lowerName(name), isLowerSegmentChar);
  if (segment.empty()) return EncodeBase64URLNoPad(name);
  return segment;
}

std::string keyPathSegment(std::string_view key) {
  std::string_view trimmed = TrimSpace(key);
  std::string segment = cleanSegment(trimmed, isSegmentChar);
  // Cleaning with isSegmentChar keeps dots, so "." and ".." can survive and would name the
  // directory itself or its parent; those and an empty result use base64 alone.
  const bool unsafe = segment.empty() || segment == "." || segment == "..";
  // segment == trimmed means cleaning changed nothing, so a key such as "API_KEY" is its own stem.
  if (!unsafe && segment == trimmed) return segment;
  if (unsafe) return EncodeBase64URLNoPad(key);
  // The suffix is the base64 of the untrimmed key, so "A B" and "A:B", which both clean to "A-B",
  // still get different stems.
  return segment + "--" + EncodeBase64URLNoPad(key);
}

Error validateName(std::string_view kind, std::string_view name) {
  if (name.empty()) return Errorf("{} name is required", kind);
  if (!std::all_of(name.begin(), name.end(), isSegmentChar)) {
    return Errorf("{} name {} may only contain letters, numbers, dots, dashes, and underscores",
                  kind, Quote(name));
  }
  return {};
}

Error validateEnvironmentName(std::string_view name) {
  if (Error err = validateName("environment", name); err) return err;
  return validateEnvironmentPathSegment(name);
}

Error validateEnvironmentPathSegment(std::string_view name) {
  std::string segment = environmentPathSegment(name);
  // "-.-" lowers and cleans to "." and is refused; onlyDots also catches "..." and longer runs.
  if (onlyDots(segment)) {
    return Errorf("environment name {} resolves to unsafe path segment {}", Quote(name),
                  Quote(segment));
  }
  return {};
}

Error validateKey(std::string_view key) {
  if (key.empty()) return Errorf("variable key is required");
  // The first character may not be a digit, so "1KEY" fails while "_1KEY" passes.
  bool ok = isLetter(key[0]) || key[0] == '_';
  for (std::size_t i = 1; ok && i < key.size(); ++i) {
    ok = isLetter(key[i]) || isDigit(key[i]) || key[i] == '_';
  }
  if (!ok) return Errorf("variable key {} cannot be written to a dotenv file", Quote(key));
  return {};
}

Error validateEnvironmentStoragePathUniqueness(
    const std::map<std::string, domain::Environment>& environments) {
  std::map<std::string, std::string> seen;  // segment -> the first name that has it
  // std::map walks its keys ascending by bytes, so "Prod" comes before "prod" and the later name
  // is the one reported as conflicting.
  for (const auto& [name, environment] : environments) {
    if (Error err = validateEnvironmentPathSegment(name); err) return err;
    auto [it, inserted] = seen.emplace(environmentPathSegment(name), name);
    if (!inserted) return storagePathConflict(name, it->second);
  }
  return {};
}

Error requireEnvironmentStoragePathAvailable(const std::vector<std::string>& existingNames,
                                             std::string_view name, std::string_view ignore) {
  // Sorting a copy makes the reported existing name the smallest conflicting one, whatever order
  // the caller passed.
  std::vector<std::string> names = existingNames;
  std::sort(names.begin(), names.end());
  const std::string segment = environmentPathSegment(name);
  for (const std::string& existing : names) {
    if (!ignore.empty() && existing == ignore) continue;
    if (environmentPathSegment(existing) == segment) return storagePathConflict(name, existing);
  }
  return {};
}

std::string environmentType(std::string_view name) {
  const std::string lower = lowerName(name);
  if (lower == "dev" || lower == "development") return "development";
  if (lower == "prod" || lower == "production") return "production";
  if (lower == "local" || lower == "default") return "local";
  if (lower == "stage" || lower == "staging") return "staging";
  if (lower == "preview") return "preview";
  return "custom";
}

std::string platformLabel() {
#if defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__linux__)
  std::string os = "linux";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#elif defined(__OpenBSD__)
  std::string os = "openbsd";
#elif defined(__NetBSD__)
  std::string os = "netbsd";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__)
  std::string arch = "amd64";
#elif defined(__aarch64__)
  std::string arch = "arm64";
#elif defined(__i386__)
  std::string arch = "386";
#elif defined(__arm__)
  std::string arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  std::string arch = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::string arch = "ppc64le";
#elif defined(__powerpc64__)
  std::string arch = "ppc64";
#elif defined(__s390x__)
  std::string arch = "s390x";
#else
  std::string arch = "unknown";
#endif
  // Each non-empty override replaces its part on its own, so the architecture can be changed while
  // the compiled operating system stays.
  if (std::string value = lowerTrimmedEnv("QUILLSAFE_PLATFORM_OS"); !value.empty()) os = value;
  if (std::string value = lowerTrimmedEnv("QUILLSAFE_PLATFORM_ARCH"); !value.empty()) {
    arch = value;
  }
  return os + "-" + arch;
}

std::set<std::string> stringSet(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const std::string& entry : list) {
    std::string_view trimmed = TrimSpace(entry);
    // The set stores the trimmed text, so " a" and "a " collapse into the one entry "a".
    if (!trimmed.empty()) out.emplace(trimmed);
  }
  return out;
}

std::vector<std::string> trustedPolicySigners(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& entry : list) {
    // Unlike stringSet, entries are compared and kept as spelled: " a" and "a" both stay and only
    // exact repeats go; the string_views in seen point into list, which outlives the loop.
    if (TrimSpace(entry).empty()) continue;
    if (!seen.insert(entry).second) continue;
    out.push_back(entry);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillsafe::layout
