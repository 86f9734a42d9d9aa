/*
 * Parses printed help back into a HelpText one line at a time, keeping the current section in a
 * local state. Each unindented line either opens a section (usage, flag-set usage, a command or
 * choice listing, options) or is an About paragraph line. Indented lines are read by the current
 * section's row reader. A deeper line that starts no row extends the description of the row read
 * last, through a pointer into the vector just pushed to. A blank line ends the section and the
 * continuation.
 */
#include "cli/help_text.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"

namespace quillsafe::cli {

namespace {

// None ignores indented lines; FlagSet is the "Usage of x:" form; Options is a hand-written
// options heading.
enum class Section { None, Usage, Commands, Choices, Options, FlagSet };

// stripColor drops SGR sequences (ESC [ ... m), which colour headings and names.
std::string stripColor(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    // An escape with no 'm' after it drops the rest of the line. "\x1b[1mName\x1b[0m" gives
    // "Name".
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t end = line.find('m', i + 2);
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    out.push_back(line[i]);
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// splitColumns splits "name  description" at the first run of two or more spaces.
std::pair<std::string, std::string> splitColumns(std::string_view text) {
  // Only the first double space splits, and the description is trimmed: "a  b   c" gives {"a", "b
  // c"}. With no gap, the description is empty.
  const std::size_t gap = text.find("  ");
  if (gap == std::string_view::npos) return {std::string(text), ""};
  return {std::string(TrimSpace(text.substr(0, gap))), std::string(TrimSpace(text.substr(gap)))};
}

void appendText(std::string& to, std::string_view more) {
  more = TrimSpace(more);
  if (more.empty()) return;
  // Pieces are joined with one space, so wrapped lines read as one sentence.
  if (!to.empty()) to.push_back(' ');
  to += more;
}

std::string stripDashes(std::string_view name) {
  while (!name.empty() && name.front() == '-')
    name.remove_prefix(1);
  return std::string(name);
}

void addFlag(HelpText& help, HelpFlag flag) {
  // A nameless flag is dropped, and a repeated name keeps its first row; the check is a linear
  // scan of the flags stored so far.
  if (flag.Name.empty()) return;
  for (const HelpFlag& known : help.Flags) {
    if (known.Name == flag.Name) return;
  }
  help.Flags.push_back(std::move(flag));
}

// readOptionRow reads a hand-written "  --name <VALUE>  description" row.
HelpFlag readOptionRow(std::string_view text) {
  auto [head, description] = splitColumns(text);
  HelpFlag flag;
  // "--env <NAME>  Target" gives Name "env", Value "NAME" (brackets removed), Description
  // "Target". A switch with no space in its head keeps Value empty.
  const std::size_t space = head.find(' ');
  flag.Name = stripDashes(std::string_view(head).substr(0, space));
  if (space != std::string::npos) {
    std::string_view value = TrimSpace(std::string_view(head).substr(space));
    if (value.size() >= 2 && value.front() == '<' && value.back() == '>') {
      value = value.substr(1, value.size() - 2);
    }
    flag.Value = std::string(value);
  }
  flag.Description = std::move(description);
  return flag;
}

// readFlagSetRow reads "  -name value" or "  -x\tdescription" of the flag-set usage.
HelpFlag readFlagSetRow(std::string_view text) {
  HelpFlag flag;
  std::string_view rest = TrimSpace(text);
  // The text before the tab is "-name value", and the text after it is the description: "-o
  // file\tOutput" gives Name "o", Value "file", Description "Output".
  const std::size_t tab = rest.find('\t');
  std::string_view head = rest.substr(0, tab);
  if (tab != std::string_view::npos) flag.Description = std::string(TrimSpace(rest.substr(tab)));
  const std::size_t space = head.find(' ');
  flag.Name = stripDashes(head.substr(0, space));
  if (space != std::string_view::npos) flag.Value = std::string(TrimSpace(head.substr(space)));
  return flag;
}

}  // namespace

HelpText ReadHelpText(std::string_view text) {
  HelpText help;
  Section section = Section::None;
  // Reset on every blank or unindented line and reassigned right after each push to the vector it
  // points into, so it never points at an element moved by that vector's growth.
  std::string* continuation = nullptr;  // the description a deeper-indented line extends
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string line = stripColor(text.substr(0, newline));
    // A last line without a newline empties text and ends the loop.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) {
      section = Section::None;
      continuation = nullptr;
      continue;
    }
    if (line.front() != ' ' && line.front() != '\t') {
      continuation = nullptr;
      // Tested before the generic heading check, because "Usage of x:" also ends with ':'.
      if (trimmed.starts_with("Usage of ") && trimmed.ends_with(':')) {
        section = Section::FlagSet;
      } else if (trimmed.starts_with("Usage:")) {
        section = Section::Usage;
        // Skips the six characters of "Usage:"; text on the same line becomes the first usage
        // line.
        const std::string_view rest = TrimSpace(trimmed.substr(6));
        if (!rest.empty()) help.Usage.emplace_back(rest);
      } else if (trimmed.ends_with(':')) {
        // Lowercased so "Available Commands:" is a command listing and "Global Flags:" an options
        // one. "command" is tested first, so a heading naming both goes to Commands. "Targets:"
        // becomes Choices.
        const std::string heading = lower(trimmed);
        if (heading.find("command") != std::string::npos ||
            heading.find("views") != std::string::npos) {
          section = Section::Commands;
        } else if (heading.find("option") != std::string::npos ||
                   heading.find("flag") != std::string::npos) {
          section = Section::Options;
        } else {
          section = Section::Choices;
        }
      } else {
        // Any other unindented text is a paragraph line and ends the current listing.
        section = Section::None;
        help.About.emplace_back(trimmed);
      }
      continue;
    }

    switch (section) {
      case Section::None:
        break;
      case Section::Usage:
        help.Usage.emplace_back(trimmed);
        break;
      case Section::FlagSet:
        // A flag row has exactly two spaces before its dash; any other indented line, such as the
        // tab-indented description, extends the last flag. After a repeated name, that is the flag
        // stored last.
        if (line.starts_with("  -")) {
          addFlag(help, readFlagSetRow(line));
          continuation = help.Flags.empty() ? nullptr : &help.Flags.back().Description;
        } else if (continuation != nullptr) {
          appendText(*continuation, trimmed);
        }
        break;
      case Section::Options:
        // Rows indented deeper than two spaces, or not starting with a dash, are treated as
        // wrapped description text.
        if (trimmed.front() == '-' && line.starts_with("  -")) {
          addFlag(help, readOptionRow(trimmed));
          continuation = help.Flags.empty() ? nullptr : &help.Flags.back().Description;
        } else if (continuation != nullptr) {
          appendText(*continuation, trimmed);
        }
        break;
      case Section::Commands:
      case Section::Choices: {
        auto [name, description] = splitColumns(trimmed);
        std::vector<HelpEntry>& rows = section == Section::Commands ? help.Commands : help.Choices;
        // A row needs a one-word name, a description, and at most two spaces of indent. "  sync
        // Copy entries" starts a row, while "      continued" is appended to the previous one.
        if (!description.empty() && name.find(' ') == std::string::npos &&
            line.find_first_not_of(' ') <= 2) {
          rows.push_back({std::move(name), std::move(description)});
          continuation = &rows.back().Description;
        } else if (continuation != nullptr) {
          appendText(*continuation, trimmed);
        }
        break;
      }
    }
  }
  return help;
}

}  // namespace quillsafe::cli
