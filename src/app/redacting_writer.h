// Masking of secret values in a child's output stream.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillsafe::app {

// The text that stands in for a masked value.
inline constexpr std::string_view kMaskText = "[secret]";

// OutputSink receives the bytes a writer lets through, in order.
using OutputSink = std::function<Error(std::string_view bytes)>;

// redactingWriter replaces every occurrence of every value in the stream written through it
// with kMaskText, in one pass over the bytes whatever the number of values. Output is released
// as soon as it cannot be part of a value: only a tail that could still begin a value is held
// (at most the longest value's length minus one byte), so a value split across writes is still
// masked while a long-running child's output appears as it is written. Occurrences that overlap
// (a value inside another, or two values sharing bytes) are masked together as one mask;
// occurrences that only touch each get their own. A mask is written as soon as no longer value
// still being matched could start before its group (such a value would cover the bytes in front
// of the group, or join two groups into one); the bytes of a group are then swallowed as they
// arrive. A value is never looked for inside mask text the writer inserted. Without values every
// write passes straight through.
//
// The writer is for one stream and one thread; two streams take two writers.
class redactingWriter {
 public:
  // values: the texts to hide, as redactionValues orders them (longest first); empty texts
  // are ignored. maskText is what stands in for them.
  redactingWriter(OutputSink out, const std::vector<std::string>& values,
                  std::string_view maskText = kMaskText);
  ~redactingWriter();
  redactingWriter(redactingWriter&&) noexcept;
  redactingWriter& operator=(redactingWriter&&) noexcept;

  // Write masks and releases what it can; an error is the sink's. After the sink's first error
  // every later Write and Flush returns that error and writes nothing.
  Error Write(std::string_view bytes);
  // Flush releases the held tail (nothing more can complete a value) and starts afresh.
  Error Flush();

  // The number of bytes currently held back (for tests).
  std::size_t Held() const;

 private:
  struct State;
  class maskPass;
  Error mask(std::string_view bytes);
  std::unique_ptr<State> state_;
};

// redactionValues: every distinct non-empty injected value, except values shorter than 4
// bytes whose key does not look sensitive; longest first, equal lengths in ascending byte
// order.
std::vector<std::string> redactionValues(const std::map<std::string, std::string>& injected);

}  // namespace quillsafe::app
