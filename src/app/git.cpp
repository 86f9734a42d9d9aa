// The git group: `git setup` hands the store's records to this program's own git drivers, and
// the two hidden drivers themselves. The diff driver turns a record into one readable line;
// the merge driver refuses to combine two signed versions of one record, so a merge of two
// branches can leave a conflict but never a record that is half one side and half the other.
#include "platform/git.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/helpers.h"
#include "app/output.h"
#include "app/runner.h"
#include "base/files.h"
#include "base/streams.h"
#include "base/text.h"
#include "cli/flags.h"
#include "domain/record_summary.h"
#include "domain/records.h"
#include "layout/git_attributes.h"
#include "layout/paths.h"
#include "platform/executable.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// The schema member of a record's text, or empty; only to pick the advice of a conflict.
std::string recordSchema(std::string_view text) {
  Result<domain::JSON> tree = domain::ParseJSON(text);
  if (!tree || tree->type() != domain::JSON::Type::Object) return "";
  const domain::JSON* schema = tree->Find("schema");
  if (schema == nullptr || schema->type() != domain::JSON::Type::String) return "";
  return schema->Text();
}

// conflictAdvice says how a conflict on a record of this kind is settled.
std::string conflictAdvice(std::string_view schema) {
  if (schema == domain::kValueSchema) {
    return "Then push the value you want with `quillsafe env push --env <env> --file <file>`, "
           "which signs it again.";
  }
  if (schema == domain::kAccessRequestSchema) {
    return "Then settle the request with `quillsafe access requests approve` or `quillsafe "
           "access requests deny`.";
  }
  return "Both versions are signed history; keep the one you trust.";
}

// writeGitAttributes adds the driver lines to the project's .gitattributes; it tells whether
// the file changed. A link in that place is refused rather than followed or replaced.
Result<bool> writeGitAttributes(const std::string& root) {
  const std::string path = layout::JoinPath({root, layout::kGitAttributesFile});
  std::string existing;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return Errorf("refusing to write through symlinked {}", layout::kGitAttributesFile);
    }
    Result<std::string> text = ReadRegularFile(path);
    if (!text) return text.Err();
    existing = std::move(*text);
  } else if (errno != ENOENT) {
    return OsError("lstat", path, errno);
  }
  bool changed = false;
  const std::string updated = layout::AddGitAttributeLines(existing, changed);
  if (!changed) return false;
  if (Error err = WriteFileAtomic(path, updated, 0644); err) return err;
  return true;
}

}  // namespace

Error Runner::runGit(const Args& args) {
  static constexpr CommandRow kGitCommands[] = {
      {"setup", "Configure readable diffs and safe merges of .quillsafe", &Runner::runGitSetup},
  };
  return runGroup(
      {"git", "Select a git command", "Usage: quillsafe git <setup> [options]", kGitCommands},
      args);
}

Error Runner::runGitSetup(const Args& args) {
  cli::FlagSet flags("git setup", errOut_);
  Result<Args> rest = cli::Parse(flags, args, {});
  if (!rest) return rest.Err();
  if (!rest->empty()) return Errorf("git setup takes no arguments");

  Result<store::Repository> repo = store::OpenProject("");
  if (!repo) return repo.Err();
  Result<std::string> program = platform::ExecutablePath();
  if (!program) return program.Err();

  // The drivers are run by git through the shell, with the file names appended or put in
  // place of the placeholders.
  const std::string driver(layout::kGitDriverName);
  const std::string quoted = shellQuote(*program);
  const std::pair<std::string, std::string> settings[] = {
      {"diff." + driver + ".textconv", quoted + " __textconv"},
      {"merge." + driver + ".name", "Quillsafe signed records (never merged line by line)"},
      {"merge." + driver + ".driver", quoted + " __merge %O %A %B %P"},
  };
  for (const auto& [name, value] : settings) {
    if (Error err = platform::GitSetLocalConfig(repo->Root, name, value); err) return err;
  }
  Result<bool> changed = writeGitAttributes(repo->Root);
  if (!changed) return changed.Err();

  out_ << success("Configured git for the Quillsafe store.") << '\n'
       << warn("Attributes:") << ' ' << layout::kGitAttributesFile << ' '
       << (*changed ? "updated" : "already up to date") << '\n'
       << warn("Diff:") << " git diff and git log -p show one line per record, never a value\n"
       << warn("Merge:") << " signed records that changed on both sides stay conflicts\n"
       << warn(fmt::format("Commit {}; run `quillsafe git setup` once in every clone, since the "
                           "drivers live in the clone's own git configuration.",
                           layout::kGitAttributesFile))
       << '\n';
  return {};
}

Error Runner::runGitTextconv(const Args& args) {
  if (args.size() != 1) return Errorf("usage: quillsafe __textconv <file>");
  // git hands over a file of its own making or the work-tree file; either is read as it is.
  Result<std::string> text = ReadRegularFile(args[0], kMaxRecordFileSize, /*followLinks=*/true);
  if (!text) return text.Err();
  out_ << domain::SummarizeRecord(*text);
  return {};
}

Error Runner::runGitMerge(const Args& args) {
  if (args.size() != 4) return Errorf("usage: quillsafe __merge <base> <ours> <theirs> <path>");
  Result<std::string> ours = ReadRegularFile(args[1], kMaxRecordFileSize, true);
  if (!ours) return ours.Err();
  Result<std::string> theirs = ReadRegularFile(args[2], kMaxRecordFileSize, true);
  if (!theirs) return theirs.Err();
  // Both sides wrote the same bytes: nothing to choose, and "ours" already holds the result.
  if (*ours == *theirs) return {};
  // "ours" is left exactly as it was, so the conflicted file is one whole, signed record.
  const std::string path = TerminalSafeText(args[3]);
  errOut_ << danger("Conflict:") << ' ' << path
          << " is a signed record that changed on both sides; Quillsafe never merges it line by "
             "line.\n"
          << "The file holds this branch's version, unchanged. Keep one side with `git checkout "
             "--ours -- "
          << path << "` or `git checkout --theirs -- " << path << "`, then `git add " << path
          << "`.\n"
          << conflictAdvice(recordSchema(*ours)) << '\n';
  return ChildExitError(1);
}

}  // namespace quillsafe::app
