/*
 * Runs the operating system's checks that a person is at the machine. On macOS, checkWithOsascript
 * gives osascript a generated automation script over the caller's descriptors and treats any
 * non-zero exit as failure. On Linux, checkWithPam loads libpam at run time, resolves its
 * functions, prints the reason, and runs authentication and then the account check. Its converse
 * callback answers PAM's prompts by reading one line at a time from a terminal path, with echo off
 * for hidden prompts. Every failure comes back as an Error naming the step that failed.
 */
#include "presence/internal/checks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <security/pam_appl.h>

#include "base/quote.h"
#include "base/streams.h"
#include "platform/process.h"

namespace quillsafe::presence::internal {

std::string osascriptScript(std::string_view text) {
  std::string s;
  s += "ObjC.import('LocalAuthentication');\n";
  s += "ObjC.import('Foundation');\n";
  s += "ObjC.import('stdlib');\n";
  s += "var context = $.LAContext.alloc.init;\n";
  s += "var policy = $.LAPolicyDeviceOwnerAuthenticationWithBiometrics;\n";
  s += "var reason = " + Quote(text) + ";\n";
  s += "var error = Ref();\n";
  s += "if (!context.canEvaluatePolicyError(policy, error)) {\n";
  s += "  var why = error[0] ? ObjC.unwrap(error[0].localizedDescription) : '';\n";
  s += "  console.log(why || 'Biometric verification is unavailable.');\n";
  s += "  $.exit(2);\n";
  s += "}\n";
  s += "var done = false, verified = false, failure = '';\n";
  s += "context.evaluatePolicyLocalizedReasonReply(policy, reason, function (ok, err) {\n";
  s += "  verified = ok;\n";
  s += "  if (!ok && err) failure = ObjC.unwrap(err.localizedDescription);\n";
  s += "  done = true;\n";
  s += "});\n";
  // The reply arrives through a callback, so the script turns the run loop in 0.1-second steps
  // until the callback sets done; it decides the exit code only after that.
  s += "while (!done) {\n";
  s += "  $.NSRunLoop.currentRunLoop.runUntilDate($.NSDate.dateWithTimeIntervalSinceNow(0.1));\n";
  s += "}\n";
  s += "if (verified) $.exit(0);\n";
  s += "if (failure) console.log(failure);\n";
  s += "$.exit(1);\n";
  return s;
}

Error checkWithOsascript(std::string_view text, const Streams& streams, std::string_view tool) {
  std::string path(tool);
  struct stat st {};
  // A missing path, a directory, or a file with no execute bit for anyone all count as osascript
  // being absent. This is reported before any process starts.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    return Errorf("osascript was not found; macOS biometric confirmation is unavailable");
  }
  platform::ProcessSpec spec;
  spec.argv = {path, "-l", "JavaScript", "-e", osascriptScript(text)};
  spec.stdinFd = streams.inFd;
  spec.stdoutFd = streams.outFd;
  spec.stderrFd = streams.errFd;
  Result<platform::ProcessResult> run = platform::RunProcess(spec);
  if (!run) return Wrap(run.Err(), "run osascript");
  // Refused (1) and unavailable (2) both end up as the same status error here. Any reason the
  // script logged went straight to the inherited output.
  if (run->exitStatus != 0) return Errorf("osascript exited with status {}", run->exitStatus);
  return {};
}

namespace {

using PamStartFn = int (*)(const char*, const char*, const struct pam_conv*, pam_handle_t**);
using PamStartConfdirFn = int (*)(const char*, const char*, const struct pam_conv*, const char*,
                                  pam_handle_t**);
using PamHandleFn = int (*)(pam_handle_t*, int);
using PamStrerrorFn = const char* (*)(pam_handle_t*, int);

// Reaches converse through PAM's appdata pointer: the streams for prompts and messages, and the
// path answers are read from.
struct Conversation {
  const Streams* streams;
  std::string ttyPath;
};

// readAnswer reads one line from the terminal, with echo off when asked.
bool readAnswer(const std::string& ttyPath, bool echo, std::string& answer) {
  // The terminal is opened afresh for each answer, with O_NOCTTY so that opening it cannot make it
  // the controlling terminal.
  int fd = ::open(ttyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct termios saved {};
  bool restore = false;
  // Echo is turned off only for hidden prompts whose attributes could be read. restore records
  // whether the change took, so the saved attributes are put back only in that case. TCSAFLUSH
  // also drops input typed before the switch.
  if (!echo && ::tcgetattr(fd, &saved) == 0) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restore = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  answer.clear();
  bool ok = true;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    // Interrupted reads are retried. End of file or a newline ends the answer, so an answer is at
    // most one line. A read error returns false.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0 || c == '\n') break;
    answer.push_back(c);
  }
  // A trailing CR is dropped, so a terminal that sends "abc\r\n" gives "abc".
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  if (restore) ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  return ok;
}

void wipe(std::string& s) {
  // The writes go through a volatile pointer so they are not dropped as dead stores before clear.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i)
    p[i] = 0;
  s.clear();
}

extern "C" int converse(int count, const struct pam_message** messages,
                        struct pam_response** responses, void* data) {
  auto* conv = static_cast<Conversation*>(data);
  // replies is calloc'd, so every slot not answered (info, error and unknown styles) has a null
  // resp. On success PAM receives the array and the strdup'd answers.
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* replies = static_cast<struct pam_response*>(
      std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const struct pam_message* m = messages[i];
    const char* msg = m->msg != nullptr ? m->msg : "";
    switch (m->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON: {
        (conv->streams->err << msg).flush();
        std::string answer;
        bool ok = readAnswer(conv->ttyPath, m->msg_style == PAM_PROMPT_ECHO_ON, answer);
        // The user's Enter was not echoed after a hidden answer, so a newline is written to keep
        // later output on its own line.
        if (m->msg_style == PAM_PROMPT_ECHO_OFF) (conv->streams->err << "\n").flush();
        if (!ok) {
          wipe(answer);
          // On a read failure, the answers gathered for earlier messages are zeroed and freed
          // along with the array, and *responses is left unset.
          for (int j = 0; j < i; ++j) {
            if (replies[j].resp != nullptr) {
              std::memset(replies[j].resp, 0, std::strlen(replies[j].resp));
              std::free(replies[j].resp);
            }
          }
          std::free(replies);
          return PAM_CONV_ERR;
        }
        replies[i].resp = ::strdup(answer.c_str());
        wipe(answer);
        break;
      }
      case PAM_TEXT_INFO:
        (conv->streams->out << msg << "\n").flush();
        break;
      case PAM_ERROR_MSG:
        (conv->streams->err << msg << "\n").flush();
        break;
      default:
        break;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

std::string invokingUser() {
  // Looks up the real user id's entry with a 16 KiB buffer. Any lookup error or missing entry
  // gives an empty name, which checkWithPam rejects.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  return found->pw_name;
}

// Unloads libpam on every return from checkWithPam once dlopen has succeeded, including the early
// error returns.
struct Library {
  void* handle = nullptr;
  ~Library() {
    if (handle != nullptr) ::dlclose(handle);
  }
};

}  // namespace

Error checkWithPam(std::string_view text, const Streams& streams, const PamOptions& options) {
  std::string service = options.service;
  // Precedence is options.service, then a non-empty QUILLSAFE_PAM_SERVICE, then "quillsafe".
  if (service.empty()) {
    const char* fromEnv = std::getenv("QUILLSAFE_PAM_SERVICE");
    service = (fromEnv != nullptr && *fromEnv != '\0') ? fromEnv : "quillsafe";
  }
  std::string user = options.user.empty() ? invokingUser() : options.user;
  if (user.empty()) return Errorf("cannot determine the invoking user");

  Library lib;
  // RTLD_NOW resolves every symbol at load, so an incomplete library fails here rather than
  // mid-conversation. RTLD_LOCAL keeps its symbols out of the global namespace.
  lib.handle = ::dlopen("libpam.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == nullptr) {
    const char* why = ::dlerror();
    return Errorf("PAM is unavailable: cannot load libpam.so.0: {}", why != nullptr ? why : "");
  }
  auto sym = [&](const char* name) { return ::dlsym(lib.handle, name); };
  auto start = reinterpret_cast<PamStartFn>(sym("pam_start"));
  // pam_start_confdir is optional and required only when options.confdir is set; the other five
  // functions must all be present.
  auto startConfdir = reinterpret_cast<PamStartConfdirFn>(sym("pam_start_confdir"));
  auto authenticate = reinterpret_cast<PamHandleFn>(sym("pam_authenticate"));
  auto acctMgmt = reinterpret_cast<PamHandleFn>(sym("pam_acct_mgmt"));
  auto end = reinterpret_cast<PamHandleFn>(sym("pam_end"));
  auto strerror = reinterpret_cast<PamStrerrorFn>(sym("pam_strerror"));
  if (start == nullptr || authenticate == nullptr || acctMgmt == nullptr || end == nullptr ||
      strerror == nullptr) {
    return Errorf("PAM is unavailable: libpam.so.0 lacks the functions needed");
  }
  if (!options.confdir.empty() && startConfdir == nullptr) {
    return Errorf("PAM is unavailable: libpam.so.0 lacks pam_start_confdir");
  }

  (streams.err << text << "\n").flush();

  Conversation conversation{&streams, options.ttyPath};
  struct pam_conv conv {
    converse, &conversation
  };
  pam_handle_t* pamh = nullptr;
  int rc = options.confdir.empty()
               ? start(service.c_str(), user.c_str(), &conv, &pamh)
               : startConfdir(service.c_str(), user.c_str(), &conv, options.confdir.c_str(), &pamh);
  // A failed start leaves no handle to end, so it returns without calling pam_end.
  if (rc != PAM_SUCCESS || pamh == nullptr) {
    return Errorf("PAM service {} could not start ({})", Quote(service), rc);
  }
  // The account check runs only after authentication succeeds, and step names whichever call
  // produced the final rc. A refused password reports "authentication"; a password accepted for an
  // account that acctMgmt rejects reports "account check".
  rc = authenticate(pamh, 0);
  std::string step = "authentication";
  if (rc == PAM_SUCCESS) {
    rc = acctMgmt(pamh, 0);
    step = "account check";
  }
  // The message is taken before pam_end because pam_strerror needs the live handle; pam_end then
  // receives the final status.
  std::string why = rc == PAM_SUCCESS ? "" : strerror(pamh, rc);
  end(pamh, rc);
  if (rc != PAM_SUCCESS) return Errorf("PAM {} for {} failed: {}", step, Quote(user), why);
  return {};
}

}  // namespace quillsafe::presence::internal
