// Moving whole sets of values between dotenv files and the store: reading a file into store
// inputs, the project-contained save path with its atomic write, and the seed modes of new
// environments. The env commands and setup share these.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dotenv/dotenv.h"
#include "store/repository.h"

namespace quillsafe::app {

// A dotenv file as store inputs: one input per entry (a commented-out assignment is stored
// commented) and the keys ordered by the line of their last assignment.
struct DotenvInputs {
  std::map<std::string, store::VariablePutInput> inputs;
  std::vector<std::string> order;
};

// readDotenvEntries reads and parses a file (file errors unchanged, NotFound when missing).
// path is absolute or relative to root; a file the user did not type (a default or detected
// name) must stay inside the project, and any must be a regular file (layout::readDotenvInput).
Result<dotenv::File> readDotenvEntries(std::string_view root, std::string_view path,
                                       bool typedByUser);
// readDotenvFile is the file's active assignments.
Result<std::map<std::string, std::string>> readDotenvFile(std::string_view root,
                                                          std::string_view path, bool typedByUser);
Result<DotenvInputs> readDotenvVariableInputsAndKeys(std::string_view root, std::string_view path,
                                                     bool typedByUser);

// resolveEnvFileSavePath returns the absolute path to write for a path given relative to the
// project root; it must stay inside the project, not be a symbolic link nor a directory.
Result<std::string> resolveEnvFileSavePath(std::string_view root, std::string_view path);
// writeEnvFileSave replaces path atomically with bytes at mode 0600.
Error writeEnvFileSave(const std::string& path, std::string_view bytes);

// looksSensitiveSeedKey: the upper-cased key holds SECRET, TOKEN, PASSWORD, PRIVATE or KEY.
bool looksSensitiveSeedKey(std::string_view key);
// normalizeSeedMode maps the accepted spellings to all, keys-only or insensitive.
Result<std::string> normalizeSeedMode(std::string_view mode);
// seedModeLabel is the menu label of a normalised mode ("keys only" for keys-only), the mode
// itself when it has none.
std::string seedModeLabel(std::string_view mode);

// What seedEnvironment did: a push result when values were stored, or the number of keys laid
// out without values (-1 when nothing was laid out).
struct SeedResult {
  std::optional<store::PushResult> pushed;
  int laidOut = -1;
};

// One env pull (or deploy write) as the commands ask for it.
struct EnvPullRequest {
  std::string environment;
  std::string file;
  std::vector<std::string> only;
  bool dryRun = false;
  bool replace = false;
  bool backup = true;
  bool force = false;
  bool showValues = false;
  bool json = false;
  bool recordEvent = true;
  bool deployMode = false;
};

// What writeEnvironmentFile produced, with the environment that was chosen.
struct EnvFileWrite {
  std::string environment;
  store::PullOutcome outcome;
  // The deploy identity lines, filled in deploy mode.
  std::string device;
  std::string source;
};

}  // namespace quillsafe::app
