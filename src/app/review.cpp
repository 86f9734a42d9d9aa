// The review and scan commands: the change review and the secret scan less what signed
// suppressions cover, printed for people, as CI annotations or as JSON; their suppress
// commands; and the pre-commit hook that runs the staged review.
#include "review/review.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/review_choices.h"
#include "app/runner.h"
#include "app/write_lock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "platform/git.h"
#include "review/change_review.h"
#include "review/scan.h"
#include "review/suppression_labels.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// The mode strings are what resolveReviewCheckMode returns and what reviewProjectChecks compares
// against: "all" runs both the ENV review and the secret scan, while the other two run one each.
constexpr std::string_view kModeAll = "all";
constexpr std::string_view kModeEnv = "env";
constexpr std::string_view kModeSecrets = "secrets";
// These are the only values normalizeReviewFormat returns; "text" is accepted as a spelling of
// human, and --json wins over any --format value.
constexpr std::string_view kFormatHuman = "human";
constexpr std::string_view kFormatJSON = "json";
constexpr std::string_view kFormatGitHub = "github";
// Title of the prompt that selectSuppressionChoice shows when a suppress command runs
// interactively.
constexpr std::string_view kSelectFindingLabel = "Select finding to suppress";

// The first line of a pre-commit hook that this program wrote: an existing hook without it
// belongs to someone else.
constexpr std::string_view kHookMarker = "# quillsafe pre-commit hook";

// The rows name the sub-commands for menus and help; runReview and runScan dispatch them,
// since any other first word runs the report with every argument.
const CommandRow kReviewCommands[] = {
    {"run", "Review ENV state and hard-coded secrets"},
    {"suppress", "Create a signed review finding suppression"},
};

const CommandRow kScanCommands[] = {
    {"run", "Scan project files for hard-coded secrets"},
    {"suppress", "Create a signed scan finding suppression"},
};

// Returns the English plural suffix: "s" for every count except exactly 1, so 0 gives "0 errors",
// 1 gives "1 error" and 2 gives "2 errors".
std::string plural(std::int64_t n) {
  return n == 1 ? "" : "s";
}

// The option list is fixed text, so it has to be kept in step with declareReviewFlags and the
// extra flags runReviewRun registers; runReview prints it when the first argument is a help word.
void printReviewHelp(Output& out) {
  out << "Usage: quillsafe review [paths...] [options]\n"
      << "       quillsafe review run [paths...] [options]\n"
      << "       quillsafe review suppress [options]\n"
      << "       quillsafe review --install-hook [--force]\n\n"
      << "Review encrypted ENV state and hard-coded secrets.\n\n"
      << warn("Commands:") << '\n';
  // Lists the kReviewCommands rows, the same ones the interactive menu in runReview offers.
  printCommandDescriptions(out, kReviewCommands);
  out << '\n'
      << warn("Options:") << '\n'
      << "  --base <REF>        Base git ref (defaults to upstream, origin/main, or HEAD)\n"
      << "  --head <REF>        Head git ref (defaults to HEAD plus local worktree changes)\n"
      << "  --staged            Review only the changes staged for commit\n"
      << "  --env <ENV>         Environment to review; may be repeated or comma-separated\n"
      << "  --all               Run ENV and hard-coded secret checks (default)\n"
      << "  --env-only          Only review encrypted ENV state\n"
      << "  --secrets-only      Only scan for hard-coded secrets\n"
      << "  --ignore <PATTERN>  Secret scan ignore pattern\n"
      << "  --level <LEVEL>     Secret scan level: relaxed, standard, or strict\n"
      << "  --max-size <BYTES>  Secret scan maximum file size in bytes\n"
      << "  --show-values       Print plaintext secret scan findings\n"
      << "  --format <FORMAT>   Output format: human, github, or json\n"
      << "  --json              Print review result as JSON\n"
      << "  --install-hook      Write a git pre-commit hook that runs the staged review\n"
      << "                      and refuses the commit on errors or possible secrets\n"
      << "  --force             With --install-hook, replace a pre-commit hook quillsafe did\n"
      << "                      not write\n";
}

// Printed only when the first word after "review suppress" is a help word; runReviewSuppress
// checks for it before any flag parsing.
void printReviewSuppressHelp(Output& out) {
  out << "Usage: quillsafe review suppress [paths...] [options]\n\n"
      << "Create a signed suppression for a review finding.\n\n"
      << warn("Options:") << '\n'
      << "  --code <CODE>          Finding code to suppress\n"
      << "  --env <ENV>            Environment to review and suppress\n"
      << "  --key <KEY>            Variable key scope\n"
      << "  --path <PATH>          Finding path scope\n"
      << "  --line <N>             Finding line scope\n"
      << "  --column <N>           Finding column scope\n"
      << "  --kind <KIND>          Finding kind scope\n"
      << "  --reason <TEXT>        Suppression reason\n"
      << "  --expires-at <TIME>    Expiration timestamp in RFC3339\n"
      << "  --expires-in <AGE>     Expiration duration, such as 30d\n"
      << "  --base <REF>           Base git ref used while selecting a finding\n"
      << "  --head <REF>           Head git ref used while selecting a finding\n"
      << "  --all                  Select from ENV and hard-coded secret findings\n"
      << "  --env-only             Only select from encrypted ENV findings\n"
      << "  --secrets-only         Only select from hard-coded secret findings\n"
      << "  --ignore <PATTERN>     Secret scan ignore pattern\n"
      << "  --level <LEVEL>        Secret scan level: relaxed, standard, or strict\n"
      << "  --max-size <BYTES>     Secret scan maximum file size in bytes\n"
      << "  --json                 Print suppression as JSON\n";
}

// Printed by runScan when the first argument is a help word; it points users to the review
// command's --secrets-only mode.
void printScanHelp(Output& out) {
  out << "Usage: quillsafe scan [run|suppress] [paths...] [options]\n\n"
      << "Compatibility command for hard-coded secret scanning. Prefer `quillsafe review "
         "--secrets-only`.\n\n"
      << warn("Commands:") << '\n';
  printCommandDescriptions(out, kScanCommands);
  out << '\n'
      << warn("Options:") << '\n'
      << "  --ignore <PATTERN>   Ignore pattern; may be repeated or comma-separated\n"
      << "  --level <LEVEL>      Scan level: relaxed, standard, or strict\n"
      << "  --max-size <BYTES>   Maximum file size in bytes\n"
      << "  --show-values        Print plaintext findings\n"
      << "  --json               Print scan result as JSON\n";
}

// The --code default named here is the same kHardcodedSecretCode that runScanSuppress gives the
// flag.
void printScanSuppressHelp(Output& out) {
  out << "Usage: quillsafe scan suppress [paths...] [options]\n\n"
      << "Create a signed suppression for a scan finding.\n\n"
      << warn("Options:") << '\n'
      << "  --path <PATH>          Finding path scope\n"
      << "  --line <N>             Finding line scope\n"
      << "  --column <N>           Finding column scope\n"
      << "  --kind <KIND>          Finding kind scope\n"
      << "  --key <KEY>            Variable key scope\n"
      << "  --code <CODE>          Finding code to suppress (default hardcoded_secret)\n"
      << "  --reason <TEXT>        Suppression reason\n"
      << "  --expires-at <TIME>    Expiration timestamp in RFC3339\n"
      << "  --expires-in <AGE>     Expiration duration, such as 30d\n"
      << "  --ignore <PATTERN>     Ignore pattern used while selecting a finding\n"
      << "  --level <LEVEL>        Scan level used while selecting a finding\n"
      << "  --max-size <BYTES>     Maximum file size used while selecting a finding\n"
      << "  --json                 Print suppression as JSON\n";
}

// The scan settings every command that scans takes.
struct ScanFlags {
  // Extra ignore patterns, handed to the scan as extraIgnore; the help text says the flag may be
  // repeated or comma-separated.
  cli::Strings ignore;
  // Level and maximum size stay raw text and are passed on unparsed; nothing in this code checks
  // them.
  std::string level;
  std::string maxSize;
  // Stays false unless --show-values was declared and passed; the suppress commands never declare
  // it.
  bool showValues = false;

  // Registers the scan flags on a FlagSet: review switches the help wording to the review
  // command's phrasing, and values decides whether --show-values exists at all (true for both run
  // commands, false for both suppress commands).
  void declare(cli::FlagSet& flags, bool review, bool values) {
    flags.Var(&ignore, "ignore",
              review ? "Secret scan ignore pattern; may be repeated or comma-separated"
                     : "Ignore pattern; may be repeated or comma-separated");
    flags.String(&level, "level", "",
                 review ? "Secret scan level: relaxed, standard, or strict"
                        : "Scan level: relaxed, standard, or strict");
    flags.String(&maxSize, "max-size", "",
                 review ? "Secret scan maximum file size in bytes" : "Maximum file size in bytes");
    if (values) {
      flags.Bool(&showValues, "show-values", false,
                 review ? "Print plaintext secret scan findings" : "Print plaintext findings");
    }
  }

  // Builds the scan options from the flags and the given targets; reviewProjectChecks treats an
  // empty target list as the whole tree.
  review::ProjectScanOptions options(const Args& targets) const {
    review::ProjectScanOptions o;
    o.targets = targets;
    o.level = level;
    o.maxSize = maxSize;
    o.showValues = showValues;
    o.extraIgnore = ignore.Values;
    return o;
  }
};

// What the review command and its suppress command take.
struct ReviewFlags {
  // Git refs as typed; empty means the review picks its defaults, and runReviewRun rejects either
  // one when --staged is set.
  std::string base;
  std::string head;
  // Raw --format text, turned into a known format by normalizeReviewFormat; the json switch
  // overrides it.
  std::string format;
  bool json = false;
  // At most one of the three mode switches may be set; setting none means the "all" mode.
  bool all = false;
  bool envOnly = false;
  bool secretsOnly = false;
  bool staged = false;
  // Every --env value; the review runs on all of them, but the suppress command uses one only when
  // exactly one was given.
  cli::Strings environments;
  ScanFlags scan;
  // The positional arguments left after flag parsing, used as scan targets.
  Args targets;
};

// The switches are counted as integers so that any two of them conflict. For example, --all
// --env-only gives 1+1+0 = 2, which is an error. --all alone and no switch at all both give "all".
Result<std::string> resolveReviewCheckMode(const ReviewFlags& f) {
  if (int(f.all) + int(f.envOnly) + int(f.secretsOnly) > 1) {
    return Errorf("pass only one of --all, --env-only, or --secrets-only");
  }
  if (f.envOnly) return std::string(kModeEnv);
  if (f.secretsOnly) return std::string(kModeSecrets);
  return std::string(kModeAll);
}

// Trims and lowercases the value before matching. For example, " GitHub " becomes "github", "TEXT"
// and "" become "human", and "xml" is an error.
Result<std::string> normalizeReviewFormat(bool json, std::string_view format) {
  if (json) return std::string(kFormatJSON);
  const std::string f = ToLowerASCII(TrimSpace(format));
  if (f.empty() || f == "text" || f == kFormatHuman) return std::string(kFormatHuman);
  if (f == kFormatJSON || f == kFormatGitHub) return f;
  return Errorf("--format must be human, github, or json");
}

// The outcome of the review's checks after suppressions.
struct ReviewChecks {
  // One of the kMode strings, echoed in the JSON output.
  std::string mode;
  // Each optional is set only when its check ran for the chosen mode; the printers and the failure
  // check skip an absent one.
  std::optional<review::Report> env;
  std::optional<review::ProjectScan> secrets;
  // Count of ENV findings removed by applyReviewSuppressions; the scan's own count lives in
  // ProjectScan::suppressed.
  std::int64_t envSuppressed = 0;
};

// Rebuilds Errors and then Warnings, keeping only findings that match no suppression record, and
// returns how many it dropped. For example, with two errors that are both suppressed and one
// warning that is left, it returns 2, Errors is empty and Passed becomes true.
std::int64_t applyReviewSuppressions(const std::vector<domain::SuppressionRecord>& records,
                                     review::Report& report) {
  std::int64_t removed = 0;
  // Looping over pointers to the two lists lets one loop rewrite each list in place.
  for (std::vector<review::Finding>* list : {&report.Errors, &report.Warnings}) {
    std::vector<review::Finding> kept;
    for (review::Finding& f : *list) {
      if (store::matchingSuppressionTarget(records, review::reviewSuppressionTarget(f)) !=
          nullptr) {
        ++removed;
        continue;
      }
      // Moving the finding out is fine because the whole list is replaced by kept right after the
      // loop.
      kept.push_back(std::move(f));
    }
    *list = std::move(kept);
  }
  // Passed has to be recomputed because findings were removed, and it depends on Errors only, so
  // warnings never fail the report.
  report.Passed = report.Errors.empty();
  return removed;
}

// stagedScanTargets are the staged files that still exist: a staged review scans only what the
// commit adds, not the rest of the tree.
Result<Args> stagedScanTargets(const review::Report* report) {
  // Reuses the ENV report's changed files when one exists, so git is not read twice; otherwise, as
  // in the secrets-only mode, it reads the changes against HEAD itself.
  Args targets;
  std::vector<scanner::ChangedFile> files;
  if (report != nullptr) {
    files = report->ChangedFiles;
  } else {
    // Failing to open the project is not an error here: the current directory becomes the git
    // root.
    Result<store::Repository> project = store::OpenProject("");
    const std::string root = project ? project->Root : std::string(".");
    Result<review::ChangeSet> changes = review::ReadGitChanges(root, "HEAD", "", true);
    if (!changes) return changes.Err();
    files = std::move(changes->files);
  }
  for (const scanner::ChangedFile& file : files) {
    // Deleted files have nothing left to scan, so a commit that only deletes files yields an empty
    // list.
    if (file.Status != "deleted") targets.push_back(file.Path);
  }
  return targets;
}

// Runs the checks the mode selects, in order: the ENV review with its suppressions applied here,
// then the secret scan, whose result carries its own suppressed count. The ENV step goes first so
// that a staged scan can reuse its changed-file list.
Result<ReviewChecks> reviewProjectChecks(const ReviewFlags& f, std::string_view mode,
                                         const ProgressReporter& progress) {
  ReviewChecks checks;
  checks.mode = std::string(mode);
  // Wraps the reporter so it can be stored in the options; it captures by reference, which holds
  // because both checks finish before this function returns.
  auto report = [&progress](std::string_view text) { progress(text); };
  if (mode == kModeAll || mode == kModeEnv) {
    review::ReviewOptions options;
    // The review starts from the current directory, and the suppression records are then read from
    // the root that the report resolved.
    options.root = ".";
    options.baseRef = f.base;
    options.headRef = f.head;
    options.staged = f.staged;
    options.environments = f.environments.Values;
    if (progress.Active()) options.progress = report;
    Result<review::Report> reviewed = review::Review(options);
    if (!reviewed) return reviewed.Err();
    Result<store::Repository> repo = store::Open(reviewed->Root);
    if (!repo) return repo.Err();
    Result<std::vector<domain::SuppressionRecord>> records = repo->activeSuppressionRecords();
    if (!records) return records.Err();
    checks.envSuppressed = applyReviewSuppressions(*records, *reviewed);
    checks.env = std::move(*reviewed);
  }
  if (mode == kModeAll || mode == kModeSecrets) {
    Args targets = f.targets;
    // A staged review with no explicit paths scans only the staged files that still exist, not the
    // whole tree.
    if (f.staged && targets.empty()) {
      Result<Args> staged = stagedScanTargets(checks.env ? &*checks.env : nullptr);
      if (!staged) return staged.Err();
      targets = std::move(*staged);
      if (targets.empty()) {
        // Nothing staged that exists: nothing to scan (an empty target list means the tree).
        review::ProjectScan none;
        // An empty result still names a level, the standard one, so the printers and the JSON have
        // one to show.
        none.result.Level = std::string(scanner::kLevelStandard);
        checks.secrets = std::move(none);
        // Returning early is fine because the ENV step, if the mode includes it, has already run.
        return checks;
      }
    }
    review::ProjectScanOptions options = f.scan.options(targets);
    if (progress.Active()) options.progress = report;
    Result<review::ProjectScan> scanned = review::scanProject(options);
    if (!scanned) return scanned.Err();
    checks.secrets = std::move(*scanned);
  }
  return checks;
}

// Shows the plaintext only when it was requested and is present; otherwise it shows the redacted
// form.
std::string scanFindingText(const scanner::Finding& f, bool showValues) {
  return showValues && !f.Value.empty() ? f.Value : f.Redacted;
}

// Prints one line per finding, "path:line:column kind [key] text [confidence]", passing the
// location, kind, key and text through terminalSafeText before printing.
void printScanFindings(Output& out, const std::vector<scanner::Finding>& findings,
                       bool showValues) {
  for (const scanner::Finding& f : findings) {
    const std::string location = fmt::format("{}:{}:{}", f.Path, f.Line, f.Column);
    out << danger(terminalSafeText(location)) << ' ' << terminalSafeText(f.Kind)
        << (f.Key.empty() ? "" : " " + terminalSafeText(f.Key)) << ' '
        << terminalSafeText(scanFindingText(f, showValues)) << " [" << f.Confidence << "]\n";
  }
}

// Shared by the GitHub annotations and the interactive review choices; the key is left out of the
// message when it is empty.
std::string secretMessage(const scanner::Finding& f) {
  if (f.Key.empty())
    return fmt::format("Possible hard-coded secret: {} [{}]", f.Kind, f.Confidence);
  return fmt::format("Possible hard-coded secret: {} {} [{}]", f.Kind, f.Key, f.Confidence);
}

// Emits one error annotation per finding; file, line and column are added only when they are
// known, so a line or column of 0 is left out.
void printScanGitHub(Output& out, const std::vector<scanner::Finding>& findings) {
  for (const scanner::Finding& f : findings) {
    std::vector<std::pair<std::string, std::string>> properties = {
        {"title", "Quillsafe secret scan"}};
    if (!f.Path.empty()) properties.emplace_back("file", f.Path);
    if (f.Line >= 1) properties.emplace_back("line", std::to_string(f.Line));
    if (f.Column > 0) properties.emplace_back("col", std::to_string(f.Column));
    review::printGitHubAnnotation(out, "error", properties, secretMessage(f));
  }
}

// Prints nothing for a count of zero. For example, a count of 2 with what set to "ENV " gives "2
// ENV findings suppressed."; what therefore carries its own trailing space.
void printSuppressedLine(Output& out, std::int64_t count, std::string_view what) {
  if (count <= 0) return;
  out << warn("Suppressed:") << ' '
      << fmt::format("{} {}finding{} suppressed.", count, what, plural(count)) << '\n';
}

// Prints the ENV report, then an env-clean hint if any ENV finding has the code
// plaintext_env_secret, then its suppressed line; after that comes the scan section, separated by
// a blank line when both checks ran.
void printReviewRunHuman(Output& out, const ReviewChecks& checks, bool showValues) {
  if (checks.env) {
    review::PrintHuman(out, *checks.env);
    bool plaintext = false;
    for (const auto* list : {&checks.env->Errors, &checks.env->Warnings}) {
      for (const review::Finding& f : *list) {
        if (f.Code == "plaintext_env_secret") plaintext = true;
      }
    }
    if (plaintext) {
      out << warn("Next:") << '\n'
          << "  Run `quillsafe env clean --dry-run` to review local env files, then `quillsafe "
             "env clean` when safe.\n\n";
    }
    printSuppressedLine(out, checks.envSuppressed, "ENV ");
  }
  if (checks.secrets) {
    if (checks.env) out << '\n';
    out << "Hard-coded secret scan\n";
    const scanner::Result& result = checks.secrets->result;
    if (!result.Findings.empty()) {
      printScanFindings(out, result.Findings, showValues);
    } else {
      out << success(fmt::format("No hard-coded secrets found. Scanned {} files.", result.Scanned))
          << '\n';
    }
    printSuppressedLine(out, checks.secrets->suppressed, "secret ");
  }
}

// Builds the JSON object with mode, the present reports, both suppressed counts and passed; the
// secrets count is 0 when no scan ran.
domain::JSON reviewRunJSON(const ReviewChecks& checks) {
  domain::JSON o = domain::JSON::Object();
  domain::AddText(o, "mode", checks.mode);
  if (checks.env) o.Add("env", review::ToJSON(*checks.env));
  if (checks.secrets) o.Add("secrets", review::ToJSON(checks.secrets->result));
  domain::JSON suppressed = domain::JSON::Object();
  domain::AddInt(suppressed, "env", checks.envSuppressed);
  domain::AddInt(suppressed, "secrets", checks.secrets ? checks.secrets->suppressed : 0);
  o.Add("suppressed", std::move(suppressed));
  // Recomputed here rather than read from the report: any ENV error or any scan finding fails,
  // warnings never do, which is the same rule reviewRunFailure applies.
  const bool passed = (!checks.env || checks.env->Errors.empty()) &&
                      (!checks.secrets || checks.secrets->result.Findings.empty());
  domain::AddBool(o, "passed", passed);
  return o;
}

// An empty Error means success. For example, 2 ENV errors and 1 scan finding give "review failed
// with 2 errors and 1 possible secret".
Error reviewRunFailure(const ReviewChecks& checks) {
  const std::int64_t errors = checks.env ? static_cast<std::int64_t>(checks.env->Errors.size()) : 0;
  const std::int64_t secrets =
      checks.secrets ? static_cast<std::int64_t>(checks.secrets->result.Findings.size()) : 0;
  if (errors > 0 && secrets > 0) {
    return Errorf("review failed with {} error{} and {} possible secret{}", errors, plural(errors),
                  secrets, plural(secrets));
  }
  if (errors > 0) return Errorf("review failed with {} error{}", errors, plural(errors));
  if (secrets > 0)
    return Errorf("review failed with {} possible secret{}", secrets, plural(secrets));
  return {};
}

// Declares the flags that review run and review suppress share; suppress switches the help to the
// finding-selection wording and leaves out --show-values.
void declareReviewFlags(cli::FlagSet& flags, ReviewFlags& f, bool suppress) {
  flags.String(&f.base, "base", "",
               suppress ? "Base git ref used while selecting a finding; defaults to upstream, "
                          "origin/main, or HEAD"
                        : "Base git ref; defaults to upstream, origin/main, or HEAD");
  flags.String(&f.head, "head", "",
               suppress ? "Head git ref used while selecting a finding"
                        : "Head git ref; defaults to HEAD plus local worktree changes");
  flags.Bool(&f.all, "all", false,
             suppress ? "Select from ENV and hard-coded secret findings"
                      : "Run ENV and hard-coded secret checks");
  flags.Bool(
      &f.envOnly, "env-only", false,
      suppress ? "Only select from encrypted ENV findings" : "Only review encrypted ENV state");
  flags.Bool(&f.secretsOnly, "secrets-only", false,
             suppress ? "Only select from hard-coded secret findings"
                      : "Only scan for hard-coded secrets");
  flags.Var(&f.environments, "env",
            suppress ? "Environment to review and suppress; may be repeated or comma-separated"
                     : "Environment to review; may be repeated or comma-separated");
  f.scan.declare(flags, true, !suppress);
}

// Names of the boolean flags each command declares, handed to cli::Parse; each list matches the
// Bool flags its command registers, and scan suppress passes its single name inline.
const cli::BoolNames kReviewBools = {"json",        "all",    "env-only",     "secrets-only",
                                     "show-values", "staged", "install-hook", "force"};
const cli::BoolNames kReviewSuppressBools = {"json", "all", "env-only", "secrets-only"};
const cli::BoolNames kScanBools = {"json", "show-values"};

// The suppression a suppress command is about to create.
struct SuppressionFields {
  // The input collects the scope while the raw reason and expiry strings wait to be resolved after
  // the target is settled.
  store::CreateSuppressionInput input;
  std::string reason;
  std::string expiresAt;
  std::string expiresIn;
  bool json = false;
};

// Turns a review finding into a menu entry. The fingerprint comes from reviewSuppressionTarget,
// the same target applyReviewSuppressions matches against, and the scope reads "environment key",
// or "project" when both are empty.
SuppressionChoice reviewChoice(const review::Finding& f) {
  SuppressionChoice c;
  c.source = std::string(store::kSuppressionSourceReview);
  c.code = f.Code;
  c.environment = f.Environment;
  c.key = f.Key;
  c.path = f.Path;
  c.line = f.Line;
  c.fingerprint = review::reviewSuppressionTarget(f).fingerprint;
  c.label = review::suppressionPromptLabel({c.source, c.code});
  const std::string scope = review::joinPromptParts({f.Environment, f.Key}).empty()
                                ? "project"
                                : review::joinPromptParts({f.Environment, f.Key});
  c.description = review::suppressionPromptDescription(
      {scope, review::suppressionPromptLocation(f.Path, f.Line, 0), f.Message});
  return c;
}

// Scan entries always use the hard-coded-secret code and no environment; reviewLabels picks the
// review suppress wording (source label and full message) over the scan suppress wording ("scan"
// plus kind, and the confidence).
SuppressionChoice scanChoice(const scanner::Finding& f, bool reviewLabels) {
  SuppressionChoice c;
  c.source = std::string(store::kSuppressionSourceScan);
  c.code = std::string(store::kHardcodedSecretCode);
  c.key = f.Key;
  c.path = f.Path;
  c.line = f.Line;
  c.column = f.Column;
  c.kind = f.Kind;
  c.fingerprint = review::scanSuppressionTarget(f).fingerprint;
  const std::string location = review::suppressionPromptLocation(f.Path, f.Line, f.Column);
  if (reviewLabels) {
    c.label = review::suppressionPromptLabel({c.source, c.code});
    c.description = review::suppressionPromptDescription(
        {f.Key.empty() ? "project" : f.Key, location, secretMessage(f)});
  } else {
    c.label = review::suppressionPromptLabel({"scan", f.Kind});
    c.description = review::suppressionPromptDescription(
        {f.Key.empty() ? "-" : f.Key, location, fmt::format("[{}]", f.Confidence)});
  }
  return c;
}

// Copies every scope field, including the fingerprint; the reason and expiry are filled in later
// by the caller.
void takeChoice(const SuppressionChoice& c, store::CreateSuppressionInput& in) {
  in.Source = c.source;
  in.Code = c.code;
  in.Environment = c.environment;
  in.Key = c.key;
  in.Path = c.path;
  in.Line = c.line;
  in.Column = c.column;
  in.Kind = c.kind;
  in.Fingerprint = c.fingerprint;
}

bool scanFindingMatchesSuppressionInput(const scanner::Finding& f,
                                        const store::CreateSuppressionInput& in) {
  if (!in.Path.empty() && store::normalizeSuppressionPathForMatch(in.Path) !=
                              store::normalizeSuppressionPathForMatch(f.Path)) {
    return false;
  }
  if (in.Line > 0 && in.Line != f.Line) return false;
  if (in.Column > 0 && in.Column != f.Column) return false;
  if (!in.Kind.empty() && in.Kind != f.Kind) return false;
  if (!in.Key.empty() && in.Key != f.Key) return false;
  return true;
}

// findScanFindingForSuppression fills the input from the one scan finding its scope selects;
// nothing is taken when none does.
Error findScanFindingForSuppression(const ScanFlags& scan, const Args& targets,
                                    store::CreateSuppressionInput& in) {
  // With no positional targets, only the file named by --path is scanned.
  Args scanTargets = targets;
  if (scanTargets.empty()) scanTargets.push_back(in.Path);
  Result<review::ProjectScan> scanned = review::scanProject(scan.options(scanTargets));
  if (!scanned) return scanned.Err();
  const scanner::Finding* match = nullptr;
  for (const scanner::Finding& f : scanned->result.Findings) {
    if (!scanFindingMatchesSuppressionInput(f, in)) continue;
    // A second match is an error, because the scope must pick exactly one finding to fingerprint.
    if (match != nullptr) {
      return Errorf(
          "multiple scan findings match suppression scope; pass --line, --column, or run "
          "interactively");
    }
    match = &f;
  }
  // No match leaves the input untouched, and the callers then fall back to a fingerprint built
  // from path, key and kind.
  if (match == nullptr) return {};
  in.Path = match->Path;
  in.Line = match->Line;
  in.Column = match->Column;
  in.Kind = match->Kind;
  in.Key = match->Key;
  in.Fingerprint = review::scanSuppressionTarget(*match).fingerprint;
  return {};
}

}  // namespace

// Offers each choice with its index as the option value, defaulting to the first, and maps the
// picked value back to an index; an empty list returns no choice without prompting.
Result<std::optional<SuppressionChoice>> Runner::selectSuppressionChoice(
    const std::vector<SuppressionChoice>& choices) {
  if (choices.empty()) return std::optional<SuppressionChoice>();
  std::vector<prompt::SelectOption> options;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    options.push_back({terminalSafeText(choices[i].label), std::to_string(i),
                       terminalSafeText(choices[i].description)});
  }
  Result<std::string> picked = prompts().SelectOptions(kSelectFindingLabel, options, 0);
  if (!picked) return picked.Err();
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // A value that matches no index also ends as no choice.
    if (*picked == std::to_string(i)) return std::optional<SuppressionChoice>(choices[i]);
  }
  return std::optional<SuppressionChoice>();
}

// With no arguments an interactive session gets a menu, and a non-interactive one runs the review;
// "run" and "suppress" consume the first word, and any other first word stays an argument, so
// "review src --json" reviews src.
Error Runner::runReview(const Args& args) {
  if (args.empty() && Interactive()) {
    Result<std::string> chosen = selectCommand("Select a review command", kReviewCommands);
    if (!chosen) return chosen.Err();
    return *chosen == "suppress" ? runReviewSuppress({}) : runReviewRun({});
  }
  if (!args.empty() && isHelpWord(args[0])) {
    printReviewHelp(out_);
    return {};
  }
  if (!args.empty()) {
    const Args rest(args.begin() + 1, args.end());
    if (args[0] == "run") return runReviewRun(rest);
    if (args[0] == "suppress") return runReviewSuppress(rest);
  }
  return runReviewRun(args);
}

// Parses every flag first; --install-hook then returns before the mode and format checks, so the
// other flags have no effect on it.
Error Runner::runReviewRun(const Args& args) {
  cli::FlagSet flags("review", errOut_);
  ReviewFlags f;
  bool installHook = false;
  bool force = false;
  declareReviewFlags(flags, f, false);
  flags.String(&f.format, "format", "human", "Output format: human or github");
  flags.Bool(&f.json, "json", false, "Print review result as JSON");
  flags.Bool(&f.staged, "staged", false, "Review only the changes staged for commit");
  flags.Bool(&installHook, "install-hook", false,
             "Write a git pre-commit hook that runs the staged review");
  flags.Bool(&force, "force", false, "Replace a pre-commit hook quillsafe did not write");
  Result<Args> rest = cli::Parse(flags, args, kReviewBools);
  if (!rest) return rest.Err();
  if (installHook) return installReviewHook(force);
  f.targets = *rest;

  Result<std::string> mode = resolveReviewCheckMode(f);
  if (!mode) return mode.Err();
  Result<std::string> format = normalizeReviewFormat(f.json, f.format);
  if (!format) return format.Err();
  // Whitespace-only refs count as unset.
  if (f.staged && (!TrimSpace(f.base).empty() || !TrimSpace(f.head).empty())) {
    return Errorf("--staged reviews the index against HEAD; leave out --base and --head");
  }

  // Progress is requested only for human output.
  Result<ReviewChecks> checks = reviewProjectChecks(f, *mode, progress(*format == kFormatHuman));
  if (!checks) return checks.Err();
  // Every format is printed before the failure check, so JSON and GitHub output still end with a
  // failing result when something was found.
  if (*format == kFormatJSON) {
    if (Error err = printJSON(out_, toOrderedJSON(reviewRunJSON(*checks))); err) return err;
  } else if (*format == kFormatGitHub) {
    if (checks->env) review::PrintGitHub(out_, *checks->env);
    if (checks->secrets) printScanGitHub(out_, checks->secrets->result.Findings);
  } else {
    printReviewRunHuman(out_, *checks, f.scan.showValues);
  }
  return reviewRunFailure(*checks);
}

// The help check comes before parsing; the write lock is taken before the repository opens and
// stays held in lock until the function returns.
Error Runner::runReviewSuppress(const Args& args) {
  if (!args.empty() && isHelpWord(args[0])) {
    printReviewSuppressHelp(out_);
    return {};
  }
  cli::FlagSet flags("review suppress", errOut_);
  ReviewFlags f;
  SuppressionFields s;
  std::string code, path, kind, key;
  long long line = 0;
  long long column = 0;
  declareReviewFlags(flags, f, true);
  flags.String(&code, "code", "", "Finding code to suppress");
  flags.String(&path, "path", "", "Finding path scope");
  flags.Int64(&line, "line", 0, "Finding line scope");
  flags.Int64(&column, "column", 0, "Finding column scope");
  flags.String(&kind, "kind", "", "Finding kind scope");
  flags.String(&key, "key", "", "Variable key scope");
  flags.String(&s.reason, "reason", "", "Suppression reason");
  flags.String(&s.expiresAt, "expires-at", "", "Expiration timestamp in RFC3339");
  flags.String(&s.expiresIn, "expires-in", "", "Expiration duration, such as 30d");
  flags.Bool(&s.json, "json", false, "Print suppression as JSON");
  Result<Args> rest = cli::Parse(flags, args, kReviewSuppressBools);
  if (!rest) return rest.Err();
  f.targets = *rest;
  Result<std::string> mode = resolveReviewCheckMode(f);
  if (!mode) return mode.Err();
  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();

  store::CreateSuppressionInput& in = s.input;
  in.Code = std::string(TrimSpace(code));
  in.Path = std::string(TrimSpace(path));
  in.Kind = std::string(TrimSpace(kind));
  in.Key = std::string(TrimSpace(key));
  in.Line = line;
  in.Column = column;
  // The environment is set only when exactly one --env is given; none or several leave it empty.
  if (f.environments.Values.size() == 1) in.Environment = f.environments.Values.front();
  const bool scanSource = *mode == kModeSecrets || in.Code == store::kHardcodedSecretCode ||
                          in.Column > 0 || !in.Kind.empty();
  in.Source =
      std::string(scanSource ? store::kSuppressionSourceScan : store::kSuppressionSourceReview);

  // The interactive pick runs only when no --code was given; takeChoice overwrites the source
  // guessed above.
  if (in.Code.empty() && Interactive()) {
    Result<ReviewChecks> checks = reviewProjectChecks(f, *mode, progress(true));
    if (!checks) return checks.Err();
    std::vector<SuppressionChoice> choices;
    if (checks->env) {
      for (const auto* list : {&checks->env->Errors, &checks->env->Warnings}) {
        for (const review::Finding& finding : *list)
          choices.push_back(reviewChoice(finding));
      }
    }
    if (checks->secrets) {
      for (const scanner::Finding& finding : checks->secrets->result.Findings)
        choices.push_back(scanChoice(finding, true));
    }
    Result<std::optional<SuppressionChoice>> picked = selectSuppressionChoice(choices);
    if (!picked) return picked.Err();
    // When nothing is picked, for example because there were no findings, the flag values stand.
    if (*picked) takeChoice(**picked, in);
  }
  // Read again because a picked choice may have changed the source.
  const bool scan = in.Source == store::kSuppressionSourceScan;
  if (in.Code.empty()) {
    if (!scan) return Errorf("pass --code or run interactively to select a review finding");
    in.Code = std::string(store::kHardcodedSecretCode);
  }
  // A scan suppression needs a path; without a fingerprint from a pick, the scan is rerun to find
  // the single matching finding. The environment is cleared because scan suppressions are not
  // per-environment.
  if (scan) {
    if (in.Path.empty())
      return Errorf("pass --path or run interactively to select a secret finding");
    if (in.Fingerprint.empty()) {
      if (Error err = findScanFindingForSuppression(f.scan, f.targets, in); err) return err;
    }
    in.Environment.clear();
  }
  // The fallback fingerprints are built only from the scope fields, for when no single finding was
  // found.
  if (in.Fingerprint.empty()) {
    in.Fingerprint =
        scan ? store::legacyScanSuppressionFingerprint(in.Path, in.Key, in.Kind)
             : store::reviewSuppressionFingerprint(in.Code, in.Environment, in.Key, in.Path);
  }
  // The reason and expiry are resolved only once the target is settled.
  Result<std::string> reason = resolveSuppressionReason(s.reason);
  if (!reason) return reason.Err();
  in.Reason = *reason;
  Result<std::string> expires = resolveSuppressionExpiration(s.expiresAt, s.expiresIn);
  if (!expires) return expires.Err();
  in.ExpiresAt = *expires;

  Result<store::SuppressionEntry> created = repo->CreateSuppression(in);
  if (!created) return created.Err();
  // JSON output replaces the human message; both report the created entry.
  if (s.json) return printJSON(out_, toOrderedJSON(store::ToJSON(*created)));
  out_ << success(fmt::format("Created suppression {}.", created->suppression.id)) << '\n'
       << warn("File:") << ' ' << created->file << '\n';
  return {};
}

// Dispatches exactly as runReview does, with the scan commands.
Error Runner::runScan(const Args& args) {
  if (args.empty() && Interactive()) {
    Result<std::string> chosen = selectCommand("Select a scan command", kScanCommands);
    if (!chosen) return chosen.Err();
    return *chosen == "suppress" ? runScanSuppress({}) : runScanRun({});
  }
  if (!args.empty() && isHelpWord(args[0])) {
    printScanHelp(out_);
    return {};
  }
  if (!args.empty()) {
    const Args rest(args.begin() + 1, args.end());
    if (args[0] == "run") return runScanRun(rest);
    if (args[0] == "suppress") return runScanSuppress(rest);
  }
  return runScanRun(args);
}

Error Runner::runScanRun(const Args& args) {
  cli::FlagSet flags("scan", errOut_);
  ScanFlags scan;
  bool json = false;
  scan.declare(flags, false, true);
  flags.Bool(&json, "json", false, "Print scan result as JSON");
  Result<Args> rest = cli::Parse(flags, args, kScanBools);
  if (!rest) return rest.Err();

  review::ProjectScanOptions options = scan.options(*rest);
  // JSON output gets no progress reporter.
  const ProgressReporter reporter = progress(!json);
  // The lambda captures reporter by reference; reporter is a local that outlives the scanProject
  // call.
  if (reporter.Active()) options.progress = [&reporter](std::string_view text) { reporter(text); };
  Result<review::ProjectScan> scanned = review::scanProject(options);
  if (!scanned) return scanned.Err();
  const std::int64_t found = static_cast<std::int64_t>(scanned->result.Findings.size());
  // The failure is built before printing, so both the JSON and the human paths return it whenever
  // any finding remains.
  const Error failure =
      found > 0 ? Errorf("found {} possible secret{}", found, plural(found)) : Error();
  if (json) {
    if (Error err = printJSON(out_, toOrderedJSON(review::ToJSON(scanned->result))); err) {
      return err;
    }
    return failure;
  }
  if (found > 0) {
    printScanFindings(out_, scanned->result.Findings, scan.showValues);
  } else {
    out_ << success(fmt::format("No hard-coded secrets found. Scanned {} files.",
                                scanned->result.Scanned))
         << '\n';
  }
  // An empty what gives plain "N findings suppressed.".
  printSuppressedLine(out_, scanned->suppressed, "");
  return failure;
}

// Unlike review suppress, this command is always a scan suppression: the source, code and empty
// environment are set unconditionally at the end.
Error Runner::runScanSuppress(const Args& args) {
  if (!args.empty() && isHelpWord(args[0])) {
    printScanSuppressHelp(out_);
    return {};
  }
  cli::FlagSet flags("scan suppress", errOut_);
  ScanFlags scan;
  SuppressionFields s;
  std::string code, path, kind, key;
  long long line = 0;
  long long column = 0;
  scan.declare(flags, false, false);
  flags.String(&path, "path", "", "Finding path scope");
  flags.Int64(&line, "line", 0, "Finding line scope");
  flags.Int64(&column, "column", 0, "Finding column scope");
  flags.String(&kind, "kind", "", "Finding kind scope");
  flags.String(&key, "key", "", "Variable key scope");
  // The default code means --code can be left out; a blank value is also mapped back to it further
  // down.
  flags.String(&code, "code", std::string(store::kHardcodedSecretCode), "Finding code to suppress");
  flags.String(&s.reason, "reason", "", "Suppression reason");
  flags.String(&s.expiresAt, "expires-at", "", "Expiration timestamp in RFC3339");
  flags.String(&s.expiresIn, "expires-in", "", "Expiration duration, such as 30d");
  flags.Bool(&s.json, "json", false, "Print suppression as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();
  Result<layout::FileLock> lock = lockForWriting(errOut_);
  if (!lock) return lock.Err();
  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();

  store::CreateSuppressionInput& in = s.input;
  in.Path = std::string(TrimSpace(path));
  in.Kind = std::string(TrimSpace(kind));
  in.Key = std::string(TrimSpace(key));
  in.Line = line;
  in.Column = column;
  // With no --path, an interactive run offers a menu, and a non-interactive one falls through to
  // the path error below.
  if (in.Path.empty() && Interactive()) {
    Result<review::ProjectScan> scanned = review::scanProject(scan.options(*rest));
    if (!scanned) return scanned.Err();
    std::vector<SuppressionChoice> choices;
    for (const scanner::Finding& finding : scanned->result.Findings)
      choices.push_back(scanChoice(finding, false));
    Result<std::optional<SuppressionChoice>> picked = selectSuppressionChoice(choices);
    if (!picked) return picked.Err();
    // Copies only the scope and fingerprint; the source and code are set after the reason and
    // expiry.
    if (*picked) {
      const SuppressionChoice& c = **picked;
      in.Path = c.path;
      in.Line = c.line;
      in.Column = c.column;
      in.Kind = c.kind;
      in.Key = c.key;
      in.Fingerprint = c.fingerprint;
    }
  } else if (!in.Path.empty()) {
    // A given --path is narrowed to one finding when exactly one matches, which also supplies its
    // fingerprint.
    if (Error err = findScanFindingForSuppression(scan, *rest, in); err) return err;
  }
  if (in.Path.empty()) return Errorf("pass --path or run interactively to select a scan finding");
  if (in.Fingerprint.empty()) {
    in.Fingerprint = store::legacyScanSuppressionFingerprint(in.Path, in.Key, in.Kind);
  }
  Result<std::string> reason = resolveSuppressionReason(s.reason);
  if (!reason) return reason.Err();
  in.Reason = *reason;
  Result<std::string> expires = resolveSuppressionExpiration(s.expiresAt, s.expiresIn);
  if (!expires) return expires.Err();
  in.ExpiresAt = *expires;
  in.Source = std::string(store::kSuppressionSourceScan);
  // A --code of only whitespace falls back to the hard-coded-secret code.
  in.Code = TrimSpace(code).empty() ? std::string(store::kHardcodedSecretCode)
                                    : std::string(TrimSpace(code));
  in.Environment.clear();

  Result<store::SuppressionEntry> created = repo->CreateSuppression(in);
  if (!created) return created.Err();
  if (s.json) return printJSON(out_, toOrderedJSON(store::ToJSON(*created)));
  out_ << success(fmt::format("Created suppression {}.", created->suppression.id)) << '\n'
       << warn("File:") << ' ' << created->file << '\n';
  return {};
}

// Installs the hook at the path git reports for pre-commit in the project root, creating its
// directory when needed.
Error Runner::installReviewHook(bool force) {
  Result<store::Repository> project = store::OpenProject("");
  if (!project) return project.Err();
  Result<std::string> hookPath = platform::GitHookPath(project->Root, "pre-commit");
  if (!hookPath) return hookPath.Err();

  std::string_view done = "Installed";
  // An existing hook counts as this program's if the marker appears anywhere in it: that gives
  // "Updated", another hook needs --force and gives "Replaced", and a missing file gives
  // "Installed".
  if (Result<std::string> existing = ReadFile(*hookPath); existing) {
    const bool ours = existing->find(kHookMarker) != std::string::npos;
    if (!ours && !force) {
      return Errorf("pre-commit hook {} was not written by quillsafe; pass --force to replace it",
                    Quote(*hookPath));
    }
    done = ours ? "Updated" : "Replaced";
  } else if (!existing.Err().Is(ErrorKind::NotFound)) {
    return existing.Err();
  }

  // The program that wrote the hook runs it, wherever it was installed; one found on the
  // search path is called by name.
  std::string program = args_.empty() ? std::string("quillsafe") : args_[0];
  // A path with a slash is made absolute, so the hook works from the root it changes into; a bare
  // name is left for the shell to find on PATH, and a failed absolute lookup keeps the path as
  // typed.
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(program, ec);
    if (!ec) program = absolute.lexically_normal().string();
  }
  // git runs hooks at the top of the work tree, which the project may sit below.
  const std::string script = fmt::format(
      "#!/bin/sh\n{}\n# Reviews the staged changes and refuses the commit when the review finds\n"
      "# errors or possible secrets. `git commit --no-verify` skips it.\ncd {} || exit 1\n"
      "exec {} review --staged\n",
      kHookMarker, shellQuote(project->Root), shellQuote(program));
  // Both the root and the program are shell-quoted in the script; the hooks directory is created
  // if it is missing.
  const std::string dir = std::filesystem::path(*hookPath).parent_path().string();
  if (Error err = MakeDirs(dir, 0755); err) return err;
  // The hook is written with mode 0755 so git can execute it.
  if (Error err = WriteFileAtomic(*hookPath, script, 0755); err) return err;
  out_ << success(fmt::format("{} pre-commit hook {}.", done, terminalSafeText(*hookPath))) << '\n'
       << "It runs `quillsafe review --staged` before each commit.\n";
  return {};
}

}  // namespace quillsafe::app
