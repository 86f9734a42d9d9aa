/*
 * Checks IdentityStore, which keeps per-project device identities as JSON files under a root
 * directory, can fall back to reading them through a keychain tool, and keeps a registry file
 * listing registered projects. The tests drive it through a TempDir, a fake shell script
 * (FakeTool) that records its arguments, ScopedEnv for environment variables and ScopedClock for
 * timestamps. They cover file naming, root selection, owner-only modes on save, and refusal of
 * foreign or malformed content. They also cover when the keychain tool is and is not run, and how
 * the registry is read, sorted, rewritten and pruned.
 */
#include "security/identity_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "domain/json.h"
#include "security/primitives.h"
#include "testing/temp_dir.h"

namespace quillsafe::security {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ScopedEnv;
using testutil::TempDir;

// Stands for key material; no error message may ever contain it.
const std::string kPrivate = "UFJJVkFURS1LRVktTUFURVJJQUwtMDAwMDAwMDAwMDA=";

// The single trusted signer is the record's own device; projectId varies so tests can write
// content that belongs to another project.
domain::LocalIdentityRecord makeIdentity(const std::string& projectId) {
  domain::LocalIdentityRecord id;
  id.schema = "quillsafe.local-identity.go.v1";
  id.projectId = projectId;
  id.deviceId = "dev_0123456789abcdef0123456789abcdef";
  id.name = "laptop";
  id.platform = "linux-amd64";
  id.createdAt = "2026-03-01T09:30:05.12Z";
  id.signingPublicKeyB64 = "c2lnbmluZy1wdWJsaWMta2V5LTAwMDAwMDAwMDAwMDA=";
  id.signingPrivateKeyB64 = kPrivate;
  id.encryptionPublicKeyB64 = "ZW5jcnlwdGlvbi1wdWJsaWMta2V5LTAwMDAwMDAwMDA=";
  id.encryptionPrivateKeyB64 = kPrivate;
  id.trustedPolicySigners = {"dev_0123456789abcdef0123456789abcdef"};
  id.trustedPolicyVersion = 3;
  return id;
}

// The exact text Save is expected to write, trailing newline included.
std::string identityText(const domain::LocalIdentityRecord& id) {
  return domain::WriteIndented(domain::ToJSON(id));
}

// Keeps permission and special bits only. A failed stat returns 0, which never equals the expected
// 0700 or 0600, so a missing path fails the check.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Creates or truncates the file and writes the bytes without newline translation.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A read failure returns the error text in angle brackets instead of an empty string, so it cannot
// match expected content and shows the cause in the failure output.
std::string readFile(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text ? *text : "<" + text.Err().Message() + ">";
}

// The error_code overload turns a missing directory into an empty list rather than an exception;
// sorting removes the unspecified iteration order so ElementsAre can compare.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A stand-in for the `security` tool: records its arguments and prints canned output.
class FakeTool {
 public:
  // The script and its args file share the test's temporary directory, which is why successful
  // loads list exactly "args" and "security" there.
  explicit FakeTool(const TempDir& dir) : dir_(dir.Path()) {}
  // Each call rewrites the script. It saves every argument on its own line, prints out to stdout
  // and err to stderr without adding newlines, and exits with status. Both strings sit inside
  // single quotes, so they must not contain one. Mode 0700 makes the script executable before the
  // Keychain is pointed at it.
  platform::Keychain Keychain(const std::string& out, const std::string& err = "",
                              int status = 0) const {
    std::string path = dir_ + "/security";
    writeFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + ArgsPath() + "'\nprintf '%s' '" + out +
                        "'\nprintf '%s' '" + err + "' >&2\nexit " + std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0700);
    return platform::Keychain(path);
  }
  std::string ArgsPath() const { return dir_ + "/args"; }
  // Only the script writes the args file, so its existence means the tool ran at least once in
  // this directory.
  bool Ran() const { return ::access(ArgsPath().c_str(), F_OK) == 0; }
  // One entry per argument, in call order; an argument holding a newline would span two entries.
  std::vector<std::string> Args() const {
    std::ifstream f(ArgsPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);)
      lines.push_back(line);
    return lines;
  }

 private:
  std::string dir_;
};

// The duration_cast truncates to the clock's resolution, so nanoseconds below it are lost rather
// than rounded.
std::chrono::system_clock::time_point at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)));
}

TEST(IdentityStore, FileNamesFromProjectIds) {
  struct Case {
    std::string projectId, fileName;
  };
  // Each slash, backslash and colon becomes an underscore while dots stay, so "/..:\" maps to the
  // single name "_..__.json" inside the root.
  const Case cases[] = {{"a/b:c", "a_b_c.json"},
                        {"a\\b", "a_b.json"},
                        {"proj_123", "proj_123.json"},
                        {"/..:\\", "_..__.json"}};
  IdentityStore store("/keys", false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.projectId);
    EXPECT_EQ(IdentityFileName(c.projectId), c.fileName);
    EXPECT_EQ(store.Path(c.projectId), "/keys/" + c.fileName);
  }
  // With no file root but keychain fallback on, Path names the keychain service instead of a file.
  EXPECT_EQ(IdentityStore("", true).Path("p1"), "macOS Keychain: quillvault.identity.p1");
  // A trailing slash on the root is not doubled in the joined path.
  EXPECT_EQ(*IdentityStore("/keys/", false).RegistryPath(), "/keys/identity-registry.json");
}

TEST(IdentityStore, NewIdentityStoreChoosesTheRoot) {
  struct Case {
    std::optional<std::string> keystore, xdg, home;
    std::string root;  // empty: an error
  };
  // The cases run in precedence order. A non-blank QUILLSAFE_KEYSTORE is used trimmed, and a blank
  // one is ignored. An absolute XDG_CONFIG_HOME gives <xdg>/quillsafe/identities, while a relative
  // one is skipped for <HOME>/.config/quillsafe/identities. With none of the three set,
  // NewIdentityStore fails.
  const Case cases[] = {
      {" /srv/keys \n", "/cfg", "/home/u", "/srv/keys"},
      {"  ", "/cfg", "/home/u", "/cfg/quillsafe/identities"},
      {std::nullopt, "/cfg", "/home/u", "/cfg/quillsafe/identities"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/quillsafe/identities"},
      {std::nullopt, "relative/cfg", "/home/u", "/home/u/.config/quillsafe/identities"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    ScopedEnv keystore("QUILLSAFE_KEYSTORE", c.keystore);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    Result<IdentityStore> store = NewIdentityStore();
    if (c.root.empty()) {
      EXPECT_FALSE(store.Ok());
      continue;
    }
    ASSERT_TRUE(store.Ok()) << store.Err().Message();
    EXPECT_EQ(store->FileRoot(), c.root);
    // Identity files alone on this platform; a set key store never falls back.
    EXPECT_FALSE(store->KeychainFallback());
  }
}

TEST(IdentityStore, SaveLoadRoundTripWithPrivateModes) {
  TempDir tmp;
  std::string root = tmp.Join("config/quillsafe/identities");
  IdentityStore store(root, false);
  domain::LocalIdentityRecord id = makeIdentity("proj/one");

  // Save creates the missing parents of the root; the root ends owner-only at 0700 and the
  // identity file at 0600.
  ASSERT_FALSE(store.Save(id));
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(store.Path("proj/one")), 0600u);
  EXPECT_EQ(readFile(root + "/proj_one.json"), identityText(id));
  EXPECT_EQ(readFile(root + "/proj_one.json").back(), '\n');
  // No temporary or extra file is left beside the identity.
  EXPECT_THAT(listDir(root), ElementsAre("proj_one.json"));

  Result<domain::LocalIdentityRecord> got = store.Load("proj/one");
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(identityText(*got), identityText(id));
}

TEST(IdentityStore, SaveNarrowsWiderModesAndReplacesContent) {
  TempDir tmp;
  std::string root = tmp.Join("ids");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ::chmod(root.c_str(), 0755);
  // The stale file is longer than the new content and readable by others. Afterwards both modes
  // are narrowed and none of the old trailing bytes remain.
  writeFile(root + "/p1.json", std::string(4096, 'x'));
  ::chmod((root + "/p1.json").c_str(), 0644);

  IdentityStore store(root, false);
  ASSERT_FALSE(store.Save(makeIdentity("p1")));
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root + "/p1.json"), 0600u);
  EXPECT_EQ(readFile(root + "/p1.json"), identityText(makeIdentity("p1")));
  EXPECT_THAT(listDir(root), ElementsAre("p1.json"));
}

TEST(IdentityStore, SaveWithoutFileRootIsRefused) {
  // A store with no file root refuses to save even with keychain fallback on, so Save needs a file
  // root.
  Error err = IdentityStore("", true).Save(makeIdentity("p1"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "saving new Quillsafe identities to macOS Keychain is disabled; use the file-backed "
            "identity store");
}

TEST(IdentityStore, LoadRefusesForeignFiles) {
  domain::LocalIdentityRecord otherSchema = makeIdentity("p1");
  otherSchema.schema = "quillsafe.local-identity.v2";
  struct Case {
    std::string name, content, message;
  };
  // Each case is a present file that fails a check. The result is an error but not NotFound, so
  // Load does not fall back to the keychain and the fake tool does not run.
  const Case cases[] = {
      {"other schema", identityText(otherSchema),
       "unsupported identity schema \"quillsafe.local-identity.v2\""},
      {"other project", identityText(makeIdentity("p2")), "identity project id mismatch"},
      {"broken JSON", "{\"signingPrivateKeyB64\": \"" + kPrivate + "\n", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FakeTool tool(tmp);
    IdentityStore store(tmp.Path(), true, tool.Keychain(""));
    writeFile(tmp.Join("p1.json"), c.content);
    Result<domain::LocalIdentityRecord> got = store.Load("p1");
    ASSERT_FALSE(got.Ok());
    EXPECT_THAT(got.Err().Message(), HasSubstr(c.message));
    // Matches the leading part of kPrivate, so no part of the key text may appear in a message.
    EXPECT_THAT(got.Err().Message(), Not(HasSubstr("UFJJVkFURS")));
    EXPECT_FALSE(got.Err().Is(ErrorKind::NotFound));
    EXPECT_FALSE(tool.Ran());
    // A file that cannot be read is left exactly as it was.
    EXPECT_EQ(readFile(tmp.Join("p1.json")), c.content);
  }
}

TEST(IdentityStore, MissingFileWithoutFallbackNeverRunsTheKeychainTool) {
  TempDir tmp;
  FakeTool tool(tmp);
  std::string keystore = tmp.Join("keystore");
  ASSERT_EQ(::mkdir(keystore.c_str(), 0700), 0);
  {
    ScopedEnv env("QUILLSAFE_KEYSTORE", keystore);
    // A store built from QUILLSAFE_KEYSTORE has no keychain fallback, so a missing file is
    // reported as NotFound.
    Result<IdentityStore> made = NewIdentityStore();
    ASSERT_TRUE(made.Ok());
    Result<domain::LocalIdentityRecord> got = made->Load("p1");
    ASSERT_FALSE(got.Ok());
    EXPECT_TRUE(got.Err().Is(ErrorKind::NotFound)) << got.Err().Message();
  }
  // Even when the keychain would return a valid identity, a store constructed without fallback
  // does not ask it.
  IdentityStore store(keystore, false,
                      tool.Keychain(EncodeBase64(identityText(makeIdentity("p1")))));
  Result<domain::LocalIdentityRecord> got = store.Load("p1");
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(got.Err().Is(ErrorKind::NotFound));
  EXPECT_FALSE(tool.Ran());
}

TEST(IdentityStore, KeychainFallback) {
  const std::string good = EncodeBase64(identityText(makeIdentity("p1")));
  domain::LocalIdentityRecord otherSchema = makeIdentity("p1");
  otherSchema.schema = "quillsafe.device.v1";
  struct Case {
    std::string name, out;
    int status;
    std::string error;  // empty: loads; "not found": the missing identity condition
  };
  // Output is trimmed before base64 decoding. A nonzero exit, even with output, reads as a missing
  // file with "file does not exist". A payload naming another project, with another schema or not
  // JSON gets one shared message, while a base64 error passes through with its byte offset.
  const Case cases[] = {
      {"item", "  " + good + "\n", 0, ""},
      {"missing item", "", 44, "not found"},
      {"tool failure with output", kPrivate, 1, "not found"},
      {"other project", EncodeBase64(identityText(makeIdentity("p2"))), 0,
       "invalid keychain identity payload"},
      {"other schema", EncodeBase64(identityText(otherSchema)), 0,
       "invalid keychain identity payload"},
      {"not base64", "%%%", 0, "illegal base64 data at input byte 0"},
      {"not JSON", EncodeBase64("{\"signingPrivateKeyB64\":\"" + kPrivate), 0,
       "invalid keychain identity payload"},
  };
  // Each case runs with and without a file root; the "ids" directory does not exist, so the
  // keychain is the only source either way.
  for (bool withFileRoot : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (withFileRoot ? " (file root)" : " (keychain only)"));
      TempDir tmp;
      FakeTool tool(tmp);
      IdentityStore store(withFileRoot ? tmp.Join("ids") : "", true,
                          tool.Keychain(c.out, "", c.status));
      Result<domain::LocalIdentityRecord> got = store.Load("p1");
      // Lookup asks for the password only (-w) of service quillvault.identity.<project> and
      // account "device".
      EXPECT_THAT(tool.Args(), ElementsAre("find-generic-password", "-w", "-s",
                                           "quillvault.identity.p1", "-a", "device"));
      if (c.error.empty()) {
        ASSERT_TRUE(got.Ok()) << got.Err().Message();
        EXPECT_EQ(identityText(*got), identityText(makeIdentity("p1")));
        // A keychain identity is used as it is, never copied to a file.
        EXPECT_THAT(listDir(tmp.Path()), ElementsAre("args", "security"));
        continue;
      }
      ASSERT_FALSE(got.Ok());
      if (c.error == "not found") {
        EXPECT_TRUE(got.Err().Is(ErrorKind::NotFound)) << got.Err().Message();
        EXPECT_EQ(got.Err().Message(), "file does not exist");
      } else {
        EXPECT_EQ(got.Err().Message(), c.error);
      }
    }
  }
}

TEST(IdentityStore, FileIsPreferredOverKeychain) {
  TempDir tmp;
  FakeTool tool(tmp);
  // The tool would print text that is not an identity, so a successful load shows the saved file
  // was read and the keychain skipped.
  IdentityStore store(tmp.Join("ids"), true, tool.Keychain("garbage"));
  ASSERT_FALSE(store.Save(makeIdentity("p1")));
  EXPECT_TRUE(store.Load("p1").Ok());
  EXPECT_FALSE(tool.Ran());
}

TEST(IdentityStore, RegistryFileReading) {
  struct Case {
    std::string name, content, error;  // error empty: reads as an empty registry
  };
  // Blank text and null entries read as an empty registry; version 2, a wrong or missing schema,
  // or broken JSON is an error.
  const Case cases[] = {
      {"only a newline", "\n", ""},
      {"white space", " \t\r\n ", ""},
      {"null entries",
       "{\"schema\": \"quillsafe.identity-registry.v1\", \"version\": 1, \"entries\": null}", ""},
      {"version 2", "{\"schema\": \"quillsafe.identity-registry.v1\", \"version\": 2}",
       "unsupported identity registry version 2"},
      {"other schema", "{\"schema\": \"quillsafe.identity.v1\", \"version\": 1}",
       "unsupported identity registry schema \"quillsafe.identity.v1\""},
      {"no schema", "{\"version\": 1, \"entries\": []}",
       "unsupported identity registry schema \"\""},
      {"broken", "{\"schema\":", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    IdentityStore store(tmp.Path(), false);
    writeFile(tmp.Join("identity-registry.json"), c.content);
    Result<std::vector<domain::IdentityRegistryEntry>> list = store.ListProjectIdentities();
    Result<std::optional<domain::IdentityRegistryEntry>> one = store.ProjectIdentity("p1");
    // Listing, lookup and registration all read the registry first, so one bad file fails all
    // three with the same cause.
    Error reg = store.RegisterProjectIdentity(makeIdentity("p1"), "Demo", "/work/demo");
    if (c.error.empty()) {
      ASSERT_TRUE(list.Ok()) << list.Err().Message();
      EXPECT_TRUE(list->empty());
      ASSERT_TRUE(one.Ok());
      EXPECT_FALSE(one->has_value());
      EXPECT_FALSE(reg) << reg.Message();
      continue;
    }
    ASSERT_FALSE(list.Ok());
    EXPECT_THAT(list.Err().Message(), HasSubstr(c.error));
    ASSERT_FALSE(one.Ok());
    EXPECT_THAT(one.Err().Message(), HasSubstr(c.error));
    ASSERT_TRUE(reg);
    EXPECT_THAT(reg.Message(), HasSubstr(c.error));
    // A registry that cannot be read is never overwritten.
    EXPECT_EQ(readFile(tmp.Join("identity-registry.json")), c.content);
    // Unregistering also reads first, so it fails too with a non-empty message.
    EXPECT_FALSE(store.UnregisterProjectIdentity("p1").Message().empty());
  }
}

TEST(IdentityStore, MissingRegistry) {
  TempDir tmp;
  IdentityStore store(tmp.Join("ids"), false);
  Result<std::vector<domain::IdentityRegistryEntry>> list = store.ListProjectIdentities();
  ASSERT_TRUE(list.Ok()) << list.Err().Message();
  EXPECT_TRUE(list->empty());
  Result<std::optional<domain::IdentityRegistryEntry>> one = store.ProjectIdentity("p1");
  ASSERT_TRUE(one.Ok());
  EXPECT_FALSE(one->has_value());
  // A missing registry reads as empty, and unregistering from it is not an error and does not
  // create the root directory.
  EXPECT_FALSE(store.UnregisterProjectIdentity("p1"));
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("ids")));
}

TEST(IdentityStore, RegisterTwiceKeepsOneNewerEntry) {
  TempDir tmp;
  std::string root = tmp.Join("ids");
  IdentityStore store(root, false);
  domain::LocalIdentityRecord id = makeIdentity("p1");
  {
    ScopedClock clock([] { return at(1772357405, 120000000); });  // 2026-03-01T09:30:05.12Z
    ASSERT_FALSE(store.RegisterProjectIdentity(id, "  Demo \n", "/work/first"));
  }
  {
    ScopedClock clock([] { return at(1772361005, 999999999); });
    ASSERT_FALSE(store.RegisterProjectIdentity(id, "Demo", "/work/second/"));
  }
  // The second registration replaced the first. The name is trimmed, the root loses its trailing
  // slash, the identity is the path Save would use, and updatedAt comes from the second clock.
  Result<std::vector<domain::IdentityRegistryEntry>> list = store.ListProjectIdentities();
  ASSERT_TRUE(list.Ok()) << list.Err().Message();
  ASSERT_EQ(list->size(), 1u);
  const domain::IdentityRegistryEntry& e = list->front();
  EXPECT_EQ(e.projectId, "p1");
  EXPECT_EQ(e.projectName, "Demo");
  EXPECT_EQ(e.root, "/work/second");
  EXPECT_EQ(e.deviceId, id.deviceId);
  EXPECT_EQ(e.identity, root + "/p1.json");
  // Whole seconds in UTC: 1772361005 s plus 999999999 ns is written as :05Z, so the fraction is
  // dropped, not rounded up to :06Z.
  EXPECT_EQ(e.updatedAt, "2026-03-01T10:30:05Z");

  std::string path = root + "/identity-registry.json";
  EXPECT_EQ(*store.RegistryPath(), path);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  // Registering writes only the registry; no identity file is created.
  EXPECT_THAT(listDir(root), ElementsAre("identity-registry.json"));
  // The exact layout: two-space indentation, schema, version and entries in this order, and a
  // trailing newline.
  EXPECT_EQ(readFile(path),
            "{\n"
            "  \"schema\": \"quillsafe.identity-registry.v1\",\n"
            "  \"version\": 1,\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"projectId\": \"p1\",\n"
            "      \"projectName\": \"Demo\",\n"
            "      \"root\": \"/work/second\",\n"
            "      \"deviceId\": \"dev_0123456789abcdef0123456789abcdef\",\n"
            "      \"identity\": \"" +
                root +
                "/p1.json\",\n"
                "      \"updatedAt\": \"2026-03-01T10:30:05Z\"\n"
                "    }\n"
                "  ]\n"
                "}\n");
}

TEST(IdentityStore, RegisterMakesTheRootAbsolute) {
  TempDir tmp;
  IdentityStore store(tmp.Join("ids"), false);
  std::string cwd = std::filesystem::current_path().string();
  // A relative root is resolved against the current directory and normalised, so "sub/./dir/../co"
  // becomes <cwd>/sub/co.
  ASSERT_FALSE(store.RegisterProjectIdentity(makeIdentity("p1"), "Demo", "sub/./dir/../co"));
  // Lookup trims the project id, so " p1\n" finds p1.
  Result<std::optional<domain::IdentityRegistryEntry>> got = store.ProjectIdentity(" p1\n");
  ASSERT_TRUE(got.Ok() && got->has_value());
  EXPECT_EQ((*got)->root, (std::filesystem::path(cwd) / "sub/co").string());
}

TEST(IdentityStore, RegisterRequiresIds) {
  struct Case {
    std::string projectId, deviceId, message;
  };
  // Whitespace-only ids count as missing, and a refused registration writes nothing into the root.
  const Case cases[] = {{" \t", "dev_1", "identity project id is required"},
                        {"p1", "  ", "identity device id is required"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir tmp;
    domain::LocalIdentityRecord id = makeIdentity(c.projectId);
    id.deviceId = c.deviceId;
    Error err = IdentityStore(tmp.Path(), false).RegisterProjectIdentity(id, "Demo", "/w");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_THAT(listDir(tmp.Path()), ElementsAre());
  }
}

TEST(IdentityStore, EntriesAreSortedByNameRootAndId) {
  TempDir tmp;
  IdentityStore store(tmp.Path(), false);
  struct Reg {
    std::string projectId, name, root;
  };
  // Entries sort by name, then root, then project id, case-sensitively. "Zeta" precedes "alpha"
  // because uppercase sorts first. p1 and p2 tie on name and root, so the id decides, and p3
  // follows them on root "/z".
  const Reg regs[] = {{"p4", "beta", "/b"},
                      {"p3", "alpha", "/z"},
                      {"p2", "alpha", "/a"},
                      {"p1", "alpha", "/a"},
                      {"p0", "Zeta", "/a"}};
  for (const Reg& r : regs) {
    ASSERT_FALSE(store.RegisterProjectIdentity(makeIdentity(r.projectId), r.name, r.root));
  }
  Result<std::vector<domain::IdentityRegistryEntry>> list = store.ListProjectIdentities();
  ASSERT_TRUE(list.Ok());
  std::vector<std::string> order;
  for (const auto& e : *list)
    order.push_back(e.projectId);
  EXPECT_THAT(order, ElementsAre("p0", "p1", "p2", "p3", "p4"));

  // The file itself keeps that order.
  Result<domain::JSON> tree = domain::ParseJSON(readFile(*store.RegistryPath()));
  ASSERT_TRUE(tree.Ok());
  std::vector<std::string> stored;
  for (const domain::JSON& e : tree->Find("entries")->Items()) {
    stored.push_back(e.Find("projectId")->Text());
  }
  EXPECT_EQ(stored, order);
  EXPECT_THAT(listDir(tmp.Path()), ElementsAre("identity-registry.json"));
}

TEST(IdentityStore, UnregisterWritesOnlyWhenSomethingGoes) {
  TempDir tmp;
  IdentityStore store(tmp.Path(), false);
  ASSERT_FALSE(store.RegisterProjectIdentity(makeIdentity("p1"), "One", "/one"));
  ASSERT_FALSE(store.RegisterProjectIdentity(makeIdentity("p2"), "Two", "/two"));
  std::string path = *store.RegistryPath();
  // Hand-formatted, so that any rewrite would show.
  std::string text = readFile(path);
  // Adds a space before the final newline; any rewrite by the store would drop it, so an unchanged
  // file shows nothing was written.
  text.insert(text.size() - 1, " ");
  writeFile(path, text);

  // An unknown or blank project id removes nothing and so leaves the file untouched.
  EXPECT_FALSE(store.UnregisterProjectIdentity("p3"));
  EXPECT_FALSE(store.UnregisterProjectIdentity("  "));
  EXPECT_EQ(readFile(path), text);

  EXPECT_FALSE(store.UnregisterProjectIdentity("p1"));
  Result<std::vector<domain::IdentityRegistryEntry>> list = store.ListProjectIdentities();
  ASSERT_TRUE(list.Ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().projectId, "p2");
  EXPECT_THAT(listDir(tmp.Path()), ElementsAre("identity-registry.json"));
}

TEST(IdentityStore, DeleteRemovesFileAndEntry) {
  for (bool fileAlreadyGone : {false, true}) {
    SCOPED_TRACE(fileAlreadyGone);
    TempDir tmp;
    FakeTool tool(tmp);
    std::string root = tmp.Join("ids");
    IdentityStore store(root, true, tool.Keychain(""));
    ASSERT_FALSE(store.Save(makeIdentity("a/b")));
    ASSERT_FALSE(store.Save(makeIdentity("keep")));
    ASSERT_FALSE(store.RegisterProjectIdentity(makeIdentity("a/b"), "AB", "/ab"));
    ASSERT_FALSE(store.RegisterProjectIdentity(makeIdentity("keep"), "Keep", "/keep"));
    // Deleting after the file is already gone must still succeed and remove the registry entry.
    if (fileAlreadyGone) {
      ASSERT_EQ(::unlink((root + "/a_b.json").c_str()), 0);
    }

    Error err = store.Delete("a/b");
    EXPECT_FALSE(err) << err.Message();
    // Only the deleted project's file goes; the other identity and the registry stay.
    EXPECT_THAT(listDir(root), ElementsAre("identity-registry.json", "keep.json"));
    Result<std::optional<domain::IdentityRegistryEntry>> gone = store.ProjectIdentity("a/b");
    ASSERT_TRUE(gone.Ok());
    EXPECT_FALSE(gone->has_value());
    EXPECT_TRUE(store.ProjectIdentity("keep")->has_value());
    EXPECT_FALSE(tool.Ran());  // the keychain is not touched when files are used
  }
}

TEST(IdentityStore, DeleteFromKeychain) {
  struct Case {
    std::string name, out, err;
    int status;
    std::string message;  // empty: deleted
  };
  // Exit 0 or 44 counts as deleted whatever stderr says. Any other status is an error carrying
  // trimmed stderr, or "exit status N" when stderr is empty, and it leaves the registry entry in
  // place.
  const Case cases[] = {
      {"deleted", "", "", 0, ""},
      {"already gone", "",
       "security: SecKeychainSearchCopyNext: The specified item could not be found in the "
       "keychain.\n",
       44, ""},
      {"status code", "", "error -25300", 44, ""},
      {"other failure", "", "  security: user interaction is not allowed\n", 36,
       "unable to delete Quillsafe identity from macOS Keychain: security: user interaction is "
       "not allowed"},
      {"silent failure", "", "", 3,
       "unable to delete Quillsafe identity from macOS Keychain: exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // With no file root, the registry lives under XDG_CONFIG_HOME/quillsafe instead of beside
    // identity files.
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.Join("config"));
    FakeTool tool(tmp);
    IdentityStore store("", true, tool.Keychain(c.out, c.err, c.status));
    std::string registry = tmp.Join("config/quillsafe/identity-registry.json");
    ASSERT_EQ(*store.RegistryPath(), registry);
    ASSERT_FALSE(store.RegisterProjectIdentity(makeIdentity("p1"), "Demo", "/w"));
    // A keychain-only entry records the keychain description as its identity location.
    ASSERT_EQ(store.ProjectIdentity("p1")->value().identity,
              "macOS Keychain: quillvault.identity.p1");

    Error err = store.Delete("p1");
    // Deletion names service and account but, unlike lookup, passes no -w.
    EXPECT_THAT(tool.Args(), ElementsAre("delete-generic-password", "-s", "quillvault.identity.p1",
                                         "-a", "device"));
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_FALSE(store.ProjectIdentity("p1")->has_value());
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.message);
      EXPECT_TRUE(store.ProjectIdentity("p1")->has_value());
    }
  }
}

}  // namespace
}  // namespace quillsafe::security
