/*
 * Checks the terminal output helpers: ANSI color wrapping controlled by NO_COLOR, removal of
 * control characters from text, the banner in plain and colored form, pretty JSON printing with
 * its error return, and the progress line. Each test sets or clears NO_COLOR through ScopedEnv
 * before calling, and the helpers' output changes with it between calls, so the results do not
 * depend on the caller's environment.
 */
#include "app/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/json_output.h"
#include "base/streams.h"
#include "testing/temp_dir.h"

namespace quillsafe::app {
namespace {

using testutil::ScopedEnv;

// Keeps a final row after the last newline, so text ending in a newline yields a trailing empty
// row; the banner's 7 rows are four art rows followed by three empty ones.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    rows.push_back(text.substr(start, nl - start));
  }
  rows.push_back(text.substr(start));
  return rows;
}

TEST(Colors, WrapUnlessNoColorIsNonEmpty) {
  struct Case {
    std::optional<std::string> noColor;
    bool colored;
  };
  // Only a non-empty NO_COLOR turns color off, and even the value "false" counts as non-empty.
  const Case cases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"false", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noColor.value_or("<unset>"));
    ScopedEnv env("NO_COLOR", c.noColor);
    EXPECT_EQ(accent("a"), c.colored ? "\x1b[32ma\x1b[0m" : "a");
    EXPECT_EQ(success("b"), c.colored ? "\x1b[32mb\x1b[0m" : "b");
    EXPECT_EQ(warn("c"), c.colored ? "\x1b[33mc\x1b[0m" : "c");
    EXPECT_EQ(danger("d"), c.colored ? "\x1b[31md\x1b[0m" : "d");
  }
}

TEST(TerminalSafeText, CleansControlCharacters) {
  // Tab, CR and LF each become a space, while ESC, DEL and a two-byte UTF-8 control character are
  // removed; ordinary multibyte letters pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"a\tb\x1b"
       "c",
       "a bc"},
      {"x\r\ny", "x  y"},
      {"del\x7f c1\xc2\x85 ok", "del c1 ok"},
      {"Büro-Mac", "Büro-Mac"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(terminalSafeText(in), want);
  }
}

TEST(Banner, PlainUnderNoColor) {
  ScopedEnv env("NO_COLOR", "1");
  const std::string banner = renderQuillsafeBanner();
  EXPECT_EQ(banner.find('\x1b'), std::string::npos);
  const std::vector<std::string> rows = splitLines(banner);
  ASSERT_EQ(rows.size(), 7u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // Rows 0 to 3 hold the art and rows 4 to 6 are empty.
    EXPECT_EQ(rows[i].empty(), i >= 4);
    if (!rows[i].empty()) {
      EXPECT_THAT(rows[i], testing::Not(testing::EndsWith(" ")));
    }
  }
  EXPECT_THAT(rows[1], testing::HasSubstr("▌"));
}

TEST(Banner, RowsTakeTheirColor) {
  std::vector<std::string> plain;
  {
    ScopedEnv env("NO_COLOR", "1");
    plain = splitLines(renderQuillsafeBanner());
  }
  ScopedEnv env("NO_COLOR", std::nullopt);
  const std::vector<std::string> rows = splitLines(renderQuillsafeBanner());
  ASSERT_EQ(rows.size(), 7u);
  const char* colors[] = {"70;185;168", "57;152;138", "45;118;108", "32;85;77"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Each art row is its plain text wrapped whole in a 24-bit foreground color and a reset, with
    // the color changing row by row.
    EXPECT_EQ(rows[i], std::string("\x1b[38;2;") + colors[i] + "m" + plain[i] + "\x1b[0m");
  }
  for (std::size_t i = 4; i < 7; ++i)
    EXPECT_EQ(rows[i], "");
}

TEST(PrintJSON, IndentsAndKeepsHtmlCharacters) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["zeta"] = "<a href=\"x\">&</a>";
  value["alpha"] = 1;
  value["nested"] = {{"list", {1, "two"}}, {"empty", nlohmann::ordered_json::array()}};
  value["none"] = nlohmann::ordered_json::object();
  value["bad"] = "\xff";
  StringOutput out;
  ASSERT_FALSE(printJSON(out, value));
  // Keys keep insertion order, indentation is two spaces, HTML characters are not escaped, empty
  // containers stay on one line, and the invalid byte becomes the Unicode replacement character.
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"zeta\": \"<a href=\\\"x\\\">&</a>\",\n"
            "  \"alpha\": 1,\n"
            "  \"nested\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      \"two\"\n"
            "    ],\n"
            "    \"empty\": []\n"
            "  },\n"
            "  \"none\": {},\n"
            "  \"bad\": \"\xef\xbf\xbd\"\n"
            "}\n");
}

TEST(PrintJSON, ReportsAFailedStream) {
  // A device that is always full refuses every write.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  {
    // The inner block ends the output object's life before the descriptor is closed.
    FdOutput out(full, FdOutput::Kind::Output);
    // A failed write comes back as a truthy error.
    EXPECT_TRUE(printJSON(out, nlohmann::ordered_json::array()));
  }
  ::close(full);
}

TEST(ProgressReporter, WritesOnlyWhenActive) {
  ScopedEnv env("NO_COLOR", std::nullopt);
  StringOutput err;
  ProgressReporter(err, false)("Scanning files");
  EXPECT_EQ(err.str(), "");
  ProgressReporter(err, true)("Scanning files");
  // When active, the reporter writes the message plus an ellipsis, in yellow, on its own line.
  EXPECT_EQ(err.str(), "\x1b[33mScanning files...\x1b[0m\n");
}

}  // namespace
}  // namespace quillsafe::app
