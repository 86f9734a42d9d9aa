// Separates flag arguments from positional ones so that they may be mixed in any order.
#pragma once

#include "base/error.h"
#include "cli/flags.h"

namespace quillsafe::cli {

struct SplitArgs {
  Args Flags;       // flags, each value-taking one followed by its value
  Args Positional;  // everything else, in order
};

// splitFlags walks args once. "--" ends the flags (it is dropped and the rest is positional);
// an empty argument, "-" and anything not starting with "-" is positional; any other argument
// is a flag, named by what follows its leading dashes up to the first "=". A flag takes the
// next argument as its value unless it contains "=", its name is in boolNames, or it is "h" or
// "help". Error (Plain): "flag --env requires a value" (the argument as written) when a
// value-taking flag is last.
Result<SplitArgs> splitFlags(const Args& args, const BoolNames& boolNames);

}  // namespace quillsafe::cli
