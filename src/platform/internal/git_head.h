// The reader behind GitShortHead, apart from its fallback to git, so that tests can tell which
// checkouts it answers for itself.
#pragma once

#include <optional>
#include <string>

namespace quillsafe::platform {

// readShortHead is what `git rev-parse --short HEAD` prints in root, trimmed, read from the .git
// directory; "" when git would print nothing (no repository, a branch without commits); nullopt
// when the checkout or the environment asks for more than the reader knows and git must answer.
std::optional<std::string> readShortHead(const std::string& root);

}  // namespace quillsafe::platform
