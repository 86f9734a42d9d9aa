/*
 * Asks a command's interactive questions: free text, yes/no, hidden secrets and menus. When both
 * descriptors are terminals and TERM is not "dumb", questions are drawn in raw mode through
 * Screen, which redraws in place and erases when done. A TerminalGuard puts the terminal back on
 * every exit. Otherwise plain line-based prompts with numbered menus are used on the Input and
 * Output streams. Ctrl-C and Ctrl-D end a rich prompt with Canceled errors that IsCanceled
 * recognises.
 */
#include "prompt/session.h"

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "base/text.h"
#include "platform/keys.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "prompt/internal/drawing.h"

namespace quillsafe::prompt {
namespace {

using platform::Key;
using platform::KeyCode;

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";

bool isBlank(std::string_view line) {
  return TrimSpace(line).empty();
}

std::string closingText() {
  return std::string(kShowCursor) + std::string(kReset);
}

std::string labelPart(std::string_view label, std::string_view def) {
  return def.empty() ? fmt::format("{}: ", label) : fmt::format("{} [{}]: ", label, def);
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts)
    out += p;
  return out;
}

// Screen draws a prompt on the terminal and remembers how far the drawing reaches, so that the
// next drawing can replace it and the last can be erased. The first write error is kept.
class Screen {
 public:
  // The width is read once per Screen, so a resize during a prompt makes later erases count rows
  // at the old width.
  explicit Screen(int fd) : fd_(fd), width_(std::size_t(platform::TerminalWidth(fd))) {}

  // Emit writes text outside the drawing area (before the first Draw).
  void Emit(std::string_view text) {
    // Once a write fails, all later writes are skipped so that Err keeps the first failure.
    if (err_) return;
    Result<std::size_t> n = platform::WriteTerminal(fd_, text);
    if (!n) err_ = n.Err();
  }
  // Draw replaces the current drawing with text.
  void Draw(std::string_view text) {
    std::string out = eraseSequence();
    out += text;
    Emit(out);
    // The raw text is kept so that the next erase can compute how many rows it reached.
    drawn_ = std::string(text);
    hasDrawn_ = true;
  }
  // Clear erases the current drawing.
  void Clear() {
    if (hasDrawn_) Emit(eraseSequence());
    drawn_.clear();
    hasDrawn_ = false;
  }
  // Keep leaves the current drawing on the screen for good.
  void Keep() {
    // With the drawing forgotten, the next Draw or Clear does not erase it.
    drawn_.clear();
    hasDrawn_ = false;
  }
  const Error& Err() const { return err_; }

 private:
  std::string eraseSequence() const {
    // Goes to column 0, moves up over the rows the last drawing reached, and erases to the end of
    // the screen. For example, after "a\nb\n" this is "\r\x1b[2A\x1b[J".
    if (!hasDrawn_) return "";
    std::string out = "\r";
    std::size_t up = internal::RowsAbove(drawn_, width_);
    if (up > 0) out += fmt::format("\x1b[{}A", up);
    out += "\x1b[J";
    return out;
  }

  int fd_;
  std::size_t width_;
  std::string drawn_;
  bool hasDrawn_ = false;
  Error err_;
};

// openRaw prepares the terminal of one rich prompt: raw mode and a hidden cursor; the guard
// brings back the original attributes, the cursor and the colours on every way out.
Error openRaw(platform::TerminalGuard& guard, Screen& screen, int inFd, int outFd) {
  // Begin runs before MakeRaw so the saved attributes are the original ones. The cursor is hidden
  // only once the guard is active, so the guard's closing text always shows it again.
  if (Error e = guard.Begin(inFd, outFd, closingText()); e) return e;
  if (Error e = guard.MakeRaw(); e) return e;
  screen.Emit(kHideCursor);
  return screen.Err();
}

std::size_t prevBoundary(const std::string& text, std::size_t pos) {
  // Steps back over UTF-8 continuation bytes to the start of the previous code point; nextBoundary
  // steps forward over one. For "aé" (bytes a, C3, A9), prevBoundary from 3 gives 1 and
  // nextBoundary from 1 gives 3.
  while (pos > 0) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) break;
  }
  return pos;
}

std::size_t nextBoundary(const std::string& text, std::size_t pos) {
  if (pos < text.size()) ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
    ++pos;
  return pos;
}

// moveSelection applies a menu key to the current row; it returns false for other keys.
bool moveSelection(const Key& key, std::size_t count, std::size_t page, std::size_t& current) {
  const std::string& t = key.text;
  const bool isChar = key.code == KeyCode::Char;
  // Down/j and Up/k move one row and stop at the ends. Right/l and Left/h jump a page: with 20
  // rows and page 8, Right from 15 gives 19 and Left from 5 gives 0. count must be non-zero,
  // because count - 1 is used.
  if (key.code == KeyCode::Down || (isChar && t == "j")) {
    if (current + 1 < count) ++current;
  } else if (key.code == KeyCode::Up || (isChar && t == "k")) {
    if (current > 0) --current;
  } else if (key.code == KeyCode::Right || (isChar && t == "l")) {
    current = std::min(count - 1, current + page);
  } else if (key.code == KeyCode::Left || (isChar && t == "h")) {
    current = current > page ? current - page : 0;
  } else {
    return false;
  }
  return true;
}

std::vector<std::string> helpIntro(std::string_view help) {
  // The standard help line gets blank lines around it; any other help becomes a single intro line.
  if (TrimSpace(help) == kHelpLine) return {"", std::string(kHelpLine), ""};
  return {std::string(help)};
}

}  // namespace

Error InterruptError() {
  return Error::New("^C", ErrorKind::Canceled);
}
Error EndOfInputError() {
  return Error::New("^D", ErrorKind::Canceled);
}
bool IsCanceled(const Error& err) {
  return err.Is(ErrorKind::Canceled);
}

Session::Session(Input& in, Output& out, int inFd, int outFd)
    : in_(in), out_(out), inFd_(inFd), outFd_(outFd) {}

bool Session::usesTerminalIO() const {
  return inFd_ >= 0 && outFd_ >= 0 && platform::IsTerminal(inFd_) && platform::IsTerminal(outFd_);
}

bool Session::richForm() const {
  if (!usesTerminalIO()) return false;
  const char* term = getenv("TERM");
  // An unset TERM still counts as rich.
  return term == nullptr || std::string_view(term) != "dumb";
}

Result<std::string> Session::readLine() {
  std::string line;
  if (!in_.getline(line)) {
    // getline failing at end of input gives an empty line rather than an error; only a bad stream
    // fails.
    if (in_.bad()) return Errorf("read input: input/output error");
    line.clear();
  }
  // End of input ends the line; a later question may still find more (a terminal after ^D).
  if (in_.eof()) in_.clear();
  return line;
}

Result<std::string> Session::askPlain(std::string_view label, std::string_view def) {
  out_ << labelPart(label, def);
  out_.flush();
  Result<std::string> line = readLine();
  if (!line) return line.Err();
  std::string answer(TrimSpace(*line));
  // A blank answer takes the default as given, untrimmed.
  if (answer.empty()) answer = def;
  return answer;
}

Result<std::string> Session::askHighlighted(std::string_view label, std::string_view def,
                                            bool spacing) {
  if (!richForm()) {
    if (spacing) out_ << '\n';
    return askPlain(label, def);
  }
  // Buffered stream output is flushed first, so it appears above the prompt that raw writes draw.
  out_.flush();
  Screen screen(outFd_);
  if (spacing) screen.Emit("\n");
  platform::TerminalGuard guard;
  if (Error e = openRaw(guard, screen, inFd_, outFd_); e) return e;

  const std::string prefix = labelPart(label, def);
  std::string text(def);
  std::size_t pos = text.size();
  // The default is shown as the text; typing replaces it, moving the cursor first edits it.
  bool fresh = true;
  for (;;) {
    // Each keypress redraws the whole line through Draw, which erases the previous version first.
    screen.Draw(concat({kReset, prefix, kGreen, text}));
    if (screen.Err()) return screen.Err();
    Result<Key> key = platform::ReadKey(inFd_);
    if (!key) {
      screen.Clear();
      return key.Err();
    }
    switch (key->code) {
      case KeyCode::Enter: {
        // On Enter the answer, or the default when it is blank, is redrawn with a yellow label and
        // a newline and then kept, so it stays on screen as a record.
        std::string answer(TrimSpace(text));
        if (answer.empty()) answer = def;
        screen.Draw(concat({kYellow, prefix, kGreen, answer, kReset, "\n"}));
        screen.Keep();
        if (screen.Err()) return screen.Err();
        return answer;
      }
      case KeyCode::Interrupt:
        screen.Clear();
        return InterruptError();
      case KeyCode::EndOfInput:
        screen.Clear();
        return EndOfInputError();
      case KeyCode::Char:
        // The first typed character replaces the shown default and Backspace clears it; an arrow
        // key switches to editing it instead.
        if (fresh) {
          text.clear();
          pos = 0;
          fresh = false;
        }
        text.insert(pos, key->text);
        pos += key->text.size();
        break;
      case KeyCode::Backspace:
        if (fresh) {
          text.clear();
          pos = 0;
          fresh = false;
        } else if (pos > 0) {
          std::size_t p = prevBoundary(text, pos);
          text.erase(p, pos - p);
          pos = p;
        }
        break;
      case KeyCode::Right:
        fresh = false;
        pos = nextBoundary(text, pos);
        break;
      case KeyCode::Left:
        fresh = false;
        pos = prevBoundary(text, pos);
        break;
      default:
        break;
    }
  }
}

Result<bool> Session::Confirm(std::string_view question, bool defaultYes) {
  if (richForm()) {
    Result<std::string> choice =
        SelectWithHelp(kHelpLine, question, {"Yes", "No"}, defaultYes ? 0 : 1);
    if (!choice) return choice.Err();
    return *choice == "Yes";
  }
  const std::string label = fmt::format("{} (y/n)", question);
  for (;;) {
    Result<std::string> answer = askPlain(label, defaultYes ? "y" : "n");
    if (!answer) return answer.Err();
    std::string a = ToLowerASCII(TrimSpace(*answer));
    if (a == "y" || a == "yes") return true;
    if (a == "n" || a == "no") return false;
    out_ << "Please answer yes or no.\n";
  }
}

Result<std::string> Session::Secret(std::string_view label) {
  // Only the input descriptor has to be a terminal; prompt output falls back to it when outFd is
  // unset.
  if (!platform::IsTerminal(inFd_)) {
    return Errorf("secure secret prompts require an interactive terminal");
  }
  // The guard puts echo back even when a signal ends the process while echo is off.
  platform::TerminalGuard guard;
  (void)guard.Begin(inFd_, outFd_ >= 0 ? outFd_ : inFd_, "");

  // Echo is switched by running stty on inFd with its output captured. The lambda reports success
  // only when stty exits with status 0.
  auto stty = [&](const char* arg) {
    platform::ProcessSpec spec;
    spec.argv = {"stty", arg};
    spec.stdinFd = inFd_;
    spec.captureStdout = true;
    spec.captureStderr = true;
    Result<platform::ProcessResult> r = platform::RunProcess(spec);
    return r.Ok() && r->exitStatus == 0;
  };
  if (!stty("-echo")) return Errorf("unable to disable terminal echo");
  // The label appears only once echo is off, so that nothing typed as soon as it is seen, a
  // paste included, can echo.
  out_ << label << ": ";
  out_.flush();
  Result<std::string> line = readLine();
  (void)stty("echo");
  guard.End();
  out_ << '\n';
  out_.flush();
  if (!line) return line.Err();
  std::string secret = std::move(*line);
  // Only trailing CR and LF are removed; spaces are kept because they may belong to the secret.
  while (!secret.empty() && (secret.back() == '\r' || secret.back() == '\n'))
    secret.pop_back();
  return secret;
}

Result<std::size_t> Session::plainMenu(const std::vector<std::string>& intro,
                                       std::string_view label,
                                       const std::vector<std::string>& shown,
                                       const std::vector<std::vector<std::string>>& names,
                                       std::size_t def) {
  for (const std::string& line : intro)
    out_ << (isBlank(line) ? "" : line) << '\n';
  out_ << label << '\n';
  for (std::size_t i = 0; i < shown.size(); ++i) {
    out_ << fmt::format("  {} {}. {}", i == def ? "*" : " ", i + 1, shown[i]) << '\n';
  }
  for (;;) {
    // askPlain trims the answer, and an empty answer becomes def + 1, which selects the default.
    Result<std::string> answer = askPlain("Select", std::to_string(def + 1));
    if (!answer) return answer.Err();
    const std::string& a = *answer;
    std::size_t number = 0;
    // An answer counts as a number only when all of it parses into 1..shown.size(). Otherwise it
    // is compared case-insensitively with each choice's names, and the first match wins. With
    // names {"dev"}, {"prod"}, both "2" and "PROD" give 1.
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), number);
    if (ec == std::errc() && end == a.data() + a.size() && number >= 1 && number <= shown.size()) {
      return number - 1;
    }
    const std::string folded = ToLowerASCII(a);
    for (std::size_t i = 0; i < names.size(); ++i) {
      for (const std::string& name : names[i]) {
        if (ToLowerASCII(name) == folded) return i;
      }
    }
    out_ << "Please select one of the numbered choices.\n";
  }
}

Result<std::size_t> Session::listMenu(const std::vector<std::string>& intro, std::string_view label,
                                      const std::vector<std::string>& items, std::size_t def) {
  // The help is the first non-blank intro line, with the blank lines around it kept.
  std::string help;
  bool found = false;
  // For intro {"", "help", ""} this gives "\nhelp\n". With no non-blank line, the standard help
  // line is used.
  for (std::size_t i = 0; i < intro.size() && !found; ++i) {
    if (isBlank(intro[i])) continue;
    found = true;
    if (i > 0 && isBlank(intro[i - 1])) help.push_back('\n');
    help.append(intro[i]);
    if (i + 1 < intro.size() && isBlank(intro[i + 1])) help.push_back('\n');
  }
  if (!found) help.append(kHelpLine);

  out_.flush();
  Screen screen(outFd_);
  screen.Emit("\n");
  platform::TerminalGuard guard;
  if (Error e = openRaw(guard, screen, inFd_, outFd_); e) return e;

  const std::size_t count = items.size();
  const std::size_t visible = std::min(count, internal::kMaxVisibleRows);
  std::size_t current = def;
  // The first window puts def on its last row when needed: def 10 of 20, with 8 visible, starts at
  // 3.
  std::size_t start = current >= visible ? current - visible + 1 : 0;
  for (;;) {
    // The window scrolls only as far as needed to keep the current row in view.
    if (current < start) start = current;
    if (current >= start + visible) start = current - visible + 1;
    std::string drawing = concat({help, "\n", label, "\n"});
    for (std::size_t i = start; i < start + visible; ++i) {
      drawing += concat({i == current ? "> " : "  ", kGreen, items[i], kReset, "\n"});
    }
    screen.Draw(drawing);
    if (screen.Err()) return screen.Err();
    Result<Key> key = platform::ReadKey(inFd_);
    if (!key) {
      screen.Clear();
      return key.Err();
    }
    switch (key->code) {
      case KeyCode::Enter:
        // The menu is erased and only the chosen item is printed, leaving a one-line record.
        screen.Clear();
        screen.Emit(concat({items[current], "\n"}));
        if (screen.Err()) return screen.Err();
        return current;
      case KeyCode::Interrupt:
        screen.Clear();
        return InterruptError();
      case KeyCode::EndOfInput:
        screen.Clear();
        return EndOfInputError();
      default:
        // Keys other than movement are ignored. A page is the number of visible rows.
        moveSelection(*key, count, visible, current);
        break;
    }
  }
}

Result<std::size_t> Session::optionMenu(const std::vector<std::string>& intro,
                                        std::string_view label,
                                        const std::vector<SelectOption>& options, std::size_t def) {
  std::size_t labelWidth = 0;
  // Labels are padded to the widest visible label so the descriptions line up.
  for (const SelectOption& o : options) {
    labelWidth = std::max(labelWidth, internal::VisibleWidth(o.Label));
  }
  std::vector<std::string> rows;
  rows.reserve(options.size());
  for (const SelectOption& o : options)
    rows.push_back(internal::FormatOption(o, labelWidth, true));

  out_.flush();
  Screen screen(outFd_);
  platform::TerminalGuard guard;
  if (Error e = openRaw(guard, screen, inFd_, outFd_); e) return e;

  const std::size_t count = options.size();
  const std::size_t visible = std::min(count, internal::kMaxVisibleRows);
  std::size_t current = def;
  for (;;) {
    std::string drawing;
    for (const std::string& line : intro)
      drawing += concat({line, "\n"});
    drawing += concat({label, "\n"});
    // The window is recomputed from current on every pass, keeping the current row the fifth shown
    // wherever the list allows.
    const std::size_t start = internal::OptionWindowStart(count, current);
    for (std::size_t i = start; i < start + visible; ++i) {
      drawing += concat({i == current ? "  > " : "    ", rows[i], "\n"});
    }
    screen.Draw(drawing);
    if (screen.Err()) return screen.Err();
    Result<Key> key = platform::ReadKey(inFd_);
    if (!key) {
      screen.Clear();
      return key.Err();
    }
    switch (key->code) {
      case KeyCode::Enter:
        // Enter erases the whole drawing and leaves nothing behind; only the index is returned.
        screen.Clear();
        if (screen.Err()) return screen.Err();
        return current;
      case KeyCode::Interrupt:
        screen.Clear();
        return InterruptError();
      case KeyCode::EndOfInput:
        screen.Clear();
        return EndOfInputError();
      default:
        moveSelection(*key, count, visible, current);
        break;
    }
  }
}

Result<std::string> Session::SelectWithHelp(std::string_view help, std::string_view label,
                                            const std::vector<std::string>& items, int def) {
  if (items.empty()) return Errorf("no choices are available");
  // A negative or out-of-range default falls back to the first item.
  const std::size_t start = def < 0 || std::size_t(def) >= items.size() ? 0 : std::size_t(def);
  const std::vector<std::string> intro = helpIntro(help);
  Result<std::size_t> index = 0;
  if (richForm()) {
    index = listMenu(intro, label, items, start);
  } else {
    std::vector<std::vector<std::string>> names;
    names.reserve(items.size());
    // In the plain form each item's only name is its own text, so typing the item selects it.
    for (const std::string& item : items)
      names.push_back({item});
    index = plainMenu(intro, label, items, names, start);
  }
  if (!index) return index.Err();
  if (*index >= items.size()) return Errorf("no choice was selected");
  return items[*index];
}

Result<std::string> Session::SelectOptions(std::string_view label,
                                           const std::vector<SelectOption>& options, int def) {
  // The default intro is the standard help line with blank lines around it.
  return SelectOptionsWithIntro({"", std::string(kHelpLine), ""}, label, options, def);
}

Result<std::string> Session::SelectOptionsWithIntro(const std::vector<std::string>& intro,
                                                    std::string_view label,
                                                    const std::vector<SelectOption>& options,
                                                    int def) {
  const std::vector<SelectOption> opts = internal::NormalizeOptions(options);
  if (opts.empty()) return Errorf("no choices are available");
  // def indexes the normalised list, so an option dropped by NormalizeOptions shifts the later
  // ones down by one.
  const std::size_t start = def < 0 || std::size_t(def) >= opts.size() ? 0 : std::size_t(def);
  const std::vector<std::string> lines = internal::NormalizeIntro(intro);
  Result<std::size_t> index = 0;
  if (richForm()) {
    index = optionMenu(lines, label, opts, start);
  } else {
    std::size_t labelWidth = 0;
    for (const SelectOption& o : opts) {
      labelWidth = std::max(labelWidth, internal::VisibleWidth(o.Label));
    }
    std::vector<std::string> shown;
    std::vector<std::vector<std::string>> names;
    for (const SelectOption& o : opts) {
      shown.push_back(internal::FormatOption(o, labelWidth, false));
      // Plain answers may match the label or the value. The returned string is the Value, which
      // NormalizeOptions fills from the label when empty.
      names.push_back({o.Label, o.Value});
    }
    index = plainMenu(lines, label, shown, names, start);
  }
  if (!index) return index.Err();
  if (*index >= opts.size()) return Errorf("no choice was selected");
  return opts[*index].Value;
}

}  // namespace quillsafe::prompt
