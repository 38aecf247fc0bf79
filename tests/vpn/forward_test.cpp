// The forwarded port: NAT-PMP's layouts, then, as root, mappings through our tunnel to
// wireguard-go in network namespaces, where a NAT-PMP responder of the test's own answers on
// 10.66.0.1 as scripted and 10.66.0.9 stays silent.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "vpn/forward.h"
#include "vpn/pmpresponder.h"
#include "vpn/wgpeer.h"

namespace brindel::vpn {
namespace {

using vpntest::Responder;
using vpntest::WireguardGo;

TEST(PmpLayout, RequestAndAnswer) {
  EXPECT_EQ(pmpRequest(2, 51413), (std::array<uint8_t, 12>{0, 2, 0, 0, 0, 1, 0xc8, 0xd5, 0, 0, 0, 60}));
  const std::vector<uint8_t> ok = {0, 129, 0, 0, 1, 2, 3, 4, 0, 1, 0xc8, 0xd5, 0, 0, 0, 60};
  auto a = pmpAnswer(ok, 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port, 51413);
  EXPECT_EQ(a->lifetime, 60u);
  EXPECT_EQ(a->code, 0);
  EXPECT_FALSE(pmpAnswer(std::span(ok).first(15), 1)) << "short";
  EXPECT_FALSE(pmpAnswer(ok, 2)) << "another opcode";
  auto v1 = ok;
  v1[0] = 1;
  EXPECT_FALSE(pmpAnswer(v1, 1)) << "another version";
}

class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer.start()) GTEST_SKIP() << peer.why;
    responder.start(peer);
  }
  void TearDown() override {
    if (t) peer.lan.in(WireguardGo::kClient, [&] { t->close(); });
  }
  void startTunnel(const std::string& dns) {
    auto c = parseConf(peer.confFile("DNS = " + dns + "\n"));
    ASSERT_TRUE(c) << c.error().message();
    auto r = peer.lan.in(WireguardGo::kClient, [&] { return start(base::background(), *c); });
    ASSERT_TRUE(r) << r.error().message();
    t = *r;
  }
  WireguardGo peer{2};
  Responder responder;
  std::shared_ptr<Tunnel> t;
  std::atomic<int> lost{0};
};

TEST_F(Forwarding, TheSecondGatewayAfterASilentOneRenewedAndLost) {
  ASSERT_NO_FATAL_FAILURE(startTunnel("10.66.0.9, 10.66.0.1"));
  {
    std::lock_guard lk(responder.mu);
    responder.life = 1;  // renewed every second
  }
  auto port = forward(t, base::background(), [this] { ++lost; });
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(*port, 51413);
  const int first = responder.asked;
  EXPECT_TRUE(testsupport::eventually([&] { return responder.asked >= first + 6; }, std::chrono::seconds(20)))
      << "three renewals of UDP and TCP";
  EXPECT_EQ(lost, 0);
  {
    std::lock_guard lk(responder.mu);
    responder.silent = true;  // two failed renewals in a row: the port is lost, once
  }
  EXPECT_TRUE(testsupport::eventually([&] { return lost == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(lost, 1);
}

TEST_F(Forwarding, AnotherPortOnRenewalIsALoss) {
  ASSERT_NO_FATAL_FAILURE(startTunnel("10.66.0.1"));
  {
    std::lock_guard lk(responder.mu);
    responder.life = 2;
  }
  auto port = forward(t, base::background(), [this] { ++lost; });
  ASSERT_TRUE(port) << port.error().message();
  {
    std::lock_guard lk(responder.mu);
    responder.udp = responder.tcp = 40000;
  }
  EXPECT_TRUE(testsupport::eventually([&] { return lost == 1; }, std::chrono::seconds(20)));
}

TEST_F(Forwarding, RefusalsAndSilence) {
  ASSERT_NO_FATAL_FAILURE(startTunnel("10.66.0.9, 10.66.0.1"));
  const IP gw = *IP::parse("10.66.0.1");
  struct Case {
    uint16_t udp, tcp, code;
    std::string want;
  } cases[] = {
      {51413, 51414, 0, "the VPN's gateway refuses to forward a port: no common port"},
      {0, 0, 0, "the VPN's gateway refuses to forward a port: no common port"},
      {51413, 51413, 2, "the VPN's gateway refuses to forward a port: NAT-PMP code 2"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lk(responder.mu);
      responder.udp = c.udp;
      responder.tcp = c.tcp;
      responder.code = c.code;
    }
    auto m = pmpMap(base::background(), *t, gw, 0);
    ASSERT_FALSE(m) << c.want;
    EXPECT_EQ(m.error().message(), c.want);
    // Forward gives the refusal of the answering gateway.
    auto f = forward(t, base::background(), [] {});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.want);
  }
  // Lifetimes: the lower one of the two answers.
  {
    std::lock_guard lk(responder.mu);
    responder.udp = responder.tcp = 51413;
    responder.code = 0;
    responder.life = 60;
  }
  auto m = pmpMap(base::background(), *t, gw, 51413);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->lifetime, std::chrono::seconds(60));

  // Every gateway silent: no port and no error.
  {
    std::lock_guard lk(responder.mu);
    responder.silent = true;
  }
  auto none = forward(t, base::background(), [] {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);
  // An ended context ends the wait with its error.
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  EXPECT_FALSE(pmpMap(ctx, *t, gw, 0));
}

TEST_F(Forwarding, ClosingTheTunnelEndsTheKeepingSilently) {
  ASSERT_NO_FATAL_FAILURE(startTunnel("10.66.0.1"));
  {
    std::lock_guard lk(responder.mu);
    responder.life = 2;
  }
  auto port = forward(t, base::background(), [this] { ++lost; });
  ASSERT_TRUE(port) << port.error().message();
  peer.lan.in(WireguardGo::kClient, [&] { t->close(); });
  const int asked = responder.asked;
  // Two periods later: neither a renewal nor the loss.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(responder.asked, asked);
  EXPECT_EQ(lost, 0);
  t.reset();
}

}  // namespace
}  // namespace brindel::vpn
