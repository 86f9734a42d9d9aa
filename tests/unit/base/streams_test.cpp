/*
 * Checks the stream wrappers. `Input` reads must match `std::getline` line by line, including the
 * end-of-stream state, whether the text is held in a string or arrives through a pipe in pieces of
 * any size. Further tests cover `readAll`, resuming after `clear`, read errors, and flushing the
 * tied output before a read. `Output` must format like an `ostringstream` and buffer like the
 * standard streams. A failed write leaves it failed.
 */
#include "base/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillsafe {
namespace {

// Lines as std::getline reads them, and whether the stream was at its end afterwards.
struct Lines {
  std::vector<std::string> lines;
  bool eof = false;
  // `eof` is compared too, so a final line with no newline must leave the stream at its end
  // exactly as `getline` does.
  bool operator==(const Lines&) const = default;
};

Lines standardLines(const std::string& text) {
  std::istringstream in(text);
  Lines got;
  for (std::string line; std::getline(in, line);)
    got.lines.push_back(line);
  got.eof = in.eof();
  return got;
}

Lines inputLines(Input& in) {
  Lines got;
  for (std::string line; in.getline(line);)
    got.lines.push_back(line);
  got.eof = in.eof();
  return got;
}

// A pipe whose writer sends text in pieces of the given size from a thread of its own.
struct PipedText {
  // The writer thread owns the write end and closes it after the last piece, which is what lets
  // the reader see end of file.
  PipedText(const std::string& text, std::size_t piece) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    writer = std::thread([fd = fds[1], text, piece] {
      for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::string part = text.substr(at, piece);
        EXPECT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
      }
      ::close(fd);
    });
  }
  ~PipedText() {
    // The join must come before the read end is closed, so the writer never writes into a closed
    // pipe.
    writer.join();
    ::close(read);
  }
  int read = -1;
  std::thread writer;
};

const std::vector<std::string>& sampleTexts() {
  // The texts cover an empty input, lone and repeated newlines, a missing final newline, a
  // carriage return that stays in the line, lines longer than one read, and an embedded NUL byte.
  static const std::vector<std::string> texts = {
      "",
      "\n",
      "\n\n",
      "a",
      "a\n",
      "a\nb",
      "a\nb\n",
      "a\r\n\nb\n\n",
      std::string(5000, 'x') + "\n" + std::string(9000, 'y'),
      std::string(4095, 'z') + "\n" + std::string(4096, 'w') + "\n",
      std::string("nul\0byte\n", 9),
  };
  return texts;
}

TEST(Input, ReadsLinesAsStdGetline) {
  for (const std::string& text : sampleTexts()) {
    SCOPED_TRACE(text.substr(0, 20));
    const Lines want = standardLines(text);
    StringInput held(text);
    EXPECT_EQ(inputLines(held), want);
    // Piece size 1 splits every line across reads. 100000 sends each text in one write.
    for (std::size_t piece : {1, 3, 4096, 100000}) {
      SCOPED_TRACE(piece);
      PipedText piped(text, piece);
      FdInput in(piped.read, nullptr);
      EXPECT_EQ(inputLines(in), want);
    }
  }
}

TEST(Input, ReadAllTakesWhatTheLinesLeft) {
  const std::string text = "first\n" + std::string(10000, 'r') + "\nlast";
  PipedText piped(text, 700);
  FdInput in(piped.read, nullptr);
  std::string line;
  ASSERT_TRUE(in.getline(line));
  EXPECT_EQ(line, "first");
  std::string rest = "kept:";
  // `readAll` appends to the string rather than replacing it, and takes everything after
  // "first\n", which is why the expected rest starts at offset 6.
  ASSERT_TRUE(in.readAll(rest));
  EXPECT_EQ(rest, "kept:" + text.substr(6));
  EXPECT_TRUE(in.eof());
  EXPECT_FALSE(in.getline(line));
  // A failed `getline` leaves the line empty, as `std::getline` does.
  EXPECT_EQ(line, "");
}

TEST(Input, ClearReadsOnAfterTheEnd) {
  // A file read to its end and then added to stands for a terminal after ^D.
  testutil::TempDir tmp;
  const std::string path = tmp.Join("typed");
  testutil::WriteText(path, "one");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdInput in(fd, nullptr);
  std::string line;
  ASSERT_TRUE(in.getline(line));
  EXPECT_EQ(line, "one");
  EXPECT_TRUE(in.eof());
  testutil::WriteText(path, "onetwo\n");
  // The end of file is sticky: new data is not read until `clear` is called.
  EXPECT_FALSE(in.getline(line));
  in.clear();
  // The file offset stayed at 3, so the read resumes with "two".
  ASSERT_TRUE(in.getline(line));
  EXPECT_EQ(line, "two");
  EXPECT_FALSE(in.eof());
  ::close(fd);
}

TEST(Input, AReadErrorIsBad) {
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  FdInput in(dir, nullptr);
  std::string line;
  // Reading from a directory descriptor fails, so the stream reports `bad`, which is more than end
  // of file, and `readAll` fails too.
  EXPECT_FALSE(in.getline(line));
  EXPECT_TRUE(in.bad());
  std::string all;
  EXPECT_FALSE(in.readAll(all));
  ::close(dir);
}

TEST(Input, ReadingFlushesTheTiedOutput) {
  int question[2], answer[2];
  ASSERT_EQ(::pipe2(question, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
  FdOutput out(question[1], FdOutput::Kind::Output);
  FdInput in(answer[0], &out);
  out << "Name? ";
  // Nothing has left yet: a pipe is written a buffer at a time.
  ASSERT_EQ(::fcntl(question[0], F_SETFL, O_NONBLOCK), 0);
  char seen[16];
  // The question end was made nonblocking, so an empty pipe makes `read` return -1 instead of
  // waiting.
  EXPECT_EQ(::read(question[0], seen, sizeof seen), -1);
  ASSERT_EQ(::write(answer[1], "Ada\n", 4), 4);
  std::string line;
  ASSERT_TRUE(in.getline(line));
  EXPECT_EQ(line, "Ada");
  // The prompt has been written by now, so the `getline` call on the tied input flushed it before
  // reading.
  ASSERT_EQ(::read(question[0], seen, sizeof seen), 6);
  EXPECT_EQ(std::string(seen, 6), "Name? ");
  for (int fd : {question[0], question[1], answer[0], answer[1]})
    ::close(fd);
}

TEST(Output, WritesTextAndIntegersAsAStreamDoes) {
  StringOutput out;
  // The list covers both int64 minimum and uint64 maximum, so formatting must handle the extremes
  // without overflow.
  out << "a" << std::string("b") << std::string_view("c") << 'd' << 0 << -7 << 42u
      << std::numeric_limits<std::int64_t>::min() << std::numeric_limits<std::uint64_t>::max()
      << std::size_t{12} << static_cast<short>(-3);
  std::ostringstream want;
  want << "a" << std::string("b") << std::string_view("c") << 'd' << 0 << -7 << 42u
       << std::numeric_limits<std::int64_t>::min() << std::numeric_limits<std::uint64_t>::max()
       << std::size_t{12} << static_cast<short>(-3);
  EXPECT_EQ(out.str(), want.str());
  EXPECT_TRUE(out);
}

TEST(Output, BuffersAsTheStandardStreams) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  char got[8192];
  {
    FdOutput out(fds[1], FdOutput::Kind::Output);
    out << "held\n";
    // A newline does not flush, so nothing can be read until `flush`.
    EXPECT_EQ(::read(fds[0], got, sizeof got), -1);
    out.flush();
    EXPECT_EQ(::read(fds[0], got, sizeof got), 5);
    // A full buffer leaves by itself.
    out << std::string(5000, 'b');
    // 5000 bytes overfill the buffer, so it is written without a `flush`. The 8192-byte read
    // buffer takes it all in one call.
    EXPECT_EQ(::read(fds[0], got, sizeof got), 5000);
    out << "at the end";
  }
  // The text still buffered at the end of the block is written when `out` is destroyed.
  EXPECT_EQ(::read(fds[0], got, sizeof got), 10);
  {
    // Standard error leaves at once, after what standard output holds.
    FdOutput out(fds[1], FdOutput::Kind::Output);
    FdOutput err(fds[1], FdOutput::Kind::Error, &out);
    out << "printed ";
    err << "now";
    // `err` is tied to `out`, so a write to `err` first flushes "printed " and then writes "now"
    // unbuffered. Both arrive together as 11 bytes.
    EXPECT_EQ(::read(fds[0], got, sizeof got), 11);
    EXPECT_EQ(std::string(got, 11), "printed now");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Output, AFailedWriteFailsTheOutput) {
  // A device that is always full refuses every write.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  FdOutput out(full, FdOutput::Kind::Output);
  out << "text";
  // The write is only buffered, so the stream still reports success until the flush fails.
  EXPECT_TRUE(out);
  out.flush();
  EXPECT_FALSE(out);
  out << "more";
  out.flush();
  // Once a write has failed, the stream stays failed for all later output.
  EXPECT_FALSE(out);
  ::close(full);
}

}  // namespace
}  // namespace quillsafe
