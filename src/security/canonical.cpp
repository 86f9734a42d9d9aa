#include "security/canonical.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <forward_list>
#include <vector>

#include "base/quote.h"
#include "base/utf8.h"

namespace quillsafe::security {
namespace {

using domain::JSON;

enum class Form { Canonical, SortedCompact };

struct MemberRef {
  std::string_view name;
  const JSON* value;
};

// Members as a reader of the text would see them: names made valid UTF-8 (invalid bytes read
// back as U+FFFD), sorted by their bytes, and only the last of a repeated name kept.
class SortedMembers {
 public:
  // Adds a member; name must outlive this object unless it has to be repaired.
  void Add(std::string_view name, const JSON* value) {
    if (!ValidUTF8(name)) {
      repaired_.push_front(ToValidUTF8(name));
      name = repaired_.front();
    }
    refs_.push_back({name, value});
  }
  void Reserve(std::size_t count) { refs_.reserve(count); }

  // Sorts, then drops all but the last of each run of equal names.
  const std::vector<MemberRef>& Finish() {
    std::stable_sort(refs_.begin(), refs_.end(),
                     [](const MemberRef& a, const MemberRef& b) { return a.name < b.name; });
    auto keep = refs_.begin();
    for (auto it = refs_.begin(); it != refs_.end(); ++it) {
      auto next = it + 1;
      if (next != refs_.end() && next->name == it->name) continue;
      *keep++ = *it;
    }
    refs_.erase(keep, refs_.end());
    return refs_;
  }

 private:
  std::vector<MemberRef> refs_;
  std::forward_list<std::string> repaired_;  // stable addresses, nothing allocated when empty
};

// Bytes appendGoJSONEscaped copies as they are: printable ASCII but the quote, the backslash
// and the three HTML characters.
constexpr std::array<bool, 256> goPlainBytes() {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c)
    plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}
constexpr std::array<bool, 256> kGoPlain = goPlainBytes();

void appendGoJSONEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Runs of plain ASCII, nearly all of a record, are copied whole.
    if (kGoPlain[static_cast<unsigned char>(text[i])]) {
      std::size_t run = i + 1;
      while (run < text.size() && kGoPlain[static_cast<unsigned char>(text[run])])
        ++run;
      out.append(text.substr(i, run - i));
      i = run - 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in JavaScript source.
      if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    out += static_cast<char>(c);
  }
}

template <Form F>
void appendText(std::string& out, std::string_view text) {
  std::string repaired;
  if (!ValidUTF8(text)) {
    repaired = ToValidUTF8(text);
    text = repaired;
  }
  out += '"';
  if constexpr (F == Form::Canonical) {
    AppendQuotedBody(out, text);
  } else {
    appendGoJSONEscaped(out, text);
  }
  out += '"';
}

template <Form F>
void appendValue(std::string& out, const JSON& value);

// Writes already valid, sorted member names with their values.
template <Form F>
void appendMembers(std::string& out, const std::vector<MemberRef>& members) {
  out += '{';
  bool first = true;
  for (const MemberRef& m : members) {
    if (F == Form::Canonical && m.value->IsNull()) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    if constexpr (F == Form::Canonical) {
      AppendQuotedBody(out, m.name);
    } else {
      appendGoJSONEscaped(out, m.name);
    }
    out += "\":";
    appendValue<F>(out, *m.value);
  }
  out += '}';
}

// The record's members without the signing pair, plus an optional replacement device_id.
template <Form F>
void appendRecord(std::string& out, const JSON& record, const JSON* deviceId) {
  SortedMembers members;
  members.Reserve(record.Members().size() + 1);
  for (const JSON::Member& m : record.Members()) {
    if (m.first == "client_sig") continue;
    if (deviceId != nullptr && m.first == "device_id") continue;
    members.Add(m.first, &m.second);
  }
  if (deviceId != nullptr) members.Add("device_id", deviceId);
  appendMembers<F>(out, members.Finish());
}

template <Form F>
void appendValue(std::string& out, const JSON& value) {
  switch (value.type()) {
    case JSON::Type::Null:
      out += "null";
      return;
    case JSON::Type::Bool:
      out += value.BoolValue() ? "true" : "false";
      return;
    case JSON::Type::Number:
      out += value.Text();
      return;
    case JSON::Type::String:
      appendText<F>(out, value.Text());
      return;
    case JSON::Type::Array: {
      out += '[';
      bool first = true;
      for (const JSON& item : value.Items()) {
        if (!first) out += ',';
        first = false;
        appendValue<F>(out, item);
      }
      out += ']';
      return;
    }
    case JSON::Type::Object: {
      SortedMembers members;
      members.Reserve(value.Members().size());
      for (const JSON::Member& m : value.Members())
        members.Add(m.first, &m.second);
      appendMembers<F>(out, members.Finish());
      return;
    }
  }
}

}  // namespace

std::string CanonicalJSON(const JSON& value) {
  std::string out;
  appendValue<Form::Canonical>(out, value);
  return out;
}

std::string CanonicalJSONWithoutSig(const JSON& record) {
  if (record.type() != JSON::Type::Object) return CanonicalJSON(record);
  std::string out;
  appendRecord<Form::Canonical>(out, record, nullptr);
  return out;
}

std::string CanonicalJSONForSigner(const JSON& record, std::string_view deviceId) {
  if (record.type() != JSON::Type::Object) return CanonicalJSON(record);
  const JSON signer = JSON::String(std::string(deviceId));
  std::string out;
  appendRecord<Form::Canonical>(out, record, &signer);
  return out;
}

std::string SortedCompactJSON(const JSON& value) {
  std::string out;
  appendValue<Form::SortedCompact>(out, value);
  return out;
}

}  // namespace quillsafe::security
