// Verified signatures kept from one command to the next: a file of the identity store holding
// the digests of signatures this device has checked, authenticated with a key only this device
// can derive, so that a pull or a run does not verify every record of an unchanged environment
// again.
#pragma once

#include <string>

#include "domain/records.h"

namespace quillsafe::security {

// KeepVerifiedSignatures adds to the process's memo of verified signatures (see VerifyBytes)
// every entry of the file at path, when the file's tag is good under the key derived from
// identity's signing seed; a missing, malformed or wrongly tagged file adds nothing, so that a
// signature is then verified in full. path and the key are kept for SaveVerifiedSignatures.
// An entry is the SHA-256 of a public key, a signature and the signed bytes, and only a
// signature that verified, or that this process made itself (valid by construction), becomes
// one: a read of records this device has just written does not verify them again.
void KeepVerifiedSignatures(const std::string& path, const domain::LocalIdentityRecord& identity);

// SaveVerifiedSignatures writes the memo back to the kept file (mode 0600, replaced atomically)
// when this process verified a signature the file did not hold. Failures are ignored: the file
// only saves time, and a missing one costs full verification. For the same reason it is not
// flushed to disk: a file that a power cut leaves short or empty fails its tag.
void SaveVerifiedSignatures();

}  // namespace quillsafe::security
