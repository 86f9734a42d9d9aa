/*
 * Splits a command's arguments into flags and positionals in one pass, with takesNoValue deciding
 * whether a flag consumes the next argument.
 */
#include "cli/internal/split.h"

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

namespace quillsafe::cli {

namespace {

bool takesNoValue(std::string_view arg, const BoolNames& boolNames) {
  // "--x=1" carries its own value, so it returns true before any name is checked.
  if (arg.find('=') != std::string_view::npos) return true;
  const std::size_t start = arg.find_first_not_of('-');
  // All leading dashes are stripped, so "-h", "--help" and "---help" all count as help.
  const std::string_view name = start == std::string_view::npos ? "" : arg.substr(start);
  return name == "h" || name == "help" || boolNames.contains(name);
}

}  // namespace

Result<SplitArgs> splitFlags(const Args& args, const BoolNames& boolNames) {
  SplitArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      out.Positional.insert(out.Positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                            args.end());
      break;
    }
    if (arg.empty() || arg[0] != '-' || arg == "-") {
      out.Positional.push_back(arg);
      continue;
    }
    out.Flags.push_back(arg);
    if (takesNoValue(arg, boolNames)) continue;
    if (i + 1 == args.size()) return Errorf("flag {} requires a value", arg);
    // The next argument is taken as written, even when it starts with a dash: "--env -x" makes
    // "-x" the value.
    out.Flags.push_back(args[++i]);
  }
  return out;
}

}  // namespace quillsafe::cli
