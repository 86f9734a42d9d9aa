// Go-style quoting (%q): double quotes, backslash escapes, and non-printable characters
// escaped by the Unicode tables. The canonical record form shares these tables.
#pragma once

#include <string>
#include <string_view>

namespace quillsafe {

// Quote returns text in double quotes with the escapes of Go's strconv.Quote: \" and \\,
// \a \b \f \n \r \t \v, \xNN for other controls below U+0020, for U+007F and for every byte
// that is not part of a valid UTF-8 sequence, \uNNNN or \UNNNNNNNN for other non-printable
// characters. Printable: the general categories L, M, N, P, S and the ASCII space.
std::string Quote(std::string_view text);

// AppendQuotedBody appends the escaped text without the surrounding quotes.
void AppendQuotedBody(std::string& out, std::string_view text);

// IsPrintable reports whether a code point counts as printable for quoting.
bool IsPrintable(char32_t rune);

}  // namespace quillsafe
