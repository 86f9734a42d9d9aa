/*
 * The constructor fixes the paths and the options every child runs with. SetUp then creates the
 * directories, makes the project a git repository and, when environments are given, runs setup.
 * Run and SetupProject pass those same options to each child, so every command shares one working
 * directory, home and key store.
 */
#include "testing/project.h"

#include <sys/stat.h>

#include <utility>

namespace quillsafe::testutil {

// Leaving home empty puts HOME at the scratch directory itself; the key store goes to
// "identities".
ProjectOptions TerminalProject(std::string environments) {
  return {.environments = std::move(environments),
          .home = "",
          .keystore = "identities",
          .env = {{"TERM", "xterm"}}};
}

ProjectTest::ProjectTest(ProjectOptions options) : project_(std::move(options)) {
  root_ = dir_.Join("project");
  const std::string home = project_.home.empty() ? dir_.Path() : dir_.Join(project_.home);
  options_.cwd = root_;
  // Giving QUILLSAFE_CI_TOKEN nullopt removes it from every child, even when the test runner has
  // it set. The project's own changes come after these, and the last change wins, so they can
  // override any of them.
  options_.env = {{"NO_COLOR", "1"},
                  {"QUILLSAFE_KEYSTORE", dir_.Join(project_.keystore)},
                  {"HOME", home},
                  {"QUILLSAFE_CI_TOKEN", std::nullopt}};
  options_.env.insert(options_.env.end(), project_.env.begin(), project_.env.end());
}

void ProjectTest::SetUp() {
  ASSERT_FALSE(BinaryPath().empty()) << "QS_BINARY is unset";
  // mkdir succeeds only on a new directory, which holds because each test gets a fresh TempDir.
  ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
  if (!project_.home.empty()) {
    ASSERT_EQ(::mkdir(dir_.Join(project_.home).c_str(), 0755), 0);
  }
  // git init runs with the children's options, so it runs in root_ with the test HOME.
  ChildResult git = RunChild("/usr/bin/git", {"git", "init", "-q"}, options_);
  ASSERT_EQ(git.status, 0) << git.err;
  if (!project_.environments.empty()) {
    // An ASSERT inside SetupProject ends only that helper; this wrapper makes SetUp stop as well.
    ASSERT_NO_FATAL_FAILURE(SetupProject(project_.environments));
  }
}

void ProjectTest::SetupProject(const std::string& environments,
                               const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"setup",      "--name",        project_.name, "--env",
                                   environments, "--device-name", "test",        "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  ChildResult setup = Run(args);
  ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
}

ChildResult ProjectTest::Run(const std::vector<std::string>& args) const {
  return RunQuillsafe(args, options_);
}

std::string ProjectTest::Path(const std::string& name) const {
  return root_ + "/" + name;
}

std::vector<std::string> ProjectTest::InProject(const std::string& args) const {
  // sh receives "sh" as $0, root_ as $1 and the binary as $2. args is pasted unquoted into the
  // script, so the shell splits it into words.
  return {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" " + args, "sh", root_, BinaryPath()};
}

}  // namespace quillsafe::testutil
