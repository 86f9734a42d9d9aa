// The two signed text forms of JSON values: the canonical form over which records are signed,
// and the sorted compact form over which value bodies are signed. Both are written from the
// generic JSON tree; neither is ever parsed back.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/json.h"

namespace quillsafe::security {

// CanonicalJSON writes value without white space: object members in ascending byte order of
// their names, members whose value is null left out at every depth (null list elements stay),
// number texts as they stand, and texts and names quoted by the shared Go-style quoting rule
// (so the result is not always valid JSON). Invalid UTF-8 in texts and names is written as
// U+FFFD; of repeated member names the last one counts. Cannot fail.
std::string CanonicalJSON(const domain::JSON& value);

// CanonicalJSONWithoutSig is the canonical form of a record object without its top-level
// `client_sig` member: the bytes a record's signature covers. A value that is not an object is
// written as CanonicalJSON writes it.
std::string CanonicalJSONWithoutSig(const domain::JSON& record);

// CanonicalJSONForSigner is the canonical form of a record object with its top-level
// `device_id` member set to deviceId, whatever it held, and without `client_sig`: the bytes a
// signer signs. A value that is not an object is written as CanonicalJSON writes it.
std::string CanonicalJSONForSigner(const domain::JSON& record, std::string_view deviceId);

// SortedCompactJSON writes value as standard JSON without white space: object members in
// ascending byte order of their names at every depth, null members kept, number texts as they
// stand, and texts and names escaped as Go's encoding/json does (\" \\ \b \f \n \r \t, other
// controls as \u00xx, <, > and & as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, every
// other character, U+007F included, as its UTF-8 bytes). Invalid UTF-8 is written as U+FFFD;
// of repeated member names the last one counts. Cannot fail.
std::string SortedCompactJSON(const domain::JSON& value);

// A record with a codec: ToJSON (found by argument-dependent lookup) gives its JSON tree, or an
// error for the records that can hold a number without a JSON text.
template <typename Record>
concept EncodableRecord = requires(const Record& record) {
  { ToJSON(record) } -> std::convertible_to<Result<domain::JSON>>;
};

// CanonicalJSON of a record is the canonical form of its JSON tree; fails only when the record
// has no JSON text.
template <EncodableRecord Record>
Result<std::string> CanonicalJSON(const Record& record) {
  Result<domain::JSON> tree = ToJSON(record);
  if (!tree) return tree.Err();
  return CanonicalJSON(*tree);
}

}  // namespace quillsafe::security
