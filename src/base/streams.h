// Text input and output of commands: a descriptor (the standard streams, with the buffering
// they have in C) or a string (tests, and a command run to capture what it prints).
//
// These stand in for the C++ standard streams, which set up the whole C++ locale, every facet
// for char and for wchar_t, when the first stream is made: on this program's hot commands that
// was more than half a millisecond of every start. Nothing here uses a locale: integers are
// written as std::to_chars writes them, which is what the classic locale prints.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace quillsafe {

// Output collects text and passes it on. A write that fails leaves the output failed, as a
// stream's bad bit does: what follows is dropped, and the output tests false.
class Output {
 public:
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  virtual ~Output() = default;

  Output& write(std::string_view text);
  Output& operator<<(std::string_view text) { return write(text); }
  Output& operator<<(const char* text) { return write(std::string_view(text)); }
  Output& operator<<(char c) { return write(std::string_view(&c, 1)); }
  template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool> && !std::same_as<T, signed char> &&
           !std::same_as<T, unsigned char>) Output&
  operator<<(T value) {
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    return write(std::string_view(digits, static_cast<std::size_t>(end.ptr - digits)));
  }
  // What a standard stream would make of these (1 or 0, a character, six significant digits, a
  // number for an enumerator) is never what a message means: each is written out by its caller.
  // Without these, each would quietly convert to char.
  Output& operator<<(bool) = delete;
  Output& operator<<(signed char) = delete;
  Output& operator<<(unsigned char) = delete;
  template <std::floating_point T>
  Output& operator<<(T) = delete;
  template <typename T>
  requires std::is_enum_v<T> Output& operator<<(T) = delete;

  // flush passes on what waits in the buffer.
  void flush();
  explicit operator bool() const { return !failed_; }

 protected:
  enum class Buffering {
    Keep,  // a string: everything stays
    Full,  // up to kBufferSize bytes wait
    Line,  // also leaves at each line's end (a terminal)
    None,  // leaves at once, at every write (standard error)
  };
  static constexpr std::size_t kBufferSize = 4096;

  Output(int fd, Buffering buffering, Output* tie) : fd_(fd), buffering_(buffering), tie_(tie) {}

  std::string buffer_;

 private:
  int fd_;
  Buffering buffering_;
  Output* tie_;
  bool failed_ = false;
};

// StringOutput keeps everything written to it.
class StringOutput final : public Output {
 public:
  StringOutput() : Output(-1, Buffering::Keep, nullptr) {}
  const std::string& str() const { return buffer_; }
};

// FdOutput writes to a descriptor, buffered as C's standard streams are: standard error at
// once, a terminal line by line, anything else a buffer at a time. What is still buffered
// leaves at flush and when the output is destroyed. Before each write it flushes tie (when
// given), so that an error line comes after what the command printed before it, also when both
// go to one file.
class FdOutput final : public Output {
 public:
  enum class Kind { Output, Error };
  FdOutput(int fd, Kind kind, Output* tie = nullptr);
  ~FdOutput() override { flush(); }
};

// Input reads text a line at a time, or all that is left, as std::getline and a stream's
// buffer do. At the end of the input eof() holds until clear(), and a line read meanwhile is
// refused; a read error makes bad() hold.
class Input {
 public:
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  virtual ~Input() = default;

  // getline reads up to the next line feed, which it drops, into line (replaced). False, with
  // line empty, when nothing was left to read; a last line without a line feed is a line.
  bool getline(std::string& line);
  // readAll appends everything left to text; false on a read error.
  bool readAll(std::string& text);
  bool eof() const { return eof_; }
  bool bad() const { return bad_; }
  // clear lets reading go on after the end of the input (a terminal after ^D).
  void clear() { eof_ = false; }

 protected:
  Input(std::string text, int fd, Output* tie) : buffer_(std::move(text)), fd_(fd), tie_(tie) {}

 private:
  // fill reads the next piece of the descriptor into the buffer; false at its end or an error.
  bool fill();

  std::string buffer_;
  std::size_t pos_ = 0;
  int fd_;
  Output* tie_;
  bool eof_ = false;
  bool bad_ = false;
};

// StringInput reads text held in memory.
class StringInput final : public Input {
 public:
  explicit StringInput(std::string text = {}) : Input(std::move(text), -1, nullptr) {}
};

// FdInput reads a descriptor. Before each read it flushes tie (when given), so that a question
// printed there is on the screen before its answer is awaited.
class FdInput final : public Input {
 public:
  FdInput(int fd, Output* tie) : Input({}, fd, tie) {}
};

}  // namespace quillsafe
