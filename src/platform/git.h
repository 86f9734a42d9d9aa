// The git client: the committed history of one file of a checkout and the changes of a range,
// read through the user's `git` program (argument vectors, never a shell, each run under a
// time limit).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillsafe::platform {

// GitLog returns the ids of the commits that changed path (relative to root), children before
// their parents, newest first: `git -C <root> log --topo-order --format=%H -- <path>`. A
// repository without commits gives an empty list. Fails with NotFound when git is not installed
// or root is not inside a git repository; any other failure of git is a Plain error carrying
// git's own message.
Result<std::vector<std::string>> GitLog(std::string_view root, std::string_view path);

// GitShow returns the content of path (relative to root) as committed in commit, a hexadecimal
// commit id: `git -C <root> show <commit>:./<path>`. Fails with NotFound when git is not
// installed or root is not inside a git repository, and with a Plain error for an id that is
// not hexadecimal, a commit without the file and any other failure of git.
Result<std::string> GitShow(std::string_view root, std::string_view commit, std::string_view path);

// CheckGitRef refuses a ref that git would read as an option ("-" first, so `--output=FILE`
// cannot make git write a file) or one holding a control character.
Error CheckGitRef(std::string_view ref);

// GitUpstream names the current branch's upstream (`rev-parse --abbrev-ref --symbolic-full-name
// @{upstream}`); empty when git names none, which includes every failure of git.
Result<std::string> GitUpstream(std::string_view root);

// GitRefExists is true when ref names a commit (`rev-parse --verify --quiet ref^{commit}`).
// Fails only when git cannot be run or the ref is refused by CheckGitRef.
Result<bool> GitRefExists(std::string_view root, std::string_view ref);

// What a change list or patch compares: a revision range ("base...head", or one commit against
// the working tree), or the index against HEAD when staged.
struct GitDiffRange {
  std::string range;
  bool staged = false;
};

// GitDiffNameStatus returns the NUL-separated `diff --name-status -z` listing of the range,
// paths relative to root. GitDiffPatch returns the range's patch without context lines
// (`diff --unified=0`), with the a/ and b/ prefixes whatever the user's configuration says.
// Failures: "git <arguments>: <git's message>". Every part of the range passes CheckGitRef.
Result<std::string> GitDiffNameStatus(std::string_view root, const GitDiffRange& range);
Result<std::string> GitDiffPatch(std::string_view root, const GitDiffRange& range);

// GitDiffRawPatch is both in one run (`diff --raw -z --unified=0`): the NUL-separated raw
// listing (":<modes> <ids> <status>", then one or two paths), an empty field, then the patch.
Result<std::string> GitDiffRawPatch(std::string_view root, const GitDiffRange& range);

// GitUntrackedFiles returns the NUL-separated names of the files git does not track and does
// not ignore (`ls-files --others --exclude-standard -z`), relative to root.
Result<std::string> GitUntrackedFiles(std::string_view root);

// GitShowFile returns the content of path (relative to root) as revision holds it (`show
// <revision>:./<path>`), or as the index holds it when revision is empty. Fails for a refused
// revision and with git's message for a path the revision does not have.
Result<std::string> GitShowFile(std::string_view root, std::string_view revision,
                                std::string_view path);

// GitHookPath is where git looks for the named hook of the repository at root (`rev-parse
// --git-path hooks/<name>`, which follows core.hooksPath), made absolute.
Result<std::string> GitHookPath(std::string_view root, std::string_view name);

}  // namespace quillsafe::platform

namespace quillsafe::platform {

// GitSetLocalConfig sets name to value in the configuration of the repository at root itself
// (`config --local`), never the user's or the system's. Failures carry git's message.
Error GitSetLocalConfig(std::string_view root, std::string_view name, std::string_view value);

}  // namespace quillsafe::platform
