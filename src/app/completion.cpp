// The completion command, the engine the shell scripts call for every request, and the
// scripts of bash, zsh and fish. The scripts hold no command names: they hand the words to
// `quillsafe __complete`, which reads the commands' own help, so they never go stale.
#include "app/completion.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/helpers.h"
#include "app/runner.h"
#include "base/quote.h"
#include "base/streams.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

constexpr std::string_view kBashScript = R"(# bash completion for quillsafe
_quillsafe() {
  local line i
  local -a words=()
  # bash breaks "--env=st" into "--env", "=" and "st"; the engine is given "--env" and "st",
  # and what it answers replaces the text after the "=".
  for ((i = 1; i <= COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == = ]] || words+=("${COMP_WORDS[i]}")
  done
  [[ ${COMP_WORDS[COMP_CWORD]} == = ]] && words+=("")
  COMPREPLY=()
  while IFS= read -r line; do
    [[ -n $line ]] && COMPREPLY+=("${line%%$'\t'*}")
  done < <("${COMP_WORDS[0]}" __complete "${words[@]}" 2>/dev/null)
}
complete -o default -F _quillsafe quillsafe
)";

constexpr std::string_view kZshScript = R"(#compdef quillsafe
# zsh completion for quillsafe
_quillsafe() {
  local line
  local -a candidates
  for line in "${(@f)$("${words[1]}" __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}"; do
    [[ -z $line ]] && continue
    candidates+=("${${line%%$'\t'*}//:/\\:}:${line#*$'\t'}")
  done
  if (( ${#candidates} )); then
    _describe -t values quillsafe candidates
  else
    _files
  fi
}
if [[ ${funcstack[1]} == _quillsafe ]]; then
  _quillsafe "$@"
elif (( ${+functions[compdef]} )); then
  compdef _quillsafe quillsafe
fi
)";

constexpr std::string_view kFishScript = R"(# fish completion for quillsafe
function __quillsafe_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l answer ($tokens[1] __complete $tokens[2..] $current 2>/dev/null)
    if test (count $answer) -eq 0
        __fish_complete_path $current
    else
        printf '%s\n' $answer
    end
end
complete -c quillsafe -f -a '(__quillsafe_complete)'
)";

constexpr CommandRow kShells[] = {
    {"bash", "Bash: source it, or save it as share/bash-completion/completions/quillsafe", nullptr},
    {"zsh", "Zsh: save it as _quillsafe in a directory of fpath", nullptr},
    {"fish", "Fish: save it as ~/.config/fish/completions/quillsafe.fish", nullptr},
};

std::string withoutDashes(std::string_view word) {
  while (!word.empty() && word.front() == '-')
    word.remove_prefix(1);
  return std::string(word);
}

const cli::HelpFlag* findFlag(const cli::HelpText& help, std::string_view name) {
  for (const cli::HelpFlag& flag : help.Flags) {
    if (flag.Name == name) return &flag;
  }
  return nullptr;
}

bool takesValue(const cli::HelpFlag* flag) {
  return flag != nullptr && !flag->Value.empty();
}

// namesEnvironment tells whether a flag's value is an environment name.
bool namesEnvironment(const cli::HelpFlag& flag) {
  return flag.Name == "env" || flag.Name == "environment" || flag.Value == "ENV";
}

// flagWord is the flag as typed: one dash for a one-letter flag, two otherwise.
std::string flagWord(const cli::HelpFlag& flag) {
  return (flag.Name.size() == 1 ? "-" : "--") + flag.Name;
}

// flagValues answers the value of flag; prefix is put before each (for "--env=").
std::vector<Candidate> flagValues(const cli::HelpFlag& flag, std::string_view current,
                                  std::string_view prefix) {
  std::vector<Candidate> out;
  if (!namesEnvironment(flag)) return out;
  // Only the manifest is read: no identity, no record, no key.
  Result<store::Repository> repo = store::OpenProject("");
  if (!repo) return out;
  for (const domain::Environment& env : repo->Environments()) {
    const bool printable = std::none_of(env.name.begin(), env.name.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (printable && env.name.starts_with(current)) {
      out.push_back({std::string(prefix) + env.name, env.type});
    }
  }
  return out;
}

}  // namespace

cli::HelpText CommandHelp(const cli::Args& path) {
  cli::Args args = {"quillsafe"};
  args.insert(args.end(), path.begin(), path.end());
  args.emplace_back("--help");
  StringInput in;
  StringOutput out;
  StringOutput errOut;
  Runner inner(std::move(args), in, out, errOut);
  // Whatever the command answers to --help is its help; a failure leaves a shorter text.
  Error ignored = inner.Run();
  (void)ignored;
  return cli::ReadHelpText(out.str() + "\n" + errOut.str());
}

std::vector<Candidate> CompleteWords(const cli::Args& given) {
  cli::Args words = given;
  if (words.empty()) words.emplace_back();
  cli::Args path;
  cli::HelpText help = CommandHelp(path);
  const std::size_t last = words.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    const std::string& word = words[i];
    // After "--" come a child command's own words, which are not ours to complete.
    if (word == "--") return {};
    if (word.size() > 1 && word.front() == '-') {
      if (word.find('=') == std::string::npos && takesValue(findFlag(help, withoutDashes(word))))
        ++i;
      continue;
    }
    auto named = [&](const std::vector<cli::HelpEntry>& rows) {
      return std::any_of(rows.begin(), rows.end(),
                         [&](const cli::HelpEntry& row) { return row.Name == word; });
    };
    cli::Args next = path;
    next.push_back(word);
    if (named(help.Commands)) {
      path = std::move(next);
      help = CommandHelp(path);
      continue;
    }
    // A listed choice (a deploy target) or a root word the listing leaves out (an alias, the
    // completion command) leads on when it answers with help of its own. Other words are
    // arguments and are never run: a command given a stray argument may open the project.
    if (!named(help.Choices) && !path.empty()) continue;
    cli::HelpText hidden = CommandHelp(next);
    if (!hidden.Usage.empty() || !hidden.Flags.empty() || !hidden.Commands.empty()) {
      path = std::move(next);
      help = std::move(hidden);
    }
  }

  const std::string& current = words[last];
  if (last > 0) {
    const std::string& previous = words[last - 1];
    if (previous.size() > 1 && previous.front() == '-' && previous.find('=') == std::string::npos) {
      const cli::HelpFlag* flag = findFlag(help, withoutDashes(previous));
      if (takesValue(flag)) return flagValues(*flag, current, "");
    }
  }
  std::vector<Candidate> out;
  if (current.starts_with("-")) {
    if (const std::size_t eq = current.find('='); eq != std::string::npos) {
      const cli::HelpFlag* flag = findFlag(help, withoutDashes(current.substr(0, eq)));
      if (!takesValue(flag)) return out;
      return flagValues(*flag, std::string_view(current).substr(eq + 1),
                        std::string_view(current).substr(0, eq + 1));
    }
    for (const cli::HelpFlag& flag : help.Flags) {
      std::string word = flagWord(flag);
      if (word.starts_with(current)) out.push_back({std::move(word), flag.Description});
    }
    return out;
  }
  for (const std::vector<cli::HelpEntry>* rows : {&help.Commands, &help.Choices}) {
    for (const cli::HelpEntry& row : *rows) {
      if (row.Name.starts_with(current)) out.push_back({row.Name, row.Description});
    }
  }
  return out;
}

std::string_view CompletionScript(std::string_view shell) {
  if (shell == "bash") return kBashScript;
  if (shell == "zsh") return kZshScript;
  if (shell == "fish") return kFishScript;
  return {};
}

Error Runner::runCompletion(const Args& args) {
  if (args.empty() || isHelpWord(args[0])) {
    out_ << "Usage: quillsafe completion <bash|zsh|fish>\n\n"
         << "Print a shell completion script. Commands and flags complete from the help;\n"
         << "environment names from the project manifest, without opening an identity.\n\n"
         << warn("Shells:") << '\n';
    printCommandDescriptions(out_, kShells);
    return {};
  }
  if (args.size() > 1) return Errorf("completion takes one shell, got {}", args.size());
  const std::string_view script = CompletionScript(args[0]);
  if (script.empty()) return Errorf("unknown shell {}; pass bash, zsh or fish", Quote(args[0]));
  out_ << script;
  return {};
}

Error Runner::runCompleteWords(const Args& args) {
  for (const Candidate& candidate : CompleteWords(args)) {
    out_ << candidate.Word << '\t' << candidate.Description << '\n';
  }
  return {};
}

}  // namespace quillsafe::app
