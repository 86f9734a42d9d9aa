#include "app/json_output.h"

#include <exception>
#include <ostream>
#include <string>

namespace quillsafe::app {

Error printJSON(std::ostream& out, const nlohmann::ordered_json& value) {
  std::string text;
  try {
    // nlohmann never escapes <, > or &; invalid UTF-8 becomes U+FFFD instead of throwing.
    text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Errorf("encode json output: {}", e.what());
  }
  text += '\n';
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return Errorf("write json output");
  return {};
}

}  // namespace quillsafe::app
