// A stand-in for the libFuzzer driver in ordinary builds: it feeds every file under the given
// folders (or the given files) to the harness once, in name order, so that each seed and each
// input that once broke a reader is replayed by the plain and the sanitizer test builds. A
// harness reports a broken promise by aborting, which fails the test; a missing or empty
// corpus fails it too, so that a wrong path cannot pass unnoticed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// Every regular file at or under `root`, or false when `root` cannot be read.
bool CollectInputs(const fs::path& root, std::vector<fs::path>& inputs) {
  std::error_code error;
  if (fs::is_regular_file(root, error)) {
    inputs.push_back(root);
    return true;
  }
  fs::recursive_directory_iterator it(root, error);
  if (error) {
    std::fprintf(stderr, "cannot read %s: %s\n", root.c_str(), error.message().c_str());
    return false;
  }
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (it->is_regular_file(error)) inputs.push_back(it->path());
  }
  if (error) {
    std::fprintf(stderr, "cannot read %s: %s\n", root.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

bool ReadInput(const fs::path& path, std::vector<std::uint8_t>& bytes) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return false;
  bytes.resize(static_cast<std::size_t>(size));
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<std::uintmax_t>(in.gcount()) == size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus folder or file>...\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!CollectInputs(argv[i], inputs)) return 1;
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs found\n");
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  std::vector<std::uint8_t> bytes;
  for (const fs::path& input : inputs) {
    if (!ReadInput(input, bytes)) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 1;
    }
    // Never a null pointer, even for an empty input, as with the fuzzer driver.
    static const std::uint8_t kNone = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &kNone : bytes.data(), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
