// The deploy command: the choice of target, the local target (a pull of the environment into
// a file with deploy wording) and the identity lines of every deploy report.
#include "app/deploy.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/env_files.h"
#include "app/helpers.h"
#include "app/output.h"
#include "app/runner.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// Every row and option printed here also shows up in shell completion and the manual page, because
// both are read from this help text.
void printDeployHelp(Output& out) {
  out << "Usage: quillsafe deploy [target] [environment] [options]\n\n"
      << "Decrypt an environment into a local .env file or sync it to a supported deployment "
         "provider.\n\n"
      << warn("Targets:") << '\n'
      << "  laravel-forge    Sync Laravel Forge site environment variables\n"
      << "  laravel-vapor    Sync Laravel Vapor environment variables\n"
      << "  laravel-cloud    Sync Laravel Cloud environment variables\n"
      << "  local            Write decrypted values to a local .env file\n\n"
      << warn("Options:") << '\n'
      << "  --env <ENV>       Environment name\n"
      << "  --file <PATH>     Output file (default .env)\n"
      << "  --only <KEYS>     Only include these keys; may be repeated or comma-separated\n"
      << "  --merge           Merge into the existing file instead of replacing it\n"
      << "  --backup          Create a backup before writing\n"
      << "  --dry-run         Show what would be written without changing files\n"
      << "  --json            Print deploy result as JSON\n";
}

}  // namespace

void printDeployDetail(Output& out, std::string_view label, std::string_view value) {
  out << warn(fmt::format("{}:", label)) << ' ' << value << '\n';
}

// The given word is trimmed and lower-cased before it is matched. For example, " Forge " becomes
// "forge" and maps to kDeployForge, "DOTENV" maps to kDeployLocal, and "heroku" gives "".
std::string normalizeDeployTarget(std::string_view given) {
  const std::string word = ToLowerASCII(TrimSpace(given));
  if (word == "local" || word == "dotenv" || word == "env-file") return std::string(kDeployLocal);
  if (word == "forge" || word == "laravel-forge") return std::string(kDeployForge);
  if (word == "vapor" || word == "laravel-vapor") return std::string(kDeployVapor);
  if (word == "cloud" || word == "laravel-cloud") return std::string(kDeployCloud);
  return "";
}

// Both parts are trimmed first. For example, a name of "  " with device id "d1" gives "Unnamed
// device (d1)", and a name of "Ana" with an id of " " gives just "Ana".
std::string deployIdentityDisplay(const store::Repository& repo) {
  std::string name(TrimSpace(repo.Identity.name));
  if (name.empty()) name = "Unnamed device";
  const std::string_view id = TrimSpace(repo.Identity.deviceId);
  if (id.empty()) return name;
  return fmt::format("{} ({})", name, id);
}

// The text is non-empty only when the repository's key path is exactly the credential token
// variable's name, not a file path. The report then shows that name as the Source line.
std::string deployIdentitySource(const store::Repository& repo) {
  return repo.KeyPath() == store::kCredentialTokenVariable
             ? std::string(store::kCredentialTokenVariable)
             : std::string();
}

// The order matters: help first, then an explicit target word, then the manifest's hint. For
// example, "deploy forge staging" goes to Forge with ["staging"]. "deploy staging" is no target
// word, so defaultDeployTarget decides, and the full args are passed on with "staging" left as the
// environment.
Error Runner::runDeploy(const Args& args) {
  if (!args.empty() && isHelpWord(args[0])) {
    printDeployHelp(out_);
    return {};
  }
  // A leading flag can never be a target, so "--env x" falls through to the default target.
  if (!args.empty() && !args[0].starts_with("-")) {
    const std::string target = normalizeDeployTarget(args[0]);
    if (!target.empty()) {
      // The target word is consumed here, so the chosen runner only sees the environment and the
      // flags.
      const Args rest(args.begin() + 1, args.end());
      if (target == kDeployLocal) return runDeployWrite(rest);
      return runDeployProvider(target, rest);
    }
  }
  const std::string target = defaultDeployTarget(args);
  if (!target.empty()) return runDeployProvider(target, args);
  return runDeployWrite(args);
}

// An empty result means the local file write.
std::string Runner::defaultDeployTarget(const Args& args) {
  // Naming a file, or asking to merge or back up, is about a local file whatever the hint.
  if (hasFlag(args, "file") || hasFlag(args, "merge") || hasFlag(args, "backup")) return "";
  Result<store::Repository> repo = store::Open("");
  // A repository that cannot be opened is not an error here: the local write runs and reports its
  // own failure.
  if (!repo) return "";
  const std::string target = normalizeDeployTarget(repo->Manifest.deployTarget);
  // A hint that is unknown or "local" both lead to the local write.
  if (target.empty() || target == kDeployLocal) return "";
  return target;
}

Error Runner::runDeployProvider(std::string_view target, const Args& args) {
  if (target == kDeployCloud) return runDeployCloud(args);
  if (target == kDeployForge) return runDeployForge(args);
  if (target == kDeployVapor) return runDeployVapor(args);
  return Errorf("unknown deploy target {}", Quote(target));
}

Error Runner::runDeployWrite(const Args& args) {
  cli::FlagSet flags("deploy", errOut_);
  EnvPullRequest request;
  cli::Strings only;
  bool merge = false;
  flags.String(&request.environment, "env", "", "Environment name");
  flags.String(&request.file, "file", ".env", "Output file");
  flags.Var(&only, "only", "Only include these keys");
  flags.Bool(&request.dryRun, "dry-run", false, "Do not write the env file");
  flags.Bool(&merge, "merge", false, "Merge into an existing env file instead of replacing it");
  flags.Bool(&request.backup, "backup", false, "Create a backup before writing");
  flags.Bool(&request.json, "json", false, "Print deploy result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"dry-run", "merge", "backup", "json"});
  if (!rest) return rest.Err();
  // At most one positional word is allowed, and it is the environment. An --env flag wins over it.
  if (rest->size() > 1) return Errorf("usage: quillsafe deploy [environment] [options]");
  if (request.environment.empty() && rest->size() == 1) request.environment = (*rest)[0];
  request.only = only.Values;
  // Without --merge, the target file is replaced rather than merged.
  request.replace = !merge;
  // Deploy fixes these pull settings whatever the flags say: no force, no values shown, and no
  // event recorded. deployMode gives the pull the deploy wording.
  request.force = false;
  request.showValues = false;
  request.recordEvent = false;
  request.deployMode = true;
  return pullEnvironmentFile(request);
}

// The Source line is printed only for a non-empty source, that is, for the automation credential.
void Runner::printDeploySuccess(const store::PullResult& result, std::string_view device,
                                std::string_view source) {
  out_ << success("🪶 Quillsafe deploy successful.") << '\n';
  printDeployDetail(out_, "Environment", result.environment);
  printDeployDetail(out_, "File", result.file);
  // The count picks its word form: 1 gives "1 variable", while 0 or 5 give "0 variables" and "5
  // variables".
  printDeployDetail(out_, "Variables",
                    result.written == 1 ? std::string("1 variable")
                                        : fmt::format("{} variables", result.written));
  printDeployDetail(out_, "Device", device);
  if (!source.empty()) printDeployDetail(out_, "Source", source);
}

}  // namespace quillsafe::app
