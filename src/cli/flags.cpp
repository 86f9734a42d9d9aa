/*
 * Parses command-line flags with a table of named flags. Each declaration wraps the caller's
 * variable in a Value: Bool, String and the integer kinds own theirs, and Var borrows the
 * caller's. The default is recorded as the Value's rendering at declaration time. FlagSet::Parse
 * walks the arguments until the first non-flag or "--", sets each named Value and records the name
 * in actual_. Every failure goes through failf, which writes the message and the usage listing
 * before returning. The free Parse runs splitFlags first, then FlagSet::Parse, then joins the
 * leftover arguments and the positionals.
 */
#include "cli/flags.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/text.h"
#include "cli/internal/split.h"

namespace quillsafe::cli {

namespace {

enum class FlagType { Bool, String, Int, Var };

Error parseError() {
  return Errorf("parse error");
}
Error rangeError() {
  return Errorf("value out of range");
}

// The spellings a boolean accepts; anything else is a parse error.
Result<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return parseError();
}

// ORing 0x20 folds ASCII capitals to lower case and leaves digits unchanged, since they already
// have that bit. Other characters may change, but callers compare the result only against letter
// ranges.
char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  // A prefix counts as a digit for the check, so "0x_1F" passes. A leading-zero octal such as
  // "0_7" takes no prefix here, and its '0' counts as a digit.
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Here a non-digit follows an underscore directly.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore is refused: "1_" fails.
  return saw != '_';
}

// parseInteger reads an optionally signed integer whose base follows from its prefix ("0x",
// "0o", "0b", a leading "0" for octal, otherwise decimal; underscores may separate digits) and
// that fits in bits bits.
Result<std::int64_t> parseInteger(std::string_view s, int bits) {
  if (s.empty()) return parseError();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parseError();
  const std::string_view digits0 = s;
  unsigned base = 10;
  // A prefix is taken only when a digit could follow it. "0x" alone becomes octal, where 'x' is a
  // digit of 33, which is a parse error. "0" alone leaves s empty, which gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Digits are read as an unsigned number of bits bits first, so a wrong character after an
  // overflow still reports the overflow, then the sign's range is checked.
  const std::uint64_t maxUnsigned =
      bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return parseError();
    }
    if (d >= base) return parseError();
    // The test is n * base + d <= max, rearranged so it cannot overflow. With bits = 8 (max 255)
    // in decimal, n = 25 and d = 6 give 25 > 249 / 10 = 24, so the value is out of range. With d =
    // 5 it passes and gives 255.
    if (n > (maxUnsigned - d) / base) return rangeError();
    n = n * base + d;
  }
  // The whole text after the sign is checked, prefix included, and only after all digits have been
  // read.
  if (underscores && !underscoresOK(digits0)) return parseError();
  // Positive values must be below 2^(bits-1), and negative values may reach it. With bits = 32 the
  // range is -2147483648 to 2147483647.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (!negative && n >= cutoff) return rangeError();
  if (negative && n > cutoff) return rangeError();
  // Negating via n - 1 avoids forming +2^63. With bits = 64 and n = 2^63, the result is -(2^63 -
  // 1) - 1 = INT64_MIN.
  if (negative) return n == 0 ? std::int64_t{0} : -static_cast<std::int64_t>(n - 1) - 1;
  return static_cast<std::int64_t>(n);
}

// IsBool returning true is what lets Parse accept a bare -name, which means true.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  Error Set(std::string_view text) override {
    Result<bool> v = parseBool(text);
    if (!v) return v.Err();
    *target_ = *v;
    return {};
  }
  std::string String() const override { return *target_ ? "true" : "false"; }
  bool IsBool() const override { return true; }

 private:
  bool* target_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  Error Set(std::string_view text) override {
    target_->assign(text);
    return {};
  }
  std::string String() const override { return *target_; }

 private:
  std::string* target_;
};

template <typename T>
class IntValue : public Value {
 public:
  explicit IntValue(T* target) : target_(target) {}
  Error Set(std::string_view text) override {
    // numeric_limits digits counts bits without the sign, so int gives 32 and long long gives 64.
    // The range check makes the cast exact.
    Result<std::int64_t> v = parseInteger(text, std::numeric_limits<T>::digits + 1);
    if (!v) return v.Err();
    *target_ = static_cast<T>(*v);
    return {};
  }
  std::string String() const override { return fmt::format("{}", *target_); }

 private:
  T* target_;
};

}  // namespace

// value points at owned for the built-in kinds, or at the caller's Value for Var, which must
// outlive the set. defValue is filled by define.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string defValue;
  FlagType type;
  Value* value;
  std::unique_ptr<Value> owned;
};

// For example, " a, ,b" appends "a" and "b". Empty text appends nothing.
Error Strings::Set(std::string_view text) {
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = TrimSpace(text.substr(0, comma));
    if (!piece.empty()) Values.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return {};
}

std::string Strings::String() const {
  std::string out;
  for (const std::string& v : Values) {
    if (!out.empty()) out.push_back(',');
    out += v;
  }
  return out;
}

FlagSet::FlagSet(std::string name, Output& errOut) : name_(std::move(name)), errOut_(errOut) {}

FlagSet::~FlagSet() = default;

// The default is read from the Value before insertion, so it is whatever the target holds now.
// That is why each declaration stores def first. The assert fires only in builds without NDEBUG.
void FlagSet::define(std::unique_ptr<Flag> flag) {
  flag->defValue = flag->value->String();
  std::string name = flag->name;
  const bool added = flags_.emplace(std::move(name), std::move(flag)).second;
  // A name declared twice is a mistake in the command's code; the first declaration stays.
  assert(added && "flag declared twice");
  (void)added;
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  auto value = std::make_unique<BoolValue>(target);
  Value* raw = value.get();
  define(std::make_unique<Flag>(
      Flag{std::move(name), std::move(usage), "", FlagType::Bool, raw, std::move(value)}));
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = std::move(def);
  auto value = std::make_unique<StringValue>(target);
  Value* raw = value.get();
  define(std::make_unique<Flag>(
      Flag{std::move(name), std::move(usage), "", FlagType::String, raw, std::move(value)}));
}

void FlagSet::Int(int* target, std::string name, int def, std::string usage) {
  *target = def;
  auto value = std::make_unique<IntValue<int>>(target);
  Value* raw = value.get();
  define(std::make_unique<Flag>(
      Flag{std::move(name), std::move(usage), "", FlagType::Int, raw, std::move(value)}));
}

void FlagSet::Int64(long long* target, std::string name, long long def, std::string usage) {
  *target = def;
  auto value = std::make_unique<IntValue<long long>>(target);
  Value* raw = value.get();
  define(std::make_unique<Flag>(
      Flag{std::move(name), std::move(usage), "", FlagType::Int, raw, std::move(value)}));
}

// Var stores nothing in the target and takes no ownership. The default is whatever the caller's
// Value renders at this point.
void FlagSet::Var(Value* target, std::string name, std::string usage) {
  define(std::make_unique<Flag>(
      Flag{std::move(name), std::move(usage), "", FlagType::Var, target, nullptr}));
}

// Names are recorded as they were spelled on the command line, so a flag given by an alias reports
// Changed only under that alias.
bool FlagSet::Changed(std::string_view name) const {
  return actual_.contains(name);
}

// The same text goes to errOut_, before the usage listing, and into the returned error.
Error FlagSet::failf(std::string message) {
  errOut_ << message << '\n';
  PrintUsage();
  return Error::New(std::move(message));
}

Error FlagSet::Parse(const Args& args) {
  leftover_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash ends the flags and stays in the leftover
    // arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // This refuses "---x", "-=x" and "--=".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failf(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;

    bool hasValue = false;
    std::string_view value;
    // The split is at the first '=', so "-o=a=b" gives "a=b". "-o=" gives an empty value that
    // still counts as given.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // This applies only while no flag named help or h is declared. A declared one is handled
      // like any other flag.
      if (name == "help" || name == "h") {
        PrintUsage();
        return Error::New("flag: help requested", ErrorKind::HelpRequested);
      }
      return failf(fmt::format("flag provided but not defined: -{}", name));
    }

    Value& target = *it->second->value;
    // A boolean never takes the next argument: in "-v false", v becomes true and "false" ends the
    // flags.
    if (target.IsBool()) {
      if (hasValue) {
        if (Error err = target.Set(value); err) {
          return failf(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name,
                                   err.Message()));
        }
      } else if (Error err = target.Set("true"); err) {
        return failf(fmt::format("invalid boolean flag {}: {}", name, err.Message()));
      }
    } else {
      // The next argument is taken even if it starts with a dash: "-o -x" sets o to "-x".
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return failf(fmt::format("flag needs an argument: -{}", name));
      if (Error err = target.Set(value); err) {
        return failf(
            fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, err.Message()));
      }
    }
    // A name is recorded only after its value was set without error.
    actual_.emplace(name);
  }
  // i has already moved past a "--", so that argument is dropped from the leftover.
  leftover_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

namespace {
// The value name of the usage line: the first back-quoted word of the usage text (which
// then loses its quotes), else the flag's type.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage, FlagType type,
                                                 const Value& value) {
  // For example, "read `file` first" gives the value name "file" and the usage "read file first".
  const std::size_t open = usage.find('`');
  if (open != std::string::npos) {
    const std::size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  switch (type) {
    case FlagType::Bool:
      return {"", usage};
    case FlagType::String:
      return {"string", usage};
    case FlagType::Int:
      return {"int", usage};
    case FlagType::Var:
      break;
  }
  // A Var whose Value is boolean gets no value name, matching a bare switch.
  return {value.IsBool() ? "" : "value", usage};
}

// A default that is its type's zero value is left out of the listing.
bool isZeroDefault(FlagType type, const std::string& def, const Value& value) {
  switch (type) {
    case FlagType::Bool:
      return def == "false";
    case FlagType::String:
      return def.empty();
    case FlagType::Int:
      return def == "0";
    case FlagType::Var:
      break;
  }
  return def.empty() || (value.IsBool() && def == "false");
}

}  // namespace

void FlagSet::PrintUsage() const {
  // flags_ is ordered by name, so the listing is alphabetical.
  std::string out = name_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    std::string line = fmt::format("  -{}", name);
    auto [valueName, usage] = unquoteUsage(flag->usage, flag->type, *flag->value);
    if (!valueName.empty()) {
      line += ' ';
      line += valueName;
    }
    // A one-letter switch keeps its usage on the same line; four spaces before the tab
    // align the others for both 4- and 8-column tab stops.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    if (!isZeroDefault(flag->type, flag->defValue, *flag->value)) {
      // A string default is quoted, so an empty or space-filled one stays visible.
      if (flag->type == FlagType::String) {
        line += fmt::format(" (default {})", Quote(flag->defValue));
      } else {
        line += fmt::format(" (default {})", flag->defValue);
      }
    }
    line.push_back('\n');
    out += line;
  }
  // The listing is built whole and written in one call.
  errOut_ << out;
}

// The flags' own leftover (what followed "--" or the first non-flag in split->Flags) comes before
// the positionals taken out by splitFlags.
Result<Args> Parse(FlagSet& flags, const Args& args, const BoolNames& boolNames) {
  Result<SplitArgs> split = splitFlags(args, boolNames);
  if (!split) return split.Err();
  if (Error err = flags.Parse(split->Flags); err) return err;
  Args out = flags.Leftover();
  out.insert(out.end(), std::make_move_iterator(split->Positional.begin()),
             std::make_move_iterator(split->Positional.end()));
  return out;
}

}  // namespace quillsafe::cli
