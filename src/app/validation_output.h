// The bridge between the opened project and the validation engine, and the one way failed
// rules are printed (validate, and env run --strict).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/output.h"
#include "base/streams.h"
#include "store/repository.h"
#include "validation/validation.h"

namespace quillsafe::app {

// RepositoryVariableReader serves the different_from rule from the opened project.
class RepositoryVariableReader final : public validation::VariableReader {
 public:
  explicit RepositoryVariableReader(store::Repository& repo) : repo_(repo) {}
  quillsafe::Result<std::map<std::string, domain::Variable>> ReadVariables(
      std::string_view environment) override {
    return repo_.ReadVariables(environment);
  }

 private:
  store::Repository& repo_;
};

// printValidationErrors writes one "KEY: message (rule)" line per failed rule, the key in red.
// Keys, rules and their arguments come from the schema files of the checkout, so each is
// cleaned of control characters before it reaches the terminal.
inline void printValidationErrors(Output& out, const validation::Result& result) {
  for (const validation::ValidationError& e : result.Errors) {
    out << fmt::format("{}: {} ({})", danger(terminalSafeText(e.Key)), terminalSafeText(e.Message),
                       terminalSafeText(e.Rule))
        << '\n';
  }
}

}  // namespace quillsafe::app
