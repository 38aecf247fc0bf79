// Message stream encryption: the encrypted handshake that may open a peer connection (a
// Diffie-Hellman exchange over the protocol's 768-bit prime, RC4 keys from SHA-1 of the
// shared secret and the SKEY, the torrent's info hash) and the byte stream after it, in RC4
// or in plain text as the two sides chose.
//
// An MseStream runs one handshake over a fresh connection in the caller's task; afterwards its
// reading and its writing are independent (each direction has its own cipher state) and may
// be used by two tasks at once, one each. Errors of the raw stream are given back as they
// are (streamError); the handshake's own errors have the texts below.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/netx.h"

namespace kelvo::detail {

// A set of methods as bits; on the wire 4 bytes big-endian (crypto_provide, crypto_select).
struct CryptoMethod {
  uint32_t value = 0;
  constexpr CryptoMethod() = default;
  constexpr CryptoMethod(uint32_t v) : value(v) {}
  // "PlainText", "RC4", else "unknown".
  std::string_view string() const;
  friend constexpr bool operator==(CryptoMethod, CryptoMethod) = default;
};
inline constexpr CryptoMethod kPlainText{1};
inline constexpr CryptoMethod kRC4{2};

// The largest initial payload carried inside the handshake.
inline constexpr size_t kMaxInitialPayload = 65535;

// RC4, with the first 1024 bytes of the key stream thrown away as the protocol asks. The key
// stream is OpenSSL's (its assembler: about 1.6 times the speed of a portable loop, and an
// encrypted peer's every byte passes through it).
class RC4 {
 public:
  // discard: bytes of key stream dropped before use (the handshake drops 1024).
  explicit RC4(std::span<const uint8_t> key, size_t discard = 0);
  RC4(RC4&&) noexcept;
  RC4& operator=(RC4&&) noexcept;
  ~RC4();
  // XORs the key stream into the bytes, in place.
  void apply(std::span<uint8_t> b);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

using SKeyHash = std::array<uint8_t, 20>;

// SHA-1("req2" ‖ SKEY): how an encrypted incoming connection names its torrent.
SKeyHash hashSKey(std::span<const uint8_t> sKey);

// Given the hash an initiator sent, the SKEY whose hashSKey it is, or none.
using SKeyFinder = std::function<std::optional<std::vector<uint8_t>>(const SKeyHash& sKeyHash)>;
// Given the methods the initiator offered, the one to use; 0 refuses them all.
using MethodChooser = std::function<CryptoMethod(CryptoMethod provided)>;

class MseStream {
 public:
  explicit MseStream(StreamPtr raw);
  MseStream(const MseStream&) = delete;
  MseStream& operator=(const MseStream&) = delete;

  // The initiator's side: offers provided (at least one bit), carries the initial payload
  // (at most 65535 bytes) encrypted inside the handshake; gives the method the peer chose,
  // exactly one of the bits offered. Refuses before sending anything when nothing is
  // offered or the payload is too big.
  Awaitable<Result<CryptoMethod>> handshakeOutgoing(std::span<const uint8_t> sKey, CryptoMethod provided,
                                                    std::span<const uint8_t> initialPayload);
  // The receiver's side. After it, reading gives the initiator's initial payload first and
  // then the rest of the connection.
  Awaitable<Error> handshakeIncoming(SKeyFinder findSKey, MethodChooser chooseMethod);

  // After a successful handshake: reading (r2) and writing (w) in the selected method. The
  // buffers must stay valid until the handler runs; a write reports the whole buffer or an
  // error.
  void asyncReadSome(std::span<uint8_t> buf, IOHandler h);
  void asyncWriteSome(std::span<const uint8_t> buf, IOHandler h);

  Stream& raw() { return *raw_; }

 private:
  struct Cipher;
  struct Reader;
  struct Writer;

  Awaitable<Error> readRaw(std::span<uint8_t> out);
  Awaitable<Result<size_t>> readFirst(std::span<uint8_t> buf);
  Awaitable<Error> readSync(std::span<const uint8_t> pattern, size_t limit);
  Awaitable<Error> readDecrypted(std::span<uint8_t> out);
  Awaitable<Error> writeRaw(std::vector<uint8_t> b);
  void initRC4(std::span<const uint8_t> secret, std::span<const uint8_t> sKey, bool outgoing);
  void updateCipher();

  StreamPtr raw_;
  std::shared_ptr<Reader> r_;  // decrypts what is read from raw_ (bytes read ahead first)
  std::shared_ptr<Writer> w_;  // encrypts what is written to raw_
  std::vector<uint8_t> initial_;  // r2: the initial payload, read before r_
  size_t initialAt_ = 0;
};

// A connection with an MseStream over it: reads and writes go through the stream, everything
// else (close, cancel, addresses, deadlines) to the wrapped connection.
class MseConn final : public WrappedConn {
 public:
  explicit MseConn(ConnPtr c);
  MseStream& stream() { return *stream_; }

  void asyncReadSome(std::span<uint8_t> buf, IOHandler h) override { stream_->asyncReadSome(buf, std::move(h)); }
  void asyncWriteSome(std::span<const uint8_t> buf, IOHandler h) override {
    stream_->asyncWriteSome(buf, std::move(h));
  }

 private:
  std::unique_ptr<MseStream> stream_;
};

// An MseStream over a fresh byte stream, before its handshake.
std::unique_ptr<MseStream> makeMseStream(StreamPtr raw);
// An MseConn over a fresh connection, before its handshake.
std::shared_ptr<MseConn> wrapMseConn(ConnPtr c);

}  // namespace kelvo::detail
