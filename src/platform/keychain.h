// Reading and deleting generic password items of the macOS keychain through the system's
// `security` command-line tool. Built on every platform so that it is tested everywhere with a
// stand-in tool; only macOS chooses to use it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quillsafe::platform {

inline constexpr std::string_view kSecurityToolPath = "/usr/bin/security";

class Keychain {
 public:
  // toolPath is the `security` program to run; tests pass a script that acts like it.
  explicit Keychain(std::string toolPath = std::string(kSecurityToolPath))
      : toolPath_(std::move(toolPath)) {}

  const std::string& ToolPath() const { return toolPath_; }

  // FindGenericPassword returns the secret of the generic password item with this service and
  // account, as the tool prints it (untrimmed): `security find-generic-password -w -s <service>
  // -a <account>`. Fails when the tool cannot be run (NotFound when it does not exist) or
  // exits with a non-zero status, which is how it reports a missing item; the tool's own
  // output is never part of the error.
  Result<std::string> FindGenericPassword(std::string_view service, std::string_view account) const;

  // DeleteGenericPassword removes the item: `security delete-generic-password -s <service> -a
  // <account>`. An item that is not there counts as removed (the tool's trimmed, lower-cased
  // output says "could not be found", "not found" or "-25300"). Any other failure gives an
  // error whose message is the tool's trimmed output (standard output, then standard error),
  // or, when it printed nothing, the reason the run failed.
  Error DeleteGenericPassword(std::string_view service, std::string_view account) const;

 private:
  std::string toolPath_;
};

}  // namespace quillsafe::platform
