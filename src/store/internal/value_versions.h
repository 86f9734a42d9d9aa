// The value version floor: per device and project, the highest version of each value this
// device has read or written, kept in the identity store beside the device's identity, so that
// a checkout cannot bring back an older signed value (undo a rotated password) while the
// environment key stays the same.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"
#include "store/repository.h"

namespace quillsafe::store::internal {

using ValueVersions = std::map<std::string, std::int64_t>;

// signedValueVersion is the version a value record's signed body vouches for: the version it
// replaced plus one. The record's own version member is not signed, so a replayed older record
// could carry any number there.
std::int64_t signedValueVersion(const domain::ValueRecord& record);

// checkValueVersions refuses the first record older than the version of its key this device
// has read or written: "value KEY version 2 is older than version 3 already read or written
// on this device". Nothing is kept (and nothing refused) for a repository whose identity is
// not in a file of the identity store (an automation credential, tests without a store).
Error checkValueVersions(const Repository& repo, std::string_view environment,
                         const std::vector<domain::ValueRecord>& records);

// How rememberValueVersions changes what is kept for one environment: Raise keeps the higher
// of the kept and the given version; ForgetAbsent (after reading a whole environment) also
// drops keys the given versions lack, so a deleted key may start again from version 1;
// Replace takes the given versions as they are (what this device wrote). Version 0 forgets
// the key.
enum class VersionUpdate { Raise, ForgetAbsent, Replace };
Error rememberValueVersions(const Repository& repo, std::string_view environment,
                            const ValueVersions& versions, VersionUpdate update);

}  // namespace quillsafe::store::internal
