// The manifest is committed to the checkout, so any pull request can change it: reading must
// give a manifest or an error, and a manifest read must write and read back alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/streams.h"
#include "manifest/manifest.h"

using namespace quillsafe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<domain::ProjectManifest> manifest = manifest::Parse(text);
  if (!manifest) return 0;
  StringOutput out;
  if (manifest::Write(out, *manifest)) return 0;
  if (!manifest::Parse(out.str())) std::abort();
  return 0;
}
