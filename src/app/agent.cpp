// The agent group: guidance text, the AGENTS.md managed block and the capabilities list.
#include "app/agent.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "base/files.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"

namespace quillsafe::app {

namespace {

// Entries omit the leading "quillsafe " word: the text listing in runAgentCapabilities adds it,
// while the JSON payload lists them bare, with angle-bracket placeholders left for the agent to
// fill.
constexpr std::string_view kAgentCommandsList[] = {
    "status --json",
    "env list --json",
    "env diff --from <source-env> --to <target-env> --json",
    "env diff --env <env> --file <path> --json",
    "env pull --env <env> --file <path> --dry-run --json",
    "env history --env <env> --json",
    "validate --env <env> --json",
    "validate --file <path> --json",
    "review --base <ref> --env <env> --json",
    "review --secrets-only --json",
    "hygiene report --env <env> --json",
    "deploy <env> --dry-run --json",
    "deploy laravel-forge <env> --forge-site <site> --dry-run --json",
    "deploy laravel-cloud <env> --dry-run --json",
    "deploy laravel-vapor <env> --dry-run --json",
    "var pull --env <env> --key <key> --json",
    "var history --env <env> --key <key> --json",
    "access status --json",
    "access approvers --json",
    "access approvers --env <env> --json",
    "access list --json",
    "access requests list --json",
    "access grants --json",
    "access matrix --json",
};

// These rules reach only the JSON payload's "safety" array; the plain-text capabilities listing
// prints the commands alone.
constexpr std::string_view kAgentSafety[] = {
    "Treat commands as an allowlist for default agent behavior, not a complete command inventory.",
    "Do not print secrets unless the user explicitly asks for --show-values.",
    "Prefer JSON output for machine-readable workflows.",
    "Do not run commands that write files, mutate encrypted state, or change access unless the "
    "user explicitly asks.",
    "Use dry-run for deploy or pull planning; do not run deploy or pull write paths unless the "
    "user explicitly asks.",
    "Do not grant, revoke, approve, or deny access unless the user explicitly asks.",
    "Run validate before suggesting changes to encrypted state.",
    "Treat .env files as local-only unless the repository policy says otherwise.",
};

// The final empty entry makes the joined text end with a line feed, which agentManagedBlock relies
// on to put the end marker on a line of its own.
constexpr std::string_view kGuidanceLines[] = {
    "# Quillsafe",
    "",
    "Use Quillsafe for local encrypted environment management.",
    "",
    "- Prefer `quillsafe ... --json` for machine-readable workflows.",
    "- Treat `quillsafe agent capabilities --json` as the safe default command allowlist.",
    "- Do not print secret values unless the user explicitly asks for `--show-values`.",
    "- Prefer `quillsafe env diff --env <env> --file <path> --json` or `quillsafe env diff --from "
    "<source-env> --to <target-env> --json` before changing encrypted state.",
    "- Include `--reason` when pushing, syncing, deleting, or promoting variables.",
    "- Run `quillsafe validate --env <env> --json` before commits that change `.quillsafe`.",
    "- Run `quillsafe review --secrets-only --json` before commits to catch hard-coded secrets.",
    "- Keep local `.env*` files out of git unless the project explicitly documents otherwise.",
    "",
};

// Only '\n' is stripped, not '\r' or spaces; the result views the same buffer, and text made only
// of line feeds comes back empty.
std::string_view trimTrailingNewlines(std::string_view text) {
  while (!text.empty() && text.back() == '\n')
    text.remove_suffix(1);
  return text;
}

}  // namespace

// The text is built once on the first call and the returned reference stays valid for the rest of
// the program.
const std::string& agentInstructions() {
  static const std::string text = [] {
    std::string out;
    // A separator goes before every entry but the first, so N entries give N-1 line feeds.
    for (std::size_t i = 0; i < std::size(kGuidanceLines); ++i) {
      if (i > 0) out += '\n';
      out += kGuidanceLines[i];
    }
    return out;
  }();
  return text;
}

// Because the guidance already ends with a line feed, the result is the start marker line, the
// guidance lines, then the end marker line.
std::string agentManagedBlock() {
  std::string block(kAgentBlockStart);
  block += '\n';
  block += agentInstructions();
  block += kAgentBlockEnd;
  block += '\n';
  return block;
}

// ordered_json keeps insertion order, so the keys print as schema, description, commands, safety.
nlohmann::ordered_json agentCapabilitiesPayload() {
  nlohmann::ordered_json doc;
  doc["schema"] = "quillsafe.agent-capabilities.v1";
  doc["description"] =
      "Recommended agent-safe commands only; this is not the full Quillsafe CLI command "
      "inventory.";
  nlohmann::ordered_json commands = nlohmann::ordered_json::array();
  for (std::string_view c : kAgentCommandsList)
    commands.push_back(std::string(c));
  doc["commands"] = std::move(commands);
  nlohmann::ordered_json safety = nlohmann::ordered_json::array();
  for (std::string_view s : kAgentSafety)
    safety.push_back(std::string(s));
  doc["safety"] = std::move(safety);
  return doc;
}

// Any missing marker, or an end marker found before the start marker, counts as no block:
// non-blank text then keeps its own content, loses its trailing line feeds and gets a blank line
// plus block, so "notes\n\n\n" becomes "notes\n\n" followed by block. Otherwise the text before
// the start marker and after the first end marker is kept around block, so
// "A\n<start>old<end>\n\nB\n" becomes "A\n", the new block, "\n\nB\n".
std::string upsertBlock(std::string_view existing, std::string_view block) {
  const std::size_t a = existing.find(kAgentBlockStart);
  const std::size_t b = existing.find(kAgentBlockEnd);
  if (a == std::string_view::npos || b == std::string_view::npos || a >= b) {
    if (TrimSpace(existing).empty()) return std::string(block);
    std::string out(trimTrailingNewlines(existing));
    out += "\n\n";
    out += block;
    return out;
  }
  std::string out(existing.substr(0, a));
  out += trimTrailingNewlines(block);
  out += existing.substr(b + kAgentBlockEnd.size());
  // The view refers to out itself, so this resize only shrinks it, dropping every trailing line
  // feed before exactly one is added back.
  out.resize(trimTrailingNewlines(out).size());
  out += '\n';
  return out;
}

// lstat examines a symbolic link itself rather than its target, which is what lets the link be
// refused below.
Error ensureAgentInstructionsPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return OsError("lstat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    return Errorf("refusing to write AGENTS.md through symlinked path {}", path);
  }
  if (S_ISDIR(st.st_mode)) return Errorf("AGENTS.md path {} is a directory", path);
  return {};
}

// A file that does not exist reads as empty text, so the result is then the managed block alone;
// any other read failure is returned instead.
Result<std::string> renderAgentInstructionsFile(const std::string& path) {
  if (Error err = ensureAgentInstructionsPath(path); err) return err;
  std::string content;
  Result<std::string> read = ReadFile(path);
  if (read) {
    content = std::move(*read);
  } else if (!read.Err().Is(ErrorKind::NotFound)) {
    return read.Err();
  }
  return upsertBlock(content, agentManagedBlock());
}

Error writeAgentInstructionsFile(const std::string& path) {
  Result<std::string> text = renderAgentInstructionsFile(path);
  if (!text) return text.Err();
  // The path is checked again right before writing, so a link or directory put in place since
  // rendering is still refused.
  if (Error err = ensureAgentInstructionsPath(path); err) return err;
  return WriteFileAtomic(path, *text, 0644);
}

// A start marker counts when no end marker comes before it, including when no end marker exists at
// all.
bool agentInstructionsManagedBlockExists(const std::string& path) {
  if (ensureAgentInstructionsPath(path)) return false;
  Result<std::string> text = ReadFile(path);
  if (!text) return false;
  const std::size_t a = text->find(kAgentBlockStart);
  return a != std::string::npos && a < text->find(kAgentBlockEnd);
}

// Subcommands are dispatched through runGroup from this table, listed in this order.
Error Runner::runAgent(const Args& args) {
  static constexpr CommandRow kAgentCommands[] = {
      {"instructions", "Print agent guidance", &Runner::runAgentInstructions},
      {"capabilities", "List recommended safe agent commands", &Runner::runAgentCapabilities},
      {"init", "Write AGENTS.md guidance", &Runner::runAgentInit},
  };
  return runGroup(
      {"agent", "Select an agent command",
       "Usage: quillsafe agent <init|instructions|capabilities> [options]", kAgentCommands},
      args);
}

// Arguments are ignored, so even unknown flags print the guidance unchanged.
Error Runner::runAgentInstructions(const Args& /*args*/) {
  out_ << agentInstructions();
  return {};
}

Error Runner::runAgentCapabilities(const Args& args) {
  cli::FlagSet flags("agent capabilities", errOut_);
  bool json = false;
  flags.Bool(&json, "json", false, "Print capabilities as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();
  // With --json the payload is printed, including the safety rules; otherwise only the commands
  // appear, each prefixed and highlighted.
  if (json) return printJSON(out_, agentCapabilitiesPayload());
  for (std::string_view c : kAgentCommandsList)
    out_ << "quillsafe " << accent(c) << '\n';
  return {};
}

Error Runner::runAgentInit(const Args& args) {
  cli::FlagSet flags("agent init", errOut_);
  bool dryRun = false;
  flags.Bool(&dryRun, "dry-run", false, "Print the AGENTS.md content without writing");
  Result<Args> rest = cli::Parse(flags, args, {"dry-run"});
  if (!rest) return rest.Err();
  // The relative path resolves against the current working directory.
  const std::string path(kAgentInstructionsPath);
  // A dry run renders exactly what a write would produce and applies the same path checks, but
  // leaves the file untouched.
  if (dryRun) {
    Result<std::string> text = renderAgentInstructionsFile(path);
    if (!text) return text.Err();
    out_ << *text;
    return {};
  }
  if (Error err = writeAgentInstructionsFile(path); err) return err;
  out_ << success("Updated AGENTS.md.") << '\n';
  return {};
}

}  // namespace quillsafe::app
