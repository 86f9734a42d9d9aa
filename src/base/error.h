// Errors as values: Error is empty on success, otherwise an immutable chain of messages
// whose kinds callers test; Result<T> holds a value or a non-empty Error.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace quillsafe {

enum class ErrorKind { Plain, NotFound, Canceled, HelpRequested, ChildExit };

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  static Error New(std::string text, ErrorKind kind = ErrorKind::Plain, int code = 0) {
    return Error(std::make_shared<const Node>(Node{kind, code, std::move(text), nullptr}));
  }

  explicit operator bool() const { return node_ != nullptr; }  // true means failure

  // The text of every node joined by ": ", outermost first.
  std::string Message() const {
    std::string out;
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (!out.empty() && !n->text.empty()) out += ": ";
      out += n->text;
    }
    return out;
  }

  // True when any node of the chain has the kind.
  bool Is(ErrorKind kind) const { return find(kind) != nullptr; }

  // The code of the first ChildExit node of the chain.
  std::optional<int> ExitCode() const {
    const Node* n = find(ErrorKind::ChildExit);
    return n ? std::optional<int>(n->code) : std::nullopt;
  }

  // The kind of the outermost node; Plain for success.
  ErrorKind Kind() const { return node_ ? node_->kind : ErrorKind::Plain; }

  // Wraps cause as fmt.Errorf("context: %w", cause) would; wrapping success stays success.
  friend Error Wrap(Error cause, std::string context) {
    if (!cause) return cause;
    return Error(std::make_shared<const Node>(
        Node{ErrorKind::Plain, 0, std::move(context), std::move(cause.node_)}));
  }

 private:
  struct Node {
    ErrorKind kind;
    int code;
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const Node* find(ErrorKind kind) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->kind == kind) return n;
    }
    return nullptr;
  }
  std::shared_ptr<const Node> node_;
};

template <typename... A>
Error Errorf(fmt::format_string<A...> f, A&&... a) {
  return Error::New(fmt::format(f, std::forward<A>(a)...));
}

template <typename... A>
Error Wrapf(Error cause, fmt::format_string<A...> f, A&&... a) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<A>(a)...));
}

// The unlocalised, lower-case description of an errno value: "no such file or directory".
std::string ErrnoText(int errnum);

// "open /p/.env: no such file or directory"; ENOENT gives NotFound.
Error OsError(std::string_view op, std::string_view path, int errnum);

// "command exited with status %d", carrying the child's exit status.
inline Error ChildExitError(int code) {
  return Error::New(fmt::format("command exited with status {}", code), ErrorKind::ChildExit, code);
}

template <typename T>
class [[nodiscard]] Result {
 public:
  template <typename U = T,
            typename = std::enable_if_t<std::is_convertible_v<U&&, T> &&
                                        !std::is_same_v<std::remove_cvref_t<U>, Error> &&
                                        !std::is_same_v<std::remove_cvref_t<U>, Result>>>
  Result(U&& value) : value_(std::forward<U>(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {       // NOLINT(google-explicit-constructor)
    assert(error_);
  }

  bool Ok() const { return !error_; }
  explicit operator bool() const { return Ok(); }  // true when it holds a value
  const Error& Err() const { return error_; }

  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace quillsafe
