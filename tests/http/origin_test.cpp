/*
 * These tests pin down how the origin of a request is judged: which address counts as the
 * client's, whether it is local, and which key groups it with its neighbours. The first three run
 * the plain functions over tables of addresses and headers. The last two pass requests through the
 * proxyHeaders layer into a Recorder, with no socket, and check what the handler sees or whether
 * the client is refused. The console sink and the process's own networks are shared by the whole
 * process, so a test that depends on them sets them itself.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "console/console.h"
#include "http/origin.h"
#include "testkit.h"

using namespace brindel;
using namespace brindel::http;
using namespace brindel::http::testkit;

namespace {
// Headers are added rather than set, so a case can list the same name twice, as one of the
// X-Forwarded-For cases does.
Request from(const std::string& remote, std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = Request::make("GET", "/api/x");
  r.remoteAddr = remote;
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}
}  // namespace

TEST(Origin, ClientIPThroughTrustedProxies) {
  TrustedProxies none;
  TrustedProxies tens;
  tens.set({"10.0.0.0/8", "proxy.lan", "192.168.1.9"});
  struct Case {
    const TrustedProxies* tp;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {&none, "127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.9"}}, "127.0.0.1"},
      {&tens, "10.0.0.5:5000", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.7"}}, "203.0.113.9"},
      {&tens, "10.0.0.5:5000", {{"X-Forwarded-For", "10.0.0.8, 10.0.0.7"}}, "10.0.0.8"},
      {&tens, "10.0.0.5:5000", {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.9, ,"}}, "203.0.113.9"},
      {&tens, "10.0.0.5:5000", {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9:8080"}}, "203.0.113.9:8080"},
      {&tens, "10.0.0.5:5000", {}, "10.0.0.5"},
      {&tens, "192.168.1.9:1", {{"X-Forwarded-For", "203.0.113.1"}}, "203.0.113.1"},
      {&tens, "192.168.1.10:1", {{"X-Forwarded-For", "203.0.113.1"}}, "192.168.1.10"},
      {&tens, "[::1]:8080", {{"X-Forwarded-For", "203.0.113.1"}}, "::1"},
      {&tens, "weird", {}, "weird"},
  };
  for (auto& c : cases) {
    auto r = from(c.remote, c.headers);
    EXPECT_EQ(clientIP(r, *c.tp), c.want) << c.remote;
  }
  EXPECT_TRUE(tens.trusted("proxy.lan"));
  EXPECT_FALSE(tens.trusted("11.0.0.1"));
  EXPECT_EQ(tens.entries().size(), 3u);
}

TEST(Origin, IsLocalAndNetKey) {
  // A global IPv6 address does not show by its range that it is local, so the machine's network
  // must be given: 2001:db8:aa:bb::77 is then local, while 2001:db8:aa:bc::77, different in the
  // fourth group, is not.
  setOwnNetworksForTest({"2001:db8:aa:bb::"});
  struct Case {
    std::string addr;
    bool local;
  } cases[] = {
      {"fe80::1", true}, {"fe80::1%eth0", true}, {"10.0.0.1%x", false},           {"::1", true},           {"172.20.1.1", true},         {"::ffff:192.168.1.5", true},
      {"10.1.2.3", true},          {"127.0.0.9", true},     {"169.254.3.3", true},        {"fd12::5", true},
      {"2001:db8:aa:bb::77", true}, {"2001:db8:aa:bc::77", false}, {"100.64.0.1", false}, {"8.8.8.8", false},
      {"172.32.0.1", false},       {"127.0.0.1:80", false}, {"not an address", false},    {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(isLocal(c.addr), c.local) << c.addr;
  // IPv4 addresses share a key when their first three bytes match, so 113.7 and 113.200 go
  // together and 114.7 does not.
  EXPECT_EQ(netKey("203.0.113.7"), netKey("203.0.113.200"));
  EXPECT_NE(netKey("203.0.113.7"), netKey("203.0.114.7"));
  EXPECT_EQ(netKey("203.0.113.7").size(), 12u);
  EXPECT_EQ(netKey("::ffff:203.0.113.7"), netKey("203.0.113.7"));
  // For IPv6 the first three groups decide: 2a00:1:2 is common to both addresses here, and the
  // fourth group is ignored.
  EXPECT_EQ(netKey("2a00:1:2:3::1"), netKey("2a00:1:2:ffff::9"));
  EXPECT_NE(netKey("2a00:1:2:3::1"), netKey("2a00:1:3::1"));
  // Local and unreadable addresses both give an empty key, so a caller must not treat the empty
  // key as one network.
  EXPECT_EQ(netKey("192.168.1.5"), "");
  EXPECT_EQ(netKey("garbage"), "");
}

TEST(Origin, LocalRequestLooksAtEveryForwardingHeader) {
  // No proxy is trusted here, yet a public address in a forwarding header still makes a request
  // from a local peer not local.
  TrustedProxies none;
  struct Case {
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool local;
  } cases[] = {
      {"192.168.1.2:1", {}, true},
      {"8.8.8.8:1", {}, false},
      {"192.168.1.2:1", {{"Forwarded", "for=203.0.113.4;proto=https"}}, false},
      {"192.168.1.2:1", {{"Forwarded", "proto=http; For=\"[2001:db8:cafe::17]:4711\""}}, false},
      {"192.168.1.2:1", {{"Forwarded", "for=\"192.168.1.7:99\", for=10.0.0.1"}}, true},
      {"192.168.1.2:1", {{"X-Forwarded-For", "10.0.0.3, 203.0.113.9"}}, false},
      {"192.168.1.2:1", {{"X-Real-IP", "203.0.113.9"}}, false},
      {"192.168.1.2:1", {{"X-Real-IP", "[::1]"}}, true},
  };
  for (auto& c : cases) {
    auto r = from(c.remote, c.headers);
    EXPECT_EQ(localRequest(r, none), c.local) << (c.headers.empty() ? c.remote : c.headers[0].second);
  }
}

TEST(Origin, ProxyHeadersLayer) {
  OriginPolicy pol;
  pol.proxies.set({"10.0.0.0/8"});
  base::FakeClock clock;
  // The fake clock lets the hourly limit on warnings be crossed without waiting.
  pol.clock = &clock;
  std::vector<std::string> warnings;
  std::mutex mu;
  console::setSink([&](const console::Record& r) {
    std::lock_guard lk(mu);
    if (r.level == "warn") warnings.push_back(r.system + ": " + r.msg);
  });
  bool sawTLS = false;
  std::string sawProto;
  auto h = proxyHeaders(
      [&](ResponseWriter& w, Request& r) {
        sawTLS = r.tls;
        sawProto = std::string(r.header("X-Forwarded-Proto"));
        (void)w.write("served");
      },
      pol);
  struct Case {
    std::string remote, proto;
    bool tls;
    std::string keptProto;
  } cases[] = {
      {"10.0.0.5:1", "https", true, "https"},
      {"10.0.0.5:1", "HTTPS", false, "HTTPS"},
      {"192.168.1.4:1", "https", false, ""},
  };
  for (auto& c : cases) {
    Recorder w;
    auto r = from(c.remote, {{"X-Forwarded-Proto", c.proto}});
    h(w, r);
    EXPECT_EQ(sawTLS, c.tls) << c.remote << " " << c.proto;
    EXPECT_EQ(sawProto, c.keptProto);
  }

  // A public client over plain HTTP is served and warned about once an hour.
  for (int i = 0; i < 3; ++i) {
    Recorder w;
    auto r = from("203.0.113.5:1");
    h(w, r);
    EXPECT_EQ(w.body, "served");
  }
  // 61 minutes is just past the hour, so the next public request warns again.
  clock.advance(std::chrono::minutes(61));
  {
    Recorder w;
    auto r = from("198.51.100.5:1");
    h(w, r);
  }
  // Local-only: the public client is refused, the local one served.
  pol.localOnly = true;
  // The layer h was built before localOnly changed and still obeys it: it reads pol at each
  // request, so pol must outlive it.
  Recorder refused, served;
  auto pub = from("203.0.113.5:1");
  h(refused, pub);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "This Brindel server only accepts the devices of its local network.");
  EXPECT_EQ(refused.sent.get("Content-Type"), "text/plain; charset=utf-8");
  auto loc = from("192.168.1.4:1");
  h(served, loc);
  EXPECT_EQ(served.body, "served");

  // Flushing first lets pending records reach the sink, which must then be removed because it
  // refers to locals of this test.
  console::flush();
  console::setSink(nullptr);
  std::lock_guard lk(mu);
  // Five public requests give two warnings: the first of the three, and the one after the clock
  // moved. The refused request adds none.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "network: a request came from 203.0.113.5, an address of the Internet, without encryption (HTTP): "
            "passwords and sessions can be read on the way. Reach Brindel from outside through Brindel Connect, in "
            "HTTPS");
  EXPECT_NE(warnings[1].find("198.51.100.5"), std::string::npos);
}

// Each server's origin layer counts its runtime's networks as local: what one is told of
// the machine's networks neither another server nor the process sees.
TEST(Origin, OwnNetworksAreEachPolicysOwn) {
  OriginPolicy first, second;
  first.own = std::make_shared<OwnNetworks>();
  second.own = std::make_shared<OwnNetworks>();
  first.own->setForTest({"2001:db8:aa:bb::"});
  second.own->setForTest({"2001:db8:cc:dd::"});
  // IsLocalAndNetKey gives the process the same network as first has, so it is emptied here for
  // the check of the process's networks below.
  setOwnNetworksForTest({});
  first.localOnly = second.localOnly = true;
  auto served = [](OriginPolicy& pol, const std::string& remote) {
    auto h = proxyHeaders([](ResponseWriter& w, Request&) { (void)w.write("served"); }, pol);
    Recorder w;
    auto r = from(remote);
    h(w, r);
    // With localOnly on, a status other than 403 means that the policy counted the client as
    // local.
    return w.status != 403;
  };
  EXPECT_TRUE(served(first, "[2001:db8:aa:bb::5]:1"));
  EXPECT_FALSE(served(second, "[2001:db8:aa:bb::5]:1"));
  EXPECT_TRUE(served(second, "[2001:db8:cc:dd::5]:1"));
  EXPECT_FALSE(served(first, "[2001:db8:cc:dd::5]:1"));
  EXPECT_TRUE(isLocal("2001:db8:aa:bb::5", *first.own));
  EXPECT_FALSE(isLocal("2001:db8:aa:bb::5")) << "the process's networks are untouched";
  // The same address has no key where it is local and has one under the other policy.
  EXPECT_EQ(netKey("2001:db8:cc:dd::5", *second.own), "");
  EXPECT_NE(netKey("2001:db8:cc:dd::5", *first.own), "");
}
