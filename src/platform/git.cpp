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

Result<ProcessResult> runGit(std::string_view root, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {"git", "--no-pager", "-C", std::string(root)};
  for (std::string& arg : args)
    spec.argv.push_back(std::move(arg));
  spec.captureStdout = true;
  spec.captureStderr = true;
  spec.stdinText = std::string();  // git must never wait for the user's terminal
  spec.timeout = kGitTimeout;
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

}  // namespace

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
