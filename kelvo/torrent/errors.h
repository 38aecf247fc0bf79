// The session's two error types: a failure caused by what the caller handed in, and a
// tracker's last announce failure as a torrent's tracker records show it.
#pragma once

#include <string>

#include "kelvo/announcer.h"
#include "kelvo/error.h"

namespace kelvo {

// "input error: " and the cause's text; unwraps to the cause. The remote control tells these
// apart from other failures (err.as<InputError>()).
class InputError : public ErrorBase {
 public:
  explicit InputError(Error cause) : cause_(std::move(cause)) {}
  std::string text() const override { return "input error: " + cause_.message(); }
  std::string_view typeName() const override { return "*torrent.InputError"; }
  const Error* unwrap() const override { return &cause_; }

 private:
  Error cause_;
};
Error makeInputError(Error cause);

// The announcer's message as its text; unwraps to the announce's own error. unknown: the
// announcer did not recognise the cause.
class AnnounceError : public ErrorBase {
 public:
  explicit AnnounceError(AnnounceFailure e) : e_(std::move(e)) {}
  std::string text() const override { return e_.message; }
  std::string_view typeName() const override { return "*torrent.AnnounceError"; }
  const Error* unwrap() const override { return &e_.err; }
  bool unknown() const { return e_.unknown; }

 private:
  AnnounceFailure e_;
};
Error makeAnnounceError(AnnounceFailure e);

}  // namespace kelvo
