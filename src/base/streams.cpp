/*
 * Buffered output and input over file descriptors: an Output gathers text and writes it by the
 * rule of its buffering, and an Input reads pieces into a buffer from which getline and readAll
 * take lines or the rest. Either may hold a tied Output, flushed before each write or read.
 */
#include "base/streams.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace quillsafe {

Output& Output::write(std::string_view text) {
  if (failed_) return *this;
  if (tie_ != nullptr) tie_->flush();
  buffer_.append(text);
  switch (buffering_) {
    case Buffering::Keep:
      break;
    case Buffering::Full:
      // Full buffering writes only once kBufferSize bytes have gathered.
      if (buffer_.size() >= kBufferSize) flush();
      break;
    case Buffering::Line:
      if (buffer_.size() >= kBufferSize || text.find('\n') != std::string_view::npos) flush();
      break;
    case Buffering::None:
      flush();
      break;
  }
  return *this;
}

void Output::flush() {
  if (buffering_ == Buffering::Keep || buffer_.empty()) return;
  // What went wrong is the stream's to report: a failed output tests false.
  if (!failed_ && WriteAll(fd_, buffer_, "")) failed_ = true;
  buffer_.clear();
}

FdOutput::FdOutput(int fd, Kind kind, Output* tie)
    : Output(fd,
             kind == Kind::Error ? Buffering::None
             : ::isatty(fd) == 1 ? Buffering::Line
                                 : Buffering::Full,
             tie) {}

bool Input::fill() {
  if (fd_ < 0) return false;
  if (tie_ != nullptr) tie_->flush();
  // A piece at a time, as a C stream reads a pipe: what a line does not use stays buffered for
  // the next question.
  char piece[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) bad_ = true;
    if (n <= 0) return false;
    // Bytes already taken are dropped before the new piece is appended, so pos_ becomes 0.
    buffer_.erase(0, pos_);
    pos_ = 0;
    buffer_.append(piece, static_cast<std::size_t>(n));
    return true;
  }
}

bool Input::getline(std::string& line) {
  line.clear();
  if (eof_ || bad_) return false;
  std::size_t searched = pos_;
  for (;;) {
    const std::size_t end = buffer_.find('\n', searched);
    if (end != std::string::npos) {
      line.assign(buffer_, pos_, end - pos_);
      pos_ = end + 1;
      return true;
    }
    const std::size_t had = buffer_.size() - pos_;
    if (!fill()) break;
    // The unread bytes now start at 0, so the search resumes after the had bytes already scanned.
    searched = pos_ + had;
  }
  eof_ = true;
  // A last line without a newline is still returned.
  if (pos_ == buffer_.size()) return false;
  line.assign(buffer_, pos_);
  pos_ = buffer_.size();
  return !bad_;
}

bool Input::readAll(std::string& text) {
  if (bad_) return false;
  for (;;) {
    text.append(buffer_, pos_);
    pos_ = buffer_.size();
    if (eof_ || !fill()) break;
  }
  eof_ = true;
  return !bad_;
}

}  // namespace quillsafe
