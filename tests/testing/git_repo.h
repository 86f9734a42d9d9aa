// Real git repositories for tests: run git in a directory and commit what it holds, isolated
// from the user's and the system's git configuration.
#pragma once

#include <string>
#include <vector>

namespace quillsafe::testutil {

// Git runs git with args in dir (a test identity, no signing, no user or system configuration)
// and returns its standard output; a failure is a test failure.
std::string Git(const std::string& dir, const std::vector<std::string>& args);

// CommitAll stages everything under dir and commits it; returns the new commit id.
std::string CommitAll(const std::string& dir, const std::string& message);

}  // namespace quillsafe::testutil
