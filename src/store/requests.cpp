// Access requests: a joined device's signed request for a role, kept in the repository until a
// device that may grant the role signs a review into the same file. Every reader checks every
// request and review again against the device records and the policy of the moment, so that a
// forged or no longer authorised review is listed as invalid instead of being trusted.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "domain/codec.h"
#include "domain/json.h"
#include "domain/records.h"
#include "layout/files.h"
#include "layout/ids.h"
#include "layout/paths.h"
#include "layout/tree.h"
#include "security/primitives.h"
#include "security/signing.h"
#include "store/internal/events.h"
#include "store/repository.h"

namespace quillsafe::store {
namespace {

// Sentinel environment meaning the whole project. Normalization turns an empty environment and any
// owner request into it, requirement checks skip it, and eventEnvironment records it as no
// environment.
constexpr std::string_view kAllEnvironments = "all";

// Only these two statuses end a request. It is used both to reject a stored review with any other
// status and to refuse a review call asked for any other status.
bool isReviewStatus(std::string_view status) {
  return status == kAccessRequestApproved || status == kAccessRequestDenied;
}

// roleSatisfies: the displayed role held covers the requested one.
bool roleSatisfies(std::string_view requested, std::string_view held) {
  // Owner covers everything. A reader request is covered by reader, writer or grantor. Any other
  // request needs the same role, so a held grantor does not cover a requested writer.
  if (held == kRoleOwner) return true;
  if (requested == kRoleReader) {
    return held == kRoleReader || held == kRoleWriter || held == kRoleGrantor;
  }
  return requested == held;
}

// eventEnvironment is the environment an event of the request is recorded for: none for "all".
std::string eventEnvironment(std::string_view environment) {
  return environment == kAllEnvironments ? std::string() : std::string(environment);
}

// Shared by the creation event and the approve/deny events, so all of them carry the same three
// keys for one request.
std::map<std::string, domain::JSON> requestEventDetails(const domain::AccessRequest& request) {
  return {{"requestId", domain::JSON::String(request.id)},
          {"role", domain::JSON::String(request.role)},
          {"deviceId", domain::JSON::String(request.requesterDeviceId)}};
}

// Linear search that keeps first-insertion order and drops repeats, such as a grant path already
// listed or the policy path added twice.
void addOnce(std::vector<std::string>& files, std::string path) {
  if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(std::move(path));
}

// bestEffortAccessRequest is the request as far as the file decodes without any check; a file
// that does not decode gives a request holding only its name without ".json" as the id.
domain::AccessRequest bestEffortAccessRequest(const std::string& path, const std::string& name) {
  // readJSON returns an Error, so a false value here means the decode succeeded and its request is
  // returned even though no check has run.
  domain::AccessRequestFile file;
  if (!layout::readJSON(path, file)) return file.request;
  domain::AccessRequest request;
  // Drops the last five characters, so "r1.json" gives the id "r1".
  request.id = name.substr(0, name.size() - std::string_view(".json").size());
  return request;
}

}  // namespace

// The optional request becomes a default JSON value when absent. The request path is written under
// both "requestPath" and "file", and "files" is written even when empty.
domain::JSON ToJSON(const AccessRequestResult& result) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "action", result.action);
  domain::AddText(out, "state", result.state);
  domain::AddText(out, "requestId", result.requestId);
  domain::AddText(out, "deviceId", result.deviceId);
  domain::AddText(out, "environment", result.environment);
  domain::AddText(out, "role", result.role);
  out.Add("request", result.request ? domain::ToJSON(*result.request) : domain::JSON());
  out.Add("device", domain::ToJSON(result.device));
  domain::AddText(out, "requestPath", result.requestPath);
  domain::AddText(out, "file", result.requestPath);
  domain::AddList(out, "files", result.files, domain::Empty::Keep);
  domain::AddBool(out, "completed", result.completed);
  return out;
}

// Both request and review are always written, because reviewAccessRequest fills them on every
// successful path.
domain::JSON ToJSON(const AccessRequestReviewResult& result) {
  domain::JSON out = domain::JSON::Object();
  domain::AddText(out, "action", result.action);
  domain::AddText(out, "state", result.state);
  domain::AddText(out, "requestId", result.requestId);
  domain::AddText(out, "deviceId", result.deviceId);
  domain::AddText(out, "environment", result.environment);
  domain::AddText(out, "role", result.role);
  out.Add("request", domain::ToJSON(result.request));
  out.Add("review", domain::ToJSON(result.review));
  domain::AddList(out, "files", result.files, domain::Empty::Keep);
  domain::AddBool(out, "completed", result.completed);
  return out;
}

domain::JSON ToJSON(const AccessRequestEntry& entry) {
  domain::JSON out = domain::JSON::Object();
  out.Add("request", domain::ToJSON(entry.request));
  out.Add("device", domain::ToJSON(entry.device));
  domain::AddText(out, "accessState", entry.accessState);
  return out;
}

domain::JSON ToJSON(const InvalidAccessRequestEntry& entry) {
  domain::JSON out = domain::JSON::Object();
  out.Add("request", domain::ToJSON(entry.request));
  domain::AddText(out, "error", entry.error);
  return out;
}

// Both lists are kept in the output when empty, so readers always find the "valid" and "invalid"
// keys.
domain::JSON ToJSON(const AccessRequestList& list) {
  domain::JSON out = domain::JSON::Object();
  domain::AddList(out, "valid", list.valid, domain::Empty::Keep);
  domain::AddList(out, "invalid", list.invalid, domain::Empty::Keep);
  return out;
}

// Valid entries come newest first and invalid entries by id; stable_sort keeps listing order only
// for entries the comparators treat as equal.
void sortAccessRequestEntries(AccessRequestList& list) {
  // Times are compared as the instants they name: texts with other offsets or fraction lengths
  // do not sort by their characters.
  std::stable_sort(list.valid.begin(), list.valid.end(),
                   [](const AccessRequestEntry& a, const AccessRequestEntry& b) {
                     const auto at = internal::parseEventInstant(a.request.createdAt);
                     const auto bt = internal::parseEventInstant(b.request.createdAt);
                     // When exactly one time parses, that entry sorts first, so unparseable times
                     // fall to the end.
                     if (at.has_value() != bt.has_value()) return at.has_value();
                     // Both parsed, so dereferencing bt is sound here; the later instant sorts
                     // earlier.
                     if (at && *at != *bt) return *at > *bt;
                     // Neither parses, so the raw texts are compared in descending character
                     // order.
                     if (!at && a.request.createdAt != b.request.createdAt) {
                       return a.request.createdAt > b.request.createdAt;
                     }
                     // Equal times fall back to ascending id, which gives a fixed order for
                     // requests created at the same instant.
                     return a.request.id < b.request.id;
                   });
  std::stable_sort(list.invalid.begin(), list.invalid.end(),
                   [](const InvalidAccessRequestEntry& a, const InvalidAccessRequestEntry& b) {
                     return a.request.id < b.request.id;
                   });
}

// Returns (environment, role). For example, ("  ", " Writer ") gives ("all", "writer"), and
// ("staging", "owner") gives ("all", "owner"), because owner is never scoped. A named environment
// must pass requireEnvironment; "all" is not checked.
Result<std::pair<std::string, std::string>> Repository::normalizeAccessRequestTarget(
    std::string_view environment, std::string_view role) const {
  std::string env(TrimSpace(environment));
  std::string normalRole = ToLowerASCII(TrimSpace(role));
  if (normalRole.empty()) normalRole = std::string(kRoleReader);
  if (normalRole != kRoleReader && normalRole != kRoleWriter && normalRole != kRoleGrantor &&
      normalRole != kRoleOwner) {
    return Errorf("role must be reader, writer, grantor, or owner");
  }
  if (env.empty() || normalRole == kRoleOwner) env = std::string(kAllEnvironments);
  if (env != kAllEnvironments) {
    if (Error err = requireEnvironment(env); err) return err;
  }
  return std::make_pair(std::move(env), std::move(normalRole));
}

// True only when the current policy gives the device a covering role in every environment of the
// scope. An empty scope counts as not granted, so an approval would still call ShareDevice.
Result<bool> Repository::accessRequestAlreadyGranted(std::string_view deviceId,
                                                     std::string_view environment,
                                                     std::string_view role) {
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy.Err();
  const std::vector<std::string> scope = grantEnvironmentNames(environment);
  if (scope.empty()) return false;
  for (const std::string& env : scope) {
    if (!roleSatisfies(role, policyRole(*policy, env, deviceId))) return false;
  }
  return true;
}

// A stored review decides the state regardless of the current policy. Without one, the state is
// granted when the policy already covers the request and pending otherwise.
Result<std::string> Repository::accessRequestState(const domain::AccessRequestFile& file) {
  if (file.review) return file.review->status;
  Result<bool> granted = accessRequestAlreadyGranted(file.request.requesterDeviceId,
                                                     file.request.environment, file.request.role);
  if (!granted) {
    // A machine that does not trust the policy's signer yet cannot tell; the request waits.
    if (isPolicyTrustError(granted.Err())) return std::string(kAccessRequestPending);
    return granted.Err();
  }
  return std::string(*granted ? kAccessRequestGranted : kAccessRequestPending);
}

// Checks the reviewer against the policy as it is now, not as it was when the review was signed.
// An owner request needs an unrevoked owner. Any other request needs canGrant in every environment
// of its scope, and the first failing environment is named in the error.
Error Repository::requireAccessRequestReviewAuthority(std::string_view reviewerId,
                                                      const domain::AccessRequest& request) {
  Result<domain::Policy> policy = readPolicy();
  if (!policy) return policy.Err();
  if (request.role == kRoleOwner) {
    if (!isOwner(*policy, reviewerId) || isRevoked(*policy, reviewerId)) {
      return Errorf("device {} is not authorized to review owner access requests", reviewerId);
    }
    return {};
  }
  for (const std::string& env : grantEnvironmentNames(request.environment)) {
    if (!canGrant(*policy, env, reviewerId)) {
      return Errorf("device {} is not authorized to review access requests for {}", reviewerId,
                    env);
    }
  }
  return {};
}

// Each check rejects a different kind of bad review. Project and request ids stop a signed review
// from being copied into another request's file. The signer must match the reviewing device. The
// signature must verify against that device's recorded key. The final authority check makes a
// review invalid once its signer loses the right to grant.
Error Repository::verifyAccessRequestReview(const domain::AccessRequest& request,
                                            const domain::AccessRequestReview& review) {
  if (review.schema != domain::kAccessRequestSchema) {
    return Errorf("access request review has invalid schema");
  }
  if (review.projectId != Manifest.id || review.requestId != request.id) {
    return Errorf("access request review is not bound to this request");
  }
  if (!isReviewStatus(review.status)) return Errorf("access request review has invalid status");
  // The reviewing device and the signing device fields must name the same non-empty device, so the
  // key used for verification belongs to the device credited with the review.
  if (review.reviewedByDeviceId.empty() || review.reviewedByDeviceId != review.deviceId) {
    return Errorf("access request review signer does not match reviewing device");
  }
  Result<domain::DeviceRecord> reviewer = readDevice(review.reviewedByDeviceId);
  if (!reviewer) return reviewer.Err();
  if (!security::VerifyCanonical(review, reviewer->signingKey.publicKey, review.clientSig)) {
    return Errorf("access request review signature could not be verified");
  }
  return requireAccessRequestReviewAuthority(review.reviewedByDeviceId, request);
}

// Decodes one request file and returns it unchanged only when every check passes. The outer file
// and the inner request must both carry the schema and this project's id, the signer must be the
// requester, the target must already be in normal form, and the requester's signature and any
// embedded review must verify.
Result<domain::AccessRequestFile> Repository::readAccessRequestFileAt(const std::string& path) {
  domain::AccessRequestFile file;
  if (Error err = layout::readJSON(path, file); err) return err;
  const domain::AccessRequest& request = file.request;
  if (file.schema != domain::kAccessRequestSchema ||
      request.schema != domain::kAccessRequestSchema) {
    return Errorf("access request has invalid schema");
  }
  if (file.projectId != Manifest.id || request.projectId != Manifest.id) {
    return Errorf("access request belongs to a different Quillsafe project");
  }
  if (request.id.empty()) return Errorf("access request is missing an id");
  if (request.requesterDeviceId.empty()) return Errorf("access request is missing a device id");
  if (request.deviceId != request.requesterDeviceId) {
    return Errorf("access request signer does not match requesting device");
  }
  Result<std::pair<std::string, std::string>> target =
      normalizeAccessRequestTarget(request.environment, request.role);
  if (!target) return target.Err();
  // Stored values are never normalized silently. For example, a file holding role "Writer"
  // normalizes to "writer", differs from what is stored, and is rejected.
  if (target->first != request.environment || target->second != request.role) {
    return Errorf("access request target is not normalized");
  }
  Result<domain::DeviceRecord> requester = readDevice(request.requesterDeviceId);
  if (!requester) return requester.Err();
  if (!security::VerifyCanonical(request, requester->signingKey.publicKey, request.clientSig)) {
    return Errorf("access request signature could not be verified");
  }
  if (file.review) {
    if (Error err = verifyAccessRequestReview(request, *file.review); err) return err;
  }
  return file;
}

// Every file is fully checked on each call. A failing file goes to invalid with its error message
// and whatever of its request decodes. The includeAll filter runs only after validation, so
// invalid files are listed either way.
Result<AccessRequestList> Repository::ListAccessRequests(bool includeAll) {
  const std::string dir = accessRequestsDir();
  Result<std::vector<std::string>> names = layout::listJSONFiles(dir);
  if (!names) return names.Err();
  AccessRequestList list;
  for (const std::string& name : *names) {
    const std::string path = layout::JoinPath({dir, name});
    Result<domain::AccessRequestFile> file = readAccessRequestFileAt(path);
    if (!file) {
      list.invalid.push_back({bestEffortAccessRequest(path, name), file.Err().Message()});
      continue;
    }
    Result<std::string> state = accessRequestState(*file);
    if (!state) {
      list.invalid.push_back({file->request, state.Err().Message()});
      continue;
    }
    // Without includeAll, granted, approved and denied requests are skipped, leaving only pending
    // ones.
    if (!includeAll && *state != kAccessRequestPending) continue;
    // The requester record is read again to attach it to the entry; a device that cannot be read
    // turns an otherwise valid request into an invalid one.
    Result<domain::DeviceRecord> device = readDevice(file->request.requesterDeviceId);
    if (!device) {
      list.invalid.push_back({file->request, device.Err().Message()});
      continue;
    }
    list.valid.push_back({std::move(file->request), std::move(*device), std::move(*state)});
  }
  sortAccessRequestEntries(list);
  return list;
}

// Writes nothing when the current policy already covers the target, and reuses a matching pending
// request instead of creating a duplicate. Otherwise it signs a new request, writes it, then
// records an event. "files" lists this device's record path and the request path.
Result<AccessRequestResult> Repository::CreateAccessRequest(std::string_view environment,
                                                            std::string_view role,
                                                            std::string_view reason) {
  Result<std::pair<std::string, std::string>> target =
      normalizeAccessRequestTarget(environment, role);
  if (!target) return target.Err();
  if (DeviceID().empty()) return Errorf("this device has no local Quillsafe identity");
  Result<domain::DeviceRecord> device = readDevice(DeviceID());
  if (!device) return device.Err();

  AccessRequestResult result;
  result.action = "access.request.create";
  result.deviceId = DeviceID();
  result.environment = target->first;
  result.role = target->second;
  result.device = *device;

  Result<bool> granted = accessRequestAlreadyGranted(DeviceID(), result.environment, result.role);
  if (!granted) return granted.Err();
  if (*granted) {
    result.state = "already_granted";
    return result;
  }

  const std::string deviceFile = layout::accessDeviceRelativePath(DeviceID());
  // All requests are listed, but only valid pending ones with the same device, environment and
  // role are reused. An approved or denied request therefore does not stop this device from asking
  // again.
  Result<AccessRequestList> existing = ListAccessRequests(true);
  if (!existing) return existing.Err();
  for (const AccessRequestEntry& entry : existing->valid) {
    const domain::AccessRequest& request = entry.request;
    if (entry.accessState != kAccessRequestPending || request.requesterDeviceId != DeviceID() ||
        request.environment != result.environment || request.role != result.role) {
      continue;
    }
    result.state = "existing";
    result.requestId = request.id;
    result.request = request;
    result.requestPath = layout::accessRequestRelativePath(request.id);
    result.files = {deviceFile, result.requestPath};
    return result;
  }

  Result<std::string> id = layout::randomRequestID();
  if (!id) return id.Err();
  domain::AccessRequest request;
  request.schema = std::string(domain::kAccessRequestSchema);
  request.projectId = Manifest.id;
  request.id = *id;
  request.requesterDeviceId = DeviceID();
  request.environment = result.environment;
  request.role = result.role;
  request.reason = std::string(TrimSpace(reason));
  // Every field is set before signing because the signature covers the record. A field changed
  // afterwards would make readAccessRequestFileAt reject the file.
  request.createdAt = security::Now();
  // Must equal requesterDeviceId, because readers reject a request whose signer differs from its
  // requester.
  request.deviceId = DeviceID();
  Result<std::string> signature = security::SignCanonical(request, Identity);
  if (!signature) return signature.Err();
  request.clientSig = std::move(*signature);

  domain::AccessRequestFile file;
  file.schema = std::string(domain::kAccessRequestSchema);
  file.projectId = Manifest.id;
  file.request = request;
  // The file is written before the event; if recordEvent fails, the request stays on disk and the
  // error is still returned.
  if (Error err =
          layout::writeRecordAtomic(accessRequestPath(request.id), file, layout::kPublicFileMode);
      err) {
    return err;
  }
  result.state = "created";
  result.requestId = request.id;
  result.requestPath = layout::accessRequestRelativePath(request.id);
  result.files = {deviceFile, result.requestPath};
  result.request = request;
  if (Error err = recordEvent("access.request.created", eventEnvironment(request.environment), "",
                              requestEventDetails(request));
      err) {
    return err;
  }
  return result;
}

// An approval carries an empty reason; only a denial passes one through.
Result<AccessRequestReviewResult> Repository::ApproveAccessRequest(std::string_view requestId) {
  return reviewAccessRequest(requestId, kAccessRequestApproved, "");
}

Result<AccessRequestReviewResult> Repository::DenyAccessRequest(std::string_view requestId,
                                                                std::string_view reason) {
  return reviewAccessRequest(requestId, kAccessRequestDenied, reason);
}

// Verifies the request fully before acting, so a forged or altered request cannot be approved.
// Then either the existing review is returned, or a new review is signed and written into the same
// request file. An approval may first change the policy through ShareDevice.
Result<AccessRequestReviewResult> Repository::reviewAccessRequest(std::string_view requestId,
                                                                  std::string_view status,
                                                                  std::string_view reason) {
  const std::string id(TrimSpace(requestId));
  if (id.empty()) return Errorf("request id is required");
  if (!isReviewStatus(status)) return Errorf("request review status must be approved or denied");
  Result<domain::AccessRequestFile> file = readAccessRequestFileAt(accessRequestPath(id));
  if (!file) return file.Err();
  const domain::AccessRequest& request = file->request;
  // A device may not review its own request, whatever roles it holds.
  if (request.requesterDeviceId == DeviceID()) {
    return Errorf("this device cannot review its own access request");
  }

  AccessRequestReviewResult result;
  result.action =
      "access.request." + std::string(status == kAccessRequestApproved ? "approve" : "deny");
  result.requestId = request.id;
  result.deviceId = request.requesterDeviceId;
  result.environment = request.environment;
  result.role = request.role;
  result.request = request;
  const std::string requestFile = layout::accessRequestRelativePath(request.id);
  // An already reviewed request is returned as it stands, without an authority check or a rewrite,
  // even when the other status was asked for. Denying an approved request therefore reports state
  // approved.
  if (file->review) {
    result.state = file->review->status;
    result.review = *file->review;
    result.files = {requestFile};
    return result;
  }

  // The local device's authority is checked before anything is written; readers later repeat the
  // equivalent check through requireAccessRequestReviewAuthority.
  if (request.role == kRoleOwner) {
    if (Error err = requireOwner(); err) return err;
  } else {
    for (const std::string& env : grantEnvironmentNames(request.environment)) {
      if (Error err = requireGrant(env); err) return err;
    }
  }
  result.files = {requestFile};
  // ShareDevice runs only when the policy does not already cover the request. The policy and grant
  // paths are listed either way, so callers get the same file set on repeated approvals.
  if (status == kAccessRequestApproved) {
    Result<bool> granted =
        accessRequestAlreadyGranted(request.requesterDeviceId, request.environment, request.role);
    if (!granted) return granted.Err();
    if (!*granted) {
      if (Error err = ShareDevice(request.requesterDeviceId, request.environment, request.role);
          err) {
        return err;
      }
    }
    addOnce(result.files, std::string(layout::kStateDirName) + "/policy.json");
    // An owner approval lists grant files for every environment of the "all" scope.
    const std::string_view scope =
        request.role == kRoleOwner ? kAllEnvironments : std::string_view(request.environment);
    for (const std::string& env : grantEnvironmentNames(scope)) {
      addOnce(result.files, layout::accessGrantRelativePath(env, request.requesterDeviceId));
    }
  }

  // The review is bound to this project and request id and is signed by this device; deviceId
  // matches reviewedByDeviceId as verifyAccessRequestReview demands.
  domain::AccessRequestReview review;
  review.schema = std::string(domain::kAccessRequestSchema);
  review.projectId = Manifest.id;
  review.requestId = request.id;
  review.status = std::string(status);
  review.reviewedByDeviceId = DeviceID();
  review.reviewedAt = security::Now();
  review.reason = std::string(TrimSpace(reason));
  review.deviceId = DeviceID();
  Result<std::string> signature = security::SignCanonical(review, Identity);
  if (!signature) return signature.Err();
  review.clientSig = std::move(*signature);
  // The review is stored in the request's own file. The request part is unchanged, so its original
  // signature still verifies.
  file->review = review;
  if (Error err =
          layout::writeRecordAtomic(accessRequestPath(request.id), *file, layout::kPublicFileMode);
      err) {
    return err;
  }
  result.state = std::string(status);
  result.review = std::move(review);
  // The event name is "access.request." followed by the status text. As with creation, an event
  // failure is returned after the file is already written.
  if (Error err =
          recordEvent("access.request." + std::string(status),
                      eventEnvironment(request.environment), "", requestEventDetails(request));
      err) {
    return err;
  }
  return result;
}

}  // namespace quillsafe::store
