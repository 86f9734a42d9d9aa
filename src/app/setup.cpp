// The setup command: gathers a project name, the first environments and this device's label,
// creates the project store, optionally imports .env into `default`, and offers the AGENTS.md
// guidance and the adoption prompt.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/agent.h"
#include "app/device_name.h"
#include "app/env_files.h"
#include "app/example.h"
#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "domain/json.h"
#include "layout/names.h"
#include "layout/paths.h"
#include "layout/tree.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// Read from the working directory and imported only into kSeedEnvironment.
constexpr std::string_view kSeedFile = ".env";
constexpr std::string_view kExampleFile = ".env.example";
// Both the environment used when no --env is given and the only target of the .env import.
constexpr std::string_view kSeedEnvironment = "default";
// Printed after a successful import, or at the end of the example follow-up.
constexpr std::string_view kNextReview =
    "Next: review with `quillsafe env diff --env default --file .env`.";
// Printed when nothing was imported, whether .env was absent, empty or declined.
constexpr std::string_view kNextAdd =
    "Next: add variables with `quillsafe env push --env default --file .env`.";

struct setupFlags {
  std::string name;
  cli::Strings envs;
  std::string deviceName;
  std::string platform;
  std::string language;
  std::string framework;
  std::string packageManager;
  std::string deployTarget;
  std::string activityMode;
  // Each yes/no pair is checked for conflicts in runSetup; both false leaves the choice to the
  // interactive default.
  bool force = false;
  bool seedDotenv = false;
  bool noSeedDotenv = false;
  bool createExample = false;
  bool noCreateExample = false;
  std::string exampleValues;
  bool agentInstructions = false;
  bool noAgentInstructions = false;
  bool adoptPrompt = false;
  bool noAdoptPrompt = false;
  bool noMetadata = false;
  bool json = false;
};

// The .env file setup may import: its name, the variables and the keys in file order.
struct defaultDotenvSeed {
  std::string file;
  // Variables are keyed by name, while keys keeps the file order for the ordered put.
  std::map<std::string, store::VariablePutInput> variables;
  std::vector<std::string> keys;
};

// pathExists is lstat's answer: false for a missing path, an error for any other failure.
Result<bool> pathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link still counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return OsError("lstat", path, errno);
}

// readDefaultDotenvSeed reads .env in dir; nullopt when it is missing or not a regular file.
// The file is the checkout's: one that links out of the project is refused.
Result<std::optional<defaultDotenvSeed>> readDefaultDotenvSeed(const std::string& dir) {
  const std::string path = layout::JoinPath({dir, kSeedFile});
  struct stat st {};
  // stat follows links, so a link to a regular file passes this type test.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<defaultDotenvSeed>();
    return OsError("stat", path, errno);
  }
  // A directory or other non-regular .env is treated like a missing one and setup goes on without
  // an import.
  if (!S_ISREG(st.st_mode)) return std::optional<defaultDotenvSeed>();
  Result<DotenvInputs> read =
      readDotenvVariableInputsAndKeys(dir, kSeedFile, /*typedByUser=*/false);
  if (!read) return read.Err();
  defaultDotenvSeed seed;
  seed.file = std::string(kSeedFile);
  seed.variables = std::move(read->inputs);
  // order holds the keys in file order, passed on to the ordered put.
  seed.keys = std::move(read->order);
  return std::optional<defaultDotenvSeed>(std::move(seed));
}

std::string plural(std::size_t count) {
  // Only exactly one is singular, so zero reads "0 variables".
  return count == 1 ? "" : "s";
}

// printSetupResult is the report of a finished setup: the banner, the project's files and what
// to do next with .env.
void printSetupResult(Output& out, std::string_view projectName, const store::Repository& repo,
                      const std::optional<defaultDotenvSeed>& seed, bool exampleFollowUp) {
  std::string banner = renderQuillsafeBanner();
  // Trailing newlines of the banner are dropped so exactly one blank line separates it from the
  // 60-dash rule.
  while (!banner.empty() && banner.back() == '\n')
    banner.pop_back();
  out << banner << "\n\n" << std::string(60, '-') << "\n\n";
  out << success(fmt::format("Initialized Quillsafe for {}.", projectName)) << '\n';
  out << warn("Manifest:") << ' ' << repo.ManifestPath << '\n';
  out << warn("Local key:") << ' ' << repo.KeyPath() << '\n';
  // Three cases: values imported, a .env that had no variables, or no seed at all (absent,
  // declined or not considered).
  if (seed && !seed->variables.empty()) {
    out << success(fmt::format("Imported {} variables from {} into default.",
                               seed->variables.size(), seed->file))
        << '\n';
    // The example follow-up ends with this hint itself.
    if (!exampleFollowUp) out << warn(kNextReview) << '\n';
  } else if (seed) {
    out << warn(fmt::format("No variables found in {}.", seed->file)) << '\n'
        << warn(kNextAdd) << '\n';
  } else {
    out << warn(kNextAdd) << '\n';
  }
}

// What the example follow-up wrote: the generated keys and how many kept their imported value.
struct SetupExampleCreation {
  std::string file;
  std::string valueMode;
  std::vector<std::string> keys;
  std::int64_t keptValues = 0;
  std::int64_t blankedValues = 0;
  std::int64_t sensitiveBlanked = 0;  // among blankedValues: a value that was not empty
  bool written = false;
};

// sensitiveBlanked is left out of the JSON; it only shapes the text report.
nlohmann::ordered_json ToJSON(const SetupExampleCreation& created) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["file"] = created.file;
  o["valueMode"] = created.valueMode;
  o["keys"] = created.keys;
  o["keptValues"] = created.keptValues;
  o["blankedValues"] = created.blankedValues;
  o["written"] = created.written;
  return o;
}

// createSetupExample writes .env.example from the default environment and counts, over its keys,
// the imported values it kept and the ones it left blank.
Result<SetupExampleCreation> createSetupExample(std::string_view mode,
                                                const defaultDotenvSeed& seed,
                                                store::Repository& repo) {
  ExampleGenerationResult result;
  Result<std::string> text = generateExampleFile(kExampleFile, {std::string(kSeedEnvironment)},
                                                 false, false, true, mode, repo, result);
  if (!text) return text.Err();
  // The counters start at zero and are filled by the loop below.
  SetupExampleCreation created{result.file, result.valueMode, result.keys, 0, 0, 0, result.written};
  for (const std::string& key : result.keys) {
    auto it = seed.variables.find(key);
    // A key missing from the seed counts as an empty value.
    const std::string value = it == seed.variables.end() ? std::string() : it->second.value;
    // Example: A="x" allowed, B="" and C="secret" not allowed gives keptValues 1, blankedValues 2
    // and sensitiveBlanked 1.
    if (!value.empty() && exampleVariableValueAllowed(key, value, result.valueMode)) {
      ++created.keptValues;
    } else {
      ++created.blankedValues;
      if (!value.empty()) ++created.sensitiveBlanked;
    }
  }
  return created;
}

void printCreatedSetupExample(Output& out, const SetupExampleCreation& created) {
  out << success(fmt::format("Created .env.example with {}.", keyCount(created.keys.size())))
      << '\n';
  // Blanked values whose imported value was empty: 2 blanked minus 1 sensitive gives 1 in the
  // example above.
  const std::int64_t emptyBlanked = created.blankedValues - created.sensitiveBlanked;
  // blank mode reports every blanked value; all mode reports kept, empty and sensitive counts
  // separately; the remaining mode reports kept keys and the whole blankedValues count under the
  // sensitive-looking line.
  if (created.valueMode == kExampleModeBlank) {
    out << warn(fmt::format("Blanked {} value{}.", created.blankedValues,
                            plural(static_cast<std::size_t>(created.blankedValues))))
        << '\n';
  } else if (created.valueMode == kExampleModeAll) {
    out << success(fmt::format("Kept example values for {}.",
                               keyCount(static_cast<std::size_t>(created.keptValues))))
        << '\n';
    if (emptyBlanked > 0) {
      out << warn(fmt::format("Left {} blank because their imported values were empty.",
                              keyCount(static_cast<std::size_t>(emptyBlanked))))
          << '\n';
    }
    // Sensitive-looking values stay out of the committed file in every mode.
    if (created.sensitiveBlanked > 0) {
      out << warn(fmt::format("Blanked {} sensitive-looking value{}.", created.sensitiveBlanked,
                              plural(static_cast<std::size_t>(created.sensitiveBlanked))))
          << '\n';
    }
  } else {
    out << success(fmt::format("Kept example values for {} non-sensitive key{}.",
                               created.keptValues,
                               plural(static_cast<std::size_t>(created.keptValues))))
        << '\n';
    out << warn(fmt::format("Blanked {} sensitive-looking value{}.", created.blankedValues,
                            plural(static_cast<std::size_t>(created.blankedValues))))
        << '\n';
  }
  // The review hint always closes the follow-up, which is why printSetupResult leaves it out when
  // the follow-up is considered.
  out << '\n' << warn(kNextReview) << '\n';
}

}  // namespace

Error Runner::runSetup(const Args& args) {
  cli::FlagSet flags("setup", errOut_);
  setupFlags f;
  flags.String(&f.name, "name", "", "Project name");
  flags.Var(&f.envs, "env", "Initial environment name; may be repeated or comma-separated");
  flags.String(&f.deviceName, "device-name", "", "Device label");
  flags.String(&f.platform, "platform", "", "Device platform label");
  flags.String(&f.language, "language", "", "Project language hint");
  flags.String(&f.framework, "framework", "", "Project framework hint");
  flags.String(&f.packageManager, "package-manager", "", "Project package manager hint");
  flags.String(&f.deployTarget, "deploy-target", "", "Project deployment target hint");
  flags.String(&f.activityMode, "activity-mode", "minimal",
               "Signed activity mode: off, minimal, or full");
  flags.Bool(&f.force, "force", false, "Overwrite an existing Quillsafe manifest");
  flags.Bool(&f.seedDotenv, "seed-dotenv", false,
             "Import values from .env into the default environment");
  flags.Bool(&f.noSeedDotenv, "no-seed-dotenv", false,
             "Do not import values from .env during setup");
  flags.Bool(&f.createExample, "create-example", false, "Create .env.example after importing .env");
  flags.Bool(&f.noCreateExample, "no-create-example", false,
             "Do not create .env.example during setup");
  flags.String(&f.exampleValues, "example-values", "non-sensitive",
               "Example value mode: blank, non-sensitive, or all");
  flags.Bool(&f.agentInstructions, "agent-instructions", false,
             "Add Quillsafe guidance to AGENTS.md");
  flags.Bool(&f.noAgentInstructions, "no-agent-instructions", false,
             "Do not add Quillsafe guidance to AGENTS.md");
  flags.Bool(&f.adoptPrompt, "adopt-prompt", false,
             "Print a Quillsafe adoption prompt after setup");
  flags.Bool(&f.noAdoptPrompt, "no-adopt-prompt", false,
             "Do not print a Quillsafe adoption prompt after setup");
  flags.Bool(&f.noMetadata, "no-metadata", false,
             "Deprecated; metadata prompts are not used by this client");
  flags.Bool(&f.json, "json", false, "Print setup result as JSON");
  // The listed names are the boolean flags of this command.
  Result<Args> rest =
      cli::Parse(flags, args,
                 {"force", "seed-dotenv", "no-seed-dotenv", "create-example", "no-create-example",
                  "agent-instructions", "no-agent-instructions", "adopt-prompt", "no-adopt-prompt",
                  "no-metadata", "json"});
  if (!rest) return rest.Err();

  // Each yes/no pair is refused when both are given, before any question or write.
  if (f.seedDotenv && f.noSeedDotenv) {
    return Errorf("pass --seed-dotenv or --no-seed-dotenv, not both");
  }
  if (f.createExample && f.noCreateExample) {
    return Errorf("pass --create-example or --no-create-example, not both");
  }
  if (f.agentInstructions && f.noAgentInstructions) {
    return Errorf("pass --agent-instructions or --no-agent-instructions, not both");
  }
  if (f.adoptPrompt && f.noAdoptPrompt) {
    return Errorf("pass --adopt-prompt or --no-adopt-prompt, not both");
  }
  // The adoption prompt is plain text and cannot be mixed into a JSON result.
  if (f.json && f.adoptPrompt) {
    return Errorf("pass --adopt-prompt without --json; adoption prompts are plain text output");
  }
  // The example mode is validated before anything is created, so a bad --example-values fails
  // early.
  Result<std::string> exampleMode = normalizeExampleValueMode(f.exampleValues);
  if (!exampleMode) return exampleMode.Err();

  Result<std::string> absolute = layout::AbsPath(".");
  // If the working directory cannot be made absolute, "." is used as it stands.
  const std::string workDir = absolute ? *absolute : std::string(".");
  // Without --force an existing manifest stops setup before any question is asked.
  if (!f.force) {
    Result<bool> initialized = pathExists(layout::manifestPath(workDir));
    if (!initialized) return initialized.Err();
    if (*initialized) {
      return Errorf("Quillsafe is already initialized; pass --force to replace the local manifest");
    }
  }

  Result<std::string> projectName =
      askWithSpacing("Project name", f.name, layout::BaseName(workDir), "name", true);
  if (!projectName) return projectName.Err();

  std::vector<domain::Environment> environments;
  std::vector<std::string> names = f.envs.Values;
  // Without --env the project starts with the default environment only.
  if (names.empty()) names.emplace_back(kSeedEnvironment);
  bool hasDefault = false;
  // Names are trimmed and blank ones skipped; hasDefault records whether default is kept, since
  // the import can only go there.
  for (const std::string& raw : names) {
    const std::string name(TrimSpace(raw));
    if (name.empty()) continue;
    if (name == kSeedEnvironment) hasDefault = true;
    environments.push_back({name, layout::environmentType(name)});
  }

  Result<std::string> deviceName =
      askWithSpacing("Device label", f.deviceName, defaultDeviceName(), "device-name", true);
  if (!deviceName) return deviceName.Err();

  std::optional<defaultDotenvSeed> seed;
  // The import is considered only when not refused, when default exists, and either --seed-dotenv
  // was given or the run is interactive without --json; so --json alone never imports.
  if (!f.noSeedDotenv && hasDefault && (f.seedDotenv || (!f.json && Interactive()))) {
    Result<std::optional<defaultDotenvSeed>> read = readDefaultDotenvSeed(workDir);
    if (!read) return read.Err();
    seed = std::move(*read);
    // With --seed-dotenv there is no confirmation; otherwise a found file is confirmed first,
    // defaulting to yes.
    if (seed && !f.seedDotenv) {
      Result<bool> use = prompts().Confirm(
          "A .env file was detected in this project directory. Use it as the starting values "
          "for the default environment?",
          true);
      if (!use) return use.Err();
      // Declining drops the seed, so neither the import nor the example follow-up happens.
      if (!*use) seed.reset();
    }
  }

  // Progress lines are silenced in JSON mode.
  const ProgressReporter report = progress(!f.json);
  report("Creating project identity and environment keys");
  store::SetupOptions options;
  options.projectName = *projectName;
  options.environments = environments;
  options.deviceName = *deviceName;
  options.devicePlatform = f.platform;
  options.language = f.language;
  options.framework = f.framework;
  options.packageManager = f.packageManager;
  options.deployTarget = f.deployTarget;
  options.activityMode = f.activityMode;
  options.force = f.force;
  // The project store is created in the working directory with the gathered options.
  Result<store::Repository> repo = store::Setup(".", options);
  if (!repo) return repo.Err();

  std::optional<store::PushResult> seeded;
  // A .env without variables creates nothing in default.
  if (seed && !seed->variables.empty()) {
    const std::size_t count = seed->variables.size();
    report(fmt::format("Encrypting {} variable{} from {}", count, plural(count), seed->file));
    store::PutOptions put;
    put.reason = "Seeded from .env during setup";
    // The ordered put stores the variables in the order the .env file lists them.
    Result<store::PushResult> pushed =
        repo->PutVariablesWithMetadataOrdered(kSeedEnvironment, seed->variables, seed->keys, put);
    if (!pushed) return pushed.Err();
    // The file name is recorded on the result so JSON can report seededFrom.file.
    pushed->file = seed->file;
    seeded = std::move(*pushed);
  }

  // The example follow-up is considered only after an import and without an example file.
  bool considerExample = false;
  if (seeded) {
    Result<std::string> examplePath = resolveEnvFileSavePath(repo->Root, kExampleFile);
    if (!examplePath) return examplePath.Err();
    Result<bool> exists = pathExists(*examplePath);
    if (!exists) return exists.Err();
    // An existing .env.example rules the follow-up out; otherwise JSON needs --create-example, and
    // text needs the flag or a terminal.
    considerExample = !*exists && (f.json ? f.createExample : f.createExample || Interactive());
  }

  const std::string agentsPath(kAgentInstructionsPath);
  // In JSON only the flag counts; in text the flag, or a terminal with AGENTS.md lacking its
  // managed block.
  const bool considerAgent =
      f.json ? f.agentInstructions
             : f.agentInstructions ||
                   (Interactive() && !agentInstructionsManagedBlockExists(agentsPath));

  if (f.json) {
    // A std::map sorts the keys, so the JSON fields come out alphabetically: agentInstructions,
    // created, deviceId, example, keyPath and so on.
    std::map<std::string, nlohmann::ordered_json> payload;
    payload["project"] = toOrderedJSON(domain::ToJSON(repo->Manifest));
    payload["manifestPath"] = repo->ManifestPath;
    payload["keyPath"] = repo->KeyPath();
    payload["deviceId"] = repo->DeviceID();
    payload["created"] = true;
    if (seeded) payload["seededFrom"] = toOrderedJSON(store::ToJSON(*seeded));
    // In JSON considerExample already implies --create-example; seed is set whenever seeded is,
    // which considerExample requires.
    if (considerExample && f.createExample) {
      Result<SetupExampleCreation> created = createSetupExample(*exampleMode, *seed, *repo);
      if (!created) return created.Err();
      payload["example"] = ToJSON(*created);
    }
    // With the flag, AGENTS.md is written through writeAgentInstructionsFile rather than
    // runAgentInit, whether or not a managed block already exists.
    if (f.agentInstructions) {
      if (Error err = writeAgentInstructionsFile(agentsPath); err) return err;
      nlohmann::ordered_json written = nlohmann::ordered_json::object();
      written["file"] = agentsPath;
      written["written"] = true;
      payload["agentInstructions"] = std::move(written);
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto& [name, value] : payload)
      out[name] = std::move(value);
    // The JSON result ends setup; the adoption prompt was refused with --json earlier.
    return printJSON(out_, out);
  }

  // Passing considerExample tells the report to leave the review hint to the example follow-up.
  printSetupResult(out_, *projectName, *repo, seed, considerExample);

  // Each follow-up confirmation defaults to yes and is echoed so that it stays visible.
  const auto confirmEchoed = [this](std::string_view question) -> Result<bool> {
    // Each question defaults to yes and its answer is printed back.
    Result<bool> yes = prompts().Confirm(question, true);
    if (!yes) return yes.Err();
    printPromptAnswer(out_, question, *yes ? "Yes" : "No");
    return *yes;
  };

  // finishSetupExample
  if (considerExample) {
    // --no-create-example with a terminal still reaches here and prints the skip message without
    // asking.
    bool create = !f.noCreateExample;
    if (create) out_ << '\n' << warn("No .env.example file was found.") << '\n';
    // With --create-example there is no question.
    if (create && !f.createExample) {
      Result<bool> yes = confirmEchoed(
          "Create .env.example from the imported keys? Sensitive-looking values will be blank.");
      if (!yes) return yes.Err();
      create = *yes;
    }
    if (!create) {
      out_ << warn("Skipped .env.example.") << '\n'
           << warn("You can create one later with `quillsafe example generate`.") << '\n';
    } else {
      Result<SetupExampleCreation> created = createSetupExample(*exampleMode, *seed, *repo);
      if (!created) return created.Err();
      printCreatedSetupExample(out_, *created);
    }
  }

  if (considerAgent) {
    // --no-agent-instructions leads straight to the skip message; --agent-instructions skips the
    // question.
    bool add = !f.noAgentInstructions;
    if (add && !f.agentInstructions) {
      Result<bool> yes =
          confirmEchoed("Add Quillsafe guidance to AGENTS.md for AI coding assistants?");
      if (!yes) return yes.Err();
      add = *yes;
    }
    if (!add) {
      out_ << warn("Skipped AGENTS.md.") << '\n'
           << warn("You can add it later with `quillsafe agent init`.") << '\n';
    } else if (Error err = runAgentInit({}); err) {
      return err;
    }
  }

  // --no-adopt-prompt ends setup with no question.
  if (f.noAdoptPrompt) return {};
  AdoptSelection sections;
  if (!f.adoptPrompt) {
    // Without --adopt-prompt and without a terminal setup ends quietly.
    if (!Interactive()) return {};
    out_ << '\n';
    Result<bool> yes =
        confirmEchoed("Generate a Quillsafe adoption prompt for your AI coding assistant now?");
    if (!yes) return yes.Err();
    if (!*yes) {
      out_ << "You can generate it later with `quillsafe adopt`.\n";
      return {};
    }
  }
  // With a terminal the sections are always chosen interactively, even when --adopt-prompt was
  // given.
  if (Interactive()) {
    Result<AdoptSelection> chosen = promptAdoptSections();
    if (!chosen) return chosen.Err();
    sections = std::move(*chosen);
  } else {
    // Without a terminal each section keeps its default inclusion.
    Result<AdoptSelection> defaults = resolveAdoptSectionSelection(false, "", true, false);
    if (!defaults) return defaults.Err();
    sections = std::move(*defaults);
  }
  // The prompt is printed with whichever sections were selected.
  printAdoptPrompt(out_, sections);
  return {};
}

}  // namespace quillsafe::app
