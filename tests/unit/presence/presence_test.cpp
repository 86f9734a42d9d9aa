/*
 * Tests the gate that asks a local user to confirm access to protected environments: which
 * environment names and types count as production-like, the confirmation sentence, when the gate
 * calls the verifier, refusal without a terminal, and the two platform checks, an osascript run
 * and a PAM conversation. GateDecisions swaps the process-wide verifier held by VerifierSlot for a
 * recording lambda and puts the saved one back at the end. The osascript and PAM tests work on
 * files in a TempDir: small shell scripts passed as the tool path, and PAM service files read from
 * that directory as confdir, with plain files used as the tty.
 */
#include "presence/presence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "base/streams.h"
#include "presence/internal/checks.h"

namespace quillsafe::presence {
namespace {

// A unique temporary directory; path() is empty when creation failed, and tests assert it is not.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/qs-presence-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl holds the created path on success.
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    // Removes the directory and everything written into it; the path is single-quoted for the
    // shell.
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  // The ofstream temporary is flushed and closed at the end of its statement, before chmod sets
  // the exact mode regardless of the umask.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

// Reads the whole file, including NUL bytes, which the osascript argument check relies on.
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Fixture {
  StringInput in;
  StringOutput out;
  StringOutput err;
  // Streams is declared after in, out and err, so those members are already built when it binds to
  // them.
  Streams streams{in, out, err};
};

TEST(Presence, ProductionLike) {
  struct Case {
    std::string name, type;
    bool want;
  };
  // The cases show that an empty or unknown name counts as production-like, that a production-like
  // type wins over a non-production name, and that a non-production type does not make a
  // production name safe.
  const std::vector<Case> cases = {
      {"production", "", true},
      {"prod", "", true},
      {"live", "", true},
      {"staging", "", true},
      {"qa", "", true},
      {"local", "", false},
      {"dev-test", "", false},
      {"ci", "", false},
      {"default", "", false},
      {"Dev", "", false},
      {"my_testing", "", false},
      {"development", "", false},
      {"devprod", "", true},
      {"dev", "production", true},
      {"local", "Live", true},
      {"prod-dev", "", true},
      {"developer", "", true},
      {"test2", "", true},
      {"", "", true},
      {"staging", "dev", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.type);
    EXPECT_EQ(isProductionLikeEnvironment(c.name, c.type), c.want);
  }
}

TEST(Presence, ConfirmationText) {
  struct Case {
    std::string env, action, want;
  };
  // Surrounding spaces in both values are trimmed, dots in the action become spaces, and a blank
  // environment gives a generic phrase.
  const std::vector<Case> cases = {
      {"production", "env.run", "access Quillsafe production secrets for env run"},
      {" staging ", "env.pull", "access Quillsafe staging secrets for env pull"},
      {"prod", "var.pull", "access Quillsafe prod secrets for var pull"},
      {"prod", " deploy ", "access Quillsafe prod secrets for deploy"},
      {"prod", "validate", "access Quillsafe prod secrets for validate"},
      {"  ", "deploy", "access Quillsafe protected environment secrets for deploy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + " / " + c.action);
    EXPECT_EQ(ConfirmationText(c.env, c.action), c.want);
  }
}

TEST(Presence, GateDecisions) {
  struct Call {
    std::string env, action;
    bool interactive;
  };
  std::vector<Call> calls;
  bool refuse = false;
  // The verifier lives in a global slot, so the original is kept and put back once the loop is
  // done.
  Verifier saved = VerifierSlot();
  VerifierSlot() = [&](std::string_view env, std::string_view action, bool interactive,
                       const Streams&) -> Error {
    calls.push_back({std::string(env), std::string(action), interactive});
    // refuse is captured by reference and read at call time, so each case sets it before calling
    // the gate.
    return refuse ? Errorf("refused") : Error{};
  };
  struct Case {
    std::string env, type;
    bool credential, interactive, refuse;
    bool asked;
    std::string wantErr;
  };
  // Columns: env, type, credential, interactive, refuse, whether the verifier is asked, expected
  // error; non-production never asks, production without a credential always asks, a credential
  // skips asking, and a refusal becomes the gate's error.
  const std::vector<Case> cases = {
      {"local", "", false, true, false, false, ""},
      {"dev-test", "", false, false, true, false, ""},
      {"staging", "", false, true, false, true, ""},
      {"production", "", false, false, false, true, ""},
      {"production", "", true, false, true, false, ""},
      {"dev", "production", false, true, true, true, "refused"},
      {"prod", "", false, true, true, true, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + " / " + c.type);
    calls.clear();
    refuse = c.refuse;
    Fixture f;
    Error err = requireProtectedEnvironmentAccess(
        {c.env, c.type, "env.pull", c.credential, c.interactive}, f.streams);
    EXPECT_EQ(err ? err.Message() : "", c.wantErr);
    // ASSERT rather than EXPECT, so calls[0] is only read when exactly one call was recorded.
    ASSERT_EQ(calls.size(), c.asked ? 1U : 0U);
    if (c.asked) {
      EXPECT_EQ(calls[0].env, c.env);
      EXPECT_EQ(calls[0].action, "env.pull");
      EXPECT_EQ(calls[0].interactive, c.interactive);
    }
  }
  VerifierSlot() = saved;
}

TEST(Presence, VerifyRefusesWithoutTerminal) {
  Fixture f;
  // With no terminal the check fails at once, and the message names the environment, the action
  // and the two ways to proceed.
  Error err = Verify("production", "env.run", false, f.streams);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "protected environment \"production\" requires local user confirmation for env.run; "
            "run from an interactive terminal or use a scoped QUILLSAFE_CI_TOKEN automation "
            "credential");
}

TEST(Presence, OsascriptScriptEmbedsReason) {
  // The quote and backslash in the text check that Quote escapes the reason so the script holds it
  // as one string literal.
  std::string text = "access Quillsafe a\"b\\c secrets for deploy";
  std::string script = internal::osascriptScript(text);
  EXPECT_NE(script.find("var reason = " + Quote(text) + ";"), std::string::npos);
  EXPECT_NE(script.find("LAPolicyDeviceOwnerAuthenticationWithBiometrics"), std::string::npos);
  EXPECT_NE(script.find("Biometric verification is unavailable."), std::string::npos);
}

TEST(Presence, OsascriptFakeTool) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string argsFile = dir.path() + "/args";
  // The fake records its arguments NUL-separated and exits with the status in its name.
  auto fake = [&](const std::string& name, int status, mode_t mode = 0755) {
    return dir.write(name,
                     "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + argsFile + "'\nexit " +
                         std::to_string(status) + "\n",
                     mode);
  };
  std::string text = "access Quillsafe production secrets for env run";
  std::string script = internal::osascriptScript(text);
  // The prefix literal holds NULs, so its length is given: "-l" (2) + NUL + "JavaScript" (10) +
  // NUL + "-e" (2) + NUL = 17; then the script and a final NUL, matching printf '%s\0' per
  // argument.
  std::string wantArgs = std::string("-l\0JavaScript\0-e\0", 17) + script + std::string(1, '\0');

  struct Case {
    std::string name;
    int status;
    mode_t mode;
    bool directory;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"ok", 0, 0755, false, ""},
      {"refused", 1, 0755, false, "osascript exited with status 1"},
      {"unavailable", 2, 0755, false, "osascript exited with status 2"},
      {"noexec", 0, 0644, false,
       "osascript was not found; macOS biometric confirmation is unavailable"},
      {"missing", 0, 0, false,
       "osascript was not found; macOS biometric confirmation is unavailable"},
      {"dir", 0, 0, true, "osascript was not found; macOS biometric confirmation is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(argsFile.c_str());
    std::string tool = dir.path() + "/" + c.name;
    if (c.directory) {
      ::mkdir(tool.c_str(), 0755);
    } else if (c.mode != 0) {
      fake(c.name, c.status, c.mode);
    }
    Fixture f;
    Error err = internal::checkWithOsascript(text, f.streams, tool);
    EXPECT_EQ(err ? err.Message() : "", c.wantErr);
    // Only an executable regular file runs; a 0644 file and a directory are both reported as not
    // found, and a nonzero exit is reported with its status.
    bool ran = c.mode == 0755 && !c.directory;
    if (ran) {
      EXPECT_EQ(readAll(argsFile), wantArgs);
    } else {
      // No args file means the tool was never started.
      EXPECT_NE(::access(argsFile.c_str(), F_OK), 0);
    }
  }
}

TEST(Presence, PamConversation) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // pam_exec with expose_authtok asks for the password through the conversation (echo off)
  // and hands it to the checker, which accepts only "open sesame".
  std::string checker =
      dir.write("check.sh", "#!/bin/sh\nread -r pw\n[ \"$pw\" = 'open sesame' ]\n", 0755);
  // pam_exec runs the checker with the password on its standard input; the service name is the
  // file name inside confdir.
  dir.write("qs-test-exec", "auth required pam_exec.so expose_authtok quiet " + checker +
                                "\naccount required pam_permit.so\n");
  dir.write("qs-test-permit", "auth required pam_permit.so\naccount required pam_permit.so\n");
  dir.write("qs-test-deny", "auth required pam_deny.so\naccount required pam_permit.so\n");
  dir.write("qs-test-echo",
            "auth required pam_echo.so hello from pam\nauth required pam_permit.so\n"
            "account required pam_permit.so\n");
  // The tty file gives the conversation's answer to the echo-off prompt.
  std::string rightTty = dir.write("tty-right", "open sesame\n");
  std::string wrongTty = dir.write("tty-wrong", "guess\n");

  struct Case {
    std::string service, tty;
    bool ok;
    std::string wantOut;
    // prompted is true only for cases whose service asks for the password through the
    // conversation.
    bool prompted = false;
  };
  const std::vector<Case> cases = {
      {"qs-test-permit", rightTty, true, ""},
      {"qs-test-deny", rightTty, false, ""},
      {"qs-test-exec", rightTty, true, "", true},
      {"qs-test-exec", wrongTty, false, "", true},
      {"qs-test-exec", dir.path() + "/no-tty", false, "", true},
      {"qs-test-echo", rightTty, true, "hello from pam\n"},
  };
  std::string text = "access Quillsafe production secrets for env run";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.tty);
    Fixture f;
    internal::PamOptions options;
    options.service = c.service;
    options.confdir = dir.path();
    options.ttyPath = c.tty;
    Error err = internal::checkWithPam(text, f.streams, options);
    EXPECT_EQ(!err, c.ok) << (err ? err.Message() : "");
    // In every case the error stream starts with the confirmation text and a newline.
    EXPECT_EQ(f.err.str().rfind(text + "\n", 0), 0U) << f.err.str();
    EXPECT_EQ(f.out.str(), c.wantOut);
    // The prompt follows the confirmation text, and the hidden answer is never echoed.
    EXPECT_EQ(f.err.str().size() > text.size() + 1, c.prompted) << f.err.str();
    EXPECT_EQ(f.err.str().find("sesame"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillsafe::presence
