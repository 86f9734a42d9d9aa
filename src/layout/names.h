// Environment names and variable keys: the path segments they are stored under, the checks
// that keep them writable and distinct on disk, the environment type a name implies, and the
// small list normalisations shared by the store.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/records.h"

namespace quillsafe::layout {

// environmentPathSegment is the directory of an environment under .quillsafe/environments/:
// the name lower-cased, every run of characters outside a-z 0-9 . _ - replaced by one "-",
// "-" trimmed from both ends and runs of "-" collapsed; when nothing is left, the unpadded
// URL-safe base64 of the unchanged name. The result may be "." or "..": callers that write
// check it with validateEnvironmentPathSegment first.
std::string environmentPathSegment(std::string_view name);

// keyPathSegment is the file name stem of a variable under values/ and keys/. A valid key is
// its own segment; any other key maps to a safe segment that stays distinct from every other
// key's (the cleaned text, "--" and the base64 of the exact key).
std::string keyPathSegment(std::string_view key);

// validateName refuses an empty name ("<kind> name is required") and one with a character
// outside A-Z a-z 0-9 _ . - ("<kind> name \"x\" may only contain letters, numbers, dots,
// dashes, and underscores").
Error validateName(std::string_view kind, std::string_view name);

// validateEnvironmentName is validateName("environment", name), then
// validateEnvironmentPathSegment.
Error validateEnvironmentName(std::string_view name);

// validateEnvironmentPathSegment refuses a name whose segment is ".", ".." or only dots:
// "environment name \"-.-\" resolves to unsafe path segment \".\"".
Error validateEnvironmentPathSegment(std::string_view name);

// validateKey accepts exactly the keys a dotenv file can hold, ^[A-Za-z_][A-Za-z0-9_]*$:
// "variable key is required", "variable key \"1KEY\" cannot be written to a dotenv file".
Error validateKey(std::string_view key);

// validateEnvironmentStoragePathUniqueness walks the names in ascending order; each must pass
// validateEnvironmentPathSegment, and a name whose segment an earlier name already has gives
// "environment \"prod\" conflicts with existing environment \"Prod\" after storage path
// normalization".
Error validateEnvironmentStoragePathUniqueness(
    const std::map<std::string, domain::Environment>& environments);

// requireEnvironmentStoragePathAvailable compares the segment of a new name with those of the
// existing names other than ignore (empty: none ignored), in ascending order; the first match
// gives the conflict message above (the new name, then the existing one).
Error requireEnvironmentStoragePathAvailable(const std::vector<std::string>& existingNames,
                                             std::string_view name, std::string_view ignore);

// environmentType is the type a name implies, case-insensitively: dev/development
// "development", prod/production "production", local/default "local", stage/staging "staging",
// preview "preview", anything else "custom".
std::string environmentType(std::string_view name);

// platformLabel is "<os>-<arch>" with Go's names for the running build (linux-amd64,
// darwin-arm64, ...). QUILLSAFE_PLATFORM_OS and QUILLSAFE_PLATFORM_ARCH, when non-empty after
// trimming, replace either part (lower-cased).
std::string platformLabel();

// stringSet is the set of the entries after trimming white space, empty ones dropped.
std::set<std::string> stringSet(const std::vector<std::string>& list);

// trustedPolicySigners drops entries that are blank after trimming and exact repeats (entries
// are kept as spelled), and sorts the rest ascending by bytes.
std::vector<std::string> trustedPolicySigners(const std::vector<std::string>& list);

}  // namespace quillsafe::layout
