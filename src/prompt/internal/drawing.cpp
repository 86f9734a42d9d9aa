/*
 * Text helpers for the rich prompts, none of which writes to the terminal. One group measures the
 * columns and rows a drawing takes so the session can move the cursor back over it.
 * OptionWindowStart picks the scroll window of an option menu, and the normalisers and
 * FormatOption tidy options and intro lines before display.
 */
#include "prompt/internal/drawing.h"

#include <algorithm>

#include "base/text.h"

namespace quillsafe::prompt::internal {
namespace {

bool isBlank(std::string_view line) {
  return TrimSpace(line).empty();
}

}  // namespace

std::size_t VisibleWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x1B) {
      // ESC followed by '[' skips through the final byte in 0x40..0x7E; the loop's increment steps
      // past that byte. ESC followed by anything else skips just the next byte.
      if (i + 1 < text.size() && text[i + 1] == '[') {
        // CSI: parameter and intermediate bytes up to one final byte.
        i += 2;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E))
          ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (c < 0x20 || c == 0x7F) continue;
    // Counting only lead bytes makes each UTF-8 code point one column, so a double-width character
    // is still counted as one.
    if (c >= 0x80 && c < 0xC0) continue;  // UTF-8 continuation byte
    ++width;
  }
  return width;
}

std::size_t RowsAbove(std::string_view text, std::size_t width) {
  if (width == 0) width = 1;
  std::size_t rows = 0;
  for (;;) {
    std::size_t nl = text.find('\n');
    std::size_t w = VisibleWidth(text.substr(0, nl));
    if (nl == std::string_view::npos) {
      // A line that exactly fills the last column leaves the cursor on that row.
      return rows + (w > 0 ? (w - 1) / width : 0);
    }
    // A complete line takes at least one row and wraps every width columns: at width 10,
    // "abcdefghijkl\n" takes 2 rows. The unterminated last line adds only the rows below its
    // first, so 10 columns adds 0 and 11 adds 1.
    rows += w == 0 ? 1 : (w + width - 1) / width;
    text.remove_prefix(nl + 1);
  }
}

std::size_t OptionWindowStart(std::size_t count, std::size_t current) {
  if (count <= kMaxVisibleRows) return 0;
  // With 20 options: current 10 gives 6, current 18 gives min(14, 12) = 12 so the last 8 rows
  // show, and current 2 gives 0.
  std::size_t start = current > 4 ? current - 4 : 0;
  return std::min(start, count - kMaxVisibleRows);
}

std::vector<SelectOption> NormalizeOptions(const std::vector<SelectOption>& options) {
  std::vector<SelectOption> out;
  out.reserve(options.size());
  for (const SelectOption& o : options) {
    SelectOption n{std::string(TrimSpace(o.Label)), std::string(TrimSpace(o.Value)),
                   std::string(TrimSpace(o.Description))};
    if (n.Label.empty()) n.Label = n.Value;
    if (n.Value.empty()) n.Value = n.Label;
    // A label is filled from the value and vice versa, so only an option with both empty after
    // trimming is dropped.
    if (n.Label.empty()) continue;
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> NormalizeIntro(const std::vector<std::string>& intro) {
  std::vector<std::string> out;
  out.reserve(intro.size() + 2);
  for (std::size_t i = 0; i < intro.size(); ++i) {
    const bool help = TrimSpace(intro[i]) == kHelpLine;
    // The intro's original lines are all kept; only missing blanks around a help line are
    // inserted, and a blank already in place is not doubled.
    if (help && (out.empty() || !isBlank(out.back()))) out.emplace_back();
    out.push_back(intro[i]);
    if (help && (i + 1 == intro.size() || !isBlank(intro[i + 1]))) out.emplace_back();
  }
  return out;
}

std::string FormatOption(const SelectOption& option, std::size_t labelWidth, bool colored) {
  std::string out = colored ? "\x1b[32m" + option.Label + "\x1b[0m" : option.Label;
  if (option.Description.empty()) return out;
  std::size_t w = VisibleWidth(option.Label);
  // Padding uses visible width, so colour codes or multi-byte labels still line the descriptions
  // up in one column.
  if (w < labelWidth) out.append(labelWidth - w, ' ');
  out += "  ";
  out += colored ? "\x1b[2m" + option.Description + "\x1b[0m" : option.Description;
  return out;
}

}  // namespace quillsafe::prompt::internal
