// The VPN that carries the torrents: the stored value's checks, the attempt and its hold-back
// on the App's fake clock, the VPN log, the state shown, no secret in any answer, console line
// or journal entry of the routes, and, as root, the whole path against Debian's wireguard-go in
// network namespaces (a file whose server never answers, a good one, disconnecting and letting
// torrents go without it; NordVPN's and PIA's servers with PIA's forwarded port; a torrent
// downloaded from aria2c through the tunnel).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "http/api.h"
#include "base/atomicfile.h"
#include "base/base64.h"
#include "journal/journal.h"
#include "server/acquire/switch.h"
#include "server/e2e.h"
#include "server/library/stores.h"
#include "server/torrents/add.h"
#include "server/torrents/downloading.h"
#include "server/torrents/follow.h"
#include "server/logcapture.h"
#include "server/torrents/engine.h"
#include "server/torrents/records.h"
#include "server/torrents/detail/seams.h"
#include "server/torrents/vpn.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/fakeservice.h"
#include "support/tempapp.h"
#include "swarm/kit.h"
#include "vpn/piaside.h"
#include "vpn/pmpresponder.h"
#include "vpn/wgpeer.h"

namespace brindel {
namespace {

using server::TorrentVPN;
using vpn::vpntest::WireguardGo;
namespace fs = std::filesystem;

// These three builders fill in the kind and its own fields and leave the flags at their defaults,
// so a test sets off or direct itself where it matters.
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

// Well formed, with keys made fresh at each run. The two come from separate pairs, which does no
// harm as this file is only parsed and kept, and no tunnel is opened with it.
const std::string kGoodFile = "[Interface]\nPrivateKey = " + vpn::newKey().first +
                              "\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = " + vpn::newKey().second +
                              "\nEndpoint = 127.0.0.1:9\n";

// kept() joins what was sent with what is stored: an empty secret is filled from the stored value,
// but only if the kinds match. PIA sent with no password over a stored PIA gets "secret"; NordVPN
// sent with no token over the same value is refused.
TEST(TorrentVPN, KeptChecksTheKindAndKeepsOnlyItsOwnSecret) {
  TorrentVPN storedPIA = pia("u", "secret", "de");
  // Both flags are on in the stored value so the checks below can show that kept() does not carry
  // them into its result.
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
      // Compared as JSON, which covers the serialised fields at once; the flags are checked on
      // their own right after.
      EXPECT_EQ(base::Json(*got), base::Json(c.want)) << c.name;
      EXPECT_FALSE(got->off || got->direct || got->saved) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // A refusal has to be an error for the caller with status 400, not a failure of the server.
    auto api = http::asApiError(got.error());
    ASSERT_TRUE(api) << c.name;
    EXPECT_EQ(api->status, 400) << c.name;
    // "*" marks a case where only the refusal counts and the wording is left open.
    if (c.error != "*") {
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

// shown() is the form for answers: it replaces the secret by saved, which only says that there is
// one. With an empty password the key is missing altogether.
TEST(TorrentVPN, ShownCarriesNoSecretAndTheWordsOfTheKind) {
  // Each value has the word in the field that is secret for its kind, so a single search covers
  // all three.
  for (const TorrentVPN& v : {pia("u", "secret", "de"), nord("secret", "SE"), conf("secret")}) {
    const base::Json shown = v.shown();
    EXPECT_EQ(shown.dump().find("secret"), std::string::npos) << shown.dump();
    EXPECT_EQ(shown.value("saved", false), true) << shown.dump();
  }
  EXPECT_FALSE(base::Json(pia("u", "", "de").shown()).contains("saved"));
  EXPECT_EQ(nord("t", "SE").where(), "SE");
  EXPECT_EQ(pia("u", "p", "de").where(), "de");
  TorrentVPN v = conf("c");
  // The two flags give three situations: neither set, the VPN is on; off alone, torrents are
  // blocked; off with direct, the VPN is not on and nothing is blocked.
  EXPECT_TRUE(v.on());
  v.off = true;
  EXPECT_TRUE(v.blocks());
  v.direct = true;
  EXPECT_FALSE(v.blocks() || v.on());
  // What the body reads and the store keeps: the same value.
  TorrentVPN back = base::Json(pia("u", "p", "de")).get<TorrentVPN>();
  EXPECT_EQ(base::Json(back), base::Json(pia("u", "p", "de")));
  // A kind of the wrong type must throw on decoding instead of passing as an empty kind.
  const base::Json wrongType = base::Json::parse(R"({"kind":3})");
  EXPECT_ANY_THROW((void)wrongType.get<TorrentVPN>());
}

// With a tunnel the age of the last handshake decides: 179 seconds is still "up", 181 is
// "waiting", as is no handshake at all. Without a tunnel the attempt's word decides, and "up" then
// reads as "connecting", since there is nothing yet to be up.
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

// An app and its torrent engine on a clock the tests move by hand. Hold-backs and log times can
// therefore be checked to the second without waiting.
class VPNFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app);
    server::keepTorrentsLocal(*app);
  }
  // Goes around setVPN and its checks, so a test can store a value that would be refused. The
  // other settings are read first and written back as they were.
  void store(const TorrentVPN& v) {
    server::TorrentSettings ts = server::torrentSettings(*app);
    ts.vpn = v;
    ASSERT_TRUE(db::setSetting(*app->db, "torrents", ts));
  }
  TorrentVPN stored() { return server::vpnOfSettings(server::torrentSettings(*app).vpn); }
  // The events' words, newest first. It takes e.mu itself, so call it without holding the lock.
  std::vector<std::string> whats() {
    std::lock_guard lk(e.mu);
    std::vector<std::string> out;
    for (const auto& ev : e.vpnLog) out.push_back(ev.what);
    return out;
  }
  // Comes before app and e, which are initialised from it; changing the order would leave them
  // referring to something not yet built.
  testing::TempApp temp{"torrentvpn", {.clockAt = base::fromUnixSeconds(1'800'000'000)}};
  std::unique_ptr<server::App>& app = temp.app;
  server::TorrentEngine& e = server::engineOf(*app);
};

TEST_F(VPNFixture, TheLogKeepsTheFiveNewestFirst) {
  // vpnEvent is called with the engine's lock held, and the log is read under the same lock.
  std::lock_guard lk(e.mu);
  for (int i = 1; i <= 6; ++i) {
    temp.clock.advance(std::chrono::seconds(1));
    server::vpnEvent(*app, e, "failed", "r" + std::to_string(i));
  }
  // Six events a second apart, r1 to r6. The sixth pushes r1 out, so r2 is the oldest left, and
  // the newest has the start time plus 6.
  ASSERT_EQ(e.vpnLog.size(), 5u);
  EXPECT_EQ(e.vpnLog.front().where, "r6");
  EXPECT_EQ(e.vpnLog.back().where, "r2");
  EXPECT_EQ(e.vpnLog.front().at, 1'800'000'006);
  EXPECT_EQ(base::Json(e.vpnLog.front()), (base::Json{{"at", 1'800'000'006}, {"what", "failed"}, {"where", "r6"}}));
}

// startVPN takes the VPN as an argument and remembers its last failure in the engine. Asked again
// within sixty seconds it returns the same error without trying, so frequent callers do not turn
// into frequent attempts.
TEST_F(VPNFixture, AFailureIsGivenAgainForSixtySecondsWithoutANewAttempt) {
  // None, or switched off: no tunnel and no attempt.
  auto none = server::startVPN(*app, TorrentVPN{});
  ASSERT_TRUE(none);
  // Success with an empty result: having no VPN is not an error.
  EXPECT_FALSE(*none);
  // The text would fail if it were read, so success here shows that a switched-off VPN is not even
  // looked at.
  TorrentVPN off = conf("x");
  off.off = true;
  ASSERT_TRUE(server::startVPN(*app, off));
  EXPECT_TRUE(whats().empty());

  libtest::LogCapture log;
  auto first = server::startVPN(*app, conf("x"));  // at 12:00:00, so to speak
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "not a WireGuard file: \"x\"");
  // One attempt writes two events. Newest first, the failure stands before the connecting that led
  // to it.
  EXPECT_EQ(whats(), (std::vector<std::string>{"failed", "connecting"}));
  EXPECT_EQ(log.with("the VPN does not connect after").size(), 1u);

  temp.clock.advance(std::chrono::seconds(30));
  auto again = server::startVPN(*app, conf("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), first.error().message());
  EXPECT_EQ(whats().size(), 2u) << "no new attempt";

  // 30 and 31 make 61 seconds since the first attempt, just past the hold-back. The new attempt
  // adds two more events.
  temp.clock.advance(std::chrono::seconds(31));
  ASSERT_FALSE(server::startVPN(*app, conf("x")));
  EXPECT_EQ(whats().size(), 4u) << "tried again after 61 s";

  // vpnState reads the stored settings, while the calls above only passed a value along, so it has
  // to be stored before there is a state to ask for.
  store(conf("x"));
  auto st = server::vpnState(*app);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, "failed");
  EXPECT_EQ(st->error, first.error().message());
  EXPECT_EQ(st->log.size(), 4u);
}

// Follows a single stored value through a row of saves, each step building on the one before, so
// the order matters.
TEST_F(VPNFixture, SavingChecksKeepsAndSwitchesOff) {
  EXPECT_FALSE(server::vpnState(*app)) << "no kind: no state";
  EXPECT_TRUE(server::torrentSeams(*app).vpnState(*app).is_null());

  // Off with nothing stored, or already off: nothing changes.
  TorrentVPN off;
  // A value with nothing but off set is the request to disconnect. It names no kind, so it must
  // not be judged as a new configuration, and it is used again below for a VPN that is stored.
  off.off = true;
  ASSERT_TRUE(server::setVPN(*app, off));
  EXPECT_TRUE(stored().kind.empty());

  auto bad = server::setVPN(*app, pia("u", "", "de"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the PIA username and password are needed");
  EXPECT_TRUE(stored().kind.empty()) << "nothing saved";

  ASSERT_TRUE(server::setVPN(*app, pia("u", "secret", "de")));
  ASSERT_TRUE(server::setVPNDirect(*app, true));
  // No password and another region. The stored password is taken over, and so is the direct flag
  // set just before, although the value sent does not have it.
  ASSERT_TRUE(server::setVPN(*app, pia("u", "", "nl")));
  EXPECT_EQ(base::Json(stored()), base::Json([] {
              TorrentVPN v = pia("u", "secret", "nl");
              v.direct = true;
              return v;
            }()));

  ASSERT_TRUE(server::setVPN(*app, off));
  EXPECT_TRUE(stored().off);
  // The disconnecting may finish after setVPN has returned, so the event is waited for and not
  // read at once.
  EXPECT_TRUE(testsupport::eventually([&] {
    auto w = whats();
    return !w.empty() && w.front() == "disconnected";
  }));
  EXPECT_EQ(server::vpnState(*app)->state, "off");
  // Off a second time: the rest of the value is still there, as the region shows.
  ASSERT_TRUE(server::setVPN(*app, off));
  EXPECT_EQ(stored().region, "nl");

  // A failure is forgotten when the administrator saves again.
  {
    std::lock_guard lk(e.mu);
    e.vpnAt = "failed";
    e.vpnTried = app->clock->now();
  }
  ASSERT_TRUE(server::setVPN(*app, nord("tok")));
  // A change of kind replaces the old provider's secret instead of leaving it in the store.
  EXPECT_NE(stored().pass, "secret");
  EXPECT_TRUE(stored().direct) << "the stored Direct is kept";
}

// Every failing case with secrets in it: no console line, error, VPN event or state carries
// the file's key, the PIA password or the NordVPN token.
TEST_F(VPNFixture, NoFailureCarriesASecret) {
  testsupport::FakeService nordAPI;
  // Sends the NordVPN requests to the local fake for as long as this object lives.
  testsupport::EnvVar nordEnv("BRINDEL_NORDVPN_API", nordAPI.base());
  testsupport::EnvVar piaEnv("BRINDEL_PIA_LIST", "http://127.0.0.1:1");
  libtest::LogCapture log;
  const std::string key = vpn::newKey().first, pass = "pia-pass-secret", token = "nord-token-secret";
  // The key is a real one and the address is wrong, so the reader has a true secret in hand at the
  // moment it fails and could quote it.
  const std::string badFile = "[Interface]\nPrivateKey = " + key + "\nAddress = nowhere\n";
  std::vector<std::string> said;
  for (const TorrentVPN& v : {conf(badFile), pia("u", pass, ""), pia("", pass, "de"), nord(token, "zz")}) {
    auto r = server::setVPN(*app, v);
    if (!r) said.push_back(r.error().message());
  }
  for (int status : {401, 500}) {
    // The answer's body is the token itself, so an error that repeats what the service said would
    // give it away here.
    nordAPI.on("GET /v1/users/services/credentials", testsupport::Answer::text(status, token));
    {
      std::lock_guard lk(e.mu);
      // The clock stands still, so without this the second round would only be handed the first
      // failure again and the 500 would never be asked for.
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
  // Stored directly, so that the state is built from a value that has the token in it.
  store(nord(token));
  said.push_back(server::torrentSeams(*app).vpnState(*app).dump());
  // Lines still on their way to the sink must arrive first, or the search below could miss them
  // and pass.
  console::flush();
  for (const std::string& secret : {key, pass, token}) {
    EXPECT_TRUE(log.with(secret).empty()) << secret;
    for (const std::string& s : said) EXPECT_EQ(s.find(secret), std::string::npos) << s;
  }
  // Three refusals while saving (the file and both PIA values), two failed NordVPN starts, one
  // failed file and the state make seven. Fewer would mean that a failure did not happen and the
  // search had less to look through.
  EXPECT_GE(said.size(), 7u);
}

// As root: the real tunnel to wireguard-go, the App's threads inside the client's namespace.
class VPNPeer : public ::testing::Test {
 protected:
  // Where the peer or its services cannot start, without root for example, the tests are skipped
  // with the reason and do not fail.
  void SetUp() override {
    if (!peer.start() || !peer.startServices()) GTEST_SKIP() << peer.why;
  }
  WireguardGo peer;
};

// Takes one app through the states in order: a server that never answers, a working one,
// disconnected, and then direct. Each step replaces the VPN left by the one before.
TEST_F(VPNPeer, WaitingUpDisconnectedAndDirect) {
  vpn::vpntest::Responder pmp;
  pmp.start(peer);
  // The app is made inside this call because a new thread starts in the network namespace of the
  // thread that creates it. Made outside, its sockets would not be in the client's namespace.
  peer.lan.in(WireguardGo::kClient, [&] {
    testing::TempApp temp{"torrentvpn-peer"};
    libtest::LogCapture log;
    server::App& app = *temp.app;
    server::keepTorrentsLocal(app);
    // Acquisitions are switched on, with their terms, before acqStart, so the app starts with them
    // already on.
    ASSERT_TRUE(db::setSetting(*app.db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
    server::acqStart(app);
    auto& e = server::engineOf(app);
    auto state = [&] { return server::torrentSeams(app).vpnState(app); };
    // null until the engine has a session, which keeps "no session yet" apart from a session
    // without a port. The lock is needed because the engine's own threads change both.
    auto router = [&] {
      std::lock_guard lk(e.mu);
      return e.s ? base::Json(e.router) : base::Json(nullptr);
    };

    // A file the server does not know: the tunnel is up, its server never answers.
    std::string unknown = peer.confFile();
    // A valid key that was never registered with the peer. WireGuard does not answer unknown keys,
    // so the tunnel exists but no handshake comes, and the state stays "waiting".
    const std::string strangerKey = vpn::newKey().first;
    unknown.replace(unknown.find(peer.clientKey.first), peer.clientKey.first.size(), strangerKey);
    ASSERT_TRUE(server::setVPN(app, conf(unknown)));
    ASSERT_TRUE(testsupport::eventually([&] { return state().value("state", "") == "waiting"; })) << state().dump();
    // The session is open in the tunnel already, but no port is forwarded while the server is
    // silent.
    EXPECT_EQ(router(), (base::Json{{"state", "vpn"}, {"port", 0}}));

    // The test's file: up once its server answers, every engine socket inside the tunnel.
    ASSERT_TRUE(server::setVPN(app, conf(peer.confFile())));
    // Up needs a real handshake with the peer, so it gets a longer limit.
    ASSERT_TRUE(testsupport::eventually([&] { return state().value("state", "") == "up"; }, std::chrono::seconds(20)))
        << state().dump();
    // The port its gateway forwards, the engine's own.
    EXPECT_EQ(router(), (base::Json{{"state", "vpn"}, {"port", 51413}}));
    base::Json up = state();
    EXPECT_EQ(up.value("server", ""), peer.endpoint());
    // Handshake and received bytes come from the live tunnel; both above 0 show that the server
    // really answered.
    EXPECT_GT(up.value("handshake", 0), 0);
    EXPECT_GT(up.value("received", 0), 0);
    // The event can come a little after the state turns "up". The log is newest first, so the
    // entry to watch is the first.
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
    // Off without direct is a refusal, not a silent way around the tunnel: no session may open.
    auto refused = server::torrentSession(app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the VPN is disconnected: connect it, or let torrents go without it");

    // Let go without it: the session opens without a tunnel, the state still "off".
    ASSERT_TRUE(server::setVPNDirect(app, true));
    // The same call now succeeds. Only the permission has changed, so the VPN still counts as off
    // and the engine must have no tunnel.
    ASSERT_TRUE(server::torrentSession(app));
    {
      std::lock_guard lk(e.mu);
      EXPECT_FALSE(e.vpn);
    }
    EXPECT_EQ(state().value("state", ""), "off");

    // No key of either file reached the console or the state.
    console::flush();
    // Both files had a private key, the unknown one included, so both are searched for.
    for (const std::string& key : {peer.clientKey.first, strangerKey}) {
      EXPECT_TRUE(log.with(key).empty());
      EXPECT_EQ(state().dump().find(key), std::string::npos);
    }
    // Closed while still in the client's namespace and before the app goes away.
    server::engineOf(app).close();
  });
}

// NordVPN's answers from a fake inside the client's namespace; its recommended server is the
// real peer, which knows the account's NordLynx key for 10.5.0.2.
TEST_F(VPNPeer, NordVPNsServerComesUp) {
  // The account's key pair. The private half is what the fake credentials answer gives out; the
  // public half is registered on the peer in the next statement, without which no handshake would
  // happen.
  const auto nordlynx = vpn::newKey();
  ASSERT_TRUE(peer.run({"wg", "set", peer.iface, "peer", nordlynx.second, "allowed-ips", "10.5.0.2/32"})) << peer.why;
  peer.lan.in(WireguardGo::kClient, [&] {
    // Built in here so that it listens on the loopback of the namespace in which the app will ask
    // it.
    testsupport::FakeService api;
    testsupport::EnvVar env("BRINDEL_NORDVPN_API", api.base());
    api.on("GET /v1/users/services/credentials",
           testsupport::Answer::json({{"nordlynx_private_key", nordlynx.first}}));
    // The recommendation has the peer's LAN address and its real public key, so the app, believing
    // it follows NordVPN's advice, connects to wireguard-go.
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
    // The provider's name for the server is shown, not the address the tunnel connects to.
    EXPECT_EQ(state().value("server", ""), "se42.nordvpn.com");
    EXPECT_EQ(state().dump().find("nord-token-secret"), std::string::npos);
    server::engineOf(app).close();
  });
}

// PIA's services for an App in the client's namespace: the server list and the token service
// as fakes on its loopback, the region's WireGuard server the real peer, whose key
// registration (port 1337 of its LAN address) and forwarding API (10.66.0.1:19999, through the
// tunnel) are HTTPS servers of the test's own under the test's authority for "se401". A
// registered key becomes a peer of wireguard-go at 10.66.0.5.
struct PIASide {
  static constexpr const char* kToken = "pia-token-SECRET-77";
  // Has to be built inside the client's namespace and before the app. Afterwards why is empty if
  // both HTTPS servers listen; otherwise it has the first one's error.
  explicit PIASide(WireguardGo& peer) : peer(peer) {
    // The environment variable has the path already; the file must be there before the app reads
    // it.
    ca.write(peer.dir / "ca.pem");
    base::Json region = {{"id", "se"},
                         {"name", "Sweden"},
                         {"country", "SE"},
                         {"offline", false},
                         {"port_forward", true},
                         {"servers", {{"wg", base::Json::array({{{"ip", peer.lan.ip(WireguardGo::kVpn)}, {"cn", "se401"}}})}}}};
    // The JSON is followed by a blank line and further text, so the reader has to take the JSON
    // part only and not parse the whole body.
    list.on("GET /vpninfo/servers/v6", testsupport::Answer::text(200, base::Json{{"regions", {region}}}.dump() + "\n\nsig\n"));
    tokens.on("POST /api/client/v2/token", testsupport::Answer::json({{"token", kToken}}));
    keys = std::make_unique<vpn::vpntest::PiaServer>(ca.issue("se401"), [this](const vpn::vpntest::PiaSeen& s) {
      // A wrong path or token is answered with 200 and "ERROR" in the body, so the client has to
      // look at the status field and not only at the HTTP code.
      if (s.path != "/addKey" || s.param("pt") != kToken) return std::pair<int, base::Json>{200, {{"status", "ERROR"}}};
      // The key is registered before the answer goes out, so the peer already knows it when the
      // app begins its handshake.
      this->peer.run({"wg", "set", this->peer.iface, "peer", s.param("pubkey"), "allowed-ips", "10.66.0.5/32"});
      return std::pair<int, base::Json>{200,
                                        {{"status", "OK"},
                                         {"server_key", this->peer.serverKey.second},
                                         {"server_port", WireguardGo::kPort},
                                         {"server_ip", this->peer.lan.ip(WireguardGo::kVpn)},
                                         {"server_vip", "10.66.0.1"},
                                         {"peer_ip", "10.66.0.5"},
                                         {"dns_servers", {"10.66.0.1"}}}};
    });
    // The port is inside the signed payload: base64 of a JSON object with port 47001. The app must
    // decode it to learn which port to use.
    forwarding = std::make_unique<vpn::vpntest::PiaServer>(ca.issue("se401"), [](const vpn::vpntest::PiaSeen& s) {
      if (s.path == "/getSignature" && s.param("token") == kToken)
        return std::pair<int, base::Json>{200,
                                          {{"status", "OK"},
                                           {"payload", base::base64Padded(R"({"port":47001})")},
                                           {"signature", "sig"}}};
      if (s.path == "/bindPort") return std::pair<int, base::Json>{200, {{"status", "OK"}}};
      return std::pair<int, base::Json>{404, "{}"};
    });
    why = peer.lan.in(WireguardGo::kVpn, [&] {
      std::string a = keys->listen(peer.lan.ip(WireguardGo::kVpn) + ":1337");
      return a.empty() ? forwarding->listen("10.66.0.1:19999") : a;
    });
  }
  WireguardGo& peer;
  vpn::vpntest::TestCA ca;
  // Made by the caller's thread: inside the client's namespace, on its loopback.
  testsupport::FakeService list, tokens;
  // These read the fakes' addresses, and caEnv below reads peer.dir, so the members they use are
  // declared above them.
  testsupport::EnvVar listEnv{"BRINDEL_PIA_LIST", list.base()}, tokenEnv{"BRINDEL_PIA_TOKEN", tokens.base()};
  testsupport::EnvVar caEnv{"BRINDEL_PIA_CA", (peer.dir / "ca.pem").string()};
  // Created in the constructor's body, since their certificates come from ca, and their handlers
  // use the peer.
  std::unique_ptr<vpn::vpntest::PiaServer> keys, forwarding;
  std::string why;
};

// PIA for real: the fresh key registered on the peer brings the tunnel up, and PIA's port,
// bound through the tunnel, is the engine's.
TEST_F(VPNPeer, PIAsServerComesUpWithItsForwardedPort) {
  peer.lan.in(WireguardGo::kClient, [&] {
    // Comes before the app, so the environment already points at the fakes when the app starts,
    // and is destroyed after it.
    PIASide pia(peer);
    ASSERT_EQ(pia.why, "");
    testing::TempApp temp{"torrentvpn-pia"};
    libtest::LogCapture log;
    server::App& app = *temp.app;
    server::keepTorrentsLocal(app);
    ASSERT_TRUE(db::setSetting(*app.db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
    server::acqStart(app);
    auto& e = server::engineOf(app);
    // Written with its namespace because the local variable pia hides the builder of that name.
    ASSERT_TRUE(server::setVPN(app, brindel::pia("user1", "pia-pass-SECRET", "se")));
    auto state = [&] { return server::torrentSeams(app).vpnState(app); };
    ASSERT_TRUE(testsupport::eventually([&] { return state().value("state", "") == "up"; }, std::chrono::seconds(20)))
        << state().dump();
    // Two different words: server is the region's readable name from the list, where is the id
    // that was saved.
    EXPECT_EQ(state().value("server", ""), "Sweden");
    EXPECT_EQ(state().value("where", ""), "se");
    // The port is only asked for through the tunnel, so it can arrive after the state is "up".
    // Until then the router shows another value.
    ASSERT_TRUE(testsupport::eventually([&] {
      std::lock_guard lk(e.mu);
      return e.s && base::Json(e.router) == base::Json{{"state", "vpn"}, {"port", 47001}};
    })) << [&] {
      std::lock_guard lk(e.mu);
      return base::Json(e.router).dump();
    }();
    // One registration and one binding: coming up must not take repeated attempts that happen to
    // succeed in the end.
    EXPECT_EQ(pia.keys->count("/addKey"), 1u);
    EXPECT_EQ(pia.forwarding->count("/bindPort"), 1u);
    console::flush();
    EXPECT_FALSE(log.with("the VPN forwards port 47001: peers reach Brindel").empty());
    for (const std::string& secret : {std::string("pia-pass-SECRET"), std::string(PIASide::kToken)}) {
      EXPECT_TRUE(log.with(secret).empty()) << secret;
      EXPECT_EQ(state().dump().find(secret), std::string::npos) << secret;
    }
    server::engineOf(app).close();
  });
}

// End to end: a torrent seeded by aria2c on 10.66.0.1 and announced on opentracker there,
// reachable only through the tunnel, downloads into the folder.
TEST(VPNDownload, ATorrentFromAria2ThroughTheTunnel) {
  for (auto prog : {"aria2c", "opentracker", "transmission-create"})
    if (!kelvoswarm::haveProgram(prog)) GTEST_SKIP() << "missing program " << prog << " (scripts/deps.sh installs it)";
  // Set up here and not through VPNPeer, because the torrent's hash has to be on the tracker's
  // list between start() and startServices().
  WireguardGo peer;
  if (!peer.start()) GTEST_SKIP() << peer.why;
  const fs::path kit = peer.dir / "kit";
  fs::create_directories(kit);
  // 3150049 bytes, an odd number, so the last piece is shorter than the others for any piece
  // length that is a power of two.
  auto film = kelvoswarm::makeTorrent(kit, "Film.mkv", 3 * (1 << 20) + 4321, "http://10.66.0.1:6969/announce",
                                      kelvoswarm::Maker::transmissionCreate);
  // An info hash of zeros is how the maker reports that no torrent was created.
  ASSERT_NE(film.infoHash, kelvoswarm::InfoHash{}) << "transmission-create failed";
  // Added before the services start; the tracker is to serve this torrent.
  peer.whitelist.push_back(film.hashHex());
  ASSERT_TRUE(peer.startServices()) << peer.why;
  kelvoswarm::Aria2Seeder seeder(peer.lan, WireguardGo::kVpn, kit / "peer", film, false);
  ASSERT_TRUE(seeder.ready()) << testsupport::tail(kit / "peer" / "aria2.log");
  peer.lan.in(WireguardGo::kClient, [&] {
    testing::TempApp temp{"torrentvpn-download"};
    server::App& app = *temp.app;
    const fs::path folder = temp.dir / "films";
    ASSERT_TRUE(torrenttests::readyToDownload(app, folder));
    ASSERT_TRUE(server::setVPN(app, conf(peer.confFile())));
    auto state = [&] { return server::torrentSeams(app).vpnState(app); };
    // The torrent is added only once the tunnel is up, so a failure after this point is about the
    // download and not the connection.
    ASSERT_TRUE(testsupport::eventually([&] { return state().value("state", "") == "up"; }, std::chrono::seconds(20)))
        << state().dump();
    auto bytes = base::readFile(film.file);
    ASSERT_TRUE(bytes);
    auto added = server::addTorrent(app, *bytes, "");
    ASSERT_TRUE(added) << added.error().message();
    std::string st, error;
    // Each round drives the download's records itself and then reads the row. It stops at "failed"
    // as well, so a broken download is reported with its error at once instead of at the time
    // limit.
    ASSERT_TRUE(testsupport::eventually([&] {
      server::followTorrents(app);
      (void)app.db->queryRow("SELECT state, COALESCE(error, '') FROM torrents WHERE id = ?", *added).scan(st, error);
      return st == "done" || st == "failed";
    }, kelvoswarm::kClientLimit, std::chrono::milliseconds(500)))
        << st << " " << error << "\n" << testsupport::tail(kit / "peer" / "aria2.log");
    EXPECT_EQ(st, "done") << error;
    auto got = base::readFile(folder / "Film.mkv");
    auto want = base::readFile(film.dataDir / "Film.mkv");
    // Both reads must have worked before the contents are compared, so an unreadable file cannot
    // pass for an equal one.
    ASSERT_TRUE(got && want);
    EXPECT_TRUE(*got == *want) << "the file differs from the seeder's";
    server::engineOf(app).close();
  });
}

// Through the routes, with the journal's debug lines on: every failing case of the providers
// and of the file, then the listing and the VPN section; no answer, console line or journal
// entry carries the file's key, the PIA password or token, or the NordVPN token.
class VPNRoutes : public testing::ServerE2E {
 protected:
  // These settings have to be stored before the server starts. The debug lines of the journal are
  // on because they say the most, and are the likeliest place for a secret to slip in.
  void beforeStart() override {
    ASSERT_TRUE(db::setSetting(*app_->db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
    ASSERT_TRUE(db::setSetting(*app_->db, "journal", base::Json{{"max_mb", 100}, {"debug", true}}));
    server::keepTorrentsLocal(*app_);
  }
  // Sends a request as the administrator and keeps the body of the answer, so even the answers to
  // repeated polling are searched at the end.
  http::testkit::Reply ask(const std::string& method, const std::string& path, std::optional<std::string> body = {}) {
    std::vector<std::string> h = {"X-Test-User: admin", "X-Brindel: 1"};
    if (body) h.push_back("Content-Type: application/json");
    auto r = call(testing::mk(method, path, h, std::move(body)));
    answers.push_back(r.body);
    return r;
  }
  std::vector<std::string> answers;
};

// Three places are searched at the end: the console capture, the journal and the collected
// answers. The cases run in order against the same app, and each one that connects replaces the
// VPN saved by the one before.
TEST_F(VPNRoutes, NoAnswerConsoleLineOrJournalEntryCarriesASecret) {
  const std::string key = vpn::newKey().first, pass = "pia-pass-SECRET-9", piaToken = "pia-token-SECRET-9",
                    nordToken = "nord-token-SECRET-9";
  libtest::LogCapture log;
  testsupport::FakeService nordAPI, list, tokens;
  testsupport::EnvVar nordEnv("BRINDEL_NORDVPN_API", nordAPI.base()), listEnv("BRINDEL_PIA_LIST", list.base()),
      tokenEnv("BRINDEL_PIA_TOKEN", tokens.base());
  // Two authorities: the app is told to trust ca, while the server below gets its certificate from
  // other.
  vpn::vpntest::TestCA ca, other("Another Root");
  // The process id is in the name so that two runs at the same time do not overwrite each other's
  // file.
  const fs::path caFile = fs::temp_directory_path() / ("brindel-vpnroutes-" + std::to_string(getpid()) + ".pem");
  ca.write(caFile);
  testsupport::EnvVar caEnv("BRINDEL_PIA_CA", caFile.string());
  // PIA's region "se" on 127.0.0.1, whose server shows a certificate of another authority.
  base::Json region = {{"id", "se"}, {"name", "Sweden"}, {"port_forward", true},
                       {"servers", {{"wg", base::Json::array({{{"ip", "127.0.0.1"}, {"cn", "se401"}}})}}}};
  list.on("GET /vpninfo/servers/v6", testsupport::Answer::text(200, base::Json{{"regions", {region}}}.dump() + "\n"));
  tokens.on("POST /api/client/v2/token", testsupport::Answer::json({{"token", piaToken}}));
  vpn::vpntest::PiaServer stranger(other.issue("se401"), [](const vpn::vpntest::PiaSeen&) {
    return std::pair<int, base::Json>{200, {{"status", "OK"}}};
  });
  // The port is fixed by the service, and something else on the machine may have it. The test then
  // goes on, and only the line about the certificate is not required.
  const bool strangerUp = stranger.listen("127.0.0.1:1337").empty();

  auto vpnBody = [](base::Json j) { return j.dump(); };
  // Saving returns before the attempt is over, so the listing is asked until the state reads
  // "failed". Parsing without exceptions lets an answer that is not JSON count as "not yet".
  auto failedOnce = [&] {
    return testsupport::eventually([&] {
      auto r = ask("GET", "/api/admin/torrents");
      auto j = base::Json::parse(r.body, nullptr, false);
      return j.is_object() && j.contains("vpn") && j["vpn"].is_object() && j["vpn"].value("state", "") == "failed";
    }, std::chrono::seconds(30));
  };
  struct Case {
    const char* name;
    base::Json body;
    // Sets the fakes' answers for this case; empty leaves them as the previous case did.
    std::function<void()> before;
    bool connects;  // saved, then an attempt that fails
  } cases[] = {
      {"a bad file", {{"kind", "conf"}, {"conf", "[Interface]\nPrivateKey = " + key + "\nAddress = nowhere\n"}}, {}, false},
      {"a file whose key is not one", {{"kind", "conf"}, {"conf", "[Interface]\nPrivateKey = " + key.substr(1) + "\n"}}, {}, false},
      {"PIA without a region", {{"kind", "pia"}, {"user", "u"}, {"pass", pass}}, {}, false},
      {"PIA's password refused", {{"kind", "pia"}, {"user", "u"}, {"pass", pass}, {"region", "se"}},
       [&] { tokens.on("POST /api/client/v2/token", testsupport::Answer::text(401, pass)); }, true},
      {"PIA's unknown region", {{"kind", "pia"}, {"user", "u"}, {"pass", pass}, {"region", "zz"}},
       [&] { tokens.on("POST /api/client/v2/token", testsupport::Answer::json({{"token", piaToken}})); }, true},
      {"PIA's server of another authority", {{"kind", "pia"}, {"user", "u"}, {"pass", pass}, {"region", "se"}}, {}, true},
      {"NordVPN's token refused", {{"kind", "nordvpn"}, {"token", nordToken}},
       [&] { nordAPI.on("GET /v1/users/services/credentials", testsupport::Answer::text(401, nordToken)); }, true},
      {"NordVPN failing", {{"kind", "nordvpn"}, {"token", nordToken}, {"country", "zz"}},
       [&] { nordAPI.on("GET /v1/users/services/credentials", testsupport::Answer::text(500, nordToken)); }, true},
  };
  for (const Case& c : cases) {
    // The order of the cases matters here: the unknown region puts the good token answer back
    // after the refused password, and the case of the other authority depends on it, having no
    // step of its own.
    if (c.before) c.before();
    auto r = ask("PUT", "/api/admin/torrents/vpn", vpnBody(c.body));
    // Refused by the checks alone with a 400. Nothing was saved, so there is no attempt to wait
    // for.
    if (!c.connects) {
      EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    ASSERT_TRUE(failedOnce()) << c.name << ": " << answers.back();
  }
  // The certificate is checked during the TLS handshake, before any request is sent, so the server
  // must not have seen a single registration.
  EXPECT_EQ(stranger.count("/addKey"), 0u) << "no key sent to a stranger";
  // The routes that show the VPN, asked once more after the last failure so that their answers are
  // searched too.
  ask("GET", "/api/admin/torrents/vpn");
  ask("GET", "/api/admin/torrents");
  ask("GET", "/api/admin/torrents/vpn/regions");
  console::flush();
  // The journal: its lines in memory and in its files.
  std::string journal;
  ASSERT_TRUE(app_->journal);
  // Recent entries may be in memory only and older ones in the files only, so both are joined into
  // one text.
  for (const auto& f : app_->journal->files())
    if (auto t = base::readFile(f)) journal += *t;
  for (const auto& rec : app_->journal->memory()) journal += rec.msg + " " + base::join(rec.more, " ") + "\n";
  // An empty journal would pass the search below without showing anything.
  EXPECT_FALSE(journal.empty());
  for (const std::string& secret : {key, pass, piaToken, nordToken}) {
    EXPECT_TRUE(log.with(secret).empty()) << secret << ": " << base::join(log.with(secret), "\n");
    EXPECT_EQ(journal.find(secret), std::string::npos) << secret;
    // Covers what ask() collected: the refusals, the polling and the three listings.
    for (const std::string& a : answers) EXPECT_EQ(a.find(secret), std::string::npos) << secret << " in " << a;
  }
  // The failures themselves were told: the console and the answers name them.
  EXPECT_FALSE(log.with("NordVPN refuses the access token").empty());
  EXPECT_FALSE(log.with("PIA has no WireGuard server in zz").empty());
  if (strangerUp) {
    EXPECT_FALSE(log.with("the server's certificate is not trusted").empty());
  }
  fs::remove(caFile);
}

}  // namespace
}  // namespace brindel
