// The manual page, written in roff from the help every command prints, so that it lists the
// same commands and flags as the help and the completion.
#include <string>
#include <string_view>
#include <vector>

#include "app/completion.h"
#include "app/runner.h"
#include "app/version.h"
#include "base/streams.h"

namespace quillsafe::app {

namespace {

// Help nests at most this deep (group, sub-group, command); deeper words are not commands.
constexpr std::size_t kMaxDepth = 4;

// roff escapes: backslashes and dashes, and a line that would start with a control character.
std::string roff(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out.push_back(c);
    }
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

std::string joinPath(const cli::Args& path) {
  std::string out = "quillsafe";
  for (const std::string& word : path) {
    out.push_back(' ');
    out += word;
  }
  return out;
}

void writeCommand(Output& out, const cli::Args& path, std::string_view description) {
  const cli::HelpText help = CommandHelp(path);
  out << ".SS \"" << roff(joinPath(path)) << "\"\n" << roff(description) << "\n";
  if (!help.Usage.empty()) {
    out << ".PP\n.nf\n";
    for (const std::string& line : help.Usage)
      out << roff(line) << '\n';
    out << ".fi\n";
  }
  // Text outside a listing is help only below a usage line; a command that ignores --help
  // prints its ordinary output instead.
  if (!help.Usage.empty() && !help.About.empty()) {
    out << ".PP\n";
    for (const std::string& line : help.About)
      out << roff(line) << '\n';
  }
  if (!help.Choices.empty()) {
    for (const cli::HelpEntry& row : help.Choices)
      out << ".TP\n.B " << roff(row.Name) << '\n' << roff(row.Description) << '\n';
  }
  for (const cli::HelpFlag& flag : help.Flags) {
    out << ".TP\n\\fB" << (flag.Name.size() == 1 ? "\\-" : "\\-\\-") << roff(flag.Name) << "\\fR";
    if (!flag.Value.empty()) out << " \\fI" << roff(flag.Value) << "\\fR";
    out << '\n' << roff(flag.Description) << '\n';
  }
  if (path.size() >= kMaxDepth) return;
  for (const cli::HelpEntry& row : help.Commands) {
    cli::Args sub = path;
    sub.push_back(row.Name);
    writeCommand(out, sub, row.Description);
  }
}

}  // namespace

void WriteManualPage(Output& out, std::string_view version) {
  const cli::HelpText root = CommandHelp({});
  out << ".TH QUILLSAFE 1 \"\" \"quillsafe " << roff(version) << "\" \"User Commands\"\n"
      << ".SH NAME\nquillsafe \\- "
      << roff(root.About.size() > 1 ? root.About[1] : std::string_view("environment secrets"))
      << "\n.SH SYNOPSIS\n.nf\n";
  for (const std::string& line : root.Usage)
    out << ".B " << roff(line) << '\n';
  out << ".fi\n.SH DESCRIPTION\n"
      << "Every command answers \\fB\\-\\-help\\fR with the text below. Without a terminal, a "
         "missing answer is an error that names the flag to pass.\n"
      << ".SH COMMANDS\n";
  for (const cli::HelpEntry& row : root.Commands)
    writeCommand(out, {row.Name}, row.Description);
  writeCommand(out, {"completion"}, "Print a shell completion script");
  out << ".SH ENVIRONMENT\n"
      << ".TP\n.B NO_COLOR\nWhen not empty, output is not coloured.\n"
      << ".TP\n.B QUILLSAFE_CI_TOKEN\nThe automation credential of CI and deploy jobs.\n"
      << ".TP\n.B QUILLSAFE_KEYSTORE\nThe directory of this user's device identities.\n"
      << ".SH FILES\n"
      << ".TP\n.I .quillsafe/quillsafe.yaml\nThe project manifest; the encrypted values and "
         "signed records live beside it under \\fI.quillsafe/\\fR.\n";
}

Error Runner::runManual(const Args& /*args*/) {
  WriteManualPage(out_, currentVersion());
  return {};
}

}  // namespace quillsafe::app
