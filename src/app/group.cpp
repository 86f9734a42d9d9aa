// The convention every command group with sub-commands follows: help when nothing is given
// and the run is not interactive, a menu when it is, help words, exact dispatch, and an
// unknown-command error naming the group.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/helpers.h"
#include "app/output.h"
#include "app/runner.h"
#include "base/color.h"
#include "base/quote.h"
#include "base/streams.h"

namespace quillsafe::app {

void printCommandDescriptions(Output& out, std::span<const CommandRow> table) {
  std::size_t width = 0;
  for (const CommandRow& row : table)
    width = std::max(width, row.Name.size());
  for (const CommandRow& row : table) {
    // Padding is counted on the plain name so that colour codes do not skew the columns.
    out << "  " << Colorize(Color::Green, row.Name) << std::string(width - row.Name.size(), ' ')
        << "  " << row.Description << '\n';
  }
}

Result<std::string> Runner::selectCommand(std::string_view label,
                                          std::span<const CommandRow> table) {
  std::vector<prompt::SelectOption> options;
  options.reserve(table.size());
  for (const CommandRow& row : table) {
    options.push_back({std::string(row.Name), std::string(row.Name), std::string(row.Description)});
  }
  return prompts().SelectOptions(label, options, 0);
}

void Runner::printGroupHelp(const CommandGroup& group) {
  out_ << group.Usage << "\n\n" << warn("Commands:") << '\n';
  printCommandDescriptions(out_, group.Commands);
}

Error Runner::runGroup(const CommandGroup& group, const Args& args) {
  std::string word;
  Args rest;
  if (args.empty()) {
    if (!Interactive()) {
      printGroupHelp(group);
      return {};
    }
    Result<std::string> chosen = selectCommand(group.Label, group.Commands);
    if (!chosen) return chosen.Err();
    word = *chosen;
  } else {
    word = args[0];
    rest.assign(args.begin() + 1, args.end());
  }
  if (isHelpWord(word)) {
    printGroupHelp(group);
    return {};
  }
  for (std::span<const CommandRow> table : {group.Commands, group.Hidden}) {
    for (const CommandRow& row : table) {
      if (row.Name != word) continue;
      if (row.Run == nullptr) return unavailable(fmt::format("{} {}", group.Words, row.Name));
      return (this->*row.Run)(rest);
    }
  }
  for (const CommandHint& h : group.Hints) {
    if (h.Word == word)
      return Errorf("unknown {} command {}. {}", group.Words, Quote(word), h.Hint);
  }
  return Errorf("unknown {} command {}", group.Words, Quote(word));
}

}  // namespace quillsafe::app
