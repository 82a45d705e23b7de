#pragma once
// Errors with the system's own text and the cause they wrap.
//
//   if (auto r = db.Set(key, value); !r)
//     return Fail(Error::Wrap(r.error(), "scheduler: failed to save span {}", id));
//   if (IsTimeout(err)) ...
//
// One way to return an error, Fail, and one way to make each kind of error:
//   return Fail("store: device {} not found", id);                  // a new error of no kind
//   return Fail(Error::Kind(ErrorKind::kInvalid, "bad value {}", v));  // one a caller tests for
//   return Fail(Error::Wrap(r.error(), "store: failed to save {}", id));  // context for a cause
//   return Fail(r.error());                                          // a cause passed on as is
// Error(text) and Error(text, kind) take a text that is already whole: one assembled at run
// time, a server's own message, a test's canned failure. Error::WithCauseText is for the rare
// text whose cause does not stand at its end.
//
// An Error is a small immutable value: copying it shares the cause chain. The text of a wrapping
// error is "<its own text>: <cause text>", exactly what the system reports; callers test kinds
// along the chain (Is), never substrings. Thread-compatible.
#include <fmt/format.h>

#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace base {

// What went wrong, tested along a cause chain. A kind is compared by identity, so a package can
// declare a kind of its own without touching this file:
//
//   inline constexpr base::ErrorKind::Id kMineId{"mine"};
//   inline constexpr base::ErrorKind kMine{kMineId};
//
// The base kinds keep the spelling base::ErrorKind::kTimeout. A kind is a pointer-sized value
// that refers to its Id, which must live as long as the program (a namespace-scope constant).
class ErrorKind {
 public:
  struct Id {
    std::string_view name;
  };
  constexpr explicit ErrorKind(const Id& id) : id_(&id) {}

  constexpr std::string_view Name() const { return id_->name; }
  friend constexpr bool operator==(ErrorKind a, ErrorKind b) { return a.id_ == b.id_; }

  // Each kind: when to choose it, and what a caller does on finding it along the chain.
  // Nothing to tell apart: the caller reports or wraps the error, as for any failure.
  static const ErrorKind kUnknown;
  // A wait ran out (an acknowledgement, a reply, a request): the caller may try again later.
  static const ErrorKind kTimeout;
  // What was asked for is absent (a key, a file, a device): the caller takes the absence as an
  // answer (a default, nothing to remove) instead of a failure.
  static const ErrorKind kNotFound;
  // The object was closed under the call (a database, a file): the caller is shutting down and
  // stops quietly.
  static const ErrorKind kClosed;
  // A value or argument that does not fit (outside input, a malformed record): the caller refuses
  // or skips it, and never retries the same value.
  static const ErrorKind kInvalid;
  // The thing to create is there already: the caller uses the one that is there.
  static const ErrorKind kAlreadyExists;
  // Started twice, stopped twice, not ready, read-only: a fault of the calling code; the caller
  // reports it.
  static const ErrorKind kWrongState;
  // The operating system or a device refused a read or write: the caller reports it and keeps
  // what it had.
  static const ErrorKind kIO;
  // A stop was requested while the call waited: the caller ends without reporting a failure.
  static const ErrorKind kCanceled;
  // A peer or server that does not answer or is not connected: the caller tries again at its next
  // turn.
  static const ErrorKind kUnavailable;
  // Stored data that cannot be read back: the caller repairs or sets it aside.
  static const ErrorKind kCorrupted;

 private:
  const Id* id_;
};

namespace error_kind_ids {
inline constexpr ErrorKind::Id kUnknown{"unknown"};
inline constexpr ErrorKind::Id kTimeout{"timeout"};
inline constexpr ErrorKind::Id kNotFound{"not found"};
inline constexpr ErrorKind::Id kClosed{"closed"};
inline constexpr ErrorKind::Id kInvalid{"invalid"};
inline constexpr ErrorKind::Id kAlreadyExists{"already exists"};
inline constexpr ErrorKind::Id kWrongState{"wrong state"};
inline constexpr ErrorKind::Id kIO{"io"};
inline constexpr ErrorKind::Id kCanceled{"canceled"};
inline constexpr ErrorKind::Id kUnavailable{"unavailable"};
inline constexpr ErrorKind::Id kCorrupted{"corrupted"};
}  // namespace error_kind_ids

inline constexpr ErrorKind ErrorKind::kUnknown{error_kind_ids::kUnknown};
inline constexpr ErrorKind ErrorKind::kTimeout{error_kind_ids::kTimeout};
inline constexpr ErrorKind ErrorKind::kNotFound{error_kind_ids::kNotFound};
inline constexpr ErrorKind ErrorKind::kClosed{error_kind_ids::kClosed};
inline constexpr ErrorKind ErrorKind::kInvalid{error_kind_ids::kInvalid};
inline constexpr ErrorKind ErrorKind::kAlreadyExists{error_kind_ids::kAlreadyExists};
inline constexpr ErrorKind ErrorKind::kWrongState{error_kind_ids::kWrongState};
inline constexpr ErrorKind ErrorKind::kIO{error_kind_ids::kIO};
inline constexpr ErrorKind ErrorKind::kCanceled{error_kind_ids::kCanceled};
inline constexpr ErrorKind ErrorKind::kUnavailable{error_kind_ids::kUnavailable};
inline constexpr ErrorKind ErrorKind::kCorrupted{error_kind_ids::kCorrupted};

// For test failure messages.
inline std::ostream& operator<<(std::ostream& os, ErrorKind kind) { return os << kind.Name(); }

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kUnknown);

  // An error of `kind`, its text formatted with fmt ("{}" placeholders).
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

// The one way to return an error from a function that returns Result<T>: an error made with the
// factories above, or a new one of no kind formatted with fmt.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... A>
std::unexpected<Error> Fail(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<A>(args)...)));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
