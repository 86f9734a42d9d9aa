/*
 * Checks SummarizeRecord, which reduces the text of a stored record file to one newline-terminated
 * line. Records of four kinds are built in memory and turned into file text with WriteRecord
 * through fileOf, so each summary is computed from exactly the bytes that would be stored. Every
 * summary is compared with an expected line and searched for fragments of the encoded secret
 * fields, none of which may appear. Text with an unrecognised schema, or text that is not a JSON
 * object, yields a line giving its byte count, and control characters in record fields are cleaned
 * out of the line.
 */
#include "domain/record_summary.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/records.h"

namespace quillsafe::domain {
namespace {

using testing::HasSubstr;
using testing::Not;

// Some record kinds have a WriteRecord that returns a plain string and others one that returns a
// Result, so the if constexpr picks the branch at compile time and unwraps a Result only after
// checking that it is Ok.
template <typename R>
std::string fileOf(const R& record) {
  auto text = WriteRecord(record);
  if constexpr (std::is_same_v<decltype(text), std::string>) {
    return text;
  } else {
    EXPECT_TRUE(text.Ok());
    return *text;
  }
}

// Builds a fully populated value record whose ciphertext, nonce and signature hold encoded
// fragments that the first test then searches for in every summary.
ValueRecord valueRecord() {
  ValueRecord r;
  r.schema = std::string(kValueSchema);
  r.projectId = "p1";
  r.environment = "production";
  r.key = "API_TOKEN";
  r.version = 3;
  r.updatedAt = "2026-03-01T09:30:05Z";
  r.updatedByDeviceId = "dev-writer";
  r.secret.ciphertext = "b64:Q0lQSEVSVEVYVA==";
  r.secret.nonce = "b64:Tk9OQ0VOT05DRQ==";
  r.secret.clientSig = "U0lHTkFUVVJF";
  return r;
}

TEST(SummarizeRecord, OneLinePerKindWithoutSecrets) {
  Event event;
  event.schema = std::string(kEventSchema);
  event.action = "variable.updated";
  event.environment = "staging";
  event.key = "DB_URL";
  event.occurredAt = "2026-03-02T10:00:00Z";
  event.deviceId = "dev-a";
  event.clientSig = "U0lHTkFUVVJF";

  AccessRequestFile request;
  request.schema = std::string(kAccessRequestSchema);
  request.request.schema = std::string(kAccessRequestSchema);
  request.request.id = "req-1";
  request.request.environment = "production";
  request.request.role = "reader";
  request.request.createdAt = "2026-03-03T11:00:00Z";
  request.request.deviceId = "dev-b";

  EnvironmentKeyMetadataRecord meta;
  meta.schema = std::string(kEnvironmentKeyMetadataSchema);
  meta.environment = "production";
  meta.key = "API_TOKEN";
  meta.status = "active";
  meta.encryptedNote = EncryptedPayload{"xchacha20-poly1305", "Tk9OQ0U=", "Tk9URVRFWFQ="};
  meta.updatedAt = "2026-03-04T12:00:00Z";
  meta.deviceId = "dev-c";

  struct Case {
    std::string text;
    std::string line;
  };
  // The unreadable and unrecognised lines count the input bytes: the JSON object with the unknown
  // schema is 55 bytes long, "not json Q0lQSEVS" is 9 + 8 = 17, and "[1,2]" is 5, which is valid
  // JSON but not an object.
  const Case cases[] = {
      {fileOf(valueRecord()),
       "value production API_TOKEN v3 signed by dev-writer at 2026-03-01T09:30:05Z\n"},
      {fileOf(event),
       "event variable.updated staging DB_URL signed by dev-a at "
       "2026-03-02T10:00:00Z\n"},
      {fileOf(request),
       "access request req-1 production reader signed by dev-b at "
       "2026-03-03T11:00:00Z; pending\n"},
      {fileOf(meta),
       "key metadata production API_TOKEN active note=sealed signed by dev-c at "
       "2026-03-04T12:00:00Z\n"},
      {"{\"schema\":\"quillsafe.other.v9\",\"ciphertext\":\"Q0lQSEVS\"}",
       "unrecognised record quillsafe.other.v9 (55 bytes)\n"},
      {"not json Q0lQSEVS", "unreadable record (17 bytes)\n"},
      {"[1,2]", "unreadable record (5 bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = SummarizeRecord(c.text);
    EXPECT_EQ(got, c.line);
    // These fragments come from the secret fields set above and from the unknown record's
    // ciphertext member, so a summary that echoed any raw field would fail here.
    for (const char* secret : {"Q0lQSEVS", "Tk9O", "U0lHTkFUVVJF"})
      EXPECT_THAT(got, Not(HasSubstr(secret)));
  }
}

TEST(SummarizeRecord, ControlCharactersOfTheRecordAreCleaned) {
  ValueRecord r = valueRecord();
  // The key holds an escape byte and a newline; the expected line drops the escape byte and turns
  // the newline into a space, which keeps the summary on a single line.
  r.key = "A\x1b[31mB\nC";
  EXPECT_EQ(SummarizeRecord(fileOf(r)),
            "value production A[31mB C v3 signed by dev-writer at 2026-03-01T09:30:05Z\n");
}

}  // namespace
}  // namespace quillsafe::domain
