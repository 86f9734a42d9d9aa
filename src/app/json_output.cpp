/*
 * Turns a record tree into nlohmann's ordered JSON and prints it indented with a final newline,
 * reporting encoding or stream failures as an Error. toOrderedJSON recurses through arrays and
 * objects in member order.
 */
#include "app/json_output.h"

#include <exception>
#include <string>

#include "base/streams.h"

namespace quillsafe::app {

Error printJSON(Output& out, const nlohmann::ordered_json& value) {
  std::string text;
  try {
    // nlohmann never escapes <, > or &; invalid UTF-8 becomes U+FFFD instead of throwing.
    text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Errorf("encode json output: {}", e.what());
  }
  text += '\n';
  out.write(text);
  out.flush();
  // The flush comes before this check so that a failure on buffered bytes already shows in the
  // stream state.
  if (!out) return Errorf("write json output");
  return {};
}

nlohmann::ordered_json toOrderedJSON(const domain::JSON& value) {
  switch (value.type()) {
    case domain::JSON::Type::Null:
      return nullptr;
    case domain::JSON::Type::Bool:
      return value.BoolValue();
    case domain::JSON::Type::Number: {
      // Parsing without exceptions gives a discarded value when nlohmann cannot read the text as a
      // number; the number is then printed as a JSON string of its text.
      nlohmann::ordered_json number = nlohmann::ordered_json::parse(value.Text(), nullptr, false);
      return number.is_discarded() ? nlohmann::ordered_json(value.Text()) : number;
    }
    case domain::JSON::Type::String:
      return value.Text();
    case domain::JSON::Type::Array: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const domain::JSON& item : value.Items())
        out.push_back(toOrderedJSON(item));
      return out;
    }
    case domain::JSON::Type::Object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      for (const auto& [name, member] : value.Members())
        out[name] = toOrderedJSON(member);
      return out;
    }
  }
  return nullptr;
}

}  // namespace quillsafe::app
