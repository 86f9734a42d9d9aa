// An automation credential token comes from the environment of a CI job: any text must give
// an identity or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/credential_token.h"

using namespace quillsafe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)store::parseAutomationCredentialIdentity(text, "98ef8778-4125-a6ff-6c61-2ee61253619b");
  return 0;
}
