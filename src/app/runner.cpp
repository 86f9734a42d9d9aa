/*
 * Maps the first argument to a command handler and turns the outcome into a process exit status.
 * Run fills in a missing program name. Without a command word it prints the root help, or shows a
 * menu of the root rows on a terminal. Otherwise it passes the word and the remaining arguments to
 * dispatch. dispatch handles the version and help words itself, then looks the word up in the
 * listed rows before the hidden ones and calls the matching Runner method. The free Run flushes
 * standard output before printRunError maps the error to a status.
 */
#include "app/runner.h"

#include <utility>

#include "app/helpers.h"
#include "app/output.h"
#include "app/version.h"
#include "base/quote.h"
#include "base/streams.h"
#include "platform/terminal.h"

namespace quillsafe::app {

namespace {

// Printed verbatim under Usage by printRootHelp; it is not built from rootCommands, so a new root
// row does not appear here by itself.
constexpr std::string_view kRootUsage[] = {
    "  quillsafe setup [options]",
    "  quillsafe status [--json]",
    "  quillsafe adopt [options]",
    "  quillsafe env <command> [options]",
    "  quillsafe var <command> [options]",
    "  quillsafe validate [options]",
    "  quillsafe schema <command> [options]",
    "  quillsafe review [paths...] [options]",
    "  quillsafe deploy [environment] [options]",
    "  quillsafe example <command> [options]",
    "  quillsafe hygiene [command] [options]",
    "  quillsafe agent <command> [options]",
    "  quillsafe access <command> [options]",
};

// Words people reach for from other tools, and where this one does that job.
constexpr CommandHint kRootHints[] = {
    {"project",
     "Run `quillsafe status` to inspect the current project or `quillsafe setup` to initialize "
     "one."},
    {"copy", "Run `quillsafe env duplicate <source> <target>` to copy an environment."},
    {"login",
     "Quillsafe is local-first and does not use login; run `quillsafe setup` inside a project."},
    {"logout",
     "Quillsafe is local-first and does not use logout; run `quillsafe access leave` to remove "
     "this machine's local access."},
};

// Words match exactly, so "login" gets its hint but "Login" falls through to the generic message
// pointing at --help.
Error unknownCommand(std::string_view word) {
  for (const CommandHint& h : kRootHints) {
    if (h.Word == word) return Errorf("unknown command {}. {}", Quote(word), h.Hint);
  }
  return Errorf("unknown command {}. Run `quillsafe --help` for available commands", Quote(word));
}

}  // namespace

Runner::Runner(Args args, Input& in, Output& out, Output& errOut, int inFd, int outFd)
    : args_(std::move(args)), in_(in), out_(out), errOut_(errOut), inFd_(inFd), outFd_(outFd) {}

// The terminal check runs once; later calls return the cached answer even if a descriptor changes.
bool Runner::Interactive() {
  if (!interactive_) {
    interactive_ = platform::IsTerminal(inFd_) && platform::IsTerminal(outFd_);
  }
  return *interactive_;
}

// The Session is built on the first prompt, so runs that never ask a question never construct one.
prompt::Session& Runner::prompts() {
  if (!prompts_) prompts_.emplace(in_, out_, inFd_, outFd_);
  return *prompts_;
}

// Bars appear only when the caller asks and the run is interactive; they go to errOut, keeping
// standard output free for piped results.
ProgressReporter Runner::progress(bool enabled) {
  return ProgressReporter(errOut_, enabled && Interactive());
}

// One static table feeds the root menu, the help listing and dispatch, so row order is also the
// menu and help order.
std::span<const CommandRow> Runner::rootCommands() {
  static constexpr CommandRow kRows[] = {
      {"setup", "Initialize .quillsafe for this project", &Runner::runSetup},
      {"status", "Show local project status", &Runner::runStatus},
      {"adopt", "Generate an AI adoption prompt", &Runner::runAdopt},
      {"env", "Manage environments and encrypted values", &Runner::runEnv},
      {"var", "Manage individual variables", &Runner::runVar},
      {"validate", "Check values against schema rules", &Runner::runValidate},
      {"schema", "Manage validation schema files and rules", &Runner::runSchema},
      {"review", "Review ENV state and hard-coded secrets", &Runner::runReview},
      {"deploy", "Write decrypted values for deploy scripts", &Runner::runDeploy},
      {"example", "Generate .env.example from encrypted state and code", &Runner::runExample},
      {"hygiene", "Report stale, unused, and rotation-due secrets", &Runner::runHygiene},
      {"agent", "Print agent guidance", &Runner::runAgent},
      {"access", "Manage devices and access grants", &Runner::runAccess},
  };
  return kRows;
}

Error Runner::Run() {
  // Guarantees args_[0] exists, so empty args behave exactly like a bare "quillsafe".
  if (args_.empty()) args_.emplace_back("quillsafe");
  if (args_.size() == 1) {
    if (!Interactive()) {
      printRootHelp();
      return {};
    }
    std::vector<prompt::SelectOption> options;
    for (const CommandRow& row : rootCommands()) {
      options.push_back(
          {std::string(row.Name), std::string(row.Name), std::string(row.Description)});
    }
    const std::vector<std::string> intro = {"Quillsafe " + accent(currentVersion()),
                                            std::string(prompt::kHelpLine), ""};
    Result<std::string> chosen =
        prompts().SelectOptionsWithIntro(intro, warn("Available commands:"), options, 0);
    if (!chosen) return chosen.Err();
    // The chosen value is the row name, dispatched with no further arguments.
    return dispatch(*chosen, {});
  }
  // For example, ["quillsafe", "env", "push", "--json"] dispatches "env" with ["push", "--json"].
  return dispatch(args_[1], Args(args_.begin() + 2, args_.end()));
}

Error Runner::dispatch(std::string_view word, const Args& rest) {
  // Alternative spellings and the scan command, which the listings leave out.
  static constexpr CommandRow kHidden[] = {
      {"environment", "", &Runner::runEnv},
      {"variable", "", &Runner::runVar},
      {"scan", "", &Runner::runScan},
      {"agents", "", &Runner::runAgent},
      {"device", "", &Runner::runAccess},
      // Shell completion, its engine and the manual page, outside the listed commands.
      {"completion", "", &Runner::runCompletion},
      {"__complete", "", &Runner::runCompleteWords},
      {"__manual", "", &Runner::runManual},
      // git setup (its own help documents it) and the diff and merge drivers it configures.
      {"git", "", &Runner::runGit},
      {"__textconv", "", &Runner::runGitTextconv},
      {"__merge", "", &Runner::runGitMerge},
  };
  // Checked before either table, so no row can take over these words.
  if (word == "version" || word == "-v" || word == "--version") {
    out_ << currentVersion() << '\n';
    return {};
  }
  if (isHelpWord(word)) {
    printRootHelp();
    return {};
  }
  // Listed rows are searched first; a hidden row sharing a listed name would never run.
  for (std::span<const CommandRow> table : {rootCommands(), std::span<const CommandRow>(kHidden)}) {
    for (const CommandRow& row : table) {
      if (row.Name == word) return (this->*row.Run)(rest);
    }
  }
  return unknownCommand(word);
}

void Runner::printRootHelp() {
  out_ << "Quillsafe " << currentVersion() << "\n\n"
       << "Manage server-less encrypted environment secrets with local storage and git.\n\n"
       << warn("Usage:") << '\n';
  for (std::string_view line : kRootUsage)
    out_ << line << '\n';
  out_ << '\n' << warn("Core commands:") << '\n';
  printCommandDescriptions(out_, rootCommands());
}

Error Runner::unavailable(std::string_view command) {
  return Errorf("the {} command is not available in this build", command);
}

Runner NewRunner(Args args, Input& in, Output& out, Output& errOut, int inFd, int outFd) {
  return Runner(std::move(args), in, out, errOut, inFd, outFd);
}

int Run(Args args, Input& in, Output& out, Output& errOut, int inFd, int outFd) {
  Runner runner(std::move(args), in, out, errOut, inFd, outFd);
  Error err = runner.Run();
  // Everything the command printed comes before the error line, also when both streams are
  // the same terminal or file.
  out.flush();
  // A null error means success; only failures reach printRunError.
  if (!err) return 0;
  return printRunError(err, errOut);
}

int printRunError(const Error& err, Output& errOut) {
  if (!err) return 0;
  // Checks run in order: a cancellation first, then a help request, then a child's exit code, then
  // the generic message.
  if (prompt::IsCanceled(err)) {
    errOut << warn("Canceled.") << '\n';
    return 130;
  }
  // A help request already printed its help, so it ends silently with success.
  if (err.Is(ErrorKind::HelpRequested)) return 0;
  if (std::optional<int> code = err.ExitCode()) {
    // A status outside 1..255 would wrap to 0 and report a failed child as success.
    return *code >= 1 && *code <= 255 ? *code : 1;
  }
  errOut << danger("Error:") << ' ' << err.Message() << '\n';
  return 1;
}

}  // namespace quillsafe::app
