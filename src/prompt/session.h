// Session: every question, secret entry, confirmation and menu the program asks, in a rich
// form on a real terminal and a plain line-based form otherwise, both with the same results.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/streams.h"

namespace quillsafe::prompt {

inline constexpr std::string_view kHelpLine = "Use arrow keys to move, Enter to select";

struct SelectOption {
  std::string Label;
  std::string Value;
  std::string Description;
};

// The cancellation errors, "^C" (interrupt) and "^D" (end of input), of kind Canceled.
Error InterruptError();
Error EndOfInputError();
// IsCanceled is true for an error that is, or wraps, either cancellation error.
bool IsCanceled(const Error& err);

class Session {
 public:
  // inFd and outFd are the descriptors behind the streams, or -1 when they are not
  // operating-system files.
  Session(Input& in, Output& out, int inFd = -1, int outFd = -1);

  // usesTerminalIO: both streams are operating-system files and terminals.
  bool usesTerminalIO() const;

  Result<std::string> askPlain(std::string_view label, std::string_view def);
  Result<std::string> askHighlighted(std::string_view label, std::string_view def, bool spacing);
  Result<bool> Confirm(std::string_view question, bool defaultYes);
  Result<std::string> Secret(std::string_view label);
  Result<std::string> SelectWithHelp(std::string_view help, std::string_view label,
                                     const std::vector<std::string>& items, int def);
  Result<std::string> SelectOptions(std::string_view label,
                                    const std::vector<SelectOption>& options, int def);
  Result<std::string> SelectOptionsWithIntro(const std::vector<std::string>& intro,
                                             std::string_view label,
                                             const std::vector<SelectOption>& options, int def);

  Input& In() { return in_; }
  Output& Out() { return out_; }

 private:
  bool richForm() const;  // usesTerminalIO and TERM is not "dumb"
  Result<std::string> readLine();
  // The numbered list of the plain menus; names[i] are the answers that pick choice i besides
  // its number.
  Result<std::size_t> plainMenu(const std::vector<std::string>& intro, std::string_view label,
                                const std::vector<std::string>& shown,
                                const std::vector<std::vector<std::string>>& names,
                                std::size_t def);
  Result<std::size_t> listMenu(const std::vector<std::string>& intro, std::string_view label,
                               const std::vector<std::string>& items, std::size_t def);
  Result<std::size_t> optionMenu(const std::vector<std::string>& intro, std::string_view label,
                                 const std::vector<SelectOption>& options, std::size_t def);
  Input& in_;
  Output& out_;
  int inFd_;
  int outFd_;
};

}  // namespace quillsafe::prompt
