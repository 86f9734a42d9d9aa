/*
 * Checks the timestamp, base64, fingerprint, hash, HMAC, random-byte and UUID helpers against
 * fixed expected texts, and checks the hash and HMAC against chunked input and libsodium's own
 * HMAC. Two scoped seams are exercised. ScopedClock replaces the time source that Now reads, and
 * ScopedRandomSource replaces the byte source behind RandomBytes and UUID. Each replacement lasts
 * for the object's lifetime, and a nested one restores the outer one when it ends.
 */
#include "security/primitives.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/hex.h"
#include "security/internal/sha256.h"

namespace quillsafe::security {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Builds a time point from whole seconds plus nanoseconds, so a negative second count with
// positive nanos lands inside the preceding second.
system_clock::time_point at(std::int64_t unixSeconds, std::int64_t nanos) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      seconds(unixSeconds) + nanoseconds(nanos)));
}

TEST(PrimitivesTest, FormatTimestamp) {
  struct Case {
    std::int64_t unixSeconds;
    std::int64_t nanos;
    const char* text;
  };
  // Trailing zeros of the fraction are dropped, and there is no dot when it is zero: 120000000 ns
  // gives .12, 62500000 ns gives .0625, and 1 ns keeps all nine digits. The last case is -1 s plus
  // 0.5 s, half a second before the epoch, so it formats as 23:59:59.5 on the previous day.
  const Case cases[] = {
      {1772357405, 120000000, "2026-03-01T09:30:05.12Z"},
      {1772357405, 0, "2026-03-01T09:30:05Z"},
      {1772532930, 123456789, "2026-03-03T10:15:30.123456789Z"},
      {1772532930, 1, "2026-03-03T10:15:30.000000001Z"},
      {1772625602, 62500000, "2026-03-04T12:00:02.0625Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 500000000, "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatTimestamp(at(c.unixSeconds, c.nanos)), c.text);
  }
}

TEST(PrimitivesTest, NowReadsTheClockSeam) {
  {
    ScopedClock outer([] { return at(1772357405, 0); });
    EXPECT_EQ(Now(), "2026-03-01T09:30:05Z");
    {
      // The inner seam shadows the outer one, and leaving its block restores the outer clock, as
      // the next check shows.
      ScopedClock inner([] { return at(1772357405, 120000000); });
      EXPECT_EQ(Now(), "2026-03-01T09:30:05.12Z");
    }
    EXPECT_EQ(Now(), "2026-03-01T09:30:05Z");
  }
  // With no seam left, Now reads the real clock, so only the shape is checked: any fraction must
  // end in a nonzero digit, matching the trimming above.
  EXPECT_TRUE(
      std::regex_match(Now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)")))
      << Now();
}

TEST(PrimitivesTest, UB64) {
  struct Case {
    const char* text;
    const char* bytes;  // null: an error
  };
  // The prefix is optional, lowercase, and stripped at most once; what follows must be padded
  // standard base64.
  const Case cases[] = {
      {"aGk=", "hi"},
      {"b64:aGk=", "hi"},
      {"b64:", ""},
      {"", ""},
      {"b64", nullptr},           // too short for the prefix: read as base64, and invalid
      {"b64:b64:aGk=", nullptr},  // one prefix only
      {"B64:aGk=", nullptr},
      {"aGk", nullptr},  // padding is required
      {"a\xFFk=", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = UB64(c.text);
    if (c.bytes == nullptr) {
      EXPECT_FALSE(got.Ok());
      continue;
    }
    // Asserted rather than expected, since dereferencing a failed result on the next line would be
    // meaningless.
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, c.bytes);
  }
  // The decoder's own message passes through unchanged.
  EXPECT_EQ(UB64("b64:a!==").Err().Message(), "illegal base64 data at input byte 1");
}

TEST(PrimitivesTest, Fingerprint) {
  EXPECT_EQ(Fingerprint(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The byte-vector overload must hash the same bytes as the text overload.
  const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
  EXPECT_EQ(Fingerprint(abc), Fingerprint("abc"));
}

// The bulk hash, given its input in pieces of every size across the 64-byte blocks.
TEST(PrimitivesTest, Sha256InPieces) {
  // Hex text of a raw digest, so failures print readably and compare against the literal digests.
  const auto hex = [](const internal::Sha256Digest& d) {
    return EncodeHex({reinterpret_cast<const char*>(d.data()), d.size()});
  };
  // A 56-byte input: 56 bytes plus the padding byte and the 8-byte length exceed 64, so padding
  // spills into a second block.
  const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string million(1000000, 'a');
  const struct {
    const std::string& text;
    const char* want;
  } cases[] = {
      {twoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(internal::Sha256().Update(c.text).Final()), c.want);
    // Each piece size splits the input differently across the 64-byte blocks: 63 and 65 leave a
    // partial block pending between updates, and 64 lands exactly on them. substr clamps the last
    // piece to what remains.
    for (std::size_t piece : {1, 3, 63, 64, 65, 1000}) {
      internal::Sha256 hash;
      for (std::size_t at = 0; at < c.text.size(); at += piece)
        hash.Update(std::string_view(c.text).substr(at, piece));
      EXPECT_EQ(hex(hash.Final()), c.want) << "pieces of " << piece;
    }
  }
}

// The HMAC of the file of verified signatures: RFC 4231's cases, and libsodium's HMAC for keys
// and messages of every length around the block.
TEST(PrimitivesTest, HmacSha256) {
  const auto hex = [](const internal::Sha256Digest& d) {
    return EncodeHex({reinterpret_cast<const char*>(d.data()), d.size()});
  };
  EXPECT_EQ(hex(internal::HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(internal::HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(internal::HmacSha256(std::string(131, '\xaa'),
                                     "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // libsodium must be initialised before its HMAC can serve as the independent reference.
  ASSERT_EQ(sodium_init() >= 0, true);
  std::string text;
  // A 2000-byte patterned text that cycles through byte values; keys and messages are cut from it.
  for (int i = 0; i < 2000; ++i)
    text += static_cast<char>(i * 7 + 3);
  // Key sizes straddle 32 and 64, the block size beyond which an HMAC key is hashed first. Message
  // sizes straddle 55/56 and the 64-byte multiples, where the shape of the padding changes.
  for (std::size_t keySize : {0, 1, 31, 32, 33, 63, 64, 65, 131}) {
    for (std::size_t size : {0, 1, 55, 56, 63, 64, 65, 127, 128, 1000, 2000}) {
      // The key's offset varies with the message size, so key and message do not always begin on
      // the same bytes.
      const std::string_view key = std::string_view(text).substr(size % 7, keySize);
      const std::string_view data = std::string_view(text).substr(0, size);
      crypto_auth_hmacsha256_state state;
      crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size());
      crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size());
      internal::Sha256Digest want{};
      crypto_auth_hmacsha256_final(&state, want.data());
      EXPECT_EQ(hex(internal::HmacSha256(key, data)), hex(want))
          << "key of " << keySize << ", message of " << size;
    }
  }
}

TEST(PrimitivesTest, RandomBytes) {
  // A request for zero bytes must succeed with an empty result, not fail.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{4096}}) {
    Result<SecretBytes> got = RandomBytes(n);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(got->size(), n);
  }
  Result<SecretBytes> a = RandomBytes(32);
  Result<SecretBytes> b = RandomBytes(32);
  ASSERT_TRUE(a.Ok() && b.Ok());
  // Two independent 32-byte draws are vanishingly unlikely to collide, so equality would mean the
  // draws repeat.
  EXPECT_FALSE(*a == *b);
}

TEST(PrimitivesTest, UUIDFormat) {
  // Version digit 4 opens the third group, and the fourth group opens with a variant digit of 8,
  // 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<std::string> id = UUID();
    ASSERT_TRUE(id.Ok()) << id.Err().Message();
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  // All 64 identifiers must be distinct.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(PrimitivesTest, UUIDFromTheRandomSeam) {
  struct Case {
    std::uint8_t fill;
    const char* uuid;
  };
  // With every random byte fixed, only the version and variant bits change. For 0xFF the version
  // byte becomes 4f, and the variant byte becomes bf (0xFF with its top two bits forced to 10).
  // For 0x00 they become 40 and 80.
  const Case cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xFF, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    ScopedRandomSource source([&](std::uint8_t* out, std::size_t n) {
      std::memset(out, c.fill, n);
      return Error();
    });
    Result<std::string> id = UUID();
    ASSERT_TRUE(id.Ok());
    EXPECT_EQ(*id, c.uuid);
  }
  // A failing source's error reaches both callers with its message unchanged.
  ScopedRandomSource failing(
      [](std::uint8_t*, std::size_t) { return Errorf("random source unavailable"); });
  EXPECT_EQ(UUID().Err().Message(), "random source unavailable");
  EXPECT_EQ(RandomBytes(8).Err().Message(), "random source unavailable");
}

}  // namespace
}  // namespace quillsafe::security
