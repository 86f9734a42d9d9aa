// The text rules of the scanners: ignore patterns, placeholder and code-expression tests, the
// entropy, redaction and digest of a matched text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillsafe::scanner::internal {

// globMatch matches the whole of name against a shell pattern: "*" any run of characters other
// than "/", "?" one such character, bracket classes ("[a-z]", "[^0-9]") and backslash escapes.
// A malformed pattern matches nothing.
bool globMatch(std::string_view pattern, std::string_view name);

// ignored reports whether a path relative to the scan root matches one of the patterns: a
// pattern ending in "/**" covers that directory and everything below it, any pattern covers a
// path it matches whole, and a pattern without "/" also covers a path with one component it
// matches. Leading "./" is dropped from both sides; blank patterns never match.
bool ignored(std::string_view rel, const std::vector<std::string>& patterns);

// placeholder is true for a text that, lower-cased and without surrounding quotes, is empty or
// holds one of the placeholder words (example, changeme, test, token, ...).
bool placeholder(std::string_view text);

// placeholderBody is true for the random part of a vendor-format token that carries no
// randomness: nothing is left once the placeholder words and the filler characters x, 0, *, ".",
// "-" and "_" are taken out. A real key whose random text merely holds such a word is kept.
bool placeholderBody(std::string_view body);

// looksCodeExpression is true for a value holding a bracket or brace, or starting with one of
// the property paths document., window., process., this., event., payload., options.
bool looksCodeExpression(std::string_view value);

// looksCredentialish is true for a value with a letter, a decimal digit and a character that is
// neither (any Unicode letter or digit counts as such).
bool looksCredentialish(std::string_view value);

// shannon is the Shannon entropy in bits per code point, rounded to two decimals.
double shannon(std::string_view text);

// redact keeps the first and last 4 code points of a text longer than 8 and masks the middle
// with at most 24 "*"; shorter texts become all "*".
std::string redact(std::string_view text);

// evidenceDigest is "sha256:" and the hex SHA-256 of the trimmed text ("" for blank text).
std::string evidenceDigest(std::string_view text);

}  // namespace quillsafe::scanner::internal
