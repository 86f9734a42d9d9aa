// Seeding a new environment from another environment or from a dotenv file, with all values,
// only those that do not look secret, or only the keys.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/env_files.h"
#include "app/runner.h"
#include "prompt/session.h"
#include "store/repository.h"

namespace quillsafe::app {

namespace {

// Each row pairs the label shown in the seed-mode prompt with the mode string that
// `normalizeSeedMode` returns, plus a one-line description for that prompt option.
struct SeedModeRow {
  std::string_view label;
  std::string_view value;
  std::string_view description;
};

// Row order sets the option order in `selectSeedMode`, so the first row is its default when
// nothing matches. The `value` column is compared with the canonical strings that
// `seedEnvironment` tests ("keys-only", "insensitive").
constexpr SeedModeRow kSeedModes[] = {
    {"non-sensitive", "insensitive", "Copy keys and values that do not look secret"},
    {"all", "all", "Copy every key and value"},
    {"keys only", "keys-only", "No values"},
};

}  // namespace

// Maps a canonical mode back to its display label by scanning `kSeedModes`. An unknown mode comes
// back unchanged, e.g. "keys-only" gives "keys only" and "foo" gives "foo".
std::string seedModeLabel(std::string_view mode) {
  for (const SeedModeRow& row : kSeedModes) {
    if (row.value == mode) return std::string(row.label);
  }
  return std::string(mode);
}

// A source environment wins over a source file when both are given. With neither, an empty
// `SeedResult` is returned before `mode` is even normalized, so an invalid mode goes unreported in
// that case.
Result<SeedResult> Runner::seedEnvironment(std::string_view name,
                                           std::string_view sourceEnvironment,
                                           std::string_view sourceFile, std::string_view mode,
                                           std::string_view reason, store::Repository& repo) {
  DotenvInputs seed;
  if (!sourceEnvironment.empty()) {
    Result<std::map<std::string, domain::Variable>> stored = repo.ReadVariables(sourceEnvironment);
    if (!stored) return stored.Err();
    for (const auto& [key, variable] : *stored) {
      seed.inputs[key] = store::VariablePutInput{variable.value, variable.commented};
      // Keys are appended in the map's order, which becomes the key order for both layout and put.
      seed.order.push_back(key);  // the map's order: ascending bytes
    }
  } else if (!sourceFile.empty()) {
    Result<DotenvInputs> read =
        readDotenvVariableInputsAndKeys(repo.Root, sourceFile, /*typedByUser=*/true);
    if (!read) return read.Err();
    seed = std::move(*read);
  } else {
    return SeedResult{};
  }

  // The mode is checked only after the source has been read, so a read failure is reported ahead
  // of a bad mode.
  Result<std::string> normalized = normalizeSeedMode(mode);
  if (!normalized) return normalized.Err();
  // Keys-only mode stores no values at all. It only lays out the key order, and reports how many
  // keys were laid out with `pushed` left empty.
  if (*normalized == "keys-only") {
    if (Error err = repo.GenerateLayout(name, seed.order); err) return err;
    return SeedResult{.pushed = std::nullopt, .laidOut = static_cast<int>(seed.order.size())};
  }
  // Only the key name is tested here. A value that looks like a credential under an innocuous key
  // is still copied.
  if (*normalized == "insensitive") {
    std::erase_if(seed.inputs,
                  [](const auto& entry) { return looksSensitiveSeedKey(entry.first); });
  }
  Result<store::PushResult> pushed = repo.PutVariablesWithMetadataOrdered(
      name, seed.inputs, seed.order,
      store::PutOptions{.reason = std::string(reason), .sync = false});
  if (!pushed) return pushed.Err();
  // A `laidOut` of -1 marks that values were pushed rather than a layout generated.
  return SeedResult{.pushed = std::move(*pushed), .laidOut = -1};
}

Result<std::string> Runner::selectSeedMode(std::string_view label, std::string_view current) {
  Result<std::string> normalized = normalizeSeedMode(current);
  if (!normalized) return normalized.Err();
  std::vector<prompt::SelectOption> options;
  int def = 0;
  for (const SeedModeRow& row : kSeedModes) {
    // `current` may match a row by value or by label. With no match, `def` stays 0 and the first
    // row is preselected.
    if (*normalized == row.value || *normalized == row.label)
      def = static_cast<int>(options.size());
    options.push_back(
        {std::string(row.label), std::string(row.value), std::string(row.description)});
  }
  return prompts().SelectOptions(label, options, def);
}

}  // namespace quillsafe::app
