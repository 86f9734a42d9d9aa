/*
 * Checks the UTF-8 helpers with table tests. DecodeRune reads the first code point of a string and
 * DecodeLastRune reads the last one; each returns the rune and its byte count. AppendRune encodes
 * a code point. ValidUTF8 checks a whole string and ToValidUTF8 repairs one. The round-trip loop
 * in the AppendRune test runs the encoder's output back through DecodeRune, so a change to either
 * side shows up there.
 */
#include "base/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace quillsafe {
namespace {

// In these cases, empty input gives kRuneError with size 0. Every invalid form gives kRuneError
// with size 1, so a caller stepping by size judges the next byte on its own. For example,
// "\xe4\xb8" followed by "A" gives size 1, and both the second byte and the "A" stay to be read.
TEST(DecodeRune, Table) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xe4\xb8\xadrest", 0x4E2D, 3},
      {"\x80", kRuneError, 1},              // lone continuation
      {"\xc0\xaf", kRuneError, 1},          // overlong two-byte
      {"\xc1\xbf", kRuneError, 1},          // overlong two-byte
      {"\xe0\x9f\xbf", kRuneError, 1},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},  // overlong four-byte
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xed\x9f\xbf", 0xD7FF, 3},          // just below the surrogates
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
      {"\xe4\xb8", kRuneError, 1},  // truncated
      {"\xe4\xb8"
       "A",
       kRuneError, 1},  // truncated before ASCII
      {"\xf0\x9f\x98", kRuneError, 1},
      {"\xc2\xc2", kRuneError, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const DecodedRune got = DecodeRune(c.in);
    EXPECT_EQ(got.rune, c.rune);
    EXPECT_EQ(got.size, c.size);
  }
}

// A run of continuation bytes with no lead reports only its last byte, as does one continuation
// too many after a complete sequence. In both cases the result is kRuneError with size 1, not the
// whole run.
TEST(DecodeLastRune, Table) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"ab", 'b', 1},
      {"a\xc3\xa9", 0xE9, 2},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"a\x80", kRuneError, 1},
      {"\xe4\xb8", kRuneError, 1},  // truncated at the end
      {"\x80\x80\x80\x80\x80", kRuneError, 1},
      {"\xe4\xb8\xad\x80", kRuneError, 1},  // one continuation too many
      {"\xc3", kRuneError, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const DecodedRune got = DecodeLastRune(c.in);
    EXPECT_EQ(got.rune, c.rune);
    EXPECT_EQ(got.size, c.size);
  }
}

// Encodes at the length boundaries. A surrogate, a value just past U+10FFFF and a value with all
// bits set each come out as the three bytes of U+FFFD.
TEST(AppendRune, EncodesAndReplacesInvalid) {
  struct Case {
    char32_t rune;
    std::string want;
  };
  const Case cases[] = {
      {'a', "a"},
      {0x7FF, "\xdf\xbf"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.rune));
    std::string out;
    AppendRune(out, c.rune);
    EXPECT_EQ(out, c.want);
  }
  // Every valid code point survives a round trip.
  for (char32_t r = 0; r <= 0x10FFFF; r += (r < 0x10000 ? 1 : 97)) {
    // Surrogates are skipped because AppendRune writes U+FFFD for them, which would not decode
    // back to r.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string out;
    AppendRune(out, r);
    const DecodedRune back = DecodeRune(out);
    // ASSERT stops the loop at the first mismatch instead of logging tens of thousands of
    // failures.
    ASSERT_EQ(back.rune, r);
    ASSERT_EQ(back.size, out.size());
  }
}

// ToValidUTF8 replaces each bad byte on its own. A truncated two-byte prefix therefore becomes two
// U+FFFD and an encoded surrogate becomes three. The last check requires every repaired output to
// pass ValidUTF8.
TEST(ValidUTF8, AndToValidUTF8) {
  struct Case {
    std::string in;
    bool valid;
    std::string fixed;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xc3\xa9\xe4\xb8\xad", true, "\xc3\xa9\xe4\xb8\xad"},
      {"a\xff", false, "a\xef\xbf\xbd"},
      {"\xe4\xb8", false, "\xef\xbf\xbd\xef\xbf\xbd"},  // one replacement per byte
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xef\xbf\xbd", true, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(ValidUTF8(c.in), c.valid);
    EXPECT_EQ(ToValidUTF8(c.in), c.fixed);
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in)));
  }
}

}  // namespace
}  // namespace quillsafe
