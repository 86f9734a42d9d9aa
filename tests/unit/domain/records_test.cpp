/*
 * Tests the record types of the domain layer against their JSON file form: reading with
 * ParseRecord or FromJSON, and writing with WriteRecord, ToJSON and WriteIndented. Vector files
 * from the directory named by QS_TEST_DATA, or tests/data when it is unset, are parsed into JSON
 * trees that keep member order, and every record file text found in them must read as its kind and
 * write back byte for byte. The remaining tests pin exact output for hand-built records: which
 * members are left out, written empty or written as null, the member order, and the error messages
 * readers give for wrong types, each prefixed with the path of members that led to it.
 */
#include "domain/records.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/json.h"

namespace quillsafe::domain {
namespace {

// Reads a whole vector file as raw bytes; binary mode leaves line endings untouched, so the
// byte-for-byte comparisons see the file as it is stored. A missing file fails the current test
// and yields empty text.
std::string readData(const std::string& name) {
  const char* dir = std::getenv("QS_TEST_DATA");
  const std::string path = std::string(dir != nullptr ? dir : "tests/data") + "/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The vector files read as trees that keep member order.
JSON loadTree(const std::string& name) {
  // On a parse failure the failure is recorded and a default-constructed JSON is returned in place
  // of the tree, so the calling test keeps running.
  Result<JSON> tree = ParseJSON(readData(name));
  EXPECT_TRUE(tree.Ok()) << name << ": " << tree.Err().Message();
  return tree.Ok() ? *tree : JSON();
}

// Looks up a named member and records a failure when it is absent; in that case a function-local
// static JSON is returned, so the reference stays valid and callers can go on chaining lookups.
const JSON& member(const JSON& object, std::string_view name) {
  static const JSON kNull;
  const JSON* found = object.Find(name);
  EXPECT_NE(found, nullptr) << name;
  return found != nullptr ? *found : kNull;
}

// Converts whatever WriteRecord returns for R into Result<std::string>, so the round-trip table
// below can hold a single function type for every kind.
template <typename R>
Result<std::string> writeAny(const R& record) {
  return WriteRecord(record);
}

// roundTrip reads a record file as R and writes it back.
template <typename R>
Result<std::string> roundTrip(const std::string& fileText) {
  // A read error is passed on unchanged, so a failing vector reports what the parser rejected
  // rather than a write problem.
  Result<R> record = ParseRecord<R>(fileText);
  if (!record) return record.Err();
  return writeAny(*record);
}

using RoundTrip = std::function<Result<std::string>(const std::string&)>;

// Maps the kind names used by the vector files to their round-trip functions; the static map is
// built on first use, and a kind missing from it fails the count check in the test below.
const std::map<std::string, RoundTrip>& roundTrips() {
  static const std::map<std::string, RoundTrip> kByKind = {
      {"DeviceRecord", roundTrip<DeviceRecord>},
      {"Policy", roundTrip<Policy>},
      {"Event", roundTrip<Event>},
      {"EnvironmentKeyMetadataRecord", roundTrip<EnvironmentKeyMetadataRecord>},
      {"AccessGrantRecord", roundTrip<AccessGrantRecord>},
      {"EnvironmentKeyRecord", roundTrip<EnvironmentKeyRecord>},
      {"ValueRecord", roundTrip<ValueRecord>},
      {"LocalIdentityRecord", roundTrip<LocalIdentityRecord>},
  };
  return kByKind;
}

// Every record file of the vectors reads and writes back byte for byte (their string literals
// use the same escaping as the writer).
TEST(Records, VectorFilesWriteBackByteForByte) {
  // Each file keeps a display name for the trace, the kind used to pick a round-trip function, and
  // the exact stored text the output must match.
  struct File {
    std::string name;
    std::string kind;
    std::string text;
  };
  std::vector<File> files;
  // records.json lists files together with their kind, while its identities object maps each
  // signer to a file that is always read as a local identity record.
  const JSON records = loadTree("records.json");
  for (const JSON& c : member(records, "records").Items()) {
    files.push_back(
        {member(c, "name").Text(), member(c, "kind").Text(), member(c, "file_text").Text()});
  }
  for (const auto& [signer, identity] : member(records, "identities").Members()) {
    files.push_back(
        {"identity " + signer, "LocalIdentityRecord", member(identity, "file_text").Text()});
  }
  // value.json and envelope.json hold no kind names, so each of their files is given the kind its
  // position implies: the key record, the values, the grant, and the recipient's identity and
  // device record.
  const JSON value = loadTree("value.json");
  files.push_back({"key record", "EnvironmentKeyRecord",
                   member(member(value, "key_record"), "file_text").Text()});
  for (const JSON& c : member(value, "values").Items()) {
    files.push_back({member(c, "name").Text(), "ValueRecord", member(c, "file_text").Text()});
  }
  const JSON envelope = loadTree("envelope.json");
  files.push_back(
      {"grant", "AccessGrantRecord", member(member(envelope, "grant"), "file_text").Text()});
  const JSON& recipient = member(envelope, "recipient");
  files.push_back({"recipient identity", "LocalIdentityRecord",
                   member(member(recipient, "identity"), "file_text").Text()});
  files.push_back({"recipient device", "DeviceRecord",
                   member(member(recipient, "device_record"), "file_text").Text()});

  // A floor on the number of collected files, so vector data that lost its entries fails here
  // instead of passing with little or nothing checked.
  ASSERT_GE(files.size(), 13u);
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    // ASSERT stops this file before at() could be called with an unknown kind.
    ASSERT_EQ(roundTrips().count(f.kind), 1u) << f.kind;
    Result<std::string> written = roundTrips().at(f.kind)(f.text);
    ASSERT_TRUE(written.Ok()) << written.Err().Message();
    EXPECT_EQ(*written, f.text);
  }
}

// Each stored envelope is read into EnvelopeJSON and converted back to a tree; comparing the
// indented text of both trees checks members and their order without depending on the spacing of
// the vector file.
TEST(Records, EnvelopesKeepTheirMembers) {
  const JSON envelope = loadTree("envelope.json");
  int withoutMeta = 0;
  for (const JSON& c : member(envelope, "envelopes").Items()) {
    SCOPED_TRACE(member(c, "name").Text());
    const JSON& stored = member(c, "envelope");
    Result<EnvelopeJSON> read = FromJSON<EnvelopeJSON>(stored);
    ASSERT_TRUE(read.Ok()) << read.Err().Message();
    EXPECT_EQ(WriteIndented(ToJSON(*read)), WriteIndented(stored));
    // With empty meta, neither meta nor aad_b64 may be written, and exactly one vector envelope is
    // expected to take this path.
    if (read->meta.empty()) {
      ++withoutMeta;
      EXPECT_EQ(ToJSON(*read).Find("meta"), nullptr);
      EXPECT_EQ(ToJSON(*read).Find("aad_b64"), nullptr);
    }
  }
  EXPECT_EQ(withoutMeta, 1);
}

// Pins how unset fields are written: empty strings and the nested key objects are still written as
// members, the device's empty name is left out, an optional list never set is written as null, and
// a set but empty list is written as [].
TEST(Records, OmitsEmptyMembersAndWritesNeverSetListsAsNull) {
  DeviceRecord device;
  device.schema = std::string(kDeviceSchema);
  device.id = "dev_1";
  device.status = "active";
  EXPECT_EQ(WriteRecord(device),
            "{\n"
            "  \"schema\": \"quillsafe.device.v1\",\n"
            "  \"id\": \"dev_1\",\n"
            "  \"status\": \"active\",\n"
            "  \"createdAt\": \"\",\n"
            "  \"signingKey\": {\n"
            "    \"alg\": \"\",\n"
            "    \"publicKey\": \"\",\n"
            "    \"fingerprint\": \"\"\n"
            "  },\n"
            "  \"encryptionKey\": {\n"
            "    \"alg\": \"\",\n"
            "    \"publicKey\": \"\",\n"
            "    \"fingerprint\": \"\"\n"
            "  }\n"
            "}\n");
  // name is absent from the written text and reads back as an empty string.
  Result<DeviceRecord> back = ParseRecord<DeviceRecord>(WriteRecord(device));
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ(back->name, "");

  Policy policy;
  policy.version = 1;
  // environments is emplaced so the map exists; readers gets one device and writers an empty
  // vector, while owners and grantors stay unset and so are written as null.
  policy.environments.emplace();
  (*policy.environments)["local"].readers = std::vector<std::string>{"dev_1"};
  (*policy.environments)["local"].writers = std::vector<std::string>{};
  EXPECT_EQ(WriteRecord(policy),
            "{\n"
            "  \"schema\": \"\",\n"
            "  \"projectId\": \"\",\n"
            "  \"version\": 1,\n"
            "  \"updatedAt\": \"\",\n"
            "  \"owners\": null,\n"
            "  \"environments\": {\n"
            "    \"local\": {\n"
            "      \"readers\": [\n"
            "        \"dev_1\"\n"
            "      ],\n"
            "      \"writers\": [],\n"
            "      \"grantors\": null\n"
            "    }\n"
            "  }\n"
            "}\n");
  // Reading back keeps the distinction: null gives an unset optional, [] gives a set empty vector,
  // and writing the reread policy reproduces the same text.
  Result<Policy> reread = ParseRecord<Policy>(WriteRecord(policy));
  ASSERT_TRUE(reread.Ok());
  EXPECT_FALSE(reread->owners.has_value());
  const EnvironmentPolicy& local = reread->environments->at("local");
  EXPECT_EQ(local.readers, std::vector<std::string>{"dev_1"});
  EXPECT_EQ(local.writers, std::vector<std::string>{});
  EXPECT_FALSE(local.grantors.has_value());
  EXPECT_TRUE(reread->revoked.empty());
  EXPECT_EQ(WriteRecord(*reread), WriteRecord(policy));
}

// A value record written with nothing but its schema and claims still ends with the encryptedValue
// object of empty members and a createdAt holding the zero time, which reads back as kZeroTime.
TEST(Records, ValueRecordWrittenNowCarriesTheLegacyMembers) {
  ValueRecord value;
  value.schema = std::string(kValueSchema);
  value.secret.claims = std::map<std::string, std::string>{{"hmac", "b64:x"}};
  const std::string text = WriteRecord(value);
  EXPECT_THAT(text, ::testing::HasSubstr("  \"encryptedValue\": {\n"
                                         "    \"alg\": \"\",\n"
                                         "    \"nonceB64\": \"\",\n"
                                         "    \"ciphertextB64\": \"\"\n"
                                         "  },\n"
                                         "  \"createdAt\": \"0001-01-01T00:00:00Z\"\n"
                                         "}\n"));
  // None of these members may be written while their fields are empty or unset; the list covers
  // both camelCase and snake_case names.
  for (const char* absent :
       {"keyHash", "encryptedNote", "sensitive", "createdByDeviceId", "if_version",
        "env_kek_version", "env_kek_fingerprint", "line_bytes", "change", "client_sig"}) {
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(absent))) << absent;
  }

  // A set change context is written even when its reason is empty.
  value.secret.change = ValueChangeContext{};
  // A change context that holds a value is written as an empty object and reads back as set, so
  // its presence survives a round trip even with no content.
  EXPECT_THAT(WriteRecord(value), ::testing::HasSubstr("\"change\": {}"));
  Result<ValueRecord> back = ParseRecord<ValueRecord>(WriteRecord(value));
  ASSERT_TRUE(back.Ok());
  EXPECT_TRUE(back->secret.change.has_value());
  EXPECT_EQ(back->createdAt, kZeroTime);
}

// Annotation values are optionals: a present value is written even when it is false, empty or
// zero, and an absent one leaves its member out, as for d.
TEST(Records, AnnotationValuesArePresentExactlyWhenSet) {
  KeyAnnotations annotations;
  annotations["a"] = {"bool", std::nullopt, std::nullopt, false};
  annotations["b"] = {"string", std::string(), std::nullopt, std::nullopt};
  annotations["c"] = {"number", std::nullopt, 0.0, std::nullopt};
  annotations["d"] = {"string", std::nullopt, std::nullopt, std::nullopt};
  // ToJSON for annotations returns a Result because a value may not be writable, as the infinite
  // number further down shows.
  Result<JSON> written = ToJSON(annotations);
  ASSERT_TRUE(written.Ok());
  EXPECT_EQ(WriteIndented(*written),
            "{\n"
            "  \"a\": {\n    \"type\": \"bool\",\n    \"bool\": false\n  },\n"
            "  \"b\": {\n    \"type\": \"string\",\n    \"string\": \"\"\n  },\n"
            "  \"c\": {\n    \"type\": \"number\",\n    \"number\": 0\n  },\n"
            "  \"d\": {\n    \"type\": \"string\"\n  }\n"
            "}\n");

  EnvironmentKeyMetadataRecord meta;
  meta.annotations = annotations;
  Result<std::string> text = WriteRecord(meta);
  ASSERT_TRUE(text.Ok());
  Result<EnvironmentKeyMetadataRecord> back = ParseRecord<EnvironmentKeyMetadataRecord>(*text);
  ASSERT_TRUE(back.Ok()) << back.Err().Message();
  EXPECT_EQ(back->annotations.at("a").boolValue, false);
  EXPECT_EQ(back->annotations.at("b").stringValue, "");
  EXPECT_EQ(back->annotations.at("c").numberValue, 0.0);
  EXPECT_FALSE(back->annotations.at("d").stringValue.has_value());

  // JSON has no form for a non-finite number, so WriteRecord fails and the message names the
  // annotation key.
  meta.annotations["e"] = {"number", std::nullopt, std::numeric_limits<double>::infinity(),
                           std::nullopt};
  Result<std::string> refused = WriteRecord(meta);
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Message(), "annotation \"e\": number annotation value must be finite");
}

// The review member of an access request file is optional: without it the file ends after request,
// and reading that text leaves review unset.
TEST(Records, AccessRequestFileWithAndWithoutReview) {
  AccessRequestFile file;
  file.schema = std::string(kAccessRequestSchema);
  file.projectId = "p";
  // The fields are given by position; the empty seventh field is left out of the text, as nothing
  // is written between role and createdAt.
  file.request = {std::string(kAccessRequestSchema),
                  "p",
                  "req_1",
                  "dev_2",
                  "staging",
                  "reader",
                  "",
                  "2026-03-01T00:00:00Z",
                  "dev_2",
                  "sig"};
  const std::string pending =
      "{\n"
      "  \"schema\": \"quillsafe.access-request.v1\",\n"
      "  \"projectId\": \"p\",\n"
      "  \"request\": {\n"
      "    \"schema\": \"quillsafe.access-request.v1\",\n"
      "    \"projectId\": \"p\",\n"
      "    \"id\": \"req_1\",\n"
      "    \"deviceId\": \"dev_2\",\n"
      "    \"environment\": \"staging\",\n"
      "    \"role\": \"reader\",\n"
      "    \"createdAt\": \"2026-03-01T00:00:00Z\",\n"
      "    \"device_id\": \"dev_2\",\n"
      "    \"client_sig\": \"sig\"\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(WriteRecord(file), pending);
  Result<AccessRequestFile> read = ParseRecord<AccessRequestFile>(pending);
  ASSERT_TRUE(read.Ok());
  EXPECT_FALSE(read->review.has_value());
  EXPECT_EQ(read->request.requesterDeviceId, "dev_2");

  file.review = AccessRequestReview{std::string(kAccessRequestSchema),
                                    "p",
                                    "req_1",
                                    "approved",
                                    "dev_1",
                                    "2026-03-02T00:00:00Z",
                                    "ok",
                                    "dev_1",
                                    "sig2"};
  // Dropping the last 6 bytes removes the "  }\n" and "}\n" that close request and the file; the
  // expected text then closes request again and adds the review object.
  EXPECT_EQ(WriteRecord(file), pending.substr(0, pending.size() - 6) +
                                   "  },\n"
                                   "  \"review\": {\n"
                                   "    \"schema\": \"quillsafe.access-request.v1\",\n"
                                   "    \"projectId\": \"p\",\n"
                                   "    \"requestId\": \"req_1\",\n"
                                   "    \"status\": \"approved\",\n"
                                   "    \"reviewedByDeviceId\": \"dev_1\",\n"
                                   "    \"reviewedAt\": \"2026-03-02T00:00:00Z\",\n"
                                   "    \"reason\": \"ok\",\n"
                                   "    \"device_id\": \"dev_1\",\n"
                                   "    \"client_sig\": \"sig2\"\n"
                                   "  }\n"
                                   "}\n");
}

// The expected text fixes the member order of a suppression record, so any reordering in the
// writer changes the bytes and fails here.
TEST(Records, SuppressionInTableOrder) {
  SuppressionRecord s;
  s.schema = std::string(kSuppressionSchema);
  s.projectId = "p";
  s.id = "sup_1";
  s.source = "scan";
  s.code = "hardcoded_secret";
  s.path = "app.js";
  s.line = 3;
  s.column = 0;  // zero is left out
  s.fingerprint = "f";
  s.createdByDeviceId = "dev_1";
  s.createdAt = "t";
  EXPECT_EQ(WriteRecord(s),
            "{\n"
            "  \"schema\": \"quillsafe.suppression.v1\",\n"
            "  \"projectId\": \"p\",\n"
            "  \"id\": \"sup_1\",\n"
            "  \"source\": \"scan\",\n"
            "  \"code\": \"hardcoded_secret\",\n"
            "  \"path\": \"app.js\",\n"
            "  \"line\": 3,\n"
            "  \"fingerprint\": \"f\",\n"
            "  \"createdByDeviceId\": \"dev_1\",\n"
            "  \"createdAt\": \"t\"\n"
            "}\n");
}

// An empty registry writes entries as [], and a null entries member reads as an empty list instead
// of failing.
TEST(Records, RegistryEntriesAreNeverNull) {
  IdentityRegistry registry{std::string(kIdentityRegistrySchema), 1, {}};
  EXPECT_EQ(WriteRecord(registry),
            "{\n"
            "  \"schema\": \"quillsafe.identity-registry.v1\",\n"
            "  \"version\": 1,\n"
            "  \"entries\": []\n"
            "}\n");
  Result<IdentityRegistry> read = ParseRecord<IdentityRegistry>(
      R"({"schema":"quillsafe.identity-registry.v1","version":1,"entries":null})");
  ASSERT_TRUE(read.Ok());
  EXPECT_TRUE(read->entries.empty());
  // The entry is filled by position; root, its third field, is checked after the round trip, and
  // writing the reread registry must give the same text.
  registry.entries.push_back({"p", "Acme", "/src/acme", "dev_1", "/home/u/p.json", "t"});
  Result<IdentityRegistry> back = ParseRecord<IdentityRegistry>(WriteRecord(registry));
  ASSERT_TRUE(back.Ok());
  ASSERT_EQ(back->entries.size(), 1u);
  EXPECT_EQ(back->entries[0].root, "/src/acme");
  EXPECT_EQ(WriteRecord(*back), WriteRecord(registry));
}

// Every manifest string member is written even when empty, and the auditEnvs and scanIgnores lists
// appear as [] when they hold nothing.
TEST(Records, ManifestJSONHasEveryMemberAndLists) {
  ProjectManifest m;
  m.schema = std::string(kProjectSchema);
  m.environments["local"] = {"local", "local"};
  EXPECT_EQ(WriteRecord(m),
            "{\n"
            "  \"schema\": \"quillsafe.project.v1\",\n"
            "  \"id\": \"\",\n"
            "  \"name\": \"\",\n"
            "  \"language\": \"\",\n"
            "  \"framework\": \"\",\n"
            "  \"packageManager\": \"\",\n"
            "  \"deployTarget\": \"\",\n"
            "  \"activityMode\": \"\",\n"
            "  \"auditEnvs\": [],\n"
            "  \"environments\": {\n"
            "    \"local\": {\n"
            "      \"name\": \"local\",\n"
            "      \"type\": \"local\"\n"
            "    }\n"
            "  },\n"
            "  \"scanLevel\": \"\",\n"
            "  \"scanIgnores\": []\n"
            "}\n");
}

// EnvDiff mixes both list rules: changed and removed are never set and are written as null,
// unchanged is set empty and is written as [], and the diff entry leaves out its three empty
// strings.
TEST(Records, ValueObjects) {
  EnvDiff diff;
  diff.environment = "staging";
  diff.added = std::vector<DiffEntry>{{"A", "1", "", "", ""}};
  diff.unchanged = std::vector<std::string>{};
  diff.summary.added = 1;
  EXPECT_EQ(WriteRecord(diff),
            "{\n"
            "  \"environment\": \"staging\",\n"
            "  \"file\": \"\",\n"
            "  \"added\": [\n"
            "    {\n"
            "      \"key\": \"A\",\n"
            "      \"localValue\": \"1\"\n"
            "    }\n"
            "  ],\n"
            "  \"changed\": null,\n"
            "  \"removed\": null,\n"
            "  \"unchanged\": [],\n"
            "  \"summary\": {\n"
            "    \"added\": 1,\n"
            "    \"changed\": 0,\n"
            "    \"removed\": 0,\n"
            "    \"unchanged\": 0\n"
            "  }\n"
            "}\n");

  // hasValue is written as false for a variable given only a key and the sensitive flag.
  Variable v;
  v.key = "K";
  v.sensitive = true;
  Result<std::string> text = WriteRecord(v);
  ASSERT_TRUE(text.Ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"key\": \"K\",\n"
            "  \"hasValue\": false,\n"
            "  \"sensitive\": true\n"
            "}\n");
}

// Readers skip members they don't know at any depth, and a null member reads as that field's
// default, which is an empty string or an empty key object here.
TEST(Records, ReadersIgnoreUnknownAndNullMembers) {
  Result<DeviceRecord> read = ParseRecord<DeviceRecord>(
      R"({"schema":"quillsafe.device.v1","extra":{"x":[1,{"y":null}]},"name":null,
          "signingKey":{"alg":"Ed25519","later":true},"encryptionKey":null,"id":"dev_9"})");
  ASSERT_TRUE(read.Ok()) << read.Err().Message();
  EXPECT_EQ(read->id, "dev_9");
  EXPECT_EQ(read->name, "");
  EXPECT_EQ(read->signingKey.alg, "Ed25519");
  EXPECT_EQ(read->encryptionKey.alg, "");

  // A repeated member keeps its last value, in maps too.
  Result<Event> event = ParseRecord<Event>(
      R"({"action":"a","action":"b","details":{"n":1,"n":"two","big":123456789012345678901}})");
  // In objects and in the details map alike, a repeated member resolves to its last value, and a
  // number too large for 64 bits keeps its digits because details stores JSON values, not
  // converted numbers.
  ASSERT_TRUE(event.Ok());
  EXPECT_EQ(event->action, "b");
  EXPECT_EQ(event->details.at("n"), JSON::String("two"));
  EXPECT_EQ(event->details.at("big"), JSON::Number("123456789012345678901"));
}

// Every case is parsed as a Policy and must fail with a message that starts with the expected
// text; each enclosing member adds its name and each list item its index, and StartsWith allows
// further detail after that prefix.
TEST(Records, WrongTypesAreErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // 9223372036854775808 is one more than the largest signed 64-bit integer, so it fails the same
  // way as 1.5, while "3" fails on its type before any range check; truncated input gives only
  // "invalid JSON".
  const Case cases[] = {
      {R"([])", "expected object, got array"},
      {R"("x")", "expected object, got string"},
      {R"({"version":"3"})", "member \"version\": expected 64-bit integer, got string"},
      {R"({"version":1.5})", "member \"version\": number 1.5 is not a valid 64-bit integer"},
      {R"({"version":9223372036854775808})",
       "member \"version\": number 9223372036854775808 is not a valid 64-bit integer"},
      {R"({"owners":"dev_1"})", "member \"owners\": expected array, got string"},
      {R"({"owners":["dev_1",2]})", "member \"owners\": item 1: expected string, got number"},
      {R"({"environments":{"local":{"readers":[true]}}})",
       "member \"environments\": member \"local\": member \"readers\": item 0: expected "
       "string, got boolean"},
      {R"({"revoked":[]})", "member \"revoked\": expected object, got array"},
      {R"({"client_sig":{}})", "member \"client_sig\": expected string, got object"},
      {"{\"schema\":", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Policy> got = ParseRecord<Policy>(c.text);
    ASSERT_FALSE(got.Ok());
    EXPECT_THAT(got.Err().Message(), ::testing::StartsWith(c.error));
  }

  // For nested objects and annotation maps the message is compared exactly and must name the whole
  // path down to the failing field.
  Result<DeviceRecord> nested = ParseRecord<DeviceRecord>(R"({"signingKey":{"alg":5}})");
  ASSERT_FALSE(nested.Ok());
  EXPECT_EQ(nested.Err().Message(),
            "member \"signingKey\": member \"alg\": expected string, got number");
  Result<EnvironmentKeyMetadataRecord> annotation = ParseRecord<EnvironmentKeyMetadataRecord>(
      R"({"annotations":{"x":{"type":"bool","bool":"false"}}})");
  ASSERT_FALSE(annotation.Ok());
  EXPECT_EQ(annotation.Err().Message(),
            "member \"annotations\": member \"x\": member \"bool\": expected boolean, got string");
}

}  // namespace
}  // namespace quillsafe::domain
