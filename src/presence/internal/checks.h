// The platform checks behind Verify, with the parts tests replace made explicit.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "presence/presence.h"

namespace quillsafe::presence::internal {

inline constexpr std::string_view kOsascriptPath = "/usr/bin/osascript";

// osascriptScript is the automation script that asks for the biometric check with text as the
// reason: exit 0 when confirmed, 1 when refused, 2 when unavailable.
std::string osascriptScript(std::string_view text);

// checkWithOsascript runs tool -l JavaScript -e <script> on the streams' descriptors.
Error checkWithOsascript(std::string_view text, const Streams& streams,
                         std::string_view tool = kOsascriptPath);

struct PamOptions {
  std::string service;               // empty: QUILLSAFE_PAM_SERVICE, else "quillsafe"
  std::string confdir;               // non-empty: service files are read from here (tests only)
  std::string ttyPath = "/dev/tty";  // where the conversation's answers are read
  std::string user;                  // empty: the invoking user
};

// checkWithPam authenticates the user through PAM after showing text on the error stream;
// libpam is loaded only when this runs.
Error checkWithPam(std::string_view text, const Streams& streams, const PamOptions& options = {});

}  // namespace quillsafe::presence::internal
