#include "platform/keychain.h"

#include <array>
#include <vector>

#include "base/text.h"
#include "platform/process.h"

namespace quillsafe::platform {
namespace {

Result<ProcessResult> runTool(const std::string& tool, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(tool);
  for (std::string& arg : args)
    spec.argv.push_back(std::move(arg));
  spec.captureStdout = true;
  spec.captureStderr = true;
  spec.stdinText = std::string();  // the tool must not wait for the user's terminal
  return RunProcess(spec);
}

// How a failed run reads when the tool printed nothing, in the words of Go's exec errors.
std::string exitText(const ProcessResult& result) {
  if (result.timedOut) return "timed out";
  if (result.signaled) return "killed by a signal";
  return fmt::format("exit status {}", result.exitStatus);
}

}  // namespace

Result<std::string> Keychain::FindGenericPassword(std::string_view service,
                                                  std::string_view account) const {
  Result<ProcessResult> run = runTool(
      toolPath_,
      {"find-generic-password", "-w", "-s", std::string(service), "-a", std::string(account)});
  if (!run) return run.Err();
  if (run->exitStatus != 0 || run->signaled) {
    // Only the status is reported: what the tool printed might hold part of the secret.
    return Errorf("{} find-generic-password: {}", toolPath_, exitText(*run));
  }
  return std::move(run->stdoutText);
}

Error Keychain::DeleteGenericPassword(std::string_view service, std::string_view account) const {
  Result<ProcessResult> run =
      runTool(toolPath_,
              {"delete-generic-password", "-s", std::string(service), "-a", std::string(account)});
  if (!run) return run.Err();
  if (run->exitStatus == 0 && !run->signaled) return {};
  std::string output(TrimSpace(run->stdoutText + run->stderrText));
  std::string lower = ToLowerASCII(output);
  const std::array<std::string_view, 3> kMissing = {"could not be found", "not found", "-25300"};
  for (std::string_view marker : kMissing) {
    if (lower.find(marker) != std::string::npos) return {};
  }
  if (!output.empty()) return Error::New(output);
  return Error::New(exitText(*run));
}

}  // namespace quillsafe::platform
