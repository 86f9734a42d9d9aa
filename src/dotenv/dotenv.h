// Dotenv files (.env, .env.<environment>): the one reader and writer of the format the
// program exchanges with developers' tools, whose applications read the same files with their
// frameworks' own readers. Keys are normalised to upper-case identifiers when read,
// commented-out assignments are kept apart from plain comments, quoted values may span lines,
// and writing into an existing file keeps everything except the lines of the keys being
// written.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/streams.h"

namespace quillsafe::dotenv {

// Entry is one assignment found in a file.
struct Entry {
  std::string Key;        // normalised by FormatKey
  std::string Value;      // unquoted value
  int Line = 0;           // 1-based line number of the assignment (its first line)
  bool Export = false;    // written as "export KEY=..."
  bool Disabled = false;  // commented out: "# KEY=..."
  int EndLine = 0;        // 1-based number of its last line: Line unless a quoted value spans
                          // several lines
};

// File is a parsed dotenv text: the entries by normalised key (when a key occurs on several
// lines the last occurrence wins, disabled ones included) and every raw line in order, without
// its line feed and without a carriage return before it. A UTF-8 byte order mark that starts
// the text is not part of the first line.
struct File {
  std::map<std::string, Entry> Entries;
  std::vector<std::string> Lines;
};

// Parse reads a whole stream as dotenv text. Lines end at a line feed; a last line without one
// counts; lines of any length are read. Lines that hold no valid assignment are kept in Lines
// and yield no entry; only a failing stream is an error.
//
// A value is unquoted as the line gives it: double quotes with the escapes of Quote (plus
// three-digit octal ones), single quotes literally, either of them followed by nothing or by
// white space and a "#" comment; otherwise the text up to a " #" comment, quotes included. A
// value that opens a quote and does not close it on its line goes on over the following lines
// (joined with line feeds) up to the line whose closing quote ends the value; without such a
// line it is what its first line gives, and the lines after it are read as their own. A
// commented-out assignment is always one line.
Result<File> Parse(Input& in);

// ParseText parses dotenv text held in memory; it cannot fail.
File ParseText(std::string_view text);

// ParseString returns the value of every entry of text that is not disabled, by key.
std::map<std::string, std::string> ParseString(std::string_view text);

struct FormattedKey {
  std::string Key;
  bool Changed = false;  // the key differs from the input with white space trimmed
};

// FormatKey normalises a variable key: letters are upper-cased, digits kept, every run of other
// characters (underscores included) becomes one "_", and a leading digit gets "_" in front
// ("db-host" gives DB_HOST). Errors: "variable key is required" for blank text, "variable key
// must include at least one letter or number", and "use letters, numbers, and underscores"
// when a letter or digit outside ASCII remains ("café").
Result<FormattedKey> FormatKey(std::string_view text);

// FormatValue returns the written form of a value: "" for the empty value, the value itself
// when it holds only A-Z a-z 0-9 - . / : @ _; in single quotes a value holding $ " \ or a
// backtick but no single quote and no control character (U+0000 to U+001F, U+007F), since
// single quotes are where other readers expand and unescape least; otherwise a double-quoted
// literal with the escapes of Quote. Every written value reads back to itself.
std::string FormatValue(std::string_view value);

// Render returns a file with one KEY=value line per key: first the keys of order that are in
// values, each once, then the others in ascending byte order. An empty map gives "\n". Keys
// must already be valid dotenv keys (see validateKey of the layout module). The keys of values
// that are in commented are written commented out, "# KEY=value", so that a file written from
// disabled variables reads back with them still disabled.
std::string Render(const std::map<std::string, std::string>& values,
                   const std::vector<std::string>& order,
                   const std::set<std::string>& commented = {});

// Merge writes values into existing text. With replace, or when existing is blank, it is
// Render. Otherwise the last assignment of each key of values (a commented-out one included),
// all of its lines, is replaced by one line of the key and its new value, keeping an "export "
// prefix; earlier assignments of that key are dropped; every other line stays as it is and where it
// is; keys not in the file are appended in Render's order. Keys of the file that are not in values
// are never removed. Lines are joined with line feeds (carriage returns are not restored) and end
// with one. A key in commented is written as "# " and its assignment ("# export KEY=value" where
// the replaced line had the prefix); any other key is written active, also where it replaces a
// commented-out line.
std::string Merge(std::string_view existing, const std::map<std::string, std::string>& values,
                  const std::vector<std::string>& order, bool replace,
                  const std::set<std::string>& commented = {});

}  // namespace quillsafe::dotenv
