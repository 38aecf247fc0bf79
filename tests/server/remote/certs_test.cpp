// The remote-access certificate: issued by pebble on loopback through DNS-01 records that the
// fake naming service hands to the fake DNS, stored as a secret, served by the remote-access
// listener to openssl for every in-home name; the self-signed fallback and the files that
// are not loaded.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/jsonvalue.h"
#include "connect/acme.h"
#include "connect/naming.h"
#include "db/settings.h"
#include "server/assembly/server.h"
#include "server/remote/detail/certs.h"
#include "server/remote/detail/connect.h"
#include "server/remote/detail/refresh.h"
#include "server/remote/detail/state.h"
#include "server/remote/network.h"
#include "support/acmeside.h"
#include "support/envvar.h"
#include "support/fakeconnect.h"
#include "support/nginx.h"
#include "support/tempapp.h"
#include "e2e.h"
#include "support/eventually.h"

namespace brindel::server {
namespace {

namespace fs = std::filesystem;
using base::Json;
using brindel::testsupport::freePort;
using brindel::testsupport::shell;
int anyPort() { return freePort(); }

constexpr const char* kFQDN = "homer.on.brindel.app";

fs::perms permsOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

class Certs : public brindel::testing::ServerE2E {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/pebble")) GTEST_SKIP() << "pebble is not installed";
    ASSERT_TRUE(dns_.start());
    fake_.onChallenges = [this](const std::string& fqdn, const std::vector<std::string>& values) {
      std::vector<std::string> served = values;
      if (withhold_ && !served.empty()) served.pop_back();
      // A slow DNS provider: the records come after the client started asking.
      if (slow_ && !values.empty()) std::this_thread::sleep_for(std::chrono::seconds(2));
      dns_.setTXT("_acme-challenge." + fqdn, served);
    };
    token_ = fake_.bind("homer", "some-key");
    ServerE2E::SetUp();
  }
  virtual std::map<std::string, std::string> pebbleEnv() { return {{"PEBBLE_AUTHZREUSE", "0"}}; }
  void beforeStart() override {
    ASSERT_TRUE(pebble_.start((dir_ / "pebble").string(), anyPort(), anyPort(), dns_.addr(), pebbleEnv()));
    directory_ = std::make_unique<brindel::testsupport::EnvVar>("BRINDEL_ACME_DIRECTORY", pebble_.directory());
    remote_detail::stateOf(*app_).connectCAFile = pebble_.caFile();
  }
  base::Result<void> obtain() { return obtainCertificate(*app_, base::Context(), token_, kFQDN); }
  size_t published() { return fake_.svc.count("POST /v1/mine/challenges"); }
  size_t cleaned() { return fake_.svc.count("DELETE /v1/mine/challenges"); }

  brindel::testsupport::FakeDNS dns_{{kFQDN}};
  brindel::testsupport::Pebble pebble_;
  brindel::testsupport::FakeConnect fake_;
  std::unique_ptr<brindel::testsupport::EnvVar> directory_;
  std::string token_;
  bool withhold_ = false;
  bool slow_ = false;  // the service takes 2 s over each record
};

TEST_F(Certs, ObtainedByDNSAndServedForEveryInHomeName) {
  ASSERT_TRUE(obtain()) << pebble_.log();
  EXPECT_EQ(published(), 2u) << "one record for the name, one for its wildcard";
  EXPECT_EQ(cleaned(), 1u);
  EXPECT_TRUE(fake_.holder("homer")->challenges.empty());

  const fs::path folder = dir_ / "connect";
  EXPECT_EQ(permsOf(folder), fs::perms::owner_all);
  for (const char* f : {"account.key", "homer.on.brindel.app.pem"})
    EXPECT_EQ(permsOf(folder / f), fs::perms::owner_read | fs::perms::owner_write) << f;
  EXPECT_FALSE(fs::exists(folder / "homer.on.brindel.app.pem.tmp"));
  std::string account;
  std::getline(std::ifstream(folder / "account.key"), account);
  EXPECT_EQ(account, "-----BEGIN PRIVATE KEY-----");

  // The remote-access listener serves it for a name under the wildcard, whatever SNI says.
  const int port = anyPort();
  ASSERT_TRUE(db::setSetting(*app_->db, "connect", Json{{"name", "homer"}, {"token", token_}, {"port", port}}));
  ASSERT_TRUE(db::setSetting(*app_->db, "network", Json{{"tls", "connect"}}));
  // The refresh loop would ask a router and an authority outside: refresh_tests runs it.
  remote_detail::stateOf(*app_).connectLoop = nullptr;
  ASSERT_TRUE(net::start(*app_, holdRequests(*app_, handler(*app_))));
  EXPECT_EQ(net::runningDescription(*app_), "connect homer :" + std::to_string(port));
  const std::string root = (dir_ / "root.pem").string();
  std::ofstream(root) << pebble_.issuingRoot();
  const std::string in = "192-168-1-20.homer.on.brindel.app";
  std::pair<int, std::string> s;
  brindel::testsupport::eventually(
      [&] {
        s = shell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " + in +
                  " -verify_hostname " + in + " -CAfile " + root + " -alpn h2,http/1.1");
        return s.second.find("Verify return code") != std::string::npos;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100));
  EXPECT_NE(s.second.find("Verify return code: 0 (ok)"), std::string::npos) << s.second;
  EXPECT_NE(s.second.find("ALPN protocol: http/1.1"), std::string::npos) << s.second;
  auto old = shell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -tls1_1");
  EXPECT_EQ(old.second.find("BEGIN CERTIFICATE"), std::string::npos) << old.second;
}

TEST_F(Certs, TheRefreshPassesRenewalAfterAFailureClearsTheErrorAndShowsTheCertificate) {
  // The attempt state's back-off runs on the App's clock: a fake one for this test.
  base::FakeClock clock(base::realClock().now());
  base::Clock* was = app_->clock;
  app_->clock = &clock;
  auto& st = remote_detail::stateOf(*app_);
  auto status = [&] {
    std::lock_guard lk(st.statusMu);
    return st.status;
  };
  {
    brindel::testsupport::EnvVar away("BRINDEL_ACME_DIRECTORY", "https://127.0.0.1:" + std::to_string(anyPort()) + "/d");
    ASSERT_TRUE(certificateStep(*app_, base::Context(), token_, kFQDN));
  }
  EXPECT_EQ(status().cert, "error");
  EXPECT_FALSE(status().certError.empty());
  // Within the back-off nothing is asked, even with the authority back.
  ASSERT_TRUE(certificateStep(*app_, base::Context(), token_, kFQDN));
  EXPECT_EQ(published(), 0u);
  EXPECT_EQ(status().cert, "error");
  clock.advance(std::chrono::hours(1));
  ASSERT_TRUE(certificateStep(*app_, base::Context(), token_, kFQDN));
  auto s = status();
  EXPECT_EQ(s.cert, "ok");
  EXPECT_EQ(s.certError, "");
  EXPECT_GT(s.certUntil, base::nowUnix() + 30 * 86400);
  EXPECT_EQ(s.certUntil, base::unixSeconds(loadCertificate(*app_, kFQDN)));
  app_->clock = was;
}

TEST_F(Certs, AWithheldRecordFailsTheCheckAndTheRecordsStillGo) {
  withhold_ = true;
  auto got = obtain();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("Let's Encrypt could not check the name: ")) << got.error().message();
  EXPECT_EQ(cleaned(), 1u);
  EXPECT_TRUE(fake_.holder("homer")->challenges.empty());
  EXPECT_FALSE(fs::exists(certFile(*app_, kFQDN)));
}

TEST_F(Certs, TheTimeLimitEndsTheWaitsAndTheRecordsStillGo) {
  slow_ = true;
  remote_detail::stateOf(*app_).certTimeout = std::chrono::seconds(1);
  auto got = obtain();
  ASSERT_FALSE(got);
  EXPECT_GE(published(), 1u);
  EXPECT_EQ(cleaned(), 1u) << "sent after the time was spent";
  EXPECT_TRUE(fake_.holder("homer")->challenges.empty());
}

class ReusedAuthorizations : public Certs {
 protected:
  std::map<std::string, std::string> pebbleEnv() override { return {{"PEBBLE_AUTHZREUSE", "100"}}; }
};

TEST_F(ReusedAuthorizations, PublishNoRecord) {
  ASSERT_TRUE(obtain()) << pebble_.log();
  const size_t first = published();
  ASSERT_TRUE(obtain()) << pebble_.log();
  EXPECT_EQ(published(), first) << "every authorization valid: straight to the certificate";
  EXPECT_EQ(cleaned(), 2u);
}

// ---- The fallback and the files that do not load (no authority) ----

struct Fallback : ::testing::Test {
  brindel::testing::TempApp t{"certs"};
  App& app() { return *t.app; }
  // A certificate made by openssl for dns, with its own key or another's, written as the
  // stored file of homer.
  void store(const std::string& dns, bool ownKey) {
    const fs::path d = t.dir / "mk";
    fs::create_directories(d);
    fs::create_directories(connectDir(app()));
    auto made = shell("cd " + d.string() +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=" +
                      dns + " -addext subjectAltName=DNS:" + dns + " -keyout k.pem -out c.pem" +
                      " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.pem");
    ASSERT_EQ(made.first, 0) << made.second;
    shell("cat " + (d / "c.pem").string() + " " + (d / (ownKey ? "k.pem" : "other.pem")).string() + " > " +
          certFile(app(), kFQDN));
  }
};

TEST_F(Fallback, NoFileGivesASelfSignedCertificateForTheNameAndItsWildcard) {
  EXPECT_EQ(loadCertificate(app(), kFQDN), base::SysTime{});
  auto c = connectCertificate(app());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(connect::certifiedFor(**c, kFQDN));
  EXPECT_TRUE(connect::certifiedFor(**c, std::string("192-168-1-20.") + kFQDN));
  EXPECT_FALSE(connect::certifiedFor(**c, "marge.on.brindel.app"));
  const auto left = connect::notAfter(**c) - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::hours(24 * 364));
  EXPECT_LT(left, std::chrono::hours(24 * 366));
  // Made once: the same certificate for the next handshake.
  EXPECT_EQ(connectCertificate(app())->get(), c->get());
  // A new name drops it.
  loadCertificate(app(), "marge.on.brindel.app");
  auto m = connectCertificate(app());
  ASSERT_TRUE(m);
  EXPECT_NE(m->get(), c->get());
  EXPECT_TRUE(connect::certifiedFor(**m, "marge.on.brindel.app"));
  // Forgotten: a fallback for no name.
  forgetCertificate(app(), "marge.on.brindel.app");
  auto none = connectCertificate(app());
  ASSERT_TRUE(none);
  EXPECT_FALSE(connect::certifiedFor(**none, "marge.on.brindel.app"));
}

TEST_F(Fallback, StoredFilesThatDoNotFitAreNotLoaded) {
  struct Case {
    const char* what;
    std::string dns;
    bool ownKey;
    bool loads;
  };
  for (const Case& c : {Case{"its own", kFQDN, true, true}, Case{"another name's", "other.on.brindel.app", true, false},
                        Case{"a key not its own", kFQDN, false, false}}) {
    SCOPED_TRACE(c.what);
    store(c.dns, c.ownKey);
    const auto until = loadCertificate(app(), kFQDN);
    EXPECT_EQ(until != base::SysTime{}, c.loads);
    auto served = connectCertificate(app());
    ASSERT_TRUE(served);
    // The served one is always valid for the name: the file's, or the fallback.
    EXPECT_TRUE(connect::certifiedFor(**served, kFQDN));
    EXPECT_EQ(connect::notAfter(**served) == until, c.loads);
    EXPECT_TRUE(fs::exists(certFile(app(), kFQDN))) << "an unfit file stays until the next issue";
  }
}

TEST_F(Fallback, ABrokenAccountKeyIsReplaced) {
  auto first = accountKey(app());
  ASSERT_TRUE(first);
  auto again = accountKey(app());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pkcs8(), first->pkcs8());
  std::ofstream(connectDir(app()) + "/account.key") << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto fresh = accountKey(app());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->pkcs8(), first->pkcs8());
  EXPECT_EQ(permsOf(connectDir(app()) + "/account.key"), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace brindel::server
