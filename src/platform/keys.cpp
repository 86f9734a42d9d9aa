#include "platform/keys.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "base/utf8.h"

namespace quillsafe::platform {
namespace {

// How long an ESC waits for the rest of an escape sequence; terminals send a sequence in one
// write, so a pause this long means the ESC key itself.
constexpr int kEscapeWaitMs = 50;

enum class ByteStatus { Byte, End, Timeout };

// readByte reads one byte; with waitMs >= 0 it gives up after that many milliseconds.
Result<ByteStatus> readByte(int fd, unsigned char& byte, int waitMs) {
  for (;;) {
    if (waitMs >= 0) {
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, waitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return OsError("read", "terminal", errno);
      }
      if (ready == 0) return ByteStatus::Timeout;
    }
    ssize_t n = read(fd, &byte, 1);
    if (n == 1) return ByteStatus::Byte;
    if (n == 0) return ByteStatus::End;
    if (errno == EINTR) continue;
    return OsError("read", "terminal", errno);
  }
}

Key key(KeyCode code) {
  return Key{code, {}};
}

// readEscape reads what follows an ESC byte.
Result<Key> readEscape(int fd) {
  unsigned char b = 0;
  Result<ByteStatus> st = readByte(fd, b, kEscapeWaitMs);
  if (!st) return st.Err();
  if (*st != ByteStatus::Byte) return key(KeyCode::Other);
  if (b != '[' && b != 'O') return key(KeyCode::Other);  // Alt and a key
  const bool csi = b == '[';
  // A CSI sequence is parameter bytes (0x20-0x3F) and one final byte (0x40-0x7E).
  for (;;) {
    st = readByte(fd, b, kEscapeWaitMs);
    if (!st) return st.Err();
    if (*st != ByteStatus::Byte) return key(KeyCode::Other);
    if (csi && b >= 0x20 && b <= 0x3F) continue;
    break;
  }
  switch (b) {
    case 'A':
      return key(KeyCode::Up);
    case 'B':
      return key(KeyCode::Down);
    case 'C':
      return key(KeyCode::Right);
    case 'D':
      return key(KeyCode::Left);
    default:
      return key(KeyCode::Other);
  }
}

}  // namespace

Result<Key> ReadKey(int fd) {
  unsigned char b = 0;
  Result<ByteStatus> st = readByte(fd, b, -1);
  if (!st) return st.Err();
  if (*st != ByteStatus::Byte) return key(KeyCode::EndOfInput);
  switch (b) {
    case '\r':
    case '\n':
      return key(KeyCode::Enter);
    case 3:
      return key(KeyCode::Interrupt);
    case 4:
      return key(KeyCode::EndOfInput);
    case 8:
    case 127:
      return key(KeyCode::Backspace);
    case 27:
      return readEscape(fd);
    default:
      break;
  }
  if (b < 0x20) return key(KeyCode::Other);
  if (b < 0x80) return Key{KeyCode::Char, std::string(1, char(b))};

  // A UTF-8 sequence: the lead byte tells how many continuation bytes follow.
  std::size_t need = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
  if (need == 0) return key(KeyCode::Other);
  std::string text(1, char(b));
  for (std::size_t i = 0; i < need; ++i) {
    st = readByte(fd, b, kEscapeWaitMs);
    if (!st) return st.Err();
    if (*st != ByteStatus::Byte || (b & 0xC0) != 0x80) return key(KeyCode::Other);
    text.push_back(char(b));
  }
  DecodedRune r = DecodeRune(text);
  if (r.rune == kRuneError || r.size != text.size()) return key(KeyCode::Other);
  // C1 controls are not printable.
  if (r.rune >= 0x80 && r.rune < 0xA0) return key(KeyCode::Other);
  return Key{KeyCode::Char, text};
}

}  // namespace quillsafe::platform
