// The validate command: the stored values of one environment, or the values of a dotenv file,
// checked against the environment's schema rules.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/env_files.h"
#include "app/helpers.h"
#include "app/json_output.h"
#include "app/output.h"
#include "app/runner.h"
#include "app/validation_output.h"
#include "base/streams.h"
#include "cli/flags.h"
#include "domain/records.h"
#include "layout/names.h"
#include "store/repository.h"
#include "validation/validation.h"

namespace quillsafe::app {

namespace {

void printValidateHelp(Output& out) {
  out << "Usage: quillsafe validate [options]\n\n"
      << "Check environment values against schema rules.\n\n"
      << warn("Options:") << '\n'
      << "  --env <ENV>     Environment name\n"
      << "  --file <PATH>   Validate values from an env file instead of stored values\n"
      << "  --json          Print validation result as JSON\n";
}

}  // namespace

Error Runner::runValidate(const Args& args) {
  if (!args.empty() && isHelpWord(args[0])) {
    printValidateHelp(out_);
    return {};
  }
  cli::FlagSet flags("validate", errOut_);
  std::string envName;
  std::string file;
  bool json = false;
  flags.String(&envName, "env", "", "Environment name");
  flags.String(&file, "file", "", "Path to .env file");
  flags.Bool(&json, "json", false, "Print validation result as JSON");
  Result<Args> rest = cli::Parse(flags, args, {"json"});
  if (!rest) return rest.Err();

  Result<store::Repository> repo = store::Open("");
  if (!repo) return repo.Err();
  Result<std::string> environment =
      selectEnvironmentWithLabel(envName, "Select an environment", "env", *repo);
  if (!environment) return environment.Err();
  // The name picks the environment's schema file: one that is not a plain name could reach
  // outside the schema directory.
  if (Error err = layout::validateEnvironmentName(*environment); err) return err;

  // Stored values are decrypted only after the user confirmed, and so are those of every
  // environment a different_from rule compares with, whichever values are being checked.
  if (file.empty()) {
    if (Error err = requireProtectedEnvironmentAccess(*environment, "validate", *repo); err) {
      return err;
    }
  }
  Result<std::vector<std::string>> referenced =
      validation::ReferencedEnvironments(repo->Root, *environment);
  if (!referenced) return referenced.Err();
  for (const std::string& other : *referenced) {
    if (Error err = requireProtectedEnvironmentAccess(other, "validate", *repo); err) return err;
  }

  std::map<std::string, std::string> values;
  if (!file.empty()) {
    Result<std::map<std::string, std::string>> fromFile =
        readDotenvFile(repo->Root, file, /*typedByUser=*/true);
    if (!fromFile) return fromFile.Err();
    values = std::move(*fromFile);
  } else {
    Result<std::map<std::string, domain::Variable>> stored = repo->ReadVariables(*environment);
    if (!stored) return stored.Err();
    for (auto& [key, variable] : *stored)
      values.emplace(key, std::move(variable.value));
  }

  RepositoryVariableReader reader(*repo);
  Result<validation::Result> result =
      validation::Validate(repo->Root, reader, *environment, values, file);
  if (!result) return result.Err();

  if (json) return printJSON(out_, validation::ToJSON(*result));
  if (result->Passed) {
    out_ << success("Validation passed.") << '\n';
    return {};
  }
  printValidationErrors(out_, *result);
  return Errorf("validation failed");
}

}  // namespace quillsafe::app
