// env run and env shell: a command or the user's shell started with an environment's
// decrypted values in its process environment, so that they never touch a file.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/helpers.h"
#include "app/output.h"
#include "app/redacting_writer.h"
#include "app/runner.h"
#include "app/validation_output.h"
#include "base/files.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "domain/json.h"
#include "platform/foreground.h"
#include "presence/presence.h"
#include "prompt/session.h"
#include "store/repository.h"
#include "validation/validation.h"

extern char** environ;

namespace quillsafe::app {

namespace {

constexpr std::string_view kPassthroughVariable = "LERD_PASSTHROUGH_ENV";

// Kept from this process's environment when it is not inherited, each only when set.
constexpr std::array<const char*, 11> kMinimalSystemVariables = {
    "PATH", "HOME", "USER",       "LOGNAME", "SHELL",  "TMPDIR",
    "TEMP", "TMP",  "SystemRoot", "COMSPEC", "PATHEXT"};

constexpr std::array<std::string_view, 15> kRiskyWords = {
    "migrate",    "migration",     "rollback",     "db:wipe",  "db:seed",
    "seed",       "cache:clear",   "config:cache", "optimize", "queue:restart",
    "queue:work", "schedule:work", "deploy",       "release",  "publish"};

constexpr std::array<std::string_view, 13> kComposerPriority = {
    "test",    "pest", "phpunit", "lint",  "pint",    "stan",  "analyse",
    "analyze", "dev",  "start",   "build", "migrate", "deploy"};
constexpr std::array<std::string_view, 10> kComposerHooks = {
    "pre-autoload-dump",         "post-autoload-dump", "post-create-project-cmd",
    "post-root-package-install", "pre-update-cmd",     "post-update-cmd",
    "pre-archive-cmd",           "pre-install-cmd",    "post-archive-cmd",
    "post-install-cmd"};
constexpr std::array<std::string_view, 11> kPackagePriority = {
    "dev",       "start", "serve",   "build",   "test",  "lint",
    "typecheck", "check", "preview", "migrate", "deploy"};
constexpr std::array<std::string_view, 8> kMakePriority = {"test",  "lint",  "build",   "dev",
                                                           "serve", "start", "migrate", "deploy"};

constexpr std::size_t kMaxSuggestions = 12;
constexpr std::string_view kCustomCommand = "Custom command";
constexpr std::string_view kCommandQuestion = "Command to run";

constexpr std::string_view kRunUsage =
    "usage: quillsafe env run --env <ENV> [options] -- <command> [args...]";
constexpr std::string_view kShellUsage = "usage: quillsafe env shell --env <ENV> [options]";

void printEnvRunHelp(Output& out, bool shell) {
  if (shell) {
    out << "Usage: quillsafe env shell --env <ENV> [options]\n\n"
        << "Open a shell with decrypted environment values without writing a .env file.\n\n";
  } else {
    out << "Usage: quillsafe env run --env <ENV> [options] -- <command> [args...]\n\n"
        << "Run a command with decrypted environment values without writing a .env file.\n\n";
  }
  out << warn("Options:") << '\n'
      << "  --env <ENV>       Environment name\n"
      << "  --only <KEYS>     Only inject these keys; may be repeated or comma-separated\n"
      << "  --inherit         Inherit the current process environment (default)\n"
      << "  --no-inherit      Run with only Quillsafe values and minimal system env\n";
  if (!shell) out << "  --mask-output     Redact injected values from child stdout and stderr\n";
  out << "  --strict          Validate injected values and fail when requested keys are missing\n";
}

std::string joinWith(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string environmentType(const store::Repository& repo, std::string_view environment) {
  for (const domain::Environment& env : repo.Environments()) {
    if (env.name == environment) return env.type;
  }
  return "";
}

// What an environment contributes to a run: the injected values, and the requested keys it
// does not hold (sorted).
struct RunValues {
  std::map<std::string, std::string> values;
  std::vector<std::string> missing;
};

// environmentRunValues: with keys, the trimmed distinct keys in ascending order, each stored
// one with its value and each other recorded as missing; without keys, every variable.
RunValues environmentRunValues(const std::map<std::string, domain::Variable>& variables,
                               const std::vector<std::string>& keys) {
  RunValues out;
  if (keys.empty()) {
    for (const auto& [key, variable] : variables)
      out.values.emplace(key, variable.value);
    return out;
  }
  std::set<std::string, std::less<>> wanted;
  for (const std::string& key : keys) {
    std::string_view trimmed = TrimSpace(key);
    if (!trimmed.empty()) wanted.emplace(trimmed);
  }
  for (const std::string& key : wanted) {
    auto it = variables.find(key);
    if (it == variables.end()) {
      out.missing.push_back(key);
    } else {
      out.values.emplace(key, it->second.value);
    }
  }
  return out;
}

// commandEnvironment is the child's whole environment as NAME=value entries sorted by name:
// this process's entries (or only the minimal system variables), without any passthrough
// list of its own, overlaid with the injected values, and the passthrough list naming the
// injected keys.
std::vector<std::string> commandEnvironment(const std::map<std::string, std::string>& injected,
                                            bool inherit) {
  // Views into environ and injected: the entries are copied once, when written out.
  std::map<std::string_view, std::string_view> entries;
  if (inherit) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::size_t eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      entries.insert_or_assign(text.substr(0, eq), text.substr(eq + 1));
    }
  } else {
    for (const char* name : kMinimalSystemVariables) {
      if (const char* value = std::getenv(name); value != nullptr) entries.emplace(name, value);
    }
  }
  entries.erase(kPassthroughVariable);
  std::string passthrough;
  for (const auto& [key, value] : injected) {
    if (key == kPassthroughVariable) continue;
    entries.insert_or_assign(key, value);
    if (!passthrough.empty()) passthrough += ',';
    passthrough += key;
  }
  entries.emplace(kPassthroughVariable, passthrough);

  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& [name, value] : entries) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    out.push_back(std::move(entry));
  }
  return out;
}

// isRiskyRunCommand: the lower-cased text holds a word of a command that changes data or
// deploys.
bool isRiskyRunCommand(std::string_view command) {
  const std::string lower = ToLowerASCII(command);
  return std::any_of(kRiskyWords.begin(), kRiskyWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// defaultEnvShellCommand is the trimmed SHELL, or /bin/sh when that is empty.
std::string defaultEnvShellCommand() {
  const char* shell = std::getenv("SHELL");
  const std::string_view trimmed = TrimSpace(shell != nullptr ? shell : "");
  return trimmed.empty() ? "/bin/sh" : std::string(trimmed);
}

struct envRunCommandSuggestion {
  std::string Command;  // the text shown
  std::vector<std::string> Args;
};

// pathKind: 0 missing, 1 directory, 2 anything else.
int pathKind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 1 : 2;
}

// withPriority puts the names of the priority list first, in the list's order, and the rest
// after them in ascending order. names is sorted and distinct.
template <std::size_t N>
std::vector<std::string> withPriority(const std::set<std::string>& names,
                                      const std::array<std::string_view, N>& priority) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (std::string_view first : priority) {
    if (names.contains(std::string(first))) out.emplace_back(first);
  }
  for (const std::string& name : names) {
    if (std::find(priority.begin(), priority.end(), name) == priority.end()) out.push_back(name);
  }
  return out;
}

// scriptNames reads the names of the scripts object of a composer.json or package.json; a
// missing or unreadable file has none.
std::set<std::string> scriptNames(const std::string& path) {
  std::set<std::string> names;
  Result<std::string> text = ReadFile(path);
  if (!text) return names;
  Result<domain::JSON> tree = domain::ParseJSON(*text);
  if (!tree || tree->type() != domain::JSON::Type::Object) return names;
  const domain::JSON* scripts = tree->Find("scripts");
  if (scripts == nullptr || scripts->type() != domain::JSON::Type::Object) return names;
  for (const domain::JSON::Member& member : scripts->Members()) {
    if (!TrimSpace(member.first).empty()) names.insert(member.first);
  }
  return names;
}

// makeTargets reads the rule targets of Makefile (or makefile when that cannot be read): the
// text before the first colon of a line that does not start with a tab, a space or a dot,
// unless it is empty or holds a space, "=" or "$". Neither a comment ("#"), a pattern rule
// ("%") nor an assignment (":=", "::=") names a target that make could be asked for.
std::set<std::string> makeTargets(const std::string& root) {
  std::set<std::string> targets;
  Result<std::string> text = ReadFile(root + "/Makefile");
  if (!text) text = ReadFile(root + "/makefile");
  if (!text) return targets;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line[0] == '\t' || line[0] == ' ' || line[0] == '.' || line[0] == '#') {
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view after = line.substr(colon + 1);
    if (after.starts_with("=") || after.starts_with(":=")) continue;
    const std::string_view target = TrimSpace(line.substr(0, colon));
    if (target.empty() || target.find_first_of(" =$%") != std::string_view::npos) continue;
    targets.emplace(target);
  }
  return targets;
}

// envRunCommandSuggestions gathers the commands a project's files suggest, in a fixed order,
// drops repeated texts (and, in a production-like environment, risky commands) and keeps at
// most twelve.
std::vector<envRunCommandSuggestion> envRunCommandSuggestions(std::string_view root,
                                                              bool productionLike) {
  std::vector<std::vector<std::string>> gathered;
  const std::string base(root);
  if (pathKind(base + "/artisan") == 2) {
    for (const char* command : {"about", "route:list"})
      gathered.push_back({"php", "artisan", command});
    gathered.push_back({"php", "artisan", "serve", "--no-reload"});
    gathered.push_back({"php", "artisan", "migrate"});
    gathered.push_back({"php", "artisan", "queue:work"});
  }
  if (pathKind(base + "/bin/console") != 0) {
    for (const char* command : {"about", "debug:router", "doctrine:migrations:migrate"}) {
      gathered.push_back({"php", "bin/console", command});
    }
  }
  std::set<std::string> composer = scriptNames(base + "/composer.json");
  for (std::string_view hook : kComposerHooks)
    composer.erase(std::string(hook));
  for (const std::string& name : withPriority(composer, kComposerPriority))
    gathered.push_back({"composer", name});
  for (const std::string& name :
       withPriority(scriptNames(base + "/package.json"), kPackagePriority))
    gathered.push_back({"npm", "run", name});
  if (pathKind(base + "/go.mod") != 0) gathered.push_back({"go", "test", "./..."});
  for (const std::string& target : withPriority(makeTargets(base), kMakePriority))
    gathered.push_back({"make", target});

  std::vector<envRunCommandSuggestion> out;
  std::set<std::string, std::less<>> seen;
  for (std::vector<std::string>& args : gathered) {
    if (out.size() == kMaxSuggestions) break;
    std::string text = joinWith(args, " ");
    if (args.empty() || TrimSpace(text).empty() || seen.contains(text)) continue;
    if (productionLike && isRiskyRunCommand(text)) continue;
    seen.insert(text);
    out.push_back({std::move(text), std::move(args)});
  }
  return out;
}

// parseKeyList splits an answer at commas, trims the pieces and drops empty and repeated ones.
std::vector<std::string> parseKeyList(std::string_view text) {
  std::vector<std::string> keys;
  std::set<std::string, std::less<>> seen;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = TrimSpace(text.substr(0, comma));
    if (!piece.empty() && !seen.contains(piece)) {
      seen.emplace(piece);
      keys.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return keys;
}

// The flags env run and env shell share; shell has no masking.
struct RunFlags {
  std::string environment;
  cli::Strings only;
  bool inherit = true;
  bool noInherit = false;
  bool mask = false;
  bool strict = false;
};

Result<Args> parseRunFlags(cli::FlagSet& flags, const Args& args, RunFlags& f, bool shell) {
  flags.String(&f.environment, "env", "", "Environment name");
  flags.Var(&f.only, "only", "Only inject these keys; may be repeated or comma-separated");
  flags.Bool(&f.inherit, "inherit", true, "Inherit the current process environment");
  flags.Bool(&f.noInherit, "no-inherit", false,
             "Run with only Quillsafe values and minimal system env");
  if (!shell) {
    flags.Bool(&f.mask, "mask-output", false,
               "Redact injected values from child stdout and stderr");
  }
  flags.Bool(&f.strict, "strict", false,
             "Validate injected values and fail when requested keys are missing");
  cli::BoolNames boolNames = {"inherit", "no-inherit", "strict"};
  if (!shell) boolNames.insert("mask-output");
  Result<Args> rest = cli::Parse(flags, args, boolNames);
  if (!rest) return rest.Err();
  // Only what was parsed as a flag counts: the command's own arguments may look alike.
  if (flags.Changed("inherit") && flags.Changed("no-inherit")) {
    return Errorf("pass either --inherit or --no-inherit, not both");
  }
  return rest;
}

}  // namespace

Error Runner::runEnvRun(const Args& args) {
  if (!args.empty() && isHelpWord(args[0])) {
    printEnvRunHelp(out_, false);
    return {};
  }
  cli::FlagSet flags("env run", errOut_);
  RunFlags f;
  Result<Args> command = parseRunFlags(flags, args, f, false);
  if (!command) return command.Err();

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(f.environment, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  if (Error err = requireProtectedEnvironmentAccess(*environment, "env.run", *repo); err) {
    return err;
  }

  std::vector<std::string> keys = f.only.Values;
  // The key question needs the variables; the run then uses the same read.
  std::optional<std::map<std::string, domain::Variable>> variables;
  if (command->empty()) {
    if (!Interactive()) return Errorf("{}", kRunUsage);
    const bool productionLike =
        presence::isProductionLikeEnvironment(*environment, environmentType(*repo, *environment));
    Result<std::vector<std::string>> asked =
        askEnvRunCommand(*environment, productionLike, repo->Root);
    if (!asked) return asked.Err();
    *command = std::move(*asked);
    if (!flags.Changed("only")) {
      Result<std::map<std::string, domain::Variable>> read = repo->ReadVariables(*environment);
      if (!read) return read.Err();
      variables = std::move(*read);
      Result<std::vector<std::string>> chosen = askEnvRunOnly(*variables);
      if (!chosen) return chosen.Err();
      keys = std::move(*chosen);
    }
    if (!flags.Changed("strict")) {
      Result<bool> yes = askEnvRunOption("Validate before running?", false);
      if (!yes) return yes.Err();
      f.strict = *yes;
    }
    if (!flags.Changed("mask-output")) {
      Result<bool> yes = askEnvRunOption("Mask command output?", true);
      if (!yes) return yes.Err();
      f.mask = *yes;
    }
    if (!flags.Changed("inherit") && !flags.Changed("no-inherit")) {
      Result<bool> yes = askEnvRunOption("Inherit current shell environment?", true);
      if (!yes) return yes.Err();
      f.inherit = *yes;
    }
  }
  const bool inherit = f.inherit && !f.noInherit;
  if (!variables) {
    return runCommandWithEnvironment(*environment, keys, inherit, f.mask, f.strict, *command,
                                     *repo);
  }
  return runWithVariables(*environment, *variables, keys, inherit, f.mask, f.strict, *command,
                          *repo);
}

Error Runner::runEnvShell(const Args& args) {
  if (!args.empty() && isHelpWord(args[0])) {
    printEnvRunHelp(out_, true);
    return {};
  }
  cli::FlagSet flags("env shell", errOut_);
  RunFlags f;
  Result<Args> rest = parseRunFlags(flags, args, f, true);
  if (!rest) return rest.Err();
  if (!rest->empty()) return Errorf("{}", kShellUsage);

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(f.environment, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  if (Error err = requireProtectedEnvironmentAccess(*environment, "env.run", *repo); err) {
    return err;
  }
  return runCommandWithEnvironment(*environment, f.only.Values, f.inherit && !f.noInherit, false,
                                   f.strict, {defaultEnvShellCommand()}, *repo);
}

Error Runner::runCommandWithEnvironment(std::string_view environment,
                                        const std::vector<std::string>& keys, bool inherit,
                                        bool mask, bool strict,
                                        const std::vector<std::string>& command,
                                        store::Repository& repo) {
  Result<std::map<std::string, domain::Variable>> variables = repo.ReadVariables(environment);
  if (!variables) return variables.Err();
  return runWithVariables(environment, *variables, keys, inherit, mask, strict, command, repo);
}

Error Runner::runWithVariables(std::string_view environment,
                               const std::map<std::string, domain::Variable>& variables,
                               const std::vector<std::string>& keys, bool inherit, bool mask,
                               bool strict, const std::vector<std::string>& command,
                               store::Repository& repo) {
  RunValues run = environmentRunValues(variables, keys);
  if (strict) {
    if (!run.missing.empty()) {
      const std::string count = run.missing.size() == 1
                                    ? std::string("1 key")
                                    : fmt::format("{} keys", run.missing.size());
      return Errorf("missing requested {}: {}", count, joinWith(run.missing, ", "));
    }
    // A different_from rule decrypts the environment it names: a protected one asks for the
    // user's presence first, as validate does.
    Result<std::vector<std::string>> referenced =
        validation::ReferencedEnvironments(repo.Root, environment);
    if (!referenced) return referenced.Err();
    for (const std::string& other : *referenced) {
      if (Error err = requireProtectedEnvironmentAccess(other, "env.run", repo); err) return err;
    }
    RepositoryVariableReader reader(repo);
    Result<validation::Result> checked =
        validation::Validate(repo.Root, reader, environment, run.values, "");
    if (!checked) return checked.Err();
    if (!checked->Passed) {
      printValidationErrors(out_, *checked);
      return Errorf("strict validation failed");
    }
  }
  std::vector<std::string> maskValues;
  if (mask) maskValues = redactionValues(run.values);
  return runChildCommand(command, commandEnvironment(run.values, inherit), mask, maskValues);
}

Error Runner::runChildCommand(const std::vector<std::string>& command, std::vector<std::string> env,
                              bool mask, const std::vector<std::string>& maskValues) {
  if (command.empty() || command[0].empty()) return Errorf("command is required");
  out_.flush();
  errOut_.flush();

  platform::ForegroundSpec spec;
  spec.argv = command;
  spec.env = std::move(env);
  spec.stdinFd = inFd_;  // -1 (string streams): /dev/null
  // Real descriptors: the runner's output descriptor and this process's standard error.
  const bool descriptors = outFd_ >= 0;
  if (descriptors) spec.stdoutFd = outFd_;

  // Where the child's bytes end up when they are piped: the descriptors themselves (write(2),
  // one thread each), or the runner's string streams, one at a time.
  std::mutex streamsMutex;
  auto streamSink = [&streamsMutex](Output& stream) -> OutputSink {
    return [&streamsMutex, &stream](std::string_view bytes) {
      std::lock_guard<std::mutex> lock(streamsMutex);
      stream.write(bytes);
      stream.flush();
      return stream ? Error() : Errorf("write command output");
    };
  };
  OutputSink toOut, toErr;
  if (descriptors) {
    toOut = [fd = outFd_](std::string_view bytes) {
      return WriteAll(fd, bytes, "standard output");
    };
    toErr = [](std::string_view bytes) { return WriteAll(2, bytes, "standard error"); };
  } else {
    toOut = streamSink(out_);
    toErr = streamSink(errOut_);
  }

  // A stream whose real output failed is not flushed again: that output is gone.
  std::optional<redactingWriter> outWriter, errWriter;
  bool outFailed = false, errFailed = false;
  // What one masking pass lets through is gathered and leaves in one write per chunk read
  // from the child, not one per stretch of text between two masks.
  std::string outBatch, errBatch;
  auto gather = [](std::string& batch) -> OutputSink {
    return [&batch](std::string_view bytes) {
      batch.append(bytes);
      return Error();
    };
  };
  auto release = [](std::string& batch, const OutputSink& sink, Error err) {
    if (!err && !batch.empty()) err = sink(batch);
    batch.clear();
    return err;
  };
  if (mask) {
    outWriter.emplace(gather(outBatch), maskValues);
    errWriter.emplace(gather(errBatch), maskValues);
    spec.stdoutSink = [&](std::string_view bytes) {
      Error err = release(outBatch, toOut, outWriter->Write(bytes));
      outFailed = bool(err);
      return err;
    };
    spec.stderrSink = [&](std::string_view bytes) {
      Error err = release(errBatch, toErr, errWriter->Write(bytes));
      errFailed = bool(err);
      return err;
    };
  } else if (!descriptors) {
    spec.stdoutSink = toOut;
    spec.stderrSink = toErr;
  }

  Result<platform::ForegroundResult> result = platform::RunForeground(spec);
  if (!result) return Wrapf(result.Err(), "run {}", command[0]);

  // Both copies are complete and the child has ended: what the writers hold can go out now.
  Error flushError;
  if (outWriter && !outFailed) flushError = release(outBatch, toOut, outWriter->Flush());
  if (errWriter && !errFailed) {
    Error err = release(errBatch, toErr, errWriter->Flush());
    if (!flushError) flushError = std::move(err);
  }
  if (result->exitStatus != 0) return ChildExitError(result->exitStatus);
  if (result->outputError) return result->outputError;
  return flushError;
}

Result<bool> Runner::askEnvRunOption(std::string_view question, bool defaultYes) {
  Result<bool> yes = prompts().Confirm(question, defaultYes);
  if (!yes) return yes.Err();
  printPromptAnswer(out_, question, *yes ? "Yes" : "No");
  return *yes;
}

Result<std::vector<std::string>> Runner::askEnvRunCommand(std::string_view environment,
                                                          bool productionLike,
                                                          std::string_view root) {
  const std::vector<envRunCommandSuggestion> suggestions =
      envRunCommandSuggestions(root, productionLike);
  if (!suggestions.empty()) {
    // Script names come from the project's files: shown cleaned, run as written.
    std::vector<std::string> items;
    items.reserve(suggestions.size() + 1);
    for (const envRunCommandSuggestion& s : suggestions)
      items.push_back(terminalSafeText(s.Command));
    items.emplace_back(kCustomCommand);
    Result<std::string> choice =
        prompts().SelectWithHelp(prompt::kHelpLine, kCommandQuestion, items, 0);
    if (!choice) return choice.Err();
    printPromptAnswer(out_, kCommandQuestion, *choice);
    for (std::size_t i = 0; i < suggestions.size(); ++i) {
      if (items[i] == *choice) return suggestions[i].Args;
    }
  }
  std::string text;
  for (;;) {
    Result<std::string> answer = prompts().askHighlighted(kCommandQuestion, "", true);
    if (!answer) return answer.Err();
    text = std::string(TrimSpace(*answer));
    if (!text.empty()) break;
    out_ << danger("Command is required.") << '\n';
  }
  if (productionLike && isRiskyRunCommand(text)) {
    Result<std::string> answer =
        prompts().askHighlighted(fmt::format("This command looks risky for {}. Type {} to continue",
                                             environment, environment),
                                 "", false);
    if (!answer) return answer.Err();
    if (*answer != environment) return Errorf("risky command canceled");
  }
  return std::vector<std::string>{"/bin/sh", "-c", text};
}

Result<std::vector<std::string>> Runner::askEnvRunOnly(
    const std::map<std::string, domain::Variable>& variables) {
  if (variables.empty()) return std::vector<std::string>{};
  constexpr std::string_view label = "Inject variables";
  Result<std::string> choice =
      prompts().SelectWithHelp(prompt::kHelpLine, label, {"All variables", "Selected keys"}, 0);
  if (!choice) return choice.Err();
  printPromptAnswer(out_, label, *choice);
  if (*choice != "Selected keys") return std::vector<std::string>{};

  std::vector<std::string> available;
  available.reserve(variables.size());
  for (const auto& entry : variables)
    available.push_back(entry.first);
  out_ << warn("Available keys:") << ' ' << joinWith(available, ", ") << '\n';
  for (;;) {
    Result<std::string> answer =
        prompts().askHighlighted("Variable keys (comma-separated)", "", false);
    if (!answer) return answer.Err();
    std::vector<std::string> keys = parseKeyList(*answer);
    if (!keys.empty()) return keys;
    out_ << danger("Select at least one key.") << '\n';
  }
}

}  // namespace quillsafe::app
