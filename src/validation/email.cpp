// A mail address parser for the email rule: one mailbox of the Internet Message Format, with
// UTF-8 allowed wherever printable ASCII text is (internationalised mail).
#include <cstddef>
#include <string_view>

#include "base/utf8.h"
#include "validation/validation.h"

namespace quillsafe::validation {

namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isAtextASCII(unsigned char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '/':
    case '=':
    case '?':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isWSP(unsigned char c) {
  return c == ' ' || c == '\t';
}

// A recursive-descent reader over the whole text. Each consume* function either advances past
// what it read and returns true, or leaves the position where it was and returns false.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool Mailbox() {
    skipWSP();
    const std::size_t start = pos_;
    if (bareAddress() && endsHere()) return true;
    pos_ = start;
    return nameAddr() && endsHere();
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void skipWSP() {
    while (!atEnd() && isWSP(peek()))
      ++pos_;
  }

  bool endsHere() {
    skipWSP();
    return atEnd();
  }

  bool consume(char c) {
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // The length of a valid multi-byte UTF-8 character at the position, or 0.
  std::size_t utf8Char() const {
    if (atEnd() || peek() < 0x80) return 0;
    const DecodedRune r = DecodeRune(text_.substr(pos_));
    return r.size > 1 ? r.size : 0;
  }

  // One character of a class of printable ASCII (given by pred) or any non-ASCII character.
  bool textChar(bool (*pred)(unsigned char)) {
    if (atEnd()) return false;
    if (peek() < 0x80) {
      if (!pred(peek())) return false;
      ++pos_;
      return true;
    }
    const std::size_t n = utf8Char();
    pos_ += n;
    return n > 0;
  }

  // 1*atext
  bool atom() {
    const std::size_t start = pos_;
    while (textChar(isAtextASCII)) {
    }
    return pos_ > start;
  }

  // 1*atext *("." 1*atext)
  bool dotAtomText() {
    const std::size_t start = pos_;
    if (!atom()) return false;
    while (!atEnd() && peek() == '.') {
      ++pos_;
      if (!atom()) {
        pos_ = start;
        return false;
      }
    }
    return true;
  }

  // DQUOTE *(qtext / quoted-pair / WSP) DQUOTE
  bool quotedString() {
    const std::size_t start = pos_;
    if (!consume('"')) return false;
    while (!atEnd()) {
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        // quoted-pair: a backslash before a visible character or white space
        if (atEnd() || !(isWSP(peek()) || (peek() >= 0x21 && peek() <= 0x7e) || utf8Char())) {
          break;
        }
        pos_ += peek() < 0x80 ? 1 : utf8Char();
        continue;
      }
      if (isWSP(c)) {
        ++pos_;
        continue;
      }
      if (!textChar([](unsigned char q) { return q >= 0x21 && q <= 0x7e; })) break;
    }
    pos_ = start;
    return false;
  }

  // "[" *(dtext / WSP) "]"
  bool domainLiteral() {
    const std::size_t start = pos_;
    if (!consume('[')) return false;
    while (!atEnd()) {
      const unsigned char c = peek();
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (isWSP(c)) {
        ++pos_;
        continue;
      }
      if (!textChar([](unsigned char d) {
            return d >= 0x21 && d <= 0x7e && d != '[' && d != ']' && d != '\\';
          })) {
        break;
      }
    }
    pos_ = start;
    return false;
  }

  // local-part "@" domain, nothing in between
  bool bareAddress() {
    const std::size_t start = pos_;
    if ((dotAtomText() || quotedString()) && consume('@') && (dotAtomText() || domainLiteral())) {
      return true;
    }
    pos_ = start;
    return false;
  }

  // [display-name] "<" local-part "@" domain ">". The display name is a phrase of atoms and quoted
  // strings, where a dot may follow the first word ("John Q. Public"); it may be absent.
  bool nameAddr() {
    bool haveWord = false;
    for (;;) {
      skipWSP();
      if (atEnd()) return false;
      if (peek() == '<') break;
      if (haveWord && peek() == '.') {
        ++pos_;
        continue;
      }
      if (!quotedString() && !atom()) return false;
      haveWord = true;
    }
    ++pos_;  // '<'
    skipWSP();
    if (!bareAddress()) return false;
    skipWSP();
    return consume('>');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool IsEmailAddress(std::string_view text) {
  return Parser(text).Mailbox();
}

}  // namespace quillsafe::validation
