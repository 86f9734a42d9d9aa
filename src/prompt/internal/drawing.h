// Pieces of the rich prompts' drawing, shared by the session and its tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "prompt/session.h"

namespace quillsafe::prompt::internal {

// The most menu rows shown at once.
inline constexpr std::size_t kMaxVisibleRows = 8;

// VisibleWidth counts the columns text takes on a terminal: code points, without SGR and other
// CSI escape sequences and without control characters.
std::size_t VisibleWidth(std::string_view text);

// RowsAbove is the number of terminal rows from the first row text was drawn on to the row the
// cursor is left on, for a terminal of the given width.
std::size_t RowsAbove(std::string_view text, std::size_t width);

// OptionWindowStart is the first visible row of an option menu of count rows whose current row
// is current: current - 4 kept between 0 and count - 8.
std::size_t OptionWindowStart(std::size_t count, std::size_t current);

// NormalizeOptions trims the options, fills an empty label or value from the other and drops
// options with neither.
std::vector<SelectOption> NormalizeOptions(const std::vector<SelectOption>& options);

// NormalizeIntro puts a blank line before and after the standard help line unless one is
// already there.
std::vector<std::string> NormalizeIntro(const std::vector<std::string>& intro);

// FormatOption is the label, padded to labelWidth columns and followed by two spaces and the
// description when there is one; colored puts the label in green and the description in dim.
std::string FormatOption(const SelectOption& option, std::size_t labelWidth, bool colored);

}  // namespace quillsafe::prompt::internal
