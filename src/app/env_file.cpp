// The env file group: writing given dotenv content to a file inside the project, as editors
// and agents hand it over (base64, so any bytes survive the command line).
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/env_files.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "base/base64.h"
#include "base/streams.h"
#include "cli/flags.h"
#include "store/repository.h"

namespace quillsafe::app {

Error Runner::runEnvFile(const Args& args) {
  static constexpr CommandRow kEnvFileCommands[] = {
      {"save", "Write env file content to disk", &Runner::runEnvFileSave},
  };
  // Any first word other than save or a help form gets the full usage line at once; with no words
  // the group runs normally.
  if (!args.empty() && args[0] != "save" && args[0] != "-h" && args[0] != "help" &&
      args[0] != "--help") {
    return Errorf("usage: quillsafe env file save --file <PATH> --content-base64 <BASE64>");
  }
  return runGroup({"env file", "Select an env file command",
                   "Usage: quillsafe env file <command> [options]", kEnvFileCommands},
                  args);
}

Error Runner::runEnvFileSave(const Args& args) {
  cli::FlagSet flags("env file save", errOut_);
  std::string file;
  std::string content;
  bool json = false;
  flags.String(&file, "file", "", "Target .env file");
  flags.String(&content, "content-base64", "", "Base64-encoded UTF-8 .env content");
  flags.Bool(&json, "json", false, "Print save result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();
  // Both flags must be non-empty; an empty --content-base64 is rejected here before any decoding.
  if (file.empty() || content.empty()) return Errorf("--file and --content-base64 are required");
  // Decoding happens before the store is opened, so malformed base64 fails without looking at the
  // project.
  Result<std::string> bytes = DecodeBase64(content);
  if (!bytes) return bytes.Err();

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  // The given path is resolved against the project root and checked before any byte is written;
  // the write then replaces the file atomically at mode 0600.
  Result<std::string> path = resolveEnvFileSavePath(repo->Root, file);
  if (!path) return path.Err();
  if (Error err = writeEnvFileSave(*path, *bytes); err) return err;

  if (json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The JSON names the file as given on the command line, not the resolved absolute path.
    out["file"] = file;
    out["saved"] = true;
    return printJSON(out_, out);
  }
  out_ << success(fmt::format("Saved {}.", file)) << '\n';
  return {};
}

}  // namespace quillsafe::app
