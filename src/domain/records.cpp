/*
 * Codecs for the project's records. Each record type has a ToJSON that builds a JSON object member
 * by member, and a Decode that reads the same names back through one chained ObjectReader. Objects
 * keep insertion order and the indented writer emits tree order, so the order of the Add calls in
 * each ToJSON is the member order of the written file. Nested records are built by their own
 * ToJSON and read by handing the inner struct to Read. Types that can hold a number annotation
 * return Result<JSON>, because a non-finite number cannot be written and fails the whole
 * conversion.
 */
#include "domain/records.h"

#include <cmath>
#include <string>
#include <utility>

namespace quillsafe::domain {

namespace {

// Shorthand for Empty::Omit, passed to the Add helpers for the members marked this way in each
// table below. Members without it use each helper's default Empty mode.
constexpr Empty kOmit = Empty::Omit;

// finish turns a reader's outcome into the Decode result.
Error finish(const ObjectReader& r) {
  // Each Read in a chain returns the same reader, so a whole table is read in one expression.
  // Whatever error the reader recorded along the way becomes the Decode result.
  return r.Err();
}

}  // namespace

// ---- Devices ----

JSON ToJSON(const PublicKeyRecord& r) {
  JSON o = JSON::Object();
  // The same three-member object is used as both signingKey and encryptionKey of a DeviceRecord.
  AddText(o, "alg", r.alg);
  AddText(o, "publicKey", r.publicKey);
  AddText(o, "fingerprint", r.fingerprint);
  return o;
}

Error Decode(const JSON& value, PublicKeyRecord& out) {
  ObjectReader r(value);
  // Decode reads the names that ToJSON writes. Renaming a member means changing both tables, or a
  // file written by one will not fill that field in the other.
  r.Read("alg", out.alg).Read("publicKey", out.publicKey).Read("fingerprint", out.fingerprint);
  return finish(r);
}

JSON ToJSON(const DeviceRecord& r) {
  JSON o = JSON::Object();
  // Both key objects are added whole after createdAt, and only name and platform among the
  // described device's members take kOmit.
  AddText(o, "schema", r.schema);
  AddText(o, "id", r.id);
  AddText(o, "name", r.name, kOmit);
  AddText(o, "platform", r.platform, kOmit);
  AddText(o, "status", r.status);
  AddText(o, "createdAt", r.createdAt);
  o.Add("signingKey", ToJSON(r.signingKey));
  o.Add("encryptionKey", ToJSON(r.encryptionKey));
  // id is the device the record describes. device_id and client_sig are the signer pair, and
  // device_id is what SummarizeRecord reports as "signed by".
  AddText(o, "device_id", r.deviceId, kOmit);
  AddText(o, "client_sig", r.clientSig, kOmit);
  return o;
}

Error Decode(const JSON& value, DeviceRecord& out) {
  ObjectReader r(value);
  r.Read("schema", out.schema)
      .Read("id", out.id)
      .Read("name", out.name)
      .Read("platform", out.platform)
      .Read("status", out.status)
      .Read("createdAt", out.createdAt)
      .Read("signingKey", out.signingKey)
      .Read("encryptionKey", out.encryptionKey)
      .Read("device_id", out.deviceId)
      .Read("client_sig", out.clientSig);
  return finish(r);
}

// ---- Policy ----

JSON ToJSON(const EnvironmentPolicy& r) {
  JSON o = JSON::Object();
  // Three lists, one per role name, and none of them takes kOmit.
  AddList(o, "readers", r.readers);
  AddList(o, "writers", r.writers);
  AddList(o, "grantors", r.grantors);
  return o;
}

Error Decode(const JSON& value, EnvironmentPolicy& out) {
  ObjectReader r(value);
  r.Read("readers", out.readers).Read("writers", out.writers).Read("grantors", out.grantors);
  return finish(r);
}

JSON ToJSON(const DeviceRevocation& r) {
  JSON o = JSON::Object();
  // Here deviceId names the revoked device in camelCase. revokedByDeviceId names who revoked it,
  // and there is no snake_case signer pair.
  AddText(o, "deviceId", r.deviceId);
  AddText(o, "revokedAt", r.revokedAt);
  AddText(o, "revokedByDeviceId", r.revokedByDeviceId);
  return o;
}

Error Decode(const JSON& value, DeviceRevocation& out) {
  ObjectReader r(value);
  r.Read("deviceId", out.deviceId)
      .Read("revokedAt", out.revokedAt)
      .Read("revokedByDeviceId", out.revokedByDeviceId);
  return finish(r);
}

JSON ToJSON(const Policy& r) {
  JSON o = JSON::Object();
  AddText(o, "schema", r.schema);
  AddText(o, "projectId", r.projectId);
  // version is an integer member, which the summary prints as "v{}". owners and environments are
  // added without kOmit, and revoked takes it.
  AddInt(o, "version", r.version);
  AddText(o, "updatedAt", r.updatedAt);
  AddList(o, "owners", r.owners);
  AddMap(o, "environments", r.environments);
  AddMap(o, "revoked", r.revoked, kOmit);
  AddText(o, "device_id", r.deviceId, kOmit);
  AddText(o, "client_sig", r.clientSig, kOmit);
  return o;
}

Error Decode(const JSON& value, Policy& out) {
  ObjectReader r(value);
  r.Read("schema", out.schema)
      .Read("projectId", out.projectId)
      .Read("version", out.version)
      .Read("updatedAt", out.updatedAt)
      .Read("owners", out.owners)
      .Read("environments", out.environments)
      .Read("revoked", out.revoked)
      .Read("device_id", out.deviceId)
      .Read("client_sig", out.clientSig);
  return finish(r);
}

// ---- Environment keys and grants ----

JSON ToJSON(const EncryptedPayload& r) {
  JSON o = JSON::Object();
  // Reused for the environment key's encryptedKey, a value's encryptedValue and the optional
  // encryptedNote members.
  AddText(o, "alg", r.alg);
  AddText(o, "nonceB64", r.nonceB64);
  AddText(o, "ciphertextB64", r.ciphertextB64);
  return o;
}

Error Decode(const JSON& value, EncryptedPayload& out) {
  ObjectReader r(value);
  r.Read("alg", out.alg).Read("nonceB64", out.nonceB64).Read("ciphertextB64", out.ciphertextB64);
  return finish(r);
}

JSON ToJSON(const EnvironmentKeyRecord& r) {
  JSON o = JSON::Object();
  AddText(o, "schema", r.schema);
  AddText(o, "projectId", r.projectId);
  AddText(o, "environment", r.environment);
  AddInt(o, "version", r.version);
  // fingerprint and version sit beside the nested encryptedKey. The summary prints both, and the
  // signer it shows is createdByDeviceId, since this record has no device_id.
  AddText(o, "fingerprint", r.fingerprint);
  o.Add("encryptedKey", ToJSON(r.encryptedKey));
  AddText(o, "createdByDeviceId", r.createdByDeviceId);
  AddText(o, "createdAt", r.createdAt);
  AddText(o, "updatedAt", r.updatedAt);
  return o;
}

Error Decode(const JSON& value, EnvironmentKeyRecord& out) {
  ObjectReader r(value);
  r.Read("schema", out.schema)
      .Read("projectId", out.projectId)
      .Read("environment", out.environment)
      .Read("version", out.version)
      .Read("fingerprint", out.fingerprint)
      .Read("encryptedKey", out.encryptedKey)
      .Read("createdByDeviceId", out.createdByDeviceId)
      .Read("createdAt", out.createdAt)
      .Read("updatedAt", out.updatedAt);
  return finish(r);
}

JSON ToJSON(const EnvelopeJSON& r) {
  JSON o = JSON::Object();
  // Member names here are snake_case, and version is written as text through AddText, unlike the
  // integer versions of the store records. alg, meta, aad_b64, sender_kid and signature_b64 take
  // kOmit.
  AddText(o, "id", r.id);
  AddText(o, "version", r.version);
  AddText(o, "alg", r.alg, kOmit);
  AddText(o, "to_device_public_key", r.to_device_public_key);
  AddText(o, "from_ephemeral_public_key", r.from_ephemeral_public_key);
  AddText(o, "nonce_b64", r.nonce_b64);
  AddText(o, "ciphertext_b64", r.ciphertext_b64);
  AddText(o, "created_at", r.created_at);
  AddMap(o, "meta", r.meta, kOmit);
  AddText(o, "aad_b64", r.aad_b64, kOmit);
  AddText(o, "sender_kid", r.sender_kid, kOmit);
  AddText(o, "signature_b64", r.signature_b64, kOmit);
  return o;
}

Error Decode(const JSON& value, EnvelopeJSON& out) {
  ObjectReader r(value);
  r.Read("id", out.id)
      .Read("version", out.version)
      .Read("alg", out.alg)
      .Read("to_device_public_key", out.to_device_public_key)
      .Read("from_ephemeral_public_key", out.from_ephemeral_public_key)
      .Read("nonce_b64", out.nonce_b64)
      .Read("ciphertext_b64", out.ciphertext_b64)
      .Read("created_at", out.created_at)
      .Read("meta", out.meta)
      .Read("aad_b64", out.aad_b64)
      .Read("sender_kid", out.sender_kid)
      .Read("signature_b64", out.signature_b64);
  return finish(r);
}

JSON ToJSON(const AccessGrantRecord& r) {
  JSON o = JSON::Object();
  AddText(o, "schema", r.schema);
  AddText(o, "projectId", r.projectId);
  AddText(o, "environment", r.environment);
  // The member named "deviceId" holds the grantee, while "device_id" holds the signer. Swapping
  // granteeDeviceId and deviceId here would swap the two roles in every written grant.
  AddText(o, "deviceId", r.granteeDeviceId);
  AddText(o, "grantedByDeviceId", r.grantedByDeviceId);
  AddText(o, "grantedAt", r.grantedAt);
  // The summary prints envKeyVersion as "key v{}". The envelope is nested whole just after the
  // fingerprint.
  AddInt(o, "envKeyVersion", r.envKeyVersion);
  AddText(o, "envKeyFingerprint", r.envKeyFingerprint);
  o.Add("envelope", ToJSON(r.envelope));
  AddText(o, "device_id", r.deviceId, kOmit);
  AddText(o, "client_sig", r.clientSig, kOmit);
  return o;
}

Error Decode(const JSON& value, AccessGrantRecord& out) {
  ObjectReader r(value);
  // Decode keeps the same mapping: "deviceId" fills granteeDeviceId and "device_id" fills
  // deviceId.
  r.Read("schema", out.schema)
      .Read("projectId", out.projectId)
      .Read("environment", out.environment)
      .Read("deviceId", out.granteeDeviceId)
      .Read("grantedByDeviceId", out.grantedByDeviceId)
      .Read("grantedAt", out.grantedAt)
      .Read("envKeyVersion", out.envKeyVersion)
      .Read("envKeyFingerprint", out.envKeyFingerprint)
      .Read("envelope", out.envelope)
      .Read("device_id", out.deviceId)
      .Read("client_sig", out.clientSig);
  return finish(r);
}

// ---- Values ----

JSON ToJSON(const SecretAAD& r) {
  JSON o = JSON::Object();
  // No member takes kOmit, and the object is nested as "aad" inside SecretBody.
  AddText(o, "org", r.org);
  AddText(o, "project", r.project);
  AddText(o, "env", r.env);
  AddText(o, "name", r.name);
  return o;
}

Error Decode(const JSON& value, SecretAAD& out) {
  ObjectReader r(value);
  r.Read("org", out.org).Read("project", out.project).Read("env", out.env).Read("name", out.name);
  return finish(r);
}

JSON ToJSON(const ValueChangeContext& r) {
  JSON o = JSON::Object();
  // reason is the only member and takes kOmit. SecretBody adds this object only when change is
  // set.
  AddText(o, "reason", r.reason, kOmit);
  return o;
}

Error Decode(const JSON& value, ValueChangeContext& out) {
  ObjectReader r(value);
  r.Read("reason", out.reason);
  return finish(r);
}

JSON ToJSON(const SecretBody& r) {
  // aad and claims are always added. if_version, env_kek_version, env_kek_fingerprint and
  // line_bytes take kOmit, and change is added only when present.
  JSON o = JSON::Object();
  AddText(o, "name", r.name);
  AddText(o, "env", r.env);
  AddText(o, "ciphertext", r.ciphertext);
  AddText(o, "nonce", r.nonce);
  AddText(o, "alg", r.alg);
  o.Add("aad", ToJSON(r.aad));
  AddMap(o, "claims", r.claims);
  AddInt(o, "if_version", r.if_version, kOmit);
  AddInt(o, "env_kek_version", r.env_kek_version, kOmit);
  AddText(o, "env_kek_fingerprint", r.env_kek_fingerprint, kOmit);
  AddInt(o, "line_bytes", r.line_bytes, kOmit);
  if (r.change) o.Add("change", ToJSON(*r.change));
  // This body carries client_sig but no device_id member.
  AddText(o, "client_sig", r.clientSig, kOmit);
  return o;
}

Error Decode(const JSON& value, SecretBody& out) {
  ObjectReader r(value);
  r.Read("name", out.name)
      .Read("env", out.env)
      .Read("ciphertext", out.ciphertext)
      .Read("nonce", out.nonce)
      .Read("alg", out.alg)
      .Read("aad", out.aad)
      .Read("claims", out.claims)
      .Read("if_version", out.if_version)
      .Read("env_kek_version", out.env_kek_version)
      .Read("env_kek_fingerprint", out.env_kek_fingerprint)
      .Read("line_bytes", out.line_bytes)
      .Read("change", out.change)
      .Read("client_sig", out.clientSig);
  return finish(r);
}

JSON ToJSON(const ValueRecord& r) {
  // The secret body is nested whole under "secret" and the value's ciphertext under
  // "encryptedValue". encryptedNote appears only when set, and the record itself has no device_id
  // or client_sig.
  JSON o = JSON::Object();
  AddText(o, "schema", r.schema);
  AddText(o, "projectId", r.projectId);
  AddText(o, "environment", r.environment);
  AddText(o, "key", r.key);
  AddInt(o, "version", r.version);
  AddText(o, "updatedAt", r.updatedAt);
  AddText(o, "updatedByDeviceId", r.updatedByDeviceId);
  o.Add("secret", ToJSON(r.secret));
  AddText(o, "keyHash", r.keyHash, kOmit);
  o.Add("encryptedValue", ToJSON(r.encryptedValue));
  if (r.encryptedNote) o.Add("encryptedNote", ToJSON(*r.encryptedNote));
  AddBool(o, "sensitive", r.sensitive, kOmit);
  AddText(o, "createdByDeviceId", r.createdByDeviceId, kOmit);
  AddText(o, "createdAt", r.createdAt);
  return o;
}

Error Decode(const JSON& value, ValueRecord& out) {
  ObjectReader r(value);
  r.Read("schema", out.schema)
      .Read("projectId", out.projectId)
      .Read("environment", out.environment)
      .Read("key", out.key)
      .Read("version", out.version)
      .Read("updatedAt", out.updatedAt)
      .Read("updatedByDeviceId", out.updatedByDeviceId)
      .Read("secret", out.secret)
      .Read("keyHash", out.keyHash)
      .Read("encryptedValue", out.encryptedValue)
      .Read("encryptedNote", out.encryptedNote)
      .Read("sensitive", out.sensitive)
      .Read("createdByDeviceId", out.createdByDeviceId)
      .Read("createdAt", out.createdAt);
  return finish(r);
}

// ---- Key metadata ----

Result<JSON> ToJSON(const KeyAnnotationValue& r) {
  JSON o = JSON::Object();
  // type is always added. Each of string, number and bool is added only when its optional holds a
  // value.
  AddText(o, "type", r.type);
  if (r.stringValue) o.Add("string", JSON::String(*r.stringValue));
  if (r.numberValue) {
    // FormatFloat gives the empty text for NaN or infinity, which would make a number member with
    // no text, so conversion fails here first. Finite values get ECMAScript digits, so 0.1 gives
    // "0.1", 1e21 gives "1e+21" and -0.0 gives "0".
    if (!std::isfinite(*r.numberValue)) return Errorf("number annotation value must be finite");
    o.Add("number", JSON::Number(FormatFloat(*r.numberValue)));
  }
  if (r.boolValue) o.Add("bool", JSON::Bool(*r.boolValue));
  return o;
}

Error Decode(const JSON& value, KeyAnnotationValue& out) {
  ObjectReader r(value);
  r.Read("type", out.type)
      .Read("string", out.stringValue)
      .Read("number", out.numberValue)
      .Read("bool", out.boolValue);
  return finish(r);
}

Result<JSON> ToJSON(const KeyAnnotations& r) {
  JSON o = JSON::Object();
  // Members follow r's iteration order. The first annotation that fails stops the loop, and its
  // error is wrapped with that annotation's name, so a NaN under "port" fails naming "port".
  for (const auto& [name, annotation] : r) {
    Result<JSON> item = ToJSON(annotation);
    if (!item) return Wrapf(item.Err(), "annotation \"{}\"", name);
    o.Add(name, std::move(*item));
  }
  return o;
}

Result<JSON> ToJSON(const EnvironmentKeyMetadataRecord& r) {
  JSON o = JSON::Object();
  AddText(o, "schema", r.schema);
  AddText(o, "projectId", r.projectId);
  AddText(o, "environment", r.environment);
  AddText(o, "key", r.key);
  AddText(o, "status", r.status);
  AddInt(o, "position", r.position, kOmit);
  // Annotations are added only when there is at least one. An error from any of them fails the
  // whole record rather than dropping that member.
  if (!r.annotations.empty()) {
    Result<JSON> annotations = ToJSON(r.annotations);
    if (!annotations) return annotations.Err();
    o.Add("annotations", std::move(*annotations));
  }
  if (r.encryptedNote) o.Add("encryptedNote", ToJSON(*r.encryptedNote));
  // position and each member after encryptedNote take kOmit, while schema, projectId, environment,
  // key and status do not.
  AddText(o, "createdByDeviceId", r.createdByDeviceId, kOmit);
  AddText(o, "createdAt", r.createdAt, kOmit);
  AddText(o, "updatedByDeviceId", r.updatedByDeviceId, kOmit);
  AddText(o, "updatedAt", r.updatedAt, kOmit);
  AddText(o, "device_id", r.deviceId, kOmit);
  AddText(o, "client_sig", r.clientSig, kOmit);
  return o;
}

Error Decode(const JSON& value, EnvironmentKeyMetadataRecord& out) {
  ObjectReader r(value);
  r.Read("schema", out.schema)
      .Read("projectId", out.projectId)
      .Read("environment", out.environment)
      .Read("key", out.key)
      .Read("status", out.status)
      .Read("position", out.position)
      .Read("annotations", out.annotations)
      .Read("encryptedNote", out.encryptedNote)
      .Read("createdByDeviceId", out.createdByDeviceId)
      .Read("createdAt", out.createdAt)
      .Read("updatedByDeviceId", out.updatedByDeviceId)
      .Read("updatedAt", out.updatedAt)
      .Read("device_id", out.deviceId)
      .Read("client_sig", out.clientSig);
  return finish(r);
}

// ---- Events ----

JSON ToJSON(const Event& r) {
  JSON o = JSON::Object();
  AddText(o, "schema", r.schema);
  // Only schema, action, projectId and occurredAt lack kOmit. The acting device goes out as
  // "deviceId" from actorDeviceId and the signer as "device_id".
  AddText(o, "action", r.action);
  AddText(o, "projectId", r.projectId);
  AddText(o, "environment", r.environment, kOmit);
  AddText(o, "key", r.key, kOmit);
  AddText(o, "deviceId", r.actorDeviceId, kOmit);
  AddText(o, "gitHead", r.gitHead, kOmit);
  AddText(o, "occurredAt", r.occurredAt);
  AddMap(o, "details", r.details, kOmit);
  AddText(o, "device_id", r.deviceId, kOmit);
  AddText(o, "client_sig", r.clientSig, kOmit);
  return o;
}

Error Decode(const JSON& value, Event& out) {
  ObjectReader r(value);
  r.Read("schema", out.schema)
      .Read("action", out.action)
      .Read("projectId", out.projectId)
      .Read("environment", out.environment)
      .Read("key", out.key)
      .Read("deviceId", out.actorDeviceId)
      .Read("gitHead", out.gitHead)
      .Read("occurredAt", out.occurredAt)
      .Read("details", out.details)
      .Read("device_id", out.deviceId)
      .Read("client_sig", out.clientSig);
  return finish(r);
}

// ---- Access requests ----

JSON ToJSON(const AccessRequest& r) {
  JSON o = JSON::Object();
  AddText(o, "schema", r.schema);
  AddText(o, "projectId", r.projectId);
  AddText(o, "id", r.id);
  // "deviceId" carries the requester and "device_id" the signer. reason, device_id and client_sig
  // take kOmit.
  AddText(o, "deviceId", r.requesterDeviceId);
  AddText(o, "environment", r.environment);
  AddText(o, "role", r.role);
  AddText(o, "reason", r.reason, kOmit);
  AddText(o, "createdAt", r.createdAt);
  AddText(o, "device_id", r.deviceId, kOmit);
  AddText(o, "client_sig", r.clientSig, kOmit);
  return o;
}

Error Decode(const JSON& value, AccessRequest& out) {
  ObjectReader r(value);
  r.Read("schema", out.schema)
      .Read("projectId", out.projectId)
      .Read("id", out.id)
      .Read("deviceId", out.requesterDeviceId)
      .Read("environment", out.environment)
      .Read("role", out.role)
      .Read("reason", out.reason)
      .Read("createdAt", out.createdAt)
      .Read("device_id", out.deviceId)
      .Read("client_sig", out.clientSig);
  return finish(r);
}

JSON ToJSON(const AccessRequestReview& r) {
  JSON o = JSON::Object();
  // The review has its own schema, projectId, device_id and client_sig, separate from those of the
  // request it sits beside.
  AddText(o, "schema", r.schema);
  AddText(o, "projectId", r.projectId);
  AddText(o, "requestId", r.requestId);
  AddText(o, "status", r.status);
  AddText(o, "reviewedByDeviceId", r.reviewedByDeviceId);
  AddText(o, "reviewedAt", r.reviewedAt);
  AddText(o, "reason", r.reason, kOmit);
  AddText(o, "device_id", r.deviceId, kOmit);
  AddText(o, "client_sig", r.clientSig, kOmit);
  return o;
}

Error Decode(const JSON& value, AccessRequestReview& out) {
  ObjectReader r(value);
  r.Read("schema", out.schema)
      .Read("projectId", out.projectId)
      .Read("requestId", out.requestId)
      .Read("status", out.status)
      .Read("reviewedByDeviceId", out.reviewedByDeviceId)
      .Read("reviewedAt", out.reviewedAt)
      .Read("reason", out.reason)
      .Read("device_id", out.deviceId)
      .Read("client_sig", out.clientSig);
  return finish(r);
}

JSON ToJSON(const AccessRequestFile& r) {
  JSON o = JSON::Object();
  // A file wraps one request and at most one review. review is added only when set, which the
  // summary reports as "pending".
  AddText(o, "schema", r.schema);
  AddText(o, "projectId", r.projectId);
  o.Add("request", ToJSON(r.request));
  if (r.review) o.Add("review", ToJSON(*r.review));
  return o;
}

Error Decode(const JSON& value, AccessRequestFile& out) {
  ObjectReader r(value);
  r.Read("schema", out.schema)
      .Read("projectId", out.projectId)
      .Read("request", out.request)
      .Read("review", out.review);
  return finish(r);
}

// ---- Suppressions ----

JSON ToJSON(const SuppressionRecord& r) {
  JSON o = JSON::Object();
  // schema, projectId, id, code, createdByDeviceId and createdAt are added without kOmit, and
  // every other member takes it.
  AddText(o, "schema", r.schema);
  AddText(o, "projectId", r.projectId);
  AddText(o, "id", r.id);
  AddText(o, "source", r.source, kOmit);
  AddText(o, "code", r.code);
  AddText(o, "environment", r.environment, kOmit);
  AddText(o, "key", r.key, kOmit);
  AddText(o, "path", r.path, kOmit);
  AddInt(o, "line", r.line, kOmit);
  AddInt(o, "column", r.column, kOmit);
  AddText(o, "kind", r.kind, kOmit);
  AddText(o, "fingerprint", r.fingerprint, kOmit);
  AddText(o, "reason", r.reason, kOmit);
  AddText(o, "createdByDeviceId", r.createdByDeviceId);
  AddText(o, "createdAt", r.createdAt);
  AddText(o, "expiresAt", r.expiresAt, kOmit);
  AddText(o, "device_id", r.deviceId, kOmit);
  AddText(o, "client_sig", r.clientSig, kOmit);
  return o;
}

Error Decode(const JSON& value, SuppressionRecord& out) {
  ObjectReader r(value);
  r.Read("schema", out.schema)
      .Read("projectId", out.projectId)
      .Read("id", out.id)
      .Read("source", out.source)
      .Read("code", out.code)
      .Read("environment", out.environment)
      .Read("key", out.key)
      .Read("path", out.path)
      .Read("line", out.line)
      .Read("column", out.column)
      .Read("kind", out.kind)
      .Read("fingerprint", out.fingerprint)
      .Read("reason", out.reason)
      .Read("createdByDeviceId", out.createdByDeviceId)
      .Read("createdAt", out.createdAt)
      .Read("expiresAt", out.expiresAt)
      .Read("device_id", out.deviceId)
      .Read("client_sig", out.clientSig);
  return finish(r);
}

// ---- Per-user identity store ----

JSON ToJSON(const LocalIdentityRecord& r) {
  JSON o = JSON::Object();
  // This record holds private key texts alongside the public ones and has no device_id or
  // client_sig. SummarizeRecord has no branch for it.
  AddText(o, "schema", r.schema);
  AddText(o, "projectId", r.projectId);
  AddText(o, "deviceId", r.deviceId);
  AddText(o, "name", r.name, kOmit);
  AddText(o, "platform", r.platform, kOmit);
  AddText(o, "createdAt", r.createdAt);
  AddText(o, "signingPublicKeyB64", r.signingPublicKeyB64);
  AddText(o, "signingPrivateKeyB64", r.signingPrivateKeyB64);
  AddText(o, "encryptionPublicKeyB64", r.encryptionPublicKeyB64);
  AddText(o, "encryptionPrivateKeyB64", r.encryptionPrivateKeyB64);
  // trustedPolicySigners and trustedPolicyVersion take kOmit.
  AddList(o, "trustedPolicySigners", r.trustedPolicySigners, kOmit);
  AddInt(o, "trustedPolicyVersion", r.trustedPolicyVersion, kOmit);
  return o;
}

Error Decode(const JSON& value, LocalIdentityRecord& out) {
  ObjectReader r(value);
  r.Read("schema", out.schema)
      .Read("projectId", out.projectId)
      .Read("deviceId", out.deviceId)
      .Read("name", out.name)
      .Read("platform", out.platform)
      .Read("createdAt", out.createdAt)
      .Read("signingPublicKeyB64", out.signingPublicKeyB64)
      .Read("signingPrivateKeyB64", out.signingPrivateKeyB64)
      .Read("encryptionPublicKeyB64", out.encryptionPublicKeyB64)
      .Read("encryptionPrivateKeyB64", out.encryptionPrivateKeyB64)
      .Read("trustedPolicySigners", out.trustedPolicySigners)
      .Read("trustedPolicyVersion", out.trustedPolicyVersion);
  return finish(r);
}

JSON ToJSON(const IdentityRegistryEntry& r) {
  JSON o = JSON::Object();
  // None of the six members takes kOmit.
  AddText(o, "projectId", r.projectId);
  AddText(o, "projectName", r.projectName);
  AddText(o, "root", r.root);
  AddText(o, "deviceId", r.deviceId);
  AddText(o, "identity", r.identity);
  AddText(o, "updatedAt", r.updatedAt);
  return o;
}

Error Decode(const JSON& value, IdentityRegistryEntry& out) {
  ObjectReader r(value);
  r.Read("projectId", out.projectId)
      .Read("projectName", out.projectName)
      .Read("root", out.root)
      .Read("deviceId", out.deviceId)
      .Read("identity", out.identity)
      .Read("updatedAt", out.updatedAt);
  return finish(r);
}

JSON ToJSON(const IdentityRegistry& r) {
  JSON o = JSON::Object();
  AddText(o, "schema", r.schema);
  AddInt(o, "version", r.version);
  // entries goes through ListJSON and o.Add rather than AddList, so no Empty mode applies to it.
  o.Add("entries", ListJSON(r.entries));
  return o;
}

Error Decode(const JSON& value, IdentityRegistry& out) {
  ObjectReader r(value);
  r.Read("schema", out.schema).Read("version", out.version).Read("entries", out.entries);
  return finish(r);
}

// ---- Project manifest ----

JSON ToJSON(const Environment& r) {
  JSON o = JSON::Object();
  // A manifest environment is just its name and type, neither with kOmit.
  AddText(o, "name", r.name);
  AddText(o, "type", r.type);
  return o;
}

Error Decode(const JSON& value, Environment& out) {
  ObjectReader r(value);
  r.Read("name", out.name).Read("type", out.type);
  return finish(r);
}

JSON ToJSON(const ProjectManifest& r) {
  JSON o = JSON::Object();
  AddText(o, "schema", r.schema);
  AddText(o, "id", r.id);
  AddText(o, "name", r.name);
  AddText(o, "language", r.language);
  AddText(o, "framework", r.framework);
  AddText(o, "packageManager", r.packageManager);
  AddText(o, "deployTarget", r.deployTarget);
  AddText(o, "activityMode", r.activityMode);
  // auditEnvs, environments and scanIgnores are built with ListJSON or MapJSON and added directly
  // with no Empty mode. The remaining members are texts without kOmit.
  o.Add("auditEnvs", ListJSON(r.auditEnvs));
  o.Add("environments", MapJSON(r.environments));
  AddText(o, "scanLevel", r.scanLevel);
  o.Add("scanIgnores", ListJSON(r.scanIgnores));
  return o;
}

Error Decode(const JSON& value, ProjectManifest& out) {
  ObjectReader r(value);
  r.Read("schema", out.schema)
      .Read("id", out.id)
      .Read("name", out.name)
      .Read("language", out.language)
      .Read("framework", out.framework)
      .Read("packageManager", out.packageManager)
      .Read("deployTarget", out.deployTarget)
      .Read("activityMode", out.activityMode)
      .Read("auditEnvs", out.auditEnvs)
      .Read("environments", out.environments)
      .Read("scanLevel", out.scanLevel)
      .Read("scanIgnores", out.scanIgnores);
  return finish(r);
}

// ---- Value objects ----

Result<JSON> ToJSON(const Variable& r) {
  JSON o = JSON::Object();
  AddText(o, "key", r.key);
  AddText(o, "value", r.value, kOmit);
  // hasValue and sensitive are added without kOmit. value, valueOmitted, commented, note and
  // updatedAt take it, and annotations follow the same non-empty rule and error path as key
  // metadata.
  AddBool(o, "hasValue", r.hasValue);
  AddBool(o, "valueOmitted", r.valueOmitted, kOmit);
  AddBool(o, "sensitive", r.sensitive);
  AddBool(o, "commented", r.commented, kOmit);
  AddText(o, "note", r.note, kOmit);
  AddText(o, "updatedAt", r.updatedAt, kOmit);
  if (!r.annotations.empty()) {
    Result<JSON> annotations = ToJSON(r.annotations);
    if (!annotations) return annotations.Err();
    o.Add("annotations", std::move(*annotations));
  }
  return o;
}

Error Decode(const JSON& value, Variable& out) {
  ObjectReader r(value);
  r.Read("key", out.key)
      .Read("value", out.value)
      .Read("hasValue", out.hasValue)
      .Read("valueOmitted", out.valueOmitted)
      .Read("sensitive", out.sensitive)
      .Read("commented", out.commented)
      .Read("note", out.note)
      .Read("updatedAt", out.updatedAt)
      .Read("annotations", out.annotations);
  return finish(r);
}

JSON ToJSON(const DiffEntry& r) {
  JSON o = JSON::Object();
  // key is the only member without kOmit. All four value texts take it.
  AddText(o, "key", r.key);
  AddText(o, "localValue", r.localValue, kOmit);
  AddText(o, "storedValue", r.storedValue, kOmit);
  AddText(o, "sourceValue", r.sourceValue, kOmit);
  AddText(o, "targetValue", r.targetValue, kOmit);
  return o;
}

Error Decode(const JSON& value, DiffEntry& out) {
  ObjectReader r(value);
  r.Read("key", out.key)
      .Read("localValue", out.localValue)
      .Read("storedValue", out.storedValue)
      .Read("sourceValue", out.sourceValue)
      .Read("targetValue", out.targetValue);
  return finish(r);
}

JSON ToJSON(const DiffSummary& r) {
  JSON o = JSON::Object();
  // The four integer counts share their names with EnvDiff's four lists, and none takes kOmit.
  AddInt(o, "added", r.added);
  AddInt(o, "changed", r.changed);
  AddInt(o, "removed", r.removed);
  AddInt(o, "unchanged", r.unchanged);
  return o;
}

Error Decode(const JSON& value, DiffSummary& out) {
  ObjectReader r(value);
  r.Read("added", out.added)
      .Read("changed", out.changed)
      .Read("removed", out.removed)
      .Read("unchanged", out.unchanged);
  return finish(r);
}

JSON ToJSON(const EnvDiff& r) {
  JSON o = JSON::Object();
  AddText(o, "environment", r.environment);
  AddText(o, "sourceEnvironment", r.sourceEnvironment, kOmit);
  AddText(o, "targetEnvironment", r.targetEnvironment, kOmit);
  AddText(o, "file", r.file);
  // The four lists go through AddList without kOmit, and the counts nest under "summary".
  // sourceEnvironment and targetEnvironment take kOmit.
  AddList(o, "added", r.added);
  AddList(o, "changed", r.changed);
  AddList(o, "removed", r.removed);
  AddList(o, "unchanged", r.unchanged);
  o.Add("summary", ToJSON(r.summary));
  return o;
}

Error Decode(const JSON& value, EnvDiff& out) {
  ObjectReader r(value);
  // Nothing here checks that the decoded summary counts match the sizes of the decoded lists.
  r.Read("environment", out.environment)
      .Read("sourceEnvironment", out.sourceEnvironment)
      .Read("targetEnvironment", out.targetEnvironment)
      .Read("file", out.file)
      .Read("added", out.added)
      .Read("changed", out.changed)
      .Read("removed", out.removed)
      .Read("unchanged", out.unchanged)
      .Read("summary", out.summary);
  return finish(r);
}

}  // namespace quillsafe::domain
