// Sealed values: one variable's value sealed under keys derived from the environment key and
// bound to the project, environment and variable name, with an HMAC claim over the plaintext
// and the writer's signature over the body's sorted compact form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/records.h"
#include "security/secret_bytes.h"

namespace quillsafe::security {

inline constexpr std::string_view kOrganisation = "quillsafe";

// The size of a value's nonce (XChaCha20-Poly1305).
inline constexpr std::size_t kValueNonceSize = 24;

// The two keys of one value context.
struct ValueKeys {
  SecretBytes encryptionKey;  // 32 bytes
  SecretBytes macKey;         // 32 bytes
  // The HMAC's states keyed with macKey (DeriveValueKeys keys them once for all the values it
  // serves); empty, the HMAC is keyed for each value.
  SecretBytes macState = {};
};

// DeriveValueKeys derives both keys from key with HKDF-SHA256, salt "quillsafe:" + context, no
// info. Contexts: "quillsafe/<project>/<environment>" for values, the same followed by
// "/key-metadata-notes" for key-metadata notes.
Result<ValueKeys> DeriveValueKeys(const SecretBytes& key, std::string_view context);

// ValueContext is the derivation context of an environment's values.
std::string ValueContext(std::string_view projectId, std::string_view environment);

// aadBytes is the associated data of a value: {"org":O,"project":P,"env":E,"name":N}, each
// text quoted with Quote, in this order, without white space.
std::string aadBytes(std::string_view org, std::string_view project, std::string_view env,
                     std::string_view name);

// What BuildSecret seals. It borrows everything: the caller keeps the plaintext and the
// environment key in SecretBytes for the duration of the call.
struct BuildSecretInput {
  std::string_view projectId;
  std::string_view environment;
  std::string_view variable;
  std::string_view plaintext;
  std::string_view changeReason;  // trimmed here; empty gives no change member
  const SecretBytes& environmentKey;
  const domain::EnvironmentKeyRecord& keyRecord;
  const domain::LocalIdentityRecord& writer;
  std::int64_t previousVersion = 0;  // 0 when there is none
  // The keys of ValueContext(projectId, environment) when the caller derived them already for
  // many values; derived here when null.
  const ValueKeys* valueKeys = nullptr;
  // A fresh random nonce of kValueNonceSize bytes that the caller drew with others in one
  // call, or empty: drawn here.
  std::string_view nonce = {};
};

// BuildSecret seals and signs one value body.
Result<domain::SecretBody> BuildSecret(const BuildSecretInput& input);

// DecryptSecret opens a body with the environment key, deriving the keys and associated data
// from the body's own aad (the caller checks that it names the record's own place), and checks
// a non-empty hmac claim ("integrity check failed for %s" with the body's name).
Result<SecretBytes> DecryptSecret(const SecretBytes& environmentKey,
                                  const domain::SecretBody& body);

// SecretContext is the derivation context a body's own aad names ("<org>/<project>/<env>"),
// and DecryptSecretWithKeys is DecryptSecret with the keys of that context already derived,
// so that a reader of many values of one environment derives them once.
std::string SecretContext(const domain::SecretBody& body);
Result<SecretBytes> DecryptSecretWithKeys(const ValueKeys& keys, const domain::SecretBody& body);

// SignSecretBody signs the sorted compact form of the body without client_sig and stores the
// base64 signature in its client_sig. No device_id is added: the enclosing value record names
// the writer.
Error SignSecretBody(domain::SecretBody& body, const domain::LocalIdentityRecord& writer);

// VerifySecretBody checks signatureText over the body's sorted compact form without client_sig;
// any failure is false.
bool VerifySecretBody(std::string_view publicKeyText, std::string_view signatureText,
                      const domain::SecretBody& body);

}  // namespace quillsafe::security
