// Peer handshakes over loopback TCP: our dialler against our acceptor in every setting,
// scripted peers that answer wrongly, and the handshake tasks' close requests.
#include <gtest/gtest.h>

#include "kelvo/acceptor.h"
#include "kelvo/btconn.h"
#include "kelvo/handshaker.h"
#include "wire_support.h"

namespace {

using namespace kelvotest;
using namespace kelvo;
using kelvo::detail::Extensions;
using kelvo::detail::InfoHash;
using kelvo::detail::PeerID;

InfoHash infoHashOf(uint8_t b) {
  InfoHash h;
  h.fill(b);
  return h;
}
// The text must not be longer than a PeerID, since the copy has no bound of its own; a shorter one
// leaves zero bytes at the end.
PeerID idOf(std::string_view s) {
  PeerID id{};
  std::copy(s.begin(), s.end(), id.begin());
  return id;
}
const InfoHash kHash = infoHashOf(0x11);
// The two extension sets differ in their last byte, so a test can tell the peer's set from its own
// being handed back.
const Extensions kDialExt{0, 0, 0, 0, 0, 0x10, 0, 0x05};
const Extensions kAcceptExt{0, 0, 0, 0, 0, 0x10, 0, 0x04};
const PeerID kDialID = idOf("-KV0001-dialler00001");
const PeerID kAcceptID = idOf("-KV0001-acceptor0001");

// Both address methods dereference l, so they may be called only after listen() has filled it in.
struct Listening {
  kelvo::Net nx;
  kelvo::ListenerPtr l;
  std::string addr() const { return l->addr().string(); }
  kelvo::TCPAddr tcpAddr() const { return l->addr(); }
};

// Yields null when the accept fails, which acceptLoop takes as its end. The stream is wrapped with
// deadlines on the executor of the coroutine that awaits this.
Awaitable<kelvo::ConnPtr> acceptOne(kelvo::Listener& l) {
  auto [ec, s] = co_await asyncCallback<kelvo::ErrorCode, kelvo::StreamPtr>(
      useAwaitable, [&](auto cb) { l.asyncAccept(std::move(cb)); });
  if (ec) co_return nullptr;
  const kelvo::Executor own = co_await asio::this_coro::executor;
  co_return kelvo::withDeadlines(s, own);
}

// How the accepting side behaves. The defaults know the key, take plain connections as well, and
// serve kHash; a case overrides just the fields it is about.
struct AcceptSide {
  bool withSKey = true;
  bool force = false;
  bool serves = true;
  PeerID id = kAcceptID;
};

// Both overloads flatten a result to text so that a table can hold successes and errors alike.
// Cipher 0 is a plain handshake, 1 plain text agreed in an encrypted handshake, 2 RC4.
std::string outcome(const Result<kelvo::detail::HandshakeAcceptResult>& r) {
  if (!r) return "error: " + r.error().message();
  return "cipher " + std::to_string(r->cipher.value);
}
std::string outcome(const Result<kelvo::detail::HandshakeDialResult>& r) {
  if (!r) return "error: " + r.error().message();
  return "cipher " + std::to_string(r->cipher.value);
}

// Accepts connections until one completes its handshake (or `tries` were made); each
// outcome in order.
Awaitable<std::vector<std::string>> acceptLoop(kelvo::Listener& l, AcceptSide o, int tries,
                                               std::optional<kelvo::detail::HandshakeAcceptResult>* last = nullptr) {
  std::vector<std::string> out;
  for (int i = 0; i < tries; ++i) {
    auto c = co_await acceptOne(l);
    if (!c) break;
    // Left empty without withSKey, which makes this side act as a peer that has no encryption: an
    // encrypted opening then fails as an invalid protocol.
    kelvo::detail::GetSKey getSKey;
    if (o.withSKey) {
      getSKey = [](const kelvo::detail::SKeyHash& h) -> std::optional<InfoHash> {
        // The look-up receives only a hash of the key, so it hashes the info hash it knows and
        // compares.
        if (h == kelvo::detail::hashSKey(kHash)) return kHash;
        return std::nullopt;
      };
    }
    auto r = co_await kelvo::detail::acceptHandshake(
        c, 5s, getSKey, o.force,
        [o](const InfoHash& ih) -> std::optional<PeerID> {
          // No value here refuses the torrent; otherwise the returned id is the one sent to the
          // dialler. Returning kDialID is how the own-connection case is made.
          if (!o.serves || ih != kHash) return std::nullopt;
          return o.id;
        },
        kAcceptExt);
    out.push_back(outcome(r));
    if (r) {
      EXPECT_EQ(r->peerID, kDialID);
      EXPECT_EQ(r->extensions, kDialExt);
      EXPECT_EQ(r->infoHash, kHash);
      if (last) *last = *r;
      break;
    }
    // Reached only after a refusal. Closing ends the dialler's wait, and the loop can then take
    // the redial as its next connection.
    c->close();
  }
  co_return out;
}

// Reads n bytes, or what came before the stream ended ("error: ..." then).
Awaitable<std::string> readAll(kelvo::Stream& s, size_t n) {
  Bytes b(n);
  if (auto e = co_await kelvo::readFull(s, b)) co_return "error: " + e.message();
  co_return str(b);
}

// The coroutines run on the threads of io, not on the test's thread, so a test may block on a
// future while both ends of a connection make progress.
class Handshake : public ::testing::Test {
 protected:
  IoThreads io{3};
  Listening listen() {
    Listening s{kelvo::defaultNet(io.ex()), nullptr};
    // Port 0 lets the system pick a free port; the address to dial is then read back from the
    // listener.
    s.l = *s.nx.listenTCP("127.0.0.1", 0);
    return s;
  }
  template <class T>
  std::future<T> start(Awaitable<T> a) {
    // Each coroutine gets a strand of its own, so its handlers do not overlap though several
    // threads serve the context. An exception in it comes out of the future's get().
    return asio::co_spawn(asio::make_strand(io.ex()), std::move(a), asio::use_future);
  }
  Result<kelvo::detail::HandshakeDialResult> dial(const Listening& s, bool enable, bool force, Signal* stop = nullptr) {
    // Stands in when a caller gives no stop signal. It may be a local because run returns only
    // after the dial has ended.
    Signal never;
    return run(io.ex(), kelvo::detail::dialHandshake(s.nx.dial, s.tcpAddr(), 2s, 5s, enable, force, stop ? *stop : never, kDialExt,
                                     kHash, kDialID));
  }
};

TEST_F(Handshake, DiallerAgainstAcceptorInEverySetting) {
  // The accepted list holds one outcome for each connection the acceptor should see, and its size
  // is also the number of tries. With a peer lacking encryption, enable alone gives two
  // connections, the refused encrypted one and a plain redial with cipher 0; with force there is
  // one connection and no redial.
  struct Case {
    std::string name;
    bool enable, force;
    AcceptSide accept;
    std::string dialled;
    std::vector<std::string> accepted;
  } cases[] = {
      {"plain", false, false, {}, "cipher 0", {"cipher 0"}},
      {"encrypted", true, false, {}, "cipher 2", {"cipher 2"}},
      {"encrypted, forced both sides", true, true, {.force = true}, "cipher 2", {"cipher 2"}},
      {"peer without encryption: plain redial", true, false, {.withSKey = false}, "cipher 0",
       {"error: invalid protocol", "cipher 0"}},
      {"peer without encryption, ours forced", true, true, {.withSKey = false}, "error: connection is not encrypted",
       {"error: invalid protocol"}},
      {"plain to a peer that forces", false, false, {.force = true}, "error: EOF",
       {"error: connection is not encrypted"}},
      {"torrent not served", true, false, {.serves = false}, "error: EOF", {"error: invalid info hash"}},
      {"own connection", false, false, {.id = kDialID}, "error: dropped own connection",
       {"error: dropped own connection"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = listen();
    auto acc = start(acceptLoop(*s.l, c.accept, int(c.accepted.size())));
    auto r = dial(s, c.enable, c.force);
    EXPECT_EQ(outcome(r), c.dialled);
    if (r) {
      EXPECT_EQ(r->peerID, kAcceptID);
      EXPECT_EQ(r->extensions, kAcceptExt);
      r->conn->close();
    }
    // Closing the listener fails an accept still waiting, so acceptLoop ends and get() below
    // returns even if fewer connections came than the case expects.
    s.l->close();
    EXPECT_EQ(acc.get(), c.accepted);
  }
}

// The peer's side scripted: it answers the handshake with what the case gives.
TEST_F(Handshake, ScriptedPeersAnsweringWrongly) {
  // The prefix literal is split after \x13 because the B that follows is a hex digit and would
  // join the escape. That answer is 1 + 19 + 48 = 68 bytes, a full handshake, so it fails on
  // content; the last case stops after 50 bytes and fails on length.
  struct Case {
    std::string name, answer, want;
  } cases[] = {
      {"another info hash", str(kelvo::detail::handshakeBytes(kAcceptExt, infoHashOf(0x22), kAcceptID)), "error: invalid info hash"},
      {"bad prefix", "\x13" "BitTorrent protocoX" + std::string(48, 0), "error: invalid protocol"},
      {"cut short", str(kelvo::detail::handshakeBytes(kAcceptExt, kHash, kAcceptID)).substr(0, 50), "error: unexpected EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = listen();
    // The lambda captures nothing and takes its data as parameters, since a coroutine keeps its
    // parameters but not the temporary lambda object it was called on.
    auto peer = start([](kelvo::Listener& l, std::string answer) -> Awaitable<bool> {
      auto conn = co_await acceptOne(l);
      std::array<uint8_t, 68> hs;
      // The opening is read in full before answering: closing a socket with unread input can reset
      // the connection and lose the answer on its way.
      if (co_await kelvo::readFull(*conn, hs)) co_return false;
      bool ok = co_await writeStr(*conn, sv(answer));
      conn->close();
      co_return ok;
    }(*s.l, c.answer));
    EXPECT_EQ(outcome(dial(s, false, false)), c.want);
    EXPECT_TRUE(peer.get());
  }
}

TEST_F(Handshake, AcceptingOddOpenings) {
  // The provide value is a bit set: 1 offers plain text, 2 RC4, 3 both. Offered 3, the acceptor
  // picks RC4; offered 1, it takes plain text unless it is forced, and then no method is left.
  struct Case {
    std::string name;
    AcceptSide accept;
    uint32_t provide;  // 0: the opening below in plain
    std::string opening, want;
  } cases[] = {
      {"bad prefix without SKEY look-up", {.withSKey = false}, 0, std::string(68, 'x'), "error: invalid protocol"},
      {"encrypted plain text only, forced", {.force = true}, 1, "", "error: none of the provided methods are accepted"},
      {"encrypted plain text only", {}, 1, "", "cipher 1"},
      {"encrypted, both offered", {}, 3, "", "cipher 2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = listen();
    auto acc = start(acceptLoop(*s.l, c.accept, 1));
    auto client = start([](kelvo::Net nx, std::string addr, uint32_t provide, std::string opening) -> Awaitable<std::string> {
      auto d = co_await kelvo::asyncDial(nx, brindel::base::background(), "tcp4", addr, asio::use_awaitable);
      const kelvo::Executor own = co_await asio::this_coro::executor;
      auto conn = kelvo::withDeadlines(*d, own);
      // Bounds the client's reads and writes, so an acceptor that does not answer cannot hang the
      // test.
      conn->setDeadline(std::chrono::steady_clock::now() + 5s);
      if (provide == 0) {
        co_await writeStr(*conn, sv(opening));
        co_return "sent";
      }
      auto mc = kelvo::detail::wrapMseConn(conn);
      auto hs = kelvo::detail::handshakeBytes(kDialExt, kHash, kDialID);
      // The peer handshake travels as the payload of the encrypted one instead of being written
      // afterwards. The 68-byte answer must be read through mc, which decrypts it, and not through
      // conn.
      auto r = co_await mc->stream().handshakeOutgoing(kHash, provide, hs);
      if (!r) co_return "mse: " + r.error().message();
      std::array<uint8_t, 68> answer;
      if (auto e = co_await kelvo::readFull(*mc, answer)) co_return "read: " + e.message();
      co_return std::string(r->string());
    }(s.nx, s.addr(), c.provide, c.opening));
    auto got = acc.get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
    s.l->close();
    // The client's own result is not compared; the wait only makes sure its coroutine has ended
    // before the next case.
    client.wait();
  }
}

TEST_F(Handshake, HandshakersReport) {
  auto s = listen();
  Chan<std::shared_ptr<detail::OutgoingHandshaker>> outs;
  Chan<std::shared_ptr<detail::IncomingHandshaker>> ins;
  auto og = std::make_shared<detail::OutgoingHandshaker>(s.tcpAddr(), 3);
  // With both flags false the handshake still comes out as RC4. The first flag thus has not the
  // sense of enable in dial() above, where false means plain.
  auto ogRun = start(og->run(s.nx.dial, 2s, 5s, outs, false, false, kDialID, kHash, kDialExt));
  auto conn = run(io.ex(), acceptOne(*s.l));
  auto ig = std::make_shared<detail::IncomingHandshaker>(conn);
  auto igRun = start(ig->run(
      [](const kelvo::detail::SKeyHash& h) -> std::optional<InfoHash> {
        if (h == kelvo::detail::hashSKey(kHash)) return kHash;
        return std::nullopt;
      },
      [](const InfoHash& ih) { return ih == kHash; }, ins, 5s, false, kAcceptID, kAcceptExt));
  // The channels have no buffer, so each run() can finish only after its report is taken. Waiting
  // for ogRun or igRun before these receives would block.
  auto gotOut = run(io.ex(), outs.recv());
  auto gotIn = run(io.ex(), ins.recv());
  ASSERT_TRUE(gotOut && gotIn);
  // The report is the handshaker itself; its result fields are read after it has come through the
  // channel.
  EXPECT_EQ(gotOut->get(), og.get());
  EXPECT_FALSE(og->error) << og->error.message();
  EXPECT_EQ(og->cipher, kelvo::detail::kRC4);
  EXPECT_EQ(og->peerID, kAcceptID);
  EXPECT_EQ(og->extensions, kAcceptExt);
  EXPECT_EQ(og->source, 3);
  EXPECT_EQ(ig->cipher, kelvo::detail::kRC4);
  EXPECT_EQ(ig->peerID, kDialID);
  ogRun.get();
  igRun.get();
  run(io.ex(), og->close());  // after the end: returns at once
  // The connections work: a byte each way through RC4.
  auto back = start(readAll(*og->conn, 2));
  EXPECT_TRUE(run(io.ex(), writeStr(*ig->conn, sv("hi"))));
  EXPECT_EQ(back.get(), "hi");
  og->conn->close();
  ig->conn->close();
}

TEST_F(Handshake, CloseStopsTheDialAndTheEncryptedHandshake) {
  Chan<std::shared_ptr<detail::OutgoingHandshaker>> outs;
  // During the dial: the dial's context is cancelled.
  std::atomic<bool> cancelled{false};
  // Guards keep, which is filled on an io thread and polled from the test's thread.
  std::mutex mu;
  std::vector<brindel::base::DoneCallback> keep;
  // Never connects: the handler is parked and completed only when the context is done, so this
  // dial can end by cancellation alone. The 30s limits below are far longer than the test should
  // take.
  kelvo::DialFunc hang = [&](const Context& ctx, const std::string&, const std::string&, kelvo::DialHandler h) {
    auto hp = std::make_shared<kelvo::DialHandler>(std::move(h));
    std::lock_guard lk(mu);
    keep.push_back(ctx.onDone([hp, &cancelled] {
      // Set before the handler runs, so the flag is already true when ogRun ends.
      cancelled = true;
      (*hp)(fail(Error("operation was canceled")));
    }));
  };
  auto og = std::make_shared<detail::OutgoingHandshaker>(kelvo::TCPAddr{kelvo::IP::v4(10, 0, 0, 1), 1});
  auto ogRun = start(og->run(hang, 30s, 30s, outs, false, false, kDialID, kHash, kDialExt));
  ASSERT_TRUE(eventually([&] {  // the dial is under way
    std::lock_guard lk(mu);
    return keep.size() == 1;
  }));
  run(io.ex(), og->close());
  ogRun.get();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(og->error);
  EXPECT_FALSE(outs.tryRecv()) << "a closing handshaker does not report";

  // During the encrypted handshake: the connection is closed and no plain retry follows.
  auto s = listen();
  std::atomic<int> dials{0};
  // Passes each dial on to the real one and counts it; a plain retry would show as a second dial.
  kelvo::DialFunc counting = [&](const Context& ctx, const std::string& n, const std::string& a, kelvo::DialHandler h) {
    ++dials;
    s.nx.dial(ctx, n, a, std::move(h));
  };
  // Accepts the connection but never answers, which keeps the dialler waiting inside its encrypted
  // handshake.
  auto silent = start(acceptOne(*s.l));
  auto og2 = std::make_shared<detail::OutgoingHandshaker>(s.tcpAddr());
  auto og2Run = start(og2->run(counting, 2s, 30s, outs, false, false, kDialID, kHash, kDialExt));
  auto held = silent.get();
  std::this_thread::sleep_for(50ms);  // the close comes while the handshake waits
  run(io.ex(), og2->close());
  og2Run.get();
  EXPECT_EQ(dials.load(), 1);
  EXPECT_TRUE(og2->error);
  // The opening is a 96-byte key and at most 512 bytes of padding, 608 in all, so a read of 1000
  // cannot be filled and ends only when the dialler closes.
  EXPECT_EQ(run(io.ex(), readAll(*held, 1000)).substr(0, 6), "error:") << "closed by the dialler";
  held->close();
}

TEST_F(Handshake, AcceptorHandsOverConnectionsUntilClosed) {
  auto s = listen();
  Chan<kelvo::StreamPtr> conns;
  kelvo::detail::Acceptor a(s.l, conns, makeLogger("acceptor"));
  auto loop = start(a.run());
  auto client = run(io.ex(), kelvo::asyncDial(s.nx, brindel::base::background(), "tcp4", s.addr(), asio::use_awaitable));
  ASSERT_TRUE(client);
  auto got = run(io.ex(), conns.recv());
  ASSERT_TRUE(got && *got);
  // Matching addresses show that the connection handed over is the one the client opened.
  EXPECT_EQ((*got)->remoteAddr(), (*client)->localAddr());
  run(io.ex(), a.close());
  loop.get();
  (*got)->close();
  (*client)->close();
}

}  // namespace
