// Errors as values.
//
// A failing operation returns base::Result<T> (std::expected<T, base::Error>) or base::Status.
// An Error carries its full message, the errors it wraps (one for Wrap, several for Join) and
// optionally a sentinel identity or a typed payload, so callers can ask Is(err, ErrNotFound) or
// As<MyDetail>(err) through any number of wrapping layers.
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace base {

class Sentinel;

class Error {
 public:
  // An error with the given message and nothing wrapped.
  explicit Error(std::string message);
  // An error whose message is given in full and that wraps `cause` (Is and As look into it).
  Error(std::string message, Error cause);

  const std::string& Message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // The errors this one wraps directly: none, one (Wrap) or several (Join).
  const std::vector<Error>& Causes() const { return node_->causes; }

  // The sentinel this error is, if it was made from one.
  const Sentinel* AsSentinel() const { return node_->sentinel; }

  // Attaches a typed value that As<T> finds (for errors that carry details such as a status).
  template <typename T>
  static Error WithPayload(std::string message, T payload) {
    Error e(std::move(message));
    e.node_->payload = std::move(payload);
    return e;
  }
  template <typename T>
  static Error WithPayload(std::string message, T payload, Error cause) {
    Error e(std::move(message), std::move(cause));
    e.node_->payload = std::move(payload);
    return e;
  }
  const std::any& Payload() const { return node_->payload; }

  // Lets `return err;` work in a function that returns Result<T> or Status.
  template <typename T>
  operator std::expected<T, Error>() const {  // NOLINT(google-explicit-constructor)
    return std::unexpected<Error>(*this);
  }

 private:
  friend class Sentinel;
  friend Error Join(std::vector<Error> errs);
  struct Node {
    std::string message;
    std::vector<Error> causes;
    const Sentinel* sentinel = nullptr;
    std::any payload;
  };
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

// A named error value declared once and compared by identity:
//   inline const base::Sentinel ErrNotFound{"not found"};
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  std::string_view Text() const { return text_; }
  Error ToError() const;
  operator Error() const { return ToError(); }  // NOLINT(google-explicit-constructor)
  template <typename T>
  operator std::expected<T, Error>() const {  // NOLINT(google-explicit-constructor)
    return std::unexpected<Error>(ToError());
  }

 private:
  std::string_view text_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

// True when err or anything it wraps is the sentinel.
bool Is(const Error& err, const Sentinel& target);

// The first payload of type T found in err or anything it wraps, or null.
template <typename T>
const T* As(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.Payload())) return p;
  for (const Error& c : err.Causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

// "action: cause". The result still Is whatever the cause is.
Error Wrap(const Error& cause, std::string_view action);

// A sentinel with detail after it: "unknown field: name", still Is(…, sentinel).
Error WithDetail(const Sentinel& sentinel, std::string_view detail);

// Several errors as one; the message is theirs one per line. Is and As look into each.
Error Join(std::vector<Error> errs);

// A formatted error (fmt syntax).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap with a formatted action.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// A text quoted the way the system's messages quote (Go's %q): double quotes, with backslash
// escapes for quotes, backslashes, control characters and invalid UTF-8.
std::string Quote(std::string_view s);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
