/*
 * Builds the values that an Error points to: errors made from a text, errors that wrap a cause,
 * and fixed errors looked up by code. Copying an Error shares one immutable object, and a null
 * pointer means no error. The queries is() and timeout() start at the outermost error and follow
 * unwrap() until they find a match or the chain ends. The table of fixed errors has to stay in
 * step with Errc, which the static_asserts check at compile time.
 */
#include "kelvo/error.h"

#include <array>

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

// Keeps the base's code() and timeout(), so by itself it answers None and false; what the cause
// reports is seen only by walking the chain.
class WrapError : public ErrorBase {
 public:
  WrapError(std::string prefix, Error cause) : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  std::string text() const override { return prefix_ + ": " + cause_.message(); }
  std::string_view typeName() const override { return "kelvo::WrapError"; }
  // Points into this object, so the result is valid only while some Error still holds the wrapper.
  const Error* unwrap() const override { return &cause_; }

 private:
  std::string prefix_;
  Error cause_;
};

// A fixed error: the text and type name of its code.
class CodeError : public ErrorBase {
 public:
  CodeError(Errc code, std::string_view text, std::string_view type, bool timeout)
      : code_(code), text_(text), type_(type), timeout_(timeout) {}
  std::string text() const override { return std::string(text_); }
  std::string_view typeName() const override { return type_; }
  bool timeout() const override { return timeout_; }
  Errc code() const override { return code_; }

 private:
  Errc code_;
  // Views, not copies: the string literals of the table behind them last as long as the program.
  std::string_view text_, type_;
  bool timeout_;
};

struct CodeEntry {
  Errc code;
  std::string_view text;
  bool timeout = false;
  // The type name the logs show: a broken handshake's is its own.
  std::string_view type = "kelvo::TextError";
};

constexpr std::string_view kHandshake = "kelvo::btconn::HandshakeError";

// In the order of Errc, from its first fixed error.
constexpr CodeEntry kCodes[] = {
    {Errc::Canceled, "context canceled"},
    {Errc::DeadlineExceeded, "context deadline exceeded", true},
    {Errc::Eof, "EOF"},
    {Errc::UnexpectedEof, "unexpected EOF"},
    {Errc::Timeout, "timeout", true},
    {Errc::Corrupt, "database file is damaged"},
    {Errc::TxNotWritable, "tx not writable"},
    {Errc::NotOpen, "database not open"},
    {Errc::FileClosed, "file already closed"},
    {Errc::BlockInvalid, "received block is invalid"},
    {Errc::BlockDuplicate, "received duplicate block"},
    {Errc::BlockNotRequested, "received not requested block"},
    {Errc::InvalidPeerListLength, "invalid peer list length"},
    {Errc::TrackerDecode, "cannot decode response"},
    {Errc::TransportClosed, "udp transport closed"},
    {Errc::TransportClosing, "transport closing"},
    {Errc::TxnCollision, "transaction id collision"},
    {Errc::InvalidConnectAction, "invalid action in connect response"},
    {Errc::NotIPv4, "not ipv4 address"},
    {Errc::Blocked, "ip is blocked"},
    {Errc::InvalidPort, "invalid port number"},
    {Errc::StoppedWaitingForBucket, "peer reader stopped while waiting for bucket"},
    {Errc::NoValidRules, "no valid rules"},
    {Errc::LineTooLong, "blocklist: line too long"},
    {Errc::InvalidProtocol, "invalid protocol", false, kHandshake},
    {Errc::InvalidInfoHash, "invalid info hash", false, kHandshake},
    {Errc::OwnConnection, "dropped own connection", false, kHandshake},
    {Errc::NotEncrypted, "connection is not encrypted", false, kHandshake},
    {Errc::SessionClosed, "torrent is closed"},
    {Errc::DatabaseLocked, "resume database is locked by another process"},
};
// One more than the table has entries, because slot 0 belongs to Errc::None.
constexpr size_t kCodeCount = std::size(kCodes) + 1;
// DatabaseLocked stands for the last code here; a code added after it must take its place.
static_assert(size_t(Errc::DatabaseLocked) + 1 == kCodeCount, "every code has its entry");
// Entry i holds code i + 1: Canceled, code 1, is at index 0.
static_assert([] {
  for (size_t i = 0; i < std::size(kCodes); ++i)
    if (size_t(kCodes[i].code) != i + 1) return false;
  return true;
}(), "the entries are in the order of the codes");

// One value per code, made once: making a fixed error copies it.
const Error& fixedError(Errc code) {
  // Built on the first call, which the language makes safe between threads; afterwards it is only
  // read.
  static const std::array<Error, kCodeCount> all = [] {
    std::array<Error, kCodeCount> a;
    for (const CodeEntry& c : kCodes)
      a[size_t(c.code)] = Error(std::make_shared<CodeError>(c.code, c.text, c.type, c.timeout));
    return a;
  }();
  // A value past the table falls back to slot 0, the empty Error.
  return all[size_t(code) < kCodeCount ? size_t(code) : 0];
}

}  // namespace errorimpl

Error::Error(Errc code) : Error(errorimpl::fixedError(code)) {}

bool Error::is(Errc code) const {
  // Errors made from a text also report None, so None is answered from the pointer alone and not
  // searched for in the chain.
  if (code == Errc::None) return !p_;
  // For wrapError("read", Error(Errc::Eof)) the first step sees the wrapper's None and the second
  // finds Eof.
  for (const Error* e = this; e && e->p_; e = e->p_->unwrap()) {
    if (e->p_->code() == code) return true;
  }
  return false;
}

bool Error::timeout() const {
  for (const Error* e = this; e && e->p_; e = e->p_->unwrap()) {
    if (e->p_->timeout()) return true;
  }
  return false;
}

// Never a time-out and without a code, even if the text equals that of a fixed error.
Error::Error(std::string text) : p_(std::make_shared<errorimpl::TextError>(std::move(text), false)) {}

Error makeTimeoutError(std::string text) {
  return Error(std::make_shared<errorimpl::TextError>(std::move(text), true));
}

// The result is an error even when the cause is empty; its message then ends after the colon and
// space.
Error wrapError(std::string prefix, Error cause) {
  return Error(std::make_shared<errorimpl::WrapError>(std::move(prefix), std::move(cause)));
}

}  // namespace kelvo
