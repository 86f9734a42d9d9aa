// The environment group: dispatch, and moving whole files of values in (push, sync) and out
// (pull) of the encrypted store.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/deploy.h"
#include "app/env_files.h"
#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "app/write_lock.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "domain/json.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// anyValueChanges tells whether pushing inputs would create or change a stored value.
bool anyValueChanges(const std::map<std::string, store::VariablePutInput>& inputs,
                     const std::map<std::string, domain::Variable>& stored) {
  // Returns true at the first input whose key is not stored or whose stored value differs; empty
  // inputs give false. Only the value field is compared.
  for (const auto& [key, input] : inputs) {
    auto it = stored.find(key);
    if (it == stored.end() || it->second.value != input.value) return true;
  }
  return false;
}

}  // namespace

Error Runner::runEnv(const Args& args) {
  // Each row pairs a subcommand word with its help text and the Runner member it dispatches to.
  static constexpr CommandRow kEnvCommands[] = {
      {"list", "Show environments", &Runner::runEnvList},
      {"create", "Add a new environment", &Runner::runEnvCreate},
      {"push", "Store values from an env file", &Runner::runEnvPush},
      {"sync", "Push and remove missing keys", &Runner::runEnvSync},
      {"pull", "Write stored values to an env file", &Runner::runEnvPull},
      {"clean", "Remove local env files from the project root", &Runner::runEnvClean},
      {"run", "Run a command with decrypted environment values", &Runner::runEnvRun},
      {"shell", "Open a shell with decrypted environment values", &Runner::runEnvShell},
      {"diff", "Compare an env file or environment", &Runner::runEnvDiff},
      {"history", "Show signed change history", &Runner::runEnvHistory},
      {"rename", "Rename an environment", &Runner::runEnvRename},
      {"delete", "Remove an environment", &Runner::runEnvDelete},
  };
  // Words of the group that are dispatched but not listed.
  static constexpr CommandRow kEnvHidden[] = {
      {"file", "", &Runner::runEnvFile},
      {"duplicate", "", &Runner::runEnvDuplicate},
      {"layout", "", &Runner::runEnvLayout},
  };
  // Hint words are not commands; they are passed to runGroup with the tables and count as known
  // below, so they never get the unknown-command error.
  static constexpr CommandHint kEnvHints[] = {
      {"copy", "Run `quillsafe env duplicate <source> <target>` to copy an environment."},
      {"validate", "Run `quillsafe validate --env <env>` to check values against schema rules."},
  };
  // A word is known when it is a help word, the name of a listed or hidden row, or a hint word.
  auto known = [&](std::string_view word) {
    if (isHelpWord(word)) return true;
    for (std::span<const CommandRow> table :
         {std::span<const CommandRow>(kEnvCommands), std::span<const CommandRow>(kEnvHidden)}) {
      for (const CommandRow& row : table) {
        if (row.Name == word) return true;
      }
    }
    for (const CommandHint& hint : kEnvHints) {
      if (hint.Word == word) return true;
    }
    return false;
  };
  // Any other word gets the pointer to the group help.
  if (!args.empty() && !known(args[0])) {
    return Errorf("unknown env command {}. Run `quillsafe env --help` for available commands",
                  Quote(args[0]));
  }
  // An empty argument list skips the unknown-word check and comes straight here, as does any known
  // word.
  return runGroup({"env", "Select an environment command",
                   "Usage: quillsafe env <command> [options]", kEnvCommands, kEnvHidden, kEnvHints},
                  args);
}

Error Runner::runEnvPush(const Args& args) {
  return runEnvPushWithMode(args, false);
}

Error Runner::runEnvSync(const Args& args) {
  return runEnvPushWithMode(args, true);
}

// sync only chooses the default of --sync, so `env push --sync` stores and deletes exactly as `env
// sync` does.
Error Runner::runEnvPushWithMode(const Args& args, bool sync) {
  cli::FlagSet flags("env push", errOut_);
  std::string envName;
  std::string file;
  std::string reason;
  bool syncFlag = false;
  bool assumeYes = false;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.String(&file, "file", "", "Path to .env file");
  flags.Bool(&syncFlag, "sync", sync, "Delete stored variables absent from the local file");
  flags.String(&reason, "reason", "", "Reason stored in signed value changes and local events");
  // Both spellings write the same bool, which is read only to skip the text summary; JSON output
  // and the prompts below ignore it.
  flags.Bool(&assumeYes, "assume-yes", false, "Skip summary output");
  flags.Bool(&assumeYes, "y", false, "Skip summary output");
  flags.Bool(&json, "json", false, "Print transfer summary as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"sync", "assume-yes", "y", "json"});
  if (!rest) return rest.Err();

  // The write lock is taken before the store is opened and kept in this local until the function
  // returns, so the read of stored values and the put below happen under it.
  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(envName, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  // Without --file the environment's default file name is used and typedByUser is false, which
  // makes the reader require the file to stay inside the project.
  const std::string fileName = file.empty() ? store::defaultEnvFileName(*environment) : file;
  Result<DotenvInputs> inputs =
      readDotenvVariableInputsAndKeys(repo->Root, fileName, /*typedByUser=*/!file.empty());
  if (!inputs) return inputs.Err();

  // The reason question is only worth asking when something would change.
  bool changed = false;
  // Stored values are read only when the reason prompt could appear: no non-blank --reason, an
  // interactive session and no JSON. Otherwise changed stays false.
  if (TrimSpace(reason).empty() && Interactive() && !json) {
    Result<std::map<std::string, domain::Variable>> stored = repo->ReadVariables(*environment);
    if (!stored) return stored.Err();
    changed = anyValueChanges(inputs->inputs, *stored);
  }
  Result<std::string> finalReason = maybePromptValueChangeReason(reason, json, changed);
  if (!finalReason) return finalReason.Err();

  // The key order from the file, sorted by line, is passed along with the inputs; --sync decides
  // whether stored keys absent from the file are deleted.
  Result<store::PushResult> result = repo->PutVariablesWithMetadataOrdered(
      *environment, inputs->inputs, inputs->order,
      store::PutOptions{.reason = *finalReason, .sync = syncFlag});
  if (!result) return result.Err();
  // The file name is set on the result after the put so the JSON summary names the file that was
  // read.
  result->file = fileName;

  if (json) {
    if (Error err = printJSON(out_, toOrderedJSON(store::ToJSON(*result))); err) return err;
  } else if (!assumeYes) {
    // Example: "staging: 2 created, 1 updated, 0 deleted, 5 unchanged." with the first three
    // counts colored.
    out_ << fmt::format("{}: {}, {}, {}, {} unchanged.", *environment,
                        success(fmt::format("{} created", result->created.size())),
                        warn(fmt::format("{} updated", result->updated.size())),
                        danger(fmt::format("{} deleted", result->deleted.size())),
                        result->unchanged.size())
         << '\n';
  }
  // Runs after the summary in every output mode; the first argument says whether the set of keys
  // changed, the second whether any were deleted.
  return maybePromptGenerateExample(!result->created.empty() || !result->deleted.empty(),
                                    !result->deleted.empty(), json, *repo);
}

// Flags fill an EnvPullRequest directly; recordEvent and deployMode are fixed so this command
// records an event and prints the plain success line, not the deploy one.
Error Runner::runEnvPull(const Args& args) {
  cli::FlagSet flags("env pull", errOut_);
  EnvPullRequest request;
  cli::Strings only;
  bool noBackup = false;
  flags.String(&request.environment, "env", "", "Environment name");
  flags.String(&request.file, "file", "", "Output file");
  flags.Var(&only, "only", "Only include these keys");
  flags.Bool(&request.dryRun, "dry-run", false, "Do not write the env file");
  flags.Bool(&request.replace, "replace", false, "Replace local file instead of merging");
  flags.Bool(&noBackup, "no-backup", false, "Do not create a backup before writing");
  flags.Bool(&request.force, "force", false, "Overwrite local values without prompting");
  flags.Bool(&request.json, "json", false, "Print transfer summary as JSON");
  flags.Bool(&request.showValues, "show-values", false, "Print plaintext values in output");
  Result<Args> rest =
      cli::Parse(flags, args, {"dry-run", "replace", "no-backup", "force", "json", "show-values"});
  if (!rest) return rest.Err();
  request.only = only.Values;
  request.backup = !noBackup;
  request.recordEvent = true;
  request.deployMode = false;
  return pullEnvironmentFile(request);
}

Error Runner::writeEnvironmentFile(const EnvPullRequest& request, EnvFileWrite& written) {
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(request.environment, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  const std::string file =
      request.file.empty() ? store::defaultEnvFileName(*environment) : request.file;
  // A dry run that shows no values decrypts nothing the user gets to see.
  if (!request.dryRun || request.showValues) {
    // The access check names the action "deploy" in deploy mode and "env.pull" otherwise.
    if (Error err = requireProtectedEnvironmentAccess(
            *environment, request.deployMode ? "deploy" : "env.pull", *repo);
        err) {
      return err;
    }
  }
  store::PullOptions options{
      .File = file,
      .Only = request.only,
      .DryRun = request.dryRun,
      .Replace = request.replace,
      .Backup = request.backup,
      .Force = request.force,
      .ShowValue = request.showValues,
      .SkipEvent = !request.recordEvent,
  };
  store::PullOutcome outcome;
  // The environment, outcome and deploy identity are stored into written before the pull's error
  // is returned, so a caller can read them even after a failed pull.
  Error err = repo->Pull(*environment, options, outcome);
  written.environment = *environment;
  written.outcome = std::move(outcome);
  if (request.deployMode) {
    written.device = deployIdentityDisplay(*repo);
    written.source = deployIdentitySource(*repo);
  }
  return err;
}

Error Runner::pullEnvironmentFile(const EnvPullRequest& request) {
  EnvFileWrite written;
  if (Error err = writeEnvironmentFile(request, written); err) return err;
  const store::PullResult& result = written.outcome.result;
  // JSON output takes precedence over the dry-run and success texts, and is printed for dry runs
  // as well.
  if (request.json) return printJSON(out_, toOrderedJSON(store::ToJSON(result)));
  if (result.dryRun) {
    // A dry run with --show-values prints the would-be file content itself; without it only the
    // count and file name appear.
    if (request.showValues) {
      out_ << written.outcome.content;
    } else {
      out_ << warn(fmt::format("Dry run: {} variables would be written to {}.", result.written,
                               result.file))
           << '\n';
    }
    return {};
  }
  if (request.deployMode) {
    printDeploySuccess(result, written.device, written.source);
  } else {
    out_ << success(fmt::format("Wrote {} variables to {}.", result.written, result.file)) << '\n';
  }
  if (!result.backupFile.empty()) out_ << warn("Backup:") << ' ' << result.backupFile << '\n';
  // The cleanup hint needs at least one written variable and a file name starting with ".env":
  // ".env.production" gets it, "config/.env" does not.
  if (result.written > 0 && result.file.starts_with(".env")) {
    out_ << warn("Cleanup:")
         << " Run `quillsafe env clean --dry-run` before committing or after sensitive local "
            "work."
         << '\n';
  }
  return {};
}

}  // namespace quillsafe::app
