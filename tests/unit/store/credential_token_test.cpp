// Automation-credential tokens: the text round trip, every refusal in its order, and the
// variable that selects a token.
#include "store/credential_token.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "domain/records.h"
#include "security/identities.h"
#include "testing/temp_dir.h"
#include "unit/store/fixture.h"

namespace quillsafe::store {
namespace {

using testfixture::kProjectId;

// Builds a valid token around a fresh identity; each call makes a new identity, so every case
// starts from unedited keys.
AutomationCredentialToken validToken() {
  Result<security::NewIdentity> made =
      security::NewDeviceIdentity(kProjectId, "deploy bot", "quillsafe-automation:access");
  // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(made.Ok());
  AutomationCredentialToken token;
  token.schema = std::string(kCredentialTokenSchema);
  token.version = 1;
  token.projectId = kProjectId;
  token.projectName = "scratch";
  token.name = "deploy bot";
  token.kind = "access";
  token.deviceId = made->identity.deviceId;
  token.createdAt = made->identity.createdAt;
  token.permissions = {{"production", "reader"}, {"staging", "writer"}};
  token.identity = made->identity;
  // Non-empty trust fields, so the JSON comparison after the round trip covers them too.
  token.identity.trustedPolicySigners = {"dev_00000000000000000000000000000001"};
  token.identity.trustedPolicyVersion = 4;
  return token;
}

TEST(CredentialToken, RoundTripsTheIdentity) {
  AutomationCredentialToken token = validToken();
  std::string text = encodeAutomationCredentialToken(token);
  // The prefix is 21 characters long, which is why substr(21) below takes the encoded body.
  ASSERT_TRUE(text.starts_with("quillsafe_credential_"));
  // Unpadded base64url: no padding, no characters of the standard alphabet's tail.
  EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
  // The decoded body is JSON that starts with the schema and version members in that order.
  Result<std::string> body = DecodeBase64URLNoPad(text.substr(21));
  ASSERT_TRUE(body.Ok());
  EXPECT_TRUE(body->starts_with(R"({"schema":"quillsafe.automation-credential.v1","version":1,)"))
      << *body;

  Result<domain::LocalIdentityRecord> got = parseAutomationCredentialIdentity(text, kProjectId);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  // Compared through ToJSON, so every field of the identity, keys and trust fields included, must
  // survive the round trip.
  EXPECT_EQ(domain::ToJSON(*got), domain::ToJSON(token.identity));
}

// Each case makes one edit to a valid token and expects one message, so the list shows which check
// fires for each field, in the order the parser runs them.
TEST(CredentialToken, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void(AutomationCredentialToken&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"schema", [](auto& t) { t.schema = "quillsafe.automation-credential.v2"; },
       "QUILLSAFE_CI_TOKEN has unsupported schema \"quillsafe.automation-credential.v2\""},
      {"version", [](auto& t) { t.version = 2; }, "QUILLSAFE_CI_TOKEN has unsupported version 2"},
      {"project",
       [](auto& t) {
         // Both project ids are changed, and the message shows the token's own project check is
         // reported before the identity's.
         t.projectId = "other";
         t.identity.projectId = "other";
       },
       "QUILLSAFE_CI_TOKEN project id does not match this project"},
      {"identity schema", [](auto& t) { t.identity.schema = "quillsafe.local-identity.v2"; },
       "QUILLSAFE_CI_TOKEN contains an unsupported identity schema"},
      {"identity project", [](auto& t) { t.identity.projectId = "other"; },
       "QUILLSAFE_CI_TOKEN identity project id does not match this project"},
      {"identity device", [](auto& t) { t.identity.deviceId.clear(); },
       "QUILLSAFE_CI_TOKEN identity device id is required"},
      {"device mismatch", [](auto& t) { t.deviceId = "dev_00000000000000000000000000000002"; },
       "QUILLSAFE_CI_TOKEN device id does not match its identity"},
      {"signing key", [](auto& t) { t.identity.signingPrivateKeyB64.clear(); },
       "QUILLSAFE_CI_TOKEN is missing private key material"},
      {"encryption key", [](auto& t) { t.identity.encryptionPrivateKeyB64.clear(); },
       "QUILLSAFE_CI_TOKEN is missing private key material"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutomationCredentialToken token = validToken();
    c.edit(token);
    Result<domain::LocalIdentityRecord> got =
        parseAutomationCredentialIdentity(encodeAutomationCredentialToken(token), kProjectId);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Err().Message(), c.message);
  }
  // An empty token device id is no mismatch.
  AutomationCredentialToken token = validToken();
  token.deviceId.clear();
  EXPECT_TRUE(
      parseAutomationCredentialIdentity(encodeAutomationCredentialToken(token), kProjectId).Ok());
}

// Texts that fail before any field check: a wrong or empty prefix, base64 that is padded or has a
// character outside the alphabet (reported with the byte position), JSON that is not an object,
// and a member of the wrong type.
TEST(CredentialToken, MalformedTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "QUILLSAFE_CI_TOKEN has an invalid prefix"},
      {"quillsafe_token_abc", "QUILLSAFE_CI_TOKEN has an invalid prefix"},
      {"quillsafe_credential_e30=",
       "decode QUILLSAFE_CI_TOKEN: illegal base64 data at input byte 3"},
      {"quillsafe_credential_***",
       "decode QUILLSAFE_CI_TOKEN: illegal base64 data at input byte 0"},
      {"quillsafe_credential_" + EncodeBase64URLNoPad("[1]"),
       "parse QUILLSAFE_CI_TOKEN: expected object, got array"},
      {"quillsafe_credential_" + EncodeBase64URLNoPad(R"({"version":"1"})"),
       "parse QUILLSAFE_CI_TOKEN: member \"version\": expected 64-bit integer, got string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<domain::LocalIdentityRecord> got = parseAutomationCredentialIdentity(c.text, kProjectId);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Err().Message(), c.message);
  }
}

// A token cut off inside its private signing key must fail as invalid JSON without the key text
// appearing in the error.
TEST(CredentialToken, ParseErrorsNeverShowKeyMaterial) {
  AutomationCredentialToken token = validToken();
  std::string text = encodeAutomationCredentialToken(token);
  Result<std::string> body = DecodeBase64URLNoPad(text.substr(21));
  ASSERT_TRUE(body.Ok());
  // Cut the JSON inside the private signing key, as a truncated CI secret would be.
  const std::string& key = token.identity.signingPrivateKeyB64;
  std::size_t at = body->find(key);
  ASSERT_NE(at, std::string::npos);
  // For a key of length n the cut keeps the first n/2 characters of the key, so the JSON string is
  // left unterminated.
  std::string cut = body->substr(0, at + key.size() / 2);
  Result<domain::LocalIdentityRecord> got = parseAutomationCredentialIdentity(
      "quillsafe_credential_" + EncodeBase64URLNoPad(cut), kProjectId);
  ASSERT_FALSE(got.Ok());
  EXPECT_TRUE(got.Err().Message().starts_with("parse QUILLSAFE_CI_TOKEN: invalid JSON"))
      << got.Err().Message();
  // The first eight characters of the key lie in the kept half, so finding them in the message
  // would mean key material leaked.
  EXPECT_EQ(got.Err().Message().find(key.substr(0, 8)), std::string::npos) << got.Err().Message();
}

// ScopedEnv sets or unsets the variable for its block only; unset and whitespace-only values both
// mean no token, an ok result with no identity.
TEST(CredentialToken, VariableSelectsTheToken) {
  {
    testutil::ScopedEnv unset("QUILLSAFE_CI_TOKEN", std::nullopt);
    Result<std::optional<domain::LocalIdentityRecord>> got =
        loadAutomationCredentialIdentity(kProjectId);
    ASSERT_TRUE(got.Ok());
    EXPECT_FALSE(got->has_value());
  }
  {
    testutil::ScopedEnv blank("QUILLSAFE_CI_TOKEN", " \t\n");
    Result<std::optional<domain::LocalIdentityRecord>> got =
        loadAutomationCredentialIdentity(kProjectId);
    ASSERT_TRUE(got.Ok());
    EXPECT_FALSE(got->has_value());
  }
  {
    AutomationCredentialToken token = validToken();
    // Leading spaces before the token are accepted, so the value is trimmed before it is parsed.
    testutil::ScopedEnv set("QUILLSAFE_CI_TOKEN", "  " + encodeAutomationCredentialToken(token));
    Result<std::optional<domain::LocalIdentityRecord>> got =
        loadAutomationCredentialIdentity(kProjectId);
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->deviceId, token.identity.deviceId);
  }
}

}  // namespace
}  // namespace quillsafe::store
