// Suppression records: creating them signed, listing and verifying them, their expiry, and
// which findings they cover.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "base/text.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/ids.h"
#include "layout/names.h"
#include "layout/paths.h"
#include "layout/tree.h"
#include "security/primitives.h"
#include "security/signing.h"
#include "store/internal/events.h"
#include "store/repository.h"

namespace quillsafe::store {
namespace {

using domain::SuppressionRecord;

// Gives the path of a suppression file relative to the project root, as the state directory name
// followed by "/suppressions/" and the file name, for example the state directory name plus
// "/suppressions/abc.json".
std::string suppressionRelativePath(std::string_view file) {
  return std::string(layout::kStateDirName) + "/suppressions/" + std::string(file);
}

// A blank reference time means now. Otherwise the trimmed text is parsed, and an unparsable time
// gives nullopt, which suppressionExpired treats as expired.
std::optional<internal::EventInstant> referenceInstant(std::string_view referenceTime) {
  if (TrimSpace(referenceTime).empty()) return internal::parseEventInstant(security::Now());
  return internal::parseEventInstant(TrimSpace(referenceTime));
}

// Tries the record's fingerprint against the target's own fingerprint first, then against each of
// the target's alternative fingerprints, and only then the recomputed review form below.
bool fingerprintMatches(const SuppressionRecord& record, const SuppressionTarget& target) {
  if (record.fingerprint == target.fingerprint) return true;
  const auto& alternatives = target.alternativeFingerprints;
  if (std::find(alternatives.begin(), alternatives.end(), record.fingerprint) !=
      alternatives.end()) {
    return true;
  }
  // A review record is fingerprinted over the scope it was given: one made for a code and a
  // key alone carries no path, and covers that key in every file rather than no finding at all.
  if (target.source != kSuppressionSourceReview) return false;
  // The target's environment, key and path are used only where the record itself has them, and
  // blanks become "-" inside suppressionFingerprint. For example, a record with only a key set is
  // compared with the fingerprint of code, "", key and "", so the target's path has no effect.
  return record.fingerprint ==
         reviewSuppressionFingerprint(
             target.code, record.environment.empty() ? "" : target.environment,
             record.key.empty() ? "" : target.key, record.path.empty() ? "" : target.path);
}

// Used when a record has no fingerprint: each empty field in the record is a wildcard, and each
// non-empty one must equal the target's field.
bool scopeMatches(const SuppressionRecord& record, const SuppressionTarget& target) {
  if (!record.environment.empty() && record.environment != target.environment) return false;
  if (!record.key.empty() && record.key != target.key) return false;
  // Both paths are normalized the same way, so "./src\\a.env" in the record matches "src/a.env" in
  // the target.
  if (!record.path.empty() && normalizeSuppressionPathForMatch(record.path) !=
                                  normalizeSuppressionPathForMatch(target.path)) {
    return false;
  }
  if (!record.kind.empty() && record.kind != target.kind) return false;
  // The source is trimmed before the test, and an empty source needs the exact location too, since
  // it is neither review nor scan. A line or column of zero in the record still matches any line
  // or column.
  if (suppressionRequiresExactLocation(TrimSpace(record.source))) {
    if (record.line > 0 && record.line != target.line) return false;
    if (record.column > 0 && record.column != target.column) return false;
  }
  return true;
}

}  // namespace

// signatureError is omitted from the JSON when it is empty; the other four fields are always
// written.
domain::JSON ToJSON(const SuppressionEntry& entry) {
  domain::JSON o = domain::JSON::Object();
  o.Add("suppression", domain::ToJSON(entry.suppression));
  domain::AddText(o, "file", entry.file);
  domain::AddBool(o, "expired", entry.expired);
  domain::AddBool(o, "validSignature", entry.validSignature);
  domain::AddText(o, "signatureError", entry.signatureError, domain::Empty::Omit);
  return o;
}

// Each part is trimmed and an empty part is written as "-". Parts are joined with a NUL byte so
// that text moved from one part to the next changes the joined string; for example "ab","c" and
// "a","bc" join differently. The result is the literal "sha256:" followed by security::Fingerprint
// of the joined text.
std::string suppressionFingerprint(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '\0';
    std::string_view part = TrimSpace(parts[i]);
    joined += part.empty() ? std::string_view("-") : part;
  }
  return "sha256:" + security::Fingerprint(joined);
}

// Trims the path and removes one leading "./", so "./src/a.env" becomes "src/a.env" and "././x"
// becomes "./x"; backslashes are kept as they are.
std::string normalizeSuppressionPath(std::string_view path) {
  path = TrimSpace(path);
  if (path.substr(0, 2) == "./") path.remove_prefix(2);
  return std::string(path);
}

// Backslashes become slashes before the "./" prefix is removed, so ".\\src\\a" gives "src/a" and a
// Windows-style path matches its slash form.
std::string normalizeSuppressionPathForMatch(std::string_view path) {
  std::string slashed = ReplaceAll(TrimSpace(path), "\\", "/");
  return normalizeSuppressionPath(slashed);
}

// The fingerprint starts with the tag "review" and hashes the path in its match-normalized form,
// so spellings of one path that normalize alike give one fingerprint.
std::string reviewSuppressionFingerprint(std::string_view code, std::string_view environment,
                                         std::string_view key, std::string_view path) {
  const std::string normal = normalizeSuppressionPathForMatch(path);
  return suppressionFingerprint({"review", code, environment, key, normal});
}

// The occurrence is written in decimal, so an occurrence of zero is hashed as "0" rather than the
// "-" used for blank parts.
std::string scanSuppressionFingerprint(std::string_view path, std::string_view key,
                                       std::string_view kind, std::string_view evidenceDigest,
                                       std::int64_t occurrence) {
  const std::string normal = normalizeSuppressionPathForMatch(path);
  const std::string rank = std::to_string(occurrence);
  return suppressionFingerprint(
      {"scan", kHardcodedSecretCode, normal, key, kind, evidenceDigest, rank});
}

// Has the same leading parts as the scan form but no evidence digest or occurrence, so the two
// forms hash different part lists and never produce the same value.
std::string legacyScanSuppressionFingerprint(std::string_view path, std::string_view key,
                                             std::string_view kind) {
  const std::string normal = normalizeSuppressionPathForMatch(path);
  return suppressionFingerprint({"scan", kHardcodedSecretCode, normal, key, kind});
}

// A record with no expiry never expires. An expiry or reference time that cannot be parsed counts
// as expired. Otherwise the record has expired once the reference is at or after the expiry, so an
// expiry equal to the reference time is already expired.
bool suppressionExpired(const SuppressionRecord& record, std::string_view referenceTime) {
  if (TrimSpace(record.expiresAt).empty()) return false;
  std::optional<internal::EventInstant> expires =
      internal::parseEventInstant(TrimSpace(record.expiresAt));
  if (!expires) return true;
  std::optional<internal::EventInstant> reference = referenceInstant(referenceTime);
  return !reference || !(*expires > *reference);
}

// A record that names a source matches only that source; a record with a blank source counts as a
// hygiene record only.
bool suppressionMatchesSource(std::string_view wanted, const SuppressionRecord& record) {
  std::string_view source = TrimSpace(record.source);
  if (!source.empty()) return source == wanted;
  return wanted == kSuppressionSourceHygiene;
}

bool suppressionRequiresExactLocation(std::string_view source) {
  return source != kSuppressionSourceReview && source != kSuppressionSourceScan;
}

// Returns the first match in vector order, as a pointer into records that stays valid only while
// that vector is unchanged. A record with a fingerprint is matched by fingerprint alone, and its
// scope fields are then ignored.
const SuppressionRecord* matchingSuppressionTarget(const std::vector<SuppressionRecord>& records,
                                                   const SuppressionTarget& target) {
  for (const SuppressionRecord& record : records) {
    if (!suppressionMatchesSource(target.source, record) || record.code != target.code) continue;
    if (!record.fingerprint.empty() ? fingerprintMatches(record, target)
                                    : scopeMatches(record, target)) {
      return &record;
    }
  }
  return nullptr;
}

// The hygiene-only form: it compares the code, environment and key and nothing else, so a record's
// path, kind, location and fingerprint play no part here.
const SuppressionRecord* matchingSuppression(const std::vector<SuppressionRecord>& records,
                                             std::string_view code, std::string_view environment,
                                             std::string_view key) {
  for (const SuppressionRecord& record : records) {
    if (!suppressionMatchesSource(kSuppressionSourceHygiene, record) || record.code != code) {
      continue;
    }
    if (!record.environment.empty() && record.environment != environment) continue;
    if (!record.key.empty() && record.key != key) continue;
    return &record;
  }
  return nullptr;
}

// The policy is read anew on each call. A signer for one environment needs grant access to that
// environment, while a signer with no environment must be an owner and not revoked.
Error Repository::requireSuppressionSigningAccess(std::string_view environment,
                                                  std::string_view deviceId) {
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy.Err();
  if (!environment.empty()) {
    if (!canGrant(*policy, environment, deviceId)) {
      return Errorf("suppression signer {} does not have grant access to {}", deviceId,
                    environment);
    }
    return {};
  }
  if (!isOwner(*policy, deviceId) || isRevoked(*policy, deviceId)) {
    return Errorf("suppression signer {} does not have owner access", deviceId);
  }
  return {};
}

// Checks run in this order: schema, project, required fields, a signature present, signer,
// signature, then access. The signer is the record's deviceId, or its createdByDeviceId when that
// is empty, and access is judged against the policy as it reads now.
Error Repository::verifySuppression(const SuppressionRecord& record) {
  if (record.schema != domain::kSuppressionSchema) return Errorf("suppression has invalid schema");
  if (record.projectId != Manifest.id) {
    return Errorf("suppression project id does not match this project");
  }
  if (record.id.empty() || record.code.empty()) {
    return Errorf("suppression is missing required fields");
  }
  if (record.clientSig.empty()) return Errorf("suppression is missing a signature");
  const std::string& signer = record.deviceId.empty() ? record.createdByDeviceId : record.deviceId;
  if (signer.empty()) return Errorf("suppression is missing a signer device");
  Result<domain::DeviceRecord> device = readDevice(signer);
  if (!device) return device.Err();
  if (!security::VerifyCanonical(record, device->signingKey.publicKey, record.clientSig)) {
    return Errorf("suppression signature could not be verified");
  }
  return requireSuppressionSigningAccess(record.environment, signer);
}

// Every input is checked before anything is written. The path is normalized without changing
// backslashes, and line and column must be zero or more, zero meaning any in scopeMatches.
Result<SuppressionEntry> Repository::CreateSuppression(const CreateSuppressionInput& input) {
  const std::string code(TrimSpace(input.Code));
  if (code.empty()) return Errorf("suppression code is required");
  const std::string source(TrimSpace(input.Source));
  const std::string reason(TrimSpace(input.Reason));
  const std::string path = normalizeSuppressionPath(input.Path);
  if (input.Line < 0) return Errorf("suppression line must be zero or greater");
  if (input.Column < 0) return Errorf("suppression column must be zero or greater");
  const std::string kind(TrimSpace(input.Kind));
  const std::string fingerprint(TrimSpace(input.Fingerprint));
  if (!input.Environment.empty()) {
    // An environment, when given, must exist before its grant access is checked below.
    if (Error err = requireEnvironment(input.Environment); err) return err;
  }
  // With no environment this device must be an owner; with one it must be able to grant in it.
  if (Error err = requireSuppressionSigningAccess(input.Environment, DeviceID()); err) return err;
  if (!input.Key.empty()) {
    if (Error err = layout::validateKey(input.Key); err) return err;
  }
  if (!input.ExpiresAt.empty() && !internal::parseEventInstant(input.ExpiresAt)) {
    return Errorf("expires-at must be RFC3339: parsing time {} as RFC 3339 failed",
                  Quote(input.ExpiresAt));
  }

  Result<std::string> id = layout::randomID();
  if (!id) return id.Err();
  SuppressionRecord record;
  record.schema = std::string(domain::kSuppressionSchema);
  record.projectId = Manifest.id;
  record.id = *id;
  record.source = source;
  record.code = code;
  record.environment = input.Environment;
  record.key = input.Key;
  record.path = path;
  record.line = input.Line;
  record.column = input.Column;
  record.kind = kind;
  record.fingerprint = fingerprint;
  record.reason = reason;
  record.createdByDeviceId = DeviceID();
  record.createdAt = security::Now();
  record.expiresAt = input.ExpiresAt;
  record.deviceId = DeviceID();
  // The record is signed only after every other field is set, and clientSig is assigned last, so a
  // change to any field afterwards makes verifySuppression fail.
  Result<std::string> signature = security::SignCanonical(record, Identity);
  if (!signature) return signature.Err();
  record.clientSig = std::move(*signature);
  // The file is written before the event, so an event that fails to record returns an error with
  // the suppression already stored.
  if (Error err =
          layout::writeRecordAtomic(suppressionPath(record.id), record, layout::kPublicFileMode);
      err) {
    return err;
  }

  // The new entry is marked valid and not expired from what was just signed, without reading the
  // file back.
  SuppressionEntry entry{record, suppressionRelativePath(layout::idFileName(record.id)), false,
                         true, ""};
  // A record with no source is announced under the hygiene source's name, while the event's own
  // source field keeps the empty trimmed text.
  const std::string action =
      (source.empty() ? std::string(kSuppressionSourceHygiene) : source) + ".suppression.created";
  if (Error err = recordEvent(action, record.environment, record.key,
                              {{"source", domain::JSON::String(source)},
                               {"code", domain::JSON::String(code)},
                               {"reason", domain::JSON::String(reason)},
                               {"path", domain::JSON::String(path)},
                               {"line", domain::JSON::Int(record.line)},
                               {"column", domain::JSON::Int(record.column)},
                               {"kind", domain::JSON::String(kind)},
                               {"fingerprint", domain::JSON::String(fingerprint)}});
      err) {
    return err;
  }
  return entry;
}

// Every JSON file in the directory yields an entry. A file that cannot be read keeps its error
// message and is not verified, and a failed verification is reported in signatureError rather than
// ending the listing. Expiry is judged for every parsed record, signed or not.
Result<std::vector<SuppressionEntry>> Repository::Suppressions(std::string_view referenceTime) {
  Result<std::vector<std::string>> names = layout::listJSONFiles(suppressionsDir());
  if (!names) return names.Err();
  std::vector<SuppressionEntry> entries;
  for (const std::string& name : *names) {
    SuppressionEntry entry;
    entry.file = suppressionRelativePath(name);
    if (Error err =
            layout::readJSON(layout::JoinPath({suppressionsDir(), name}), entry.suppression);
        err) {
      entry.signatureError = err.Message();
      entries.push_back(std::move(entry));
      continue;
    }
    if (Error err = verifySuppression(entry.suppression); err) {
      entry.signatureError = err.Message();
    } else {
      entry.validSignature = true;
    }
    entry.expired = suppressionExpired(entry.suppression, referenceTime);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Keeps only records with a valid signature that have not expired, calling Suppressions without a
// reference time.
Result<std::vector<SuppressionRecord>> Repository::activeSuppressionRecords() {
  Result<std::vector<SuppressionEntry>> entries = Suppressions();
  if (!entries) return entries.Err();
  std::vector<SuppressionRecord> active;
  for (SuppressionEntry& entry : *entries) {
    if (entry.validSignature && !entry.expired) active.push_back(std::move(entry.suppression));
  }
  return active;
}

}  // namespace quillsafe::store
