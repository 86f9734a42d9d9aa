/*
 * Tests the redacting writer, which passes bytes to a sink while replacing occurrences of the
 * given values with kMaskText, even when an occurrence spans several writes. A reference masks the
 * whole text at once, and feed checks after each write that the released output is already final,
 * that the writer holds back no more than a still-possible value prefix, and that Flush releases
 * the rest. Table cases, every split point, random texts and large binary value sets all run
 * through that one checker; redactionValues is checked for which values it keeps and in what
 * order.
 */
#include "app/redacting_writer.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillsafe::app {
namespace {

using namespace std::string_literals;

// captured: a writer over a sink that records what it receives, call by call.
struct captured {
  // text is everything the sink received, calls keeps each call separately so empty writes can be
  // caught, and data keeps each call's first-byte address so pass-through without copying can be
  // checked.
  std::string text;
  std::vector<std::string> calls;
  std::vector<const char*> data;
  // Declared after the record fields so they exist before the writer and its sink; the sink
  // captures this, so a captured object must not be copied or moved.
  redactingWriter writer;

  explicit captured(const std::vector<std::string>& values)
      : writer(
            [this](std::string_view bytes) {
              text.append(bytes);
              calls.emplace_back(bytes);
              data.push_back(bytes.data());
              // A default Error means success, so this sink does not fail.
              return Error();
            },
            values) {}
};

// The same masking done on the whole text at once: mark the bytes of every occurrence of every
// value, then each run of occurrences that overlap (not merely touch) becomes one mask.
std::string referenceMask(const std::vector<std::string>& values, std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const std::string& v : values) {
    if (v.empty()) continue;
    // Searching again from at + 1 finds overlapping occurrences: aaaa in aaaaa yields the spans
    // [0,4) and [1,5).
    for (std::size_t at = text.find(v); at != std::string_view::npos; at = text.find(v, at + 1)) {
      spans.emplace_back(at, at + v.size());
    }
  }
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < spans.size();) {
    std::size_t end = spans[k].second;
    out.append(text.substr(pos, spans[k].first - pos));
    // Only spans that start strictly before the group's end join it: abc, cde and efg over abcdefg
    // chain into one mask, while abcabc gives [0,3) and [3,6), two masks.
    for (++k; k < spans.size() && spans[k].first < end; ++k)
      end = std::max(end, spans[k].second);
    out.append(kMaskText);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// The longest suffix of text that is a proper prefix of some value: what may be held.
std::size_t pendingPrefix(const std::vector<std::string>& values, std::string_view text) {
  std::size_t best = 0;
  for (const std::string& v : values) {
    // Tries the longest candidate first and stops at the first match, leaving out the full value
    // since a complete value is masked at once; for hunter2 after pw=hun this gives 3.
    for (std::size_t len = std::min(v.size() - 1, text.size()); len > best; --len) {
      if (text.substr(text.size() - len) == std::string_view(v).substr(0, len)) {
        best = len;
        break;
      }
    }
  }
  return best;
}

std::size_t longestValue(const std::vector<std::string>& values) {
  std::size_t longest = 0;
  for (const std::string& v : values)
    longest = std::max(longest, v.size());
  return longest;
}

// feed writes the pieces, checking after each that what came out is final (a prefix of the
// whole masked text), that no more is held than could still begin a value, and that nothing is
// held when nothing could; then flushes.
void feed(captured& c, const std::vector<std::string>& values,
          const std::vector<std::string>& pieces, const std::string& want) {
  std::string sent;
  const std::size_t longest = longestValue(values);
  for (const std::string& piece : pieces) {
    ASSERT_FALSE(c.writer.Write(piece));
    sent += piece;
    ASSERT_EQ(want.compare(0, c.text.size(), c.text), 0)
        << "released " << testing::PrintToString(c.text) << " after "
        << testing::PrintToString(sent);
    const std::size_t pending = pendingPrefix(values, sent);
    ASSERT_LE(c.writer.Held(), pending) << "after " << testing::PrintToString(sent);
    // The bound longest - 1 applies only when some value is non-empty.
    if (longest > 0) {
      ASSERT_LE(c.writer.Held(), longest - 1);
    }
  }
  ASSERT_FALSE(c.writer.Flush());
  EXPECT_EQ(c.writer.Held(), 0u);
  EXPECT_EQ(c.text, want);
  // No sink call may be empty, even when an empty piece is written.
  for (const std::string& call : c.calls)
    EXPECT_FALSE(call.empty());
}

TEST(RedactingWriter, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::vector<std::string> pieces;
    std::string want;
  };
  // Output that is already masked is not scanned again, so a value like ][ formed across two
  // masks, or a value equal to the mask text, is left as it is. When a long value fails partway,
  // the short value inside it is still masked, as in xa[secret]cz.
  const std::vector<Case> cases = {
      {"no values", {}, {"a secret", " stays"}, "a secret stays"},
      {"only empty values", {"", ""}, {"abc"}, "abc"},
      {"one value", {"hunter2"}, {"pw=hunter2;"}, "pw=[secret];"},
      {"split in two", {"hunter2"}, {"pw=hun", "ter2;"}, "pw=[secret];"},
      {"split byte by byte", {"hunter2"}, {"h", "u", "n", "t", "e", "r", "2", "!"}, "[secret]!"},
      {"split across many writes", {"abcdefgh"}, {"xab", "c", "def", "", "gh", "y"}, "x[secret]y"},
      {"nested: the longer wins whole",
       {"secret-token", "token"},
       {"a secret-token b token"},
       "a [secret] b [secret]"},
      {"nested, either order", {"token", "secret-token"}, {"a secret-token"}, "a [secret]"},
      {"partial overlap of two values", {"abcd", "cdef"}, {"xabcdefx"}, "x[secret]x"},
      {"partial overlap split", {"abcd", "cdef"}, {"xab", "cd", "efx"}, "x[secret]x"},
      {"self overlap", {"aaaa"}, {"aaaaa"}, "[secret]"},
      {"self overlap, long run", {"aaaa"}, {"baaaaaaaaab"}, "b[secret]b"},
      {"chain of overlaps", {"abc", "cde", "efg"}, {"abcdefg"}, "[secret]"},
      {"adjacent occurrences", {"abc"}, {"abcabc"}, "[secret][secret]"},
      {"adjacent different values", {"ab12", "cd34"}, {"ab12cd34"}, "[secret][secret]"},
      {"short value inside a longer one still matching", {"xabcy", "b"}, {"xab", "cy"}, "[secret]"},
      {"the longer one fails after the short one", {"xabcy", "b"}, {"xab", "cz"}, "xa[secret]cz"},
      {"a later value bridges two touching groups",
       {"ab", "cd", "bcdz"},
       {"abc", "dz"},
       "[secret]"},
      {"the bridge fails", {"ab", "cd", "bcdz"}, {"abc", "de"}, "[secret][secret]e"},
      {"one-byte values under a longer run", {"a", "aaa"}, {"baa", "ab"}, "b[secret]b"},
      {"shared prefixes", {"abc", "abd"}, {"ababdabc", "ab"}, "ab[secret][secret]ab"},
      {"prefix that fails, then the value", {"abcabd"}, {"abcabcabd"}, "abc[secret]"},
      {"value at the very end", {"secret"}, {"see sec"}, "see sec"},
      {"value complete at the end", {"secret"}, {"a secret"}, "a [secret]"},
      {"mask text is not scanned", {"ab", "]["}, {"ab", "ab"}, "[secret][secret]"},
      {"value inside the mask text", {"secret"}, {"secretsecret"}, "[secret][secret]"},
      {"value that looks like the mask", {"[secret]"}, {"x[secret]y"}, "x[secret]y"},
      {"binary and NUL",
       {"\0\xff\x01"s, "\x80\x80"s},
       {"a\0\xff"s, "\x01\x80"s, "\x80z"s},
       "a[secret][secret]z"},
      {"NUL alone", {"\0"s}, {"a\0b\0\0"s}, "a[secret]b[secret][secret]"},
      {"one-byte value", {"x"}, {"axbxx"}, "a[secret]b[secret][secret]"},
      {"duplicate values", {"pass", "pass"}, {"pass pass"}, "[secret] [secret]"},
      {"long value with short ones",
       {"0123456789abcdefghij", "6789", "ghijk"},
       {"..0123456789ab", "cdefghijkl.."},
       "..[secret]l.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captured cap(c.values);
    feed(cap, c.values, c.pieces, c.want);
  }
}

TEST(RedactingWriter, EverySplitPoint) {
  // The three values overlap one another inside the text, so split points fall inside chains of
  // overlapping matches.
  const std::vector<std::string> values = {"sk_live_51H8xY", "xY2", "8xY2e"};
  const std::string text = "key=sk_live_51H8xY2e; sk_live_ and xY2 8xY2e sk_live_51H8xY";
  const std::string want = referenceMask(values, text);
  // Every pair a ≤ b gives three pieces, some of them empty, which covers every split of the text
  // at one or two points.
  for (std::size_t a = 0; a <= text.size(); ++a) {
    for (std::size_t b = a; b <= text.size(); ++b) {
      SCOPED_TRACE(testing::Message() << "splits at " << a << " and " << b);
      captured cap(values);
      feed(cap, values, {text.substr(0, a), text.substr(a, b - a), text.substr(b)}, want);
    }
  }
  std::vector<std::string> bytes;
  for (char ch : text)
    bytes.emplace_back(1, ch);
  captured cap(values);
  feed(cap, values, bytes, want);
}

TEST(RedactingWriter, ReleasesAtOnce) {
  captured cap({"password123"});
  ASSERT_FALSE(cap.writer.Write("line one\n"));
  EXPECT_EQ(cap.writer.Held(), 0u);
  EXPECT_EQ(cap.text, "line one\n");
  ASSERT_FALSE(cap.writer.Write("then pass"));
  // The four bytes "pass" could still begin password123 and are held back; "port" then rules that
  // out, and everything is released.
  EXPECT_EQ(cap.writer.Held(), 4u);
  EXPECT_EQ(cap.text, "line one\nthen ");
  ASSERT_FALSE(cap.writer.Write("port\n"));
  EXPECT_EQ(cap.writer.Held(), 0u);
  EXPECT_EQ(cap.text, "line one\nthen passport\n");
  // The mask appears as soon as the value is complete, not when the next write arrives.
  ASSERT_FALSE(cap.writer.Write("password123"));
  EXPECT_EQ(cap.text, "line one\nthen passport\n[secret]");
}

TEST(RedactingWriter, SliceOfTheCallersBufferWhenNothingIsHeld) {
  captured cap({"needle"});
  const std::string big(100000, 'x');
  // With nothing held and no match, the whole write goes out as a single call on the caller's own
  // bytes.
  ASSERT_FALSE(cap.writer.Write(big));
  ASSERT_EQ(cap.calls.size(), 1u);
  EXPECT_EQ(cap.calls[0].size(), big.size());
  // The same address shows the bytes were passed through without copying.
  EXPECT_EQ(cap.data[0], big.data());
}

TEST(RedactingWriter, FlushStartsAfresh) {
  captured cap({"abcd"});
  ASSERT_FALSE(cap.writer.Write("ab"));
  // Flush releases ab unmasked and forgets it, so the cd that follows cannot complete abcd across
  // the flush.
  ASSERT_FALSE(cap.writer.Flush());
  ASSERT_FALSE(cap.writer.Write("cd abcd"));
  ASSERT_FALSE(cap.writer.Flush());
  EXPECT_EQ(cap.text, "abcd [secret]");
}

TEST(RedactingWriter, StopsAtTheSinksFirstError) {
  int calls = 0;
  // The sink's first error is kept: later Write and Flush calls return it again without calling
  // the sink.
  redactingWriter writer(
      [&calls](std::string_view) {
        ++calls;
        return Errorf("write: broken pipe");
      },
      {"secret"});
  Error err = writer.Write("a secret");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write: broken pipe");
  EXPECT_EQ(writer.Write("more").Message(), "write: broken pipe");
  EXPECT_EQ(writer.Flush().Message(), "write: broken pipe");
  EXPECT_EQ(calls, 1);
}

// Random values over a small alphabet, texts built largely from pieces of them, random split
// points: the writer must agree with the whole-text masking and keep its promptness bounds.
TEST(RedactingWriter, AgreesWithWholeTextMasking) {
  // A fixed seed keeps any failure reproducible.
  std::mt19937 rng(20261215);
  auto uniform = [&rng](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  for (int iteration = 0; iteration < 4000; ++iteration) {
    // The alphabet is the first one to five of five bytes that include NUL and 0xff; small
    // alphabets produce many overlaps.
    const std::string alphabet = std::string("ab\0c\xff", 5).substr(0, uniform(1, 5));
    // Short values make the filter work on one- or two-byte grams; long ones on hashed grams
    // with a stride.
    const bool longValues = iteration % 3 == 0;
    std::vector<std::string> values(uniform(1, 6));
    for (std::string& v : values) {
      const std::size_t len = longValues ? uniform(5, 14) : uniform(1, 5);
      for (std::size_t k = 0; k < len; ++k)
        v += alphabet[uniform(0, alphabet.size() - 1)];
    }
    std::string text;
    const std::size_t parts = uniform(0, 24);
    for (std::size_t k = 0; k < parts; ++k) {
      if (uniform(0, 2) == 0) {
        const std::string& v = values[uniform(0, values.size() - 1)];
        // A slice of a value starting in its first half, sometimes the whole value, often a
        // fragment that must stay unmasked.
        text += v.substr(uniform(0, v.size() / 2), uniform(1, v.size()));
      } else {
        const std::size_t len = uniform(1, 8);
        for (std::size_t m = 0; m < len; ++m)
          text += alphabet[uniform(0, alphabet.size() - 1)];
      }
      if (uniform(0, 9) == 0) text += "some plain text between.";
    }
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size();) {
      // Piece lengths of 0 to 12 include empty writes.
      const std::size_t len = std::min(text.size() - at, uniform(0, 12));
      pieces.push_back(text.substr(at, len));
      at += len;
    }
    SCOPED_TRACE(testing::Message()
                 << "iteration " << iteration << " values " << testing::PrintToString(values)
                 << " text " << testing::PrintToString(text));
    captured cap(values);
    feed(cap, values, pieces, referenceMask(values, text));
    // Stops after the first failing iteration so that one mismatch does not produce thousands of
    // messages.
    if (testing::Test::HasFailure()) return;
  }
}

// Many long values over every byte: the automaton's dense table is capped, so its deeper states
// are stepped through their trie edges and failure links.
TEST(RedactingWriter, LargeValueSets) {
  std::mt19937 rng(7);
  // Forty values of 2000 to 2499 random bytes each.
  std::vector<std::string> values(40);
  for (std::string& v : values) {
    v.resize(2000 + rng() % 500);
    for (char& ch : v)
      ch = static_cast<char>(rng() % 256);
  }
  // Shared stems make failure links land deep in other values.
  values[1] = values[0].substr(100, 1500) + values[2].substr(0, 700);
  // values[3] shares its first 1200 bytes with values[0], so a match can run deep into one value
  // before it fails and continues in the other.
  values[3] = values[0].substr(0, 1200) + "tail";
  // values[1] starts inside a long partial match of values[0] and is found only through the
  // failure links of deep states.
  std::string text = values[0].substr(0, 100) + values[1] + "\n";
  for (int k = 0; k < 60; ++k) {
    const std::string& v = values[rng() % values.size()];
    // Every third part is a whole value; the others are random slices, possibly empty, that may
    // hold partial matches.
    if (k % 3 == 0) {
      text += v;
    } else {
      const std::size_t from = rng() % 2 == 0 ? 0 : rng() % v.size();
      text += v.substr(from, rng() % (v.size() + 1));
    }
    text += "\n plain text \n";
  }
  const std::string want = referenceMask(values, text);
  // The text must shrink by at least 40000 bytes, which happens only if the appended whole values
  // were masked.
  ASSERT_LE(want.size() + 20 * 2000, text.size());  // whole values were masked
  captured cap(values);
  // 4096-byte writes put value boundaries in the middle of writes and split values across them.
  for (std::size_t at = 0; at < text.size(); at += 4096) {
    ASSERT_FALSE(cap.writer.Write(std::string_view(text).substr(at, 4096)));
  }
  ASSERT_FALSE(cap.writer.Flush());
  // Compared as a flag: the texts are long and binary.
  EXPECT_TRUE(cap.text == want) << "got " << cap.text.size() << " bytes, want " << want.size();
}

TEST(RedactionValues, OrderAndShortValues) {
  const std::map<std::string, std::string> injected = {
      {"DB_PORT", "543"},
      {"API_KEY", "k9z"},
      {"EMPTY", ""},
      {"DB_HOST", "db.local"},
      {"COPY_OF_HOST", "db.local"},
      {"B", "bbbb"},
      {"A", "aaaa"},
      {"LONG", "a-much-longer-value"},
      {"PIN_SECRET", "7"},
      {"MODE", "on"},
      {"password", "abc"},
  };
  // Expected: longest first, equal lengths in byte order, the duplicate db.local kept once and the
  // empty value dropped; among values under four bytes, those under DB_PORT and MODE are left out
  // while those under API_KEY, PIN_SECRET and password stay.
  EXPECT_THAT(redactionValues(injected), testing::ElementsAre("a-much-longer-value", "db.local",
                                                              "aaaa", "bbbb", "abc", "k9z", "7"));
}

TEST(RedactionValues, EqualLengthsInByteOrder) {
  const std::map<std::string, std::string> injected = {
      {"K1", "\xff\xff\xff\xff"}, {"K2", "zzzz"}, {"K3", "ZZZZ"}, {"K4", "\x01\x02\x03\x04"}};
  // Bytes compare as unsigned, so 0xff sorts after z and 0x01 before Z.
  EXPECT_THAT(redactionValues(injected),
              testing::ElementsAre("\x01\x02\x03\x04", "ZZZZ", "zzzz", "\xff\xff\xff\xff"));
}

}  // namespace
}  // namespace quillsafe::app
