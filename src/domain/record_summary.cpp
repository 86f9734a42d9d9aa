/*
 * Turns a stored record's text into one summary line. SummarizeRecord parses the bytes, takes the
 * schema member's string and passes both to summarize. summarize decodes the tree with the codec
 * for that kind and formats only the members it picks. Each text taken from a record goes through
 * clean, and signedBy adds the signer and time. A parse failure or a non-object gives a size-only
 * line. An unmatched schema or a failed decode gives a line naming the cleaned schema and the
 * size.
 */
#include "domain/record_summary.h"

#include <fmt/format.h>

#include "base/text.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "domain/records.h"

namespace quillsafe::domain {

namespace {

// clean is a record's text made safe for one line of a terminal; empty reads as "-".
std::string clean(std::string_view text) {
  // TerminalSafeText does the cleaning. The dash keeps each field present, so an empty environment
  // reads "value - KEY v3 …" and not two spaces.
  std::string out = TerminalSafeText(text);
  return out.empty() ? std::string("-") : out;
}

// Every summary ends with this phrase, so a record lacking its signer or time shows "signed by -
// at -".
std::string signedBy(std::string_view signer, std::string_view at) {
  return fmt::format("signed by {} at {}", clean(signer), clean(at));
}

// Each branch decodes with the store's own codec, so a tree it rejects gives the empty line and
// the caller's fallback, not a partial summary. Numbers such as versions are formatted directly
// and never pass through clean.
std::string summarize(const JSON& tree, std::string_view schema) {
  if (schema == kValueSchema) {
    Result<ValueRecord> r = FromJSON<ValueRecord>(tree);
    if (!r) return "";
    return fmt::format("value {} {} v{} {}", clean(r->environment), clean(r->key), r->version,
                       signedBy(r->updatedByDeviceId, r->updatedAt));
  }
  if (schema == kEnvironmentKeyMetadataSchema) {
    Result<EnvironmentKeyMetadataRecord> r = FromJSON<EnvironmentKeyMetadataRecord>(tree);
    if (!r) return "";
    std::string line = fmt::format("key metadata {} {} {}", clean(r->environment), clean(r->key),
                                   clean(r->status));
    // Only the number of annotations and the presence of a note are shown, never their contents.
    // For example, two annotations and a note add " annotations=2 note=sealed".
    if (!r->annotations.empty()) line += fmt::format(" annotations={}", r->annotations.size());
    if (r->encryptedNote) line += " note=sealed";
    return line + " " + signedBy(r->deviceId, r->updatedAt);
  }
  if (schema == kEventSchema) {
    Result<Event> r = FromJSON<Event>(tree);
    if (!r) return "";
    std::string line = "event " + clean(r->action);
    // Environment and key are optional on events, so empty ones are skipped here rather than
    // printed as "-".
    if (!r->environment.empty()) line += " " + clean(r->environment);
    if (!r->key.empty()) line += " " + clean(r->key);
    return line + " " + signedBy(r->deviceId, r->occurredAt);
  }
  if (schema == kAccessRequestSchema) {
    Result<AccessRequestFile> r = FromJSON<AccessRequestFile>(tree);
    if (!r) return "";
    const AccessRequest& q = r->request;
    std::string line = fmt::format("access request {} {} {} {}", clean(q.id), clean(q.environment),
                                   clean(q.role), signedBy(q.deviceId, q.createdAt));
    // A file with a review appends that review's status and signer. A file without one ends in ";
    // pending".
    if (r->review) {
      line += fmt::format("; {} {}", clean(r->review->status),
                          signedBy(r->review->deviceId, r->review->reviewedAt));
    } else {
      line += "; pending";
    }
    return line;
  }
  if (schema == kAccessGrantSchema) {
    Result<AccessGrantRecord> r = FromJSON<AccessGrantRecord>(tree);
    if (!r) return "";
    return fmt::format("access grant {} for {} key v{} {}", clean(r->environment),
                       clean(r->granteeDeviceId), r->envKeyVersion,
                       signedBy(r->deviceId, r->grantedAt));
  }
  if (schema == kEnvironmentKeySchema) {
    Result<EnvironmentKeyRecord> r = FromJSON<EnvironmentKeyRecord>(tree);
    if (!r) return "";
    return fmt::format("environment key {} v{} fingerprint {} {}", clean(r->environment),
                       r->version, clean(r->fingerprint),
                       signedBy(r->createdByDeviceId, r->updatedAt));
  }
  if (schema == kDeviceSchema) {
    Result<DeviceRecord> r = FromJSON<DeviceRecord>(tree);
    if (!r) return "";
    return fmt::format("device {} {} {} {}", clean(r->id), clean(r->name), clean(r->status),
                       signedBy(r->deviceId, r->createdAt));
  }
  if (schema == kPolicySchema) {
    Result<Policy> r = FromJSON<Policy>(tree);
    if (!r) return "";
    // owners and environments are tested before use, so a policy lacking either reports 0. revoked
    // is counted directly.
    const std::size_t owners = r->owners ? r->owners->size() : 0;
    const std::size_t environments = r->environments ? r->environments->size() : 0;
    return fmt::format("policy v{} owners={} environments={} revoked={} {}", r->version, owners,
                       environments, r->revoked.size(), signedBy(r->deviceId, r->updatedAt));
  }
  if (schema == kSuppressionSchema) {
    Result<SuppressionRecord> r = FromJSON<SuppressionRecord>(tree);
    if (!r) return "";
    return fmt::format("suppression {} {} {} {}", clean(r->id), clean(r->code),
                       clean(r->environment), signedBy(r->deviceId, r->createdAt));
  }
  // An unknown schema reaches here, and so does a missing one, and both get the caller's fallback
  // line.
  return "";
}

}  // namespace

std::string SummarizeRecord(std::string_view text) {
  Result<JSON> tree = ParseJSON(text);
  // A text that fails to parse or is not an object is described only by its size. For example,
  // "[1,2]" gives "unreadable record (5 bytes)" with its own line feed.
  if (!tree || tree->type() != JSON::Type::Object) {
    return fmt::format("unreadable record ({} bytes)\n", text.size());
  }
  std::string schema;
  // A missing or non-string schema member leaves schema empty. When the member is repeated, Find
  // yields the last one.
  if (const JSON* member = tree->Find("schema");
      member != nullptr && member->type() == JSON::Type::String) {
    schema = member->Text();
  }
  std::string line = summarize(*tree, schema);
  // A record with no schema reads "unrecognised record - (120 bytes)" for a 120-byte text, because
  // clean turns the empty name into a dash.
  if (line.empty()) {
    line = fmt::format("unrecognised record {} ({} bytes)", clean(schema), text.size());
  }
  return line + '\n';
}

}  // namespace quillsafe::domain
