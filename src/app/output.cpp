/*
 * Wraps text in colours through Colorize, forwards text cleaning, renders the banner and writes
 * progress lines. The banner trims each row's trailing blanks. When colour is enabled, it wraps
 * every non-empty row in a 24-bit foreground escape and a reset, picking the colour by row index.
 */
#include "app/output.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/color.h"
#include "base/streams.h"
#include "base/text.h"

namespace quillsafe::app {

namespace {

struct RGB {
  int r, g, b;
};

// The word in quadrant blocks (each character is 2x2 pixels), then three empty rows that keep
// the report's layout.
constexpr std::array<std::string_view, 7> kBannerRows = {
    "    ▘▌▌    ▞▘  ",  //
    "▞▌▌▌▌▌▌▞▘▜▖▛▘▟▌",  //
    "▚▌▚▌▌▌▌▄▘▚▌▌ ▚▖",  //
    " ▌             ",  //
    "               ",  //
    "               ",  //
    "               ",  //
};
// One colour per row from the top; rows past the fourth take the last colour, so the row at index
// 4 uses index 3.
constexpr std::array<RGB, 4> kBannerColors = {RGB{70, 185, 168}, RGB{57, 152, 138},
                                              RGB{45, 118, 108}, RGB{32, 85, 77}};

std::string_view trimRight(std::string_view row) {
  std::size_t end = row.find_last_not_of(" \t");
  return end == std::string_view::npos ? std::string_view() : row.substr(0, end + 1);
}

}  // namespace

std::string accent(std::string_view text) {
  return Colorize(Color::Green, text);
}
std::string success(std::string_view text) {
  return Colorize(Color::Green, text);
}
std::string warn(std::string_view text) {
  return Colorize(Color::Yellow, text);
}
std::string danger(std::string_view text) {
  return Colorize(Color::Red, text);
}

std::string terminalSafeText(std::string_view text) {
  return TerminalSafeText(text);
}

std::string renderQuillsafeBanner() {
  const bool color = ColorEnabled();
  std::string out;
  for (std::size_t i = 0; i < kBannerRows.size(); ++i) {
    // The newline is added before the empty check, so blank rows still add line breaks: seven rows
    // give six newlines and no trailing one.
    if (i > 0) out += '\n';
    std::string_view row = trimRight(kBannerRows[i]);
    if (row.empty()) continue;
    if (!color) {
      out += row;
      continue;
    }
    const RGB& c = kBannerColors[std::min<std::size_t>(i, kBannerColors.size() - 1)];
    out += fmt::format("\x1b[38;2;{};{};{}m{}\x1b[0m", c.r, c.g, c.b, row);
  }
  return out;
}

void ProgressReporter::operator()(std::string_view message) const {
  if (!active_) return;
  *errOut_ << warn(std::string(message) + "...") << '\n';
}

}  // namespace quillsafe::app
