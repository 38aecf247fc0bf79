// Errors as values: every fallible call returns Result<T>; nothing is thrown
// across a library's boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace brindel::base {

// What kind of failure an error is; callers branch on the kind, people read the message.
enum class ErrorKind {
  Other,
  NotFound,
  Exists,
  Invalid,    // bad input
  Busy,       // try again (locked database, full queue)
  Canceled,   // the context was cancelled
  Deadline,   // the context's deadline passed
  Closed,     // the object was closed
  IO,
  Final,      // a job failure that must not be retried
  Later,      // a job that asks to run again later without spending an attempt
  Unsupported,
  Denied,
};

std::string_view kindName(ErrorKind k);

// A fact an error carries beside its text and kind, for the code that recognises it (the code
// of a reason, the reset time of a quota). Found along the chain by Error::as; also what gives
// a sentinel error its identity (Error::sentinel, Error::is).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string msg, ErrorKind kind = ErrorKind::Other)
      : kind_(kind), msg_(std::move(msg)) {}
  Error(ErrorKind kind, std::string msg) : kind_(kind), msg_(std::move(msg)) {}

  // An error that adds context to a cause: message "<msg>: <cause>", the kind of the cause
  // unless one is given.
  static Error wrap(std::string msg, const Error& cause);
  static Error wrap(std::string msg, const Error& cause, ErrorKind kind);
  // An error whose message is msg alone while the cause stays behind it for is() and as()
  // (a reason shown in its own words that still tells what it wraps).
  static Error behind(std::string msg, const Error& cause, ErrorKind kind);
  // An error value with an identity of its own: is(sentinel) is true for it, its copies and
  // every error that wraps one of them, and for no other error of the same text.
  static Error sentinel(ErrorKind kind, std::string msg);

  // This error with a detail attached (replacing one it had).
  Error with(std::shared_ptr<const ErrorDetail> detail) const;
  // The detail of type T of this error or the nearest cause that has one; none otherwise.
  template <class T>
  const T* as() const {
    for (const Error* e = this; e; e = e->cause_.get())
      if (auto* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    return nullptr;
  }

  ErrorKind kind() const { return kind_; }
  // The own message, without causes.
  const std::string& own() const { return msg_; }
  // The whole text: own message and every cause joined by ": ".
  std::string message() const;
  const Error* cause() const { return cause_.get(); }
  // True when this error or any of its causes has the kind.
  bool is(ErrorKind k) const;
  // True when this error or any of its causes is the sentinel (or a copy of it).
  bool is(const Error& sentinel) const;

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorDetail> detail_;
  bool behind_ = false;  // message() ends with this error's own text
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(kind, std::move(msg)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string msg) {
  return std::unexpected<Error>(Error(kind, std::move(msg)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
std::unexpected<Error> failf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(kind, fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(ErrorKind::Other, fmt::format(f, std::forward<Args>(args)...)));
}

// An error from errno and what was being done ("open /x: No such file or directory").
Error errnoError(std::string_view what, int err);

}  // namespace brindel::base

template <>
struct fmt::formatter<brindel::base::Error> : fmt::formatter<std::string> {
  auto format(const brindel::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
