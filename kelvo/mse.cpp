/*
 * Runs a key-exchange handshake over a raw stream and then carries the connection's bytes through
 * RC4 or unchanged. Both sides swap Diffie-Hellman public keys with random padding, derive the
 * same secret S, and key one cipher per direction from S and a shared SKEY. The initiator offers
 * methods and may attach a first payload; the receiver finds the SKEY by its hash and answers with
 * one method. Bytes read too far ahead wait undecrypted in the Reader. The handshake must finish
 * before ordinary reads and writes start, since they use the same ciphers and buffers.
 */
#include "kelvo/mse.h"

#include <openssl/bn.h>
#include <openssl/rc4.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "base/digest.h"

namespace kelvo::detail {

namespace {

// The protocol's prime (G = 2). It is not RFC 2409's 768-bit prime: the last 12 bytes differ.
constexpr const char* kPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302"
    "B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563";
constexpr size_t kKeyLen = 96;      // public keys and S, big-endian, left-padded
constexpr size_t kPrivateLen = 20;  // 160 bits
constexpr size_t kMaxPad = 512;     // pads are 0..511 bytes; the search limits allow 512
// Both ends must skip the same amount of key stream, or nothing after it decrypts.
constexpr size_t kDiscard = 1024;
constexpr std::array<uint8_t, 8> kVC{};

Error noMethodsError() { return Error("no crypto methods are provided"); }

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn prime() {
  // BN_hex2bn allocates the number itself when the pointer it is given is null; the returned Bn
  // then owns it.
  BIGNUM* p = nullptr;
  BN_hex2bn(&p, kPrimeHex);
  return Bn(p);
}

// A number as exactly 96 bytes big-endian, zero bytes in front when shorter.
std::array<uint8_t, kKeyLen> bytesWithPad(const BIGNUM* n) {
  std::array<uint8_t, kKeyLen> out{};
  BN_bn2binpad(n, out.data(), kKeyLen);
  return out;
}

// g^e mod P, as 96 bytes.
std::array<uint8_t, kKeyLen> modExp(std::span<const uint8_t> base, std::span<const uint8_t> exp) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = prime();
  Bn b(BN_bin2bn(base.data(), static_cast<int>(base.size()), nullptr));
  Bn e(BN_bin2bn(exp.data(), static_cast<int>(exp.size()), nullptr));
  Bn r(BN_new());
  // A failed allocation and a failed exponentiation both surface as std::bad_alloc, so callers get
  // either a full 96-byte result or an exception, not an Error.
  if (!ctx || !p || !b || !e || !r || BN_mod_exp(r.get(), b.get(), e.get(), p.get(), ctx.get()) != 1) {
    throw std::bad_alloc();
  }
  return bytesWithPad(r.get());
}

struct KeyPair {
  std::vector<uint8_t> priv;
  std::array<uint8_t, kKeyLen> pub;
};

KeyPair keyPair() {
  KeyPair k;
  std::string x = brindel::base::secureRandom(kPrivateLen);
  k.priv.assign(x.begin(), x.end());
  const uint8_t g = 2;
  k.pub = modExp({&g, 1}, k.priv);
  return k;
}

size_t padLength() {
  std::string r = brindel::base::secureRandom(2);
  // Two random bytes give 0..65535, a whole multiple of 512 values, so the remainder is evenly
  // spread: bytes 03 FF make 1023, which gives 511.
  return ((uint8_t(r[0]) << 8) | uint8_t(r[1])) % kMaxPad;
}

std::vector<uint8_t> randomBytes(size_t n) {
  std::string r = brindel::base::secureRandom(n);
  return {r.begin(), r.end()};
}

SKeyHash sha1Of(std::initializer_list<std::span<const uint8_t>> parts) {
  std::string all;
  for (auto p : parts) all.append(reinterpret_cast<const char*>(p.data()), p.size());
  auto d = brindel::base::sha1(all);
  SKeyHash h;
  std::copy(d.begin(), d.end(), h.begin());
  return h;
}

std::span<const uint8_t> text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// SHA-1(name ‖ S).
SKeyHash hashInt(std::string_view name, std::span<const uint8_t> secret) { return sha1Of({text(name), secret}); }
// SHA-1(name ‖ S ‖ SKEY).
SKeyHash rc4Key(std::string_view name, std::span<const uint8_t> secret, std::span<const uint8_t> sKey) {
  return sha1Of({text(name), secret, sKey});
}

void putU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void putU16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
uint32_t getU32(std::span<const uint8_t> b) {
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
uint16_t getU16(std::span<const uint8_t> b) { return uint16_t((b[0] << 8) | b[1]); }

// True for exactly one set bit: 2 & 1 is 0, so 2 passes, while 3 & 2 is 2, so 3 fails. A selected
// method must be a single bit, though an offer may combine several.
bool isPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

std::string_view CryptoMethod::string() const {
  // Only single methods have names; the combined offer 3 yields "unknown".
  if (value == 1) return "PlainText";
  if (value == 2) return "RC4";
  return "unknown";
}

// The low-level RC4 calls: OpenSSL 3 keeps them, marked deprecated, and the protocol needs
// the bare key stream.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct RC4::State {
  RC4_KEY key;
};

RC4::RC4(std::span<const uint8_t> key, size_t discard) : s_(std::make_unique<State>()) {
  RC4_set_key(&s_->key, int(key.size()), key.data());
  // The sink's contents do not matter, because only the advance of the key state counts. A discard
  // of 1024 takes four rounds of 256.
  std::array<uint8_t, 256> sink{};
  while (discard > 0) {
    size_t n = std::min(discard, sink.size());
    apply({sink.data(), n});
    discard -= n;
  }
}

// The move operations and destructor are defined here because State is complete only in this file,
// and unique_ptr needs the complete type to delete it.
RC4::RC4(RC4&&) noexcept = default;
RC4& RC4::operator=(RC4&&) noexcept = default;
RC4::~RC4() = default;

// Works in place and advances the key stream by b.size(). Each byte of a direction must therefore
// pass through exactly once and in stream order; a skipped or repeated byte garbles everything
// after it.
void RC4::apply(std::span<uint8_t> b) {
  if (!b.empty()) ::RC4(&s_->key, b.size(), b.data(), b.data());
}
#pragma GCC diagnostic pop

SKeyHash hashSKey(std::span<const uint8_t> sKey) { return sha1Of({text("req2"), sKey}); }

// One direction's cipher: RC4, or none (plain text passes bytes through).
struct MseStream::Cipher {
  std::optional<RC4> rc4;
  void apply(std::span<uint8_t> b) {
    if (rc4) rc4->apply(b);
  }
};

// The decrypting reader: bytes read from the raw stream ahead of their use come first.
struct MseStream::Reader {
  Cipher cipher;
  // Still as received: decryption waits until the bytes are taken, so those following the
  // handshake can be passed on unchanged if plain text was selected.
  std::vector<uint8_t> ahead;
  size_t aheadAt = 0;
  size_t buffered() const { return ahead.size() - aheadAt; }
  // Moves up to out.size() bytes read ahead into out, undecrypted.
  size_t takeAhead(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), buffered());
    if (n) std::memcpy(out.data(), ahead.data() + aheadAt, n);  // no copy from an empty buffer's null data
    aheadAt += n;
    if (aheadAt == ahead.size()) {
      ahead.clear();
      aheadAt = 0;
    }
    return n;
  }
};

// The encrypting writer: each write is encrypted into a buffer of its own and written whole.
struct MseStream::Writer {
  Cipher cipher;
  std::vector<uint8_t> buf;
};

MseStream::MseStream(StreamPtr raw)
    : raw_(std::move(raw)), r_(std::make_shared<Reader>()), w_(std::make_shared<Writer>()) {}

std::unique_ptr<MseStream> makeMseStream(StreamPtr raw) { return std::make_unique<MseStream>(std::move(raw)); }

// Exactly out.size() raw bytes, those read ahead first. The handshake's searches read
// ahead in blocks rather than a byte per read; what they read beyond the handshake stays
// for the reader.
Awaitable<Error> MseStream::readRaw(std::span<uint8_t> out) {
  size_t got = r_->takeAhead(out);
  if (got < out.size()) {
    if (auto e = co_await readFull(*raw_, out.subspan(got))) {
      // readFull saw no bytes of its own, but some had already come from the read-ahead buffer, so
      // the stream ended in the middle of an item and not at a clean boundary.
      co_return got > 0 && e.code() == Errc::Eof ? Error(Errc::UnexpectedEof) : e;
    }
  }
  co_return Error();
}

// At least 96 bytes, whatever has arrived up to the buffer's size: the peer's public key
// and the start of its pad.
Awaitable<Result<size_t>> MseStream::readFirst(std::span<uint8_t> buf) {
  size_t n = 0;
  while (n < kKeyLen) {
    auto [ec, k] = co_await kelvo::asyncReadSome(*raw_, buf.subspan(n), useAwaitable);
    n += k;
    // An error that arrives together with enough bytes is ignored here; the key is complete, and a
    // lasting failure shows up at the next read or write.
    if (ec && n < kKeyLen) {
      if (ec == asio::error::eof && n > 0) co_return fail(Errc::UnexpectedEof);
      co_return fail(streamError("read", *raw_, ec));
    }
  }
  co_return n;
}

// Consumes raw bytes until the last ones read equal the pattern, reading no more than limit
// bytes in all.
Awaitable<Error> MseStream::readSync(std::span<const uint8_t> pattern, size_t limit) {
  // The window holds the last pattern.size() bytes and slides by one byte per round, so a match is
  // found at any offset. The first fill is counted as consumed but not checked against limit, so
  // limit must be at least the pattern's size.
  std::vector<uint8_t> window(pattern.size());
  if (auto e = co_await readRaw(window)) co_return e;
  size_t consumed = window.size();
  std::deque<uint8_t> win(window.begin(), window.end());
  while (!std::equal(win.begin(), win.end(), pattern.begin())) {
    if (consumed >= limit) co_return Error("sync point is not found");
    if (r_->buffered() == 0) {
      // Read ahead no further than the limit allows.
      std::vector<uint8_t> block(std::min<size_t>(limit - consumed, 1024));
      auto [ec, n] = co_await kelvo::asyncReadSome(*raw_, block, useAwaitable);
      if (ec && n == 0) co_return streamError("read", *raw_, ec);
      block.resize(n);
      // Replacing the buffer loses nothing, since it is empty here. Whatever follows the match in
      // this block stays there for the next handshake reads.
      r_->ahead = std::move(block);
      r_->aheadAt = 0;
    }
    uint8_t b;
    r_->takeAhead({&b, 1});
    ++consumed;
    win.pop_front();
    win.push_back(b);
  }
  co_return Error();
}

Awaitable<Error> MseStream::readDecrypted(std::span<uint8_t> out) {
  if (auto e = co_await readRaw(out)) co_return e;
  // Decryption follows a complete read, so the key stream moves by exactly out.size(). An empty
  // out, as for a zero-length pad, neither reads nor moves it.
  r_->cipher.apply(out);
  co_return Error();
}

// Takes the vector by value so that the bytes live in the coroutine's frame until the write has
// finished.
Awaitable<Error> MseStream::writeRaw(std::vector<uint8_t> b) {
  if (auto ec = co_await writeAll(*raw_, b)) co_return streamError("write", *raw_, ec);
  co_return Error();
}

// The writer's key from "keyA" and the reader's from "keyB" on the initiator's side; the
// mirror on the receiver's.
void MseStream::initRC4(std::span<const uint8_t> secret, std::span<const uint8_t> sKey, bool outgoing) {
  auto a = rc4Key("keyA", secret, sKey);
  auto b = rc4Key("keyB", secret, sKey);
  // The writer of one side and the reader of the other get the same key, and both drop the same
  // first 1024 bytes of key stream, so they start aligned.
  w_->cipher.rc4.emplace(outgoing ? a : b, kDiscard);
  r_->cipher.rc4.emplace(outgoing ? b : a, kDiscard);
}

// Switches both directions to plain text. Call it only after the last handshake byte has been
// encrypted or decrypted; bytes still read ahead are then delivered as received.
void MseStream::updateCipher() {
  w_->cipher.rc4.reset();
  r_->cipher.rc4.reset();
}

Awaitable<Result<CryptoMethod>> MseStream::handshakeOutgoing(std::span<const uint8_t> sKey, CryptoMethod provided,
                                                          std::span<const uint8_t> initialPayload) {
  if (provided.value == 0) co_return fail(noMethodsError());
  // The payload's size travels in a 16-bit field of the second message.
  if (initialPayload.size() > kMaxInitialPayload) co_return fail(Error("initial payload is too big"));

  KeyPair kp = keyPair();
  {
    std::vector<uint8_t> first(kp.pub.begin(), kp.pub.end());
    auto pad = randomBytes(padLength());
    first.insert(first.end(), pad.begin(), pad.end());
    if (auto e = co_await writeRaw(std::move(first))) co_return fail(e);
  }

  std::array<uint8_t, kKeyLen + kMaxPad> buf;
  // Bytes beyond the first 96 can only be padding, because the receiver needs the next message
  // before it can answer further. They are dropped, but their count shortens the search below.
  auto n = co_await readFirst(buf);
  if (!n) co_return fail(n.error());
  auto secret = modExp({buf.data(), kKeyLen}, kp.priv);
  initRC4(secret, sKey, true);

  {
    std::vector<uint8_t> msg;
    auto req1 = hashInt("req1", secret);
    msg.insert(msg.end(), req1.begin(), req1.end());
    auto skeyHash = hashSKey(sKey);
    auto req3 = hashInt("req3", secret);
    // The receiver derives the same req3 from S, and XORing with it again gives back the SKEY's
    // hash, by which it looks the key up.
    for (size_t i = 0; i < 20; ++i) msg.push_back(skeyHash[i] ^ req3[i]);
    msg.insert(msg.end(), kVC.begin(), kVC.end());
    putU32(msg, provided.value);
    size_t padC = padLength();
    putU16(msg, uint16_t(padC));
    msg.insert(msg.end(), padC, 0);
    putU16(msg, uint16_t(initialPayload.size()));
    msg.insert(msg.end(), initialPayload.begin(), initialPayload.end());
    // The first 40 bytes, two SHA-1 sized fields, stay outside RC4 because the receiver needs them
    // to find the SKEY that its cipher keys depend on. All the rest is encrypted, including the
    // payload, even if plain text is selected afterwards.
    w_->cipher.apply(std::span(msg).subspan(40));
    if (auto e = co_await writeRaw(std::move(msg))) co_return fail(e);
  }

  std::array<uint8_t, 8> vc = kVC;
  // Running the zero bytes through the reader's cipher yields exactly what the peer's encrypted VC
  // looks like on the wire, so the raw stream can be searched for it. It also moves the cipher
  // past these 8 bytes, leaving it aligned for the next field.
  r_->cipher.apply(vc);
  // The limit covers key, longest pad and pattern, less what readFirst took: with n = 96 it is
  // 520, with n = 200 it is 416.
  if (auto e = co_await readSync(vc, kKeyLen + kMaxPad + 8 - *n)) co_return fail(e);

  std::array<uint8_t, 4> sel;
  if (auto e = co_await readDecrypted(sel)) co_return fail(e);
  CryptoMethod selected = getU32(sel);
  if (selected.value == 0) co_return fail(Error("none of the provided methods are accepted"));
  if (!isPowerOfTwo(selected.value)) co_return fail(errorf("invalid crypto selected: {}", selected.value));
  // With 3 provided, an answer of 4 is a single bit but was not offered, and fails here.
  if ((selected.value & provided.value) == 0) co_return fail(errorf("selected crypto was not provided: {}", selected.value));

  std::array<uint8_t, 2> padLen;
  if (auto e = co_await readDecrypted(padLen)) co_return fail(e);
  std::vector<uint8_t> padD(getU16(padLen));
  // The pad's content is not used, yet it must be read and decrypted to keep the stream position
  // and key stream in step.
  if (auto e = co_await readDecrypted(padD)) co_return fail(e);

  if (selected == kPlainText) updateCipher();
  co_return selected;
}

Awaitable<Error> MseStream::handshakeIncoming(SKeyFinder findSKey, MethodChooser chooseMethod) {
  KeyPair kp = keyPair();
  std::array<uint8_t, kKeyLen + kMaxPad> buf;
  // The initiator's key is read before anything is sent, and S is computed from it at once. The
  // initiator cannot go on without our key, so everything in buf after 96 bytes is padding.
  auto n = co_await readFirst(buf);
  if (!n) co_return n.error();
  auto secret = modExp({buf.data(), kKeyLen}, kp.priv);

  {
    std::vector<uint8_t> first(kp.pub.begin(), kp.pub.end());
    auto pad = randomBytes(padLength());
    first.insert(first.end(), pad.begin(), pad.end());
    if (auto e = co_await writeRaw(std::move(first))) co_return e;
  }

  auto req1 = hashInt("req1", secret);
  // Finding req1 marks the end of the pad and shows that both sides hold the same S. With n = 96
  // the search may read 532 bytes: 512 of pad and 20 of hash.
  if (auto e = co_await readSync(req1, kKeyLen + kMaxPad + 20 - *n)) co_return e;

  SKeyHash hashed;
  // Read without decryption: the ciphers do not exist until the SKEY is known.
  if (auto e = co_await readRaw(hashed)) co_return e;
  auto req3 = hashInt("req3", secret);
  for (size_t i = 0; i < 20; ++i) hashed[i] ^= req3[i];
  auto sKey = findSKey(hashed);
  if (!sKey) co_return Error("invalid SKEY hash");
  // From here on every incoming handshake byte passes through the reader's cipher, starting with
  // the VC. A VC that does not decrypt to zeros means that the keys or positions differ.
  initRC4(secret, *sKey, false);

  std::array<uint8_t, 8> vc;
  if (auto e = co_await readDecrypted(vc)) co_return e;
  if (vc != kVC) co_return errorf("invalid VC: {}", brindel::base::hexLower(vc.data(), vc.size()));

  std::array<uint8_t, 4> prov;
  if (auto e = co_await readDecrypted(prov)) co_return e;
  CryptoMethod provided = getU32(prov);
  if (provided.value == 0) co_return noMethodsError();
  CryptoMethod selected = chooseMethod(provided);
  if (selected.value == 0) co_return Error("none of the provided methods are accepted");
  // The chooser's answer is held to the same rules as a peer's: one bit, and one of those
  // provided.
  if (!isPowerOfTwo(selected.value)) co_return errorf("invalid crypto selected: {}", selected.value);
  if ((selected.value & provided.value) == 0) co_return errorf("selected crypto is not provided: {}", selected.value);

  std::array<uint8_t, 2> len;
  if (auto e = co_await readDecrypted(len)) co_return e;
  std::vector<uint8_t> padC(getU16(len));
  if (auto e = co_await readDecrypted(padC)) co_return e;
  if (auto e = co_await readDecrypted(len)) co_return e;
  std::vector<uint8_t> initial(getU16(len));
  // The payload must be taken before any switch to plain text, since the initiator encrypted it
  // together with the rest of its message.
  if (auto e = co_await readDecrypted(initial)) co_return e;

  {
    std::vector<uint8_t> msg(kVC.begin(), kVC.end());
    putU32(msg, selected.value);
    size_t padD = padLength();
    putU16(msg, uint16_t(padD));
    msg.insert(msg.end(), padD, 0);
    w_->cipher.apply(msg);
    if (auto e = co_await writeRaw(std::move(msg))) co_return e;
  }

  // The reply itself has to go out encrypted, so the switch comes after it.
  if (selected == kPlainText) updateCipher();
  // Already decrypted; asyncReadSome hands these bytes out without applying the cipher again.
  initial_ = std::move(initial);
  initialAt_ = 0;
  co_return Error();
}

// Serves the decrypted initial payload first, then bytes read ahead, then the raw stream, which
// keeps the peer's order. One call draws on one source, so it may return fewer bytes than asked
// for even when more are at hand. In the buffered cases the handler runs before this call returns.
void MseStream::asyncReadSome(std::span<uint8_t> buf, IOHandler h) {
  if (buf.empty()) return h(ErrorCode(), 0);
  if (initialAt_ < initial_.size()) {
    size_t n = std::min(buf.size(), initial_.size() - initialAt_);
    std::memcpy(buf.data(), initial_.data() + initialAt_, n);
    initialAt_ += n;
    if (initialAt_ == initial_.size()) {
      initial_ = {};
      initialAt_ = 0;
    }
    return h(ErrorCode(), n);
  }
  if (r_->buffered() > 0) {
    size_t n = r_->takeAhead(buf);
    r_->cipher.apply(buf.first(n));
    return h(ErrorCode(), n);
  }
  // The lambda shares ownership of the Reader, so its cipher outlives the stream object if need
  // be; buf must stay valid until the handler is called. Only the n bytes received are decrypted,
  // also when an error comes with them.
  raw_->asyncReadSome(buf, [r = r_, buf, h = std::move(h)](ErrorCode ec, size_t n) mutable {
    r->cipher.apply(buf.first(n));
    h(ec, n);
  });
}

namespace {

// Writes a buffer whole, part after part, then calls the handler with its full length.
struct WriteWhole : std::enable_shared_from_this<WriteWhole> {
  StreamPtr raw;
  std::span<const uint8_t> bytes;
  std::shared_ptr<void> keep;  // owns bytes
  size_t at = 0;
  IOHandler h;
  void step() {
    // The captured self keeps the operation, and through it the buffer and raw stream, alive from
    // one part to the next.
    raw->asyncWriteSome(bytes.subspan(at), [self = shared_from_this()](ErrorCode ec, size_t n) {
      self->at += n;
      // A failure reports 0 bytes, whatever earlier parts were sent.
      if (ec) return self->h(ec, 0);
      if (self->at < self->bytes.size()) return self->step();
      self->h(ec, self->bytes.size());
    });
  }
};

}  // namespace

void MseStream::asyncWriteSome(std::span<const uint8_t> buf, IOHandler h) {
  // Without a cipher the raw stream's own result is passed on, so a plain-text write may be
  // partial.
  if (!w_->cipher.rc4) return raw_->asyncWriteSome(buf, std::move(h));
  if (buf.empty()) return h(ErrorCode(), 0);
  // Encrypted and written whole: a part left unwritten would leave the cipher ahead of the
  // bytes sent.
  w_->buf.assign(buf.begin(), buf.end());
  w_->cipher.apply(w_->buf);
  auto op = std::make_shared<WriteWhole>();
  op->raw = raw_;
  // This views the Writer's single buffer, so the next write must wait for h: filling the buffer
  // again would overwrite bytes still being sent. The caller's buf is no longer needed once it is
  // copied.
  op->bytes = w_->buf;
  op->keep = w_;
  op->h = std::move(h);
  op->step();
}

// The base class takes over c first, so the stream is built on conn_ and not on the moved-from
// argument.
MseConn::MseConn(ConnPtr c) : WrappedConn(std::move(c)), stream_(makeMseStream(conn_)) {}

std::shared_ptr<MseConn> wrapMseConn(ConnPtr c) { return std::make_shared<MseConn>(std::move(c)); }

}  // namespace kelvo::detail
