// Command lines come from scripts and agents: any argument vector must parse or give an error.
// The input is the arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/streams.h"
#include "cli/flags.h"

using namespace quillsafe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cli::Args args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(std::move(current));

  StringOutput errOut;
  cli::FlagSet flags("fuzz", errOut);
  bool json = false;
  bool yes = false;
  std::string env;
  int count = 0;
  long long big = 0;
  cli::Strings only;
  flags.Bool(&json, "json", false, "JSON output");
  flags.Bool(&yes, "assume-yes", false, "Skip questions");
  flags.Bool(&yes, "y", false, "Skip questions");
  flags.String(&env, "env", "", "Environment name");
  flags.Int(&count, "count", 0, "A count");
  flags.Int64(&big, "size", 0, "A size");
  flags.Var(&only, "only", "Only these keys");
  (void)cli::Parse(flags, args, {"json", "assume-yes", "y"});
  return 0;
}
