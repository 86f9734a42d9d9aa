// Output styling shared by every command: colour helpers, cleaning of stored text, the
// banner of the setup and status reports, and progress lines.
#pragma once

#include <string>
#include <string_view>

#include "base/streams.h"

namespace quillsafe::app {

// accent and success wrap text in green, warn in yellow, danger in red; each returns the text
// unchanged when NO_COLOR holds a non-empty value (checked on every call).
std::string accent(std::string_view text);
std::string success(std::string_view text);
std::string warn(std::string_view text);
std::string danger(std::string_view text);

// terminalSafeText cleans free text taken from project files before it is shown: newline,
// carriage return and tab become one space; other control characters (below 32, and 127 to
// 159) are dropped.
std::string terminalSafeText(std::string_view text);

// renderQuillsafeBanner returns the seven banner rows joined by newlines (no trailing
// newline): four rows of block art in 24-bit colours, three empty rows; plain under NO_COLOR.
std::string renderQuillsafeBanner();

// ProgressReporter writes "<message>..." in yellow to the error stream, one line per step,
// when active; otherwise it does nothing.
class ProgressReporter {
 public:
  ProgressReporter(Output& errOut, bool active) : errOut_(&errOut), active_(active) {}
  void operator()(std::string_view message) const;
  bool Active() const { return active_; }

 private:
  Output* errOut_;
  bool active_;
};

}  // namespace quillsafe::app
