// The engine's errors: values with a text, a type and an optional cause, compared
// by identity when they are fixed values (sentinels) and inspected by type
// (for example a tracker's own failure or an HTTP status) with as<T>().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kelvo {

// What every error is made of. Subclasses add their own fields.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string text() const = 0;
  // The name of the error's type as the logs show it ("*errors.errorString" style names are
  // not used; these are the engine's own).
  virtual std::string_view typeName() const { return "kelvo::Error"; }
  // The error this one wraps, if any.
  virtual const class Error* unwrap() const { return nullptr; }
  // True for errors that report a time-out (a passed deadline included).
  virtual bool timeout() const { return false; }
};

class Error {
 public:
  Error() = default;  // "no error": ok() is false only for a real error
  explicit Error(std::shared_ptr<const ErrorBase> p) : p_(std::move(p)) {}

  explicit operator bool() const { return p_ != nullptr; }
  std::string message() const { return p_ ? p_->text() : std::string(); }
  std::string_view typeName() const { return p_ ? p_->typeName() : std::string_view(); }
  const ErrorBase* get() const { return p_.get(); }

  // True when this error, or one it wraps, is the very same error value as target.
  bool is(const Error& target) const;
  // True when this error or one it wraps reports a time-out.
  bool timeout() const;
  // The first error in the chain of type T.
  template <class T>
  const T* as() const {
    for (const Error* e = this; e && e->p_; e = e->p_->unwrap()) {
      if (auto t = dynamic_cast<const T*>(e->p_.get())) return t;
    }
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.p_ == b.p_; }

 private:
  std::shared_ptr<const ErrorBase> p_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// A plain error with a fixed text.
Error newError(std::string text);
// A plain error with a fixed text that reports itself as a time-out.
Error newTimeoutError(std::string text);
// An error whose text is prefix + ": " + the cause's text and which wraps the cause.
Error wrapError(std::string prefix, Error cause);

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return newError(fmt::format(f, std::forward<Args>(args)...));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The errors of a context that ended.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded", a time-out

}  // namespace kelvo

template <>
struct fmt::formatter<kelvo::Error> : fmt::formatter<std::string> {
  auto format(const kelvo::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
