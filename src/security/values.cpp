/*
 * Seals and opens one variable's value. DeriveValueKeys splits a single HKDF output into an
 * encryption key and a MAC key for a project and environment context. buildSecretWithNonce
 * encrypts under associated data that names the org, project, environment and variable, adds an
 * hmac claim over the plaintext, and signs the body last. BuildSecret either checks the caller's
 * nonce or draws a random one, and both paths end in buildSecretWithNonce. DecryptSecretWithKeys
 * opens the ciphertext with associated data rebuilt from the body's own aad, then checks any
 * non-empty hmac claim.
 */
#include "security/values.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sodium.h>

#include "base/base64.h"
#include "base/quote.h"
#include "base/text.h"
#include "security/canonical.h"
#include "security/hkdf.h"
#include "security/internal/aead.h"
#include "security/internal/sealing.h"
#include "security/internal/sha256.h"
#include "security/internal/values.h"
#include "security/primitives.h"
#include "security/sealing.h"
#include "security/signing.h"

namespace quillsafe::security {

namespace {

// Prepended to the context to form the HKDF salt; changing it changes every derived key, so
// existing values would no longer open.
constexpr std::string_view kSaltPrefix = "quillsafe:";
constexpr std::string_view kContextPrefix = "quillsafe/";
constexpr std::string_view kPrefix = "b64:";
// The claims-map key that DecryptSecretWithKeys looks up when checking integrity.
constexpr std::string_view kHmacClaim = "hmac";

}  // namespace

namespace internal {

namespace {

// A 32-byte tag becomes "b64:" plus 44 base64 characters, 48 in all; both HMAC paths end here, so
// claims made either way compare equal.
std::string claimOf(const Sha256Digest& mac) {
  return std::string(kPrefix) +
         EncodeBase64({reinterpret_cast<const char*>(mac.data()), mac.size()});
}

}  // namespace

std::string hmacClaim(const SecretBytes& macKey, std::string_view plaintext) {
  return claimOf(HmacSha256(macKey.view(), plaintext));
}

std::string hmacClaimWith(const ValueKeys& keys, std::string_view plaintext) {
  // A macState not exactly kHmacSha256StatesSize bytes, such as an empty one, falls back to keying
  // from macKey; both paths give the same tag.
  if (keys.macState.size() != kHmacSha256StatesSize) return hmacClaim(keys.macKey, plaintext);
  // Keying the HMAC is two of the four blocks it hashes for a short value: the states keyed
  // once do instead.
  return claimOf(HmacSha256Keyed(keys.macState.data(), plaintext));
}

std::string secretBodySignedText(const domain::SecretBody& body) {
  // client_sig is removed so a body with an empty, stale or final signature yields the same text
  // for signer and verifier.
  domain::JSON tree = domain::ToJSON(body);
  // The tree is this function's own: the signature leaves it in place, not by a copy.
  std::vector<domain::JSON::Member>& members = tree.Members();
  members.erase(
      std::remove_if(members.begin(), members.end(),
                     [](const domain::JSON::Member& m) { return m.first == "client_sig"; }),
      members.end());
  // Sorted members and compact output make the text independent of member order in the tree.
  return SortedCompactJSON(tree);
}

Result<domain::SecretBody> buildSecretWithNonce(const BuildSecretInput& in,
                                                std::string_view nonce) {
  // Holds keys derived here only when the caller passed none; it outlives the body building
  // because keys may point into it.
  std::optional<Result<ValueKeys>> derived;
  if (in.valueKeys == nullptr) {
    derived.emplace(DeriveValueKeys(in.environmentKey, ValueContext(in.projectId, in.environment)));
    if (!*derived) return derived->Err();
  }
  const ValueKeys* keys = in.valueKeys != nullptr ? in.valueKeys : &**derived;
  // DecryptSecretWithKeys rebuilds this from body.aad, so these four values must match what is
  // stored in body.aad below or opening fails.
  const std::string aad = aadBytes(kOrganisation, in.projectId, in.environment, in.variable);
  Result<domain::EncryptedPayload> sealed =
      encryptXChaChaWithNonce(keys->encryptionKey, in.plaintext, aad, nonce);
  if (!sealed) return sealed.Err();

  domain::SecretBody body;
  body.name = std::string(in.variable);
  body.env = std::string(in.environment);
  body.ciphertext = std::string(kPrefix) + sealed->ciphertextB64;
  body.nonce = std::string(kPrefix) + sealed->nonceB64;
  body.alg = std::string(kCipherName);
  body.aad = {std::string(kOrganisation), std::string(in.projectId), std::string(in.environment),
              std::string(in.variable)};
  body.claims = std::map<std::string, std::string>{
      {std::string(kHmacClaim), hmacClaimWith(*keys, in.plaintext)}};
  // A previousVersion of 0 or less leaves if_version unset.
  if (in.previousVersion > 0) body.if_version = in.previousVersion;
  body.env_kek_version = in.keyRecord.version;
  body.env_kek_fingerprint = in.keyRecord.fingerprint;
  // Counts plaintext bytes, not characters.
  body.line_bytes = static_cast<std::int64_t>(in.plaintext.size());
  // A reason made only of white space gives no change member.
  if (std::string_view reason = TrimSpace(in.changeReason); !reason.empty()) {
    body.change = domain::ValueChangeContext{std::string(reason)};
  }
  // Signing comes last because the signed text covers every member set above; changing any of them
  // afterwards breaks client_sig.
  if (Error err = SignSecretBody(body, in.writer)) return err;
  return body;
}

}  // namespace internal

Result<ValueKeys> DeriveValueKeys(const SecretBytes& key, std::string_view context) {
  std::string salt;
  salt.reserve(kSaltPrefix.size() + context.size());
  salt.append(kSaltPrefix).append(context);
  // One 64-byte output: the first 32 bytes become the encryption key, the next 32 the MAC key.
  Result<SecretBytes> okm = HkdfSha256(key.view(), salt, "", 2 * internal::kKeySize);
  if (!okm) return okm.Err();
  ValueKeys keys{SecretBytes(okm->data(), internal::kKeySize),
                 SecretBytes(okm->data() + internal::kKeySize, internal::kKeySize)};
  // The states are keyed once here, so hmacClaimWith takes its faster path for every value these
  // keys serve.
  keys.macState = SecretBytes(internal::kHmacSha256StatesSize);
  internal::KeyHmacSha256(keys.macKey.view(), keys.macState.data());
  return keys;
}

std::string ValueContext(std::string_view projectId, std::string_view environment) {
  std::string context;
  context.reserve(kContextPrefix.size() + projectId.size() + 1 + environment.size());
  // For project "p" and environment "prod" this yields "quillsafe/p/prod".
  context.append(kContextPrefix).append(projectId).append("/").append(environment);
  return context;
}

std::string aadBytes(std::string_view org, std::string_view project, std::string_view env,
                     std::string_view name) {
  std::string out;
  // 40 leaves room for the 34 characters of fixed member names and punctuation plus what Quote
  // adds.
  out.reserve(40 + org.size() + project.size() + env.size() + name.size());
  out += "{\"org\":";
  out += Quote(org);
  out += ",\"project\":";
  out += Quote(project);
  out += ",\"env\":";
  out += Quote(env);
  out += ",\"name\":";
  out += Quote(name);
  out += '}';
  return out;
}

static_assert(kValueNonceSize == internal::kNonceSize);

Result<domain::SecretBody> BuildSecret(const BuildSecretInput& input) {
  // A supplied nonce must be exactly the cipher's size; an empty one means a random nonce is drawn
  // here.
  if (!input.nonce.empty()) {
    if (input.nonce.size() != internal::kNonceSize) return Errorf("invalid nonce size");
    return internal::buildSecretWithNonce(input, input.nonce);
  }
  Result<SecretBytes> nonce = RandomBytes(internal::kNonceSize);
  if (!nonce) return nonce.Err();
  return internal::buildSecretWithNonce(input, nonce->view());
}

// With org "quillsafe" this gives "quillsafe/<project>/<env>", the same text as ValueContext, so
// the keys used at write time are derived again.
std::string SecretContext(const domain::SecretBody& body) {
  const domain::SecretAAD& a = body.aad;
  std::string context = a.org;
  context.append("/").append(a.project).append("/").append(a.env);
  return context;
}

Result<SecretBytes> DecryptSecret(const SecretBytes& environmentKey,
                                  const domain::SecretBody& body) {
  Result<ValueKeys> keys = DeriveValueKeys(environmentKey, SecretContext(body));
  if (!keys) return keys.Err();
  return DecryptSecretWithKeys(*keys, body);
}

Result<SecretBytes> DecryptSecretWithKeys(const ValueKeys& keys, const domain::SecretBody& body) {
  const domain::SecretAAD& a = body.aad;
  Result<SecretBytes> plaintext =
      DecryptXChaCha(keys.encryptionKey, body.alg, body.nonce, body.ciphertext,
                     aadBytes(a.org, a.project, a.env, a.name));
  if (!plaintext) return plaintext.Err();
  // A body without claims, or with an empty hmac claim, passes on the AEAD check alone.
  if (body.claims) {
    if (auto it = body.claims->find(std::string(kHmacClaim));
        it != body.claims->end() && !it->second.empty()) {
      const std::string want = internal::hmacClaimWith(keys, plaintext->view());
      // Lengths are compared first because sodium_memcmp compares a fixed count from both buffers.
      if (want.size() != it->second.size() ||
          sodium_memcmp(want.data(), it->second.data(), want.size()) != 0) {
        // The opened plaintext is dropped here and its SecretBytes wipes it.
        return Errorf("integrity check failed for {}", body.name);
      }
    }
  }
  return plaintext;
}

Error SignSecretBody(domain::SecretBody& body, const domain::LocalIdentityRecord& writer) {
  // Cleared first so a failed signing leaves client_sig empty rather than stale.
  body.clientSig.clear();
  Result<std::string> signature = SignBytes(internal::secretBodySignedText(body), writer);
  if (!signature) return signature.Err();
  body.clientSig = std::move(*signature);
  return {};
}

bool VerifySecretBody(std::string_view publicKeyText, std::string_view signatureText,
                      const domain::SecretBody& body) {
  // Rebuilds the exact text SignSecretBody signed; any member changed after signing makes the
  // check false.
  return VerifyBytes(internal::secretBodySignedText(body), publicKeyText, signatureText);
}

}  // namespace quillsafe::security
