// What the device-access operations share: the name a device is shown by and the identity store
// that a join or a leave changes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "domain/records.h"
#include "security/identity_store.h"
#include "store/repository.h"

namespace quillsafe::store::internal {

// The name of a device listed in the policy that has no record.
inline constexpr std::string_view kUnknownDevice = "Unknown device";

// deviceName is the record's name trimmed of white space, or its id when the name is blank.
std::string deviceName(const domain::DeviceRecord& record);

// identityStoreOf is the repository's identity store, or, for a repository opened without one,
// the user's store made afresh, so that the reason it cannot be found comes back as the error.
Result<security::IdentityStore> identityStoreOf(const Repository& repo);

}  // namespace quillsafe::store::internal
