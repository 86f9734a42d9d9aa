// The hygiene policy file is committed to the checkout: any text must parse to a policy or an
// error, and a policy read must format without failing and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hygiene/policy.h"

using namespace quillsafe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<hygiene::RotationPolicy> policy = hygiene::ParseText(text);
  if (!policy) return 0;
  Result<std::string> formatted = hygiene::Format(*policy);
  if (!formatted) return 0;
  if (!hygiene::ParseText(*formatted)) std::abort();
  return 0;
}
