// Guidance for AI coding assistants: the guidance text, its managed block in AGENTS.md, the
// allow-list of agent-safe commands and the adoption prompt. Nothing here reads the store.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/streams.h"

namespace quillsafe::app {

inline constexpr std::string_view kAgentInstructionsPath = "AGENTS.md";
inline constexpr std::string_view kAgentBlockStart = "<!-- quillsafe:start -->";
inline constexpr std::string_view kAgentBlockEnd = "<!-- quillsafe:end -->";

// agentInstructions is the guidance text, ending with a line feed.
const std::string& agentInstructions();
// agentManagedBlock is the start marker line, the guidance and the end marker line.
std::string agentManagedBlock();
// agentCapabilitiesPayload is the capabilities document printed by `agent capabilities --json`.
nlohmann::ordered_json agentCapabilitiesPayload();

// upsertBlock replaces the first managed block of existing with block, or appends block after
// a blank line when existing holds none (block alone when existing is blank).
std::string upsertBlock(std::string_view existing, std::string_view block);
// ensureAgentInstructionsPath refuses a symbolic link or a directory at path; a missing file
// is fine.
Error ensureAgentInstructionsPath(const std::string& path);
// renderAgentInstructionsFile returns the file text with the managed block in place.
Result<std::string> renderAgentInstructionsFile(const std::string& path);
// writeAgentInstructionsFile replaces the file atomically (mode 0644); on failure the old file
// stays as it was.
Error writeAgentInstructionsFile(const std::string& path);
// agentInstructionsManagedBlockExists is false also when the file cannot be checked or read.
bool agentInstructionsManagedBlockExists(const std::string& path);

// Adoption prompt sections by id ("schema", ...), each with whether it is included.
using AdoptSelection = std::map<std::string, bool, std::less<>>;

// parseAdoptSections reads a comma-separated list of section ids ("annotation" and "all" too).
Result<AdoptSelection> parseAdoptSections(std::string_view list);
// renderAdoptPrompt is the prompt for the selected sections; printAdoptPrompt writes it between
// its begin and end lines.
std::string renderAdoptPrompt(const AdoptSelection& selection);
void printAdoptPrompt(Output& out, const AdoptSelection& selection);

}  // namespace quillsafe::app
