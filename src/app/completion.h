// Shell completion and the manual page, both read from the help the commands print: a row
// added to a command table or a flag added to a command appears in help, completion and the
// manual together.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/streams.h"
#include "cli/flags.h"
#include "cli/help_text.h"

namespace quillsafe::app {

// CommandHelp runs the help of the command named by path ("env", "pull") in this process, on
// string streams, and reads it back.
cli::HelpText CommandHelp(const cli::Args& path);

struct Candidate {
  std::string Word;
  std::string Description;
};

// CompleteWords answers one completion request. words are the words after the program name,
// the last one being the word under the cursor (possibly empty). Sub-commands, argument
// choices and flags come from the help; environment names for an environment flag come from
// the project manifest alone (no identity is opened, nothing is decrypted). An empty answer
// lets the shell fall back to file names.
std::vector<Candidate> CompleteWords(const cli::Args& words);

// CompletionScript is the script of shell ("bash", "zsh" or "fish"); empty for another shell.
std::string_view CompletionScript(std::string_view shell);

// WriteManualPage writes the roff manual page of every command, read from the help.
void WriteManualPage(Output& out, std::string_view version);

}  // namespace quillsafe::app
