/*
 * Checks the Base64 and hex codecs. The standard Base64 form requires padding, and the URL form
 * forbids it. The tests cover known answers, decode errors with the byte offset each one reports,
 * round trips over many byte values and lengths, and hex decoding with its error messages.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"

namespace quillsafe {
namespace {

using ::testing::PrintToString;

TEST(Base64, StandardRoundTripsRFC4648) {
  struct Case {
    std::string bytes;
    std::string std;
    std::string url;
  };
  // RFC 4648 vectors. The URL form drops the padding and swaps the two alphabet-specific
  // characters, which the `\xfb\xff\xbf` row isolates.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PrintToString(c.bytes));
    EXPECT_EQ(EncodeBase64(c.bytes), c.std);
    EXPECT_EQ(EncodeBase64URLNoPad(c.bytes), c.url);
    Result<std::string> std = DecodeBase64(c.std);
    ASSERT_TRUE(std.Ok()) << std.Err().Message();
    EXPECT_EQ(*std, c.bytes);
    Result<std::string> url = DecodeBase64URLNoPad(c.url);
    ASSERT_TRUE(url.Ok()) << url.Err().Message();
    EXPECT_EQ(*url, c.bytes);
  }
}

TEST(Base64, DecodeErrors) {
  struct Case {
    std::string in;
    bool url;
    std::string error;  // empty: decodes to want
    std::string want;
  };
  // An incomplete final quantum is reported at its first byte: "Zg" fails at 0 and "Zm9vZ" at 4.
  // Bad padding is reported where the padding goes wrong: "Zg=" at 3, "Zg=x" at 2. Anything after
  // complete padding fails at its own offset, and the offset counts skipped line breaks as input
  // bytes.
  const Case cases[] = {
      {"Zg", false, "illegal base64 data at input byte 0", ""},  // padding is required
      {"Z", false, "illegal base64 data at input byte 0", ""},
      {"Zm9vZ", false, "illegal base64 data at input byte 4", ""},
      {"Zg=", false, "illegal base64 data at input byte 3", ""},
      {"Zg=x", false, "illegal base64 data at input byte 2", ""},
      {"Zg==x", false, "illegal base64 data at input byte 4", ""},
      {"Zg==Zg==", false, "illegal base64 data at input byte 4", ""},
      {"=", false, "illegal base64 data at input byte 0", ""},
      {"Z===", false, "illegal base64 data at input byte 1", ""},
      {"Zm9v!", false, "illegal base64 data at input byte 4", ""},
      {"Zm-v", false, "illegal base64 data at input byte 2", ""},  // URL alphabet
      {std::string("Zm\0v", 4), false, "illegal base64 data at input byte 2", ""},
      {"Zm9v\xff", false, "illegal base64 data at input byte 4", ""},
      {"Zm\r\n9v\n", false, "", "foo"},  // line breaks are skipped
      {"Zg=\n=", false, "", "f"},
      {"Zh==", false, "", "f"},  // leftover bits are ignored
      {"Zg==", true, "illegal base64 data at input byte 2", ""},
      {"Zm+v", true, "illegal base64 data at input byte 2", ""},
      {"Z", true, "illegal base64 data at input byte 0", ""},
      {"Zm9vY", true, "illegal base64 data at input byte 4", ""},
      {"Zm8", true, "", "fo"},
      // After whole quanta: errors keep their positions, breaks and padding still work.
      {"Zm9vZm9v!", false, "illegal base64 data at input byte 8", ""},
      {"Zm9vZm9vZ", false, "illegal base64 data at input byte 8", ""},
      {"Zm9vYmFy\nYmF6", false, "", "foobarbaz"},
      {"Zm9vYm\nE=", false, "", "fooba"},
      {"Zm9vYmE", true, "", "fooba"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PrintToString(c.in) + (c.url ? " url" : " std"));
    Result<std::string> got = c.url ? DecodeBase64URLNoPad(c.in) : DecodeBase64(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      // Decode errors are plain errors, not a special kind.
      EXPECT_EQ(got.Err().Kind(), ErrorKind::Plain);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Base64, EveryByteValueAndLength) {
  std::string bytes;
  // 131 is odd, so i*131+7 taken mod 256 hits every byte value within each 256 steps. Lengths 1 to
  // 700 therefore mix every byte value with every padding case.
  for (int i = 0; i < 700; ++i) {
    bytes.push_back(static_cast<char>(i * 131 + 7));
    Result<std::string> a = DecodeBase64(EncodeBase64(bytes));
    Result<std::string> b = DecodeBase64URLNoPad(EncodeBase64URLNoPad(bytes));
    ASSERT_TRUE(a.Ok() && b.Ok()) << i;
    ASSERT_EQ(*a, bytes);
    ASSERT_EQ(*b, bytes);
  }
  // Arbitrary text never crashes either decoder.
  std::string junk;
  for (int i = 0; i < 1024; ++i) {
    // Only the absence of a crash is checked here, so the results are discarded.
    junk.push_back(static_cast<char>(i * 7919));
    (void)DecodeBase64(junk);
    (void)DecodeBase64URLNoPad(junk);
  }
}

TEST(Hex, EncodeAndDecode) {
  EXPECT_EQ(EncodeHex(""), "");
  EXPECT_EQ(EncodeHex(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  struct Case {
    std::string in;
    std::string error;
    std::string want;
  };
  // Uppercase digits are accepted. An invalid digit is reported before an odd length is, and it is
  // named by its code point, followed by the character itself when it is printable. A newline gets
  // no character, and a high byte is shown as its Latin-1 character encoded in UTF-8.
  const Case cases[] = {
      {"", "", ""},
      {"0001abff", "", std::string("\x00\x01\xab\xff", 4)},
      {"ABFF", "", "\xab\xff"},
      {"abc", "odd length hex string", ""},
      {"abg", "invalid hex byte U+0067 'g'", ""},  // a bad digit comes before the length
      {"zz", "invalid hex byte U+007A 'z'", ""},
      {"0z", "invalid hex byte U+007A 'z'", ""},
      {"0\n", "invalid hex byte U+000A", ""},
      {"\xff"
       "0",
       "invalid hex byte U+00FF '\xc3\xbf'", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PrintToString(c.in));
    Result<std::string> got = DecodeHex(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.Ok());
      EXPECT_EQ(got.Err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace quillsafe
