/*
 * Scalar Decode overloads, the Add writers, and ObjectReader's setup over the JSON tree. Each
 * decoder treats null as absent and leaves out untouched, and returns TypeError on a wrong JSON
 * type. Numbers are parsed from their stored text, so range and form are checked by from_chars.
 */
#include "domain/codec.h"

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quillsafe::domain {

namespace {

template <typename N>
Error decodeNumber(const JSON& value, N& out, std::string_view want) {
  if (value.IsNull()) return {};
  if (value.type() != JSON::Type::Number) return TypeError(want, value);
  const std::string& text = value.Text();
  N parsed{};
  const std::from_chars_result res =
      std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The whole text must be consumed. "1.5" or "1e3" into an int64 stop early and fail, "-1" into a
  // uint64 fails, and an out-of-range value sets ec.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return Errorf("number {} is not a valid {}", text, want);
  }
  // Assigned only on success, so a failed decode leaves out as it was.
  out = parsed;
  return {};
}

}  // namespace

void AddText(JSON& object, std::string name, const std::string& value, Empty empty) {
  // With Omit, an empty value writes no member at all, not even null.
  if (empty == Empty::Omit && value.empty()) return;
  object.Add(std::move(name), JSON::String(value));
}

void AddInt(JSON& object, std::string name, std::int64_t value, Empty empty) {
  if (empty == Empty::Omit && value == 0) return;
  object.Add(std::move(name), JSON::Int(value));
}

void AddBool(JSON& object, std::string name, bool value, Empty empty) {
  if (empty == Empty::Omit && !value) return;
  object.Add(std::move(name), JSON::Bool(value));
}

Error TypeError(std::string_view want, const JSON& got) {
  return Errorf("expected {}, got {}", want, TypeName(got.type()));
}

Error Decode(const JSON& value, std::string& out) {
  if (value.IsNull()) return {};
  if (value.type() != JSON::Type::String) return TypeError("string", value);
  out = value.Text();
  return {};
}

Error Decode(const JSON& value, bool& out) {
  if (value.IsNull()) return {};
  if (value.type() != JSON::Type::Bool) return TypeError("boolean", value);
  out = value.BoolValue();
  return {};
}

Error Decode(const JSON& value, std::int64_t& out) {
  return decodeNumber(value, out, "64-bit integer");
}

Error Decode(const JSON& value, std::uint64_t& out) {
  return decodeNumber(value, out, "unsigned 64-bit integer");
}

Error Decode(const JSON& value, double& out) {
  return decodeNumber(value, out, "64-bit floating-point number");
}

Error Decode(const JSON& value, JSON& out) {
  out = value;
  return {};
}

ObjectReader::ObjectReader(const JSON& value) {
  // Null leaves object_ null, so every Read does nothing and Has is false, without an error.
  if (value.IsNull()) return;
  if (value.type() != JSON::Type::Object) {
    error_ = TypeError("object", value);
    return;
  }
  object_ = &value;
}

bool ObjectReader::Has(std::string_view name) const {
  if (object_ == nullptr) return false;
  // Find returns the last member with that name, so a repeated name reads its last value. A null
  // member counts as absent.
  const JSON* member = object_->Find(name);
  return member != nullptr && !member->IsNull();
}

}  // namespace quillsafe::domain
