// Dotenv files arrive from anywhere (a pull request, a download): the parser must give a file
// for any bytes, every value it reads must be written so that it reads back to itself, and a
// merge into the same text must not fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/streams.h"
#include "dotenv/dotenv.h"

using namespace quillsafe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  StringInput in(text);
  Result<dotenv::File> file = dotenv::Parse(in);
  if (!file) std::abort();  // only a failing stream is an error
  (void)dotenv::FormatKey(text);

  std::map<std::string, std::string> values;
  std::set<std::string> commented;
  for (const auto& [key, entry] : file->Entries) {
    values[key] = entry.Value;
    if (entry.Disabled) commented.insert(key);
  }
  const std::string rendered = dotenv::Render(values, {}, commented);
  const dotenv::File again = dotenv::ParseText(rendered);
  if (again.Entries.size() != values.size()) std::abort();
  for (const auto& [key, entry] : again.Entries) {
    auto found = values.find(key);
    if (found == values.end() || found->second != entry.Value) std::abort();
    if (entry.Disabled != commented.contains(key)) std::abort();
  }
  (void)dotenv::Merge(text, values, {}, false, commented);
  return 0;
}
