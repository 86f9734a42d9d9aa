#include "security/canonical.h"

#include <string>

#include <gtest/gtest.h>

#include "domain/json.h"
#include "unit/security/sealing_vectors.h"

namespace quillsafe::security {
namespace {

using domain::JSON;
using testing::FromB64;
using testing::LoadVectors;

JSON parse(std::string_view text) {
  Result<JSON> value = domain::ParseJSON(text);
  EXPECT_TRUE(value.Ok()) << value.Err().Message();
  return value.Ok() ? *value : JSON();
}

// Every case reads its input through the tree reader (invalid text becomes U+FFFD there) and
// compares the written bytes with the expected bytes.
void checkVectors(const char* file, std::string (*write)(const JSON&)) {
  const auto cases = LoadVectors(file)["cases"];
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const JSON value = parse(FromB64(c["input_b64"].get<std::string>()));
    EXPECT_EQ(write(value), FromB64(c["expected_b64"].get<std::string>()));
  }
}

TEST(CanonicalJSONTest, Vectors) {
  checkVectors("canonical.json", &CanonicalJSON);
}

TEST(SortedCompactJSONTest, Vectors) {
  checkVectors("sorted_compact.json", &SortedCompactJSON);
}

TEST(CanonicalJSONTest, LayoutAndAbsenceDoNotCount) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2})", "{\n  \"a\": 2,\n  \"b\": 1\n}\n", true},
      {R"({"list":null,"x":1})", R"({"x":1})", true},
      {R"({"list":[],"x":1})", R"({"x":1})", false},
      {R"({"o":{"n":null}})", R"({"o":{}})", true},
      {R"([null])", R"([])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CanonicalJSON(parse(c.a)) == CanonicalJSON(parse(c.b)), c.same);
  }
}

// Trees built by code rather than read: invalid bytes still read as U+FFFD would, the last of a
// repeated name counts (as a reader of the text would keep it), even when it is null.
TEST(CanonicalJSONTest, TreesBuiltInCode) {
  JSON o = JSON::Object();
  o.Add("t", JSON::String("a\xFF"));
  o.Add("\xC3", JSON::Int(1));
  o.Add("d", JSON::Int(1));
  o.Add("d", JSON::Int(2));
  o.Add("n", JSON::Int(1));
  o.Add("n", JSON());
  o.Add("big", JSON::Uint(18446744073709551615u));
  EXPECT_EQ(CanonicalJSON(o),
            "{\"big\":18446744073709551615,\"d\":2,\"t\":\"a\xEF\xBF\xBD\",\"\xEF\xBF\xBD\":1}");
  EXPECT_EQ(SortedCompactJSON(o),
            "{\"big\":18446744073709551615,\"d\":2,\"n\":null,\"t\":\"a\xEF\xBF\xBD\","
            "\"\xEF\xBF\xBD\":1}");
}

TEST(CanonicalJSONTest, SigningPairOnlyAtTheTop) {
  const JSON record = parse(
      R"({"z":1,"client_sig":"sig","device_id":"dev_a","inner":{"client_sig":"x","device_id":"y"}})");
  EXPECT_EQ(CanonicalJSONWithoutSig(record),
            R"({"device_id":"dev_a","inner":{"client_sig":"x","device_id":"y"},"z":1})");
  EXPECT_EQ(CanonicalJSONForSigner(record, "dev_b"),
            R"({"device_id":"dev_b","inner":{"client_sig":"x","device_id":"y"},"z":1})");
  EXPECT_EQ(CanonicalJSONForSigner(parse(R"({"a":1})"), "dev_b"), R"({"a":1,"device_id":"dev_b"})");
  // A repeated signing member is replaced or removed in every copy.
  const JSON twice =
      parse(R"({"device_id":"x","client_sig":"s","device_id":"y","client_sig":"t"})");
  EXPECT_EQ(CanonicalJSONWithoutSig(twice), R"({"device_id":"y"})");
  EXPECT_EQ(CanonicalJSONForSigner(twice, "dev_b"), R"({"device_id":"dev_b"})");
  EXPECT_EQ(CanonicalJSONWithoutSig(parse("[1]")), "[1]");
}

}  // namespace
}  // namespace quillsafe::security
