// The forwarded port: NAT-PMP's layouts, then, as root, mappings through our tunnel to
// wireguard-go in network namespaces, where a NAT-PMP responder of the test's own answers on
// 10.66.0.1 as scripted and 10.66.0.9 stays silent; Debian's miniupnpd as the VPN's gateway;
// PIA's forwarding API of the test's own on 10.66.0.1:19999 under the test's authority,
// reached through the tunnel; and the keeping of a port through failed renewals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/jsonvalue.h"
#include "support/envvar.h"
#include "vpn/forward.h"
#include "vpn/pia.h"
#include "vpn/piaside.h"
#include "vpn/pmpresponder.h"
#include "vpn/wgpeer.h"

namespace brindel::vpn {
namespace {

using vpntest::Responder;
using vpntest::WireguardGo;

TEST(PmpLayout, RequestAndAnswer) {
  EXPECT_EQ(pmpRequest(2, 51413, 51413), (std::array<uint8_t, 12>{0, 2, 0, 0, 0xc8, 0xd5, 0xc8, 0xd5, 0, 0, 0, 60}));
  EXPECT_EQ(pmpRequest(1, 47001, 0), (std::array<uint8_t, 12>{0, 1, 0, 0, 0xb7, 0x99, 0, 0, 0, 0, 0, 60}));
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

// PIA's answers as read: members of another type than text are refused as absent, never thrown.
TEST(PiaAnswers, SignatureAndBindOfAnyShape) {
  const std::string payload = base::base64Padded(R"({"port":47001,"expires_at":"2030-01-01T00:00:00Z"})");
  auto sig = piaSignature(base::Json{{"status", "OK"}, {"payload", payload}, {"signature", "c2ln"}});
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(sig->port, 47001);
  EXPECT_EQ(sig->payload, payload);
  EXPECT_EQ(sig->signature, "c2ln");
  EXPECT_TRUE(piaBound(base::Json{{"status", "OK"}}, 47001));

  struct Case {
    const char* answer;
    const char* signatureError;
    const char* bindError;
  } cases[] = {
      {R"({"status":1,"message":"x"})", "PIA's port forwarding: x", "PIA's port forwarding: port 47001 not bound (x)"},
      {R"({"status":"ERROR","message":["no"]})", "PIA's port forwarding: ERROR",
       "PIA's port forwarding: port 47001 not bound (ERROR)"},
      {R"({"status":"OK","payload":7})", "PIA's port forwarding: no port given", ""},
      {R"({"status":"OK","payload":"bm90IGpzb24="})", "PIA's port forwarding: no port given", ""},
      {R"(["OK"])", "PIA's port forwarding: the answer is not a JSON object",
       "PIA's port forwarding: port 47001 not bound (the answer is not a JSON object)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto j = base::Json::parse(c.answer);
    auto s = piaSignature(j);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.signatureError);
    auto b = piaBound(j, 47001);
    if (*c.bindError) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.bindError);
    } else {
      EXPECT_TRUE(b);
    }
  }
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

// The port a gateway maps reaches the same port of ours, the one the torrents listen on: a
// first request asks for our port 51413 with any external port; a gateway that maps another one
// is asked for that one onto itself, and a third port there is a refusal.
TEST_F(Forwarding, TheMappedPortLeadsToTheSamePortOfOurs) {
  ASSERT_NO_FATAL_FAILURE(startTunnel("10.66.0.1"));
  using Seen = std::vector<std::pair<uint16_t, uint16_t>>;
  struct Case {
    const char* name;
    uint16_t port, moved;
    base::Result<int> want;
    Seen seen;
  } cases[] = {
      {"the port asked for", 51413, 0, 51413, {{51413, 0}}},
      {"another port", 40000, 0, 40000, {{51413, 0}, {40000, 40000}}},
      {"a third port", 40000, 40001,
       base::fail(base::Error("the VPN's gateway refuses to forward a port: no common port")),
       {{51413, 0}, {40000, 40000}}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lk(responder.mu);
      responder.udp = responder.tcp = c.port;
      responder.moved = c.moved;
      responder.seen.clear();
    }
    auto f = forward(t, base::background(), [] {});
    ASSERT_EQ(bool(f), bool(c.want)) << c.name;
    if (f) EXPECT_EQ(*f, *c.want) << c.name;
    else EXPECT_EQ(f.error().message(), c.want.error().message()) << c.name;
    std::lock_guard lk(responder.mu);
    Seen asked = responder.seen;  // UDP's and TCP's, and a try again, repeat a request
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    EXPECT_EQ(asked, c.seen) << c.name << ": (internal, suggested) of each request";
  }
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
  // Two periods later: neither a renewal nor the loss. The keeping runs on the real clock and
  // leaves no mark when it ends, so the check waits its two periods.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(responder.asked, asked);
  EXPECT_EQ(lost, 0);
  t.reset();
}

// The keeping task on a live tunnel with a scripted renewal: the period after one failure is a
// tenth, a success goes back to the period it reports, and the loss comes once, after two
// failures in a row or another port.
TEST_F(Forwarding, KeepingThroughFailedRenewals) {
  using Step = base::Result<std::pair<int, base::Duration>>;
  const auto period = std::chrono::milliseconds(1500);
  const Step ok = std::pair<int, base::Duration>{47001, period}, other = std::pair<int, base::Duration>{47002, period};
  const Step failed = base::fail(base::Error("PIA's port forwarding: it answers 500"));
  struct Case {
    const char* name;
    std::vector<Step> script;  // then ok forever
    int lostAfter;             // the renewals before the loss; -1: none
  } cases[] = {
      {"one failure, then good ones", {failed, ok, ok}, -1},
      {"two failures in a row", {ok, failed, failed}, 3},
      {"another port", {other}, 1},
  };
  // What one keeping task saw, shared with it: it may still run a moment after its tunnel
  // closes.
  struct Seen {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> at;
    std::atomic<int> lost{0};
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(startTunnel("10.66.0.1"));
    auto seen = std::make_shared<Seen>();
    const auto t0 = std::chrono::steady_clock::now();
    keep(t, 47001, period, [seen, script = c.script, ok](const base::Context&) -> Step {
      std::lock_guard lk(seen->mu);
      seen->at.push_back(std::chrono::steady_clock::now());
      return seen->at.size() <= script.size() ? script[seen->at.size() - 1] : ok;
    }, [seen] { ++seen->lost; });
    const size_t want = c.lostAfter < 0 ? c.script.size() + 1 : size_t(c.lostAfter);
    ASSERT_TRUE(testsupport::eventually([&] {
      std::lock_guard lk(seen->mu);
      return seen->at.size() >= want;
    }, std::chrono::seconds(20))) << c.name;
    if (c.lostAfter >= 0) {
      EXPECT_TRUE(testsupport::eventually([&] { return seen->lost == 1; })) << c.name;
      std::this_thread::sleep_for(period * 2);  // the renewals run on the real clock
      std::lock_guard lk(seen->mu);
      EXPECT_EQ(seen->at.size(), want) << c.name << ": no renewal after the loss";
      EXPECT_EQ(seen->lost, 1) << c.name;
    } else {
      std::lock_guard lk(seen->mu);
      EXPECT_EQ(seen->lost, 0) << c.name;
      // The renewal after the failure came a tenth of the period later; the next a whole one.
      EXPECT_GE(seen->at[0] - t0, period * 9 / 10) << c.name;
      EXPECT_LT(seen->at[1] - seen->at[0], period / 2) << c.name;
      EXPECT_GE(seen->at[2] - seen->at[1], period * 9 / 10) << c.name;
    }
    // Closing the tunnel ends the keeping.
    peer.lan.in(WireguardGo::kClient, [&] { t->close(); });
    t.reset();
  }
  // A tunnel with neither PIA's forwarding nor gateways gets port 0 at once, asking nobody.
  auto c = parseConf(peer.confFile(""));
  ASSERT_TRUE(c);
  c->pmp = false;
  auto plain = peer.lan.in(WireguardGo::kClient, [&] { return start(base::background(), *c); });
  ASSERT_TRUE(plain);
  const int asked = responder.asked;
  auto none = forward(*plain, base::background(), [] {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(responder.asked, asked);
  peer.lan.in(WireguardGo::kClient, [&] { (*plain)->close(); });
}

// Debian's miniupnpd, NAT-PMP on, as the VPN's gateway on 10.66.0.1 (the file's DNS), under
// the permission rules of its usual configuration (unprivileged ports only, both sides): it
// maps one port for UDP and TCP onto the same port of ours, which renewals keep.
TEST(ForwardingMiniupnpd, TheGatewayMapsAPortThroughTheTunnel) {
  WireguardGo peer{2};
  if (!peer.start()) GTEST_SKIP() << peer.why;
  if (access("/usr/sbin/miniupnpd", X_OK) != 0) GTEST_SKIP() << "needs miniupnpd (scripts/deps.sh installs it)";
  const std::string ns = peer.lan.ns(WireguardGo::kVpn);
  {
    std::ofstream(peer.dir / "rules.nft") << R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd {}
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd {}
  chain postrouting_miniupnpd {}
}
)";
  }
  // Its outside: a public-looking address on a veth pair that leads nowhere.
  if (!peer.run({"nft", "-f", (peer.dir / "rules.nft").string()}) ||
      !peer.run({"ip", "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"}) ||
      !peer.run({"ip", "addr", "add", "11.22.33.2/24", "dev", "wan0"}) || !peer.run({"ip", "link", "set", "wan0", "up"}) ||
      !peer.run({"ip", "link", "set", "wan1", "up"}))
    GTEST_SKIP() << "the gateway's namespace cannot be made: " << peer.why;
  std::ofstream(peer.dir / "miniupnpd.conf") << "ext_ifname=wan0\nlistening_ip=" << peer.iface
                                             << "\nport=0\nenable_natpmp=yes\nenable_upnp=no\nsecure_mode=yes\n"
                                                "system_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07c\n"
                                                "allow 1024-65535 10.66.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
  testsupport::Child daemon(ns, {"/usr/sbin/miniupnpd", "-d", "-f", (peer.dir / "miniupnpd.conf").string(), "-P",
                                 (peer.dir / "miniupnpd.pid").string()},
                            peer.dir / "miniupnpd.log");
  ASSERT_TRUE(testsupport::eventually([&] {
    std::string out;
    testsupport::runIn(ns, {"ss", "-Hlnu"}, &out);
    return out.find(":5351 ") != std::string::npos || !daemon.running();
  }) && daemon.running()) << testsupport::tail(peer.dir / "miniupnpd.log");

  auto c = parseConf(peer.confFile("DNS = 10.66.0.1\n"));
  ASSERT_TRUE(c);
  auto t = peer.lan.in(WireguardGo::kClient, [&] { return start(base::background(), *c); });
  ASSERT_TRUE(t) << t.error().message();
  std::atomic<int> lost{0};
  const auto t0 = std::chrono::steady_clock::now();
  auto port = forward(*t, base::background(), [&] { ++lost; });
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(port) << port.error().message() << "\n" << testsupport::tail(peer.dir / "miniupnpd.log");
  ASSERT_GE(*port, 1024) << testsupport::tail(peer.dir / "miniupnpd.log");
  std::printf("miniupnpd mapped port %d through the tunnel in %.1f ms\n", *port,
              std::chrono::duration<double, std::milli>(took).count());
  // The mapping is miniupnpd's: its rules send the port to the same port of our tunnel address.
  std::string rules;
  testsupport::runIn(ns, {"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"}, &rules);
  EXPECT_NE(rules.find("10.66.0.2:" + std::to_string(*port)), std::string::npos) << rules;
  // Asked again for the same port (a renewal), it keeps it.
  auto again = pmpMap(base::background(), **t, *IP::parse("10.66.0.1"), *port);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->port, *port);
  EXPECT_GT(again->lifetime, std::chrono::seconds(0));
  EXPECT_EQ(lost, 0);
  peer.lan.in(WireguardGo::kClient, [&] { (*t)->close(); });
}

// PIA's forwarding API on 10.66.0.1:19999 inside "vpn", under the test's authority for
// "se401", reached only through the tunnel, whose PIA state names it.
constexpr const char* kForwardToken = "pia-token-SECRET-42";

class PIAForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer.start()) GTEST_SKIP() << peer.why;
    ca.write(peer.dir / "ca.pem");
    caEnv = std::make_unique<testsupport::EnvVar>("BRINDEL_PIA_CA", (peer.dir / "ca.pem").string());
    pmp.start(peer);  // NAT-PMP answers too: a PIA tunnel must not ask it
    payload = base::base64Padded(R"({"token":"x","port":47001,"expires_at":"2027-02-01T00:00:00Z"})");
  }
  void TearDown() override {
    if (t) peer.lan.in(WireguardGo::kClient, [&] { t->close(); });
  }
  void serve(const vpntest::TestCA& by, const std::string& cn) {
    api.reset();
    api = std::make_unique<vpntest::PiaServer>(by.issue(cn), [this](const vpntest::PiaSeen& s) { return answer(s); });
    auto why = peer.lan.in(WireguardGo::kVpn, [&] { return api->listen("10.66.0.1:19999"); });
    ASSERT_EQ(why, "");
  }
  void startTunnel() {
    auto c = parseConf(peer.confFile("DNS = 10.66.0.1\n"));
    ASSERT_TRUE(c);
    c->pia = std::make_shared<PiaPF>(PiaPF{"se401", "10.66.0.1", kForwardToken});
    auto r = peer.lan.in(WireguardGo::kClient, [&] { return start(base::background(), *c); });
    ASSERT_TRUE(r) << r.error().message();
    t = *r;
  }
  std::pair<int, base::Json> answer(const vpntest::PiaSeen& s) {
    std::lock_guard lk(mu);
    if (s.path == "/getSignature") return signature;
    if (s.path == "/bindPort") return bind;
    return {404, "{}"};
  }
  WireguardGo peer{2};
  vpntest::TestCA ca;
  std::unique_ptr<testsupport::EnvVar> caEnv;
  vpntest::Responder pmp;
  std::unique_ptr<vpntest::PiaServer> api;
  std::shared_ptr<Tunnel> t;
  std::string payload;
  std::mutex mu;
  std::pair<int, base::Json> signature{200, {}}, bind{200, {{"status", "OK"}, {"message", "port scheduled for add"}}};
};

TEST_F(PIAForwarding, SignedAndBoundThroughTheTunnel) {
  {
    std::lock_guard lk(mu);
    signature = {200, {{"status", "OK"}, {"payload", payload}, {"signature", "c2ln+/="}}};
  }
  ASSERT_NO_FATAL_FAILURE(serve(ca, "se401"));
  ASSERT_NO_FATAL_FAILURE(startTunnel());
  const auto t0 = std::chrono::steady_clock::now();
  auto port = forward(t, base::background(), [] {});
  ASSERT_TRUE(port) << port.error().message();
  std::printf("PIA forwarded port %d through the tunnel in %.1f ms\n", *port,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_EQ(*port, 47001);
  auto seen = api->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/getSignature");
  EXPECT_EQ(seen[0].param("token"), kForwardToken);
  EXPECT_EQ(seen[1].path, "/bindPort");
  EXPECT_EQ(seen[1].param("payload"), payload) << "as received";
  EXPECT_EQ(seen[1].param("signature"), "c2ln+/=");
  EXPECT_EQ(pmp.asked, 0) << "a PIA tunnel asks no NAT-PMP gateway";
}

TEST_F(PIAForwarding, RefusalsCarryNoToken) {
  ASSERT_NO_FATAL_FAILURE(serve(ca, "se401"));
  ASSERT_NO_FATAL_FAILURE(startTunnel());
  const base::Json okSig = {{"status", "OK"}, {"payload", payload}, {"signature", "sig"}};
  struct Case {
    const char* name;
    std::pair<int, base::Json> signature, bind;
    std::string want;
  } cases[] = {
      {"signature refused", {200, {{"status", "ERROR"}, {"message", "bad token"}}}, {200, {}},
       "PIA's port forwarding: ERROR bad token"},
      {"port 0", {200, {{"status", "OK"}, {"payload", base::base64Padded(R"({"port":0})")}, {"signature", "s"}}},
       {200, {}}, "PIA's port forwarding: no port given"},
      {"no payload", {200, {{"status", "OK"}, {"payload", "not base64!"}, {"signature", "s"}}}, {200, {}},
       "PIA's port forwarding: no port given"},
      {"a status", {500, "{}"}, {200, {}}, "PIA's port forwarding: it answers 500 Internal Server Error"},
      {"not JSON", {200, "<html>"}, {200, {}}, ""},
      {"bind refused", {200, okSig}, {200, {{"status", "ERROR"}, {"message", "expired"}}},
       "PIA's port forwarding: port 47001 not bound (ERROR expired)"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lk(mu);
      signature = c.signature;
      bind = c.bind;
    }
    auto r = forward(t, base::background(), [] {});
    ASSERT_FALSE(r) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
    EXPECT_EQ(r.error().message().find(kForwardToken), std::string::npos) << r.error().message();
  }
  // A server under another name is refused before any request.
  ASSERT_NO_FATAL_FAILURE(serve(ca, "other401"));
  auto r = forward(t, base::background(), [] {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "PIA's port forwarding: https://se401:19999/getSignature: the server's certificate is not for se401");
  EXPECT_TRUE(api->seen().empty());
}

}  // namespace
}  // namespace brindel::vpn
