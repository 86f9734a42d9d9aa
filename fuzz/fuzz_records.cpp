// Every record file of the store can be replaced by a pull request: each decoder must give a
// record or an error for any JSON, and a decoded record must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "domain/records.h"

using namespace quillsafe;

namespace {

// Decodes the shared tree as R and, only when the decode succeeds, encodes the record again
// through RecordJSON. Both results are dropped, so the run fails only if a decoder or encoder
// crashes, aborts or trips a sanitizer, never because a decode returned an error.
template <typename R>
void decode(const domain::JSON& tree) {
  Result<R> record = domain::FromJSON<R>(tree);
  // The requires-expression is checked at compile time, so a type with no ToJSON overload is only
  // decoded, and the template still compiles for it because the discarded branch is never
  // instantiated.
  if constexpr (requires(const R& r) { domain::ToJSON(r); }) {
    if (record) (void)domain::RecordJSON(*record);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The text is parsed once and the same tree goes to every decoder; input that is not JSON ends
  // the run here because no decoder would be reached.
  Result<domain::JSON> tree = domain::ParseJSON(text);
  if (!tree) return 0;
  // Each decoder takes the same const tree, so their order does not matter. An input shaped for
  // one record type tests that decoder, and every other decoder must turn the same tree down with
  // an error rather than crash.
  decode<domain::PublicKeyRecord>(*tree);
  decode<domain::DeviceRecord>(*tree);
  decode<domain::EnvironmentPolicy>(*tree);
  decode<domain::DeviceRevocation>(*tree);
  decode<domain::Policy>(*tree);
  decode<domain::EncryptedPayload>(*tree);
  decode<domain::EnvironmentKeyRecord>(*tree);
  decode<domain::EnvelopeJSON>(*tree);
  decode<domain::AccessGrantRecord>(*tree);
  decode<domain::SecretAAD>(*tree);
  decode<domain::ValueChangeContext>(*tree);
  decode<domain::SecretBody>(*tree);
  decode<domain::ValueRecord>(*tree);
  decode<domain::KeyAnnotationValue>(*tree);
  decode<domain::EnvironmentKeyMetadataRecord>(*tree);
  decode<domain::Event>(*tree);
  decode<domain::AccessRequest>(*tree);
  decode<domain::AccessRequestReview>(*tree);
  decode<domain::AccessRequestFile>(*tree);
  decode<domain::SuppressionRecord>(*tree);
  decode<domain::LocalIdentityRecord>(*tree);
  decode<domain::IdentityRegistryEntry>(*tree);
  decode<domain::IdentityRegistry>(*tree);
  decode<domain::Environment>(*tree);
  decode<domain::ProjectManifest>(*tree);
  decode<domain::Variable>(*tree);
  decode<domain::DiffEntry>(*tree);
  decode<domain::DiffSummary>(*tree);
  decode<domain::EnvDiff>(*tree);
  return 0;
}
