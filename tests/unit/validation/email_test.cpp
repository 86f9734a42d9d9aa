/*
 * Tests IsEmailAddress against one table, where each input is paired with whether it must count as
 * exactly one mailbox. Accepted inputs cover dot-atom and quoted local parts, bracketed domain
 * literals, surrounding spaces and tabs, non-ASCII UTF-8 text, and a display name followed by an
 * angle address. Refused inputs cover misplaced or doubled dots, inner spaces, comments, lists and
 * groups, unbalanced quotes or brackets, trailing text, line breaks, an embedded NUL and invalid
 * UTF-8.
 */
#include <string>

#include <gtest/gtest.h>

#include "validation/validation.h"

namespace quillsafe::validation {
namespace {

// A single table-driven test, so adding a case means adding one row to the table below.
TEST(IsEmailAddress, OneMailbox) {
  struct Case {
    std::string in;
    bool valid;
  };
  // Outer spaces and tabs are accepted, but a trailing line feed is not, so any trimming covers
  // spaces and tabs but never line breaks. A display name may be quoted or contain dots, yet an
  // "@" in an unquoted name is refused.
  const Case cases[] = {
      // bare addresses
      {"dev@example.com", true},
      {"first.last@sub.example.co.uk", true},
      {"user+tag@example.com", true},
      {"!#$%&'*+-/=?^_`{|}~@example.com", true},
      {"a@localhost", true},  // a one-label domain is still a dot-atom
      {"  dev@example.com\t", true},
      {"\"john doe\"@example.com", true},
      {"\"a\\\"b\\\\c\"@example.com", true},
      {"\"\"@example.com", true},
      {"\"a@b\"@example.com", true},
      {"dev@[192.168.0.1]", true},
      {"dev@[IPv6:2001:db8::1]", true},
      {"jos\xc3\xa9@exampl\xc3\xa9.fr", true},  // UTF-8 text

      // a display name and an angle address
      {"John Doe <john@example.com>", true},
      {"\"Doe, John\" <john@example.com>", true},
      {"John Q. Public <jqp@example.com>", true},
      {"<john@example.com>", true},
      {"  John   <john@example.com>  ", true},
      {"John<john@example.com>", true},
      {"< john@example.com >", true},
      {"Jos\xc3\xa9 <jose@example.com>", true},
      {"\"J\\\"D\" <jd@example.com>", true},

      // not one mailbox
      {"", false},
      {"   ", false},
      {"plainaddress", false},
      {"@example.com", false},
      {"dev@", false},
      {"dev@@example.com", false},
      {".dev@example.com", false},
      {"dev.@example.com", false},
      {"de..v@example.com", false},
      {"dev@example..com", false},
      {"dev@.example.com", false},
      {"dev@example.com.", false},
      {"dev @example.com", false},
      {"dev@ example.com", false},
      {"dev@exa mple.com", false},
      {"de\"v@example.com", false},
      {"dev(comment)@example.com", false},  // comments are not supported
      {"\"unterminated@example.com", false},
      {"\"a\"b\"@example.com", false},
      {"\"a\\\"@example.com", false},  // the backslash escapes the closing quote
      {"dev@[1.2.3.4", false},
      {"dev@[a[b]", false},
      {"dev@example.com, other@example.com", false},
      {"a@b.c d@e.f", false},
      {"Group: a@b.c;", false},
      {"John <john@example.com> trailing", false},
      {"John <john@example.com", false},
      {"John john@example.com>", false},
      {"John <>", false},
      {"<<john@example.com>>", false},
      {"John@Doe <john@example.com>", false},
      {". John <john@example.com>", false},
      {"John <john@example.com>>", false},
      {"dev@example.com\n", false},
      {"dev\r\n@example.com", false},
      {std::string("dev@exa\0mple.com", 16), false},
      {"dev@exampl\xff.com", false},  // not UTF-8
      {"\xc3@example.com", false},
  };
  // EXPECT_EQ only records a failure, so every row is still checked after one of them fails.
  for (const Case& c : cases) {
    // Without this trace a failure would not say which input broke, because every row shares one
    // assertion line.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsEmailAddress(c.in), c.valid);
  }
}

}  // namespace
}  // namespace quillsafe::validation
