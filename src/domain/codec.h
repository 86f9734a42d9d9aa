// Field helpers that map record members to and from the JSON tree, so that each record's
// codec reads as its member table. Shared with the store and command results that print JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "domain/json.h"

namespace quillsafe::domain {

// Empty says what a writer does with an empty value: Keep writes it, Omit leaves the member
// out (the empty text, zero, false, an empty or absent list or map, an absent object).
enum class Empty { Keep, Omit };

// ---- Writing ----

void AddText(JSON& object, std::string name, const std::string& value, Empty empty = Empty::Keep);
void AddInt(JSON& object, std::string name, std::int64_t value, Empty empty = Empty::Keep);
void AddBool(JSON& object, std::string name, bool value, Empty empty = Empty::Keep);

// EncodeItem turns one list element or map value into JSON; records provide ToJSON.
inline JSON EncodeItem(const std::string& value) {
  return JSON::String(value);
}
inline JSON EncodeItem(const JSON& value) {
  return value;
}
template <typename T>
JSON EncodeItem(const T& record) {
  return ToJSON(record);
}

template <typename T>
JSON ListJSON(const std::vector<T>& items) {
  JSON out = JSON::Array();
  for (const T& item : items)
    out.Push(EncodeItem(item));
  return out;
}

// Maps are written with their names in ascending byte order.
template <typename T>
JSON MapJSON(const std::map<std::string, T>& items) {
  JSON out = JSON::Object();
  for (const auto& [name, item] : items)
    out.Add(name, EncodeItem(item));
  return out;
}

// A list or map that was never set is written as null; an empty one as [] or {}.
template <typename T>
void AddList(JSON& object, std::string name, const std::optional<std::vector<T>>& items) {
  object.Add(std::move(name), items ? ListJSON(*items) : JSON());
}
template <typename T>
void AddList(JSON& object, std::string name, const std::vector<T>& items, Empty empty) {
  if (empty == Empty::Omit && items.empty()) return;
  object.Add(std::move(name), ListJSON(items));
}
template <typename T>
void AddMap(JSON& object, std::string name, const std::optional<std::map<std::string, T>>& items) {
  object.Add(std::move(name), items ? MapJSON(*items) : JSON());
}
template <typename T>
void AddMap(JSON& object, std::string name, const std::map<std::string, T>& items, Empty empty) {
  if (empty == Empty::Omit && items.empty()) return;
  object.Add(std::move(name), MapJSON(items));
}

// ---- Reading ----
//
// Decode reads a JSON value into a member the way the records are read everywhere: null leaves
// the member as it is (empty), a value of the wrong JSON type is an error, integers must be
// whole numbers in range. Records provide their own Decode overloads.

Error Decode(const JSON& value, std::string& out);
Error Decode(const JSON& value, bool& out);
Error Decode(const JSON& value, std::int64_t& out);
Error Decode(const JSON& value, std::uint64_t& out);
Error Decode(const JSON& value, double& out);
Error Decode(const JSON& value, JSON& out);  // any value, kept as it is

// TypeError is the error for a value of the wrong JSON type.
Error TypeError(std::string_view want, const JSON& got);

// Declared together so that each finds the others for nested containers.
template <typename T>
Error Decode(const JSON& value, std::optional<T>& out);
template <typename T>
Error Decode(const JSON& value, std::vector<T>& out);
template <typename T>
Error Decode(const JSON& value, std::map<std::string, T>& out);

template <typename T>
Error Decode(const JSON& value, std::optional<T>& out) {
  if (value.IsNull()) {
    out.reset();
    return {};
  }
  T item{};
  if (Error err = Decode(value, item); err) return err;
  out = std::move(item);
  return {};
}

template <typename T>
Error Decode(const JSON& value, std::vector<T>& out) {
  out.clear();
  if (value.IsNull()) return {};
  if (value.type() != JSON::Type::Array) return TypeError("array", value);
  for (std::size_t i = 0; i < value.Items().size(); ++i) {
    T item{};
    if (Error err = Decode(value.Items()[i], item); err) return Wrapf(err, "item {}", i);
    out.push_back(std::move(item));
  }
  return {};
}

// A name repeated in one object keeps its last value.
template <typename T>
Error Decode(const JSON& value, std::map<std::string, T>& out) {
  out.clear();
  if (value.IsNull()) return {};
  if (value.type() != JSON::Type::Object) return TypeError("object", value);
  for (const auto& [name, member] : value.Members()) {
    T item{};
    if (Error err = Decode(member, item); err) return Wrapf(err, "member \"{}\"", name);
    out.insert_or_assign(name, std::move(item));
  }
  return {};
}

// ObjectReader reads the members of one object; unknown members are ignored and missing or
// null ones leave the target empty. The first error is kept and later reads do nothing.
class ObjectReader {
 public:
  // value must be an object; null reads as an object without members.
  explicit ObjectReader(const JSON& value);

  template <typename T>
  ObjectReader& Read(std::string_view name, T& out) {
    if (error_ || object_ == nullptr) return *this;
    if (const JSON* member = object_->Find(name); member != nullptr) {
      if (Error err = Decode(*member, out); err) error_ = Wrapf(err, "member \"{}\"", name);
    }
    return *this;
  }

  // Has reports whether the member is present and not null.
  bool Has(std::string_view name) const;

  const Error& Err() const { return error_; }

 private:
  const JSON* object_ = nullptr;
  Error error_;
};

// FromJSON reads a record of type T from a JSON value, or fails without a partial record.
template <typename T>
Result<T> FromJSON(const JSON& value) {
  T out{};
  if (Error err = Decode(value, out); err) return err;
  return out;
}

}  // namespace quillsafe::domain
