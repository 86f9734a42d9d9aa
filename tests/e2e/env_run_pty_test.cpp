// env run at a terminal: the command menu built from the project's files, a custom command,
// the key, validation, masking and inheritance questions, and the risky-command confirmation
// in an environment that looks like production.
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/project.h"
#include "testing/pty.h"

namespace quillsafe {
namespace {

using testing::HasSubstr;
using testing::Not;
using testutil::ChildOptions;
using testutil::ChildResult;
using testutil::PtyChild;
using testutil::RunQuillsafe;

// Runs env run in a pseudo-terminal against a project whose local environment holds A and B,
// pushed in SetUp, next to a Makefile that has two real targets among lines that are not targets.
// Tests read the command menu from the output captured up to the first wait, choose entries with
// arrow keys or typed numbers, answer the follow-up questions in their fixed order, and check what
// the chosen command printed. The staging subclass adds risky commands and the local user
// confirmation, and it skips unless the test runs as root with the runuser PAM service available.
class EnvRunTerminal : public testutil::ProjectTest {
 protected:
  EnvRunTerminal() : ProjectTest(testutil::TerminalProject("local,staging")) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProjectTest::SetUp());
    std::ofstream(root_ + "/.env") << "A=alpha-secret-value\nB=bravo-value\n";
    ChildResult push = RunQuillsafe({"env", "push", "--env", "local"}, options_);
    ASSERT_EQ(push.status, 0) << push.err;
    // The Makefile holds two assignments, a comment that contains a colon, a pattern rule, and the
    // targets build and test, where test depends on build. In the recipe, $$A becomes $A for the
    // shell, so test prints the injected A.
    std::ofstream(root_ + "/Makefile") << "VAR := 1\nOTHER::=2\n#note: not a rule\n"
                                          "%.o: %.c\n\tcc -c $<\n"
                                          "build:\n\t@echo built\n"
                                          "test: build\n\t@echo \"tested $$A\"\n"
                                          ".PHONY: test build\n";
  }
};

TEST_F(EnvRunTerminal, SuggestionFromTheMakefileWithTheDefaultAnswers) {
  PtyChild child(InProject("env run --env local"), options_.env);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor("Custom command")) << child.Output();
  // Make targets come in their priority order; assignments, comments and patterns are none.
  const std::string menu = child.Output();
  ASSERT_THAT(menu, HasSubstr("make test"));
  ASSERT_THAT(menu, HasSubstr("make build"));
  // test comes before build even though build is defined first in the Makefile.
  EXPECT_LT(menu.find("make test"), menu.find("make build"));
  for (const char* notTarget : {"make VAR", "make OTHER", "make #note", "make %.o"}) {
    EXPECT_THAT(menu, Not(HasSubstr(notTarget)));
  }
  // Enter picks the first entry. Each later Enter takes a default: all variables, no validation,
  // masking on, inheritance on.
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Command to run: make test")) << child.Output();
  ASSERT_TRUE(child.WaitFor("Inject variables")) << child.Output();
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Inject variables: All variables")) << child.Output();
  ASSERT_TRUE(child.WaitFor("Validate before running?")) << child.Output();
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Validate before running? No")) << child.Output();
  ASSERT_TRUE(child.WaitFor("Mask command output?")) << child.Output();
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Mask command output? Yes")) << child.Output();
  ASSERT_TRUE(child.WaitFor("Inherit current shell environment?")) << child.Output();
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Inherit current shell environment? Yes")) << child.Output();
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  // make runs build first as the prerequisite, then test echoes A, which masking replaces. The @
  // prefix keeps make from echoing the recipe lines.
  EXPECT_THAT(child.Output(), HasSubstr("built\r\ntested [secret]\r\n"));
  EXPECT_THAT(child.Output(), Not(HasSubstr("alpha-secret-value")));
}

TEST_F(EnvRunTerminal, CustomCommandWithSelectedKeys) {
  PtyChild child(InProject("env run --env local --no-inherit"), options_.env);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor("Custom command")) << child.Output();
  // Five down presses land on Custom command, which the next wait confirms.
  for (int i = 0; i < 5; ++i)
    child.Send(testutil::kKeyDown);
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Command to run: Custom command")) << child.Output();
  // An empty answer is refused and asked again.
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Command is required.")) << child.Output();
  // ${A-none} shows whether A was injected, and the passthrough variable lists the keys that were.
  child.Send("echo \"custom ${A-none} ${B-none} $LERD_PASSTHROUGH_ENV\"");
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Inject variables")) << child.Output();
  // One down press moves from all variables to choosing keys.
  child.Send(testutil::kKeyDown);
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Available keys: A, B")) << child.Output();
  ASSERT_TRUE(child.WaitFor("Variable keys (comma-separated)")) << child.Output();
  // An answer made only of blanks and commas names no key, so it is refused and the question is
  // asked again.
  child.Send(" , ");
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Select at least one key.")) << child.Output();
  // Naming B twice is accepted, and the passthrough list in the output holds B only once.
  child.Send("B, B");
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Validate before running?")) << child.Output();
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Mask command output?")) << child.Output();
  child.Send(testutil::kKeyDown);
  child.Send(testutil::kKeyEnter);
  ASSERT_TRUE(child.WaitFor("Mask command output? No")) << child.Output();
  // --no-inherit was given: that question is not asked.
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  // Only B was injected, and with --no-inherit no A reaches the child from elsewhere. Masking was
  // turned off, so bravo-value shows as it is.
  EXPECT_THAT(child.Output(), HasSubstr("custom none bravo-value B\r\n"));
  EXPECT_THAT(child.Output(), Not(HasSubstr("Inherit current shell environment?")));
}

TEST_F(EnvRunTerminal, SuggestionsInOrderCleanedAndCappedAtTwelve) {
  std::ofstream(root_ + "/artisan") << "<?php\n";
  std::ofstream(root_ + "/composer.json")
      << R"({"scripts": {"post-install-cmd": "x", "zeta": "z", "test": "t", "lint": "l",
                         " ": "blank", "x\u0007y": "bell"}})";
  std::ofstream(root_ + "/package.json")
      << R"({"scripts": {"zzz": "z", "test": "t", "build": "b", "dev": "d"}})";
  std::ofstream(root_ + "/go.mod") << "module example.com/demo\n";
  // The plain menu lists every choice with its number.
  testutil::EnvChanges env = options_.env;
  // TERM=dumb is appended to the fixture's variables so that the menu is printed as a plain
  // numbered list instead of being drawn with cursor keys.
  env.emplace_back("TERM", "dumb");
  PtyChild child(InProject("env run --env local"), env);
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitFor("Select")) << child.Output();
  // Twelve suggestions and then Custom command: the artisan commands, then composer with test and
  // lint first, then npm dev, build, test. Nothing from go.mod, the Makefile or npm's zzz appears.
  EXPECT_THAT(child.Output(), HasSubstr("Command to run\r\n"
                                        "  * 1. php artisan about\r\n"
                                        "    2. php artisan route:list\r\n"
                                        "    3. php artisan serve --no-reload\r\n"
                                        "    4. php artisan migrate\r\n"
                                        "    5. php artisan queue:work\r\n"
                                        "    6. composer test\r\n"
                                        "    7. composer lint\r\n"
                                        "    8. composer xy\r\n"
                                        "    9. composer zeta\r\n"
                                        "    10. npm run dev\r\n"
                                        "    11. npm run build\r\n"
                                        "    12. npm run test\r\n"
                                        "    13. Custom command\r\n"));
  // In the plain menu a typed number followed by a carriage return picks the entry.
  child.Send("13\r");
  ASSERT_TRUE(child.WaitFor("Command to run: Custom command")) << child.Output();
  child.Send("echo \"plain $A\"\r");
  // The defaults: all variables, no validation, masking, inheritance.
  for (const char* question : {"Inject variables", "Validate before running?",
                               "Mask command output?", "Inherit current shell environment?"}) {
    ASSERT_TRUE(child.WaitFor(question)) << child.Output();
    // A bare carriage return accepts each question's default.
    child.Send("\r");
  }
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  EXPECT_THAT(child.Output(), HasSubstr("plain [secret]\r\n"));
}

// A production-like environment needs the local user's confirmation first. As root, a PAM
// service whose first module lets root through (the system's runuser service) stands in for
// typing a password.
class EnvRunTerminalStaging : public EnvRunTerminal {
 protected:
  void SetUp() override {
    // The skip comes before the base SetUp, so nothing is pushed or written when the test cannot
    // pass the confirmation.
    if (::getuid() != 0 || ::access("/etc/pam.d/runuser", R_OK) != 0) {
      GTEST_SKIP() << "needs root and the runuser PAM service to pass the confirmation";
    }
    EnvRunTerminal::SetUp();
    // This variable is added after the base SetUp, so only the env run started by the test itself
    // picks it up.
    options_.env.emplace_back("QUILLSAFE_PAM_SERVICE", "runuser");
    std::ofstream(root_ + "/artisan") << "<?php\n";
    // The Makefile is replaced with migrate, deploy and lint, so two of its targets look risky for
    // staging.
    std::ofstream(root_ + "/Makefile") << "migrate:\n\t@echo migrated\n"
                                          "deploy:\n\t@echo deployed\n"
                                          "lint:\n\t@echo linted\n";
  }
};

TEST_F(EnvRunTerminalStaging, RiskyCommandsAreLeftOutOrConfirmedWithTheEnvironmentName) {
  struct Case {
    std::string answer;
    bool runs;
  };
  // The prompt asks for the environment's name: any other answer cancels, and only "staging"
  // continues.
  const Case cases[] = {{"production", false}, {"staging", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // --only, --no-inherit and --mask-output answer the other questions in advance, so after the
    // confirmation only validation is asked.
    PtyChild child(InProject("env run --env staging --only A --no-inherit --mask-output"),
                   options_.env);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.WaitFor("Custom command")) << child.Output();
    const std::string menu = child.Output();
    EXPECT_THAT(menu, HasSubstr("php artisan about"));
    EXPECT_THAT(menu, HasSubstr("php artisan serve --no-reload"));
    EXPECT_THAT(menu, HasSubstr("make lint"));
    // In staging, risky suggestions are left out of the menu entirely rather than offered with a
    // warning.
    for (const char* risky : {"php artisan migrate", "queue:work", "make migrate", "make deploy"}) {
      EXPECT_THAT(menu, Not(HasSubstr(risky)));
    }
    // Ten down presses reach Custom command, which the next wait confirms.
    for (int i = 0; i < 10; ++i)
      child.Send(testutil::kKeyDown);
    child.Send(testutil::kKeyEnter);
    ASSERT_TRUE(child.WaitFor("Command to run: Custom command")) << child.Output();
    // The command contains "deploy", which triggers the risk prompt. Its redirect creates ran.txt
    // only if the command actually runs.
    child.Send("echo deploying now > ran.txt");
    child.Send(testutil::kKeyEnter);
    ASSERT_TRUE(child.WaitFor("This command looks risky for staging. Type staging to continue"))
        << child.Output();
    child.Send(c.answer);
    child.Send(testutil::kKeyEnter);
    if (!c.runs) {
      EXPECT_EQ(child.Wait(), 1) << child.Output();
      EXPECT_THAT(child.Output(), HasSubstr("Error: risky command canceled"));
      // ran.txt is missing, which shows that the canceled command never started.
      EXPECT_NE(::access((root_ + "/ran.txt").c_str(), F_OK), 0);
      continue;
    }
    ASSERT_TRUE(child.WaitFor("Validate before running?")) << child.Output();
    child.Send(testutil::kKeyEnter);
    EXPECT_EQ(child.Wait(), 0) << child.Output();
    // The first case left no ran.txt, so this file can only come from the confirmed run.
    EXPECT_EQ(::access((root_ + "/ran.txt").c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace quillsafe
