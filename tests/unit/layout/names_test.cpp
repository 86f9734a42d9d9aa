/*
 * Pins down the layout helpers that turn environment names and identifiers into store paths under
 * .quillsafe, and the checks that keep two names from sharing one directory. It also covers random
 * identifiers, event file names, platform labels, sorted lists and lexical path handling. Most
 * tests are tables of inputs compared against exact strings, so a change in any folding or
 * encoding rule shows up as a literal mismatch. Random bytes and environment variables are set per
 * test through scoped objects.
 */
#include "layout/names.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/records.h"
#include "layout/ids.h"
#include "layout/paths.h"
#include "layout/tree.h"
#include "security/primitives.h"
#include "testing/temp_dir.h"

namespace quillsafe::layout {
namespace {

using testutil::ScopedEnv;

// Builds the map that validateEnvironmentStoragePathUniqueness takes, keyed by name, with each
// type taken from environmentType; std::map orders the keys, so the order of the given names does
// not matter.
std::map<std::string, domain::Environment> environments(const std::vector<std::string>& names) {
  std::map<std::string, domain::Environment> out;
  for (const std::string& name : names)
    out[name] = {name, environmentType(name)};
  return out;
}

TEST(EnvironmentPathSegment, CaseFoldsToOneDirectory) {
  // Case is folded away, so "Production" lands in the lower-case directory.
  EXPECT_EQ(environmentDir("/p", "Production"), "/p/.quillsafe/environments/production");
  EXPECT_EQ(environmentPathSegment("Prod"), environmentPathSegment("prod"));
  // Characters outside ASCII whose lower case is an ASCII letter fold like that letter.
  EXPECT_EQ(environmentPathSegment("\u212Aey"), "key");
  EXPECT_EQ(environmentPathSegment("\u0130D"), "id");
  // A name like "---" does not keep its own spelling as a segment; it maps to an encoded one, and
  // environmentDir uses that same segment.
  EXPECT_EQ(environmentPathSegment("---"), "LS0t");
  EXPECT_EQ(environmentDir("/p", "---"), "/p/.quillsafe/environments/LS0t");
}

TEST(StoragePathUniqueness, RefusesNamesSharingADirectory) {
  struct Case {
    std::vector<std::string> names;
    std::string error;
  };
  // An empty expected error means the set must pass; no environments at all is valid, the three
  // spellings of eu-west collide, and "..." is rejected as an unsafe segment rather than as a
  // conflict.
  const Case cases[] = {
      {{"local", "production", "staging"}, ""},
      {{}, ""},
      {{"Prod", "prod"},
       R"(environment "prod" conflicts with existing environment "Prod" after storage path )"
       "normalization"},
      {{"eu-west", "eu west", "EU_west"},
       R"(environment "eu-west" conflicts with existing environment "eu west" after storage )"
       "path normalization"},
      {{"ok", "..."}, R"(environment name "..." resolves to unsafe path segment "...")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    Error err = validateEnvironmentStoragePathUniqueness(environments(c.names));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

TEST(StoragePathAvailable, ComparesWithEveryNameButTheIgnoredOne) {
  const std::vector<std::string> existing = {"staging", "Prod", "local"};
  // A name whose segment matches none of the existing ones is accepted, so the returned Error is
  // empty.
  EXPECT_FALSE(requireEnvironmentStoragePathAvailable(existing, "preview", ""));
  EXPECT_EQ(requireEnvironmentStoragePathAvailable(existing, "prod", "").Message(),
            R"(environment "prod" conflicts with existing environment "Prod" after storage )"
            "path normalization");
  // Renaming Prod to prod only changes the case: its own directory does not count.
  EXPECT_FALSE(requireEnvironmentStoragePathAvailable(existing, "prod", "Prod"));
  // Ignoring Prod only exempts Prod's own directory: STAGING still folds onto staging and is
  // refused.
  EXPECT_TRUE(requireEnvironmentStoragePathAvailable(existing, "STAGING", "Prod"));
}

TEST(ValidateName, KindComesFirst) {
  // The kind argument leads each message; an empty name is reported as required, and a space falls
  // outside the allowed letters, digits, dots, dashes and underscores.
  EXPECT_EQ(validateName("profile", "").Message(), "profile name is required");
  EXPECT_EQ(validateName("profile", "a b").Message(),
            R"(profile name "a b" may only contain letters, numbers, dots, dashes, and )"
            "underscores");
  EXPECT_FALSE(validateName("profile", "A.b_c-9"));
}

TEST(StorePaths, FilesOfAnEnvironmentAndTheProject) {
  const std::string root = "/work/app";
  struct Case {
    std::string got;
    std::string want;
  };
  // Environment names are folded into their segment ("Staging" becomes staging), and identifiers
  // for keys, grants, devices, requests and suppressions become encoded file names. A trailing
  // slash on the root is dropped, and event names are used as given. Key names keep a readable
  // slug, here a-b, ahead of the encoded part, and the relative forms are the same paths without
  // the root.
  const Case cases[] = {
      {valuePath(root, "local", "API_KEY"),
       "/work/app/.quillsafe/environments/local/values/API_KEY.json"},
      {keyMetadataPath(root, "Staging", " a b "),
       "/work/app/.quillsafe/environments/staging/keys/a-b--IGEgYiA.json"},
      {environmentKeyPath(root, "local"), "/work/app/.quillsafe/environments/local/key.json"},
      {accessDir(root, "local"), "/work/app/.quillsafe/environments/local/access"},
      {accessGrantPath(root, "local", "dev_1"),
       "/work/app/.quillsafe/environments/local/access/ZGV2XzE.json"},
      {devicePath(root + "/", "dev_1"), "/work/app/.quillsafe/devices/ZGV2XzE.json"},
      {accessRequestPath(root, "req_1"), "/work/app/.quillsafe/access-requests/cmVxXzE.json"},
      {suppressionPath(root, "s"), "/work/app/.quillsafe/suppressions/cw.json"},
      {eventPath(root, "x.json"), "/work/app/.quillsafe/events/x.json"},
      {policyPath(root), "/work/app/.quillsafe/policy.json"},
      {manifestPath(root), "/work/app/.quillsafe/quillsafe.yaml"},
      {manifestAltPath(root), "/work/app/.quillsafe/quillsafe.yml"},
      {accessRequestRelativePath("req_1"), ".quillsafe/access-requests/cmVxXzE.json"},
      {accessDeviceRelativePath("dev_1"), ".quillsafe/devices/ZGV2XzE.json"},
      {accessGrantRelativePath("Prod", "dev_1"),
       ".quillsafe/environments/prod/access/ZGV2XzE.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(RandomIdentifiers, ShapeOfTheRandomBytes) {
  // Byte i of each request is 0xA0 plus i, so the expected identifiers can be read off directly:
  // 16 bytes give 32 hex digits.
  security::ScopedRandomSource source([](std::uint8_t* out, std::size_t count) -> Error {
    for (std::size_t i = 0; i < count; ++i)
      out[i] = static_cast<std::uint8_t>(0xA0 + i);
    return {};
  });
  Result<std::string> id = randomID();
  ASSERT_TRUE(id.Ok());
  // randomID groups the 16 bytes as 4-2-2-2-6 with dashes, while randomRequestID writes the same
  // 32 digits without dashes after req_.
  EXPECT_EQ(*id, "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  Result<std::string> request = randomRequestID();
  ASSERT_TRUE(request.Ok());
  EXPECT_EQ(*request, "req_a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
}

TEST(RandomIdentifiers, SourceFailureIsReturned) {
  security::ScopedRandomSource source(
      [](std::uint8_t*, std::size_t) -> Error { return Errorf("no entropy"); });
  EXPECT_FALSE(randomID().Ok());
  EXPECT_FALSE(randomRequestID().Ok());
}

TEST(EventFileName, TimeZonesAndBadTimes) {
  // The offset is applied: 00:30 at +01:00 is 23:30 on the previous day in UTC. That is written as
  // compact date, time, milliseconds and Z, then a dash and the second argument.
  Result<std::string> shifted = eventFileName("2026-01-01T00:30:00+01:00", "a", "", "");
  ASSERT_TRUE(shifted.Ok()) << shifted.Err().Message();
  EXPECT_EQ(*shifted, "20251231T233000000Z-a.json");
  // Rejected in turn: empty text, a date without a time, month 13, a time without a zone, a dot
  // with no fraction digits, and February 30.
  for (const char* bad : {"", "2026-01-01", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00",
                          "2026-01-01T00:00:00.Z", "2026-02-30T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    Result<std::string> name = eventFileName(bad, "a", "", "");
    ASSERT_FALSE(name.Ok());
    EXPECT_THAT(name.Err().Message(), testing::StartsWith("invalid event time \""));
  }
}

TEST(PlatformLabel, GoNamesAndOverrides) {
  {
    // With the OS variable unset and the arch variable only whitespace, both fall back to the
    // build platform, named the Go way, such as amd64 for x86-64.
    ScopedEnv os("QUILLSAFE_PLATFORM_OS", std::nullopt);
    ScopedEnv arch("QUILLSAFE_PLATFORM_ARCH", " \t");
    const std::string label = platformLabel();
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(label, "linux-amd64");
#elif defined(__linux__) && defined(__aarch64__)
    EXPECT_EQ(label, "linux-arm64");
#endif
    EXPECT_THAT(label, testing::MatchesRegex("[a-z0-9]+-[a-z0-9]+"));
  }
  // Overrides are trimmed and lower-cased before use.
  ScopedEnv os("QUILLSAFE_PLATFORM_OS", " Darwin ");
  ScopedEnv arch("QUILLSAFE_PLATFORM_ARCH", "ARM64");
  EXPECT_EQ(platformLabel(), "darwin-arm64");
}

TEST(Lists, StringSetAndTrustedPolicySigners) {
  // stringSet trims each entry, drops blank ones and duplicates, and returns the rest sorted.
  EXPECT_THAT(stringSet({" b ", "a", "", " \t", "a", "b"}), testing::ElementsAre("a", "b"));
  // trustedPolicySigners drops blank entries and exact duplicates but does not trim, so " dev_a"
  // stays apart from dev_a and sorts first because a space precedes letters.
  EXPECT_THAT(trustedPolicySigners({"dev_b", " ", "dev_a", "dev_b", " dev_a", ""}),
              testing::ElementsAre(" dev_a", "dev_a", "dev_b"));
  EXPECT_TRUE(trustedPolicySigners({}).empty());
}

TEST(Paths, CleanJoinRel) {
  struct Clean {
    std::string in, want;
  };
  // CleanPath works on text only: repeated slashes and . parts go, and .. cancels a preceding
  // name. A .. above the root of an absolute path is dropped, while a relative path keeps it, and
  // an empty result becomes ".".
  const Clean cleans[] = {{"", "."},
                          {"/", "/"},
                          {"a//b/./c/", "a/b/c"},
                          {"/../a", "/a"},
                          {"a/../..", ".."},
                          {"../a/../../b", "../../b"},
                          {"/a/b/..", "/a"},
                          {"./", "."},
                          {"a/..", "."},
                          {"/.quillsafe/", "/.quillsafe"},
                          // Already clean, including names that only start like . and ..
                          {"/p/.quillsafe/a..b/...", "/p/.quillsafe/a..b/..."},
                          {".x/..y/z.", ".x/..y/z."},
                          {"..", ".."},
                          {"a/.", "a"}};
  for (const Clean& c : cleans) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
  // JoinPath skips empty parts and cleans the result, so "../q" climbs out of /p; all-empty parts
  // give the empty string rather than ".".
  EXPECT_EQ(JoinPath({"/p/", "", "../q", "x"}), "/q/x");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), "/");
  EXPECT_EQ(BaseName("/a/b.json/"), "b.json");
  EXPECT_EQ(BaseName("/"), "/");

  struct Rel {
    std::string base, target, want;  // want empty: no relative path
  };
  // RelPath fails when one path is absolute and the other is not, and when the base starts with
  // ..; otherwise it climbs with .. to the shared prefix and then descends to the target.
  const Rel rels[] = {{"/a", "/a", "."},        {"/a", "/a/b/c", "b/c"},
                      {"/a/b", "/a/c", "../c"}, {"/a/b/c", "/x", "../../../x"},
                      {"/", "/a", "a"},         {"a", "/a", ""},
                      {"..", "a", ""},          {"a/b", "a", ".."}};
  for (const Rel& r : rels) {
    SCOPED_TRACE(r.base + " -> " + r.target);
    Result<std::string> got = RelPath(r.base, r.target);
    if (r.want.empty()) {
      EXPECT_FALSE(got.Ok());
    } else {
      ASSERT_TRUE(got.Ok()) << got.Err().Message();
      EXPECT_EQ(*got, r.want);
    }
  }
}

}  // namespace
}  // namespace quillsafe::layout
