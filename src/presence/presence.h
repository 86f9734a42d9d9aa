// User presence for protected environments: which environments count as production-like,
// the gate that asks the local user to confirm before values are decrypted, and the
// operating system's confirmation behind a replaceable verifier slot.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/streams.h"

namespace quillsafe::presence {

// Streams are the runner's streams; the descriptors behind them (-1: inherit this process's)
// are what a confirmation tool run as a child process is connected to.
struct Streams {
  Input& in;
  Output& out;
  Output& err;
  int inFd = -1;
  int outFd = -1;
  int errFd = -1;
};

// isProductionLikeEnvironment: a production word (production, prod, live) in the name or the
// type makes it protected; otherwise it is protected unless the name holds a local-development
// word (ci, dev, test, local, default, testing, development). Words are the maximal runs of
// a-z and 0-9 in the lower-cased text.
bool isProductionLikeEnvironment(std::string_view name, std::string_view type);

// ConfirmationText is the reason shown by the confirmation dialog.
std::string ConfirmationText(std::string_view environment, std::string_view action);

using Verifier = std::function<Error(std::string_view environment, std::string_view action,
                                     bool interactive, const Streams& streams)>;

// VerifierSlot holds the verifier the gate calls; it starts as Verify. Tests replace it.
Verifier& VerifierSlot();

// Verify refuses a run that is not interactive and otherwise runs this platform's check
// (osascript on macOS, PAM on Linux).
Error Verify(std::string_view environment, std::string_view action, bool interactive,
             const Streams& streams);

// GateRequest is what the caller knows about the run: the environment's name and manifest
// type, the action, whether the repository was opened with the automation credential from
// the environment, and whether the run is interactive.
struct GateRequest {
  std::string_view environment;
  std::string_view type;
  std::string_view action;
  bool automationCredential = false;
  bool interactive = false;
};

// requireProtectedEnvironmentAccess calls the verifier in VerifierSlot for a production-like
// environment reached without the automation credential, and succeeds without asking
// otherwise.
Error requireProtectedEnvironmentAccess(const GateRequest& request, const Streams& streams);

}  // namespace quillsafe::presence
