// The schema group: whole schema files saved or deleted as editors and agents hand them over
// (base64, so any bytes survive the command line), and rules and keys edited one at a time.
// Every path written stays inside the project and is never written through a link.
#include "app/schema.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "layout/files.h"
#include "layout/paths.h"
#include "prompt/session.h"
#include "store/repository.h"
#include "validation/validation.h"

namespace quillsafe::app {

namespace {

// Picking this label in the key menu does not return it as a key; selectSchemaKey goes on to ask
// for the key as typed text instead.
constexpr std::string_view kNewSchemaKey = "New schema key";
// Choosing this entry makes selectSchemaRule ask for the whole rule as free text rather than
// returning the entry itself.
constexpr std::string_view kCustomRule = "custom";
// The menu selectSchemaRule shows, in this order, with the first entry preselected; entries also
// listed in kRulesWithArgument get a second question for their argument, and the rest are returned
// bare.
constexpr std::string_view kRuleChoices[] = {
    "required", "string",   "integer",        "numeric",   "boolean", "email",
    "url",      "nullable", "starts_with",    "ends_with", "regex",   "in",
    "min",      "max",      "different_from", kCustomRule,
};
// The rules that need an argument, asked for after the name.
constexpr std::string_view kRulesWithArgument[] = {
    "in", "min", "max", "regex", "starts_with", "ends_with", "different_from",
};

// insideOrEqual compares two clean absolute paths element by element.
bool insideOrEqual(std::string_view root, std::string_view path) {
  // A root of "/" contains every absolute path, and a path equal to root counts as inside.
  if (path == root || root == "/") return true;
  // The separator test keeps a sibling with a shared prefix out: with root "/p/app", the path
  // "/p/app2" has '2' after the six shared characters and fails, while "/p/app/x" has '/' there
  // and passes.
  return path.size() > root.size() && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

// The result of a schema change: the file as the user named it and what happened to it.
Error printSchemaMutation(Output& out, std::string_view file, bool json, bool deleted) {
  if (json) {
    // ordered_json keeps insertion order, so "file" always comes before the outcome key, e.g.
    // {"file":"s.yaml","saved":true}.
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["file"] = file;
    value[deleted ? "deleted" : "saved"] = true;
    return printJSON(out, value);
  }
  // runSchemaFileSave prints its own "Saved" line in text mode and only uses this helper for JSON,
  // so "Updated" is what the rule and key commands print.
  if (deleted) {
    out << danger(fmt::format("Deleted {}.", file)) << '\n';
  } else {
    out << success(fmt::format("Updated {}.", file)) << '\n';
  }
  return {};
}

// Keys come out in the RuleSet's own iteration order, which becomes the order of the key menu.
std::vector<std::string> keysOf(const validation::RuleSet& rules) {
  std::vector<std::string> keys;
  keys.reserve(rules.size());
  for (const auto& [key, list] : rules)
    keys.push_back(key);
  return keys;
}

// Gives the same written forms that removeSchemaRule and replaceSchemaRule match against, so a
// rule picked from this list finds its rule; an unknown key gives an empty list, which
// selectExistingSchemaRule turns into "no schema rules were found".
std::vector<std::string> ruleTextsOf(const validation::RuleSet& rules, const std::string& key) {
  std::vector<std::string> texts;
  auto it = rules.find(key);
  if (it == rules.end()) return texts;
  for (const validation::Rule& rule : it->second)
    texts.push_back(schemaRuleText(rule));
  return texts;
}

// The flags of the rule and key commands; each command reads the ones it needs.
struct SchemaEditFlags {
  std::string file;
  std::string key;
  std::string rule;
  // oldRule and newRule are read only by update, which then ignores rule.
  std::string oldRule;
  std::string newRule;
  // oldKey and newKey are read only by rename, which ignores key.
  std::string oldKey;
  std::string newKey;
  bool json = false;
};

// What the selections of one rule or key command chose.
struct SchemaEdit {
  // Already trimmed or picked from a menu; for add it may name a key the file does not have yet.
  std::string key;
  std::string rule;     // add and remove; the old rule of update
  std::string newRule;  // update
  std::string newKey;   // rename
};

// Edits only the in-memory rule set; nothing here reports whether a rule matched, so remove or
// update of an absent key or rule succeeds with no change.
Error applySchemaRuleCommand(std::string_view subcommand, const SchemaEdit& edit,
                             validation::RuleSet& rules) {
  if (subcommand == "add") {
    // operator[] creates the key on first use; a rule the key already has is appended as a second
    // copy.
    rules[edit.key].push_back(parseSchemaRule(edit.rule));
    return {};
  }
  // The lookup serves remove and update only; add returned above because it may create the key.
  auto it = rules.find(edit.key);
  if (subcommand == "remove") {
    // removeSchemaRule drops every rule with that written form, so a key holding "min:3" twice
    // loses both.
    if (it != rules.end()) removeSchemaRule(it->second, edit.rule);
    return {};
  }
  if (subcommand == "update") {
    // The replacement is parsed once and put in place of each matching rule.
    if (it != rules.end()) replaceSchemaRule(it->second, edit.rule, parseSchemaRule(edit.newRule));
    return {};
  }
  // The three wrappers pass only add, remove or update; any other name ends here, before
  // runSchemaRule writes anything.
  return Errorf("unknown schema rule command {}", Quote(subcommand));
}

Error applySchemaKeyCommand(std::string_view subcommand, const SchemaEdit& edit,
                            validation::RuleSet& rules) {
  if (subcommand == "remove") {
    // Erasing an absent key is a no-op.
    rules.erase(edit.key);
    return {};
  }
  if (subcommand == "rename") {
    // A key renamed to itself keeps its rules.
    if (edit.newKey == edit.key) return {};
    // The rules are moved out and the old entry erased before the new key is assigned, so renaming
    // onto an existing key replaces that key's rules: {a:[required], b:[email]} renamed a to b
    // gives {b:[required]}.
    auto it = rules.find(edit.key);
    std::vector<validation::Rule> moved;
    if (it != rules.end()) {
      moved = std::move(it->second);
      rules.erase(it);
    }
    // A missing old key still creates newKey with an empty list; dropKeysWithoutRules removes it
    // again before the write.
    rules[edit.newKey] = std::move(moved);
    return {};
  }
  return Errorf("unknown schema key command {}", Quote(subcommand));
}

void dropKeysWithoutRules(validation::RuleSet& rules) {
  // Runs after every rule and key edit, so a key whose last rule was removed disappears from the
  // written file.
  std::erase_if(rules, [](const auto& entry) { return entry.second.empty(); });
}

}  // namespace

// ---- paths and files ----

Result<std::string> nearestExistingSchemaPath(const std::string& root, const std::string& dir) {
  // Cleaned so that the equality test with root is purely textual.
  std::string current = layout::CleanPath(dir);
  for (;;) {
    // Root stops the walk without an lstat, so a root that does not exist is still returned.
    if (current == root) return current;
    struct stat st {};
    // lstat does not follow links, so a link, even a dangling one, counts as existing;
    // ensureSchemaParentContained then resolves it.
    if (::lstat(current.c_str(), &st) == 0) return current;
    // Any failure other than non-existence (permission, ENOTDIR) ends the walk with that error.
    if (errno != ENOENT) return OsError("lstat", current, errno);
    // Reaching the top without meeting root: with root /p and dir /q/a/b, the walk goes /q/a/b,
    // /q/a, /q, / and fails if none of them exists.
    if (current == "/" || current == "." || current.empty()) {
      return Errorf("schema file path is outside the project");
    }
    // One element up: "/p/a/b" becomes "/p/a".
    current = layout::DirName(current);
  }
}

Error ensureSchemaParentContained(std::string_view root, const std::string& dir,
                                  std::string_view given) {
  // Made absolute so nearestExistingSchemaPath can compare it with the cleaned absolute dir.
  Result<std::string> absRoot = layout::AbsPath(root);
  if (!absRoot) return absRoot.Err();
  // Links inside root itself are resolved so both sides of the containment test are compared after
  // resolution, e.g. a project reached through a linked home directory.
  Result<std::string> realRoot = layout::RealPath(*absRoot);
  if (!realRoot) return realRoot.Err();
  // The walk may stop outside the project, e.g. at /tmp for dir /tmp/x; the resolved comparison
  // below refuses that case.
  Result<std::string> nearest = nearestExistingSchemaPath(*absRoot, dir);
  if (!nearest) return nearest.Err();
  struct stat st {};
  if (::lstat(nearest->c_str(), &st) != 0) return OsError("lstat", *nearest, errno);
  // A link passes this type test; RealPath below follows it and its resolved target is what must
  // lie inside the project. A regular file where a directory is needed is refused.
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return Errorf("schema file parent path {} is not a directory", Quote(*nearest));
  }
  Result<std::string> realParent = layout::RealPath(*nearest);
  if (!realParent) return realParent.Err();
  // A directory link inside the project pointing to /etc resolves outside the resolved root and is
  // refused here.
  if (!insideOrEqual(*realRoot, *realParent)) {
    return Errorf("schema file path {} must stay inside the project", Quote(given));
  }
  return {};
}

Error ensureSchemaFilePathContained(std::string_view root, const std::string& target,
                                    std::string_view given) {
  // The parent chain is checked first, then the file itself.
  if (Error err = ensureSchemaParentContained(root, layout::DirName(target), given); err) {
    return err;
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    // A missing file is accepted; it is about to be created.
    if (errno == ENOENT) return {};
    return OsError("lstat", target, errno);
  }
  // A link at the file itself is refused whatever it points at.
  if (S_ISLNK(st.st_mode)) {
    return Errorf("refusing to write through symlinked schema file {}", Quote(given));
  }
  // A directory is refused here, before any write or unlink reaches it.
  if (S_ISDIR(st.st_mode)) return Errorf("schema file path {} is a directory", Quote(given));
  return {};
}

Result<std::string> resolveSchemaFilePath(std::string_view root, std::string_view path) {
  // Blank or whitespace-only paths fail before any path work.
  if (TrimSpace(path).empty()) return Errorf("schema file path is required");
  Result<std::string> absRoot = layout::AbsPath(root);
  if (!absRoot) return absRoot.Err();
  // The given path is placed against the absolute root and made absolute; an absolute input may
  // land anywhere and is caught next.
  Result<std::string> target = layout::AbsPath(layout::resolveProjectPath(*absRoot, path));
  if (!target) return target.Err();
  Result<std::string> rel = layout::RelPath(*absRoot, *target);
  // A textual check before touching the disk: with root /p, "../x.yaml" gives target /x.yaml and
  // relative form "../x.yaml", refused; ".." alone is root's parent, and a failed RelPath is
  // refused the same way.
  if (!rel || *rel == ".." || rel->starts_with("../")) {
    return Errorf("schema file path {} must stay inside the project", Quote(path));
  }
  // The second, link-resolving check on what exists now.
  if (Error err = ensureSchemaFilePathContained(*absRoot, *target, path); err) return err;
  // The returned path is not link-resolved; writes and unlink act on this spelling.
  return *target;
}

Error prepareSchemaFileWrite(std::string_view root, const std::string& target,
                             std::string_view given) {
  // Missing directories are created first (kDirMode) and containment is checked again, now that
  // the nearest existing ancestor is the file's own directory.
  if (Error err = MakeDirs(layout::DirName(target), layout::kDirMode); err) return err;
  return ensureSchemaFilePathContained(root, target, given);
}

Error writeSchemaFile(const std::string& target, std::string_view bytes) {
  // All temporary-file handling and the final mode are left to writeFileAtomic.
  return layout::writeFileAtomic(target, bytes, layout::kPublicFileMode);
}

Error writeSchemaRules(std::string_view root, const std::string& target, std::string_view given,
                       const validation::RuleSet& rules) {
  // Preparing first guarantees the directory exists for the temporary file created next.
  if (Error err = prepareSchemaFileWrite(root, target, given); err) return err;
  // The engine writes in place; giving it a fresh file beside the target and renaming that
  // over the target keeps the previous rules whole when the write fails half-way.
  const std::string dir = layout::DirName(target);
  // The temporary file sits in the target's own directory, so the rename below stays within one
  // file system and replaces the target in one step; its name starts with a dot and the target's
  // base name.
  Result<TempFile> temp = CreateTempFile(dir, fmt::format(".{}.", layout::BaseName(target)));
  if (!temp) return temp.Err();
  ::close(temp->fd);
  auto fail = [&](Error err) {
    ::unlink(temp->path.c_str());
    return err;
  };
  if (Error err = validation::WriteRules(temp->path, rules); err) return fail(err);
  // Set explicitly because the temporary file is created with its own restrictive mode.
  if (::chmod(temp->path.c_str(), layout::kPublicFileMode) != 0) {
    return fail(OsError("chmod", temp->path, errno));
  }
  // rename replaces the target atomically, so readers see the old rules or the new ones.
  if (::rename(temp->path.c_str(), target.c_str()) != 0) {
    return fail(OsError("rename", temp->path, errno));
  }
  return {};
}

Result<validation::RuleSet> loadSchemaRules(const std::string& target) {
  Result<validation::RuleSet> rules = validation::ParseFile(target);
  // Only NotFound becomes an empty set, so the first add to a new file works; a parse error is
  // returned, so an unreadable file is never overwritten by a rule or key edit.
  if (!rules && rules.Err().Is(ErrorKind::NotFound)) return validation::RuleSet{};
  return rules;
}

Result<std::vector<std::string>> listSchemaFiles(std::string_view root) {
  std::vector<std::string> files;
  for (std::string_view name : {".quillsafe/schema.yaml", ".quillsafe/schema.yml"}) {
    const std::string path = layout::JoinPath({root, name});
    struct stat st {};
    // lstat leaves links unfollowed, so a link is listed unless it is itself a directory; entries
    // that fail lstat are skipped silently.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) files.emplace_back(name);
  }
  const std::string dirPath = layout::JoinPath({root, ".quillsafe/schemas"});
  // closedir runs on every return once the directory is open.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dirPath.c_str()), &::closedir);
  if (dir == nullptr) {
    // A missing .quillsafe/schemas, or a file in its place, just means there are no extra schema
    // files.
    if (errno != ENOENT && errno != ENOTDIR) return OsError("open", dirPath, errno);
  } else {
    // readdir returns null both at the end and on failure; only errno, reset here, tells them
    // apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      // The suffix filter also skips "." and "..".
      if (!name.ends_with(".yaml") && !name.ends_with(".yml")) continue;
      struct stat st {};
      const std::string path = dirPath + "/" + name;
      // Entries that vanished or are directories are skipped.
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      files.push_back(".quillsafe/schemas/" + name);
    }
    if (errno != 0) return OsError("read", dirPath, errno);
  }
  // Plain byte order: ".quillsafe/schema.yaml" sorts before ".quillsafe/schemas/a.yaml" because
  // '.' is below 's', so the root schema file is the preselected first choice in selectSchemaFile.
  std::sort(files.begin(), files.end());
  return files;
}

validation::Rule parseSchemaRule(std::string_view text) {
  // Examples: " min : 3 " gives min and 3; "regex:^a:b$" gives regex and "^a:b$", since only the
  // first colon splits; "required" gives an empty argument.
  const std::string_view trimmed = TrimSpace(text);
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return {std::string(trimmed), ""};
  return {std::string(TrimSpace(trimmed.substr(0, colon))),
          std::string(TrimSpace(trimmed.substr(colon + 1)))};
}

std::string schemaRuleText(const validation::Rule& rule) {
  // The inverse of parseSchemaRule for matching: {min, 3} gives "min:3". Matching compares texts
  // exactly, so a given "min : 3" does not match a stored "min:3".
  if (rule.Argument.empty()) return rule.Name;
  return rule.Name + ":" + rule.Argument;
}

std::size_t removeSchemaRule(std::vector<validation::Rule>& rules, std::string_view text) {
  // The count is the size difference before and after erasing.
  const std::size_t before = rules.size();
  std::erase_if(rules, [&](const validation::Rule& rule) { return schemaRuleText(rule) == text; });
  return before - rules.size();
}

std::size_t replaceSchemaRule(std::vector<validation::Rule>& rules, std::string_view text,
                              const validation::Rule& replacement) {
  std::size_t count = 0;
  for (validation::Rule& rule : rules) {
    // Each rule with a matching written form is replaced, not just the first.
    if (schemaRuleText(rule) != text) continue;
    rule = replacement;
    ++count;
  }
  return count;
}

// ---- commands ----

Error Runner::runSchema(const Args& args) {
  // Each row maps the next word of the command line to its handler; static constexpr builds the
  // table once.
  static constexpr CommandRow kSchemaCommands[] = {
      {"rule", "Add, remove, or update validation rules", &Runner::runSchemaRuleGroup},
      {"key", "Rename or remove schema keys", &Runner::runSchemaKeyGroup},
      {"file", "Save or delete schema files", &Runner::runSchemaFile},
  };
  // runGroup receives the group title, prompt text, usage line and table together with the
  // remaining arguments.
  return runGroup({"schema", "Select a schema command",
                   "Usage: quillsafe schema <file|rule|key> <command> [options]", kSchemaCommands},
                  args);
}

Error Runner::runSchemaFile(const Args& args) {
  static constexpr CommandRow kSchemaFileCommands[] = {
      {"save", "Save schema content to disk", &Runner::runSchemaFileSave},
      {"delete", "Delete a schema file", &Runner::runSchemaFileDelete},
  };
  return runGroup({"schema file", "Select a schema file command",
                   "Usage: quillsafe schema file <command> [options]", kSchemaFileCommands},
                  args);
}

Error Runner::runSchemaRuleGroup(const Args& args) {
  static constexpr CommandRow kSchemaRuleCommands[] = {
      {"add", "Add a rule to a key", &Runner::runSchemaRuleAdd},
      {"remove", "Remove a rule from a key", &Runner::runSchemaRuleRemove},
      {"update", "Replace a rule on a key", &Runner::runSchemaRuleUpdate},
  };
  return runGroup({"schema rule", "Select a schema rule command",
                   "Usage: quillsafe schema rule <command> [options]", kSchemaRuleCommands},
                  args);
}

Error Runner::runSchemaKeyGroup(const Args& args) {
  static constexpr CommandRow kSchemaKeyCommands[] = {
      {"remove", "Delete a schema key", &Runner::runSchemaKeyRemove},
      {"rename", "Rename a schema key", &Runner::runSchemaKeyRename},
  };
  return runGroup({"schema key", "Select a schema key command",
                   "Usage: quillsafe schema key <command> [options]", kSchemaKeyCommands},
                  args);
}

// These wrappers fix the subcommand name, which titles the flag set and picks the branch in
// applySchemaRuleCommand or applySchemaKeyCommand.
Error Runner::runSchemaRuleAdd(const Args& args) {
  return runSchemaRule("add", args);
}
Error Runner::runSchemaRuleRemove(const Args& args) {
  return runSchemaRule("remove", args);
}
Error Runner::runSchemaRuleUpdate(const Args& args) {
  return runSchemaRule("update", args);
}
Error Runner::runSchemaKeyRemove(const Args& args) {
  return runSchemaKey("remove", args);
}
Error Runner::runSchemaKeyRename(const Args& args) {
  return runSchemaKey("rename", args);
}

Error Runner::runSchemaFileSave(const Args& args) {
  cli::FlagSet flags("schema file save", errOut_);
  std::string file;
  std::string content;
  bool json = false;
  flags.String(&file, "file", "", "Schema file path");
  flags.String(&content, "content-base64", "", "UTF-8 schema content encoded as base64");
  flags.Bool(&json, "json", false, "Print mutation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();
  // No interactive fallback here: both flags are required, and empty content is refused, so an
  // empty file cannot be saved this way.
  if (file.empty() || content.empty()) return Errorf("--file and --content-base64 are required");
  // The decoded bytes are written unchanged; they are not parsed as rules, so any content can be
  // saved.
  Result<std::string> bytes = DecodeBase64(content);
  if (!bytes) return bytes.Err();

  Result<store::Repository> repo = store::OpenProject("");
  if (!repo) return repo.Err();
  // Resolve checks containment, prepare creates directories and checks again, and only then is the
  // file replaced.
  Result<std::string> target = resolveSchemaFilePath(repo->Root, file);
  if (!target) return target.Err();
  if (Error err = prepareSchemaFileWrite(repo->Root, *target, file); err) return err;
  if (Error err = writeSchemaFile(*target, *bytes); err) return err;

  // JSON reports saved:true through printSchemaMutation; text mode prints "Saved" instead of the
  // helper's "Updated".
  if (json) return printSchemaMutation(out_, file, true, false);
  out_ << success(fmt::format("Saved {}.", file)) << '\n';
  return {};
}

Error Runner::runSchemaFileDelete(const Args& args) {
  cli::FlagSet flags("schema file delete", errOut_);
  std::string given;
  bool json = false;
  flags.String(&given, "file", "", "Schema file path");
  flags.Bool(&json, "json", false, "Print mutation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();
  // Trimmed so that a whitespace-only --file counts as absent.
  std::string file(TrimSpace(given));
  // Without --file and without a terminal, this fails before the project is even opened.
  if (file.empty() && !Interactive()) return Errorf("pass --file");

  Result<store::Repository> repo = store::OpenProject("");
  if (!repo) return repo.Err();
  if (file.empty()) {
    Result<std::string> chosen = selectSchemaFile(repo->Root);
    if (!chosen) return chosen.Err();
    file = *chosen;
  }
  // A file picked from the menu also goes through resolveSchemaFilePath, so links and directories
  // are refused here too.
  Result<std::string> target = resolveSchemaFilePath(repo->Root, file);
  if (!target) return target.Err();
  // An already missing file counts as deleted, so deleting twice succeeds and still reports
  // deleted.
  if (::unlink(target->c_str()) != 0 && errno != ENOENT) {
    return OsError("remove", *target, errno);
  }
  return printSchemaMutation(out_, file, json, true);
}

Error Runner::runSchemaRule(std::string_view subcommand, const Args& args) {
  cli::FlagSet flags(fmt::format("schema rule {}", subcommand), errOut_);
  SchemaEditFlags f;
  // Both rule and key commands default to kDefaultSchemaFile when --file is absent.
  flags.String(&f.file, "file", std::string(kDefaultSchemaFile), "Schema file path");
  flags.String(&f.key, "key", "", "Schema key");
  flags.String(&f.rule, "rule", "", "Validation rule");
  flags.String(&f.oldRule, "old-rule", "", "Existing validation rule");
  flags.String(&f.newRule, "new-rule", "", "Replacement validation rule");
  flags.Bool(&f.json, "json", false, "Print mutation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  Result<store::Repository> repo = store::OpenProject("");
  if (!repo) return repo.Err();
  Result<std::string> target = resolveSchemaFilePath(repo->Root, f.file);
  if (!target) return target.Err();
  // Loaded before any selection so the menus show the file's current keys and rules; a missing
  // file gives empty menus.
  Result<validation::RuleSet> rules = loadSchemaRules(*target);
  if (!rules) return rules.Err();

  // Every selection is made before anything is written.
  SchemaEdit edit;
  const bool adding = subcommand == "add";
  if (adding || subcommand == "remove" || subcommand == "update") {
    // Only add may pick or type a key the file does not have yet.
    Result<std::string> key = selectSchemaKey(f.key, keysOf(*rules), adding, "key");
    if (!key) return key.Err();
    edit.key = *key;
    // add picks from the full rule menu; remove and update pick among the key's existing rule
    // texts, and update reads --old-rule and names that flag in its error.
    Result<std::string> rule =
        adding ? selectSchemaRule(f.rule, "rule")
               : selectExistingSchemaRule(subcommand == "update" ? f.oldRule : f.rule,
                                          subcommand == "update" ? "old-rule" : "rule", edit.key,
                                          ruleTextsOf(*rules, edit.key));
    if (!rule) return rule.Err();
    edit.rule = *rule;
    if (subcommand == "update") {
      // For update the replacement is asked for after the old rule has been chosen.
      Result<std::string> replacement = selectSchemaRule(f.newRule, "new-rule");
      if (!replacement) return replacement.Err();
      edit.newRule = *replacement;
    }
  }
  // An unknown subcommand fails here with nothing written.
  if (Error err = applySchemaRuleCommand(subcommand, edit, *rules); err) return err;
  dropKeysWithoutRules(*rules);
  // The whole file is rewritten even when no rule matched.
  if (Error err = writeSchemaRules(repo->Root, *target, f.file, *rules); err) return err;
  return printSchemaMutation(out_, f.file, f.json, false);
}

Error Runner::runSchemaKey(std::string_view subcommand, const Args& args) {
  cli::FlagSet flags(fmt::format("schema key {}", subcommand), errOut_);
  SchemaEditFlags f;
  flags.String(&f.file, "file", std::string(kDefaultSchemaFile), "Schema file path");
  flags.String(&f.key, "key", "", "Schema key");
  flags.String(&f.oldKey, "old-key", "", "Existing schema key");
  flags.String(&f.newKey, "new-key", "", "Replacement schema key");
  flags.Bool(&f.json, "json", false, "Print mutation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  Result<store::Repository> repo = store::OpenProject("");
  if (!repo) return repo.Err();
  Result<std::string> target = resolveSchemaFilePath(repo->Root, f.file);
  if (!target) return target.Err();
  Result<validation::RuleSet> rules = loadSchemaRules(*target);
  if (!rules) return rules.Err();

  SchemaEdit edit;
  if (subcommand == "remove" || subcommand == "rename") {
    const bool renaming = subcommand == "rename";
    // rename reads --old-key and remove reads --key; allowNew is false, so a menu offers only
    // existing keys, while a flag value is used as given.
    Result<std::string> key = selectSchemaKey(renaming ? f.oldKey : f.key, keysOf(*rules), false,
                                              renaming ? "old-key" : "key");
    if (!key) return key.Err();
    edit.key = *key;
    if (renaming) {
      // The new name comes from --new-key or a question; it is trimmed and refused when empty.
      Result<std::string> newKey = askWithSpacing("New schema key", f.newKey, "", "new-key", false);
      if (!newKey) return newKey.Err();
      edit.newKey = std::string(TrimSpace(*newKey));
      if (edit.newKey.empty()) return Errorf("schema key is required");
    }
  }
  // Edits, drops empty keys and rewrites the file in the same order as runSchemaRule.
  if (Error err = applySchemaKeyCommand(subcommand, edit, *rules); err) return err;
  dropKeysWithoutRules(*rules);
  if (Error err = writeSchemaRules(repo->Root, *target, f.file, *rules); err) return err;
  return printSchemaMutation(out_, f.file, f.json, false);
}

// ---- selections ----

Result<std::string> Runner::selectSchemaFile(std::string_view root) {
  // Offered files are the ones listSchemaFiles finds, already sorted.
  Result<std::vector<std::string>> files = listSchemaFiles(root);
  if (!files) return files.Err();
  if (files->empty()) return Errorf("no schema files were found");
  // File names come from the checkout: show them cleaned, answer with the real name.
  std::vector<std::string> labels;
  std::map<std::string, std::string> byLabel;
  for (const std::string& file : *files) {
    // Labels are cleaned for the terminal while the map keeps the real path.
    std::string label = terminalSafeText(file);
    // When two files clean to the same label, emplace keeps only the first and only that one is
    // offered.
    if (byLabel.emplace(label, file).second) labels.push_back(std::move(label));
  }
  Result<std::string> chosen =
      prompts().SelectWithHelp(prompt::kHelpLine, "Select a schema file", labels, 0);
  if (!chosen) return chosen.Err();
  // The chosen label is mapped back to the real relative path.
  return byLabel[*chosen];
}

Result<std::string> Runner::selectSchemaKey(std::string_view given,
                                            const std::vector<std::string>& keys, bool allowNew,
                                            std::string_view flagName) {
  const std::string_view trimmed = TrimSpace(given);
  // A flag value wins and is not checked against the file's keys, so removing an unknown key
  // changes nothing yet still rewrites the file.
  if (!trimmed.empty()) return std::string(trimmed);
  if (!Interactive()) return Errorf("pass --{}", flagName);
  // add on a file without keys skips the menu and goes straight to the typed question.
  if (keys.empty() && !allowNew) return Errorf("no schema keys were found");
  if (!keys.empty()) {
    std::vector<std::string> labels;
    std::map<std::string, std::string> byLabel;
    for (const std::string& key : keys) {
      std::string label = terminalSafeText(key);
      if (byLabel.emplace(label, key).second) labels.push_back(std::move(label));
    }
    // Appended last, after the existing keys.
    if (allowNew) labels.emplace_back(kNewSchemaKey);
    Result<std::string> chosen =
        prompts().SelectWithHelp(prompt::kHelpLine, "Select a schema key", labels, 0);
    if (!chosen) return chosen.Err();
    // A key that itself reads "New schema key" can still be typed at the question.
    if (!allowNew || *chosen != kNewSchemaKey) return byLabel[*chosen];
  }
  // Reached when add has no existing keys or the sentinel was chosen.
  Result<std::string> answer = prompts().askHighlighted("Schema key", "", false);
  if (!answer) return answer.Err();
  std::string key(TrimSpace(*answer));
  if (key.empty()) return Errorf("schema key is required");
  return key;
}

Result<std::string> Runner::selectExistingSchemaRule(std::string_view given,
                                                     std::string_view flagName,
                                                     std::string_view key,
                                                     const std::vector<std::string>& rules) {
  const std::string_view trimmed = TrimSpace(given);
  if (!trimmed.empty()) return std::string(trimmed);
  if (!Interactive()) return Errorf("pass --{}", flagName);
  // Without rules on the key there is nothing to choose, e.g. for a key the file does not have.
  if (rules.empty()) return Errorf("no schema rules were found for {}", key);
  std::vector<std::string> labels;
  std::map<std::string, std::string> byLabel;
  for (const std::string& rule : rules) {
    std::string label = terminalSafeText(rule);
    // As with keys, rule texts that clean to the same label are offered once, and the chosen label
    // maps back to the real text.
    if (byLabel.emplace(label, rule).second) labels.push_back(std::move(label));
  }
  Result<std::string> chosen =
      prompts().SelectWithHelp(prompt::kHelpLine, "Select a schema rule", labels, 0);
  if (!chosen) return chosen.Err();
  return byLabel[*chosen];
}

Result<std::string> Runner::selectSchemaRule(std::string_view given, std::string_view flagName) {
  const std::string_view trimmed = TrimSpace(given);
  if (!trimmed.empty()) return std::string(trimmed);
  if (!Interactive()) return Errorf("pass --{}", flagName);
  // Copied into strings because the prompt takes a vector of strings.
  std::vector<std::string> choices(std::begin(kRuleChoices), std::end(kRuleChoices));
  Result<std::string> chosen =
      prompts().SelectWithHelp(prompt::kHelpLine, "Select a validation rule", choices, 0);
  if (!chosen) return chosen.Err();
  std::string rule = *chosen;
  // The custom answer is trimmed and used as the whole rule text.
  if (rule == kCustomRule) {
    Result<std::string> answer = prompts().askHighlighted("Validation rule", "", false);
    if (!answer) return answer.Err();
    rule = std::string(TrimSpace(*answer));
  } else if (std::find(std::begin(kRulesWithArgument), std::end(kRulesWithArgument), rule) !=
             std::end(kRulesWithArgument)) {
    // The argument is appended after a colon: "min" and "3" give "min:3"; an empty argument gives
    // "min:", which parseSchemaRule turns into min with no argument.
    Result<std::string> argument = prompts().askHighlighted("Rule argument", "", false);
    if (!argument) return argument.Err();
    rule += ":" + std::string(TrimSpace(*argument));
  }
  // Only a blank custom answer can reach this refusal.
  if (TrimSpace(rule).empty()) return Errorf("validation rule is required");
  return rule;
}

}  // namespace quillsafe::app
