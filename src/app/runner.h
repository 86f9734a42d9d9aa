// The command shell: the Runner that holds one process's arguments and streams, picks a
// command group by the first word and turns the outcome into an exit status.
#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/output.h"
#include "base/error.h"
#include "cli/flags.h"
#include "prompt/session.h"

namespace quillsafe::app {

using Args = cli::Args;

class Runner;

// A command handler: a Runner method taking the arguments after its command word.
using Handler = Error (Runner::*)(const Args& args);

// One row of a command table. Row order is the order of menus and help listings; the name is
// also the menu option's value.
struct CommandRow {
  std::string_view Name;
  std::string_view Description;
  Handler Run = nullptr;
};

// A mistaken word and the hint its unknown-command error carries.
struct CommandHint {
  std::string_view Word;
  std::string_view Hint;
};

// A command group with sub-commands, run by Runner::runGroup.
struct CommandGroup {
  std::string_view Words;  // "env", "env file": used in the unknown-command error
  std::string_view Label;  // the menu label when no sub-command is given
  std::string_view Usage;  // the first line of the group help
  std::span<const CommandRow> Commands;
  std::span<const CommandRow> Hidden = {};  // dispatched, but not listed or offered
  std::span<const CommandHint> Hints = {};
};

class Runner {
 public:
  // inFd and outFd are the descriptors behind in and out, or -1 when the streams are not
  // operating-system files. args[0] is the program name as invoked.
  Runner(Args args, std::istream& in, std::ostream& out, std::ostream& errOut, int inFd = -1,
         int outFd = -1);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Run dispatches on the command word; an error is for printRunError.
  Error Run();

  // Interactive is true only when standard input and output are both terminals. Decided on
  // first use and then kept.
  bool Interactive();

 private:
  friend class RunnerTestPeer;  // the unit tests drive runGroup with their own tables

  // Root dispatch and help.
  static std::span<const CommandRow> rootCommands();
  Error dispatch(std::string_view word, const Args& rest);
  void printRootHelp();

  // Shared by every command group (the help / menu / dispatch convention).
  Error runGroup(const CommandGroup& group, const Args& args);
  void printGroupHelp(const CommandGroup& group);
  Result<std::string> selectCommand(std::string_view label, std::span<const CommandRow> table);
  prompt::Session& prompts();
  // progress reports the steps of a long command on errOut when enabled and interactive.
  ProgressReporter progress(bool enabled);

  // Groups not yet part of this build.
  Error unavailable(std::string_view command);

  // setup
  Error runSetup(const Args& args);
  // status
  Error runStatus(const Args& args);
  // adopt
  Error runAdopt(const Args& args);
  // env
  Error runEnv(const Args& args);
  // var
  Error runVar(const Args& args);
  // validate
  Error runValidate(const Args& args);
  // schema
  Error runSchema(const Args& args);
  // review and scan
  Error runReview(const Args& args);
  Error runScan(const Args& args);
  // deploy
  Error runDeploy(const Args& args);
  // example
  Error runExample(const Args& args);
  // hygiene
  Error runHygiene(const Args& args);
  // agent
  Error runAgent(const Args& args);
  // access
  Error runAccess(const Args& args);

  Args args_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& errOut_;
  int inFd_;
  int outFd_;
  std::optional<bool> interactive_;
  std::optional<prompt::Session> prompts_;  // built on the first prompt
};

// NewRunner builds the Runner of one process.
Runner NewRunner(Args args, std::istream& in, std::ostream& out, std::ostream& errOut,
                 int inFd = -1, int outFd = -1);

// Run builds the Runner, runs it and returns the process exit status.
int Run(Args args, std::istream& in, std::ostream& out, std::ostream& errOut, int inFd = -1,
        int outFd = -1);

// printRunError writes at most one line for a failed run to errOut and returns the exit
// status: 130 with "Canceled." for a cancelled prompt, 0 for a flag help request, a child's
// own status for a child exit anywhere in the chain, else 1 with "Error: <message>".
int printRunError(const Error& err, std::ostream& errOut);

// printCommandDescriptions writes the aligned "  name  description" listing of a table.
void printCommandDescriptions(std::ostream& out, std::span<const CommandRow> table);

}  // namespace quillsafe::app
