// Built-in HTTPS against pebble on loopback: the certificate obtained by TLS-ALPN-01, or by
// HTTP-01 when the authority cannot reach the TLS port, served by SNI to curl and openssl,
// renewed 30 days before its end, or two thirds into a shorter life; HTTPS not serving while no
// certificate is obtained; the ACME client's retries of refused nonces.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "base/clock.h"
#include "connect/acme.h"
#include "db/db.h"
#include "server/assembly/server.h"
#include "server/remote/detail/state.h"
#include "server/remote/network.h"
#include "support/acmeside.h"
#include "support/nginx.h"
#include "e2e.h"

namespace brindel::server {
namespace {

using base::Json;
using brindel::testsupport::eventually;
using brindel::testsupport::freePort;
using brindel::testsupport::shell;

class BuiltInHTTPS : public brindel::testing::ServerE2E {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/pebble")) GTEST_SKIP() << "pebble is not installed";
    httpsPort_ = freePort();
    httpPort_ = freePort();
    ASSERT_TRUE(dns_.start());
    ServerE2E::SetUp();
  }
  // What pebble is started with; the ports it checks are ours unless a test says otherwise.
  virtual int pebbleTLSPort() { return httpsPort_; }
  virtual int pebbleHTTPPort() { return httpPort_; }
  virtual std::map<std::string, std::string> pebbleEnv() { return {}; }
  void beforeStart() override {
    ASSERT_TRUE(pebble_.start((dir_ / "pebble").string(), pebbleHTTPPort(), pebbleTLSPort(), dns_.addr(), pebbleEnv()));
    auto& st = remote_detail::stateOf(*app_);
    st.acmeDirectory = pebble_.directory();
    st.acmeCAFile = pebble_.caFile();
    st.acmeClock = &acmeClock_;
    root_ = (dir_ / "root.pem").string();
  }
  // Built-in HTTPS for media.test on our two ports, not waiting for the certificate.
  void save() {
    ASSERT_TRUE(net::start(*app_, holdRequests(*app_, handler(*app_))));
    net::Settings s;
    ASSERT_TRUE(net::fromJSON(Json{{"tls", "acme"}, {"domain", "media.test"}, {"accept_tos", true},
                                       {"email", "admin@media.test"},
                                       {"https_addr", "127.0.0.1:" + std::to_string(httpsPort_)},
                                       {"http_addr", "127.0.0.1:" + std::to_string(httpPort_)}},
                                  s));
    ASSERT_TRUE(net::normalize(*app_, s));
    ASSERT_TRUE(net::save(*app_, s));
  }
  void turnOn() {
    save();
    ASSERT_TRUE(eventually([&] { return manager() && manager()->hasCertificate(); }))
        << (manager() ? manager()->lastError() : "no manager");
    std::ofstream(root_) << pebble_.issuingRoot();
  }
  std::shared_ptr<connect::AcmeManager> manager() {
    auto& st = remote_detail::stateOf(*app_);
    std::lock_guard lk(st.listenerMu);
    return st.servers.empty() ? nullptr : st.servers[0]->manager;
  }
  std::pair<int, std::string> curl(const std::string& path) {
    const std::string port = std::to_string(httpsPort_);
    return shell("curl -s -o /dev/null -w '%{http_code}' --resolve media.test:" + port + ":127.0.0.1 --cacert " + root_ +
                 " https://media.test:" + port + path);
  }
  std::pair<int, std::string> sClient(const std::string& args) {
    return shell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort_) + " -CAfile " + root_ + " " + args);
  }

  int httpsPort_ = 0, httpPort_ = 0;
  std::string root_;
  brindel::testsupport::FakeDNS dns_{{"media.test"}};
  brindel::testsupport::Pebble pebble_;
  base::FakeClock acmeClock_{base::realClock().now()};
};

// The ALPN list as the wire carries it: each name after its one-byte length.
TEST(AlpnFind, FindsTheNameInAWellFormedListOnly) {
  const std::string list = std::string("\x02h2\x08http/1.1\x0a") + "acme-tls/1";
  auto at = [](const std::string& l, std::string_view want) -> long {
    auto* p = reinterpret_cast<const unsigned char*>(l.data());
    const unsigned char* got = connect::alpnFind(p, l.size(), want);
    return got ? got - p : -1;
  };
  EXPECT_EQ(at(list, "h2"), 1);
  EXPECT_EQ(at(list, "http/1.1"), 4);
  EXPECT_EQ(at(list, "acme-tls/1"), 13);
  EXPECT_EQ(at(list, "http/1.0"), -1);
  EXPECT_EQ(at(list.substr(0, 8), "http/1.1"), -1);  // a name running past the end
  EXPECT_EQ(at("", "h2"), -1);
}

TEST_F(BuiltInHTTPS, ObtainedByTLSALPNAndServedByName) {
  turnOn();
  EXPECT_EQ(manager()->obtained(), 1);
  EXPECT_EQ(pebble_.log().find("validate w/ HTTP"), std::string::npos) << "TLS-ALPN-01 is tried first";
  EXPECT_EQ(curl("/api/ping"), (std::pair<int, std::string>{0, "200"}));

  auto ok = sClient("-servername media.test -alpn h2,http/1.1");
  EXPECT_NE(ok.second.find("ALPN protocol: http/1.1"), std::string::npos) << ok.second;
  EXPECT_NE(ok.second.find("Verify return code: 0 (ok)"), std::string::npos) << ok.second;
  auto other = sClient("-servername other.test");
  EXPECT_EQ(other.second.find("BEGIN CERTIFICATE"), std::string::npos) << other.second;
  auto none = sClient("");
  EXPECT_EQ(none.second.find("BEGIN CERTIFICATE"), std::string::npos) << none.second;
  auto old = sClient("-servername media.test -tls1_1");
  EXPECT_EQ(old.second.find("BEGIN CERTIFICATE"), std::string::npos) << old.second;

  // The cache is the secrets' folder.
  namespace fs = std::filesystem;
  const fs::path acme = dir_ / "acme";
  EXPECT_EQ(fs::status(acme).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* f : {"account.key", "media.test.key", "media.test.crt"})
    EXPECT_EQ(fs::status(acme / f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;

  // 29 days before the end the manager renews, in its own task.
  ASSERT_TRUE(eventually([&] { return acmeClock_.pendingTimers() > 0; }));
  const auto end = manager()->certificateEnd();
  acmeClock_.advance(end - std::chrono::hours(24 * 29) - acmeClock_.now());
  ASSERT_TRUE(eventually([&] { return manager()->obtained() == 2; })) << manager()->lastError();
  EXPECT_EQ(curl("/api/ping"), (std::pair<int, std::string>{0, "200"}));
}

// The renewal time of a certificate: the window before its end, two thirds of a lifetime shorter
// than three windows, never within a minute of the last success.
TEST(RenewalTime, TheWindowTwoThirdsOfTheLifetimeOrAMinuteAfterTheLastSuccess) {
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  const base::SysTime t0(seconds(1'800'000'000));
  const auto day = hours(24);
  struct Case {
    const char* what;
    base::Duration lifetime, window;
    base::SysTime last;
    base::SysTime want;
  } cases[] = {
      {"90 days, a window of 30", 90 * day, 30 * day, {}, t0 + 60 * day},
      {"a year: the window", 365 * day, 30 * day, {}, t0 + 335 * day},
      {"20 days: two thirds", 20 * day, 30 * day, {}, t0 + 20 * day * 2 / 3},
      {"45 days: two thirds, not the window", 45 * day, 30 * day, {}, t0 + 30 * day},
      {"30 seconds: a minute after the success", seconds(30), 30 * day, t0 + seconds(2), t0 + seconds(62)},
      {"already past its end", -day, 30 * day, t0, t0 + minutes(1)},
      {"no success yet", seconds(30), 30 * day, {}, t0 + seconds(20)},
      {"a success long ago", 90 * day, 30 * day, t0 - day, t0 + 60 * day},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::unixSeconds(connect::renewalTime(t0, t0 + c.lifetime, c.window, c.last)), base::unixSeconds(c.want))
        << c.what;
}

// pebble's certificates are shorter than this window: each is renewed two thirds into its life,
// once, and never again within a minute of the success.
class ShortLived : public BuiltInHTTPS {
 protected:
  void beforeStart() override {
    BuiltInHTTPS::beforeStart();
    remote_detail::stateOf(*app_).acmeRenewBefore = std::chrono::hours(24 * 365 * 100);
  }
};

TEST_F(ShortLived, RenewedTwoThirdsIntoItsLifeNotAtOnce) {
  turnOn();
  // Asleep on the clock that nobody moves: the renewal is not due yet.
  // The manager names its next try, then waits for it on the clock: moved before that wait,
  // the clock would move past a wait that then starts from the new time.
  ASSERT_TRUE(eventually([&] { return manager()->nextTry() != base::SysTime{} && acmeClock_.pendingTimers() > 0; }))
      << manager()->lastError();
  EXPECT_EQ(manager()->obtained(), 1);
  const base::SysTime now = acmeClock_.now(), end = manager()->certificateEnd();
  const base::SysTime next = manager()->nextTry();
  EXPECT_GT(next, now + (end - now) / 2);
  EXPECT_LT(next, end);
  EXPECT_TRUE(net::https(*app_).serving);

  // Renewed once. pebble dates the new certificate by the real clock, so by this one it is due
  // at once: a minute after the success, not again and again.
  acmeClock_.advance(next - now);
  ASSERT_TRUE(eventually([&] { return manager()->obtained() == 2 && manager()->nextTry() != base::SysTime{}; }))
      << manager()->lastError();
  EXPECT_EQ(manager()->nextTry(), acmeClock_.now() + std::chrono::minutes(1));
  EXPECT_EQ(manager()->obtained(), 2);
  EXPECT_EQ(curl("/api/ping"), (std::pair<int, std::string>{0, "200"}));
}

// pebble checks ports where nothing answers: no certificate, and the network view says so, why,
// and when the next try is.
class NoChallengeAnswered : public BuiltInHTTPS {
 protected:
  int pebbleTLSPort() override { return freePort(); }
  int pebbleHTTPPort() override { return freePort(); }
};

TEST_F(NoChallengeAnswered, HTTPSIsNotServingAndTheViewSaysWhy) {
  save();
  ASSERT_TRUE(eventually(
      [&] { return manager() && manager()->nextTry() != base::SysTime{} && acmeClock_.pendingTimers() > 0; }));
  EXPECT_FALSE(manager()->hasCertificate());
  auto state = net::https(*app_);
  EXPECT_FALSE(state.serving);
  EXPECT_TRUE(state.error.starts_with("certificate for media.test not obtained: acme: http-01 challenge for media.test failed"))
      << state.error;
  EXPECT_EQ(state.retry, base::unixSeconds(acmeClock_.now() + std::chrono::minutes(1)));

  auto g = call(brindel::testing::mk("GET", "/api/admin/network", {"X-Test-User: admin"}));
  ASSERT_EQ(g.status, 200) << g.body;
  auto v = base::parseJSON(g.body).value();
  EXPECT_EQ(v["https_running"], false);
  EXPECT_EQ(v["https_error"], state.error);
  EXPECT_EQ(v["https_retry"], state.retry);

  // The next try after a minute, then after two.
  acmeClock_.advance(std::chrono::minutes(1));
  ASSERT_TRUE(eventually([&] { return net::https(*app_).retry == base::unixSeconds(acmeClock_.now() + std::chrono::minutes(2)); }))
      << net::https(*app_).error;
}

class ByHTTP01 : public BuiltInHTTPS {
 protected:
  int pebbleTLSPort() override { return freePort(); }
};

TEST_F(ByHTTP01, WhenTheTLSPortIsElsewhere) {
  turnOn();
  // TLS-ALPN-01 first, refused, then HTTP-01.
  const std::string log = pebble_.log();
  EXPECT_NE(log.find("set INVALID"), std::string::npos) << log;
  EXPECT_NE(log.find("Attempting to validate w/ HTTP"), std::string::npos) << log;
  EXPECT_EQ(curl("/api/ping"), (std::pair<int, std::string>{0, "200"}));
  EXPECT_EQ(manager()->obtained(), 1);
}

class RefusedNonces : public BuiltInHTTPS {
 protected:
  // One nonce in five refused: every exchange of the test meets some, and eleven refusals in a
  // row (the client's ten tries again) are out of reach — at one in two, with some forty
  // requests a run, about one run in fifty failed.
  std::map<std::string, std::string> pebbleEnv() override { return {{"PEBBLE_WFE_NONCEREJECT", "20"}}; }
};

TEST_F(RefusedNonces, AreSentAgain) {
  auto key = base::EcKey::generate();
  ASSERT_TRUE(key);
  connect::AcmeClient client({pebble_.directory(), pebble_.caFile()}, *key);
  auto first = client.account(base::Context(), "admin@media.test");
  ASSERT_TRUE(first) << first.error().message();
  // The key's account again, from a new client: the same account, no error.
  connect::AcmeClient again({pebble_.directory(), pebble_.caFile()}, *key);
  auto second = again.account(base::Context(), "");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*first, *second);
  // Orders until the client has met a refused nonce: at one in five, ten orders meet none about
  // one run in ten, sixty one run in a million.
  for (int i = 0; i < 60 && (i < 10 || client.badNonces() == 0); ++i) {
    auto o = client.newOrder(base::Context(), {"media.test"});
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->status, "pending");
    ASSERT_EQ(o->authorizations.size(), 1u);
  }
  EXPECT_GT(client.badNonces(), 0);
  // And with the whole manager: a certificate all the same.
  turnOn();
  EXPECT_EQ(curl("/api/ping"), (std::pair<int, std::string>{0, "200"}));
}

}  // namespace
}  // namespace brindel::server
