// The project manifest .quillsafe/quillsafe.yaml: a small fixed subset of YAML, written by one
// writer byte for byte and read back by a line-oriented reader that also takes a few
// hand-edited variants (comments, quoting, snake-case keys). It is not a general YAML parser
// and deliberately reads some YAML differently from one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/streams.h"
#include "domain/records.h"

namespace quillsafe::manifest {

inline constexpr std::string_view kDefaultActivityMode = "minimal";
inline constexpr std::string_view kDefaultScanLevel = "standard";

// New is the manifest of a new project: schema "quillsafe.project.v1", activity "minimal",
// audit environments production and staging, scan level "standard", the seven default scan
// ignores, and the environments of the list (entries with an empty name skipped, an empty
// type inferred from the name).
domain::ProjectManifest New(std::string_view id, std::string_view name,
                            const std::vector<domain::Environment>& environments);

// Format is the file text of a manifest: fixed line order, environments by name, optional
// sections and lines left out when empty, one line feed after each line.
std::string Format(const domain::ProjectManifest& manifest);

// Write writes Format(manifest) in one write; a failed stream gives "write manifest: stream
// error".
Error Write(Output& out, const domain::ProjectManifest& manifest);

// Read reads a manifest line by line and fills in the defaults (schema, activity mode "minimal",
// scan level "standard", audit environments production and staging). A line of 64 KiB or more
// fails the read ("manifest line is too long"), as does a failing stream ("read manifest:
// stream error"); no partial manifest is returned. Nothing else is checked.
Result<domain::ProjectManifest> Read(Input& in);

// Parse is Read of a text in memory.
Result<domain::ProjectManifest> Parse(std::string_view text);

// readManifest reads the manifest file at path (read errors unchanged, NotFound for a missing
// file). The caller applies the symbolic-link guard first.
Result<domain::ProjectManifest> readManifest(const std::string& path);

// writeManifest writes the manifest at path atomically with mode 0644: the symbolic-link guard,
// the directory created (0755), a temporary ".quillsafe.yaml.<digits>" beside it, a rename. On
// failure the previous file stays and no temporary file is left.
Error writeManifest(const std::string& path, const domain::ProjectManifest& manifest);

// scanLevel normalises a scan level: trimmed and lower-cased, "strict", "standard" and
// "relaxed" are kept, anything else is "standard".
std::string scanLevel(std::string_view level);

// inferType is the environment type of a name after trimming white space (environmentType).
std::string inferType(std::string_view name);

}  // namespace quillsafe::manifest
