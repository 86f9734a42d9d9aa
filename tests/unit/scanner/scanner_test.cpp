// The secret scanner: every detector with a real-shaped token and a near miss, placeholders,
// assignments by level, redaction, occurrences, and the walk over links, pipes, binary, large
// and ignored files. Tokens are put together at run time so that this file holds none.
#include "scanner/scanner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scanner/internal/detectors.h"
#include "scanner/internal/text.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillsafe::scanner {
namespace {

namespace fs = std::filesystem;
using internal::InspectOptions;

// Deterministic text of n characters from the alphabet, different for each seed.
std::string noise(
    std::size_t n, unsigned seed,
    std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") {
  std::string out;
  // The seed is spread by a multiply and add before the first step, so neighbouring seeds start
  // from different states; unsigned arithmetic wraps, so the same seed gives the same text on
  // every run.
  unsigned state = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    // Each step advances the state by a multiply-add and uses the bits above the low 16, reduced
    // modulo the alphabet size, as the index of the next character; n of 0 gives an empty string.
    out += alphabet[(state >> 16) % alphabet.size()];
  }
  return out;
}
// cat joins two pieces, so that no token appears whole in this file.
std::string cat(std::string_view a, std::string_view b) {
  return std::string(a) + std::string(b);
}
// Capitals and digits only, passed to noise for the tokens built here without lower-case letters.
const std::string kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::vector<Finding> inspect(const std::string& line, std::string_view level = kLevelStandard,
                             bool values = false) {
  std::vector<Finding> out;
  internal::inspectLine(line, 1, InspectOptions{level, values}, out);
  return out;
}

// Keeps only each finding's Kind, in the order found, so a whole result compares with one vector
// and a wrong or extra kind shows in the failure message.
std::vector<std::string> kinds(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings)
    out.push_back(f.Kind);
  return out;
}

// One row per detector form: positive must give exactly one finding of kind, negative none; most
// negatives change only the length of the random part by one, or a separator, so each row pins one
// boundary of the pattern.
struct DetectorCase {
  std::string kind;
  std::string positive;
  std::string negative;
};

std::vector<DetectorCase> detectorCases() {
  const std::string jwtHead = std::string("ey") + "JhbGciOiJIUzI1NiJ9";
  // The first row's negative is one character short and the second's one too long, so the key
  // pattern is bounded on both sides; a kind with two forms gets two rows.
  return {
      {"AWS access key", cat("AK", "IA") + noise(16, 1, kUpper),
       cat("AK", "IA") + noise(15, 1, kUpper)},
      {"AWS access key", cat("AS", "IA") + noise(16, 2, kUpper),
       cat("AS", "IA") + noise(17, 2, kUpper)},
      {"Anthropic API key", cat(cat("sk-", "ant-"), "api03-") + noise(40, 3),
       cat("sk-", "ant-") + noise(19, 3)},
      {"OpenRouter API key", cat("sk-", "or-v1-") + noise(48, 4),
       cat("sk-", "or-v1-") + noise(19, 4)},
      {"OpenAI API key", cat("sk-", "proj-") + noise(40, 5), "sk-" + noise(31, 5)},
      {"Google API key", cat("AI", "za") + noise(35, 6), cat("AI", "za") + noise(34, 6)},
      {"Google AI auth key", cat("ya", "29.") + noise(30, 7), cat("ya", "29.") + noise(19, 7)},
      {"Hugging Face token", cat("hf", "_") + noise(34, 8), cat("hf", "_") + noise(29, 8)},
      {"Groq API key", cat("gs", "k_") + noise(52, 9), cat("gs", "k_") + noise(31, 9)},
      {"Perplexity API key", cat("pp", "lx-") + noise(48, 10), cat("pp", "lx-") + noise(31, 10)},
      {"Replicate API token", cat("r8", "_") + noise(37, 11), cat("r8", "_") + noise(36, 11)},
      {"xAI API key", cat("xa", "i-") + noise(40, 12), cat("xa", "i-") + noise(19, 12)},
      {"Cerebras API key", cat("cs", "k_") + noise(40, 13), cat("cs", "k=") + noise(40, 13)},
      {"GitHub token", cat("gh", "p_") + noise(36, 14), cat("gh", "x_") + noise(36, 14)},
      {"Slack token", cat("xo", "xb-") + noise(12, 15, "0123456789") + "-" + noise(24, 15),
       cat("xo", "xq-") + noise(24, 15)},
      {"Stripe live secret", cat("sk", "_live_") + noise(24, 16),
       cat("sk", "_live_") + noise(19, 16)},
      {"Private key", cat("-----BEGIN ", "RSA PRIVATE KEY-----"),
       cat("-----BEGIN ", "PUBLIC KEY-----")},
      {"Private key", cat("-----BEGIN ", "PRIVATE KEY-----"),
       cat("-----BEGIN ", "PRIVATE KEY----")},
      {"JWT", jwtHead + "." + noise(24, 17) + "." + noise(32, 18),
       jwtHead + "." + noise(9, 17) + "." + noise(32, 18)},
  };
}

TEST(Detectors, EachFindsItsTokenAndNotItsNearMiss) {
  for (const DetectorCase& c : detectorCases()) {
    SCOPED_TRACE(c.kind + ": " + c.positive);
    std::vector<Finding> found = inspect("call(\"" + c.positive + "\");");
    ASSERT_EQ(kinds(found), std::vector<std::string>{c.kind});
    // The token is wrapped in call(" which is six characters, so with columns counted from 1 it
    // starts at column 7 in every row.
    EXPECT_EQ(found[0].Column, 7);
    EXPECT_THAT(inspect("call(\"" + c.negative + "\");"), testing::IsEmpty()) << c.negative;
    // Glued to a word on the left, a token is part of that word.
    if (c.kind != "Private key") {
      EXPECT_THAT(inspect("q" + c.positive), testing::IsEmpty());
    }
  }
}

// The order matters: when two detectors match the same span only the earlier kind is reported, as
// the next test shows.
TEST(Detectors, TableHasEveryKindInOrder) {
  std::vector<std::string> names;
  for (const internal::Detector& d : internal::detectorTable())
    names.emplace_back(d.kind);
  EXPECT_THAT(names,
              testing::ElementsAre(
                  "AWS access key", "Anthropic API key", "OpenRouter API key", "OpenAI API key",
                  "Google API key", "Google AI auth key", "Hugging Face token", "Groq API key",
                  "Perplexity API key", "Replicate API token", "xAI API key", "Cerebras API key",
                  "GitHub token", "Slack token", "Stripe live secret", "Private key", "JWT"));
}

TEST(Detectors, SameSpanReportedOnceUnderTheEarlierKind) {
  // The Anthropic form is also an OpenAI-shaped token with the same span.
  const std::string token = cat("sk-", "ant-") + noise(40, 20);
  EXPECT_EQ(kinds(inspect(token)), std::vector<std::string>{"Anthropic API key"});
}

// Words such as test, example or TOKEN inside the random part do not drop a prefixed token even at
// relaxed; the third token is the prefix plus 5 + 11 = 16 capitals, the length the first detector
// row accepts.
TEST(Detectors, VendorKeyHoldingAPlaceholderWordIsStillFound) {
  for (const std::string& token :
       {cat("gh", "p_") + noise(10, 21) + "test" + noise(22, 22),
        cat("sk-", "ant-") + noise(8, 23) + "example" + noise(20, 24),
        cat("AK", "IA") + std::string("TOKEN") + noise(11, 25, kUpper)}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(inspect(token, kLevelRelaxed).size(), 1u);
  }
}

// Here the whole random part is filler, one repeated letter, zeros or a your_api_key pattern, and
// the token is dropped even at strict.
TEST(Detectors, TokenWhoseRandomPartIsAPlaceholderIsDropped) {
  for (const std::string& token :
       {cat("gh", "p_") + std::string(36, 'x'), cat("sk-", "ant-") + std::string(40, 'x'),
        cat(cat("sk-", "ant-"), "your_api_key_xxxxxxxxxxxxxxxxxx"),
        cat(cat("AK", "IA"), "0000000000000000")}) {
    SCOPED_TRACE(token);
    EXPECT_THAT(inspect(token, kLevelStrict), testing::IsEmpty());
  }
}

// Three dot-separated parts of 23, 20 and 20 characters: found at standard but not at relaxed, so
// relaxed drops the confidence this detector gives.
TEST(Detectors, RelaxedSkipsMediumConfidence) {
  const std::string jwt =
      std::string("ey") + "J" + noise(20, 26) + "." + noise(20, 27) + "." + noise(20, 28);
  EXPECT_EQ(kinds(inspect(jwt)), std::vector<std::string>{"JWT"});
  EXPECT_THAT(inspect(jwt, kLevelRelaxed), testing::IsEmpty());
}

TEST(Assignments, ByLevelLengthEntropyAndShape) {
  const std::string strong = noise(16, 30) + "/+";  // high entropy
  struct Case {
    std::string line;
    std::string level;
    std::size_t findings;
  };
  // Reading the rows: relaxed drops what standard reports; 11 bytes is too short for standard but
  // enough for strict; a one-letter value is dropped for low entropy, while a low-entropy value
  // with digits and a dash is kept; values holding test, example or token, call expressions,
  // bracketed lists and environment references are not reported; monkey ends in key yet is not
  // reported, so the name match is not a bare suffix test.
  const Case cases[] = {
      {"DB_PASSWORD=" + strong, "standard", 1},
      {"DB_PASSWORD=" + strong, "relaxed", 0},
      {"client-secret: '" + strong + "'", "standard", 1},
      {"x_api-key = \"" + strong + "\"", "standard", 1},
      {"SESSION_SECRET=Ab3$kQ9%zW1", "standard", 0},  // 11 bytes
      {"SESSION_SECRET=Ab3$kQ9%zW1", "strict", 1},
      {"SESSION_SECRET=aaaaaaaaaaaaaaaa", "strict", 0},     // low entropy, letters only
      {"SESSION_SECRET=aaaaaaaa1111-aaaa", "standard", 1},  // low entropy but credential-like
      {"API_KEY=" + noise(8, 31) + "test" + noise(8, 32), "standard", 0},
      {"API_KEY=" + noise(8, 31) + "example" + noise(8, 32), "standard", 0},
      {"AUTH_TOKEN=" + noise(8, 31) + "token" + noise(8, 32), "standard", 0},
      {"api_key = getKey(" + noise(14, 33) + ")", "standard", 0},
      {"token: [" + noise(14, 33) + "]", "standard", 0},
      {"token: process.env.TOKEN_VALUE_FROM_ENV", "standard", 0},
      {"monkey = " + strong, "standard", 0},  // no secret word in the name
      {"API_SECRET=\u00e9\u00e8\u00ea" + noise(6, 34) + "\u00e0-1", "standard",
       1},  // 15 bytes, 10 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " @ " + c.level);
    std::vector<Finding> found = inspect(c.line, c.level);
    ASSERT_EQ(found.size(), c.findings);
    // A whole file visits only candidate lines; each line kept above must be one of them.
    std::vector<Finding> viaText;
    ASSERT_FALSE(internal::inspectText("a\n" + c.line + "\nb", "f", {c.level, false}, viaText));
    EXPECT_EQ(viaText.size(), c.findings);
    if (c.findings == 0) continue;
    EXPECT_EQ(found[0].Kind, kAssignmentKind);
    // Redacted must still hold at least one star, so the raw value is not shown in the finding.
    EXPECT_EQ(found[0].Value, "");  // values only when asked for
    EXPECT_NE(found[0].Redacted.find('*'), std::string::npos);
  }
}

TEST(Assignments, KeyColumnConfidenceAndValue) {
  const std::string value = noise(20, 40);
  std::vector<Finding> found = inspect("  GITHUB_TOKEN: \"" + value + "\"", kLevelStandard, true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Key, "GITHUB_TOKEN");
  // Two spaces, a 12-character key, a colon, a space and a quote make 17 characters, so the value
  // begins at column 18; Key is the bare name.
  EXPECT_EQ(found[0].Column, 18);
  EXPECT_EQ(found[0].Value, value);
  // Standard level with a 20-character random value gives medium confidence, and the digest is
  // computed from the value itself.
  EXPECT_EQ(found[0].Confidence, "medium");
  EXPECT_EQ(found[0].EvidenceDigest, internal::evidenceDigest(value));
  // strict with entropy below 3.2: low
  std::vector<Finding> low = inspect("PASSWORD=abcd1234abcd1234", kLevelStrict);
  ASSERT_EQ(low.size(), 1u);
  EXPECT_EQ(low[0].Confidence, "low");
}

TEST(Text, RedactionNeverShowsTheSecret) {
  EXPECT_EQ(internal::redact(""), "");
  // Eight characters or fewer are starred in full; nine keep four on each side with one star
  // between.
  EXPECT_EQ(internal::redact("abcdefgh"), "********");
  EXPECT_EQ(internal::redact("abcdXefgh"), "abcd*efgh");
  const std::string forty = noise(40, 50);
  const std::string red = internal::redact(forty);
  // For 40 characters the 32 hidden in the middle become 24 stars, so the output, 32 characters,
  // is shorter than the secret.
  EXPECT_EQ(red, forty.substr(0, 4) + std::string(24, '*') + forty.substr(36));
  // Counting is by character, not byte: of nine multi-byte characters the first four and last four
  // stay and the fifth becomes one star.
  EXPECT_EQ(internal::redact("äöüßäöüßé"), "äöüß*öüßé");
}

TEST(Text, EntropyPlaceholderAndGlob) {
  // shannon gives bits per character rounded to two places: abc is log2 3 = 1.58496..., returned
  // as 1.58, which is why exact equality holds.
  EXPECT_EQ(internal::shannon(""), 0);
  EXPECT_EQ(internal::shannon("aaaa"), 0);
  EXPECT_EQ(internal::shannon("ab"), 1);
  EXPECT_EQ(internal::shannon("abc"), 1.58);
  // Quotes do not hide a placeholder, and a bare pair of quotes, an empty value, counts as one
  // too.
  EXPECT_TRUE(internal::placeholder("\"Your_Key\""));
  EXPECT_TRUE(internal::placeholder("''"));
  EXPECT_FALSE(internal::placeholder("k3y-" + noise(10, 51)));
  // An all-blank value gives an empty digest; otherwise the digest text is sha256: followed by 64
  // hex digits.
  EXPECT_EQ(internal::evidenceDigest("  "), "");
  EXPECT_EQ(internal::evidenceDigest(" abc "),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case {
    std::string pattern, name;
    bool match;
  };
  // * stops at a slash, ? takes one character, brackets take ranges and ^ negation, a backslash
  // escapes, and an unclosed bracket matches nothing, not even the same text.
  const Case globs[] = {{"*.log", "a.log", true}, {"*.log", "d/a.log", false}, {"a?c", "abc", true},
                        {"[a-c]x", "bx", true},   {"[^a-c]x", "bx", false},    {"\\*", "*", true},
                        {"[", "[", false},        {"a[", "a[", false}};
  for (const Case& c : globs) {
    EXPECT_EQ(internal::globMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
  const std::vector<std::string> ignores = {"node_modules/**", "*.min.js", " ./dist ", "lib/x.js"};
  EXPECT_TRUE(internal::ignored("node_modules", ignores));
  EXPECT_TRUE(internal::ignored("node_modules/a/b.js", ignores));
  EXPECT_TRUE(internal::ignored("src/app.min.js", ignores));
  EXPECT_TRUE(internal::ignored("./pkg/dist/a.js", ignores));
  EXPECT_TRUE(internal::ignored("lib/x.js", ignores));
  EXPECT_FALSE(internal::ignored("src/lib/x.js", ignores));
  EXPECT_FALSE(internal::ignored("node_modules_old/a.js", ignores));
}

class ScanTree : public ::testing::Test {
 public:
  // Each test gets its own temporary tree; the root is made canonical so it equals the Root the
  // scan reports.
  ScanTree() { root_ = fs::canonical(dir_.Path()).string(); }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    testutil::WriteText(path(rel), text);
  }
  // Empty targets walk the whole root.
  quillsafe::Result<scanner::Result> scan(std::vector<std::string> targets = {},
                                          std::vector<std::string> ignore = {}) const {
    ScanOptions options;
    options.Root = root_;
    options.Targets = std::move(targets);
    options.Ignore = std::move(ignore);
    return Scan(options);
  }

  testutil::TempDir dir_;
  std::string root_;
  // Built from two pieces at run time, the token every scan test writes.
  const std::string secret_ = cat("gh", "p_") + noise(36, 60);
};

TEST_F(ScanTree, FindingsSortedWithOccurrences) {
  write("b.txt", "x\ncat(" + secret_ + ", " + secret_ + ")\r\n");
  write("a/c.txt", secret_);
  quillsafe::Result<scanner::Result> got = scan();
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  ASSERT_EQ(got->Findings.size(), 3u);
  EXPECT_EQ(got->Findings[0].Path, "a/c.txt");
  EXPECT_EQ(got->Findings[0].Occurrence, 1);
  EXPECT_EQ(got->Findings[1].Path, "b.txt");
  EXPECT_EQ(got->Findings[1].Line, 2);
  // The two findings on one line carry occurrences 1 and 2 in some order, summing to 3; a/c.txt's
  // copy is also 1, so the count restarts for each file.
  EXPECT_EQ(got->Findings[1].Occurrence + got->Findings[2].Occurrence, 3);
  EXPECT_EQ(got->Scanned, 2);
  EXPECT_EQ(got->Skipped, 0);
  EXPECT_TRUE(got->HasSecrets);
  EXPECT_EQ(got->Level, "standard");
  EXPECT_EQ(got->Root, root_);
}

TEST_F(ScanTree, SkippedEntriesNeverHang) {
  write("ok.txt", secret_);
  // One byte over 1 MiB, so the file is skipped by size.
  write("big.txt", std::string((1 << 20) + 1, 'a'));
  // Padding of 1 MiB minus the token length minus one, then a newline and the token, is exactly 1
  // MiB, so a file at the limit is still read.
  write("edge.txt", std::string((1 << 20) - secret_.size() - 1, 'a') + "\n" + secret_);
  // A leading NUL byte marks the file as binary, and it is skipped though it holds the token.
  write("bin.dat", std::string("\0", 1) + secret_);
  write("sub/o.txt", secret_);
  // A link to a readable file, a dangling link and a FIFO; opening a FIFO for reading blocks while
  // no writer exists, so the walk has to skip it without opening it.
  ASSERT_EQ(symlink("ok.txt", path("link.txt").c_str()), 0);
  ASSERT_EQ(symlink("missing.txt", path("dangling.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  quillsafe::Result<scanner::Result> got = scan();
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got->Scanned, 3);  // ok, edge (exactly 1 MiB), sub/o
  EXPECT_EQ(got->Skipped, 5);  // big, bin, two links, the pipe
  // One finding per scanned file; the link to ok.txt is not followed, so its copy is not counted
  // twice.
  EXPECT_EQ(got->Findings.size(), 3u);

  // An explicit pipe or link target is skipped too, and a file outside the root is not read.
  testutil::TempDir other;
  testutil::WriteText(other.Join("x.txt"), secret_);
  // Naming the pipe and the link explicitly, together with an absolute path in another temporary
  // tree, gives three skipped entries and nothing read.
  got = scan({"pipe", "link.txt", other.Join("x.txt")});
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got->Scanned, 0);
  EXPECT_EQ(got->Skipped, 3);
}

TEST_F(ScanTree, IgnoredDirectoryCountsOnceAndExplicitTargetsAreRead) {
  write("vendor/a/a.txt", secret_);
  write("vendor/b.txt", secret_);
  write("src/x.txt", secret_);
  quillsafe::Result<scanner::Result> got = scan({}, {"vendor/**", "vendor"});
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got->Skipped, 1);
  EXPECT_EQ(got->Scanned, 1);
  // An explicit target under an ignored directory is still read.
  got = scan({"vendor/b.txt"}, {"vendor/**", "vendor"});
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  ASSERT_EQ(got->Findings.size(), 1u);
  EXPECT_EQ(got->Findings[0].Path, "vendor/b.txt");
}

TEST_F(ScanTree, ErrorsEndTheScan) {
  quillsafe::Result<scanner::Result> got = scan({"nope"});
  ASSERT_FALSE(got.Ok());
  // A missing target is an error, not a skip, and the message carries the full path.
  EXPECT_EQ(got.Err().Message(), "lstat " + path("nope") + ": no such file or directory");
  write("long.txt", std::string((1 << 20) + 1, 'a'));
  ScanOptions options;
  options.Root = root_;
  // 4 << 20 is 4 MiB, so the 1 MiB + 1 file passes the size check; its bytes have no newline, so
  // they form one line over the 1048576-byte line limit, which ends the scan with an error.
  options.MaxFileSize = 4 << 20;
  got = Scan(options);
  ASSERT_FALSE(got.Ok());
  EXPECT_THAT(got.Err().Message(), testing::HasSubstr("line longer than 1048576 bytes"));
}

TEST(NormalizeLevel, KnownNamesOrStandard) {
  // Names are trimmed and matched without regard to case; anything else, empty included, falls
  // back to standard.
  EXPECT_EQ(NormalizeLevel(" Strict "), "strict");
  EXPECT_EQ(NormalizeLevel("RELAXED"), "relaxed");
  EXPECT_EQ(NormalizeLevel("paranoid"), "standard");
  EXPECT_EQ(NormalizeLevel(""), "standard");
}

}  // namespace
}  // namespace quillsafe::scanner
