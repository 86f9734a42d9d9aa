// A scratch project for tests of the built binary: a fresh git repository as the working
// directory, its own home and key store, colour off and no automation token.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/temp_dir.h"

namespace quillsafe::testutil {

// Every member has an initializer, so designated initializers may leave any of them out.
struct ProjectOptions {
  // Environments set up by SetUp (comma-separated, as the --env flag takes them); when empty
  // the test runs setup itself, if at all.
  std::string environments = {};
  std::string name = "demo";
  // HOME and the key store, under the scratch directory; an empty home is the scratch
  // directory itself, which then holds the project too.
  std::string home = "home";
  std::string keystore = "keystore";
  // More environment changes for every child, applied after the standard ones.
  EnvChanges env = {};
};

// TerminalProject is the layout of the tests that drive the binary on a pseudo-terminal: HOME
// is the scratch directory and TERM names a capable terminal (a child may still override it).
ProjectOptions TerminalProject(std::string environments = {});

// ProjectTest lays out <scratch>/project (a git repository, the children's working
// directory), <scratch>/<home> and <scratch>/<keystore>.
class ProjectTest : public testing::Test {
 protected:
  explicit ProjectTest(ProjectOptions options = {});

  void SetUp() override;

  // SetupProject runs `setup --name <name> --env <environments> --device-name test --json`
  // with extra arguments after those, and asserts that it succeeded.
  void SetupProject(const std::string& environments,
                    const std::vector<std::string>& extra = {}) const;

  ChildResult Run(const std::vector<std::string>& args) const;
  std::string Path(const std::string& name) const;

  // InProject is an argument vector that runs the binary with args (one shell word list) in
  // the project: a pty child starts in this process's directory, so a shell moves it there.
  std::vector<std::string> InProject(const std::string& args) const;

  TempDir dir_;
  std::string root_;
  ChildOptions options_;

 private:
  ProjectOptions project_;
};

}  // namespace quillsafe::testutil
