#include "platform/git.h"

#include <chrono>
#include <utility>

#include "base/quote.h"
#include "base/text.h"
#include "platform/process.h"

namespace quillsafe::platform {
namespace {

// Each run is a local read of the object store; the limit only guards against a git that hangs
// (a network file system, a lock held by a stuck process).
constexpr std::chrono::seconds kGitTimeout{30};
// A diff of a long range reads and compares every changed blob: more time, still bounded.
constexpr std::chrono::seconds kGitDiffTimeout{600};

Result<ProcessResult> runGit(std::string_view root, std::vector<std::string> args,
                             std::chrono::seconds timeout = kGitTimeout) {
  ProcessSpec spec;
  // core.quotePath=false keeps non-ASCII names as they are; names with control characters are
  // still quoted by git, and -z listings are never quoted.
  spec.argv = {"git", "--no-pager", "-c", "core.quotePath=false", "-C", std::string(root)};
  for (std::string& arg : args)
    spec.argv.push_back(std::move(arg));
  spec.captureStdout = true;
  spec.captureStderr = true;
  spec.stdinText = std::string();  // git must never wait for the user's terminal
  spec.timeout = timeout;
  return RunProcess(spec);
}

bool succeeded(const ProcessResult& run) {
  return !run.signaled && run.exitStatus == 0;
}

// gitError explains a failed run. git's messages are translated, so whether root is a
// repository at all is asked again instead of read from them.
Error gitError(std::string_view root, std::string_view what, const ProcessResult& run) {
  if (run.timedOut) return Errorf("git {}: timed out", what);
  Result<ProcessResult> probe = runGit(root, {"rev-parse", "--git-dir"});
  if (!probe) return probe.Err();
  if (!succeeded(*probe)) {
    return Error::New(fmt::format("{} is not a git repository", root), ErrorKind::NotFound);
  }
  std::string_view message = TrimSpace(run.stderrText);
  if (message.empty()) return Errorf("git {}: exit status {}", what, run.exitStatus);
  return Errorf("git {}: {}", what, TerminalSafeText(message));
}

bool isHexId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

// commandError is "git <arguments>: <output>" for a change-listing command that failed: its
// trimmed error output, else its standard output, else what the process reported.
Error commandError(const std::vector<std::string>& args, const ProcessResult& run) {
  std::string joined;
  for (const std::string& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  std::string_view message = TrimSpace(run.stderrText);
  if (message.empty()) message = TrimSpace(run.stdoutText);
  if (run.timedOut) return Errorf("git {}: timed out", TerminalSafeText(joined));
  if (message.empty()) {
    return Errorf("git {}: exit status {}", TerminalSafeText(joined), run.exitStatus);
  }
  return Errorf("git {}: {}", TerminalSafeText(joined), TerminalSafeText(message));
}

Result<std::string> gitOutput(std::string_view root, std::vector<std::string> args,
                              std::chrono::seconds timeout) {
  Result<ProcessResult> run = runGit(root, args, timeout);
  if (!run) return run.Err();
  if (!succeeded(*run)) return commandError(args, *run);
  return std::move(run->stdoutText);
}

Error checkRange(const GitDiffRange& range) {
  if (range.staged) return {};
  std::string_view rest = range.range;
  while (true) {
    const std::size_t dots = rest.find("...");
    if (Error err = CheckGitRef(rest.substr(0, dots)); err) return err;
    if (dots == std::string_view::npos) return {};
    rest = rest.substr(dots + 3);
  }
}

// diffArgs are the arguments of one diff of the range: --relative keeps the paths relative to
// root when the project sits below the top of the repository, and the explicit prefixes
// override diff.noprefix and diff.mnemonicPrefix, which would change the patch's file headers.
std::vector<std::string> diffArgs(const GitDiffRange& range, std::vector<std::string> format) {
  std::vector<std::string> args = {"diff", "--relative", "--no-ext-diff", "--no-color",
                                   "--no-textconv"};
  args.insert(args.end(), format.begin(), format.end());
  if (range.staged) args.emplace_back("--cached");
  args.emplace_back("--end-of-options");
  if (!range.staged) args.push_back(range.range);
  args.emplace_back("--");
  return args;
}

}  // namespace

Error CheckGitRef(std::string_view ref) {
  if (!ref.empty() && ref.front() == '-') {
    return Errorf("git ref {} must not begin with \"-\"", Quote(ref));
  }
  for (char c : ref) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return Errorf("git ref {} holds a control character", Quote(ref));
  }
  return {};
}

Result<std::string> GitUpstream(std::string_view root) {
  Result<ProcessResult> run =
      runGit(root, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (!run) return run.Err();
  if (!succeeded(*run)) return std::string();
  return std::string(TrimSpace(run->stdoutText));
}

Result<bool> GitRefExists(std::string_view root, std::string_view ref) {
  if (Error err = CheckGitRef(ref); err) return err;
  Result<ProcessResult> run = runGit(root, {"rev-parse", "--verify", "--quiet", "--end-of-options",
                                            std::string(ref) + "^{commit}"});
  if (!run) return run.Err();
  return succeeded(*run);
}

Result<std::string> GitDiffNameStatus(std::string_view root, const GitDiffRange& range) {
  if (Error err = checkRange(range); err) return err;
  return gitOutput(root, diffArgs(range, {"--name-status", "-z"}), kGitDiffTimeout);
}

Result<std::string> GitDiffPatch(std::string_view root, const GitDiffRange& range) {
  if (Error err = checkRange(range); err) return err;
  return gitOutput(root, diffArgs(range, {"--unified=0", "--src-prefix=a/", "--dst-prefix=b/"}),
                   kGitDiffTimeout);
}

Result<std::string> GitDiffRawPatch(std::string_view root, const GitDiffRange& range) {
  if (Error err = checkRange(range); err) return err;
  return gitOutput(
      root,
      diffArgs(range, {"--raw", "-z", "-p", "--unified=0", "--src-prefix=a/", "--dst-prefix=b/"}),
      kGitDiffTimeout);
}

Result<std::string> GitUntrackedFiles(std::string_view root) {
  return gitOutput(root, {"ls-files", "--others", "--exclude-standard", "-z"}, kGitDiffTimeout);
}

Result<std::string> GitShowFile(std::string_view root, std::string_view revision,
                                std::string_view path) {
  if (Error err = CheckGitRef(revision); err) return err;
  return gitOutput(
      root, {"show", "--no-textconv", "--end-of-options", fmt::format("{}:./{}", revision, path)},
      kGitDiffTimeout);
}

Result<std::string> GitHookPath(std::string_view root, std::string_view name) {
  Result<std::string> output =
      gitOutput(root, {"rev-parse", "--git-path", fmt::format("hooks/{}", name)}, kGitTimeout);
  if (!output) return output.Err();
  std::string path(TrimSpace(*output));
  if (path.empty()) return Errorf("git rev-parse --git-path: no hook path");
  if (path.front() != '/') path = fmt::format("{}/{}", root, path);
  return path;
}

Result<std::vector<std::string>> GitLog(std::string_view root, std::string_view path) {
  // --no-follow and --no-show-signature override a user's log.follow and log.showSignature,
  // which would mix another file's history or signature lines into the list.
  Result<ProcessResult> run =
      runGit(root, {"log", "--topo-order", "--no-follow", "--no-show-signature", "--format=%H",
                    "--end-of-options", "--", std::string(path)});
  if (!run) return run.Err();
  if (!succeeded(*run)) {
    Error err = gitError(root, "log", *run);
    if (err.Is(ErrorKind::NotFound)) return err;
    // A repository whose branch has no commit yet has no history of the file either.
    Result<ProcessResult> head = runGit(root, {"rev-parse", "--verify", "--quiet", "HEAD"});
    if (head && !head->signaled && head->exitStatus == 1) return std::vector<std::string>();
    return err;
  }
  std::vector<std::string> commits;
  std::string_view rest = run->stdoutText;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (!isHexId(line)) return Errorf("git log: unexpected output {}", Quote(line));
    commits.emplace_back(line);
  }
  return commits;
}

Result<std::string> GitShow(std::string_view root, std::string_view commit, std::string_view path) {
  if (!isHexId(commit)) return Errorf("invalid commit id {}", Quote(commit));
  // "./" makes the path relative to root rather than to the top of the repository, which root
  // may sit below.
  const std::string object = fmt::format("{}:./{}", commit, path);
  Result<ProcessResult> run = runGit(root, {"show", "--no-textconv", "--end-of-options", object});
  if (!run) return run.Err();
  if (!succeeded(*run)) return gitError(root, fmt::format("show {}", object), *run);
  return std::move(run->stdoutText);
}

}  // namespace quillsafe::platform

namespace quillsafe::platform {

Error GitSetLocalConfig(std::string_view root, std::string_view name, std::string_view value) {
  Result<std::string> out =
      gitOutput(root, {"config", "--local", "--replace-all", std::string(name), std::string(value)},
                kGitTimeout);
  if (!out) return out.Err();
  return {};
}

}  // namespace quillsafe::platform
