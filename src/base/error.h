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

  ErrorKind kind() const { return kind_; }
  // The own message, without causes.
  const std::string& own() const { return msg_; }
  // The whole text: own message and every cause joined by ": ".
  std::string message() const;
  const Error* cause() const { return cause_.get(); }
  // True when this error or any of its causes has the kind.
  bool is(ErrorKind k) const;

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string msg_;
  std::shared_ptr<const Error> cause_;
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
