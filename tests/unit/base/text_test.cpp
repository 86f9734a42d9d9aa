#include "base/text.h"

#include <string>

#include <gtest/gtest.h>

namespace quillsafe {
namespace {

TEST(TerminalSafeText, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"MacBook Pro", "MacBook Pro"},
      {"a\nb\rc\td", "a b c d"},
      {"\r\n", "  "},  // each one becomes its own space
      {"a\x1b[31mred", "a[31mred"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"del\x7f", "del"},
      {"c1\xc2\x80\xc2\x9b\xc2\x9f"
       "end",
       "c1end"},                                 // U+0080, U+009B (CSI), U+009F
      {"keep\xc2\xa0nbsp", "keep\xc2\xa0nbsp"},  // U+00A0 is the first kept one
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      {"\xe2\x80\xae", "\xe2\x80\xae"},  // not a control character of this rule
      // Bytes outside valid UTF-8 stay as they are, except 0x80 to 0x9F, which a terminal
      // reading Latin-1 would take for C1 controls.
      {"bad\xff\xfe", "bad\xff\xfe"},
      {"bad\xff\n", "bad\xff "},
      {"csi\x9b"
       "31m",
       "csi31m"},
      {"trunc\xe4\xb8", "trunc\xe4\xb8"},
      {"trunc\xe2\x80", "trunc\xe2"},
      {"\xe4\xb8\x0a", "\xe4\xb8 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(TerminalSafeText(c.in), c.want);
  }
}

TEST(TerminalSafeText, LargeInput) {
  std::string big(1 << 20, 'x');
  EXPECT_EQ(TerminalSafeText(big), big);
  big[big.size() / 2] = '\t';
  const std::string got = TerminalSafeText(big);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got[big.size() / 2], ' ');
}

TEST(TrimSpace, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0value\xc2\xa0", "value"},  // no-break space
      {"\xc2\x85x\xe3\x80\x80", "x"},      // NEL, ideographic space
      {"\xe2\x80\x80x\xe2\x80\x8a", "x"},  // en quad, hair space
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},  // line and paragraph separators
      {"\xe1\x9a\x80x\xe2\x80\xaf\xe2\x81\x9f", "x"},
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space is not
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                          // nor the BOM
      {" \xff ", "\xff"},
      {" \xa0", "\xa0"},  // a stray continuation byte is not a space
      {"\xc2", "\xc2"},
      {"x\x80\x80\xa0 ", "x\x80\x80\xa0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(ToLowerASCII, OnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("AbC-XYZ_09"), "abc-xyz_09");
  EXPECT_EQ(ToLowerASCII("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");  // É stays
  EXPECT_EQ(ToLowerASCII(""), "");
}

}  // namespace
}  // namespace quillsafe
