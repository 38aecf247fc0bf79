// Message stream encryption: the cipher's vectors, both sides against each other over
// loopback TCP, and each side against a scripted peer that bends the protocol (pads at the
// limits, selections of its own choosing, a wrong SKEY hash or VC).
#include <gtest/gtest.h>

#include "kelvo/mse.h"
#include "wire_support.h"

namespace {

using namespace kelvotest;
using namespace kelvo;

std::string hex(std::span<const uint8_t> b) { return brindel::base::hexLower(b.data(), b.size()); }

TEST(RC4, KnownVectors) {
  struct Case {
    std::string key, plain, cipherHex;
  } cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (auto& c : cases) {
    Bytes b = bytes(c.plain);
    kelvo::detail::RC4(sv(c.key)).apply(b);
    EXPECT_EQ(hex(b), c.cipherHex) << c.key;
  }
  // Applied in pieces, the key stream runs on; the discarded start is really skipped.
  Bytes whole(2000, 0), parts(2000, 0);
  // The buffers hold zeros, and zero XOR key stream is the key stream itself, so comparing buffers
  // compares the streams.
  kelvo::detail::RC4(sv("k")).apply(whole);
  kelvo::detail::RC4 r(sv("k"));
  r.apply(std::span(parts).first(7));
  r.apply(std::span(parts).subspan(7));
  EXPECT_EQ(whole, parts);
  // 976 is 2000 - 1024: with 1024 bytes discarded at the start, this cipher must yield what the
  // undiscarded one gave from offset 1024 to its end.
  Bytes skipped(976, 0);
  kelvo::detail::RC4(sv("k"), 1024).apply(skipped);
  EXPECT_EQ(skipped, Bytes(whole.begin() + 1024, whole.end()));
}

TEST(CryptoMethod, Text) {
  EXPECT_EQ(kelvo::detail::kPlainText.string(), "PlainText");
  EXPECT_EQ(kelvo::detail::kRC4.string(), "RC4");
  // 3 has the bits of both methods (1 for PlainText, 2 for RC4) and so names neither, just as 0
  // does.
  EXPECT_EQ(kelvo::detail::CryptoMethod(3).string(), "unknown");
  EXPECT_EQ(kelvo::detail::CryptoMethod(0).string(), "unknown");
}

const Bytes kSKey(20, 0xAB);

// Reads bytes until the last ones equal the pattern; false after limit bytes.
Awaitable<bool> syncOn(kelvo::Stream& s, std::span<const uint8_t> pattern, size_t limit) {
  // Reading byte by byte leaves whatever follows the pattern in the stream for the caller's next
  // readFull. A match that ends exactly on the last permitted byte still counts, since the test
  // comes after the push.
  Bytes win;
  while (win.size() < limit) {
    uint8_t b;
    if (co_await kelvo::readFull(s, {&b, 1})) co_return false;
    win.push_back(b);
    // The size check comes first because win.end() - pattern.size() would otherwise point before
    // the start of the window.
    if (win.size() >= pattern.size() && std::equal(pattern.begin(), pattern.end(), win.end() - pattern.size()))
      co_return true;
  }
  co_return false;
}

// Big-endian, highest byte first: 2 becomes 00 00 00 02. The shift count is signed so that it can
// drop below zero and end the loop.
void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// The receiving side, scripted: its PadB and its crypto_select are the test's.
struct Receiver {
  // padB and select are filled by position in Receiver r{c.padB, c.select}, so they must stay the
  // first two members, in this order.
  size_t padB = 0;
  uint32_t select = 2;
  Bytes initial;  // what the initiator carried
  uint32_t provided = 0;
};

// Gives false at the first read or write that fails, and leaves what it decrypted in o. The
// coroutine keeps references to s and o, so both must outlive it.
Awaitable<bool> scriptedReceiver(kelvo::Stream& s, Receiver& o) {
  KeyExchange dh;
  std::array<uint8_t, 96> ya;
  if (co_await kelvo::readFull(s, ya)) co_return false;
  auto pub = dh.pub();
  Bytes first(pub.begin(), pub.end());
  first.insert(first.end(), o.padB, 0x5A);
  if (!co_await writeStr(s, first)) co_return false;
  auto secret = dh.secret(ya);
  // The length of the initiator's pad is not announced, so its end is found by searching for this
  // hash. A pad of 512 and the 20 bytes of the hash make 532, within the limit of 700.
  auto req1 = sha1Of({sv("req1"), secret});
  if (!co_await syncOn(s, req1, 700)) co_return false;
  // Read to move past the hidden SKEY hash; its value isn't checked, because the script takes
  // kSKey for granted.
  std::array<uint8_t, 20> hashed;
  if (co_await kelvo::readFull(s, hashed)) co_return false;
  // keyA covers what the initiator sends, keyB what the receiver sends. Each cipher carries its
  // position along, so it must be applied to the encrypted bytes in wire order with none left out.
  auto rd = keyed("keyA", secret, kSKey);
  auto wr = keyed("keyB", secret, kSKey);
  // 8 bytes of VC, 4 of offered methods and 2 for the length of PadC.
  std::array<uint8_t, 14> fixed;
  if (co_await kelvo::readFull(s, fixed)) co_return false;
  rd.apply(fixed);
  o.provided = (uint32_t(fixed[8]) << 24) | (fixed[9] << 16) | (fixed[10] << 8) | fixed[11];
  Bytes padC((fixed[12] << 8) | fixed[13]);
  if (co_await kelvo::readFull(s, padC)) co_return false;
  // The pad's content is not used, but decrypting it moves the key stream on; without this the
  // length after it would decrypt to garbage.
  rd.apply(padC);
  std::array<uint8_t, 2> len;
  if (co_await kelvo::readFull(s, len)) co_return false;
  rd.apply(len);
  o.initial.resize((len[0] << 8) | len[1]);
  if (co_await kelvo::readFull(s, o.initial)) co_return false;
  rd.apply(o.initial);
  // 8 zero bytes of VC, 4 of selection, 2 of pad length and 3 of pad: 17 bytes, encrypted whatever
  // method is selected. The length written must match the zeros appended.
  Bytes answer(8, 0);
  put32(answer, o.select);
  put16(answer, 3);
  answer.insert(answer.end(), 3, 0);
  wr.apply(answer);
  co_return co_await writeStr(s, answer);
}

// The initiating side, scripted.
struct Initiator {
  // The tests set these members with designated initializers, which must follow the order of
  // declaration.
  size_t padA = 0;
  uint32_t provide = 3;
  bool wrongHash = false;
  bool badVC = false;
  Bytes initial;
  uint32_t selected = 0;
  // Empty until the shared secret is known, since the cipher is keyed from it.
  std::optional<kelvo::detail::RC4> wr;
};

// Plays the initiator up to the end of the receiver's answer. It returns false as soon as a read
// or write fails, which includes the receiver closing the connection on a handshake it refuses.
Awaitable<bool> scriptedInitiator(kelvo::Stream& s, Initiator& o) {
  KeyExchange dh;
  auto pub = dh.pub();
  Bytes first(pub.begin(), pub.end());
  first.insert(first.end(), o.padA, 0x5A);
  if (!co_await writeStr(s, first)) co_return false;
  std::array<uint8_t, 96> yb;
  if (co_await kelvo::readFull(s, yb)) co_return false;
  auto secret = dh.secret(yb);
  Bytes msg;
  auto req1 = sha1Of({sv("req1"), secret});
  msg.insert(msg.end(), req1.begin(), req1.end());
  Bytes other(20, 0x01);
  auto h = kelvo::detail::hashSKey(o.wrongHash ? other : kSKey);
  auto req3 = sha1Of({sv("req3"), secret});
  // The receiver can compute req3 from the shared secret too, so a second XOR gives it back the
  // SKEY hash.
  for (int i = 0; i < 20; ++i) msg.push_back(h[i] ^ req3[i]);
  Bytes tail(8, 0);
  // After decryption the VC reads 01 and seven zeros, the very hex that the "wrong VC" case
  // expects in its error.
  if (o.badVC) tail[0] = 1;
  put32(tail, o.provide);
  put16(tail, 2);
  tail.insert(tail.end(), 2, 0);
  put16(tail, uint16_t(o.initial.size()));
  tail.insert(tail.end(), o.initial.begin(), o.initial.end());
  // The cipher starts at the VC: the two hashes already in msg go out without it, and only tail is
  // encrypted.
  o.wr.emplace(keyed("keyA", secret, kSKey));
  o.wr->apply(tail);
  msg.insert(msg.end(), tail.begin(), tail.end());
  if (!co_await writeStr(s, msg)) co_return false;
  auto rd = keyed("keyB", secret, kSKey);
  Bytes vc(8, 0);
  // Encrypting eight zeros gives the VC as it will look on the wire, which marks the end of PadB.
  // It also moves rd past those 8 bytes, so the selection read next decrypts in step.
  rd.apply(vc);
  if (!co_await syncOn(s, vc, 700)) co_return false;
  std::array<uint8_t, 6> sel;
  if (co_await kelvo::readFull(s, sel)) co_return false;
  rd.apply(sel);
  o.selected = (uint32_t(sel[0]) << 24) | (sel[1] << 16) | (sel[2] << 8) | sel[3];
  // Left encrypted: nothing is decrypted with rd after this pad, so its position no longer
  // matters.
  Bytes padD((sel[4] << 8) | sel[5]);
  if (co_await kelvo::readFull(s, padD)) co_return false;
  co_return true;
}

class MSE : public ::testing::Test {
 protected:
  IoThreads io{3};

  template <class T>
  T wait(Awaitable<T> a) {
    return run(io.ex(), std::move(a));
  }
  // Returns at once, so that both sides of a handshake can run together. The future does not wait
  // when destroyed: a test must call get or wait on it before the streams and scripts the
  // coroutine refers to go away.
  template <class T>
  std::future<T> start(Awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(io.ex()), std::move(a), asio::use_future);
  }

  // The payload is taken by value so that it lives in the coroutine's frame; callers pass
  // temporaries, which are gone before a started handshake ends.
  static Awaitable<std::string> outgoing(kelvo::detail::MseStream& s, uint32_t provide, Bytes payload) {
    auto r = co_await s.handshakeOutgoing(kSKey, provide, payload);
    co_return r ? std::string(r->string()) : "error: " + r.error().message();
  }
  static Awaitable<std::string> incoming(kelvo::detail::MseStream& s, kelvo::detail::MethodChooser choose) {
    auto e = co_await s.handshakeIncoming(
        [](const kelvo::detail::SKeyHash& h) -> std::optional<Bytes> {
          if (h == kelvo::detail::hashSKey(kSKey)) return kSKey;
          return std::nullopt;
        },
        std::move(choose));
    co_return e ? "error: " + e.message() : "ok";
  }
  static Awaitable<std::string> readN(kelvo::Stream& s, size_t n) {
    Bytes b(n);
    if (auto e = co_await kelvo::readFull(s, b)) co_return "error: " + e.message();
    co_return str(b);
  }
};

TEST_F(MSE, BothSidesAgreeAndCarryTheInitialPayloadFirst) {
  struct Case {
    uint32_t provide, choose;
    std::string out, in;
  } cases[] = {
      {3, 2, "RC4", "ok"},
      {3, 1, "PlainText", "ok"},
      {1, 1, "PlainText", "ok"},
      {2, 0, "", "error: none of the provided methods are accepted"},
      {2, 1, "", "error: selected crypto is not provided: 1"},
      {3, 3, "", "error: invalid crypto selected: 3"},
  };
  for (auto& c : cases) {
    // The trace packs both numbers: provide 3 and choose 2 show as 32.
    SCOPED_TRACE(c.provide * 10 + c.choose);
    auto p = tcpPair(io.ex());
    auto a = kelvo::detail::wrapMseConn(p.a), b = kelvo::detail::wrapMseConn(p.b);
    uint32_t choose = c.choose;
    auto in = start(incoming(b->stream(), [choose](kelvo::detail::CryptoMethod) { return kelvo::detail::CryptoMethod(choose); }));
    auto out = start(outgoing(a->stream(), c.provide, bytes("initial")));
    // The receiver's result is taken first. When it refuses, its stream has to be closed before
    // waiting for the initiator, which may still be expecting an answer.
    ASSERT_EQ(in.get(), c.in);
    if (c.in != "ok") {
      b->close();
      EXPECT_TRUE(out.get().starts_with("error: ")) << "the initiator fails when the receiver gives up";
      continue;
    }
    ASSERT_EQ(out.get(), c.out);
    // Both directions after the handshake; the receiver reads the payload first.
    auto got = start(readN(*b, 12));
    EXPECT_TRUE(wait(writeStr(*a, sv("after"))));
    EXPECT_EQ(got.get(), "initialafter");
    got = start(readN(*a, 5));
    EXPECT_TRUE(wait(writeStr(*b, sv("reply"))));
    EXPECT_EQ(got.get(), "reply");
  }
}

TEST_F(MSE, InitialPayloadLimits) {
  // The largest payload travels; one byte more is refused before anything is written.
  {
    auto p = tcpPair(io.ex());
    auto a = kelvo::detail::wrapMseConn(p.a), b = kelvo::detail::wrapMseConn(p.b);
    auto in = start(incoming(b->stream(), [](kelvo::detail::CryptoMethod) { return kelvo::detail::kRC4; }));
    // 65535 is the most that the 16-bit length field can state. The differing last byte would show
    // a payload that was cut short or shifted.
    Bytes big(65535, 'x');
    big.back() = 'y';
    ASSERT_EQ(wait(outgoing(a->stream(), 2, big)), "RC4");
    ASSERT_EQ(in.get(), "ok");
    EXPECT_EQ(wait(readN(*b, 65535)), str(big));
  }
  {
    auto p = tcpPair(io.ex());
    auto a = kelvo::detail::wrapMseConn(p.a);
    EXPECT_EQ(wait(outgoing(a->stream(), 2, Bytes(65536))), "error: initial payload is too big");
    EXPECT_EQ(wait(outgoing(a->stream(), 0, {})), "error: no crypto methods are provided");
    // Closing ends the read below. Had either refused handshake written something, that read would
    // return a byte instead of EOF.
    a->close();
    EXPECT_EQ(wait(readN(*p.b, 1)), "error: EOF") << "nothing was sent";
  }
  // An empty payload: the receiver reads the connection's bytes at once.
  {
    auto p = tcpPair(io.ex());
    auto a = kelvo::detail::wrapMseConn(p.a), b = kelvo::detail::wrapMseConn(p.b);
    auto in = start(incoming(b->stream(), [](kelvo::detail::CryptoMethod) { return kelvo::detail::kRC4; }));
    ASSERT_EQ(wait(outgoing(a->stream(), 3, {})), "RC4");
    ASSERT_EQ(in.get(), "ok");
    auto got = start(readN(*b, 3));
    EXPECT_TRUE(wait(writeStr(*a, sv("abc"))));
    EXPECT_EQ(got.get(), "abc");
  }
}

TEST_F(MSE, OutgoingAgainstAScriptedReceiver) {
  struct Case {
    size_t padB;
    uint32_t select, provide;
    std::string want;
  } cases[] = {
      {512, 2, 3, "RC4"},
      {513, 2, 3, "error: sync point is not found"},
      {0, 3, 3, "error: invalid crypto selected: 3"},
      {0, 0, 3, "error: none of the provided methods are accepted"},
      {0, 1, 2, "error: selected crypto was not provided: 1"},
      {0, 4, 3, "error: selected crypto was not provided: 4"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want + " pad " + std::to_string(c.padB));
    auto p = tcpPair(io.ex());
    auto a = kelvo::detail::wrapMseConn(p.a);
    Receiver r{c.padB, c.select};
    auto peer = start(scriptedReceiver(*p.b, r));
    EXPECT_EQ(wait(outgoing(a->stream(), c.provide, bytes("hs"))), c.want);
    // Closing first ends any read the script is still blocked in, so waiting for it cannot hang.
    a->close();
    if (c.want == "RC4") {
      EXPECT_TRUE(peer.get());
      EXPECT_EQ(str(r.initial), "hs");
      EXPECT_EQ(r.provided, 3u);
    } else {
      // The script refers to r and p, which end with this iteration, so it must finish here. Its
      // result depends on how far it got and is not checked.
      peer.wait();
    }
  }
}

TEST_F(MSE, IncomingAgainstAScriptedInitiator) {
  struct Case {
    std::string name;
    Initiator script;
    std::string want;
  } cases[] = {
      {"pad of 512", {.padA = 512}, "ok"},
      {"pad of 513", {.padA = 513}, "error: sync point is not found"},
      {"wrong SKEY hash", {.wrongHash = true, .badVC = true}, "error: invalid SKEY hash"},
      {"wrong VC", {.badVC = true}, "error: invalid VC: 0100000000000000"},
      {"nothing offered", {.provide = 0}, "error: no crypto methods are provided"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = tcpPair(io.ex());
    auto b = kelvo::detail::wrapMseConn(p.b);
    auto peer = start(scriptedInitiator(*p.a, c.script));
    EXPECT_EQ(wait(incoming(b->stream(), [](kelvo::detail::CryptoMethod) { return kelvo::detail::kRC4; })), c.want);
    // After a refusal the script may still be looking for the VC; closing ends its read and makes
    // it return false.
    b->close();
    EXPECT_EQ(peer.get(), c.want == "ok");
  }
}

// After PlainText is chosen the bytes travel as they are, while the handshake itself was
// encrypted (the scripted initiator decrypted the selection with its key).
TEST_F(MSE, PlainTextAfterAnEncryptedHandshake) {
  auto p = tcpPair(io.ex());
  auto b = kelvo::detail::wrapMseConn(p.b);
  Initiator script{.provide = 1, .initial = bytes("first")};
  auto peer = start(scriptedInitiator(*p.a, script));
  // The chooser returns the offer unchanged, which is a valid choice here because just one method
  // is offered.
  ASSERT_EQ(wait(incoming(b->stream(), [](kelvo::detail::CryptoMethod m) { return m; })), "ok");
  ASSERT_TRUE(peer.get());
  EXPECT_EQ(script.selected, 1u);
  auto got = start(readN(*b, 10));
  // Written on the raw stream without a cipher, right after "first" arrived encrypted, so the
  // receiver has to stop decrypting exactly at the end of the initial payload.
  EXPECT_TRUE(wait(writeStr(*p.a, sv("plain"))));
  EXPECT_EQ(got.get(), "firstplain");
  auto raw = start(readN(*p.a, 4));
  EXPECT_TRUE(wait(writeStr(*b, sv("back"))));
  EXPECT_EQ(raw.get(), "back");
}

// A peer that says nothing ends the handshake at the caller's deadline, as a time-out.
TEST_F(MSE, SilentPeerEndsAtTheDeadline) {
  auto p = tcpPair(io.ex());
  auto a = kelvo::detail::wrapMseConn(p.a);
  // The other end stays open in p, so the handshake is ended by the deadline and not by EOF.
  a->setDeadline(std::chrono::steady_clock::now() + 200ms);
  auto r = wait(outgoing(a->stream(), 3, {}));
  EXPECT_TRUE(r.ends_with("i/o timeout")) << r;
}

}  // namespace
