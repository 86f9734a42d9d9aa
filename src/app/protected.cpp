// The protected-environment gate as commands call it: the runner supplies whether the run is
// interactive and its streams, the repository whether the automation credential is in use.
#include "app/runner.h"
#include "presence/presence.h"
#include "store/repository.h"

namespace quillsafe::app {

Error Runner::requireProtectedEnvironmentAccess(std::string_view environment,
                                                std::string_view action,
                                                const store::Repository& repo) {
  std::string type;
  for (const domain::Environment& env : repo.Environments()) {
    if (env.name == environment) {
      type = env.type;
      break;
    }
  }
  presence::GateRequest request{
      .environment = environment,
      .type = type,
      .action = action,
      .automationCredential = repo.UsesAutomationCredential(),
      .interactive = false,
  };
  // Only a protected environment needs to know whether a terminal is there to ask on.
  if (presence::isProductionLikeEnvironment(environment, type) && !request.automationCredential) {
    request.interactive = Interactive();
  }
  presence::Streams streams{.in = in_, .out = out_, .err = errOut_, .inFd = inFd_, .outFd = outFd_};
  return presence::requireProtectedEnvironmentAccess(request, streams);
}

}  // namespace quillsafe::app
