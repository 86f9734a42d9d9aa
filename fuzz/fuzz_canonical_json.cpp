// The signed forms are written from whatever JSON a record file holds: any parsed tree must
// give its canonical and sorted compact forms, and the sorted compact form (standard JSON)
// must parse again to a tree with the same form. The one-pass reader, where it reads a text,
// must build the full reader's tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "domain/internal/json_parse.h"
#include "domain/json.h"
#include "security/canonical.h"

using namespace quillsafe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::optional<domain::JSON> fast = domain::internal::ParseCommonJSON(text); fast) {
    Result<domain::JSON> full = domain::internal::ParseAnyJSON(text);
    if (!full || !(*full == *fast)) std::abort();
  }
  Result<domain::JSON> tree = domain::ParseJSON(text);
  if (!tree) return 0;
  (void)security::CanonicalJSON(*tree);
  (void)security::CanonicalJSONWithoutSig(*tree);
  (void)security::CanonicalJSONForSigner(*tree, "fuzz-device");
  const std::string compact = security::SortedCompactJSON(*tree);
  Result<domain::JSON> again = domain::ParseJSON(compact);
  if (!again) std::abort();
  if (security::SortedCompactJSON(*again) != compact) std::abort();
  return 0;
}
