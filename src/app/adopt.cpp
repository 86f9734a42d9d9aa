// The adopt command: a sectioned prompt that has an AI assistant finish adopting the tool in
// a repository without ever seeing secret values.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/agent.h"
#include "app/helpers.h"
#include "app/output.h"
#include "app/runner.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"

namespace quillsafe::app {

namespace {

struct adoptSection {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string ConfirmLabel;
  bool DefaultIncluded;
  std::string Body;
};

std::string joinLines(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

const std::vector<adoptSection>& adoptSections() {
  static const std::vector<adoptSection> sections = {
      {"schema", "Schema rule recommendations",
       "Recommend validation rules such as required, nullable, boolean, url, integer, in, "
       "starts_with, and provider prefixes.",
       "Include schema rule recommendations?", true,
       joinLines({
           "Schema rule recommendations:",
           "- Recommend validation rules for each key, with a confidence level for each rule.",
           "- Use only the supported rule vocabulary: `required`, `nullable`, `string`, "
           "`integer`, `numeric`, `boolean`, `email`, `url`, `starts_with`, `ends_with`, "
           "`regex`, `in`, `min`, `max`, `different_from`.",
           "- Base each rule on evidence from code, framework configuration, or the user, not on "
           "secret values.",
       })},
      {"annotations", "Key annotation recommendations",
       "Recommend only evidence-backed non-secret metadata; move unknown ownership, deploy, "
       "visibility, and rotation questions to open questions.",
       "Include key annotation recommendations?", true,
       joinLines({
           "Key annotation recommendations:",
           "- Recommend only non-secret annotations backed by evidence from Quillsafe metadata, "
           "repository files, deployment, CI, or framework configuration, or the user.",
           "- Never invent owner or team, provider, deploy-managed status, agent visibility, or "
           "rotation policy.",
           "- Move unknown fields into open questions.",
           "- Never put secret values in annotations.",
       })},
      {"example", ".env.example review",
       "Check that example keys are complete and sensitive-looking values are blank.",
       "Include .env.example review?", true,
       joinLines({
           ".env.example review:",
           "- Check that `.env.example` has the right keys.",
           "- Check that example values are safe to commit.",
           "- Check that sensitive-looking variables have blank values.",
       })},
      {"hygiene", "Hygiene recommendations",
       "Recommend stale-variable follow-up, heuristic unused-variable review, and production "
       "readiness checks.",
       "Include hygiene recommendations?", true,
       joinLines({
           "Hygiene recommendations:",
           "- Recommend follow-up for stale variables and keys to review before production.",
           "- Treat findings of `quillsafe hygiene report --env <env> --unused --json` as "
           "heuristic: stored but unreferenced means not referenced by scanned code, schema, or "
           "example, not safe to delete.",
           "- For framework-conventional keys such as Laravel defaults, recommend review or "
           "documentation rather than deletion.",
           "- Do not create suppressions without a clear reason.",
       })},
      {"drift", "Missing or stale key findings",
       "Ask the assistant to compare Quillsafe state, schema, .env.example, and code "
       "references.",
       "Include missing/stale key findings?", true,
       joinLines({
           "Missing or stale key findings:",
           "- List keys referenced in code but missing from Quillsafe, the schema, or "
           "`.env.example`.",
           "- List stored keys that nothing references or documents.",
           "- Do not treat unreferenced keys as safe to delete without stronger evidence.",
       })},
      {"ci", "Optional CI recommendations",
       "Recommend read-only Quillsafe checks for CI workflows. No deploy/write/decrypt "
       "commands.",
       "Include optional CI recommendations?", false,
       joinLines({
           "Optional CI recommendations:",
           "- When the repository has CI workflow files, recommend a minimal read-only "
           "validation step; do not edit CI files unless approved.",
           "- Preferred commands:",
           "  - `quillsafe validate --env <env> --json`",
           "  - `quillsafe review --env-only --json`",
           "  - `quillsafe review --secrets-only --json`",
           "  - `quillsafe example generate --dry-run --json`",
           "- Do not add deploy, pull, write, decrypt, or secret-printing commands to CI unless "
           "explicitly asked.",
           "- State whether `QUILLSAFE_CI_TOKEN` or another scoped credential would be required.",
       })},
  };
  return sections;
}

AdoptSelection emptySelection() {
  AdoptSelection selection;
  for (const adoptSection& s : adoptSections())
    selection[s.ID] = false;
  return selection;
}

bool selected(const AdoptSelection& selection, std::string_view id) {
  auto it = selection.find(id);
  return it != selection.end() && it->second;
}

const std::string kIntroduction = joinLines({
    "You are helping finish Quillsafe adoption in this repository.",
    "",
    "Primary goal:",
    "Turn this project's environment variables into a maintainable contract: validation rules,",
    "key annotations, hygiene recommendations, and safe agent guidance.",
    "",
    "Hard rules:",
    "- Do not print, reveal, summarize, or copy secret values.",
    "- Do not use `--show-values`.",
    "- Do not write files or mutate Quillsafe state until you present a plan and get approval.",
    "- Prefer `quillsafe ... --json` commands for inspection.",
    "- Use Quillsafe as the source of truth for stored environment state.",
    "- Treat `.env` and `.env.*` files as local-only unless the repository documents otherwise.",
    "",
    "Start with these commands:",
    "- `quillsafe status --json`",
    "- `quillsafe env list --json`",
    "- `quillsafe review --env-only --json`",
    "- `quillsafe example generate --dry-run --json`",
    "- `quillsafe agent capabilities --json`",
    "",
    "If `quillsafe review` fails because this is not a git repository or no base ref can be",
    "inferred, report that and continue with the other read-only checks.",
});

const std::string kInspect = joinLines({
    "Inspect the repository directly for:",
    "- environment variable references in code",
    "- framework conventions",
    "- package scripts",
    "- deployment files",
    "- CI workflow files",
    "- existing `.env.example`",
    "- existing `AGENTS.md`",
    "- existing `.quillsafe/schema.yaml` or `.quillsafe/schemas/*.yaml`",
    "- existing `.quillsafe/hygiene.yaml`",
});

const std::string kClosing = joinLines({
    "Return a concise adoption plan with:",
    "- commands run",
    "- findings by selected section",
    "- recommended changes",
    "- confidence level for each recommendation",
    "- files or Quillsafe records that would change",
    "- open questions",
    "",
    "Before making changes:",
    "- Ask for approval.",
    "- Explain which files or Quillsafe records will change.",
    "",
    "After approved changes:",
    "- Run `quillsafe validate --env <env> --json`.",
    "- Run `quillsafe review --env-only --json`.",
    "- Run `quillsafe example generate --dry-run --json`.",
    "- Summarize what changed without exposing secrets.",
});

}  // namespace

Result<AdoptSelection> parseAdoptSections(std::string_view list) {
  AdoptSelection selection = emptySelection();
  bool any = false;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string item = ToLowerASCII(TrimSpace(list.substr(start, comma - start)));
    start = comma + 1;
    if (item.empty()) continue;
    if (item == "annotation") item = "annotations";
    if (item == "all") {
      for (auto& [id, included] : selection)
        included = true;
      any = true;
      continue;
    }
    auto it = selection.find(item);
    if (it == selection.end()) {
      return Errorf(
          "unknown adoption prompt section {}; use schema, annotations, example, hygiene, drift, "
          "or ci",
          Quote(item));
    }
    it->second = true;
    any = true;
  }
  if (!any) return Errorf("pass at least one section");
  return selection;
}

std::string renderAdoptPrompt(const AdoptSelection& selection) {
  std::string out = kIntroduction + "\n\n";
  const bool schema = selected(selection, "schema");
  const bool hygiene = selected(selection, "hygiene");
  if (schema || hygiene) {
    out += "Run these additional commands when relevant:\n";
    if (schema) out += "- `quillsafe validate --env <env> --json`\n";
    if (hygiene) out += "- `quillsafe hygiene report --env <env> --unused --json`\n";
    out += '\n';
  }
  out += kInspect + "\n\n";
  for (const adoptSection& s : adoptSections()) {
    if (selected(selection, s.ID)) out += s.Body + "\n\n";
  }
  out += kClosing + "\n";
  return out;
}

void printAdoptPrompt(Output& out, const AdoptSelection& selection) {
  out << "--- BEGIN QUILLSAFE ADOPTION PROMPT ---\n"
      << renderAdoptPrompt(selection) << "--- END QUILLSAFE ADOPTION PROMPT ---\n";
}

Result<AdoptSelection> Runner::promptAdoptSections() {
  out_ << "Generate Quillsafe adoption prompt\n\n"
       << "Choose the sections to include. Press Enter to accept the default.\n";
  AdoptSelection selection = emptySelection();
  const std::vector<adoptSection>& sections = adoptSections();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const adoptSection& s = sections[i];
    out_ << '\n' << fmt::format("[{}/{}] {}", i + 1, sections.size(), s.Title) << '\n';
    out_ << s.Description << '\n';
    Result<bool> yes = prompts().Confirm(s.ConfirmLabel, s.DefaultIncluded);
    if (!yes) return yes.Err();
    selection[s.ID] = *yes;
    printPromptAnswer(out_, s.ConfirmLabel, *yes ? "Yes" : "No");
  }
  return selection;
}

Result<AdoptSelection> Runner::resolveAdoptSectionSelection(bool all, std::string_view sections,
                                                            bool yes, bool ci) {
  if (all) {
    AdoptSelection selection = emptySelection();
    for (auto& [id, included] : selection)
      included = true;
    return selection;
  }
  if (!TrimSpace(sections).empty()) {
    Result<AdoptSelection> parsed = parseAdoptSections(sections);
    if (!parsed) return parsed.Err();
    if (ci) (*parsed)["ci"] = true;
    return parsed;
  }
  if (yes || ci) {
    AdoptSelection selection;
    for (const adoptSection& s : adoptSections())
      selection[s.ID] = s.DefaultIncluded;
    if (ci) selection["ci"] = true;
    return selection;
  }
  if (Interactive()) return promptAdoptSections();
  return Errorf(
      "pass --yes, --all, or --sections to generate an adoption prompt non-interactively");
}

Error Runner::runAdopt(const Args& args) {
  cli::FlagSet flags("adopt", errOut_);
  bool yes = false;
  bool all = false;
  bool ci = false;
  std::string sections;
  flags.Bool(&yes, "yes", false, "Use default adoption prompt sections without prompting");
  flags.Bool(&all, "all", false, "Include every adoption prompt section");
  flags.Bool(&ci, "ci", false, "Include optional CI recommendations");
  flags.String(&sections, "sections", "",
               "Comma-separated sections: schema,annotations,example,hygiene,drift,ci");
  Result<Args> rest = cli::Parse(flags, args, {"yes", "all", "ci"});
  if (!rest) return rest.Err();
  Result<AdoptSelection> selection = resolveAdoptSectionSelection(all, sections, yes, ci);
  if (!selection) return selection.Err();
  printAdoptPrompt(out_, *selection);
  return {};
}

}  // namespace quillsafe::app
