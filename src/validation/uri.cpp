/*
 * Tells whether a value parses as a URI with both a non-empty scheme and a non-empty host.
 * uriparser is loaded at runtime through dlopen, and its two functions are resolved only once, on
 * the first call. A load failure is kept as text and returned as an error on every later call. A
 * value that does not parse gives false, not an error.
 */
#include "validation/internal/uri.h"

#include <dlfcn.h>

#include <string>
#include <string_view>

#include <uriparser/Uri.h>

namespace quillsafe::validation::internal {
namespace {

constexpr const char* kLibrary = "liburiparser.so.1";

// After loading, either both function pointers are set and failure is empty, or failure holds the
// reason.
struct UriParser {
  decltype(&uriParseSingleUriExA) parse = nullptr;
  decltype(&uriFreeUriMembersA) free = nullptr;
  std::string failure;  // why the library could not be used
};

// Opened once for the whole process and never closed: the functions stay valid for every
// thread that checks a value.
const UriParser& uriParser() {
  static const UriParser parser = [] {
    UriParser loaded;
    // RTLD_NOW resolves the library's symbols at load time, so unresolved ones fail here rather
    // than at a later call.
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      loaded.failure = std::string("cannot load ") + kLibrary + ": " + (why != nullptr ? why : "");
      return loaded;
    }
    loaded.parse =
        reinterpret_cast<decltype(&uriParseSingleUriExA)>(::dlsym(handle, "uriParseSingleUriExA"));
    loaded.free =
        reinterpret_cast<decltype(&uriFreeUriMembersA)>(::dlsym(handle, "uriFreeUriMembersA"));
    if (loaded.parse == nullptr || loaded.free == nullptr) {
      loaded.failure = std::string(kLibrary) + " lacks the functions needed";
    }
    return loaded;
  }();
  return parser;
}

}  // namespace

quillsafe::Result<bool> hasSchemeAndHost(std::string_view value) {
  const UriParser& parser = uriParser();
  if (!parser.failure.empty()) return Errorf("{}", parser.failure);
  UriUriA uri;
  const char* errorPos = nullptr;
  // The end pointer is passed explicitly, so the value does not need to be NUL-terminated.
  if (parser.parse(&uri, value.data(), value.data() + value.size(), &errorPos) != URI_SUCCESS) {
    return false;
  }
  // Each range must be non-empty, so a value with a scheme but no host, like "mailto:x", gives
  // false.
  const bool ok = uri.scheme.first != nullptr && uri.scheme.afterLast > uri.scheme.first &&
                  uri.hostText.first != nullptr && uri.hostText.afterLast > uri.hostText.first;
  // The result is computed from the ranges before the members are freed.
  parser.free(&uri);
  return ok;
}

}  // namespace quillsafe::validation::internal
