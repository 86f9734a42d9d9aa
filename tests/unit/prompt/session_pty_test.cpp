// The rich prompt forms on a pseudo-terminal: the prompt runs on the slave side in a worker
// thread (or a forked child for the signal tests) while the test types on the master side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/streams.h"
#include "prompt/session.h"
#include "testing/pty.h"
#include "testing/temp_dir.h"

namespace quillsafe::prompt {
namespace {

using namespace std::chrono_literals;

// Every rich prompt ends its terminal output with these bytes, the standard sequences to show the
// cursor and reset text attributes; tests check the output ends with them.
constexpr std::string_view kRestored = "\x1b[?25h\x1b[0m";

using Prompt = std::function<Result<std::string>(Session&)>;

// PromptTerminal runs one prompt on a fresh 80x24 pseudo-terminal.
class PromptTerminal {
 public:
  // A fixed 80x24 window gives the prompt the same size in every run. If openpty fails both
  // descriptors stay -1, Ok() is false and no reader starts.
  PromptTerminal() {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
    // before_ is taken before any prompt runs, as the mode that must be back afterwards.
    tcgetattr(slave_, &before_);
    // The reader drains the master all the time, so the prompt's writes never stall on a full
    // pseudo-terminal buffer and all output is collected.
    reader_ = std::thread([this] { readLoop(); });
  }
  // A short Finish hangs up a prompt that is still waiting; the reader stops before the master is
  // closed because readLoop polls master_.
  ~PromptTerminal() {
    (void)Finish(100ms);
    stopReader();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  PromptTerminal(const PromptTerminal&) = delete;
  PromptTerminal& operator=(const PromptTerminal&) = delete;

  bool Ok() const { return master_ >= 0 && slave_ >= 0; }
  int Slave() const { return slave_; }
  const termios& Before() const { return before_; }
  termios Now() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

  // The worker reads keys from the slave through FdInput, sends plain-stream text to plainOut_ and
  // draws on the slave; the future carries the prompt's result to Finish.
  void Start(Prompt prompt) {
    std::packaged_task<Result<std::string>()> task([this, prompt = std::move(prompt)] {
      FdInput in(slave_, nullptr);
      Session session(in, plainOut_, slave_, slave_);
      return prompt(session);
    });
    result_ = task.get_future();
    worker_ = std::thread(std::move(task));
  }

  // WaitFor waits until the output from position from on contains text; returns where it
  // starts, or npos after the time-out.
  std::size_t WaitFor(std::string_view text, std::size_t from = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    std::size_t at = std::string::npos;
    // The predicate is checked again on each notify from readLoop and once more when the 5 s wait
    // runs out.
    cv_.wait_for(lock, 5s, [&] {
      // from is clamped to the current size, so a start past the end just searches nothing yet.
      at = output_.find(text, std::min(from, output_.size()));
      return at != std::string::npos;
    });
    return at;
  }

  void Send(std::string_view keys) {
    // ASSERT works in this void helper; a short write fails the test at the point of sending.
    ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }

  // Finish waits for the prompt's answer; a prompt that does not answer in time has its
  // terminal hung up so that the worker ends.
  Result<std::string> Finish(std::chrono::milliseconds timeout = 5s) {
    if (!worker_.joinable()) return Errorf("no prompt running");
    // On time-out the reader stops first, then closing the master hangs up the slave, so the
    // blocked read in the worker ends and join can return.
    if (result_.wait_for(timeout) != std::future_status::ready) {
      stopReader();
      close(master_);
      master_ = -1;
      worker_.join();
      return Errorf("prompt did not finish in time");
    }
    worker_.join();
    // Whatever the prompt wrote last has reached the master by the time it returned.
    std::this_thread::sleep_for(50ms);
    return result_.get();
  }

  std::string Output() {
    std::lock_guard<std::mutex> lock(mu_);
    return output_;
  }
  std::string PlainOutput() const { return plainOut_.str(); }

 private:
  // Each poll lasts at most 20 ms so stop_ is checked often; an error or zero-byte read is retried
  // after a short sleep until stop_ is set.
  void readLoop() {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      output_.append(buf, std::size_t(n));
      // Wakes every WaitFor so it can search the new output.
      cv_.notify_all();
    }
  }
  void stopReader() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  int master_ = -1;
  int slave_ = -1;
  termios before_{};
  std::thread reader_;
  std::thread worker_;
  std::future<Result<std::string>> result_;
  // Written by stopReader and read by readLoop on another thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // Everything read from the master; guarded by mu_.
  std::string output_;
  // Filled by the worker; PlainOutput reads it only after Finish has joined that thread.
  StringOutput plainOut_;
};

// Labels row00.., values v00.. with two-digit numbers, so a search for "row15" finds only that
// row; e.g. rows(3) gives row00/v00 to row02/v02, each with description "d" when asked for.
std::vector<SelectOption> rows(int n, bool descriptions = false) {
  std::vector<SelectOption> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({fmt::format("row{:02}", i), fmt::format("v{:02}", i), descriptions ? "d" : ""});
  }
  return out;
}

bool endsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every rich prompt, each waiting for a text it draws first.
struct RichPrompt {
  const char* name;
  Prompt run;
  std::string drawn;
};

// drawn is the last text each prompt puts on its first screen, so once it arrives the prompt is
// ready for keys.
std::vector<RichPrompt> richPrompts() {
  return {
      {"askHighlighted", [](Session& s) { return s.askHighlighted("Question", "def", true); },
       "Question [def]: "},
      {"SelectOptions", [](Session& s) { return s.SelectOptions("Question", rows(3), 0); },
       "row02"},
      {"SelectWithHelp",
       [](Session& s) {
         return s.SelectWithHelp(kHelpLine, "Question", {"a", "b"}, 0);
       },
       "\x1b[32mb"},
      {"Confirm",
       [](Session& s) -> Result<std::string> {
         Result<bool> yes = s.Confirm("Question", true);
         if (!yes) return yes.Err();
         return std::string(*yes ? "yes" : "no");
       },
       "\x1b[32mNo"},
  };
}

TEST(RichPrompt, CancellationRestoresTheTerminal) {
  // With TERM set to xterm the session takes the rich forms; the dumb-terminal test shows that
  // "dumb" takes the plain ones.
  testutil::ScopedEnv term("TERM", "xterm");
  for (const RichPrompt& p : richPrompts()) {
    for (std::string_view key : {"\x03", "\x04"}) {
      SCOPED_TRACE(std::string(p.name) + (key == "\x03" ? " ^C" : " ^D"));
      PromptTerminal t;
      ASSERT_TRUE(t.Ok());
      t.Start(p.run);
      ASSERT_NE(t.WaitFor(p.drawn), std::string::npos) << testing::PrintToString(t.Output());
      t.Send(key);
      Result<std::string> got = t.Finish();
      ASSERT_FALSE(got.Ok());
      EXPECT_TRUE(IsCanceled(got.Err())) << got.Err().Message();
      // The canceled error's message names the key that ended the prompt.
      EXPECT_EQ(got.Err().Message(), key == "\x03" ? "^C" : "^D");
      EXPECT_TRUE(testutil::SameTerminalMode(t.Before(), t.Now()));
      EXPECT_TRUE(endsWith(t.Output(), kRestored)) << testing::PrintToString(t.Output());
      // The cursor is hidden while the prompt is open, and kRestored shows it again at the end.
      EXPECT_NE(t.Output().find("\x1b[?25l"), std::string::npos);
    }
  }
}

TEST(RichPrompt, OptionMenuKeys) {
  testutil::ScopedEnv term("TERM", "xterm");
  struct Case {
    std::string keys;
    int def;
    std::string want;
  };
  // Keys, default row, expected value. j/k and the down/up arrows move one row, l/h and right/left
  // move 8. E.g. "ll" plus right from 0 goes 8, 16, then stops at 19; "lh" from 3 goes 11, then
  // back to 3; "h" from 3 stops at 0.
  const Case cases[] = {
      {"\r", 0, "v00"},           {"\x1b[B\x1b[B\r", 0, "v02"},
      {"\x1bOB\r", 0, "v01"},     {"jjk\r", 0, "v01"},
      {"\x1b[A\r", 0, "v00"},  // stops at the first row
      {"j\r", 19, "v19"},      // and at the last
      {"l\r", 0, "v08"},       // a page is 8 rows
      {"ll\x1b[C\r", 0, "v19"},   {"\x1b[C\x1b[C\x1b[D\r", 0, "v08"},
      {"lh\r", 3, "v03"},         {"h\r", 3, "v00"},
      {"x q\x1b[3~\r", 5, "v05"},  // other keys do nothing
      {"\r", 42, "v00"},           // a default outside the list counts as 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys) + " default " + std::to_string(c.def));
    PromptTerminal t;
    ASSERT_TRUE(t.Ok());
    t.Start([&](Session& s) { return s.SelectOptions("Pick a row:", rows(20), c.def); });
    ASSERT_NE(t.WaitFor("Pick a row:"), std::string::npos);
    t.Send(c.keys);
    Result<std::string> got = t.Finish();
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(testutil::SameTerminalMode(t.Before(), t.Now()));
    // The last drawing is cleared from the cursor down before the restore bytes.
    EXPECT_TRUE(endsWith(t.Output(), std::string("\x1b[J") + std::string(kRestored)))
        << testing::PrintToString(t.Output());
  }
}

TEST(RichPrompt, OptionMenuWindowFollowsTheCursor) {
  testutil::ScopedEnv term("TERM", "xterm");
  PromptTerminal t;
  ASSERT_TRUE(t.Ok());
  t.Start([](Session& s) { return s.SelectOptions("Pick one:", rows(20, true), 0); });
  // row07 is the eighth and last row of the first screen, followed by its dim description.
  std::size_t first = t.WaitFor("row07\x1b[0m  \x1b[2md\x1b[0m\r\n");
  ASSERT_NE(first, std::string::npos);
  const std::string start = t.Output();
  // The help line and a blank line come first, then the label and the rows, with "  > " marking
  // the current row.
  EXPECT_NE(start.find("\r\n" + std::string(kHelpLine) +
                       "\r\n\r\nPick one:\r\n"
                       "  > \x1b[32mrow00\x1b[0m  \x1b[2md\x1b[0m\r\n"
                       "    \x1b[32mrow01\x1b[0m  \x1b[2md\x1b[0m\r\n"),
            std::string::npos)
      << testing::PrintToString(start);

  std::string downs;
  for (int i = 0; i < 15; ++i) {
    // 15 downs from row00 leave the cursor on row15.
    downs += testutil::kKeyDown;
  }
  t.Send(downs);
  std::size_t current = t.WaitFor("  > \x1b[32mrow15");
  ASSERT_NE(current, std::string::npos);
  // Searching from where row15 became current waits until that redraw has reached row18, its last
  // row.
  ASSERT_NE(t.WaitFor("row18\x1b[0m  \x1b[2md\x1b[0m\r\n", current), std::string::npos);
  std::string out = t.Output();
  // Only the last redraw counts, taken from its final clear-to-end sequence.
  std::string last = out.substr(out.rfind("\x1b[J"));
  std::vector<std::string> shown;
  // Only "row" followed by a digit counts as a row label; at advances 5, the length of "row15".
  for (std::size_t at = 0; (at = last.find("row", at)) != std::string::npos; at += 5) {
    if (at + 3 < last.size() && last[at + 3] >= '0' && last[at + 3] <= '9') {
      shown.push_back(last.substr(at, 5));
    }
  }
  // With the cursor on row15 the window shows row11 through row18, still 8 rows.
  EXPECT_EQ(shown, (std::vector<std::string>{"row11", "row12", "row13", "row14", "row15", "row16",
                                             "row17", "row18"}));
  // The erase before it climbs over the whole previous drawing: 3 intro lines, the label and
  // 8 rows.
  EXPECT_NE(out.find("\r\x1b[12A\x1b[J"), std::string::npos);

  // Interrupt ends the prompt; the result must be a cancellation.
  t.Send(testutil::kKeyInterrupt);
  Result<std::string> got = t.Finish();
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(IsCanceled(got.Err()));
  EXPECT_TRUE(testutil::SameTerminalMode(t.Before(), t.Now()));
}

TEST(RichPrompt, HighlightedQuestionEditing) {
  testutil::ScopedEnv term("TERM", "xterm");
  struct Case {
    std::string keys;
    std::string want;
  };
  // Typing replaces the untouched default, while moving first keeps it for editing. Backspace on
  // the default clears it, and an empty answer gives the default back. Answers are trimmed,
  // backspace removes a whole multi-byte character, and a left arrow makes "a", left, "b" insert b
  // before a.
  const Case cases[] = {
      {"\r", "def"},
      {"abc\r", "abc"},       // typing replaces the default
      {"\x1b[Cx\r", "defx"},  // moving first keeps it for editing
      {"\x7f\r", "def"},      // backspace clears it; empty gives the default
      {"\x7fz\r", "z"},
      {"  padded  \r", "padded"},
      {"ab\x7f"
       "c\r",
       "ac"},
      {"h\xc3\xa9\x7f\r", "h"},
      {"\x1b[C\x7f\x7f\r", "d"},
      {"a\x1b[Db\r", "ba"},
      {"\xe2\x82\xac\r", "\xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    PromptTerminal t;
    ASSERT_TRUE(t.Ok());
    t.Start([](Session& s) { return s.askHighlighted("Name", "def", false); });
    // The first drawing shows the default already filled in.
    ASSERT_NE(t.WaitFor("\x1b[0mName [def]: \x1b[32mdef"), std::string::npos);
    t.Send(c.keys);
    Result<std::string> got = t.Finish();
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
    const std::string out = t.Output();
    // On Enter the question is drawn again with the accepted answer, in a different color, and a
    // new line.
    EXPECT_NE(out.find("\x1b[33mName [def]: \x1b[32m" + c.want + "\x1b[0m\r\n"), std::string::npos)
        << testing::PrintToString(out);
    EXPECT_TRUE(endsWith(out, kRestored));
    EXPECT_TRUE(testutil::SameTerminalMode(t.Before(), t.Now()));
  }
}

TEST(RichPrompt, TextMenuAndConfirm) {
  testutil::ScopedEnv term("TERM", "xterm");
  {
    PromptTerminal t;
    ASSERT_TRUE(t.Ok());
    t.Start([](Session& s) { return s.SelectWithHelp(kHelpLine, "Pick:", {"alpha", "beta"}, 0); });
    ASSERT_NE(t.WaitFor("\x1b[32mbeta"), std::string::npos);
    // Unlike the option menu, the text menu puts its "> " marker at the start of the line.
    EXPECT_NE(
        t.Output().find("\n" + std::string(kHelpLine) +
                        "\r\n\r\nPick:\r\n> \x1b[32malpha\x1b[0m\r\n  \x1b[32mbeta\x1b[0m\r\n"),
        std::string::npos)
        << testing::PrintToString(t.Output());
    t.Send("\x1b[B\r");
    Result<std::string> got = t.Finish();
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, "beta");
    // After the choice the menu is cleared and only the chosen item is printed before the restore
    // bytes.
    EXPECT_TRUE(endsWith(t.Output(), "\x1b[Jbeta\r\n" + std::string(kRestored)))
        << testing::PrintToString(t.Output());
  }

  struct Case {
    bool def;
    std::string keys;
    bool want;
  };
  // Default, keys, result: Yes comes first and No second, so down moves to No, up moves to Yes,
  // and a second down stays on No.
  const Case cases[] = {{true, "\r", true},
                        {true, "\x1b[B\r", false},
                        {false, "\r", false},
                        {false, "\x1b[A\r", true},
                        {false, "\x1b[B\x1b[B\r", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys) + (c.def ? " default yes" : " default no"));
    PromptTerminal t;
    ASSERT_TRUE(t.Ok());
    t.Start([&](Session& s) -> Result<std::string> {
      Result<bool> yes = s.Confirm("Proceed?", c.def);
      if (!yes) return yes.Err();
      return std::string(*yes ? "yes" : "no");
    });
    // "No" is the last choice drawn, so the whole menu is on screen.
    ASSERT_NE(t.WaitFor("\x1b[32mNo"), std::string::npos);
    t.Send(c.keys);
    Result<std::string> got = t.Finish();
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want ? "yes" : "no");
  }
}

TEST(RichPrompt, TextMenuScrollsWithTheCursor) {
  testutil::ScopedEnv term("TERM", "xterm");
  std::vector<std::string> items;
  for (int i = 0; i < 12; ++i) {
    items.push_back(fmt::format("item{:02}", i));
  }
  PromptTerminal t;
  ASSERT_TRUE(t.Ok());
  t.Start([&](Session& s) { return s.SelectWithHelp(kHelpLine, "Pick:", items, 0); });
  ASSERT_NE(t.WaitFor("item07"), std::string::npos);
  // With 12 items the first screen shows only item00 to item07.
  EXPECT_EQ(t.Output().find("item08"), std::string::npos);  // at most 8 rows
  std::string downs;
  // 10 downs put the cursor on item10, and the window moves to item03 through item10, with item10
  // on its last row.
  for (int i = 0; i < 10; ++i) {
    downs += testutil::kKeyDown;
  }
  t.Send(downs);
  std::size_t at = t.WaitFor("> \x1b[32mitem10");
  ASSERT_NE(at, std::string::npos);
  std::string out = t.Output();
  std::string last = out.substr(out.rfind("\x1b[J"));
  EXPECT_NE(last.find("item03"), std::string::npos) << testing::PrintToString(last);
  EXPECT_EQ(last.find("item02"), std::string::npos);
  EXPECT_EQ(last.find("item11"), std::string::npos);
  t.Send(testutil::kKeyEnter);
  Result<std::string> got = t.Finish();
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(*got, "item10");
}

TEST(RichPrompt, DumbTerminalTakesThePlainForms) {
  testutil::ScopedEnv term("TERM", "dumb");
  PromptTerminal t;
  ASSERT_TRUE(t.Ok());
  // The plain forms read whole lines; the terminal keeps its line mode, so the answers can
  // be typed ahead.
  t.Send("2\rbob\r");
  t.Start([](Session& s) -> Result<std::string> {
    if (!s.usesTerminalIO()) return Errorf("expected terminal streams");
    // "2" picks the second of three rows, whose value is v01; the plain menu numbers from 1 and
    // marks the default with '*'.
    Result<std::string> env = s.SelectOptions("Environment:", rows(3), 0);
    if (!env) return env;
    Result<std::string> name = s.askHighlighted("Name", "", false);
    if (!name) return name;
    return *env + "/" + *name;
  });
  Result<std::string> got = t.Finish();
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(*got, "v01/bob");
  EXPECT_NE(t.PlainOutput().find("Environment:\n  * 1. row00\n    2. row01\n    3. row02\n"
                                 "Select [1]: Name: "),
            std::string::npos)
      << testing::PrintToString(t.PlainOutput());
  // The plain forms draw nothing with escape sequences on the terminal.
  EXPECT_EQ(t.Output().find('\x1b'), std::string::npos) << testing::PrintToString(t.Output());
}

TEST(RichPrompt, SecretKeepsSpacesAndHidesTheText) {
  struct Case {
    std::string typed;
    std::string want;
  };
  // Leading and trailing spaces and tabs are kept; only the line ending goes, including both
  // carriage returns in the last case.
  const Case cases[] = {
      {"  s3cret value  \r\n", "  s3cret value  "},
      {"\ts3cret\n", "\ts3cret"},
      {"s3cret\r\r\n", "s3cret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.typed));
    PromptTerminal t;
    ASSERT_TRUE(t.Ok());
    // Without CR translation the typed CR reaches the line as it is.
    termios attrs = t.Now();
    // Clears ICRNL so a typed CR reaches the input line instead of becoming a newline.
    attrs.c_iflag &= ~tcflag_t(ICRNL);
    ASSERT_EQ(tcsetattr(t.Slave(), TCSANOW, &attrs), 0);
    t.Start([](Session& s) { return s.Secret("Value"); });
    // Wait until echo is off before typing.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls until Secret turns echo off; keys sent earlier could be echoed onto the terminal.
    while ((t.Now().c_lflag & ECHO) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(t.Now().c_lflag & ECHO, 0u);
    t.Send(c.typed);
    Result<std::string> got = t.Finish();
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
    // Only the prompt and the newline after the hidden answer go to the plain stream.
    EXPECT_EQ(t.PlainOutput(), "Value: \n");
    EXPECT_EQ(t.Output().find("s3cret"), std::string::npos) << testing::PrintToString(t.Output());
    termios after = t.Now();
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    // The mode must match attrs, with ICRNL still off, rather than the mode from before the test
    // changed it.
    EXPECT_TRUE(testutil::SameTerminalMode(attrs, after));
  }
}

// readUntil reads fd until the text arrives or five seconds pass.
bool readUntil(int fd, std::string_view text, std::string& out) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  char buf[4096];
  while (out.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, std::size_t(n));
  }
  return true;
}

TEST(RichPrompt, SignalWhilePromptIsOpenRestoresTheTerminal) {
  testutil::ScopedEnv term("TERM", "xterm");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child runs the prompt on the slave; only a signal can end it, since nothing types an
    // answer.
    if (pid == 0) {
      FdInput in(slave, nullptr);
      StringOutput out;
      Session session(in, out, slave, slave);
      (void)session.SelectOptions("Pick a row:", rows(3), 0);
      _exit(3);  // not reached: the signal ends the process first
    }
    std::string out;
    // The signal goes only after the menu is drawn, so the prompt has already put the terminal in
    // raw mode.
    bool drawn = readUntil(master, "row02", out);
    EXPECT_TRUE(drawn) << testing::PrintToString(out);
    kill(pid, sig);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    pid_t done = 0;
    // WNOHANG polling against a deadline keeps a child that ignored the signal from hanging the
    // test; it is then killed and reaped.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    if (done != pid) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the prompt outlived the signal";
    }
    // The child must die from the same signal, showing the handler ended the process after
    // restoring the terminal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    // The restore bytes written by the signal handler come after the menu in the same output.
    EXPECT_TRUE(readUntil(master, kRestored, out)) << testing::PrintToString(out);
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_TRUE(testutil::SameTerminalMode(before, after));
    close(master);
    close(slave);
  }
}

}  // namespace
}  // namespace quillsafe::prompt
