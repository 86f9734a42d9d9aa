// The detector table, the assignment pattern and the inspection of lines. Every expression is
// compiled once per process: an RE2::Set says which rules can match a line, and only those run;
// over a whole file, one alternation of the rules' required anchors finds the candidate lines
// so that the lines no rule can match are never looked at.
#include "scanner/internal/detectors.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "base/error.h"
#include "base/text.h"
#include "scanner/internal/lines.h"
#include "scanner/internal/text.h"

namespace quillsafe::scanner::internal {
namespace {

constexpr std::size_t kMaxLineBytes = 1 << 20;
// The shortest assignment value kept, in bytes.
constexpr std::size_t kMinLength = 12;
constexpr std::size_t kStrictMinLength = 8;

constexpr Detector kDetectors[] = {
    {"AWS access key", "high", R"(\b(?:AKIA|ASIA|A3T[A-Z0-9])([A-Z0-9]{16})\b)", "AKIA|ASIA|A3T"},
    {"Anthropic API key", "high", R"(\bsk-ant-([A-Za-z0-9_-]{20,})\b)", "sk-ant-"},
    {"OpenRouter API key", "high", R"(\bsk-or-v1-([A-Za-z0-9_-]{20,})\b)", "sk-or-v1-"},
    {"OpenAI API key", "high", R"(\bsk-(?:proj-)?([A-Za-z0-9_-]{32,})\b)", "sk-"},
    {"Google API key", "high", R"(\bAIza([A-Za-z0-9_-]{35})\b)", "AIza"},
    {"Google AI auth key", "high", R"(\bya29\.([A-Za-z0-9_-]{20,})\b)", R"(ya29\.)"},
    {"Hugging Face token", "high", R"(\bhf_([A-Za-z0-9]{30,})\b)", "hf_"},
    {"Groq API key", "high", R"(\bgsk_([A-Za-z0-9]{32,})\b)", "gsk_"},
    {"Perplexity API key", "high", R"(\bpplx-([A-Za-z0-9]{32,})\b)", "pplx-"},
    {"Replicate API token", "high", R"(\br8_([A-Za-z0-9]{37})\b)", "r8_"},
    {"xAI API key", "high", R"(\bxai-([A-Za-z0-9_-]{20,})\b)", "xai-"},
    {"Cerebras API key", "high", R"(\bcsk[-_]([A-Za-z0-9_-]{20,})\b)", "csk[-_]"},
    {"GitHub token", "high", R"(\bgh[pousr]_([A-Za-z0-9_]{30,})\b)", "gh[pousr]_"},
    {"Slack token", "high", R"(\bxox[baprs]-([A-Za-z0-9-]{20,})\b)", "xox[baprs]-"},
    {"Stripe live secret", "high", R"(\bsk_live_([A-Za-z0-9]{20,})\b)", "sk_live_"},
    {"Private key", "high",
     R"(-----BEGIN (?:(?:RSA|DSA|EC|OPENSSH|PGP) )?PRIVATE KEY(?: BLOCK)?-----)", "-----BEGIN "},
    {"JWT", "medium", R"(\b(eyJ[A-Za-z0-9_-]{7,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})\b)",
     "eyJ"},
};

// Every assignment that can be kept holds a name word, then after white space ":" or "=",
// white space, an optional quote and a value of at least the level's minimum length in bytes
// without brackets or braces (which make it code). The value is counted in ASCII characters,
// or ends the count early at its first non-ASCII character.
std::string assignmentAnchor(std::size_t minLength) {
  const std::string plain = R"([^'"\t\n\f\r #`,(){}\[\]\x{80}-\x{10FFFF}])";
  return fmt::format(R"((?i:key|secret|token|password)(?i:[a-z0-9_])*[\t\f\r ]*[:=][\t\f\r ]*['"]?)"
                     "(?:{0}{{{1}}}|{0}{{0,{2}}}[^\\x00-\\x7f])",
                     plain, minLength, minLength - 1);
}

[[noreturn]] void fatalPattern(std::string_view pattern, const std::string& error) {
  std::fprintf(stderr, "quillsafe: invalid scanner pattern %.*s: %s\n",
               static_cast<int>(pattern.size()), pattern.data(), error.c_str());
  std::abort();
}

std::unique_ptr<RE2> compile(std::string_view pattern) {
  auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
  if (!re->ok()) fatalPattern(pattern, re->error());
  return re;
}

struct Engine {
  std::vector<std::unique_ptr<RE2>> detectors;  // table order
  std::unique_ptr<RE2> assignment;
  std::unique_ptr<RE2::Set> rules;  // detectors in table order, then the assignment
  std::unique_ptr<RE2> candidatesStandard;
  std::unique_ptr<RE2> candidatesStrict;
  std::unique_ptr<RE2> candidatesRelaxed;  // high detectors only
};

// compileDetectors builds the engine; an invalid pattern stops the program.
Engine compileDetectors() {
  Engine e;
  RE2::Options options(RE2::Quiet);
  e.rules = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
  std::string high;
  std::string all;
  for (const Detector& d : kDetectors) {
    e.detectors.push_back(compile(d.pattern));
    std::string error;
    if (e.rules->Add(d.pattern, &error) < 0) fatalPattern(d.pattern, error);
    std::string anchor = "(?:" + std::string(d.anchor) + ")";
    if (d.confidence == "high") high += (high.empty() ? "" : "|") + anchor;
    all += (all.empty() ? "" : "|") + anchor;
  }
  e.assignment = compile(kAssignmentPattern);
  std::string error;
  if (e.rules->Add(kAssignmentPattern, &error) < 0) fatalPattern(kAssignmentPattern, error);
  if (!e.rules->Compile()) fatalPattern("(rule set)", "out of memory");
  e.candidatesStandard = compile(all + "|" + assignmentAnchor(kMinLength));
  e.candidatesStrict = compile(all + "|" + assignmentAnchor(kStrictMinLength));
  e.candidatesRelaxed = compile(high);
  return e;
}

const Engine& engine() {
  // One copy per thread: RE2 guards its state cache with a lock that every search takes, and
  // threads sharing one copy would queue on it line by line.
  thread_local const Engine compiled = compileDetectors();
  return compiled;
}

struct Span {
  std::size_t start;
  std::size_t end;
  bool operator==(const Span&) const = default;
};

Finding newFinding(std::int64_t lineNo, std::size_t column, std::string_view kind,
                   std::string_view confidence, std::string_view text, bool includeValues) {
  Finding f;
  f.Line = lineNo;
  f.Column = static_cast<std::int64_t>(column) + 1;
  f.Kind = std::string(kind);
  f.Confidence = std::string(confidence);
  if (includeValues) f.Value = std::string(text);
  f.Redacted = redact(text);
  f.Entropy = shannon(text);
  f.EvidenceDigest = evidenceDigest(text);
  return f;
}

void inspectDetectorFindings(const Engine& e, std::string_view line, std::int64_t lineNo,
                             const InspectOptions& options, const std::vector<bool>& hit,
                             std::vector<Finding>& out) {
  std::vector<Span> seen;
  // A text one detector takes for a placeholder stays one for the detectors after it.
  std::vector<Span> dropped;
  const bool relaxed = options.level == kLevelRelaxed;
  for (std::size_t i = 0; i < std::size(kDetectors); ++i) {
    const Detector& d = kDetectors[i];
    if (!hit[i] || (relaxed && d.confidence != "high")) continue;
    const RE2& re = *e.detectors[i];
    re2::StringPiece groups[2];
    const int n = std::min(re.NumberOfCapturingGroups() + 1, 2);
    std::size_t pos = 0;
    while (pos <= line.size() && re.Match(line, pos, line.size(), RE2::UNANCHORED, groups, n)) {
      const std::size_t start = static_cast<std::size_t>(groups[0].data() - line.data());
      const Span span{start, start + groups[0].size()};
      pos = groups[0].empty() ? span.end + 1 : span.end;
      if (std::find(seen.begin(), seen.end(), span) != seen.end() ||
          std::find(dropped.begin(), dropped.end(), span) != dropped.end()) {
        continue;
      }
      // Only a token whose random part is itself a placeholder is one: vendor keys are random
      // text, and a word such as "test" turns up in them by chance.
      if (n == 2 && placeholderBody(std::string_view(groups[1].data(), groups[1].size()))) {
        dropped.push_back(span);
        continue;
      }
      seen.push_back(span);
      out.push_back(newFinding(lineNo, start, d.kind, d.confidence,
                               std::string_view(groups[0].data(), groups[0].size()),
                               options.includeValues));
    }
  }
}

// shouldSkipAssignmentValue drops code, placeholders, short values and low-entropy values
// that do not look like credentials.
bool shouldSkipAssignmentValue(std::string_view value, std::size_t minLength, double threshold) {
  if (looksCodeExpression(value) || placeholder(value) || value.size() < minLength) return true;
  return shannon(value) < threshold && !looksCredentialish(value);
}

bool isPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The parts of one assignment match. The name holds no ":" or "=" and only white space stands
// between it and the first of them, so the match's own text gives both captures without asking
// the engine for submatches, which is the costly part of a search.
struct AssignmentParts {
  std::string_view name;
  std::string_view value;  // untrimmed
};

AssignmentParts splitAssignment(std::string_view match) {
  const std::size_t separator = match.find_first_of(":=");
  std::size_t nameEnd = separator;
  while (nameEnd > 0 && isPatternSpace(match[nameEnd - 1]))
    --nameEnd;
  std::size_t valueStart = separator + 1;
  while (valueStart < match.size() && isPatternSpace(match[valueStart]))
    ++valueStart;
  if (valueStart < match.size() && (match[valueStart] == '\'' || match[valueStart] == '"')) {
    ++valueStart;
  }
  return {match.substr(0, nameEnd), match.substr(valueStart)};
}

void inspectAssignmentFindings(const Engine& e, std::string_view line, std::int64_t lineNo,
                               const InspectOptions& options, std::vector<Finding>& out) {
  const bool strict = options.level == kLevelStrict;
  const std::size_t minLength = strict ? kStrictMinLength : kMinLength;
  const double threshold = strict ? 2.8 : 3.2;
  re2::StringPiece whole;
  std::size_t pos = 0;
  while (pos <= line.size() &&
         e.assignment->Match(line, pos, line.size(), RE2::UNANCHORED, &whole, 1)) {
    const std::string_view match(whole.data(), whole.size());
    const std::size_t end = static_cast<std::size_t>(whole.data() - line.data()) + whole.size();
    pos = match.empty() ? end + 1 : end;
    const AssignmentParts parts = splitAssignment(match);
    const std::string_view value = TrimSpace(parts.value);
    if (shouldSkipAssignmentValue(value, minLength, threshold)) continue;
    const std::size_t column = static_cast<std::size_t>(parts.value.data() - line.data());
    Finding f = newFinding(lineNo, column, kAssignmentKind, "medium", value, options.includeValues);
    f.Key = std::string(parts.name);
    if (strict && f.Entropy < 3.2) f.Confidence = "low";
    out.push_back(std::move(f));
  }
}

}  // namespace

const std::string_view kAssignmentPattern =
    R"((?i)\b([a-z0-9_]*(?:api[_-]?key|secret|token|password|private[_-]?key|client[_-]?secret|access[_-]?key)[a-z0-9_]*)\b\s*[:=]\s*['"]?([^'"\s#`,]+))";

std::span<const Detector> detectorTable() {
  return kDetectors;
}

void inspectLine(std::string_view line, std::int64_t lineNo, const InspectOptions& options,
                 std::vector<Finding>& out) {
  const Engine& e = engine();
  std::vector<int> matched;
  if (!e.rules->Match(line, &matched)) return;
  std::vector<bool> hit(std::size(kDetectors) + 1, false);
  for (int i : matched)
    hit[static_cast<std::size_t>(i)] = true;
  inspectDetectorFindings(e, line, lineNo, options, hit, out);
  if (options.level != kLevelRelaxed && hit[std::size(kDetectors)]) {
    inspectAssignmentFindings(e, line, lineNo, options, out);
  }
}

Error inspectText(std::string_view text, const std::string& path, const InspectOptions& options,
                  std::vector<Finding>& out) {
  // Only a file larger than the line limit can hold a line over it.
  if (text.size() > kMaxLineBytes && longestLine(text) > kMaxLineBytes) {
    return Errorf("read {}: line longer than {} bytes", path, kMaxLineBytes);
  }
  const Engine& e = engine();
  const RE2& candidates = options.level == kLevelRelaxed  ? *e.candidatesRelaxed
                          : options.level == kLevelStrict ? *e.candidatesStrict
                                                          : *e.candidatesStandard;
  forEachCandidateLine(text, candidates, [&](std::int64_t lineNo, std::string_view line) {
    inspectLine(line, lineNo, options, out);
  });
  return {};
}

}  // namespace quillsafe::scanner::internal
