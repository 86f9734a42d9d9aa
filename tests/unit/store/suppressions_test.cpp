// Suppression records: the checks of creation, the record and event written, listing with
// signature errors, expiry, a signer that lost its grant right, and which findings a record
// covers.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/ids.h"
#include "security/identities.h"
#include "security/signing.h"
#include "store/repository.h"
#include "testing/files.h"
#include "unit/store/values_fixture.h"

namespace quillsafe::store {
namespace {

using domain::SuppressionRecord;
using testfixture::ValuesTest;

// with returns a value changed by edit, for tables of records that differ in a field or two.
template <typename T, typename Edit>
T with(const Edit& edit) {
  // Starts from a default-constructed T, so every field the edit leaves alone keeps its default;
  // the cases below differ only in what they set.
  T value;
  edit(value);
  return value;
}
// Sets only id, code and environment; with the default empty environment the listing test expects
// the signer to need owner access rather than a grantor role.
SuppressionRecord record(std::string id, std::string code, std::string environment = "") {
  SuppressionRecord r;
  r.id = std::move(id);
  r.code = std::move(code);
  r.environment = std::move(environment);
  return r;
}

// Adds helpers for a second signing device, for changing the production grantors through the
// signed policy, for planting signed records by hand, and for listing what the repository reads
// back.
class SuppressionsTest : public ValuesTest {
 public:
  // A second device that holds the grantor role in production.
  security::NewIdentity grantor() {
    // The new device's public record is written to its device path first, then setGrantors makes
    // it the only production grantor, replacing any earlier list.
    Result<security::NewIdentity> made =
        security::NewDeviceIdentity(repo().Manifest.id, "grantor", "linux-amd64");
    EXPECT_TRUE(made.Ok()) << made.Err().Message();
    Error err = layout::writeRecordAtomic(repo().devicePath(made->device.id), made->device,
                                          layout::kPublicFileMode);
    EXPECT_FALSE(err) << err.Message();
    setGrantors({made->identity.deviceId});
    return *made;
  }
  void setGrantors(std::vector<std::string> ids) {
    // Reads the current policy, replaces the production grantor list as a whole and writes it back
    // signed; an empty vector removes every grantor.
    Result<domain::Policy> policy = repo().readPolicy();
    ASSERT_TRUE(policy.Ok()) << policy.Err().Message();
    (*policy->environments)["production"].grantors = std::move(ids);
    ASSERT_FALSE(repo().signAndWritePolicy(*policy));
  }
  // writeSigned writes a record signed by identity straight into the suppressions directory.
  void writeSigned(SuppressionRecord record, const domain::LocalIdentityRecord& identity) {
    // Every field the store stamps on creation, including a fixed creation time and the signing
    // device, is set before SignCanonical runs, so the signature is made over the complete record.
    record.schema = std::string(domain::kSuppressionSchema);
    record.projectId = repo().Manifest.id;
    record.createdByDeviceId = identity.deviceId;
    record.createdAt = "2026-01-01T00:00:00Z";
    record.deviceId = identity.deviceId;
    Result<std::string> sig = security::SignCanonical(record, identity);
    ASSERT_TRUE(sig.Ok()) << sig.Err().Message();
    record.clientSig = *sig;
    // The record goes straight to suppressionPath, bypassing CreateSuppression and its checks, so
    // records signed by a device other than the repository's own can be planted.
    ASSERT_FALSE(layout::writeRecordAtomic(repo().suppressionPath(record.id), record,
                                           layout::kPublicFileMode));
  }
  // Lists suppressions as of at, empty by default; a failed listing records a failure and yields
  // an empty vector, so the callers' size checks fail instead of dereferencing an error.
  std::vector<SuppressionEntry> list(std::string_view at = "") {
    Result<std::vector<SuppressionEntry>> got = repo().Suppressions(at);
    EXPECT_TRUE(got.Ok()) << got.Err().Message();
    return got ? *got : std::vector<SuppressionEntry>{};
  }
};

TEST_F(SuppressionsTest, CreationChecksWriteNothing) {
  using In = CreateSuppressionInput;
  struct Case {
    CreateSuppressionInput input;
    std::string error;
  };
  // Each input breaks one rule, with Code set to a non-blank c wherever another field is under
  // test, so the expected message belongs to that field alone; a code of only spaces counts as
  // missing.
  const Case cases[] = {
      {with<In>([](In& in) { in.Code = "  "; }), "suppression code is required"},
      {with<In>([](In& in) { in.Code = "c", in.Line = -1; }),
       "suppression line must be zero or greater"},
      {with<In>([](In& in) { in.Code = "c", in.Column = -2; }),
       "suppression column must be zero or greater"},
      {with<In>([](In& in) { in.Code = "c", in.Environment = "nope"; }),
       "environment \"nope\" was not found"},
      {with<In>([](In& in) { in.Code = "c", in.Key = "1KEY"; }),
       "variable key \"1KEY\" cannot be written to a dotenv file"},
      {with<In>([](In& in) { in.Code = "c", in.ExpiresAt = "tomorrow"; }),
       "expires-at must be RFC3339: parsing time \"tomorrow\" as RFC 3339 failed"},
  };
  for (const Case& c : cases) {
    Result<SuppressionEntry> got = repo().CreateSuppression(c.input);
    ASSERT_FALSE(got.Ok()) << c.error;
    EXPECT_EQ(got.Err().Message(), c.error);
  }
  // Checked once after all cases: no rejected creation left a record behind.
  EXPECT_TRUE(list().empty());
}

TEST_F(SuppressionsTest, CreateWritesSignedRecordAndEvent) {
  CreateSuppressionInput input;
  // Source, code, path and reason carry surrounding spaces, and the path also carries a leading
  // ./, so the checks below can show that each is trimmed and that the path is stored as
  // src/app.ts.
  input.Source = " review ";
  input.Code = " missing_schema_rule ";
  input.Environment = "production";
  input.Key = "API_URL";
  input.Path = " ./src/app.ts ";
  input.Line = 3;
  input.Reason = " fixture ";
  Result<SuppressionEntry> got = repo().CreateSuppression(input);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  const SuppressionRecord& r = got->suppression;
  // The reported file is relative to the repository root, under .quillsafe/suppressions and named
  // by idFileName of the generated id; the next line joins it to Root to find it on disk.
  EXPECT_EQ(got->file, ".quillsafe/suppressions/" + layout::idFileName(r.id));
  EXPECT_TRUE(testutil::Exists(repo().Root + "/" + got->file));
  EXPECT_EQ(r.source, "review");
  EXPECT_EQ(r.code, "missing_schema_rule");
  EXPECT_EQ(r.path, "src/app.ts");
  EXPECT_EQ(r.reason, "fixture");
  EXPECT_EQ(r.createdByDeviceId, repo().DeviceID());
  EXPECT_TRUE(got->validSignature);

  std::vector<SuppressionEntry> listed = list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].validSignature) << listed[0].signatureError;
  EXPECT_FALSE(listed[0].expired);
  // Creation also appends one review.suppression.created event, found under the production
  // environment and API_URL key given in the input.
  Result<std::vector<domain::Event>> events =
      repo().History("production", "API_URL", "review.suppression.created", 0);
  ASSERT_TRUE(events.Ok()) << events.Err().Message();
  EXPECT_EQ(events->size(), 1u);
  // The new record is active: its signature is valid and it has no expiry.
  Result<std::vector<SuppressionRecord>> active = repo().activeSuppressionRecords();
  ASSERT_TRUE(active.Ok());
  EXPECT_EQ(active->size(), 1u);
}

TEST_F(SuppressionsTest, SignerWhoLostGrantRightStopsCounting) {
  security::NewIdentity other = grantor();
  // s1 names production, where the new device is a grantor, so its signature is accepted.
  writeSigned(record("s1", "hardcoded_secret", "production"), other.identity);
  // Without an environment a grantor is not enough: owners only.
  writeSigned(record("s2", "stale_variable"), other.identity);
  // The checks take s1 as entry 0 and s2 as entry 1.
  std::vector<SuppressionEntry> listed = list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].validSignature) << listed[0].signatureError;
  EXPECT_EQ(listed[1].signatureError,
            "suppression signer " + other.identity.deviceId + " does not have owner access");

  // Emptying the grantor list takes the right away after s1 was signed; the unchanged record stops
  // validating, so the signer's rights are checked as they stand at listing time.
  setGrantors({});
  listed = list();
  EXPECT_FALSE(listed[0].validSignature);
  EXPECT_EQ(listed[0].signatureError, "suppression signer " + other.identity.deviceId +
                                          " does not have grant access to production");
  // With s1 now invalid and s2 never valid, no record is active.
  Result<std::vector<SuppressionRecord>> active = repo().activeSuppressionRecords();
  ASSERT_TRUE(active.Ok());
  EXPECT_TRUE(active->empty());
}

TEST_F(SuppressionsTest, BadFilesBecomeEntriesWithErrors) {
  security::NewIdentity other = grantor();
  // t is a valid grantor-signed record until its reason is edited below.
  writeSigned(record("t", "c", "production"), other.identity);
  // A file holding only an open brace cannot parse; it still shows up in the listing as an entry
  // with an error instead of failing the whole listing.
  testutil::WriteText(repo().suppressionsDir() + "/broken.json", "{");
  SuppressionRecord read;
  // readJSON returns an error value, so false means the read worked; the record is then changed
  // and written back with its old signature.
  ASSERT_FALSE(layout::readJSON(repo().suppressionPath("t"), read));
  read.reason = "changed";
  ASSERT_FALSE(layout::writeRecordAtomic(repo().suppressionPath("t"), read, 0644));
  std::vector<SuppressionEntry> listed = list();
  ASSERT_EQ(listed.size(), 2u);
  // The broken file is listed first under its root-relative path, and only a non-empty error is
  // required of it.
  EXPECT_EQ(listed[0].file, ".quillsafe/suppressions/broken.json");
  EXPECT_FALSE(listed[0].signatureError.empty());
  // The stored signature covers the old reason, so the edited record fails verification.
  EXPECT_EQ(listed[1].signatureError, "suppression signature could not be verified");
}

TEST(SuppressionExpiry, ExactTimeInvalidAndNone) {
  auto expiring = [](std::string at) {
    return with<SuppressionRecord>([&](SuppressionRecord& r) { r.expiresAt = at; });
  };
  const std::string now = "2026-05-01T10:00:00Z";
  // Expiry is inclusive: a record whose time equals now is already expired.
  EXPECT_TRUE(suppressionExpired(expiring(now), now));
  // Half a second after now is not yet expired, so fractional seconds take part in the comparison.
  EXPECT_FALSE(suppressionExpired(expiring("2026-05-01T10:00:00.5Z"), now));
  // An expiry that does not parse counts as expired.
  EXPECT_TRUE(suppressionExpired(expiring("next week"), now));
  // A blank expiry means no expiry, even though blank is not a valid time.
  EXPECT_FALSE(suppressionExpired(expiring(" "), now));
  // Called with the record alone, the comparison time comes from the function's default argument,
  // and a time this far in the past is expired against it.
  EXPECT_TRUE(suppressionExpired(expiring("2000-01-01T00:00:00Z")));
}

TEST(SuppressionMatching, SourcesFingerprintsAndScopes) {
  // A digest of the form sha256: followed by 64 hex characters, so the scan fingerprints below
  // differ only in the occurrence number.
  const std::string digest = "sha256:" + std::string(64, 'a');
  SuppressionTarget scan;
  scan.source = "scan";
  scan.code = "hardcoded_secret";
  scan.path = "src/a.ts";
  scan.line = 12;
  scan.column = 5;
  scan.kind = "GitHub token";
  // The full fingerprint includes the digest and occurrence 1; the legacy form without them is
  // offered as an alternative, so a record holding either can match.
  scan.fingerprint = scanSuppressionFingerprint("src/a.ts", "", "GitHub token", digest, 1);
  scan.alternativeFingerprints = {legacyScanSuppressionFingerprint("src/a.ts", "", "GitHub token")};
  SuppressionTarget review;
  review.source = "review";
  review.code = "missing_schema_rule";
  review.key = "API_URL";
  review.path = "src/b.ts";
  review.line = 4;
  review.fingerprint =
      reviewSuppressionFingerprint("missing_schema_rule", "", "API_URL", "src/b.ts");

  using R = SuppressionRecord;
  struct Case {
    std::string name;
    SuppressionRecord record;
    const SuppressionTarget* target;
    bool match;
  };
  // A record with no source set stands for a hygiene record here, and a scan target never matches
  // it, even with the same code.
  const Case cases[] = {
      {"hygiene record never covers scan", with<R>([](R& r) { r.code = "hardcoded_secret"; }),
       &scan, false},
      {"legacy fingerprint", with<R>([](R& r) {
         r.source = "scan", r.code = "hardcoded_secret";
         // The record hashes ./src/a.ts while the target uses src/a.ts, and the case still matches
         // through the alternative legacy fingerprint, so both spellings of the path give the same
         // fingerprint.
         r.fingerprint = legacyScanSuppressionFingerprint("./src/a.ts", "", "GitHub token");
       }),
       &scan, true},
      {"full fingerprint follows the occurrence", with<R>([&](R& r) {
         r.source = "scan", r.code = "hardcoded_secret";
         // Occurrence 2 instead of the target's 1 changes the fingerprint, so a full fingerprint
         // covers one occurrence only.
         r.fingerprint = scanSuppressionFingerprint("src/a.ts", "", "GitHub token", digest, 2);
       }),
       &scan, false},
      {"scan scope with another line still matches", with<R>([](R& r) {
         r.source = "scan", r.code = "hardcoded_secret", r.path = "src\\a.ts", r.line = 99;
       }),
       &scan, true},
      {"scope kind differs",
       with<R>([](R& r) { r.source = "scan", r.code = "hardcoded_secret", r.kind = "JWT"; }), &scan,
       false},
      {"review scope by code and key, any file and line", with<R>([](R& r) {
         r.source = "review", r.code = "missing_schema_rule", r.key = "API_URL", r.line = 1;
       }),
       &review, true},
      {"review fingerprint over code and key only covers every file", with<R>([](R& r) {
         r.source = "review", r.code = "missing_schema_rule", r.key = "API_URL";
         // An empty path part in the review fingerprint makes it cover the key in every file.
         r.fingerprint = reviewSuppressionFingerprint("missing_schema_rule", "", "API_URL", "");
       }),
       &review, true},
      {"review fingerprint of another key", with<R>([](R& r) {
         r.source = "review", r.code = "missing_schema_rule", r.key = "OTHER";
         r.fingerprint = reviewSuppressionFingerprint("missing_schema_rule", "", "OTHER", "");
       }),
       &review, false},
      {"hygiene-source location must be exact",
       with<R>([](R& r) { r.source = "hygiene", r.code = "missing_schema_rule", r.line = 1; }),
       &review, false},
  };
  for (const Case& c : cases) {
    // Each record is matched on its own; a non-null pointer means it covers the target.
    EXPECT_EQ(matchingSuppressionTarget({c.record}, *c.target) != nullptr, c.match) << c.name;
  }
  const std::vector<SuppressionRecord> hygiene = {
      with<R>([](R& r) { r.code = "stale_variable", r.key = "A"; })};
  // matchingSuppression takes code, environment and key directly; the hygiene record has no
  // environment and matches prod for key A but not for key B.
  EXPECT_NE(matchingSuppression(hygiene, "stale_variable", "prod", "A"), nullptr);
  EXPECT_EQ(matchingSuppression(hygiene, "stale_variable", "prod", "B"), nullptr);
  // The same hygiene record does not cover the review target.
  EXPECT_EQ(matchingSuppressionTarget(hygiene, review), nullptr);
}

TEST(SuppressionFingerprint, PartsTrimmedAndDashed) {
  // Parts are trimmed and an empty part becomes a dash, so these two lists hash alike.
  EXPECT_EQ(suppressionFingerprint({" a ", ""}), suppressionFingerprint({"a", "-"}));
  // Part boundaries are kept, so the parts a and b differ from the single part ab.
  EXPECT_NE(suppressionFingerprint({"a", "b"}), suppressionFingerprint({"ab"}));
  // Even with no parts the result is 7 + 64 characters long, the same length as the sha256: digest
  // form above.
  EXPECT_EQ(suppressionFingerprint({}).size(), 7u + 64u);
}

}  // namespace
}  // namespace quillsafe::store
