// Deployment provider sync: the decrypted values of one environment handed to a hosting
// provider through that provider's own command-line tool, which never sees a value on its
// command line and whose output is shown only with every value masked.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"

namespace quillsafe::app {

// The text that stands in for a value in a provider tool's output.
inline constexpr std::string_view kProviderMaskText = "[redacted]";

// providerTool is a resolved provider executable and how long one call of it may run before
// it is killed.
struct providerTool {
  std::string path;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

// providerSync is the decrypted side of a plan: the provider target (Cloud environment, Forge
// site or Vapor environment), the keys in the order they are sent, their values, and the texts
// that the tool's output must never show (deploySensitiveValues of the whole environment).
struct providerSync {
  std::string target;
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  std::vector<std::string> sensitive;
};

// syncCloud sets each key with one call of the tool, its value on standard input; it stops at
// the first failure, the keys before it staying set on the provider.
Error syncCloud(const providerTool& tool, const providerSync& sync);
// syncForge and syncVapor pull the provider's file into a private temporary file, merge the
// values into it and push it back. The file lives in the system temporary directory and is
// removed on every way out; SIGINT and SIGTERM meanwhile stop the tool and then the sync, which
// comes back as a ChildExit error of 128 plus the signal. Vapor with no keys does nothing.
Error syncForge(const providerTool& tool, const providerSync& sync);
Error syncVapor(const providerTool& tool, const providerSync& sync);

// deploySensitiveValues: every distinct non-empty value of the environment, longest first,
// equal lengths in ascending byte order.
std::vector<std::string> deploySensitiveValues(
    const std::map<std::string, domain::Variable>& variables);

// sanitizeCommandOutput is output trimmed of white space with every occurrence of the values
// replaced by kProviderMaskText (overlapping occurrences by one mask).
std::string sanitizeCommandOutput(std::string_view output, const std::vector<std::string>& values);

// safeTempFileSegment keeps ASCII letters, digits, '.', '_' and '-' of site, turns every other
// character (a multi-byte one counting as one) into '-', trims '-' and '.' from both ends and
// gives "site" when nothing is left.
std::string safeTempFileSegment(std::string_view site);

// binaryInsideProject reports whether the executable lies inside the project root, compared
// as given (made absolute) and again with symbolic links resolved; a path that cannot be
// resolved counts as outside.
bool binaryInsideProject(std::string_view root, std::string_view binary);

// providerTempDir is $TMPDIR when set and not empty, else /tmp.
std::string providerTempDir();

}  // namespace quillsafe::app
