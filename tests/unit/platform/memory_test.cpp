/*
 * Checks that PrepareHeap puts heap blocks allocated after it on memory advised for transparent
 * huge pages, read from the VmFlags of the block's mapping in /proc/self/smaps, and that a second
 * call leaves the program break alone.
 */
#include "platform/memory.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace quillsafe::platform {
namespace {

// vmFlagsOf returns the VmFlags line of the mapping of this process that holds address.
std::string vmFlagsOf(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream range(line);
    // A mapping header begins "from-to" in hex, and the other lines fail here: "AnonHugePages:"
    // reads A as 10, but 'n' is not '-'.
    if (range >> std::hex >> from >> dash >> to && dash == '-') {
      inside = from <= at && at < to;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return "";
}

bool hugePagesAvailable() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(setting, modes);
  // The active mode is the bracketed word, as in "always [madvise] never"; a missing file reads as
  // empty and counts as unavailable.
  return !modes.empty() && modes.find("[never]") == std::string::npos;
}

TEST(PrepareHeap, LaterBlocksLieOnHugePagesFromABoundaryOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer brings an allocator of its own";
#endif
  if (!hugePagesAvailable()) GTEST_SKIP() << "this system has no transparent huge pages";
  PrepareHeap();
  const void* end = ::sbrk(0);
  void* block = std::malloc(std::size_t{1} << 20);
  ASSERT_NE(block, nullptr);
  // The hg flag in VmFlags marks a mapping advised for huge pages.
  EXPECT_NE(vmFlagsOf(block).find(" hg"), std::string::npos) << vmFlagsOf(block);
  // Only the first call changes anything.
  PrepareHeap();
  EXPECT_EQ(::sbrk(0), end);
  std::free(block);
}

}  // namespace
}  // namespace quillsafe::platform
