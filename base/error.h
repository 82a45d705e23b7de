#pragma once
// Errors with the system's own text and the cause they wrap.
//
//   if (auto r = db.Set(key, value); !r)
//     return std::unexpected(Error::Wrap(r.error(), "scheduler: failed to save span {}", id));
//   if (IsTimeout(err)) ...
//
// An Error is a small immutable value: copying it shares the cause chain. The text of a wrapping
// error is "<its own text>: <cause text>", exactly what the system reports; callers test kinds
// along the chain (Is), never substrings. Thread-compatible.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

enum class ErrorKind {
  kUnknown,
  kTimeout,
  kNotFound,
  kClosed,
  kInvalid,      // a value or argument that does not fit
  kAlreadyExists,
  kWrongState,   // started twice, stopped twice, not ready
  kIO,
  kCanceled,
  kUnavailable,  // a peer or server that does not answer
  kCorrupted,
  kCommandTimeout,  // a device command that went unconfirmed
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kUnknown);

  // Error::New("store: device %s not found") style, formatted with fmt.
  template <typename... A>
  static Error New(fmt::format_string<A...> f, A&&... args) {
    return Error(fmt::format(f, std::forward<A>(args)...));
  }
  template <typename... A>
  static Error Kind(ErrorKind kind, fmt::format_string<A...> f, A&&... args) {
    return Error(fmt::format(f, std::forward<A>(args)...), kind);
  }
  // Text "<formatted>: <cause text>"; the cause stays attached. The new error's kind is unknown;
  // Is() still finds the cause's kind.
  template <typename... A>
  static Error Wrap(Error cause, fmt::format_string<A...> f, A&&... args) {
    return WithCause(std::move(cause), fmt::format(f, std::forward<A>(args)...) + ": ");
  }
  // For texts where the cause does not stand at the end: `text` is the whole text.
  static Error WithCauseText(Error cause, std::string text, ErrorKind kind = ErrorKind::kUnknown);

  // The whole text, as reported.
  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // True when this error or any error it wraps has `kind`.
  bool Is(ErrorKind kind) const;

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  static Error WithCause(Error cause, std::string prefix);

  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// An operating-system failure: "<what> <path>: <strerror(err)>", of kind not found for ENOENT and
// I/O otherwise.
Error ErrnoError(std::string_view what, std::string_view path, int err);

// Outside input quoted for an error text: printable ASCII as is, '"' and '\\' escaped, every other
// byte as \xNN, so that an error never carries control characters into a log line.
std::string Quote(std::string_view s);

inline bool IsTimeout(const Error& e) { return e.Is(ErrorKind::kTimeout); }
inline bool IsNotFound(const Error& e) { return e.Is(ErrorKind::kNotFound); }
inline bool IsClosed(const Error& e) { return e.Is(ErrorKind::kClosed); }

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... A>
std::unexpected<Error> Fail(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Error>(Error::New(f, std::forward<A>(args)...));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
