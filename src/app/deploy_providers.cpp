// The provider deploy targets (Laravel Cloud, Laravel Forge, Laravel Vapor): one flow for the
// family, a table of what differs, and the sync through each provider's command-line tool.
#include "app/deploy_providers.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/deploy.h"
#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/redacting_writer.h"
#include "app/runner.h"
#include "base/files.h"
#include "base/streams.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cli/flags.h"
#include "dotenv/dotenv.h"
#include "layout/files.h"
#include "layout/paths.h"
#include "platform/process.h"
#include "store/repository.h"

namespace quillsafe::app {

// providerFamily is what differs between the provider targets; the texts are the system's own.
struct providerFamily {
  std::string_view target;    // the canonical target name
  // An empty provider also switches planJSON and printPlan to the shape Vapor uses.
  std::string_view provider;  // the provider's name in the plan document; empty: left out
  // The name of the flag that picks the provider-side target.
  std::string_view targetFlag;
  std::string_view targetFlagText;
  // When true, an empty target flag falls back to the selected Quillsafe environment's name.
  bool targetDefaultsToEnvironment = false;
  // Whether --only is registered. Without it, every variable of the environment is synced.
  bool hasOnly = false;
  std::string_view dryRunText;
  std::string_view jsonText;
  // The error message used when the target is still empty after any default.
  std::string_view targetRequired;
  // The name looked up on PATH.
  std::string_view executable;
  std::string_view notFound;
  std::string_view insideProject;  // {} is the executable's path
  std::string_view isDirectory;    // {} is the executable's path
  std::string_view planHeadline;
  std::string_view successHeadline;
  std::string_view targetLabel;   // the detail line of the provider target
  std::string_view targetMember;  // its member in the plan document
  std::string_view keysMember;    // the member of the key list
  std::string_view description;   // the help's description line
  std::string_view optionLines;   // the help's option lines
  // Performs the transfer once the tool is resolved and the values are gathered.
  Error (*sync)(const providerTool&, const providerSync&) = nullptr;
};

namespace {

// Shown when validVaporName rejects the Vapor target.
constexpr std::string_view kVaporNameRule =
    "Vapor environment name may only contain letters, numbers, dashes, underscores, and dots";

// Cloud sets variables one key at a time through syncCloud, and its target defaults to the
// environment.
const providerFamily kCloud{
    .target = kDeployCloud,
    .provider = "Laravel Cloud",
    .targetFlag = "cloud-env",
    .targetFlagText = "Laravel Cloud environment ID or name",
    .targetDefaultsToEnvironment = true,
    .hasOnly = true,
    .dryRunText = "Show what would sync without invoking Laravel Cloud",
    .jsonText = "Print Laravel Cloud deploy result as JSON",
    .targetRequired = "Laravel Cloud environment is required",
    .executable = "cloud",
    .notFound =
        "Laravel Cloud CLI not found on PATH; install it with `composer global require "
        "laravel/cloud-cli` before running `quillsafe deploy laravel-cloud`",
    .insideProject =
        "refusing to run Laravel Cloud CLI from project path {}; put a trusted Cloud "
        "executable earlier on PATH outside this repository",
    .isDirectory = "Laravel Cloud CLI path {} is a directory",
    .planHeadline = "🪶 Quillsafe Laravel Cloud deploy plan.",
    .successHeadline = "🪶 Quillsafe Laravel Cloud deploy successful.",
    .targetLabel = "Cloud environment",
    .targetMember = "cloudEnvironment",
    .keysMember = "variables",
    .description =
        "Sync decrypted values to Laravel Cloud environment variables using the Laravel Cloud CLI.",
    .optionLines =
        "  --env <ENV>         Quillsafe environment name\n"
        "  --cloud-env <ENV>   Laravel Cloud environment ID or name (defaults to the Quillsafe "
        "environment)\n"
        "  --only <KEYS>       Only include these keys; may be repeated or comma-separated\n"
        "  --dry-run           Show what would sync without invoking Laravel Cloud\n"
        "  --json              Print Laravel Cloud deploy result as JSON\n",
    .sync = syncCloud,
};

// Forge has no default target, so --forge-site must be given. It syncs a whole file through
// syncFile.
const providerFamily kForge{
    .target = kDeployForge,
    .provider = "Laravel Forge",
    .targetFlag = "forge-site",
    .targetFlagText = "Laravel Forge site name",
    .targetDefaultsToEnvironment = false,
    .hasOnly = true,
    .dryRunText = "Show what would sync without invoking Laravel Forge",
    .jsonText = "Print Laravel Forge deploy result as JSON",
    .targetRequired = "Laravel Forge site is required; pass --forge-site <SITE>",
    .executable = "forge",
    .notFound =
        "Laravel Forge CLI not found on PATH; install it with `composer global require "
        "laravel/forge-cli` before running `quillsafe deploy laravel-forge`",
    .insideProject =
        "refusing to run Laravel Forge CLI from project path {}; put a trusted Forge "
        "executable earlier on PATH outside this repository",
    .isDirectory = "Laravel Forge CLI path {} is a directory",
    .planHeadline = "🪶 Quillsafe Laravel Forge deploy plan.",
    .successHeadline = "🪶 Quillsafe Laravel Forge deploy successful.",
    .targetLabel = "Forge site",
    .targetMember = "forgeSite",
    .keysMember = "variables",
    .description =
        "Sync decrypted values to a Laravel Forge site environment file using the "
        "Laravel Forge CLI.",
    .optionLines =
        "  --env <ENV>          Quillsafe environment name\n"
        "  --forge-site <SITE>  Laravel Forge site name\n"
        "  --only <KEYS>        Only include these keys; may be repeated or comma-separated\n"
        "  --dry-run            Show what would sync without invoking Laravel Forge\n"
        "  --json               Print Laravel Forge deploy result as JSON\n",
    .sync = syncForge,
};

// The empty provider leaves target and provider out of the JSON and makes the report print "Env
// vars: <count>". There is no --only here.
const providerFamily kVapor{
    .target = kDeployVapor,
    .provider = "",
    .targetFlag = "vapor-env",
    .targetFlagText = "Laravel Vapor environment name",
    .targetDefaultsToEnvironment = true,
    .hasOnly = false,
    .dryRunText = "Show what would sync without invoking Vapor",
    .jsonText = "Print Vapor deploy result as JSON",
    .targetRequired = "Vapor environment name is required",
    .executable = "vapor",
    .notFound =
        "Vapor CLI not found on PATH; install the Laravel Vapor CLI before running "
        "`quillsafe deploy laravel-vapor`",
    .insideProject =
        "refusing to run Vapor CLI from project path {}; put a trusted Vapor "
        "executable earlier on PATH outside this repository",
    .isDirectory = "Vapor CLI path {} is a directory",
    .planHeadline = "🪶 Quillsafe Vapor deploy plan.",
    .successHeadline = "🪶 Quillsafe Vapor deploy successful.",
    .targetLabel = "Vapor environment",
    .targetMember = "vaporEnvironment",
    .keysMember = "envVars",
    .description = "Sync decrypted values to Laravel Vapor environment variables.",
    .optionLines =
        "  --env <ENV>         Quillsafe environment name\n"
        "  --vapor-env <ENV>   Laravel Vapor environment name (defaults to the "
        "Quillsafe environment)\n"
        "  --dry-run           Show what would sync without invoking Vapor\n"
        "  --json              Print Vapor deploy result as JSON\n",
    .sync = syncVapor,
};

// deployPlan is what a provider deploy shows and prints as JSON; the values stay beside it in
// a providerSync and are never serialised.
struct deployPlan {
  std::string environment;
  // The provider-side target: a Cloud environment, a Forge site or a Vapor environment.
  std::string target;
  bool dryRun = false;
  bool synced = false;
  // Key names in the variable map's ascending order, filtered by --only.
  std::vector<std::string> keys;
  std::string device;
  std::string source;
};

// ordered_json keeps members in insertion order. For Vapor that gives environment,
// vaporEnvironment, dryRun, synced, envVars and device, in that order.
nlohmann::ordered_json planJSON(const providerFamily& family, const deployPlan& plan) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!family.provider.empty()) {
    out["target"] = family.target;
    out["provider"] = family.provider;
  }
  out["environment"] = plan.environment;
  out[std::string(family.targetMember)] = plan.target;
  out["dryRun"] = plan.dryRun;
  out["synced"] = plan.synced;
  out[std::string(family.keysMember)] = plan.keys;
  out["device"] = plan.device;
  if (!plan.source.empty()) out["source"] = plan.source;
  return out;
}

// The same body is used for the dry-run plan and for the success report; only the headline
// differs.
void printPlan(Output& out, const providerFamily& family, const deployPlan& plan,
               std::string_view headline) {
  out << success(headline) << '\n';
  printDeployDetail(out, "Environment", plan.environment);
  printDeployDetail(out, family.targetLabel, plan.target);
  if (family.provider.empty()) {
    printDeployDetail(out, "Env vars", fmt::format("{}", plan.keys.size()));
  } else {
    printDeployDetail(out, "Variables",
                      plan.keys.size() == 1 ? std::string("1 variable")
                                            : fmt::format("{} variables", plan.keys.size()));
  }
  printDeployDetail(out, "Device", plan.device);
  if (!plan.source.empty()) printDeployDetail(out, "Source", plan.source);
}

// Only ASCII letters, digits, '_', '.' and '-' are accepted. For example, "prod.eu-1" passes,
// while "prod env" and "" fail.
bool validVaporName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

// resolveProviderExecutable finds the family's tool on the search path and refuses one that
// the project itself could have planted there.
Result<std::string> resolveProviderExecutable(const providerFamily& family, std::string_view root) {
  Result<std::string> found = platform::LookPath(std::string(family.executable));
  // The lookup's own error is replaced by the family's install hint.
  if (!found) return Errorf("{}", family.notFound);
  // The path is made absolute so that the project check compares absolute paths.
  Result<std::string> path = layout::AbsPath(*found);
  if (!path) return path.Err();
  if (binaryInsideProject(root, *path)) {
    return Errorf("{}", fmt::format(fmt::runtime(family.insideProject), *path));
  }
  // stat follows links, so a link that points to a directory is rejected as a directory too.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return OsError("stat", *path, errno);
  if (S_ISDIR(st.st_mode)) {
    return Errorf("{}", fmt::format(fmt::runtime(family.isDirectory), *path));
  }
  return path;
}

// runTool runs one call of the provider tool: no value on its command line, output and error
// captured together, killed after the tool's time limit, interrupts passed on to it. A failure
// comes back as "<label>: <masked output>", or the run's own failure when there is no output.
Error runTool(const providerTool& tool, std::vector<std::string> args, std::string_view stdinText,
              std::string_view label, std::string_view cliName,
              const std::vector<std::string>& sensitive) {
  platform::ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  // The tool path is argv[0]. The arguments never carry a secret value: Cloud passes the value on
  // stdin, and Forge and Vapor use a file.
  spec.argv.push_back(tool.path);
  for (std::string& arg : args)
    spec.argv.push_back(std::move(arg));
  spec.stdinText = std::string(stdinText);
  spec.captureStdout = true;
  spec.stderrToStdout = true;
  spec.timeout = tool.timeout;
  spec.forwardInterrupts = true;
  Result<platform::ProcessResult> run = platform::RunProcess(spec);
  if (!run) return Wrapf(run.Err(), "{}", label);
  if (run->interrupt != 0) {
    // The user stopped the deploy: the exit status says so, as a shell would report it.
    return Error::New(fmt::format("{}: interrupted", label), ErrorKind::ChildExit,
                      128 + run->interrupt);
  }
  if (run->timedOut) return Errorf("{}: {} timed out", label, cliName);
  // Success needs exit status 0 and no signal.
  if (run->exitStatus == 0 && !run->signaled) return {};
  // Every known value is masked before the tool's output reaches an error message.
  std::string shown = sanitizeCommandOutput(run->stdoutText, sensitive);
  if (shown.empty()) {
    shown = run->signaled ? std::string("killed by a signal")
                          : fmt::format("exit status {}", run->exitStatus);
  }
  return Errorf("{}: {}", label, shown);
}

// ensureEnvironmentFileIsRegular accepts a missing file or anything but a symbolic link or a
// directory, without following links.
Error ensureEnvironmentFileIsRegular(const std::string& path, std::string_view provider) {
  struct stat st {};
  // lstat reports a link as the link itself, so a link to a regular file is still refused.
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing file is accepted. The caller then treats a file that cannot be found as empty.
    if (errno == ENOENT) return {};
    return OsError("lstat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    return Errorf("refusing to use symlinked {} environment file {}", provider, path);
  }
  if (S_ISDIR(st.st_mode)) return Errorf("{} environment file {} is a directory", provider, path);
  return {};
}

// removeOnExit removes the working file on every way out of the sync (also an empty directory
// a tool put in its place); a failure then is ignored, the normal path having removed it
// already and reported its own errors.
class removeOnExit {
 public:
  explicit removeOnExit(std::string path) : path_(std::move(path)) {}
  removeOnExit(const removeOnExit&) = delete;
  removeOnExit& operator=(const removeOnExit&) = delete;
  // When the path is a directory, unlink fails with EISDIR or EPERM depending on the system. rmdir
  // then removes it only if it is empty.
  ~removeOnExit() {
    if (::unlink(path_.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(path_.c_str());
  }

 private:
  std::string path_;
};

// fileSync is what differs between the two providers that take a whole file.
struct fileSync {
  std::string_view provider;  // "Forge", "Vapor": in step labels and file messages
  std::string_view prefix;    // of the working file's name, before the target segment
  // For Forge this is the site made safe by safeTempFileSegment; for Vapor it is the validated
  // name unchanged.
  std::string segment;        // the target as it appears in the file name
  std::vector<std::string> (*args)(std::string_view verb, const std::string& target,
                                   const std::string& file);
};

// Forge takes the file as a third positional word, for example "env:pull mysite /tmp/x.env".
std::vector<std::string> forgeArgs(std::string_view verb, const std::string& site,
                                   const std::string& file) {
  return {std::string(verb), site, file};
}

std::vector<std::string> vaporArgs(std::string_view verb, const std::string& environment,
                                   const std::string& file) {
  // Vapor takes the file as an option, for example "env:push prod --file=/tmp/x.env".
  return {std::string(verb), environment, "--file=" + file};
}

// The steps run in a fixed order: a private empty file, pull the current file, read it, merge the
// selected keys into it, write it, push it, remove it. The file's type is checked again after each
// tool run, because a tool could have replaced it with a link or a directory in the meantime.
Error syncFile(const providerTool& tool, const providerSync& sync, const fileSync& how) {
  const std::string cliName = fmt::format("{} CLI", how.provider);
  // Held back until the working file is gone; a tool running meanwhile still gets them.
  platform::DeferredInterrupts deferred;
  Result<TempFile> created = CreateTempFile(
      providerTempDir(), fmt::format("{}{}-", how.prefix, how.segment), std::string_view(".env"));
  if (!created) return created.Err();
  const std::string path = created->path;
  removeOnExit cleanup(path);
  // The descriptor is closed at once because the tools and WriteFileAtomic reach the file by its
  // path.
  if (::close(created->fd) != 0) return OsError("close", path, errno);

  const std::string pullLabel = fmt::format("pull {} environment", how.provider);
  if (Error err = runTool(tool, how.args("env:pull", sync.target, path), {}, pullLabel, cliName,
                          sync.sensitive);
      err) {
    return err;
  }
  if (Error err = ensureEnvironmentFileIsRegular(path, how.provider); err) return err;
  Result<std::string> pulled = ReadFile(path);
  std::string existing;
  // A file the pull did not leave behind counts as empty text, so the push then carries only the
  // selected keys.
  if (pulled) {
    existing = std::move(*pulled);
  } else if (!pulled.Err().Is(ErrorKind::NotFound)) {
    return pulled.Err();
  }
  const std::string merged = dotenv::Merge(existing, sync.values, sync.keys, false);
  if (Error err = ensureEnvironmentFileIsRegular(path, how.provider); err) return err;
  // Mode 0600 keeps the decrypted values readable by the owner alone while the file exists.
  if (Error err = WriteFileAtomic(path, merged, 0600); err) return err;

  const std::string pushLabel = fmt::format("push {} environment", how.provider);
  if (Error err = runTool(tool, how.args("env:push", sync.target, path), {}, pushLabel, cliName,
                          sync.sensitive);
      err) {
    return err;
  }
  if (Error err = ensureEnvironmentFileIsRegular(path, how.provider); err) return err;
  // ENOENT is tolerated because the push may already have removed the file. Any other failure is
  // reported, and the destructor then tries once more.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return OsError("remove", path, errno);
  return {};
}

}  // namespace

// One tool call is made per key, in key order. The first failure stops the loop, so keys already
// sent stay set. A key missing from values is sent as an empty value.
Error syncCloud(const providerTool& tool, const providerSync& sync) {
  for (const std::string& key : sync.keys) {
    auto it = sync.values.find(key);
    const std::string value = it != sync.values.end() ? it->second : std::string();
    const std::string label = fmt::format("sync Laravel Cloud variable {}", key);
    // A value holding a NUL byte is refused before the tool runs.
    if (value.find('\0') != std::string::npos) {
      return Errorf("{}: value contains a NUL byte", label);
    }
    if (Error err = runTool(tool,
                            {"environment:variables", sync.target, "--json", "--no-interaction",
                             "--action=set", "--key=" + key, "--value-stdin"},
                            value, label, "Cloud CLI", sync.sensitive);
        err) {
      return err;
    }
  }
  return {};
}

// The site name may hold any text, so it is reduced to a file-name segment. For example, "my
// site/app" gives the file-name prefix "quillsafe-forge-my-site-app-".
Error syncForge(const providerTool& tool, const providerSync& sync) {
  return syncFile(tool, sync,
                  {"Forge", "quillsafe-forge-", safeTempFileSegment(sync.target), forgeArgs});
}

Error syncVapor(const providerTool& tool, const providerSync& sync) {
  // With no keys selected, no file is pulled or pushed.
  if (sync.keys.empty()) return {};
  // The name was checked to hold only letters, digits, '_', '.' and '-'.
  return syncFile(tool, sync, {"Vapor", "quillsafe-vapor-", sync.target, vaporArgs});
}

// Values are de-duplicated through the set, and empty values are left out. For example, "ab",
// "abcd", "xy" and "abcd" give "abcd", "ab", "xy".
std::vector<std::string> deploySensitiveValues(
    const std::map<std::string, domain::Variable>& variables) {
  std::set<std::string> distinct;
  for (const auto& entry : variables) {
    if (!entry.second.value.empty()) distinct.insert(entry.second.value);
  }
  std::vector<std::string> out(distinct.begin(), distinct.end());
  // Longest first, so that a value containing another is the one seen whole; the set already
  // put equal lengths in ascending byte order and stable_sort keeps it.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  return out;
}

// Surrounding white space is trimmed before masking. Every occurrence of a listed value becomes
// kProviderMaskText.
std::string sanitizeCommandOutput(std::string_view output, const std::vector<std::string>& values) {
  std::string out;
  redactingWriter writer(
      [&out](std::string_view bytes) {
        out.append(bytes);
        return Error();
      },
      values, kProviderMaskText);
  // The sink cannot fail.
  (void)writer.Write(TrimSpace(output));
  (void)writer.Flush();
  return out;
}

// Each rune becomes one character. An allowed ASCII character is kept, and anything else becomes
// '-', so "é" (2 bytes) gives a single '-'. Leading and trailing '-' and '.' are then cut: "
// Café.x " gives "Caf-.x", and "..." gives "site".
std::string safeTempFileSegment(std::string_view site) {
  std::string out;
  while (!site.empty()) {
    const DecodedRune r = DecodeRune(site);
    const char c = site[0];
    const bool kept = r.size == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                      (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-');
    out.push_back(kept ? c : '-');
    // The step is at least one byte, so a rune of size zero cannot stall the loop.
    site.remove_prefix(std::max<std::size_t>(r.size, 1));
  }
  const std::size_t begin = out.find_first_not_of("-.");
  if (begin == std::string::npos) return "site";
  const std::size_t end = out.find_last_not_of("-.");
  return out.substr(begin, end - begin + 1);
}

// The path is checked twice: once as written, then again with links resolved. That catches a PATH
// entry that reaches into the project through a link, either way round. If either path cannot be
// made absolute or resolved, the answer is false.
bool binaryInsideProject(std::string_view root, std::string_view binary) {
  Result<std::string> absRoot = layout::AbsPath(root);
  Result<std::string> absBinary = layout::AbsPath(binary);
  if (!absRoot || !absBinary) return false;
  if (layout::pathIsInsideDirectory(*absRoot, *absBinary)) return true;
  Result<std::string> realRoot = layout::RealPath(*absRoot);
  Result<std::string> realBinary = layout::RealPath(*absBinary);
  if (!realRoot || !realBinary) return false;
  return layout::pathIsInsideDirectory(*realRoot, *realBinary);
}

std::string providerTempDir() {
  const char* dir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

// Each provider target shares runDeployFamily and differs only in its table.
Error Runner::runDeployCloud(const Args& args) {
  return runDeployFamily(kCloud, args);
}

Error Runner::runDeployForge(const Args& args) {
  return runDeployFamily(kForge, args);
}

Error Runner::runDeployVapor(const Args& args) {
  return runDeployFamily(kVapor, args);
}

// The order of steps matters: help, flags, open repo, select environment, target, Vapor name
// check, protected-environment check, read and filter variables, then either print the dry-run
// plan, or resolve the tool, sync and report.
Error Runner::runDeployFamily(const providerFamily& family, const Args& args) {
  if (!args.empty() && isHelpWord(args[0])) {
    out_ << "Usage: quillsafe deploy " << family.target << " [environment] [options]\n\n"
         << family.description << "\n\n"
         << warn("Options:") << '\n'
         << family.optionLines;
    return {};
  }
  cli::FlagSet flags(fmt::format("deploy {}", family.target), errOut_);
  std::string environmentFlag, targetFlag;
  cli::Strings only;
  bool dryRun = false, json = false;
  flags.String(&environmentFlag, "env", "", "Quillsafe environment name");
  flags.String(&targetFlag, std::string(family.targetFlag), "", std::string(family.targetFlagText));
  if (family.hasOnly) flags.Var(&only, "only", "Only include these keys");
  flags.Bool(&dryRun, "dry-run", false, std::string(family.dryRunText));
  flags.Bool(&json, "json", false, std::string(family.jsonText));
  Result<Args> rest = cli::Parse(flags, args, {"dry-run", "json"});
  if (!rest) return rest.Err();
  if (rest->size() > 1) {
    return Errorf("usage: quillsafe deploy {} [environment] [options]", family.target);
  }
  // --env wins over the positional environment.
  if (environmentFlag.empty() && rest->size() == 1) environmentFlag = (*rest)[0];

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(environmentFlag, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();

  std::string target(TrimSpace(targetFlag));
  // For example, "deploy laravel-cloud staging" with no --cloud-env targets "staging".
  if (target.empty() && family.targetDefaultsToEnvironment) target = *environment;
  if (target.empty()) return Errorf("{}", family.targetRequired);
  // The check runs after the default is applied, so a Quillsafe environment name used as the
  // target must follow the Vapor rule too.
  if (family.target == kDeployVapor && !validVaporName(target)) {
    return Errorf("{}", kVaporNameRule);
  }

  // A dry run skips the protected-environment check; it prints only key names and never runs a
  // tool.
  if (!dryRun) {
    if (Error err = requireProtectedEnvironmentAccess(*environment, "deploy", *repo); err) {
      return err;
    }
  }

  Result<std::map<std::string, domain::Variable>> variables = repo->ReadVariables(*environment);
  if (!variables) return variables.Err();
  // An empty set means no --only was given, so every key is kept.
  const std::set<std::string> wanted(only.Values.begin(), only.Values.end());
  deployPlan plan;
  plan.environment = *environment;
  plan.target = target;
  plan.device = deployIdentityDisplay(*repo);
  plan.source = deployIdentitySource(*repo);
  providerSync sync;
  sync.target = target;
  for (const auto& [key, variable] : *variables) {
    if (!wanted.empty() && wanted.count(key) == 0) continue;
    plan.keys.push_back(key);
    sync.values.emplace(key, variable.value);
  }
  // The same filtered, sorted list drives both the report and the sync.
  sync.keys = plan.keys;

  if (dryRun) {
    plan.dryRun = true;
    if (json) return printJSON(out_, planJSON(family, plan));
    printPlan(out_, family, plan, family.planHeadline);
    return {};
  }

  // The tool is resolved only for a real sync, so a dry run works without it installed.
  Result<std::string> executable = resolveProviderExecutable(family, repo->Root);
  if (!executable) return executable.Err();
  // Every value of the environment, not only those sent: a tool may echo any of them.
  sync.sensitive = deploySensitiveValues(*variables);
  if (Error err = family.sync(providerTool{.path = *executable}, sync); err) return err;

  // synced is set only after the sync returned without error.
  plan.synced = true;
  if (json) return printJSON(out_, planJSON(family, plan));
  printPlan(out_, family, plan, family.successHeadline);
  return {};
}

}  // namespace quillsafe::app
