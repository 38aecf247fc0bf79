// The VPN that carries the torrents: the stored value's checks, the attempt and its hold-back
// on the App's fake clock, the VPN log, the state shown, and, as root, the whole path against
// Debian's wireguard-go in network namespaces (a file whose server never answers, a good one,
// disconnecting and letting torrents go without it).
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/migrate.h"
#include "http/api.h"
#include "server/acquire/switch.h"
#include "server/logcapture.h"
#include "server/torrents/engine.h"
#include "server/torrents/records.h"
#include "server/torrents/seams.h"
#include "server/torrents/vpn.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/fakeservice.h"
#include "support/tempapp.h"
#include "vpn/pmpresponder.h"
#include "vpn/wgpeer.h"

namespace brindel {
namespace {

using server::TorrentVPN;
using vpn::vpntest::WireguardGo;

TorrentVPN pia(std::string user, std::string pass, std::string region) {
  TorrentVPN v;
  v.kind = "pia";
  v.user = std::move(user);
  v.pass = std::move(pass);
  v.region = std::move(region);
  return v;
}
TorrentVPN nord(std::string token, std::string country = "") {
  TorrentVPN v;
  v.kind = "nordvpn";
  v.token = std::move(token);
  v.country = std::move(country);
  return v;
}
TorrentVPN conf(std::string text) {
  TorrentVPN v;
  v.kind = "conf";
  v.conf = std::move(text);
  return v;
}

const std::string kGoodFile = "[Interface]\nPrivateKey = " + vpn::newKey().first +
                              "\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = " + vpn::newKey().second +
                              "\nEndpoint = 127.0.0.1:9\n";

TEST(TorrentVPN, KeptChecksTheKindAndKeepsOnlyItsOwnSecret) {
  TorrentVPN storedPIA = pia("u", "secret", "de");
  storedPIA.off = true;
  storedPIA.direct = true;
  struct Case {
    const char* name;
    TorrentVPN in, stored;
    std::string error;  // empty: kept
    TorrentVPN want;
  } cases[] = {
      {"no kind", TorrentVPN{}, {}, "choose a VPN", {}},
      {"unknown kind", [] { TorrentVPN v; v.kind = "openvpn"; return v; }(), {}, "choose a VPN", {}},
      {"PIA without password", pia("u", "", "de"), {}, "the PIA username and password are needed", {}},
      {"PIA without user", pia("", "p", "de"), {}, "the PIA username and password are needed", {}},
      {"PIA without region", pia("u", "p", ""), {}, "a PIA region is needed", {}},
      {"PIA keeps the stored password, user trimmed", pia("  u2 ", "", "nl"), storedPIA, "", pia("u2", "secret", "nl")},
      {"a PIA password is not carried to NordVPN", nord("tok", "SE"), storedPIA, "", nord("tok", "SE")},
      {"NordVPN without token", nord(""), storedPIA, "the NordVPN access token is needed", {}},
      {"NordVPN keeps its stored token", nord("", "FR"), nord("stored"), "", nord("stored", "FR")},
      {"a file that is not one", conf("x"), {}, "not a WireGuard file: \"x\"", {}},
      {"a file kept", conf(""), conf(kGoodFile), "", conf(kGoodFile)},
      {"no file to keep from another kind", conf(""), storedPIA, "*", {}},
  };
  for (const Case& c : cases) {
    auto got = server::kept(c.in, c.stored);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(base::Json(*got), base::Json(c.want)) << c.name;
      EXPECT_FALSE(got->off || got->direct || got->saved) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    auto api = http::asApiError(got.error());
    ASSERT_TRUE(api) << c.name;
    EXPECT_EQ(api->status, 400) << c.name;
    if (c.error != "*") {
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(TorrentVPN, ShownCarriesNoSecretAndTheWordsOfTheKind) {
  for (const TorrentVPN& v : {pia("u", "secret", "de"), nord("secret", "SE"), conf("secret")}) {
    const base::Json shown = v.shown();
    EXPECT_EQ(shown.dump().find("secret"), std::string::npos) << shown.dump();
    EXPECT_EQ(shown.value("saved", false), true) << shown.dump();
  }
  EXPECT_FALSE(base::Json(pia("u", "", "de").shown()).contains("saved"));
  EXPECT_EQ(nord("t", "SE").where(), "SE");
  EXPECT_EQ(pia("u", "p", "de").where(), "de");
  TorrentVPN v = conf("c");
  EXPECT_TRUE(v.on());
  v.off = true;
  EXPECT_TRUE(v.blocks());
  v.direct = true;
  EXPECT_FALSE(v.blocks() || v.on());
  // What the body reads and the store keeps: the same value.
  TorrentVPN back = base::Json(pia("u", "p", "de")).get<TorrentVPN>();
  EXPECT_EQ(base::Json(back), base::Json(pia("u", "p", "de")));
  const base::Json wrongType = base::Json::parse(R"({"kind":3})");
  EXPECT_ANY_THROW((void)wrongType.get<TorrentVPN>());
}

TEST(TorrentVPN, StatusByTunnelHandshakeAndAttempt) {
  const base::SysTime now = base::fromUnixSeconds(1'800'000'000);
  using std::chrono::seconds;
  struct Case {
    bool tunnel;
    std::optional<base::SysTime> handshake;
    std::string attempt, want;
  } cases[] = {
      {true, now - seconds(179), "up", "up"},
      {true, now - seconds(181), "up", "waiting"},
      {true, std::nullopt, "up", "waiting"},
      {false, std::nullopt, "failed", "failed"},
      {false, std::nullopt, "up", "connecting"},
      {false, std::nullopt, "connecting", "connecting"},
      {false, std::nullopt, "", "idle"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(server::vpnStatus(c.tunnel, c.handshake, now, c.attempt), c.want)
        << c.tunnel << " " << c.attempt << " " << bool(c.handshake);
}

class VPNFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app);
    server::keepTorrentsLocal(*app);
  }
  void store(const TorrentVPN& v) {
    server::TorrentSettings ts = server::torrentSettings(*app);
    ts.vpn = v;
    ASSERT_TRUE(db::setSetting(*app->db, "torrents", ts));
  }
  TorrentVPN stored() { return server::vpnOfSettings(server::torrentSettings(*app).vpn); }
  std::vector<std::string> whats() {
    std::lock_guard lk(e.mu);
    std::vector<std::string> out;
    for (const auto& ev : e.vpnLog) out.push_back(ev.what);
    return out;
  }
  testing::TempApp temp{"torrentvpn", {.clockAt = base::fromUnixSeconds(1'800'000'000)}};
  std::unique_ptr<server::App>& app = temp.app;
  server::torrentEngine& e = server::engineOf(*app);
};

TEST_F(VPNFixture, TheLogKeepsTheFiveNewestFirst) {
  std::lock_guard lk(e.mu);
  for (int i = 1; i <= 6; ++i) {
    temp.clock.advance(std::chrono::seconds(1));
    server::vpnEvent(*app, e, "failed", "r" + std::to_string(i));
  }
  ASSERT_EQ(e.vpnLog.size(), 5u);
  EXPECT_EQ(e.vpnLog.front().where, "r6");
  EXPECT_EQ(e.vpnLog.back().where, "r2");
  EXPECT_EQ(e.vpnLog.front().at, 1'800'000'006);
  EXPECT_EQ(base::Json(e.vpnLog.front()), (base::Json{{"at", 1'800'000'006}, {"what", "failed"}, {"where", "r6"}}));
}

TEST_F(VPNFixture, AFailureIsGivenAgainForSixtySecondsWithoutANewAttempt) {
  // None, or switched off: no tunnel and no attempt.
  auto none = server::startVPN(*app, TorrentVPN{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  TorrentVPN off = conf("x");
  off.off = true;
  ASSERT_TRUE(server::startVPN(*app, off));
  EXPECT_TRUE(whats().empty());

  libtest::LogCapture log;
  auto first = server::startVPN(*app, conf("x"));  // at 12:00:00, so to speak
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "not a WireGuard file: \"x\"");
  EXPECT_EQ(whats(), (std::vector<std::string>{"failed", "connecting"}));
  EXPECT_EQ(log.with("the VPN does not connect after").size(), 1u);

  temp.clock.advance(std::chrono::seconds(30));
  auto again = server::startVPN(*app, conf("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), first.error().message());
  EXPECT_EQ(whats().size(), 2u) << "no new attempt";

  temp.clock.advance(std::chrono::seconds(31));
  ASSERT_FALSE(server::startVPN(*app, conf("x")));
  EXPECT_EQ(whats().size(), 4u) << "tried again after 61 s";

  store(conf("x"));
  auto st = server::vpnState(*app);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, "failed");
  EXPECT_EQ(st->error, first.error().message());
  EXPECT_EQ(st->log.size(), 4u);
}

TEST_F(VPNFixture, SavingChecksKeepsAndSwitchesOff) {
  EXPECT_FALSE(server::vpnState(*app)) << "no kind: no state";
  EXPECT_TRUE(server::torrentSeams(*app).vpnState(*app).is_null());

  // Off with nothing stored, or already off: nothing changes.
  TorrentVPN off;
  off.off = true;
  ASSERT_TRUE(server::setVPN(*app, off));
  EXPECT_TRUE(stored().kind.empty());

  auto bad = server::setVPN(*app, pia("u", "", "de"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the PIA username and password are needed");
  EXPECT_TRUE(stored().kind.empty()) << "nothing saved";

  ASSERT_TRUE(server::setVPN(*app, pia("u", "secret", "de")));
  ASSERT_TRUE(server::setVPNDirect(*app, true));
  ASSERT_TRUE(server::setVPN(*app, pia("u", "", "nl")));
  EXPECT_EQ(base::Json(stored()), base::Json([] {
              TorrentVPN v = pia("u", "secret", "nl");
              v.direct = true;
              return v;
            }()));

  ASSERT_TRUE(server::setVPN(*app, off));
  EXPECT_TRUE(stored().off);
  EXPECT_TRUE(testsupport::eventually([&] {
    auto w = whats();
    return !w.empty() && w.front() == "disconnected";
  }));
  EXPECT_EQ(server::vpnState(*app)->state, "off");
  ASSERT_TRUE(server::setVPN(*app, off));
  EXPECT_EQ(stored().region, "nl");

  // A failure is forgotten when the administrator saves again.
  {
    std::lock_guard lk(e.mu);
    e.vpnAt = "failed";
    e.vpnTried = app->clock->now();
  }
  ASSERT_TRUE(server::setVPN(*app, nord("tok")));
  EXPECT_NE(stored().pass, "secret");
  EXPECT_TRUE(stored().direct) << "the stored Direct is kept";
}

// Every failing case with secrets in it: no console line, error, VPN event or state carries
// the file's key, the PIA password or the NordVPN token.
TEST_F(VPNFixture, NoFailureCarriesASecret) {
  testsupport::FakeService nordAPI;
  testsupport::EnvVar nordEnv("BRINDEL_NORDVPN_API", nordAPI.base());
  testsupport::EnvVar piaEnv("BRINDEL_PIA_LIST", "http://127.0.0.1:1");
  libtest::LogCapture log;
  const std::string key = vpn::newKey().first, pass = "pia-pass-secret", token = "nord-token-secret";
  const std::string badFile = "[Interface]\nPrivateKey = " + key + "\nAddress = nowhere\n";
  std::vector<std::string> said;
  for (const TorrentVPN& v : {conf(badFile), pia("u", pass, ""), pia("", pass, "de"), nord(token, "zz")}) {
    auto r = server::setVPN(*app, v);
    if (!r) said.push_back(r.error().message());
  }
  for (int status : {401, 500}) {
    nordAPI.on("GET /v1/users/services/credentials", testsupport::Answer::text(status, token));
    {
      std::lock_guard lk(e.mu);
      e.vpnAt.clear();
    }
    auto r = server::startVPN(*app, nord(token));
    ASSERT_FALSE(r);
    said.push_back(r.error().message());
  }
  {
    std::lock_guard lk(e.mu);
    e.vpnAt.clear();
  }
  auto r = server::startVPN(*app, conf(badFile));
  ASSERT_FALSE(r);
  said.push_back(r.error().message());
  store(nord(token));
  said.push_back(server::torrentSeams(*app).vpnState(*app).dump());
  console::flush();
  for (const std::string& secret : {key, pass, token}) {
    EXPECT_TRUE(log.with(secret).empty()) << secret;
    for (const std::string& s : said) EXPECT_EQ(s.find(secret), std::string::npos) << s;
  }
  EXPECT_GE(said.size(), 7u);
}

// As root: the real tunnel to wireguard-go, the App's threads inside the client's namespace.
class VPNPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer.start() || !peer.startServices()) GTEST_SKIP() << peer.why;
  }
  WireguardGo peer;
};

TEST_F(VPNPeer, WaitingUpDisconnectedAndDirect) {
  vpn::vpntest::Responder pmp;
  pmp.start(peer);
  peer.lan.in(WireguardGo::kClient, [&] {
    testing::TempApp temp{"torrentvpn-peer"};
    libtest::LogCapture log;
    server::App& app = *temp.app;
    server::keepTorrentsLocal(app);
    ASSERT_TRUE(db::setSetting(*app.db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
    server::acqStart(app);
    auto& e = server::engineOf(app);
    auto state = [&] { return server::torrentSeams(app).vpnState(app); };
    auto router = [&] {
      std::lock_guard lk(e.mu);
      return e.s ? base::Json(e.router) : base::Json(nullptr);
    };

    // A file the server does not know: the tunnel is up, its server never answers.
    std::string unknown = peer.confFile();
    const std::string strangerKey = vpn::newKey().first;
    unknown.replace(unknown.find(peer.clientKey.first), peer.clientKey.first.size(), strangerKey);
    ASSERT_TRUE(server::setVPN(app, conf(unknown)));
    ASSERT_TRUE(testsupport::eventually([&] { return state().value("state", "") == "waiting"; })) << state().dump();
    EXPECT_EQ(router(), (base::Json{{"state", "vpn"}, {"port", 0}}));

    // The test's file: up once its server answers, every engine socket inside the tunnel.
    ASSERT_TRUE(server::setVPN(app, conf(peer.confFile())));
    ASSERT_TRUE(testsupport::eventually([&] { return state().value("state", "") == "up"; }, std::chrono::seconds(20)))
        << state().dump();
    // The port its gateway forwards, the engine's own.
    EXPECT_EQ(router(), (base::Json{{"state", "vpn"}, {"port", 51413}}));
    base::Json up = state();
    EXPECT_EQ(up.value("server", ""), peer.endpoint());
    EXPECT_GT(up.value("handshake", 0), 0);
    EXPECT_GT(up.value("received", 0), 0);
    ASSERT_TRUE(testsupport::eventually([&] {
      auto l = state()["log"];
      return !l.empty() && l[0].value("what", "") == "connected";
    }));
    console::flush();
    EXPECT_FALSE(log.with("torrents go through the VPN (" + peer.endpoint() + ", connected in").empty());

    // Disconnected: nothing may run.
    TorrentVPN off;
    off.off = true;
    ASSERT_TRUE(server::setVPN(app, off));
    ASSERT_TRUE(testsupport::eventually([&] { return state().value("state", "") == "off"; }));
    auto refused = server::torrentSession(app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the VPN is disconnected: connect it, or let torrents go without it");

    // Let go without it: the session opens without a tunnel, the state still "off".
    ASSERT_TRUE(server::setVPNDirect(app, true));
    ASSERT_TRUE(server::torrentSession(app));
    {
      std::lock_guard lk(e.mu);
      EXPECT_FALSE(e.vpn);
    }
    EXPECT_EQ(state().value("state", ""), "off");

    // No key of either file reached the console or the state.
    console::flush();
    for (const std::string& key : {peer.clientKey.first, strangerKey}) {
      EXPECT_TRUE(log.with(key).empty());
      EXPECT_EQ(state().dump().find(key), std::string::npos);
    }
    server::engineOf(app).close();
  });
}

// NordVPN's answers from a fake inside the client's namespace; its recommended server is the
// real peer, which knows the account's NordLynx key for 10.5.0.2.
TEST_F(VPNPeer, NordVPNsServerComesUp) {
  const auto nordlynx = vpn::newKey();
  ASSERT_TRUE(peer.run({"wg", "set", peer.iface, "peer", nordlynx.second, "allowed-ips", "10.5.0.2/32"})) << peer.why;
  peer.lan.in(WireguardGo::kClient, [&] {
    testsupport::FakeService api;
    testsupport::EnvVar env("BRINDEL_NORDVPN_API", api.base());
    api.on("GET /v1/users/services/credentials",
           testsupport::Answer::json({{"nordlynx_private_key", nordlynx.first}}));
    api.on("GET /v1/servers/recommendations",
           testsupport::Answer::json(base::Json::array(
               {{{"name", "se42.nordvpn.com"},
                 {"station", peer.lan.ip(WireguardGo::kVpn)},
                 {"technologies",
                  base::Json::array({{{"identifier", "wireguard_udp"},
                                      {"metadata", base::Json::array({{{"name", "public_key"},
                                                                       {"value", peer.serverKey.second}}})}}})}}})));
    testing::TempApp temp{"torrentvpn-nord"};
    server::App& app = *temp.app;
    server::keepTorrentsLocal(app);
    ASSERT_TRUE(db::setSetting(*app.db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
    server::acqStart(app);
    ASSERT_TRUE(server::setVPN(app, nord("nord-token-secret")));
    auto state = [&] { return server::torrentSeams(app).vpnState(app); };
    ASSERT_TRUE(testsupport::eventually([&] { return state().value("state", "") == "up"; }, std::chrono::seconds(20)))
        << state().dump();
    EXPECT_EQ(state().value("server", ""), "se42.nordvpn.com");
    EXPECT_EQ(state().dump().find("nord-token-secret"), std::string::npos);
    server::engineOf(app).close();
  });
}

}  // namespace
}  // namespace brindel
