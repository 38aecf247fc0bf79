#include "kelvo/error.h"

namespace kelvo {

namespace errorimpl {

class TextError : public ErrorBase {
 public:
  TextError(std::string t, bool timeout) : text_(std::move(t)), timeout_(timeout) {}
  std::string text() const override { return text_; }
  std::string_view typeName() const override { return "kelvo::TextError"; }
  bool timeout() const override { return timeout_; }

 private:
  std::string text_;
  bool timeout_;
};

class WrapError : public ErrorBase {
 public:
  WrapError(std::string prefix, Error cause) : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  std::string text() const override { return prefix_ + ": " + cause_.message(); }
  std::string_view typeName() const override { return "kelvo::WrapError"; }
  const Error* unwrap() const override { return &cause_; }

 private:
  std::string prefix_;
  Error cause_;
};

}  // namespace errorimpl

bool Error::is(const Error& target) const {
  if (!target.p_) return !p_;
  for (const Error* e = this; e && e->p_; e = e->p_->unwrap()) {
    if (e->p_ == target.p_) return true;
  }
  return false;
}

bool Error::timeout() const {
  for (const Error* e = this; e && e->p_; e = e->p_->unwrap()) {
    if (e->p_->timeout()) return true;
  }
  return false;
}

Error newError(std::string text) {
  return Error(std::make_shared<errorimpl::TextError>(std::move(text), false));
}

Error newTimeoutError(std::string text) {
  return Error(std::make_shared<errorimpl::TextError>(std::move(text), true));
}

Error wrapError(std::string prefix, Error cause) {
  return Error(std::make_shared<errorimpl::WrapError>(std::move(prefix), std::move(cause)));
}

const Error& errCanceled() {
  static const Error e = newError("context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e = newTimeoutError("context deadline exceeded");
  return e;
}

}  // namespace kelvo
