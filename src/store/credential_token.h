// Automation-credential tokens: a device identity, private keys included, carried in one opaque
// text in QUILLSAFE_CI_TOKEN so that a CI job or agent needs no identity store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/json.h"
#include "domain/records.h"

namespace quillsafe::store {

inline constexpr std::string_view kCredentialTokenSchema = "quillsafe.automation-credential.v1";
inline constexpr std::string_view kCredentialTokenPrefix = "quillsafe_credential_";

// One environment a credential may use, as "reader" or "writer".
struct AutomationCredentialGrant {
  std::string environmentName;
  std::string role;
};

// The record inside a token.
struct AutomationCredentialToken {
  std::string schema;
  std::int64_t version = 0;
  std::string projectId;
  std::string projectName;
  std::string name;
  std::string kind;
  std::string deviceId;
  std::string createdAt;
  std::vector<AutomationCredentialGrant> permissions;
  domain::LocalIdentityRecord identity;
};

domain::JSON ToJSON(const AutomationCredentialGrant& grant);
domain::JSON ToJSON(const AutomationCredentialToken& token);

// encodeAutomationCredentialToken is the token text: the prefix and the unpadded base64url of
// the record's compact JSON. The text is a secret.
std::string encodeAutomationCredentialToken(const AutomationCredentialToken& token);

// parseAutomationCredentialIdentity checks a token for the project and returns the identity it
// carries. Messages name QUILLSAFE_CI_TOKEN and never contain key material.
Result<domain::LocalIdentityRecord> parseAutomationCredentialIdentity(std::string_view token,
                                                                      std::string_view projectId);

// loadAutomationCredentialIdentity reads QUILLSAFE_CI_TOKEN (trimmed): nothing when it is
// blank, else the parsed identity or the parse error.
Result<std::optional<domain::LocalIdentityRecord>> loadAutomationCredentialIdentity(
    std::string_view projectId);

}  // namespace quillsafe::store
