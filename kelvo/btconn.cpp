/*
 * Brings a peer connection from a dial or an accept to the end of the BitTorrent handshake, in
 * plain or inside message stream encryption. Both entry points build their 68 bytes with
 * handshakeBytes() and read the peer's in two steps, readHead() and then readPeerID(), because the
 * accepting side has to answer between them. The dialling side holds its connection in a closing
 * guard and watches a stop signal; the accepting side leaves closing to its caller. Once an
 * encrypted handshake succeeds, the wrapped connection takes the place of the raw one for
 * everything that follows.
 */
#include "kelvo/btconn.h"

#include <cstring>

#include "kelvo/logger.h"

namespace kelvo::detail {

// Named rather than anonymous: these types live in the frames of the coroutines below.
namespace btconnimpl {

TimePoint deadlineIn(Duration d) { return std::chrono::steady_clock::now() + d; }

// Compares 20 bytes without looking at the length, so b must hold at least that many.
bool isPrefix(std::span<const uint8_t> b) { return std::memcmp(b.data(), kProtocolPrefix.data(), 20) == 0; }

// Closes the connection when the scope ends, unless released.
struct CloseOnError {
  ConnPtr conn;
  ~CloseOnError() {
    if (conn) conn->close();
  }
};

// Runs fn on ex (the watching coroutine's own executor, so that fn never meets the
// coroutine's objects from another thread) when the signal fires, until this ends.
class Watch {
 public:
  Watch(Signal& s, Executor ex, std::function<void()> fn) : s_(s), id_(s.subscribe(std::move(ex), std::move(fn))) {}
  ~Watch() { s_.unsubscribe(id_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  Signal& s_;
  uint64_t id_;
};

// A connection whose first reads give back bytes already consumed (the opening of an
// encrypted handshake read while looking for the plain one).
class ReplayConn final : public WrappedConn {
 public:
  ReplayConn(std::vector<uint8_t> head, ConnPtr c) : WrappedConn(std::move(c)), head_(std::move(head)) {}
  void asyncReadSome(std::span<uint8_t> buf, IOHandler h) override {
    // Serves the recorded bytes first and may give fewer than asked: with 20 recorded and a buffer
    // of 8, the reads give 8, 8 and 4 bytes, and the next one goes to the connection itself.
    if (at_ < head_.size() && !buf.empty()) {
      size_t n = std::min(buf.size(), head_.size() - at_);
      std::memcpy(buf.data(), head_.data() + at_, n);
      at_ += n;
      return h(ErrorCode(), n);
    }
    conn_->asyncReadSome(buf, std::move(h));
  }

 private:
  std::vector<uint8_t> head_;
  size_t at_ = 0;
};

Awaitable<Result<ConnPtr>> dialOnce(const DialFunc& dialFn, const Context& parent,
                                          const TCPAddr& addr, Duration timeout) {
  auto [ctx, cancel] = brindel::base::withTimeout(parent, timeout);
  auto r = co_await asyncCallback<Result<StreamPtr>>(
      asio::use_awaitable, [&](auto cb) { dialFn(ctx, "tcp", addr.string(), std::move(cb)); });
  cancel();
  if (!r) co_return fail(r.error());
  auto ex = co_await asio::this_coro::executor;
  co_return withDeadlines(std::move(*r), ex);
}

Awaitable<Error> writeBytes(Stream& s, std::span<const uint8_t> b) {
  if (auto ec = co_await writeAll(s, b)) co_return streamError("write", s, ec);
  co_return Error();
}

// The rest of the peer's handshake after its prefix: extension bytes and info hash.
struct Head {
  Extensions extensions{};
  InfoHash infoHash{};
};

// Stops before the peer id: acceptHandshake() has to look up the info hash and send its own
// handshake before it reads that.
Awaitable<Result<Head>> readHeadAfterPrefix(Stream& s) {
  std::array<uint8_t, 28> b;
  if (auto e = co_await readFull(s, b)) co_return fail(e);
  Head h;
  std::memcpy(h.extensions.data(), b.data(), 8);
  std::memcpy(h.infoHash.data(), b.data() + 8, 20);
  co_return h;
}

// Reads the prefix; "invalid protocol" when it is something else, with the bytes read.
Awaitable<Result<Head>> readHead(Stream& s, std::vector<uint8_t>* recorded = nullptr) {
  std::array<uint8_t, 20> p;
  if (auto e = co_await readFull(s, p)) co_return fail(e);
  // Recorded before the check, since the caller needs these bytes exactly when the check fails.
  if (recorded) recorded->assign(p.begin(), p.end());
  if (!isPrefix(p)) co_return fail(Errc::InvalidProtocol);
  co_return co_await readHeadAfterPrefix(s);
}

Awaitable<Result<PeerID>> readPeerID(Stream& s, const PeerID& ours) {
  PeerID id;
  if (auto e = co_await readFull(s, id)) co_return fail(e);
  if (id == ours) co_return fail(Errc::OwnConnection);
  co_return id;
}

}  // namespace btconnimpl

using namespace btconnimpl;

bool brokenHandshake(const Error& e) {
  return e.is(Errc::InvalidProtocol) || e.is(Errc::InvalidInfoHash) || e.is(Errc::OwnConnection) ||
         e.is(Errc::NotEncrypted);
}

std::array<uint8_t, 68> handshakeBytes(const Extensions& ext, const InfoHash& infoHash, const PeerID& peerID) {
  // The four copies fill bytes 0-19, 20-27, 28-47 and 48-67, so nothing of the uninitialised array
  // is left.
  std::array<uint8_t, 68> b;
  std::memcpy(b.data(), kProtocolPrefix.data(), 20);
  std::memcpy(b.data() + 20, ext.data(), 8);
  std::memcpy(b.data() + 28, infoHash.data(), 20);
  std::memcpy(b.data() + 48, peerID.data(), 20);
  return b;
}

Awaitable<Result<HandshakeDialResult>> dialHandshake(DialFunc dialFn, TCPAddr addr, Duration dialTimeout,
                                   Duration handshakeTimeout, bool enableEncryption, bool forceEncryption,
                                   Signal& stop, Extensions ourExtensions, InfoHash infoHash, PeerID ourID,
                                   std::shared_ptr<LogHandler> logs) {
  auto log = makeLogger("conn -> " + addr.string(), std::move(logs));
  auto [ctx, cancelDial] = brindel::base::withCancel(brindel::base::background());
  const Executor own = co_await asio::this_coro::executor;
  // Covers both dials below, as the second one uses the same ctx.
  Watch cancelOnStop(stop, own, [cancelDial] { cancelDial(); });

  log->debug("Connecting to peer...");
  auto c = co_await dialOnce(dialFn, ctx, addr, dialTimeout);
  if (!c) co_return fail(c.error());
  log->debug("Connected");
  ConnPtr conn = *c;
  CloseOnError guard{conn};
  auto closeOnStop = std::make_unique<Watch>(stop, own, [conn] { conn->close(); });

  auto out = handshakeBytes(ourExtensions, infoHash, ourID);
  conn->setDeadline(deadlineIn(handshakeTimeout));

  HandshakeDialResult res;
  if (!enableEncryption) {
    if (auto e = co_await writeBytes(*conn, out)) co_return fail(e);
  } else {
    auto mc = wrapMseConn(conn);
    CryptoMethod provide = forceEncryption ? kRC4 : CryptoMethod(kRC4.value | kPlainText.value);
    // out travels inside the encrypted handshake, so this path has no separate writeBytes().
    auto sel = co_await mc->stream().handshakeOutgoing(infoHash, provide, out);
    if (sel) {
      log->debugf("Encryption handshake is successful. Selected cipher: {}", sel->string());
      res.cipher = *sel;
      // The peer's handshake has to be read through the negotiated stream, so the wrapper replaces
      // the raw connection here and in the guard.
      conn = mc;
      guard.conn = mc;
    } else {
      // A stop closes the connection and so makes the handshake fail too; without this check that
      // would lead to a second dial.
      if (stop.fired()) co_return fail(sel.error());
      log->debugf("Encrytpion handshake has failed: {}", sel.error());
      if (forceEncryption) {
        log->debug("Will not try again because ougoing encryption is forced.");
        co_return fail(Errc::NotEncrypted);
      }
      // The failed exchange has used up this connection, so a plain attempt needs a new one. The
      // guard and the watch let go of the old one first; during the redial only cancelOnStop
      // reacts to the signal.
      conn->close();
      guard.conn = nullptr;
      closeOnStop.reset();
      log->debug("Connecting again without encryption...");
      auto c2 = co_await dialOnce(dialFn, ctx, addr, dialTimeout);
      if (!c2) co_return fail(c2.error());
      log->debug("Connected");
      conn = *c2;
      guard.conn = conn;
      // The lambda holds its own copy of conn, so the new connection needs a new watch, and a
      // deadline of its own.
      closeOnStop = std::make_unique<Watch>(stop, own, [conn] { conn->close(); });
      conn->setDeadline(deadlineIn(handshakeTimeout));
      if (auto e = co_await writeBytes(*conn, out)) co_return fail(e);
    }
  }

  auto head = co_await readHead(*conn);
  if (!head) co_return fail(head.error());
  if (head->infoHash != infoHash) co_return fail(Errc::InvalidInfoHash);
  auto id = co_await readPeerID(*conn, ourID);
  if (!id) co_return fail(id.error());
  res.conn = conn;
  res.extensions = head->extensions;
  res.peerID = *id;
  // Disarmed last, after every check has passed, or the connection just given to the caller would
  // be closed on return.
  guard.conn = nullptr;
  co_return res;
}

Awaitable<Result<HandshakeAcceptResult>> acceptHandshake(ConnPtr conn, Duration handshakeTimeout, GetSKey getSKey,
                                       bool forceEncryption, InfoHashLookup lookup, Extensions ourExtensions,
                                       std::shared_ptr<LogHandler> logs) {
  auto log = makeLogger("conn <- " + conn->remoteAddr().string(), std::move(logs));
  if (forceEncryption && !getSKey) co_return fail(Error("forced encryption needs the SKEY look-up"));
  conn->setDeadline(deadlineIn(handshakeTimeout));

  HandshakeAcceptResult res;
  std::vector<uint8_t> recorded;
  auto head = co_await readHead(*conn, &recorded);
  // Only a foreign prefix leads here; a read that timed out or ended early keeps its error and
  // fails below. The 20 bytes already consumed are replayed, as the encrypted handshake begins
  // with them.
  if (!head && head.error().code() == Errc::InvalidProtocol && getSKey) {
    auto mc = wrapMseConn(std::make_shared<ReplayConn>(std::move(recorded), conn));
    bool rc4 = false;
    MethodChooser chooser = [&](CryptoMethod provided) -> CryptoMethod {
      // handshakeIncoming() reports only an error, so the flag carries the choice out of the
      // chooser.
      if (provided.value & kRC4.value) {
        rc4 = true;
        return kRC4;
      }
      if ((provided.value & kPlainText.value) && !forceEncryption) return kPlainText;
      return 0;
    };
    SKeyFinder finder = [&](const SKeyHash& h) -> std::optional<std::vector<uint8_t>> {
      auto k = getSKey(h);
      if (!k) return std::nullopt;
      return std::vector<uint8_t>(k->begin(), k->end());
    };
    if (auto e = co_await mc->stream().handshakeIncoming(finder, chooser)) co_return fail(e);
    res.cipher = rc4 ? kRC4 : kPlainText;
    log->debugf("Encryption handshake is successful. Selected cipher: {}", res.cipher.string());
    head = co_await readHead(*mc);
    conn = mc;
  }
  if (!head) co_return fail(head.error());
  // Also catches a peer that opened in plain, whose cipher is still 0.
  if (forceEncryption && res.cipher != kRC4) co_return fail(Errc::NotEncrypted);

  auto ourID = lookup(head->infoHash);
  if (!ourID) co_return fail(Errc::InvalidInfoHash);
  auto out = handshakeBytes(ourExtensions, head->infoHash, *ourID);
  if (auto e = co_await writeBytes(*conn, out)) co_return fail(e);
  // Read after our answer, so a peer that holds its id back until it has seen ours is served too.
  auto id = co_await readPeerID(*conn, *ourID);
  if (!id) co_return fail(id.error());

  res.conn = conn;
  res.extensions = head->extensions;
  res.peerID = *id;
  res.infoHash = head->infoHash;
  co_return res;
}

}  // namespace kelvo::detail
