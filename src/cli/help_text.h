// Reading the help a command prints back into its parts: the sub-command listings, the
// argument choices and the flags. Shell completion and the manual page are built from the
// help text itself, so a row or a flag added to a command appears in both with no change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillsafe::cli {

// One "  name  description" row of a listing.
struct HelpEntry {
  std::string Name;
  std::string Description;
};

// One flag: its name without dashes, the value name ("" for a switch) and its description.
struct HelpFlag {
  std::string Name;
  std::string Value;
  std::string Description;
};

struct HelpText {
  std::vector<std::string> Usage;   // the usage lines, without "Usage:"
  std::vector<std::string> About;   // the paragraph lines outside any listing
  std::vector<HelpEntry> Commands;  // rows under a heading naming commands or views
  std::vector<HelpEntry> Choices;   // rows under any other heading (targets, ...)
  std::vector<HelpFlag> Flags;      // "Options:" rows and flag-set usage, in order, once each
};

// ReadHelpText reads help as the commands print it: the group help ("Commands:" listings),
// hand-written "Options:" sections ("  --name <VALUE>  text") and the flag-set usage
// ("Usage of x:" then "  -name value" and a tab-indented text). Colour codes are ignored.
HelpText ReadHelpText(std::string_view text);

}  // namespace quillsafe::cli
