// The engine's errors: values with a text, a type and an optional cause. The fixed ones have
// a code (Errc) by which callers recognise them; the others are inspected by type (for
// example a tracker's own failure or an HTTP status) with as<T>().
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kelvo {

// The engine's fixed errors. Error(code) makes one (with the text after its name, no
// allocation); code() and is(code) recognise it, is() also behind the errors that wrap it.
enum class Errc : uint8_t {
  None,  // no error, or an error made from a text
  // A context that ended.
  Canceled,          // "context canceled"
  DeadlineExceeded,  // "context deadline exceeded", a time-out
  // The end of a stream, and its end in the middle of something read whole.
  Eof,            // "EOF"
  UnexpectedEof,  // "unexpected EOF"
  // The key-value file: the lock time-out passed (another opener holds the file), a value
  // whose checksum does not match its bytes or a file SQLite finds malformed, a put into a
  // read transaction, a use after close.
  Timeout,        // "timeout", a time-out
  Corrupt,        // "database file is damaged"
  TxNotWritable,  // "tx not writable"
  NotOpen,        // "database not open"
  // A storage file used after its close.
  FileClosed,  // "file already closed"
  // A piece download's answers to a block that came.
  BlockInvalid,       // "received block is invalid"
  BlockDuplicate,     // "received duplicate block"
  BlockNotRequested,  // "received not requested block"
  // Trackers: a compact peer list of a length not a multiple of 6, an answer that cannot be
  // read (both kinds of tracker), and the UDP transport's own.
  InvalidPeerListLength,  // "invalid peer list length"
  TrackerDecode,          // "cannot decode response"
  TransportClosed,        // "udp transport closed"
  TransportClosing,       // "transport closing"
  TxnCollision,           // "transaction id collision"
  InvalidConnectAction,   // "invalid action in connect response"
  // A tracker's address.
  NotIPv4,      // "not ipv4 address"
  Blocked,      // "ip is blocked"
  InvalidPort,  // "invalid port number"
  // A peer reader stopped before the download bucket let it on.
  StoppedWaitingForBucket,  // "peer reader stopped while waiting for bucket"
  // A blocklist with no rule read, and one with a line over 65536 bytes.
  NoValidRules,  // "no valid rules"
  LineTooLong,   // "blocklist: line too long"
  // A broken handshake (brokenHandshake() tells these four).
  InvalidProtocol,  // "invalid protocol"
  InvalidInfoHash,  // "invalid info hash"
  OwnConnection,    // "dropped own connection"
  NotEncrypted,     // "connection is not encrypted"
  // The reason of the stop that closing a torrent makes, and the answer of a closed
  // torrent's commands.
  SessionClosed,  // "torrent is closed"
  // The resume file is held by another opener for more than its lock time-out.
  DatabaseLocked,  // "resume database is locked by another process"
};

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
  // The fixed error this one is, if it is one.
  virtual Errc code() const { return Errc::None; }
};

class Error {
 public:
  Error() = default;  // "no error": ok() is false only for a real error
  explicit Error(std::shared_ptr<const ErrorBase> p) : p_(std::move(p)) {}
  // A plain error with the text.
  explicit Error(std::string text);
  // The fixed error of the code (no error for Errc::None).
  explicit Error(Errc code);

  explicit operator bool() const { return p_ != nullptr; }
  std::string message() const { return p_ ? p_->text() : std::string(); }
  std::string_view typeName() const { return p_ ? p_->typeName() : std::string_view(); }
  const ErrorBase* get() const { return p_.get(); }

  // The code of this error itself (Errc::None for one made from a text, or for no error).
  Errc code() const { return p_ ? p_->code() : Errc::None; }
  // True when this error, or one it wraps, is the fixed error of the code.
  bool is(Errc code) const;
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

 private:
  std::shared_ptr<const ErrorBase> p_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// A plain error with a fixed text that reports itself as a time-out.
Error makeTimeoutError(std::string text);
// An error whose text is prefix + ": " + the cause's text and which wraps the cause.
Error wrapError(std::string prefix, Error cause);

template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(Errc code) { return std::unexpected<Error>(Error(code)); }

}  // namespace kelvo

template <>
struct fmt::formatter<kelvo::Error> : fmt::formatter<std::string> {
  auto format(const kelvo::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
