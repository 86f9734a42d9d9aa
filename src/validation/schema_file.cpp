// The schema file format: a YAML subset of top-level keys, each with a list of rule items.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "validation/internal/engine.h"
#include "validation/validation.h"

namespace quillsafe::validation {

namespace {

bool isPlainChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ' ':
    case '-':
    case '_':
    case '.':
    case '/':
    case '*':
    case '@':
    case ':':
      return true;
    default:
      return false;
  }
}

std::size_t indentation(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ')
    ++n;
  return n;
}

// A text that the file cannot hold: a line break would end the line in the middle of it.
Error checkWritable(std::string_view text, std::string_view what) {
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return Errorf("schema {} {} cannot contain a line break", what, Quote(text));
  }
  return {};
}

}  // namespace

// A '#' starts a comment only outside quotes and at the line start or after a space, so "a#b"
// keeps its '#'. Quote state is a plain toggle: in 'it''s # x' the doubled quote flips the state
// off and back on, so that '#' stays inside the scalar. In `k: 'x # y' # note` only the last '#'
// cuts, leaving "k: 'x # y' ".
std::string_view stripComment(std::string_view line) {
  bool inSingle = false;
  bool inDouble = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' && !inSingle) {
      inDouble = !inDouble;
    } else if (c == '\'' && !inDouble) {
      inSingle = !inSingle;
    } else if (c == '#' && !inSingle && !inDouble && (i == 0 || line[i - 1] == ' ')) {
      return line.substr(0, i);
    }
  }
  return line;
}

std::string readScalar(std::string_view text) {
  return UnquoteScalar(text);
}

// An empty text is written as "" so that it still reads back as an item. The quoted form doubles
// each single quote, so it's becomes 'it''s'.
std::string yamlScalar(std::string_view text) {
  if (text.empty()) return "\"\"";
  bool plain = true;
  for (char c : text) {
    if (!isPlainChar(c)) {
      plain = false;
      break;
    }
  }
  // Surrounding spaces would be trimmed on reading, and a key line that starts with a space
  // is not a key line at all, so such texts are quoted too.
  if (plain && (text.find(": ") != std::string_view::npos || text.starts_with("- ") ||
                text.front() == ' ' || text.back() == ' ')) {
    plain = false;
  }
  // At this point every character is plain and nothing would be read back as key or item syntax,
  // so the text is written bare.
  if (plain) return std::string(text);
  return "'" + ReplaceAll(text, "'", "''") + "'";
}

std::string formatRule(const Rule& rule) {
  // The name and argument are joined with ':' so that parseRule's cut at the first colon splits
  // them apart again. {"min_length","8"} is written as min_length:8, and a rule with no argument
  // is written as its name alone.
  if (rule.Argument.empty()) return yamlScalar(rule.Name);
  return yamlScalar(rule.Name + ":" + rule.Argument);
}

// The item is unquoted first and then cut at its first colon, with both sides trimmed. "pattern:
// a:b" gives name "pattern" and argument "a:b". Text with no colon gives an empty argument.
Rule parseRule(std::string_view item) {
  const std::string text = readScalar(item);
  const std::string_view view = text;
  const std::size_t colon = view.find(':');
  if (colon == std::string_view::npos) return Rule{std::string(TrimSpace(view)), ""};
  return Rule{std::string(TrimSpace(view.substr(0, colon))),
              std::string(TrimSpace(view.substr(colon + 1)))};
}

// Text is split at '\n'. An unindented line ending in ':' opens a key, and a line indented by at
// least two spaces that starts with "- " adds an item to the open key. Any other line, including
// an item that comes before the first key, is skipped without an error.
quillsafe::Result<RuleSet> ParseText(std::string_view text) {
  RuleSet rules;
  std::string current;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line with no trailing newline is still read, and the loop then ends on the empty
    // rest.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    // The limit is checked on the raw line, before a trailing '\r' is removed.
    if (line.size() > kMaxSchemaLine) {
      return Errorf("line {} is longer than {} bytes", lineNumber, kMaxSchemaLine);
    }
    if (line.ends_with('\r')) line.remove_suffix(1);

    const std::string_view content = stripComment(line);
    const std::string_view trimmed = TrimSpace(content);
    if (trimmed.empty()) continue;
    // Indentation is measured on the text left after the comment is stripped, and only leading
    // spaces count.
    const std::size_t indent = indentation(content);

    if (indent == 0 && trimmed.ends_with(':')) {
      current = readScalar(trimmed.substr(0, trimmed.size() - 1));
      // A lone colon names no key: the items under it have nowhere to go.
      if (!current.empty()) rules[current].clear();
      continue;
    }
    if (!current.empty() && indent >= 2 && trimmed.starts_with("- ")) {
      rules[current].push_back(parseRule(TrimSpace(trimmed.substr(2))));
    }
  }
  return rules;
}

// Read errors are returned unchanged. Parse errors are wrapped so that they name the path.
quillsafe::Result<RuleSet> ParseFile(const std::string& path) {
  quillsafe::Result<std::string> text = ReadRegularFile(path);
  if (!text) return text.Err();
  quillsafe::Result<RuleSet> rules = ParseText(*text);
  if (!rules) return Wrapf(rules.Err(), "read schema file {}", path);
  return rules;
}

Error WriteRules(const std::string& path, const RuleSet& rules) {
  // The whole text is built before anything touches the disk, so a key or rule containing a line
  // break fails with no directory or file created.
  std::string out;
  for (const auto& [key, list] : rules) {  // std::map: keys in byte order
    if (Error err = checkWritable(key, "key"); err) return err;
    out += yamlScalar(key);
    out += ":\n";
    for (const Rule& rule : list) {
      const std::string written = formatRule(rule);
      if (Error err = checkWritable(written, "rule"); err) return err;
      out += "  - ";
      out += written;
      out += '\n';
    }
  }

  const std::size_t slash = path.find_last_of('/');
  // Parent directories are made only when the path has a directory part. "/x.yaml" has its slash
  // at 0 and skips this step.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(path.substr(0, slash), 0755); err) return err;
  }
  // An existing file is truncated and rewritten in place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return OsError("open", path, errno);
  Error err = WriteAll(fd, out, path);
  // A close error is reported only when the write succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && !err) err = OsError("close", path, errno);
  return err;
}

}  // namespace quillsafe::validation
