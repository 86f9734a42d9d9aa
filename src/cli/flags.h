// Flag parsing: a flag set with the semantics of Go's flag package, and Parse, which lets
// flags and positional arguments mix in any order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/streams.h"

namespace quillsafe::cli {

using Args = std::vector<std::string>;
using BoolNames = std::set<std::string, std::less<>>;

// Value is a flag's variable. Set is called once per occurrence, last one winning unless the
// value collects (Strings).
class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual bool IsBool() const { return false; }
};

// Strings collects a repeatable flag: every occurrence is split at commas, each piece trimmed,
// and the non-empty pieces appended. It renders as the pieces joined with ",".
class Strings : public Value {
 public:
  Error Set(std::string_view text) override;
  std::string String() const override;
  std::vector<std::string> Values;
};

// FlagSet is one command's flags, in continue-on-error mode: a parse failure writes its
// message and the usage listing to the error stream and returns the error.
class FlagSet {
 public:
  FlagSet(std::string name, Output& errOut);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declarations store the default in *target at once. Several names may share one target.
  void Bool(bool* target, std::string name, bool def, std::string usage);
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void Int(int* target, std::string name, int def, std::string usage);
  void Int64(long long* target, std::string name, long long def, std::string usage);
  void Var(Value* target, std::string name, std::string usage);

  // Parse applies the flag arguments. Errors: the help request (ErrorKind::HelpRequested) for
  // an undeclared -h/-help/--help, otherwise a Plain error; both after writing to errOut.
  Error Parse(const Args& args);

  // Args holds what followed the flags (after "--" or the first non-flag argument).
  const Args& Leftover() const { return leftover_; }

  // Changed reports whether the named flag was given on the command line.
  bool Changed(std::string_view name) const;

  const std::string& Name() const { return name_; }
  void PrintUsage() const;  // "Usage of <name>:" and the defaults listing, to errOut

 private:
  struct Flag;
  void define(std::unique_ptr<Flag> flag);
  Error failf(std::string message);
  std::string name_;
  Output& errOut_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::set<std::string, std::less<>> actual_;
  Args leftover_;
};

// Parse splits args into flags and positionals (see splitFlags), lets flags parse the flags
// and returns its leftover arguments followed by the positionals. boolNames lists every
// boolean flag of the command, aliases included.
Result<Args> Parse(FlagSet& flags, const Args& args, const BoolNames& boolNames);

}  // namespace quillsafe::cli
