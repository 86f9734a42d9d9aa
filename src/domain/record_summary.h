// One readable line per stored record, for showing history and changes of the store: what the
// record is about (environment, key, version), who signed it and when. Never a value, a note,
// a key or any ciphertext: only members that are public by design are read.
#pragma once

#include <string>
#include <string_view>

namespace quillsafe::domain {

// SummarizeRecord describes the record in text (a store file's content) on one line ending in
// a line feed. The record kind is read from its schema member; a text that is not JSON, or a
// record of an unknown kind, gets a line naming only that (and its size), so nothing of an
// unreadable file is ever repeated. Texts taken from the record are cleaned of control
// characters.
std::string SummarizeRecord(std::string_view text);

}  // namespace quillsafe::domain
