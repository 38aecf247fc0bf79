// The tunnel: start from a configuration, the six network operations through the stack,
// status and close; against wireguard-go in network namespaces, and alone for what needs no
// server.
#include "vpn/stack.h"
#include "vpn/tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "kelvo/announcer.h"
#include "kelvo/logger.h"
#include "kelvo/trackermanager.h"
#include "support/eventually.h"
#include "vpn/wg/device.h"
#include "vpn/wgpeer.h"

extern "C" {
#include "lwip/tcpip.h"
}

namespace brindel::vpn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelvo::Addr;
using testsupport::eventually;
using vpntest::WireguardGo;

template <class T>
T wait(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
  return f.get();
}

// The rig's RPS masks, as sysfs reads them: groups of 32 CPUs, the highest first and unpadded,
// the lower ones eight digits each.
TEST(WireguardGoRig, CpuMasks) {
  const struct {
    std::vector<int> cpus;
    const char* mask;
  } cases[] = {
      {{}, "0"},
      {{0}, "1"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, "7fff"},
      {{10, 11, 12, 13, 14}, "7c00"},
      {{31}, "80000000"},
      {{32}, "1,00000000"},
      {{1, 33, 70}, "40,00000002,00000002"},
  };
  for (const auto& c : cases) EXPECT_EQ(WireguardGo::cpuMask(c.cpus), c.mask) << c.mask;
}

kelvo::Result<kelvo::StreamPtr> dialSync(Tunnel& t, const base::Context& ctx, std::string network,
                                        std::string address) {
  std::promise<kelvo::Result<kelvo::StreamPtr>> p;
  auto f = p.get_future();
  t.dial(ctx, network, address, [&p](kelvo::Result<kelvo::StreamPtr> r) { p.set_value(std::move(r)); });
  return wait(f);
}

kelvo::Result<std::vector<IP>> lookupSync(Tunnel& t, const base::Context& ctx, std::string host) {
  std::promise<kelvo::Result<std::vector<IP>>> p;
  auto f = p.get_future();
  t.lookupIPAddr(ctx, host, [&p](kelvo::Result<std::vector<IP>> r) { p.set_value(std::move(r)); });
  return wait(f);
}

kelvo::Result<kelvo::UDPAddr> resolveSync(Tunnel& t, std::string network, std::string address) {
  std::promise<kelvo::Result<kelvo::UDPAddr>> p;
  auto f = p.get_future();
  t.resolveUDPAddr(network, address, [&p](kelvo::Result<kelvo::UDPAddr> r) { p.set_value(std::move(r)); });
  return wait(f);
}

std::pair<kelvo::ErrorCode, size_t> io(std::function<void(kelvo::IOHandler)> op) {
  std::promise<std::pair<kelvo::ErrorCode, size_t>> p;
  auto f = p.get_future();
  op([&p](kelvo::ErrorCode ec, size_t n) { p.set_value({ec, n}); });
  return wait(f);
}

// Reads until n bytes came or the stream fails.
std::string readN(kelvo::Stream& s, size_t n) {
  std::string got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < n) {
    auto [ec, k] = io([&](kelvo::IOHandler h) { s.asyncReadSome(buf, std::move(h)); });
    if (ec) break;
    got.append(reinterpret_cast<char*>(buf.data()), k);
  }
  return got;
}

void writeAll(kelvo::Stream& s, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    auto [ec, k] = io([&](kelvo::IOHandler h) {
      s.asyncWriteSome({reinterpret_cast<const uint8_t*>(text.data()) + done, text.size() - done}, std::move(h));
    });
    ASSERT_FALSE(ec) << ec.message();
    done += k;
  }
}

uint64_t transferOf(const std::string& wgShow, int column) {
  auto f = base::fields(wgShow);
  return f.size() == 3 ? std::stoull(f[column]) : 0;
}

struct TunnelFixture : ::testing::Test {
  WireguardGo peer;
  std::shared_ptr<Tunnel> t;

  void SetUp() override {
    if (!peer.start()) GTEST_SKIP() << peer.why;
    ASSERT_TRUE(peer.startServices()) << peer.why;
  }
  void TearDown() override {
    if (t) peer.lan.in(WireguardGo::kClient, [&] { t->close(); });
    t.reset();
  }
  // Starts our tunnel from the test's configuration file, in "client".
  void startTunnel(const std::string& dnsLine = "DNS = 10.66.0.1\n") {
    auto c = parseConf(peer.confFile(dnsLine));
    ASSERT_TRUE(c) << c.error().message();
    auto r = peer.lan.in(WireguardGo::kClient, [&] { return start(base::background(), *c); });
    ASSERT_TRUE(r) << r.error().message();
    t = *r;
  }
};

TEST_F(TunnelFixture, DialLookupListenAndStatusThroughWireguardGo) {
  startTunnel();
  EXPECT_EQ(t->server, peer.endpoint());
  // Our handshake, answered at once: the persistent keepalive starts it.
  std::string ourKey = peer.clientKey.second;
  ASSERT_TRUE(eventually(
      [&] {
        auto hs = peer.show("latest-handshakes");
        return hs.find(ourKey) != std::string::npos && hs.find(ourKey + "\t0\n") == std::string::npos;
      },
      5s))
      << peer.show("latest-handshakes");

  // TCP: echoed by socat behind the server.
  auto c = dialSync(*t, base::background(), "tcp", "10.66.0.1:7");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->remoteAddr().string(), "10.66.0.1:7");
  EXPECT_EQ((*c)->localAddr().ip.string(), "10.66.0.2");
  std::string text(200000, 'x');
  for (size_t i = 0; i < text.size(); i++) text[i] = char('a' + i % 26);
  std::thread writer([&] { writeAll(**c, text); });
  EXPECT_EQ(readN(**c, text.size()), text);
  writer.join();
  // A reader that falls behind while the peer sends ahead of it: every byte, in order.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7 % 251);
  std::thread bigWriter([&] { writeAll(**c, big); });
  EXPECT_TRUE(readN(**c, big.size()) == big);
  bigWriter.join();
  (*c)->close();

  // A name through the tunnel's name server, and a dial by name.
  auto ips = lookupSync(*t, base::background(), "tracker.test");
  ASSERT_TRUE(ips) << ips.error().message();
  ASSERT_EQ(ips->size(), 1u);
  EXPECT_EQ(ips->at(0).string(), "10.66.0.1");
  auto byName = dialSync(*t, base::background(), "tcp", "tracker.test:7");
  ASSERT_TRUE(byName) << byName.error().message();
  (*byName)->close();
  auto missing = lookupSync(*t, base::background(), "nowhere.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lookup nowhere.test on 10.66.0.1:53: no such host");

  // ResolveUDPAddr: IPv4 for "udp4", and none when there are only IPv6 answers.
  auto r4 = resolveSync(*t, "udp4", "tracker.test:6969");
  ASSERT_TRUE(r4) << r4.error().message();
  EXPECT_EQ(r4->string(), "10.66.0.1:6969");
  auto v6 = resolveSync(*t, "udp", "v6only.test:1");
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(v6->string(), "[fd00::7]:1");
  auto none = resolveSync(*t, "udp4", "v6only.test:1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "v6only.test: no address");

  // UDP: echoed.
  auto u = t->listenPacket("udp4", ":x");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ((*u)->localAddr().ip.string(), "10.66.0.2");
  EXPECT_NE((*u)->localAddr().port, 0);
  std::string ping = "udp ping";
  auto sent = io([&](kelvo::IOHandler h) {
    (*u)->asyncSendTo({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()}, Addr{IP::v4(10, 66, 0, 1), 7},
                      std::move(h));
  });
  ASSERT_FALSE(sent.first);
  std::vector<uint8_t> buf(100);
  std::promise<std::pair<size_t, Addr>> got;
  auto gf = got.get_future();
  (*u)->asyncReceiveFrom(buf, [&](kelvo::ErrorCode, size_t n, Addr from) { got.set_value({n, from}); });
  auto [n, from] = wait(gf);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(n)), ping);
  EXPECT_EQ(from.string(), "10.66.0.1:7");
  (*u)->close();

  // A listener on our own address, reached from behind the server; the IP argument is ignored.
  auto l = t->listenTCP("192.0.2.1", 0);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ((*l)->addr().ip.string(), "10.66.0.2");
  std::promise<kelvo::StreamPtr> acc;
  auto af = acc.get_future();
  (*l)->asyncAccept([&](kelvo::ErrorCode, kelvo::StreamPtr s) { acc.set_value(s); });
  std::thread client([&] {
    testsupport::runIn(peer.lan.ns(WireguardGo::kVpn),
                       {"sh", "-c", "echo inbound | socat - TCP:10.66.0.2:" + std::to_string((*l)->addr().port)});
  });
  auto in = wait(af);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->remoteAddr().ip.string(), "10.66.0.1");
  EXPECT_EQ(readN(*in, 8), "inbound\n");
  client.join();
  in->close();
  (*l)->close();

  // Status against wg's own counts, once the line is quiet.
  ASSERT_TRUE(eventually([&] {
    auto s = t->status();
    auto tr = peer.show("transfer");
    return s.lastHandshake && transferOf(tr, 1) == s.txBytes && transferOf(tr, 2) == s.rxBytes;
  })) << peer.show("transfer") << " ours " << t->status().rxBytes << "/" << t->status().txBytes;
  auto s = t->status();
  EXPECT_LT(std::chrono::abs(*s.lastHandshake - std::chrono::system_clock::now()), 5min);
}

// What the reader got when it read in turn with the sizes of the pattern until n bytes came,
// the stream failed or a read waited 20 s (then the stream is closed, which ends that read).
std::string readInSizes(kelvo::Stream& s, size_t n, const std::vector<size_t>& sizes) {
  std::string got;
  std::vector<uint8_t> buf(*std::max_element(sizes.begin(), sizes.end()));
  for (size_t i = 0; got.size() < n; i++) {
    auto p = std::make_shared<std::promise<std::pair<kelvo::ErrorCode, size_t>>>();
    auto f = p->get_future();
    s.asyncReadSome({buf.data(), std::min(sizes[i % sizes.size()], n - got.size())},
                    [p](kelvo::ErrorCode ec, size_t k) { p->set_value({ec, k}); });
    if (f.wait_for(20s) != std::future_status::ready) {
      s.close();
      f.wait();
      ADD_FAILURE() << "a read waited 20 s after " << got.size() << " bytes";
      break;
    }
    auto [ec, k] = f.get();
    if (ec) break;
    got.append(reinterpret_cast<char*>(buf.data()), k);
  }
  return got;
}

// 3 MiB written and echoed back while the reader takes it in small pieces: the engine reads a
// message's head (up to 17 bytes) and then its block (16 KiB) straight into place.
TEST_F(TunnelFixture, AnEchoReadInSmallPiecesComesBackWhole) {
  startTunnel();
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 13 % 251);
  const std::vector<std::vector<size_t>> patterns = {{1000}, {4, 1, 12, 16384}, {17, 16384}};
  for (auto& sizes : patterns) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    auto c = dialSync(*t, base::background(), "tcp", "10.66.0.1:7");
    ASSERT_TRUE(c) << c.error().message();
    if (&sizes == &patterns.front()) {
      // The server sees our window scale and a window past lwIP's built-in 64 KiB.
      std::string ss;
      const std::string ours = "10.66.0.2:" + std::to_string((*c)->localAddr().port);
      EXPECT_TRUE(eventually([&] {
        testsupport::runIn(peer.lan.ns(WireguardGo::kVpn), {"ss", "-Htin", "dst", ours}, &ss);
        return ss.find("snd_wnd:524288") != std::string::npos;
      })) << ss;
      EXPECT_NE(ss.find("wscale:5,"), std::string::npos) << ss;
    }
    std::thread writer([&] { writeAll(**c, big); });
    const std::string back = readInSizes(**c, big.size(), sizes);
    EXPECT_EQ(back.size(), big.size());
    EXPECT_TRUE(back == big.substr(0, back.size()));
    (*c)->close();
    writer.join();
  }
}

// A download over a link that drops: the VPN server's side of the LAN passes 200 Mbit/s with a
// queue of 48 KB, which the sender's bursts overflow. What the engine reads (a message's head,
// then its block) arrives whole and in order: segments after a loss wait out of order, the
// retransmission fills the gap, and a read waiting through a run is served at its end.
TEST_F(TunnelFixture, ADownloadOverALossyLinkArrivesWhole) {
  startTunnel();
  std::string data(2 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 13 % 251);
  std::ofstream(peer.dir / "source.bin", std::ios::binary) << data;
  const std::string vpnNs = peer.lan.ns(WireguardGo::kVpn), link = "v" + std::to_string(WireguardGo::kVpn);
  std::string tcOut;
  if (testsupport::runIn(vpnNs, {"tc", "qdisc", "add", "dev", link, "root", "tbf", "rate", "200mbit", "burst", "16kb",
                                 "limit", "48kb"},
                         &tcOut) != 0)
    GTEST_SKIP() << "needs tc's token bucket: " << tcOut;
  testsupport::Child source(vpnNs,
                            {"socat", "-u", "OPEN:" + (peer.dir / "source.bin").string(),
                             "TCP-LISTEN:5003,bind=10.66.0.1,reuseaddr"},
                            peer.dir / "source.log");
  ASSERT_TRUE(eventually([&] {
    std::string out;
    testsupport::runIn(vpnNs, {"ss", "-Hlnt"}, &out);
    return out.find("10.66.0.1:5003 ") != std::string::npos;
  }));
  auto c = dialSync(*t, base::background(), "tcp", "10.66.0.1:5003");
  ASSERT_TRUE(c) << c.error().message();
  const std::string got = readInSizes(**c, data.size(), {17, 16384});
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data.substr(0, got.size())) << "the bytes differ";
  (*c)->close();
  std::string stats;
  testsupport::runIn(vpnNs, {"tc", "-s", "qdisc", "show", "dev", link}, &stats);
  EXPECT_EQ(stats.find("(dropped 0,"), std::string::npos) << "the link dropped nothing: " << stats;
}

// The last thing we sent lost on the way, with nothing sent after it (the engine's requests
// before it waits for their blocks): it goes again within a fraction of a second, long before
// lwIP's retransmission timer, which counts in ticks of 500 ms and held a download 1.0-1.4 s.
TEST_F(TunnelFixture, ALostTailOfWhatWeSentGoesAgainWithinAFractionOfASecond) {
  startTunnel();
  auto c = dialSync(*t, base::background(), "tcp", "10.66.0.1:7");
  ASSERT_TRUE(c) << c.error().message();
  writeAll(**c, "warm");
  ASSERT_EQ(readN(**c, 4), "warm");
  // The VPN server's host drops the next datagram from us larger than an acknowledgement: our
  // 300 bytes, encrypted (acknowledgements, padded, stay under 200 bytes).
  const std::string vpnNs = peer.lan.ns(WireguardGo::kVpn);
  std::string out;
  if (testsupport::runIn(vpnNs, {"nft", "add table inet lossonce; add chain inet lossonce in { type filter hook "
                                        "input priority -10; }; add rule inet lossonce in udp dport " +
                                            std::to_string(WireguardGo::kPort) +
                                            " ip length > 250 quota until 600 bytes counter drop"},
                         &out) != 0)
    GTEST_SKIP() << "needs nft: " << out;
  const std::string text(300, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  writeAll(**c, text);
  EXPECT_EQ(readN(**c, text.size()), text);
  const auto took = std::chrono::steady_clock::now() - t0;
  testsupport::runIn(vpnNs, {"nft", "list chain inet lossonce in"}, &out);
  EXPECT_NE(out.find("counter packets 1 "), std::string::npos) << "one datagram dropped: " << out;
  EXPECT_LT(took, std::chrono::milliseconds(1200)) << "the lost segment waited for lwIP's own timer (2.7 s here)";
  (*c)->close();
}

TEST_F(TunnelFixture, ThePeerRestartedReachesUsAsInitiator) {
  startTunnel();
  auto c = dialSync(*t, base::background(), "tcp", "10.66.0.1:7");
  ASSERT_TRUE(c) << c.error().message();
  (*c)->close();
  auto l = t->listenTCP("", 7000);
  ASSERT_TRUE(l) << l.error().message();
  uint16_t ourPort = t->device()->port();
  peer.stop();
  ASSERT_TRUE(peer.start()) << peer.why;
  ASSERT_TRUE(peer.run({"wg", "set", peer.iface, "peer", peer.clientKey.second, "endpoint",
                        peer.lan.ip(WireguardGo::kClient) + ":" + std::to_string(ourPort)}));
  // The server starts the handshake for its connection; our responder answers.
  std::promise<kelvo::StreamPtr> acc;
  auto af = acc.get_future();
  (*l)->asyncAccept([&](kelvo::ErrorCode, kelvo::StreamPtr s) { acc.set_value(s); });
  std::thread client([&] {
    testsupport::runIn(peer.lan.ns(WireguardGo::kVpn),
                       {"sh", "-c", "echo again | socat - TCP:10.66.0.2:7000,connect-timeout=30"});
  });
  auto in = wait(af);
  client.join();
  ASSERT_TRUE(in);
  EXPECT_EQ(readN(*in, 6), "again\n");
  in->close();
  (*l)->close();
}

TEST_F(TunnelFixture, CloseEndsADialAndALookupUnderWay) {
  startTunnel("DNS = 10.66.0.9\n");  // a name server that never answers
  std::promise<kelvo::Result<kelvo::StreamPtr>> dialled;
  std::promise<kelvo::Result<std::vector<IP>>> looked;
  auto df = dialled.get_future();
  auto lf = looked.get_future();
  t->dial(base::background(), "tcp", "10.66.0.99:80", [&](auto r) { dialled.set_value(std::move(r)); });
  t->lookupIPAddr(base::background(), "tracker.test", [&](auto r) { looked.set_value(std::move(r)); });
  // The literal needs no name server.
  auto lit = lookupSync(*t, base::background(), "192.0.2.7");
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->at(0).string(), "192.0.2.7");
  EXPECT_EQ(df.wait_for(0s), std::future_status::timeout);
  auto threads = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}); };
  // The system's executor, where completions after the close go, has threads of its own.
  std::promise<void> warm;
  boost::asio::post(boost::asio::system_executor(), [&] { warm.set_value(); });
  warm.get_future().wait();
  auto before = threads();
  peer.lan.in(WireguardGo::kClient, [&] { t->close(); });
  // A joined thread leaves /proc/self/task a moment after the join returns.
  EXPECT_TRUE(eventually([&] { return threads() <= before - 1; }))
      << "the tunnel's thread ended with it: " << threads() << " threads, " << before << " before";
  auto d = wait(df);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message().rfind("dial tcp 10.66.0.99:80: ", 0), 0u) << d.error().message();
  EXPECT_FALSE(wait(lf));
  // Everything later fails at once.
  EXPECT_FALSE(t->listenUDP());
  EXPECT_FALSE(dialSync(*t, base::background(), "tcp", "10.66.0.1:7"));
}

TEST_F(TunnelFixture, KelvoAnnouncesToOpentrackerThroughTheTunnel) {
  using namespace kelvo;
  startTunnel();
  struct Runner {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~Runner() {
      work.reset();
      thread.join();
    }
  } ex;
  TrackerManager tm(ex.io.get_executor(), nullptr, 10s, false, t->net());
  detail::AnnounceTorrent me;
  me.infoHash.fill(0x5a);
  std::string id = "-KV0001-tunneltest01";
  std::copy(id.begin(), id.end(), me.peerID.begin());
  me.port = 6881;
  me.bytesLeft = 100;
  for (std::string url : {"http://tracker.test:6969/announce", "udp://tracker.test:6969/announce"}) {
    SCOPED_TRACE(url);
    auto trk = tm.get(url, 10s, "Kelvo/test", 1 << 20);
    ASSERT_TRUE(trk) << trk.error().message();
    auto a = kelvo::PeriodicalAnnouncer::makeNew(
        ex.io.get_executor(), *trk, 50, 60s, [me] { return me; }, std::make_shared<Signal>(),
        [](std::vector<kelvo::TCPAddr>) {}, makeLogger("torrent vpn"));
    a->run();
    bool working = eventually([&] { return a->statsWait().status == kelvo::AnnouncerStatus::Working; });
    auto st = a->statsWait();
    a->closeWait();
    ASSERT_TRUE(working) << (st.error ? st.error->message : "");
  }
  tm.close();
}

// ---- without a server ----

struct Alone : ::testing::Test {
  std::pair<std::string, std::string> ours = newKey(), theirs = newKey();
  Conf conf(std::string address, std::string endpoint = "127.0.0.1:9") {
    auto c = parseConf("[Interface]\nPrivateKey = " + ours.first + "\nAddress = " + address +
                       "\n[Peer]\nPublicKey = " + theirs.second + "\nEndpoint = " + endpoint + "\n");
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
};

// UDP-Lite never reaches the stack: lwIP's check of its partial checksum asserts on a coverage
// past 32 KiB, which a packet from behind the VPN's server chooses. Nor does an IPv6 packet
// whose extension headers are not whole within its length: lwIP reads a header's length
// before it looks whether the header is there.
TEST(StackInput, PacketsLwipWouldMisreadAreDroppedBeforeTheStack) {
  auto v4 = [](uint8_t proto) {
    std::vector<uint8_t> p(28, 0);
    p[0] = 0x45;
    p[9] = proto;
    return p;
  };
  // An IPv6 header, then extension headers as (type, bytes), then the transport's number.
  auto v6 = [](std::vector<std::pair<uint8_t, size_t>> ext, uint8_t last) {
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x60;
    p[6] = ext.empty() ? last : ext[0].first;
    for (size_t i = 0; i < ext.size(); ++i) {
      const size_t at = p.size();
      p.resize(at + ext[i].second, 0);
      p[at] = i + 1 < ext.size() ? ext[i + 1].first : last;
      if (ext[i].first != 44) p[at + 1] = uint8_t(ext[i].second / 8 - 1);
    }
    p.resize(p.size() + 8, 0);
    p[4] = uint8_t((p.size() - 40) >> 8);
    p[5] = uint8_t(p.size() - 40);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool reaches;
  };
  auto truncated = v6({{0, 16}}, 136);
  truncated.resize(44);
  auto bare = v6({{0, 8}}, 17);  // a fixed header naming a hop-by-hop header, and no more
  bare.resize(40);
  bare[4] = bare[5] = 0;
  auto shortLength = v6({{60, 16}}, 17);  // the payload length ends inside the options
  shortLength[4] = 0;
  shortLength[5] = 8;
  auto longLength = v6({{60, 16}}, 17);  // a longer length: lwIP's own check drops it
  longLength[5] += 8;
  const Case cases[] = {
      {"IPv4 UDP-Lite", v4(136), false},
      {"IPv4 UDP", v4(17), true},
      {"IPv4 TCP", v4(6), true},
      {"IPv6 UDP-Lite", v6({}, 136), false},
      {"IPv6 UDP", v6({}, 17), true},
      {"IPv6 hop-by-hop, routing, fragment, then UDP-Lite", v6({{0, 8}, {43, 24}, {44, 8}}, 136), false},
      {"IPv6 hop-by-hop, routing, fragment, then TCP", v6({{0, 8}, {43, 24}, {44, 8}}, 6), true},
      {"IPv6 destination options, then UDP", v6({{60, 16}}, 17), true},
      {"IPv6 cut inside its extension header", truncated, false},
      {"IPv6 ending where its extension header should begin", bare, false},
      {"IPv6 whose length ends inside its extension header", shortLength, false},
      {"IPv6 whose length runs past its bytes", longLength, true},
      {"short IPv4", std::vector<uint8_t>{0x45, 0, 0, 0}, true},
      {"empty", {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(reachesTheStack(c.packet), c.reaches) << c.name;
}

// A stack of its own with a listener on 10.66.0.2:6881, fed TCP segments from 10.66.0.1:40000
// as the device would feed it; what it sends is kept.
struct StackRig {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
  std::shared_ptr<Stack> stack;
  kelvo::ListenerPtr listener;
  uint32_t ourSeq = 0;     // the stack's next sequence number
  uint32_t theirSeq = 1000;  // ours as the peer
  // Set: the next packet sent looks whether another thread can take lwIP's lock meanwhile.
  std::atomic<bool> probeNext{false};
  std::vector<bool> lockFree;
  std::vector<std::future<void>> probes;  // kept: one that waits for the lock ends after it

  StackRig() {
    Stack::Options o;
    o.addresses = {IP::v4(10, 66, 0, 2)};
    o.executor = io.get_executor();
    o.output = [this](std::span<const uint8_t> p) {
      if (probeNext.exchange(false)) {
        auto f = std::async(std::launch::async, [] {
          LOCK_TCPIP_CORE();
          UNLOCK_TCPIP_CORE();
        });
        lockFree.push_back(f.wait_for(5s) == std::future_status::ready);
        probes.push_back(std::move(f));
      }
      std::lock_guard lk(mu);
      sent.emplace_back(p.begin(), p.end());
    };
    stack = *Stack::make(std::move(o));
    listener = *stack->listenTCP({IP::v4(10, 66, 0, 2), 6881});
  }
  ~StackRig() {
    stack->close();
    work.reset();
    runner.join();
  }

  static uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
  // A segment to the listener: IPv4 and TCP headers with their checksums.
  static std::vector<uint8_t> segment(uint32_t seq, uint32_t ack, uint8_t flags, size_t payload,
                                      const std::vector<uint8_t>& options = {}) {
    const size_t tcpHead = 20 + options.size();
    std::vector<uint8_t> p(20 + tcpHead + payload, 'x');
    const uint8_t head[20] = {0x45, 0, uint8_t(p.size() >> 8), uint8_t(p.size()), 0, 0, 0x40, 0, 64, 6, 0, 0,
                              10, 66, 0, 1, 10, 66, 0, 2};
    std::memcpy(p.data(), head, 20);
    auto put = [&](size_t at, uint32_t v, int bytes) {
      for (int i = 0; i < bytes; i++) p[at + i] = uint8_t(v >> (8 * (bytes - 1 - i)));
    };
    put(20, 40000, 2);
    put(22, 6881, 2);
    put(24, seq, 4);
    put(28, ack, 4);
    p[32] = uint8_t(tcpHead / 4 << 4);
    p[33] = flags;
    std::copy(options.begin(), options.end(), p.begin() + 40);
    put(34, 65535, 2);
    put(36, 0, 4);
    auto fold = [](uint32_t sum) {
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      return uint16_t(~sum);
    };
    auto add = [](const uint8_t* b, size_t n, uint32_t sum) {
      for (size_t i = 0; i < n; i += 2) sum += uint32_t(b[i]) << 8 | (i + 1 < n ? b[i + 1] : 0);
      return sum;
    };
    put(10, fold(add(p.data(), 20, 0)), 2);
    put(36, fold(add(p.data() + 20, p.size() - 20, add(p.data() + 12, 8, 6 + uint32_t(p.size() - 20)))), 2);
    return p;
  }
  std::vector<std::vector<uint8_t>> take() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
  // The acknowledgement numbers of the pure acknowledgements among packets.
  static std::vector<uint32_t> acks(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<uint32_t> out;
    for (auto& p : packets)
      if (p.size() == 40 && p[33] == 0x10) out.push_back(be32(&p[28]));
    return out;
  }
  // The options of a TCP segment the stack sent, by kind.
  static std::map<uint8_t, std::vector<uint8_t>> options(const std::vector<uint8_t>& p) {
    std::map<uint8_t, std::vector<uint8_t>> out;
    const size_t end = std::min(p.size(), 20 + size_t(p[32] >> 4) * 4);
    for (size_t i = 40; i < end && p[i] != 0;) {
      if (p[i] == 1) {
        i++;
        continue;
      }
      out[p[i]].assign(p.begin() + ptrdiff_t(i) + 2, p.begin() + ptrdiff_t(i + p[i + 1]));
      i += p[i + 1];
    }
    return out;
  }
  // The handshake, answered by the stack's SYN-ACK (kept in synAck).
  std::vector<uint8_t> synAck;
  bool connect(const std::vector<uint8_t>& synOptions = {}) {
    stack->input(segment(theirSeq - 1, 0, 0x02, 0, synOptions));
    auto out = take();
    if (out.size() != 1 || out[0].size() < 40 || out[0][33] != 0x12) return false;
    synAck = out[0];
    ourSeq = be32(&out[0][24]) + 1;
    stack->input(segment(theirSeq, ourSeq, 0x10, 0));
    return true;
  }
  void data(uint32_t seq, bool more) { stack->input(segment(seq, ourSeq, 0x18, 1000), more); }
};

// A run of segments from the device gets one acknowledgement per connection, sent when the run
// ends (lwIP acknowledges every second segment); duplicates, which tell the sender of a loss,
// all go out; the segment that fills the gap is acknowledged at once; a segment given alone is
// otherwise acknowledged as lwIP does.
TEST(StackInput, ARunIsAcknowledgedOnceAndDuplicatesAllGoOut) {
  StackRig rig;
  ASSERT_TRUE(rig.connect());
  rig.take();
  const uint32_t s0 = rig.theirSeq;

  for (int i = 0; i < 8; i++) rig.data(s0 + 1000 * i, true);
  EXPECT_EQ(rig.take().size(), 0u) << "held until the run ends";
  rig.stack->flush();
  EXPECT_EQ(StackRig::acks(rig.take()), std::vector<uint32_t>{s0 + 8000});

  // The segment at s0 + 8000 lost: each of the four after it is acknowledged by a duplicate.
  for (int i = 9; i < 13; i++) rig.data(s0 + 1000 * i, true);
  rig.stack->flush();
  EXPECT_EQ(StackRig::acks(rig.take()), std::vector<uint32_t>(4, s0 + 8000));
  // Its retransmission, alone, fills the gap: everything acknowledged at once (lwIP would
  // wait for its timer, and the sender with it).
  rig.data(s0 + 8000, false);
  EXPECT_EQ(StackRig::acks(rig.take()), std::vector<uint32_t>{s0 + 13000});

  // Without a run, lwIP's own pace: the second segment's acknowledgement goes out at once.
  rig.data(s0 + 13000, false);
  rig.data(s0 + 14000, false);
  EXPECT_EQ(StackRig::acks(rig.take()), std::vector<uint32_t>{s0 + 15000});
}

// A peer that offers selective acknowledgements in its SYN gets them in our SYN-ACK, and then
// every acknowledgement names the blocks held out of order; a peer that does not gets neither.
TEST(StackInput, SelectiveAcknowledgementsWhereThePeerOffersThem) {
  for (bool offers : {false, true}) {
    SCOPED_TRACE(offers ? "offers" : "does not offer");
    StackRig rig;
    ASSERT_TRUE(rig.connect(offers ? std::vector<uint8_t>{1, 1, 4, 2} : std::vector<uint8_t>{}));
    EXPECT_EQ(StackRig::options(rig.synAck).count(4), offers ? 1u : 0u);
    rig.take();
    const uint32_t s0 = rig.theirSeq;
    rig.data(s0, false);
    // s0 + 1000 and s0 + 3000 lost: what follows each is held out of order.
    for (uint32_t at : {2000u, 4000u, 5000u}) rig.data(s0 + at, false);
    std::vector<std::vector<uint8_t>> blocks;
    for (auto& p : rig.take())
      if (p.size() >= 40 && p[33] == 0x10) blocks.push_back(StackRig::options(p)[5]);
    ASSERT_EQ(blocks.size(), 3u) << "a duplicate for each segment past the loss";
    auto be = [](uint32_t v) {
      return std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    };
    auto block = [&](uint32_t from, uint32_t to) {
      auto b = be(from);
      auto e = be(to);
      b.insert(b.end(), e.begin(), e.end());
      return b;
    };
    if (!offers) {
      for (auto& b : blocks) EXPECT_TRUE(b.empty());
      continue;
    }
    EXPECT_EQ(blocks[0], block(s0 + 2000, s0 + 3000));
    auto two = block(s0 + 2000, s0 + 3000);
    auto second = block(s0 + 4000, s0 + 6000);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(blocks[2], two);
  }
}

// A reader that waits while a run of segments comes in wakes once, at the run's end, with all
// of them (not once per segment); a segment given alone wakes it at once.
TEST(StackInput, AWaitingReaderWakesOncePerRun) {
  StackRig rig;
  ASSERT_TRUE(rig.connect());
  std::promise<kelvo::StreamPtr> acc;
  rig.listener->asyncAccept([&](kelvo::ErrorCode, kelvo::StreamPtr s) { acc.set_value(s); });
  auto conn = acc.get_future().get();
  ASSERT_TRUE(conn);
  std::vector<uint8_t> buf(64 * 1024);
  auto read = [&] {
    auto p = std::make_shared<std::promise<size_t>>();
    conn->asyncReadSome(buf, [p](kelvo::ErrorCode ec, size_t n) { p->set_value(ec ? 0 : n); });
    return p->get_future();
  };
  const uint32_t s0 = rig.theirSeq;
  auto first = read();
  for (int i = 0; i < 8; i++) rig.data(s0 + 1000 * i, true);
  rig.stack->flush();
  EXPECT_EQ(first.get(), 8000u);
  auto second = read();
  rig.data(s0 + 8000, false);
  EXPECT_EQ(second.get(), 1000u);
  conn->close();
}

// A read takes what was received without lwIP's core lock, which the device's thread holds for
// every packet it takes in: a reader on another thread completes while that lock is held. A
// reader so far behind that the window was held back gives it back as it catches up.
TEST(StackInput, AReadNeedsNotLwipsLockAndReopensAWindowHeldBack) {
  StackRig rig;
  ASSERT_TRUE(rig.connect());
  std::promise<kelvo::StreamPtr> acc;
  rig.listener->asyncAccept([&](kelvo::ErrorCode, kelvo::StreamPtr s) { acc.set_value(s); });
  auto conn = acc.get_future().get();
  ASSERT_TRUE(conn);
  std::vector<uint8_t> buf(64 * 1024);
  // What a read took on the calling thread (0: it waits).
  auto read = [&] {
    auto got = std::make_shared<size_t>(0);
    conn->asyncReadSome(buf, [got](kelvo::ErrorCode ec, size_t n) { *got = ec ? 0 : n; });
    return *got;
  };
  uint32_t seq = rig.theirSeq;
  for (int i = 0; i < 8; i++, seq += 1000) rig.data(seq, false);
  LOCK_TCPIP_CORE();
  auto reader = std::async(std::launch::async, read);
  const bool done = reader.wait_for(10s) == std::future_status::ready;
  UNLOCK_TCPIP_CORE();
  EXPECT_TRUE(done) << "the read waited for lwIP's lock";
  EXPECT_EQ(reader.get(), 8000u);

  // 560,000 bytes unread, past the 512 KiB a reader may leave: the window (lwIP's 64 KiB, the
  // peer scales none) shrinks by what lies beyond.
  auto window = [](const std::vector<uint8_t>& p) { return uint32_t(p[34]) << 8 | p[35]; };
  rig.take();
  for (int i = 0; i < 560; i++, seq += 1000) rig.data(seq, false);
  auto sent = rig.take();
  ASSERT_FALSE(sent.empty());
  EXPECT_LT(window(sent.back()), 40000u);
  size_t got = 0;
  for (size_t n = 1; got < 560000 && n > 0;) got += n = read();
  EXPECT_EQ(got, 560000u);
  sent = rig.take();
  ASSERT_FALSE(sent.empty()) << "no window update";
  EXPECT_EQ(StackRig::acks(sent).back(), seq);
  EXPECT_GE(window(sent.back()), 65535u - 1380) << "the window given back";
  conn->close();
}

// What lwIP sends goes to the device (encrypted and sent there) once the thread that made it
// lets lwIP's lock go, not under it: a writer's segment and a run's acknowledgement alike. Sent
// under it, they held up the tunnel's thread, which takes the lock for every packet it hands in.
TEST(StackInput, PacketsGoOutOnceLwipsLockIsLetGo) {
  StackRig rig;
  ASSERT_TRUE(rig.connect());
  std::promise<kelvo::StreamPtr> acc;
  rig.listener->asyncAccept([&](kelvo::ErrorCode, kelvo::StreamPtr s) { acc.set_value(s); });
  auto conn = acc.get_future().get();
  ASSERT_TRUE(conn);
  rig.take();
  const std::string text = "a request";
  struct Case {
    const char* name;
    std::function<void()> send;
    size_t size;  // of the packet probed
  };
  const Case cases[] = {
      {"a write's segment",
       [&] {
         rig.probeNext = true;
         conn->asyncWriteSome({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                              [](kelvo::ErrorCode, size_t) {});
       },
       40 + text.size()},
      {"a run's acknowledgement",
       [&] {
         rig.data(rig.theirSeq, true);
         rig.data(rig.theirSeq + 1000, true);
         rig.probeNext = true;
         rig.stack->flush();
         rig.theirSeq += 2000;
       },
       40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.lockFree.clear();
    c.send();
    auto sent = rig.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), c.size);
    ASSERT_EQ(rig.lockFree.size(), 1u);
    EXPECT_TRUE(rig.lockFree[0]) << "sent under lwIP's lock";
  }
  conn->close();
}

TEST_F(Alone, AddressesStatusAndLiterals) {
  struct Case {
    std::string address, listensOn;
  };
  for (auto& tc : std::vector<Case>{{"10.0.0.2/32, fd00::2/128", "10.0.0.2"}, {"fd00::2/128", "fd00::2"}}) {
    SCOPED_TRACE(tc.address);
    auto t = start(base::background(), conf(tc.address));
    ASSERT_TRUE(t) << t.error().message();
    auto l = (*t)->listenTCP("", 4000);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ((*l)->addr().ip.string(), tc.listensOn);
    EXPECT_EQ((*l)->addr().port, 4000);
    auto p = (*t)->listenPacket("udp", "0.0.0.0:4001");
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->localAddr().port, 4001);
    EXPECT_FALSE((*t)->listenPacket("udp", "4001")) << "an address without a port";
    // The server never answered.
    auto s = (*t)->status();
    EXPECT_FALSE(s.lastHandshake);
    EXPECT_EQ(s.rxBytes, 0u);
    EXPECT_GT(s.txBytes, 0u) << "the first handshake went out";
    // A literal, whatever the name servers (here 1.1.1.1 and 9.9.9.9, past a silent server).
    auto lit = lookupSync(**t, base::background(), "192.0.2.7");
    ASSERT_TRUE(lit);
    EXPECT_EQ(lit->at(0).string(), "192.0.2.7");
    auto port = resolveSync(**t, "udp", "192.0.2.7:x");
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message(), "port \"x\"");
    (*t)->close();
  }
}

TEST_F(Alone, StartErrors) {
  auto c = conf("10.0.0.2/32");
  auto bad = c;
  bad.privateKey = base::base64Padded(std::string(16, 'k'));
  auto r = start(base::background(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "private key: not a WireGuard key");
  bad = c;
  bad.publicKey = "x";
  EXPECT_EQ(start(base::background(), bad).error().message(), "server's public key: not a WireGuard key");
  bad = c;
  bad.presharedKey = ours.first.substr(0, 43);
  r = start(base::background(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "preshared key: not a WireGuard key");
  // The device made before it was closed with the stack: another tunnel can start.
  bad = c;
  bad.endpoint = "127.0.0.1";
  EXPECT_EQ(start(base::background(), bad).error().message(),
            "server \"127.0.0.1\": address 127.0.0.1: missing port in address");
  auto ok = start(base::background(), c);
  ASSERT_TRUE(ok) << ok.error().message();
  auto second = start(base::background(), c);
  EXPECT_FALSE(second) << "one tunnel at a time";
  (*ok)->close();
}

TEST_F(Alone, AnEndpointWithBothFamiliesUsesIPv4) {
  auto t = start(base::background(), conf("10.0.0.2/32", "localhost:9"));
  ASSERT_TRUE(t) << t.error().message();
  auto text = (*t)->device()->get();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("endpoint=127.0.0.1:9\n"), std::string::npos) << *text;
  (*t)->close();
}

}  // namespace
}  // namespace brindel::vpn
