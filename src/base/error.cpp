/*
 * Builds errors as chains: wrapping copies the cause into shared, read-only storage, and message
 * and both forms of is walk from the outer error down through the causes. An error made by behind
 * ends the text at that point, yet the kinds and details below it are still found.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace brindel::base {

std::string_view kindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::Other: return "other";
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::Exists: return "exists";
    case ErrorKind::Invalid: return "invalid";
    case ErrorKind::Busy: return "busy";
    case ErrorKind::Canceled: return "canceled";
    case ErrorKind::Deadline: return "deadline exceeded";
    case ErrorKind::Closed: return "closed";
    case ErrorKind::IO: return "i/o";
    case ErrorKind::Final: return "final";
    case ErrorKind::Later: return "later";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::Denied: return "denied";
  }
  return "other";
}

Error Error::wrap(std::string msg, const Error& cause) { return wrap(std::move(msg), cause, cause.kind()); }

Error Error::wrap(std::string msg, const Error& cause, ErrorKind kind) {
  Error e(kind, std::move(msg));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::behind(std::string msg, const Error& cause, ErrorKind kind) {
  Error e = wrap(std::move(msg), cause, kind);
  e.behind_ = true;
  return e;
}

namespace error_detail {
// The identity of a sentinel: only its address counts.
struct Mark final : ErrorDetail {};
}  // namespace error_detail

Error Error::sentinel(ErrorKind kind, std::string msg) {
  // Each call makes a new Mark, and copies of the error share its pointer, which is what is()
  // compares. Calling with() on a sentinel replaces the mark, so the result no longer has that
  // identity.
  return Error(kind, std::move(msg)).with(std::make_shared<const error_detail::Mark>());
}

Error Error::with(std::shared_ptr<const ErrorDetail> detail) const {
  Error e = *this;
  e.detail_ = std::move(detail);
  return e;
}

std::string Error::message() const {
  std::string s = msg_;
  if (behind_) return s;
  for (const Error* c = cause_.get(); c; c = c->cause_.get()) {
    if (!c->msg_.empty()) {
      if (!s.empty()) s += ": ";
      s += c->msg_;
    }
    // With "save" wrapped around a behind error "full" whose cause is "disk", the text is "save:
    // full".
    if (c->behind_) break;
  }
  return s;
}

bool Error::is(ErrorKind k) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == k) return true;
  return false;
}

bool Error::is(const Error& sentinel) const {
  // Without this test an error with no detail would match every other error that has none, as null
  // equals null.
  if (!sentinel.detail_) return false;
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->detail_ == sentinel.detail_) return true;
  return false;
}

Error errnoError(std::string_view what, int err) {
  ErrorKind kind = ErrorKind::IO;
  // Codes not listed here keep the kind IO.
  if (err == ENOENT) kind = ErrorKind::NotFound;
  else if (err == EEXIST) kind = ErrorKind::Exists;
  else if (err == EACCES || err == EPERM) kind = ErrorKind::Denied;
  else if (err == EINVAL) kind = ErrorKind::Invalid;
  return Error(kind, fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace brindel::base
