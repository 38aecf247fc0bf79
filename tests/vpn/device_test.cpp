// The WireGuard device: its primitives against OpenSSL used directly, two devices against
// each other through a relay that can replay, alter and cut their messages, and the device
// against Debian's wireguard-go in network namespaces.
#include "vpn/wg/device.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/digest.h"
#include "base/text.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "vpn/conf.h"
#include "vpn/wg/crypto.h"
#include "vpn/wgpeer.h"

namespace brindel::vpn::wg {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using testsupport::eventually;

std::string hexOf(Bytes b) { return base::hexLower(b.data(), b.size()); }
Key keyFromHex(std::string_view h) {
  std::string b;
  EXPECT_TRUE(base::unhex(h, b));
  Key k{};
  std::memcpy(k.data(), b.data(), std::min<size_t>(32, b.size()));
  return k;
}

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(hexOf(blake2s({bytesOf("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(hexOf(blake2s({bytesOf("a"), bytesOf("bc")})), hexOf(blake2s({bytesOf("abc")})));
  // X25519 of RFC 7748, section 6.1.
  Key a = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key b = keyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hexOf(publicKey(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Key s1, s2;
  ASSERT_TRUE(dh(a, publicKey(b), s1));
  ASSERT_TRUE(dh(b, publicKey(a), s2));
  EXPECT_EQ(hexOf(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);
  Key zero{};
  EXPECT_FALSE(dh(a, zero, s1)) << "a point of small order gives no secret";
  // TAI64N: the TAI64 epoch label plus the ten leap seconds of 1972, big-endian.
  EXPECT_EQ(hexOf(tai64n(0)), "400000000000000a00000000");
  EXPECT_EQ(hexOf(tai64n(1'000'000'001'000'000'005)), "400000003b9aca0b00000005");
}

// HMAC-BLAKE2s and ChaCha20-Poly1305 against OpenSSL's own HMAC and cipher, with the nonce
// laid out by hand.
TEST(Crypto, MatchesOpenSSLUsedDirectly) {
  Hash key = blake2s({bytesOf("key")});
  std::string data = "the data of the message";
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(m);
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  uint8_t want[32];
  size_t n = 0;
  ASSERT_EQ(EVP_MAC_init(c, key.data(), key.size(), params), 1);
  EVP_MAC_update(c, bytesOf(data).data(), data.size());
  EVP_MAC_final(c, want, &n, sizeof want);
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(m);
  EXPECT_EQ(hexOf(hmac(key, {bytesOf(data)})), hexOf({want, 32}));

  Key k = blake2s({bytesOf("cipher key")});
  uint64_t counter = 0x0102030405060708;
  std::string ad = "ad";
  std::vector<uint8_t> ours(data.size() + 16);
  seal(k, counter, bytesOf(data), bytesOf(ad), ours.data());
  uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> theirs(data.size() + 16);
  int len = 0;
  EVP_EncryptInit_ex(e, EVP_chacha20_poly1305(), nullptr, k.data(), nonce);
  EVP_EncryptUpdate(e, nullptr, &len, bytesOf(ad).data(), int(ad.size()));
  EVP_EncryptUpdate(e, theirs.data(), &len, bytesOf(data).data(), int(data.size()));
  EVP_EncryptFinal_ex(e, theirs.data() + data.size(), &len);
  EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, 16, theirs.data() + data.size());
  EVP_CIPHER_CTX_free(e);
  EXPECT_EQ(hexOf(ours), hexOf(theirs));

  std::vector<uint8_t> back(data.size());
  EXPECT_TRUE(open(k, counter, ours, bytesOf(ad), back.data()));
  EXPECT_EQ(std::string(back.begin(), back.end()), data);
  EXPECT_FALSE(open(k, counter + 1, ours, bytesOf(ad), back.data()));
  ours[3] ^= 1;
  EXPECT_FALSE(open(k, counter, ours, bytesOf(ad), back.data()));

  std::array<uint8_t, 24> xn{};
  xn[23] = 9;
  std::vector<uint8_t> x(16 + 16), xb(16);
  xseal(k, xn, {ours.data(), 16}, bytesOf(ad), x.data());
  EXPECT_TRUE(xopen(k, xn, x, bytesOf(ad), xb.data()));
  EXPECT_FALSE(xopen(k, xn, x, bytesOf("other"), xb.data()));
}

// A small IPv4 packet (a UDP datagram with a payload) from one address to another.
std::vector<uint8_t> ipv4(std::string_view src, std::string_view dst, std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = kelvo::IP::parse(src), d = kelvo::IP::parse(dst);
  std::copy(s->bytes().begin(), s->bytes().end(), p.begin() + 12);
  std::copy(d->bytes().begin(), d->bytes().end(), p.begin() + 16);
  std::memcpy(p.data() + 28, payload.data(), payload.size());
  return p;
}

std::string payloadOf(const std::vector<uint8_t>& p) { return p.size() > 28 ? std::string(p.begin() + 28, p.end()) : ""; }

// What a device delivered, seen from the test's thread.
struct Inbox {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  void add(std::span<const uint8_t> p) {
    std::lock_guard lk(mu);
    got.emplace_back(p.begin(), p.end());
  }
  size_t size() {
    std::lock_guard lk(mu);
    return got.size();
  }
  std::vector<uint8_t> at(size_t i) {
    std::lock_guard lk(mu);
    return got.at(i);
  }
};

// A UDP relay on 127.0.0.1 between the initiator (who sends to it) and the responder: every
// datagram is kept, and the test may send any of them again, altered.
class Relay {
 public:
  explicit Relay(uint16_t responderPort) : sock_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    responder_ = udp::endpoint(asio::ip::make_address("127.0.0.1"), responderPort);
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      udp::endpoint from;
      for (;;) {
        boost::system::error_code ec;
        size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) return;
        std::vector<uint8_t> msg(buf.begin(), buf.begin() + n);
        std::lock_guard lk(mu_);
        if (from == responder_) {
          sock_.send_to(asio::buffer(msg), initiator_, 0, ec);
        } else {
          initiator_ = from;
          toResponder_.push_back(msg);
          if (!holdToResponder_) sock_.send_to(asio::buffer(msg), responder_, 0, ec);
        }
      }
    });
  }
  ~Relay() {
    boost::system::error_code ec;
    sock_.shutdown(udp::socket::shutdown_both, ec);
    sock_.close(ec);
    thread_.join();
  }
  uint16_t port() const { return sock_.local_endpoint().port(); }
  // The messages the initiator sent, in order.
  std::vector<std::vector<uint8_t>> sent() {
    std::lock_guard lk(mu_);
    return toResponder_;
  }
  void toResponder(const std::vector<uint8_t>& msg) {
    std::lock_guard lk(mu_);
    boost::system::error_code ec;
    sock_.send_to(asio::buffer(msg), responder_, 0, ec);
  }

 private:
  asio::io_context io_;
  udp::socket sock_;
  udp::endpoint responder_, initiator_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> toResponder_;
  bool holdToResponder_ = false;
  std::thread thread_;
};

std::string hexKey(const std::string& b64) { return *keyHex(b64); }

struct Pair : ::testing::Test {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  base::FakeClock clockA, clockB;
  Inbox inA, inB;
  std::pair<std::string, std::string> keyA = newKey(), keyB = newKey();
  std::string psk = newKey().first;
  std::shared_ptr<Device> a, b;
  std::unique_ptr<Relay> relay;

  void SetUp() override {
    a = Device::make({io.get_executor(), &clockA, 1420, [this](auto p) { inA.add(p); }});
    b = Device::make({io.get_executor(), &clockB, 1420, [this](auto p) { inB.add(p); }});
    ASSERT_TRUE(b->set("private_key=" + hexKey(keyB.first) + "\nlisten_port=0\npublic_key=" + hexKey(keyA.second) +
                       "\npreshared_key=" + hexKey(psk) + "\nallowed_ip=10.0.0.2/32\n"));
    ASSERT_TRUE(b->up());
    relay = std::make_unique<Relay>(b->port());
    ASSERT_TRUE(a->set("private_key=" + hexKey(keyA.first) + "\npublic_key=" + hexKey(keyB.second) +
                       "\npreshared_key=" + hexKey(psk) + "\nendpoint=127.0.0.1:" + std::to_string(relay->port()) +
                       "\nallowed_ip=0.0.0.0/0\n"));
    ASSERT_TRUE(a->up());
  }
  void TearDown() override {
    a->close();
    b->close();
    relay.reset();
    work.reset();
    io.stop();
    runner.join();
  }
  // The last message of a type the initiator sent.
  std::vector<uint8_t> lastSent(uint8_t type) {
    auto all = relay->sent();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (!it->empty() && (*it)[0] == type) return *it;
    return {};
  }
};

TEST_F(Pair, HandshakeAndDataBothWays) {
  a->write(ipv4("10.0.0.2", "10.0.0.1", "hello"));
  ASSERT_TRUE(eventually([&] { return inB.size() == 1; }));
  EXPECT_EQ(payloadOf(inB.at(0)), "hello");
  EXPECT_EQ(inB.at(0).size(), 33u) << "the padding is cut by the IP length";
  b->write(ipv4("10.0.0.1", "10.0.0.2", "world"));
  ASSERT_TRUE(eventually([&] { return inA.size() == 1; }));
  EXPECT_EQ(payloadOf(inA.at(0)), "world");

  auto ga = a->get(), gb = b->get();
  ASSERT_TRUE(ga && gb);
  EXPECT_NE(ga->find("last_handshake_time_sec=1700000000\n"), std::string::npos) << *ga;
  EXPECT_NE(gb->find("endpoint=127.0.0.1:" + std::to_string(relay->port())), std::string::npos) << *gb;
  for (auto* g : {&*ga, &*gb}) {
    EXPECT_EQ(g->find(hexKey(keyA.first)), std::string::npos);
    EXPECT_EQ(g->find(hexKey(keyB.first)), std::string::npos);
    EXPECT_EQ(g->find(hexKey(psk)), std::string::npos);
  }
  // What one sent, the other received: the handshake and every transport message.
  auto num = [](const std::string& g, const std::string& k) {
    auto at = g.find(k + "=");
    return std::stoull(g.substr(at + k.size() + 1));
  };
  ASSERT_TRUE(eventually([&] {
    auto x = a->get(), y = b->get();
    return num(*x, "tx_bytes") == num(*y, "rx_bytes") && num(*y, "tx_bytes") == num(*x, "rx_bytes");
  }));
}

TEST_F(Pair, ReplayedAlteredCutAndDisallowedAreDroppedAndCounted) {
  a->write(ipv4("10.0.0.2", "10.0.0.1", "one"));
  ASSERT_TRUE(eventually([&] { return inB.size() == 1; }));
  a->write(ipv4("10.0.0.2", "10.0.0.1", "two"));
  ASSERT_TRUE(eventually([&] { return inB.size() == 2; }));
  auto data = lastSent(4);
  auto init = lastSent(1);
  ASSERT_FALSE(data.empty());
  ASSERT_FALSE(init.empty());

  relay->toResponder(data);  // replayed
  auto altered = data;
  altered[8] += 100;  // a counter not seen yet, so that the tag is what fails
  altered[20] ^= 0x40;
  relay->toResponder(altered);
  relay->toResponder({data.begin(), data.begin() + 31});  // shorter than any transport message
  auto badType = data;
  badType[0] = 9;
  relay->toResponder(badType);
  auto initAltered = init;
  initAltered[50] ^= 1;  // mac1 no longer holds
  relay->toResponder(initAltered);
  relay->toResponder(init);  // an old time stamp
  a->write(ipv4("10.0.0.9", "10.0.0.1", "not from an allowed source"));
  ASSERT_TRUE(eventually([&] {
    auto d = b->drops();
    return d.replayed == 2 && d.unauthenticated == 2 && d.malformed == 2 && d.disallowed == 1;
  })) << b->drops().replayed << " " << b->drops().unauthenticated << " " << b->drops().malformed << " "
      << b->drops().disallowed;
  // Still working, and nothing of the above was delivered.
  a->write(ipv4("10.0.0.2", "10.0.0.1", "three"));
  ASSERT_TRUE(eventually([&] { return inB.size() == 3; }));
  EXPECT_EQ(payloadOf(inB.at(2)), "three");
}

TEST_F(Pair, UnderLoadTheResponderAsksForACookieFirst) {
  b->setUnderLoad(true);
  a->write(ipv4("10.0.0.2", "10.0.0.1", "after the cookie"));
  ASSERT_TRUE(eventually([&] { return b->drops().unauthenticated >= 1; }));
  EXPECT_EQ(inB.size(), 0u);
  // The cookie came back; the retransmission, five seconds on, carries mac2 of it and is
  // answered.
  ASSERT_TRUE(eventually([&] { return a->get()->find("rx_bytes=64\n") != std::string::npos; })) << *a->get();
  clockA.advance(std::chrono::seconds(6));
  ASSERT_TRUE(eventually([&] { return inB.size() == 1; }));
  EXPECT_EQ(payloadOf(inB.at(0)), "after the cookie");
}

TEST_F(Pair, AFloodOfHandshakesPutsTheResponderUnderLoad) {
  a->write(ipv4("10.0.0.2", "10.0.0.1", "first"));
  ASSERT_TRUE(eventually([&] { return inB.size() == 1; }));
  auto init = lastSent(1);
  for (int i = 0; i < 70; i++) relay->toResponder(init);
  // Within the second, 63 more are read (and refused for their old time stamp); the rest
  // only earn cookies, which the initiator, no longer waiting, drops.
  ASSERT_TRUE(eventually([&] { return b->drops().replayed + b->drops().unauthenticated == 70; }));
  EXPECT_GE(b->drops().unauthenticated, 1u);
  ASSERT_TRUE(eventually([&] { return a->drops().unauthenticated == b->drops().unauthenticated; }));
}

TEST_F(Pair, RekeysAfterTwoMinutesAndKeepsDelivering) {
  a->write(ipv4("10.0.0.2", "10.0.0.1", "first"));
  ASSERT_TRUE(eventually([&] { return inB.size() == 1; }));
  size_t inits = 0;
  for (auto& m : relay->sent()) inits += m[0] == 1;
  EXPECT_EQ(inits, 1u);
  // The line made quiet first: b's keepalive, ten seconds on, reaches a, so that no timer of a
  // falls due on the way to two minutes. A clock's advance fires each timer at its own time,
  // but the devices handle them later on their own thread, at whatever time the clock shows
  // by then: timers met on the way would make initiations the test cannot count.
  auto num = [](const std::string& g, const std::string& k) {
    auto at = g.find(k + "=");
    return std::stoull(g.substr(at + k.size() + 1));
  };
  clockB.advance(std::chrono::seconds(10));
  ASSERT_TRUE(eventually([&] { return num(*a->get(), "rx_bytes") == num(*b->get(), "tx_bytes"); }));
  clockB.advance(std::chrono::seconds(111));
  clockA.advance(std::chrono::seconds(121));
  a->write(ipv4("10.0.0.2", "10.0.0.1", "second"));
  ASSERT_TRUE(eventually([&] {
    size_t n = 0;
    for (auto& m : relay->sent()) n += m[0] == 1;
    return n == 2;
  })) << [&] {
    std::string kinds;
    for (auto& m : relay->sent()) kinds += std::to_string(m[0]) + " ";
    return kinds;
  }();
  ASSERT_TRUE(eventually([&] { return a->get()->find("last_handshake_time_sec=1700000121") != std::string::npos; }));
  a->write(ipv4("10.0.0.2", "10.0.0.1", "third"));
  ASSERT_TRUE(eventually([&] { return inB.size() == 3; }));
  EXPECT_EQ(payloadOf(inB.at(2)), "third");
}

TEST(DeviceConfig, ErrorsNameTheKeyNeverItsValue) {
  asio::io_context io;
  auto d = Device::make({io.get_executor(), nullptr, 1420, nullptr});
  std::string secret(63, 'a');
  for (std::string line : std::vector<std::string>{"private_key=" + secret, "public_key=" + secret + "g", "listen_port=70000", "bogus=1",
                           "allowed_ip=10.0.0.0/40"}) {
    auto r = d->set(line + "\n");
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(d->up()) << "no private key";
}

// ---- against wireguard-go ----

using vpntest::WireguardGo;

// An ICMP echo request from 10.66.0.2 to 10.66.0.1 with its checksum.
std::vector<uint8_t> ping(uint16_t seq) {
  std::vector<uint8_t> p(28 + 8);
  p[0] = 0x45;
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 1;
  uint8_t src[4] = {10, 66, 0, 2}, dst[4] = {10, 66, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  auto sum = [&](size_t from, size_t to) {
    uint32_t s = 0;
    for (size_t i = from; i < to; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return uint16_t(~s);
  };
  uint16_t h = sum(0, 20);
  p[10] = uint8_t(h >> 8), p[11] = uint8_t(h);
  p[20] = 8;
  p[26] = uint8_t(seq >> 8), p[27] = uint8_t(seq);
  std::memcpy(&p[28], "brindel!", 8);
  uint16_t c = sum(20, p.size());
  p[22] = uint8_t(c >> 8), p[23] = uint8_t(c);
  return p;
}

TEST(Interop, WireguardGoAnswersOurHandshakeAndCarriesData) {
  WireguardGo peer;
  if (!peer.start()) GTEST_SKIP() << peer.why;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  Inbox in;
  base::FakeClock clock(std::chrono::system_clock::now());
  std::shared_ptr<Device> dev;
  std::thread runner = peer.lan.thread(WireguardGo::kClient, [&] { io.run(); });
  // A failed assertion returns early: the device's thread still ends and is joined.
  struct Ender {
    std::shared_ptr<Device>& dev;
    asio::executor_work_guard<asio::io_context::executor_type>& work;
    asio::io_context& io;
    std::thread& runner;
    ~Ender() {
      if (dev) dev->close();
      work.reset();
      io.stop();
      if (runner.joinable()) runner.join();
    }
  } ender{dev, work, io, runner};
  peer.lan.in(WireguardGo::kClient, [&] {
    dev = Device::make({io.get_executor(), &clock, 1420, [&](auto p) { in.add(p); }});
    ASSERT_TRUE(dev->set("private_key=" + hexKey(peer.clientKey.first) + "\npublic_key=" +
                         hexKey(peer.serverKey.second) + "\nendpoint=" + peer.lan.ip(WireguardGo::kVpn) +
                         ":51820\npersistent_keepalive_interval=25\nallowed_ip=10.66.0.0/24\n"));
    ASSERT_TRUE(dev->up());
  });
  auto clientPub = peer.clientKey.second;
  ASSERT_TRUE(eventually([&] {
    auto hs = peer.show("latest-handshakes");
    return hs.find(clientPub) != std::string::npos && hs.find(clientPub + "\t0") == std::string::npos;
  })) << peer.show("latest-handshakes");

  // Pings answered by the peer's own stack behind its tunnel address.
  for (uint16_t seq = 1; seq <= 3; seq++) dev->write(ping(seq));
  ASSERT_TRUE(eventually([&] { return in.size() >= 3; })) << peer.show("transfer");
  auto reply = in.at(0);
  EXPECT_EQ(reply[9], 1);
  EXPECT_EQ(reply[20], 0) << "an echo reply";
  EXPECT_EQ(kelvo::IP::fromBytes({reply.data() + 12, 4}).string(), "10.66.0.1");

  // A rekey two minutes on on our clock: a second handshake, answered.
  auto num = [](const std::string& g, const std::string& k) {
    auto at = g.find(k + "=");
    return std::stoull(g.substr(at + k.size() + 1));
  };
  auto first = num(*dev->get(), "last_handshake_time_sec");
  // wireguard-go takes one initiation per peer every 20 ms of its own clock and drops the rest
  // uncounted; our clock's two minutes pass at once, so the real one is let pass that gap first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  clock.advance(std::chrono::seconds(121));
  dev->write(ping(4));
  ASSERT_TRUE(eventually([&] { return num(*dev->get(), "last_handshake_time_sec") >= first + 121; }));
  dev->write(ping(5));
  ASSERT_TRUE(eventually([&] { return in.size() >= 5; }));

  // wg's transfer counts match ours once the line is quiet.
  ASSERT_TRUE(eventually([&] {
    auto ours = *dev->get();
    auto t = base::fields(peer.show("transfer"));  // key, received, sent
    return t.size() == 3 && std::stoull(t[1]) == num(ours, "tx_bytes") && std::stoull(t[2]) == num(ours, "rx_bytes");
  })) << *dev->get() << peer.show("transfer");
}

}  // namespace
}  // namespace brindel::vpn::wg
