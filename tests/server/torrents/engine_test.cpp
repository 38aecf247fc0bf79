// The server's engine session: the real engine on loopback (its resume store filled by the
// test) behind a scripted router function, then the real router (miniupnpd) and the real
// session in network namespaces.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "kelvo/logger.h"
#include "kelvo/torrent/session.h"
#include "network/upnp.h"
#include "server/acquire/switch.h"
#include "server/core/app.h"
#include "server/remote/router.h"
#include "server/torrents/detail/state.h"
#include "server/torrents/engine.h"
#include "server/torrents/records.h"
#include "support/eventually.h"
#include "support/homerouter.h"
#include "support/nginx.h"
#include "support/tempapp.h"
#include "support/tinytorrent.h"

namespace brindel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::engineOf;
using server::TorrentRouter;
using server::TorrentEngine;
using testsupport::eventually;
using testsupport::HomeLan;

// The exact text the tests expect as a router's reason, inside the logged line and as the error of
// a search for a gateway. It has to match the server's wording character by character, so a change
// there means a change here.
const char* kNoRouter = "no router answered (UPnP off, or Brindel in an isolated network)";

// Collects console records while it lives. The sink captures this object by address, so the
// destructor unsets it before the vector goes. A test creates one just before the step whose lines
// it counts, since earlier records are not caught.
struct EngineLines {
  std::mutex mu;
  std::vector<console::Record> all;
  EngineLines() {
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(mu);
      all.push_back(r);
    });
  }
  ~EngineLines() { console::setSink(nullptr); }
  // Exact match on the message, whatever its system or level. The flush comes before the lock
  // because the sink takes mu for every record it delivers: flushing with mu held could wait on
  // itself.
  int count(const std::string& msg) {
    console::flush();
    std::lock_guard lk(mu);
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](auto& r) { return r.msg == msg; }));
  }
  // The records of one system in order of arrival, each as its level, a space and its message,
  // such as "warn ERROR".
  std::vector<std::string> of(const std::string& system) {
    console::flush();
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& r : all)
      if (r.system == system) out.push_back(r.level + " " + r.msg);
    return out;
  }
};

// An App with acquisitions switched on and its engine at hand, but no session opened yet. The
// member order matters: app and e are references into temp, so temp has to be built first and
// destroyed last.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app);
    ASSERT_TRUE(db::setSetting(*app->db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
    server::acqStart(*app);
    ASSERT_TRUE(server::acqOn(*app));
  }
  testing::TempApp temp{"engine"};
  std::unique_ptr<server::App>& app = temp.app;
  TorrentEngine& e = engineOf(*app);
  // The data folder the server is expected to give the engine, with one subfolder per torrent id.
  fs::path dirs = fs::path(temp.dir) / "torrents" / "dirs";
};

// The session on loopback behind a scripted router: each mapping asked is noted ("TCP:42000")
// and answered by `answer`.
class Engine : public Fixture {
 protected:
  void SetUp() override {
    // The base switches acquisitions on; the hooks below have to be set before a test opens a
    // session, since the opening already uses them.
    Fixture::SetUp();
    e.openPort = [this](const base::Context&, std::string_view proto, int port, std::string_view desc) {
      std::string key = std::string(proto) + ":" + std::to_string(port);
      {
        // The lock covers the note alone and is released before answer runs: an answer may block,
        // as in the test of the session closed meanwhile, and askedNow() needs mu in that time.
        // answer itself is read without a lock, so a test replaces it only while no ask is under
        // way, after answered().
        std::lock_guard lk(mu);
        asked.push_back(key);
        EXPECT_EQ(desc, "Brindel downloads");
      }
      return answer(key);
    };
    e.closePort = [this](const base::Context& ctx, std::string_view proto, int port) -> base::Result<void> {
      std::lock_guard lk(mu);
      dropped.push_back(std::string(proto) + ":" + std::to_string(port));
      // Sticky: one drop made with a context already done turns it false for the rest of the test.
      droppedLive = droppedLive && !ctx.done();
      return {};
    };
    e.configured = [this](kelvo::SessionConfig& c) {
      // The copy is taken before the changes below, so tests check the config the server computed
      // (port 42000, its DHT routers) while the session really listens on a free loopback port
      // with DHT off.
      seen = std::make_unique<kelvo::SessionConfig>(c);
      c.host = "127.0.0.1";
      const int p = testsupport::freePort();
      c.portBegin = static_cast<uint16_t>(p);
      // The end lies one past the begin, the same one-port range the server gives (42000 to
      // 42001).
      c.portEnd = static_cast<uint16_t>(p + 1);
      c.dhtEnabled = false;
      c.dhtBootstrapNodes.clear();
    };
  }
  // The App closes (its engine dropping its mappings here) while the router's notes live.
  void TearDown() override { temp.close(); }
  // Returns the asks since the last call and empties the list, so each check sees only its own
  // step. Called without a check, it just discards what the opening asked.
  std::vector<std::string> askedNow() {
    std::lock_guard lk(mu);
    return std::exchange(asked, {});
  }
  // Opens the session or returns the one already open. A failure is recorded without stopping the
  // test and gives null, so callers that go on to use the session assert on it.
  std::shared_ptr<kelvo::Session> open() {
    auto s = server::torrentSession(*app);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  // The router's answer to an opening, asked beside the open session.
  bool answered() {
    return eventually([&] {
      std::lock_guard lk(e.mu);
      return !e.asking;
    });
  }
  TorrentRouter router() {
    std::lock_guard lk(e.mu);
    return e.router;
  }
  // A copy, taken under the engine's lock, of each mapping held and the time from which it is
  // asked again: 3000 seconds after the router granted it.
  std::map<std::string, base::SysTime> mapped() {
    std::lock_guard lk(e.mu);
    return e.mapped;
  }
  std::mutex mu;
  std::vector<std::string> asked, dropped;
  bool droppedLive = true;
  // Grants every port unless a test sets another answer.
  std::function<base::Result<void>(const std::string&)> answer = [](const std::string&) -> base::Result<void> {
    return {};
  };
  // Null until a session is first configured, then replaced at each opening.
  std::unique_ptr<kelvo::SessionConfig> seen;
};

TEST(EngineLimits, RatesFromTheBudgetAndTheSettings) {
  struct Up {
    int64_t kbps, share, want;
  } ups[] = {{1000, 0, 32}, {10000, 50, 625}, {10000, 0, 312}, {0, 50, 0}, {-5, 25, 0}};
  // The limit is an eighth of the kbps times the share in percent, rounded down: 10000 / 8 = 1250,
  // half of it 625. A share of 0 counts as 25 (312.5 gives 312), and a small result is raised to
  // 32 (1000 gives 31.25). A budget of zero or less gives 0.
  for (auto& c : ups) EXPECT_EQ(server::uploadLimit(c.kbps, c.share), c.want) << c.kbps << " " << c.share;
  struct Down {
    double mbps;
    int64_t want;
  } downs[] = {{100, 12207}, {0.1, 16}, {0, 0}, {1, 122}};
  // Megabits become units of 1024 bytes per second, rounded down: 100 * 1000000 / 8 / 1024 gives
  // 12207. A small positive rate is raised to 16 (0.1 would give 12), while 0 stays 0.
  for (auto& c : downs) EXPECT_EQ(server::downloadLimit(c.mbps), c.want) << c.mbps;
}

TEST_F(Engine, TheConfigOfTheSettingsAndTheMappedPort) {
  // With the share of 50 set below, this budget has to come out as the upload limit of 625; the
  // 100 Mbps become 12207.
  ASSERT_TRUE(db::setSetting(*app->db, "bandwidth", base::Json{{"upload_kbps", 10000}}));
  server::TorrentSettings ts;
  ts.upShare = 50;
  ts.downMbps = 100;
  ASSERT_TRUE(db::setSetting(*app->db, "torrents", ts));
  auto s = open();
  ASSERT_TRUE(s && seen);
  // The router is asked on the side, so the checks on asks, router state and mappings have to wait
  // until that ask has ended.
  ASSERT_TRUE(answered());
  EXPECT_EQ(seen->database, (fs::path(temp.dir) / "torrents" / "session.db").string());
  EXPECT_EQ(seen->dataDir, dirs.string());
  EXPECT_TRUE(fs::is_directory(dirs));
  EXPECT_TRUE(seen->dataDirIncludesTorrentID);
  EXPECT_TRUE(seen->resumeOnStartup);
  EXPECT_FALSE(seen->rpcEnabled);
  EXPECT_EQ(seen->maxOpenFiles, 0u);
  EXPECT_TRUE(seen->customLogHandler);
  EXPECT_EQ(seen->filePermissions, 0777u);
  EXPECT_EQ(seen->speedLimitUpload, 625);
  EXPECT_EQ(seen->speedLimitDownload, 12207);
  EXPECT_TRUE(seen->sharedPort);
  EXPECT_EQ(seen->portBegin, 42000);
  EXPECT_EQ(seen->portEnd, 42001);
  EXPECT_EQ(seen->dhtPort, 42000);
  EXPECT_EQ(seen->maxPeers, 300);
  EXPECT_TRUE(seen->seedDial) << "no port of ours was opened before: the router answers beside the session";
  EXPECT_FALSE(seen->net.dial);
  EXPECT_EQ(seen->dhtBootstrapNodes, kelvo::defaultSessionConfig().dhtBootstrapNodes) << "the built-in routers";
  // The opening asks for TCP alone; UDP is left to the first syncTorrentPorts.
  EXPECT_EQ(askedNow(), std::vector<std::string>{"TCP:42000"});
  EXPECT_EQ(router(), (TorrentRouter{"opened", "", 42000}));
  // Exact equality works because the App's clock moves only when a test advances it.
  EXPECT_EQ(mapped(), (std::map<std::string, base::SysTime>{{"TCP:42000", temp.clock.now() + 3000s}}));
  // The port granted is saved, to be asked first at a later opening.
  EXPECT_EQ(server::torrentPorts(*app), 42000);
  // Open already: the same session, nothing asked.
  EXPECT_EQ(open(), s);
  EXPECT_TRUE(askedNow().empty());

  // The engine's critical and error records are the console's warnings under "torrents".
  EngineLines lines;
  // The handler is called directly, with one record per level, so the filter is tested without
  // provoking real engine errors. The two lower levels must leave no line.
  auto h = seen->customLogHandler;
  ASSERT_TRUE(h);
  for (auto level : {kelvo::LogLevel::Critical, kelvo::LogLevel::Error, kelvo::LogLevel::Warning,
                     kelvo::LogLevel::Info}) {
    kelvo::LogRecord r;
    r.level = level;
    r.message = std::string(kelvo::logLevelName(level));
    h->handle(r);
  }
  EXPECT_EQ(lines.of("torrents"), (std::vector<std::string>{"warn CRITICAL", "warn ERROR"}));

  // Close drops each mapping, even once the root context is cancelled.
  app->cancel();
  // With the root context cancelled first, a close that passed that context on would reach
  // closePort with it done and turn droppedLive false.
  e.close();
  EXPECT_EQ(dropped, std::vector<std::string>{"TCP:42000"});
  EXPECT_TRUE(droppedLive);
  EXPECT_TRUE(mapped().empty());
  std::lock_guard lk(e.mu);
  EXPECT_FALSE(e.s);
}

TEST_F(Engine, TheDHTNodesOfTheSettingsTakeTheRoutersPlace) {
  server::TorrentSettings ts;
  ts.dhtNodes = {{"127.0.0.1:6881", "[::1]:6881"}};
  ASSERT_TRUE(db::setSetting(*app->db, "torrents", ts));
  ASSERT_TRUE(open() && seen);
  EXPECT_EQ(seen->dhtBootstrapNodes, (std::vector<std::string>{"127.0.0.1:6881", "[::1]:6881"}));
}

// Runs torrentPort directly, with no session, so the asks are complete when it returns. The saved
// port is tried first, then 42000, 12000, 32000 and 62000. Only "port taken" moves on to the next;
// any other error ends the search at once.
TEST_F(Engine, TheTorrentPortAsTheRouterAnswers) {
  struct Case {
    const char* name;
    int64_t saved;
    std::function<base::Result<void>(const std::string&)> answer;
    int port;
    TorrentRouter router;
    std::vector<std::string> asked;
    // The saved port changes only when a router grants another one. A failure leaves it as it was,
    // with 0 standing for none saved.
    int64_t savedAfter;
  } cases[] = {
      {"the saved port held by another, 42000 mapped", 45000,
       [](const std::string& k) -> base::Result<void> {
         if (k == "TCP:45000") return base::fail(network::errPortTaken());
         return {};
       },
       42000, {"opened", "", 42000}, {"TCP:45000", "TCP:42000"}, 42000},
      {"the saved port mapped", 45000, [](const std::string&) -> base::Result<void> { return {}; }, 45000,
       {"opened", "", 45000}, {"TCP:45000"}, 45000},
      {"no router", 0, [](const std::string&) -> base::Result<void> { return base::fail(network::errNoRouter()); },
       42000, {"none", kNoRouter, 42000}, {"TCP:42000"}, 0},
      {"every port taken, the saved one kept", 45000,
       [](const std::string&) -> base::Result<void> { return base::fail(network::errPortTaken()); }, 45000,
       {"taken", "the router does not give this port", 45000},
       {"TCP:45000", "TCP:42000", "TCP:12000", "TCP:32000", "TCP:62000"}, 45000},
      {"another refusal", 0,
       [](const std::string&) -> base::Result<void> { return base::fail(network::upnpRefusal(606, "Not authorized")); },
       42000, {"refused", "the router refused (606 Not authorized)", 42000}, {"TCP:42000"}, 0},
  };
  for (auto& c : cases) {
    // Each case sets its own saved port, because the case before may have stored one.
    ASSERT_TRUE(db::setSetting(*app->db, "torrent_ports", c.saved));
    answer = c.answer;
    auto [port, r] = server::torrentPort(*app);
    // When nothing is granted the session still needs a port: the saved one if there is one
    // (45000), else 42000.
    EXPECT_EQ(port, c.port) << c.name;
    EXPECT_EQ(r, c.router) << c.name;
    EXPECT_EQ(askedNow(), c.asked) << c.name;
    EXPECT_EQ(server::torrentPorts(*app), c.savedAfter) << c.name;
  }
}

// Follows one failure over time: no new ask before half an hour has passed, then one, and after a
// success the UDP port too.
TEST_F(Engine, WithoutARouterTheFallbackPortAndAnotherAskHalfAnHourLater) {
  answer = [](const std::string&) -> base::Result<void> { return base::fail(network::errNoRouter()); };
  EngineLines lines;
  ASSERT_TRUE(open());
  ASSERT_TRUE(answered());
  EXPECT_EQ(seen->portBegin, 42000);
  EXPECT_TRUE(seen->seedDial);
  EXPECT_EQ(router(), (TorrentRouter{"none", kNoRouter, 42000}));
  EXPECT_TRUE(mapped().empty());
  EXPECT_EQ(lines.count(std::string("port 42000 not opened on the router: ") + kNoRouter +
                        " (downloads go on, sharing less well)"),
            1);
  // Discards the opening's own ask, so that the next check covers the syncs only.
  askedNow();
  server::syncTorrentPorts(*app);
  temp.clock.advance(29min);
  server::syncTorrentPorts(*app);
  EXPECT_TRUE(askedNow().empty());
  // 29 minutes and 61 seconds make 1801 seconds since the failed ask, just past the half hour.
  temp.clock.advance(61s);
  server::syncTorrentPorts(*app);
  // While TCP fails UDP is not tried, so one ask is expected here and two once the router grants.
  EXPECT_EQ(askedNow(), std::vector<std::string>{"TCP:42000"});
  EXPECT_EQ(router().state, "none");
  // The router is back: the port is opened, UDP mapped in the same run.
  answer = [](const std::string&) -> base::Result<void> { return {}; };
  // Exactly 30 minutes after the last ask, which shows that the limit itself already counts as
  // due.
  temp.clock.advance(30min);
  server::syncTorrentPorts(*app);
  EXPECT_EQ(askedNow(), (std::vector<std::string>{"TCP:42000", "UDP:42000"}));
  EXPECT_EQ(router(), (TorrentRouter{"opened", "", 42000}));
  EXPECT_EQ(lines.count("the router gives port 42000"), 1);
}

// The two protocols keep separate times: a refused UDP mapping must neither hurry nor delay the
// renewal of TCP.
TEST_F(Engine, AFailedRenewalIsRetriedHalfAnHourLaterTheOtherProtocolUnaffected) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(answered());
  askedNow();
  answer = [](const std::string& k) -> base::Result<void> {
    if (k == "UDP:42000") return base::fail(network::upnpRefusal(501, "ActionFailed"));
    return {};
  };
  EngineLines lines;
  // The clock has not moved since the opening, so this is also the time TCP was granted.
  const auto t0 = temp.clock.now();
  server::syncTorrentPorts(*app);
  // TCP was mapped by the opening and is not due yet, so only the missing UDP is asked.
  EXPECT_EQ(askedNow(), std::vector<std::string>{"UDP:42000"});
  EXPECT_EQ(lines.count("the router does not open port UDP:42000: the router refused (501 ActionFailed)"), 1);
  temp.clock.advance(29min);
  server::syncTorrentPorts(*app);
  EXPECT_TRUE(askedNow().empty());
  temp.clock.advance(61s);
  answer = [](const std::string&) -> base::Result<void> { return {}; };
  server::syncTorrentPorts(*app);
  EXPECT_EQ(askedNow(), std::vector<std::string>{"UDP:42000"});
  auto m = mapped();
  // The retry for UDP at 1801 seconds left the TCP time alone.
  EXPECT_EQ(m["TCP:42000"], t0 + 3000s);
  EXPECT_EQ(m["UDP:42000"], temp.clock.now() + 3000s);
  // 1801 + 1200 = 3001 seconds since t0: TCP, due at 3000, is asked again, while UDP is due only
  // at 4801.
  temp.clock.advance(20min);
  server::syncTorrentPorts(*app);
  EXPECT_EQ(askedNow(), std::vector<std::string>{"TCP:42000"});
}

// Holds a router answer back across a close and a new opening. The late grant belongs to the first
// session and must not be recorded for the second.
TEST_F(Engine, ASessionClosedWhileTheRouterIsAskedKeepsNoneOfItsResults) {
  // Held to the end of the test, so the second session cannot get the same address and the
  // comparison of pointers is sound.
  auto first = open();
  ASSERT_TRUE(first);
  ASSERT_TRUE(answered());
  askedNow();
  std::mutex gate;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> waiting{false};
  // The UDP mapping of the first session waits until the test lets it answer.
  answer = [&](const std::string& key) -> base::Result<void> {
    if (key != "UDP:42000") return {};
    std::unique_lock lk(gate);
    // Set once the ask has reached the router function, so the close below surely falls in the
    // middle of the ask.
    waiting = true;
    cv.wait(lk, [&] { return release; });
    return {};
  };
  // The sync runs on its own thread because its UDP ask blocks; close() and the second opening
  // have to get through meanwhile.
  std::thread sync([&] { server::syncTorrentPorts(*app); });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  e.close();
  auto second = open();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  {
    // Set under gate, so the waiting thread cannot check the flag, miss the notification and sleep
    // on.
    std::lock_guard lk(gate);
    release = true;
  }
  cv.notify_all();
  // The answer refers to locals of this test, so the thread has to end before they do.
  sync.join();
  ASSERT_TRUE(answered());
  // The UDP mapping asked for the closed session is not taken for the new one.
  EXPECT_EQ(mapped(), (std::map<std::string, base::SysTime>{{"TCP:42000", temp.clock.now() + 3000s}}));
}

// Fills the engine's resume store with five torrents and the table with rows for four, then
// reopens. The opening drops torrents without a row or with a done one, keeps the others, and
// brings their rows in line with the engine.
TEST_F(Engine, TheEngineAgreesWithTheTableAndNeverDeletesTheLibrary) {
  auto s = open();
  ASSERT_TRUE(s);
  const fs::path library = fs::path(temp.dir) / "library";
  struct Added {
    std::string id;
    bool stopped;
  } added[] = {{"gone", false}, {"finished", false}, {"sharing", true}, {"sharing2", false}, {"running", false}};
  for (auto& a : added) {
    std::istringstream in(testsupport::tinyTorrent(a.id + ".bin", std::string(1000, 'x')));
    kelvo::AddTorrentOptions opt;
    // The id ties the engine's torrent to its row and to its folder under dirs.
    opt.id = a.id;
    opt.stopped = a.stopped;
    auto r = s->addTorrent(in, opt);
    ASSERT_TRUE(r.torrent) << a.id << ": " << r.error.message();
  }
  // Closed so that the next opening reads the torrents back from the resume store, the moment at
  // which they are compared with the table.
  e.close();
  // The downloads that are gone or done were placed in the library: their folders are links.
  for (std::string id : {"gone", "finished"}) {
    fs::create_directories(library / id);
    std::ofstream(library / id / (id + ".bin")) << std::string(1000, 'x');
    // The engine's folder has to go before a link can take its name.
    fs::remove_all(dirs / id);
    fs::create_directory_symlink(library / id, dirs / id);
  }
  const int64_t now = base::unixSeconds(temp.clock.now());
  // "gone" gets no row at all. Every row starts with waits at 5 and no started_at, so the values
  // read later show what the opening wrote.
  for (auto [id, state] : {std::pair{"finished", "done"}, {"sharing", "seeding"}, {"sharing2", "seeding"},
                           {"running", "downloading"}})
    ASSERT_TRUE(app->db->exec("INSERT INTO torrents(id, state, added_at, waits) VALUES (?, ?, 0, 5)", id, state));
  // Moves the clock away from now, so that a started_at written by the opening can be told apart:
  // it has to be one hour later.
  temp.clock.advance(1h);

  // A failed read of the table removes nothing.
  ASSERT_TRUE(app->db->exec("ALTER TABLE torrents RENAME TO torrents_away"));
  s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->listTorrents().size(), 5u);
  e.close();
  ASSERT_TRUE(app->db->exec("ALTER TABLE torrents_away RENAME TO torrents"));

  s = open();
  ASSERT_TRUE(s);
  std::set<std::string> ids;
  for (auto& t : s->listTorrents()) ids.insert(t.id());
  EXPECT_EQ(ids, (std::set<std::string>{"sharing", "sharing2", "running"}));
  for (std::string id : {"gone", "finished"}) {
    // symlink_status looks at the link itself. A plain exists() follows it, and would also report
    // false for a link left behind with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dirs / id))) << id;
    // The data behind the link has to survive: removing the torrent takes away the link and must
    // not follow it into the library.
    EXPECT_TRUE(fs::exists(library / id / (id + ".bin"))) << id;
  }
  auto row = [&](const char* id) {
    // -1 marks a value not read; a null started_at also reads as -1.
    int64_t waits = -1, started = -1;
    EXPECT_TRUE(app->db->queryRow("SELECT waits, COALESCE(started_at, -1) FROM torrents WHERE id = ?", id)
                    .scan(waits, started));
    return std::pair{waits, started};
  };
  const int64_t later = now + 3600;
  // For a seeding row waits follows the engine: 1 for the torrent added stopped, 0 for the running
  // one below. The downloading row keeps its 5.
  EXPECT_EQ(row("sharing"), (std::pair<int64_t, int64_t>(1, later)));
  EXPECT_EQ(row("sharing2"), (std::pair<int64_t, int64_t>(0, later)));
  EXPECT_EQ(row("running"), (std::pair<int64_t, int64_t>(5, later)));
}

// Takes the reasons for refusing one after another, each setting replaced before the next so that
// only one blocks at a time. None of them may reach the router or leave a session behind.
TEST_F(Engine, OpeningsThatFail) {
  // Acquisitions off.
  ASSERT_TRUE(db::setSetting(*app->db, "acquisitions", base::Json{{"on", false}}));
  server::acqStart(*app);
  auto off = server::torrentSession(*app);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "The acquisitions are turned off in the settings.");
  ASSERT_TRUE(db::setSetting(*app->db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
  server::acqStart(*app);

  // A VPN switched off without letting torrents go without it.
  server::TorrentSettings ts;
  ts.vpn = base::Json{{"kind", "conf"}, {"off", true}};
  ASSERT_TRUE(db::setSetting(*app->db, "torrents", ts));
  auto blocked = server::torrentSession(*app);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "the VPN is disconnected: connect it, or let torrents go without it");
  // A VPN to connect while this server has no tunnel to make: nothing opens without it.
  ts.vpn = base::Json{{"kind", "conf"}};
  ASSERT_TRUE(db::setSetting(*app->db, "torrents", ts));
  // No startVPN hook is set in this test, so the attempt fails on its own; the prefix alone is
  // checked, as the rest depends on the cause.
  auto noTunnel = server::torrentSession(*app);
  ASSERT_FALSE(noTunnel);
  EXPECT_TRUE(noTunnel.error().message().starts_with("the VPN does not connect: ")) << noTunnel.error().message();
  EXPECT_TRUE(askedNow().empty());
  // Off with "direct" lets torrents go without the VPN, so the opening gets past this check and as
  // far as the engine.
  ts.vpn = base::Json{{"kind", "conf"}, {"off", true}, {"direct", true}};
  ASSERT_TRUE(db::setSetting(*app->db, "torrents", ts));

  // The engine refuses its resume file: the router is asked only beside an open session.
  fs::create_directories(fs::path(temp.dir) / "torrents" / "session.db" / "x");
  auto refused = server::torrentSession(*app);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("torrents: ")) << refused.error().message();
  EXPECT_TRUE(askedNow().empty());
  EXPECT_TRUE(dropped.empty());
  std::lock_guard lk(e.mu);
  EXPECT_FALSE(e.s);
}

// A tunnel of the test: the system's network (its Net left unset), closes counted.
struct FakeTunnel : server::TorrentTunnel {
  std::atomic<int> closes{0};
  kelvo::Net net() override { return {}; }
  void close() override { ++closes; }
};

// Opens three times with the same fake tunnel: without a forwarded port, with one, and with an
// engine that fails. Since the tunnel is shared, its count of closes adds up over the three.
TEST_F(Engine, WithATunnelThePortIsTheVPNsAndTheRouterIsNotAsked) {
  server::TorrentSettings ts;
  ts.vpn = base::Json{{"kind", "conf"}};
  ASSERT_TRUE(db::setSetting(*app->db, "torrents", ts));
  auto tunnel = std::make_shared<FakeTunnel>();
  e.startVPN = [&](server::App&, const base::Json& vpn) -> base::Result<std::shared_ptr<server::TorrentTunnel>> {
    EXPECT_EQ(vpn.value("kind", ""), "conf");
    return tunnel;
  };
  // Captured by reference in vpnForward, so assigning it between openings changes what the next
  // one is told.
  base::Result<int> forward = base::fail(base::Error("the server forwards nothing"));
  e.vpnForward = [&](server::App&, server::TorrentTunnel&) { return forward; };
  ASSERT_TRUE(open());
  EXPECT_EQ(seen->portBegin, 42000);
  EXPECT_TRUE(seen->seedDial);
  // The state shows port 0 because nothing is forwarded, though the session still listens on
  // 42000.
  EXPECT_EQ(router(), (TorrentRouter{"vpn", "the server forwards nothing", 0}));
  server::syncTorrentPorts(*app);
  EXPECT_TRUE(askedNow().empty());
  e.close();
  EXPECT_EQ(tunnel->closes, 1);
  EXPECT_TRUE(dropped.empty());

  forward = 51413;
  ASSERT_TRUE(open());
  EXPECT_EQ(seen->portBegin, 51413);
  EXPECT_EQ(seen->dhtPort, 51413);
  // The port is known to be forwarded before the session opens, unlike a router's, which is asked
  // beside it; so seedDial stays off.
  EXPECT_FALSE(seen->seedDial);
  EXPECT_EQ(router(), (TorrentRouter{"vpn", "", 51413}));
  e.close();

  // The engine does not open with the tunnel: the tunnel closes, the attempt failed.
  fs::remove(fs::path(temp.dir) / "torrents" / "session.db");
  fs::create_directories(fs::path(temp.dir) / "torrents" / "session.db" / "x");
  ASSERT_FALSE(server::torrentSession(*app));
  // Two closes of the engine and the failed opening, which has to close the tunnel it had already
  // started.
  EXPECT_EQ(tunnel->closes, 3);
  std::lock_guard lk(e.mu);
  EXPECT_EQ(e.vpnAt, "failed");
  EXPECT_TRUE(e.vpnErr.starts_with("torrents: ")) << e.vpnErr;
  EXPECT_EQ(e.vpnTried, temp.clock.now());
}

TEST_F(Engine, FollowAndRestart) {
  auto f = server::followSession(*app);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->lock.owns_lock());
  auto& t = server::torrentsOf(*app);
  // Tried from another thread because try_lock on a std::mutex the calling thread already holds is
  // undefined.
  std::thread([&] { EXPECT_FALSE(t.torrentsMu.try_lock()); }).join();
  auto first = f->session;
  // Given up before the restart: held on, it would bar the restart and its pass from torrentsMu.
  f->lock.unlock();

  // The reopening is a pass, which opens the session only for an unfinished download.
  ASSERT_TRUE(app->db->exec("INSERT INTO torrents (id, state, added_at) VALUES ('gone', 'metadata', 1)"));
  bool closedBetween = false;
  // The callback runs after the old session is closed and before a new one opens. It takes e.mu
  // itself, so it has to be called with that lock free.
  server::restartTorrents(*app, [&] {
    std::lock_guard lk(e.mu);
    closedBetween = !e.s;
  });
  EXPECT_TRUE(closedBetween);
  // The new session is waited for rather than checked at once; first is still held, so a different
  // pointer means a different session.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(e.mu);
    return e.s && e.s != first;
  }));
  // The hooks the records' side calls.
  ASSERT_TRUE(t.close);
  t.close(*app);
  std::lock_guard lk(e.mu);
  EXPECT_FALSE(e.s);
}

// The App's own close has to drop the mapping, with no call to e.close(). TearDown then closes
// temp a second time, which it has to bear.
TEST_F(Engine, CloseOfTheAppClosesTheEngine) {
  ASSERT_TRUE(open());
  auto* dropsSeen = &dropped;
  temp.close();
  EXPECT_EQ(*dropsSeen, std::vector<std::string>{"TCP:42000"});
}

// Tests run side by side (the suite runs ten at once): the sessions of two test Apps both
// listen for peers, each on a port of its own, where both on 42000 left the second without
// a listener ("cannot listen port 42000: address already in use").
TEST(EngineOfTests, TwoAppsListenSideBySide) {
  testing::TempApp one{"engine-one"}, two{"engine-two"};
  for (testing::TempApp* t : {&one, &two}) {
    ASSERT_TRUE(db::setSetting(*t->app->db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
    server::acqStart(*t->app);
  }
  // Kept in a local so that the first session is still listening when the second opens.
  auto first = server::torrentSession(*one.app);
  ASSERT_TRUE(first) << first.error().message();
  auto second = server::torrentSession(*two.app);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE((*first)->sharedListenerOpen());
  EXPECT_TRUE((*second)->sharedListenerOpen());
}

// A test's App stays on this machine unless the test says otherwise: its session knows no
// public DHT router and runs no DHT, its port is asked of no router and nothing looks for one
// (no SSDP search, no NAT-PMP request to a gateway).
TEST(EngineOfTests, ATestAppsSessionIsLocal) {
  testing::TempApp t{"engine-local"};
  ASSERT_TRUE(db::setSetting(*t.app->db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
  server::acqStart(*t.app);
  auto s = server::torrentSession(*t.app);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE((*s)->config().dhtEnabled);
  EXPECT_TRUE((*s)->config().dhtBootstrapNodes.empty());
  EXPECT_EQ((*s)->dhtNode(), nullptr);
  {
    std::lock_guard lk(engineOf(*t.app).mu);
    EXPECT_EQ(engineOf(*t.app).router.state, "none");
  }
  // The sync is run too, since it is the other path that asks a router; the count of discoveries
  // has to stay at 0 after both.
  server::syncTorrentPorts(*t.app);
  EXPECT_EQ(server::gatewaysOf(*t.app).discoveries(), 0) << "the torrent side asked the App's router";
  // Remote access' router: the real search would end on a cancelled context as cancelled
  // (after sending its search); the test's answers at once that no router answered.
  auto [ended, cancel] = base::withCancel(base::background());
  // Cancelled before the search, so that the error tells the two apart: a real search would report
  // the cancellation, this one has to give the "no router" text.
  cancel();
  auto gw = server::gatewaysOf(*t.app).findGateway(ended);
  ASSERT_FALSE(gw);
  EXPECT_EQ(gw.error().message(), kNoRouter);
}

// ---- The real router ------------------------------------------------------------------------

class EngineAtHome : public Fixture {
 protected:
  void SetUp() override {
    if (!home.ready()) GTEST_SKIP() << home.why();
    Fixture::SetUp();
    temp.withRouters();
    // The App's own router, asked from the home machine.
    e.openPort = [this](const base::Context& ctx, std::string_view proto, int port, std::string_view desc) {
      return server::gatewaysOf(*app).openPort(ctx, proto, port, desc);
    };
    e.closePort = [this](const base::Context& ctx, std::string_view proto, int port) {
      return server::gatewaysOf(*app).closePort(ctx, proto, port);
    };
  }
  // Runs fn on the home machine's side of the network and returns its result. Whatever has to
  // reach the router, openings, syncs and closes, goes through here.
  template <class F>
  auto atHome(F fn) {
    return home.lan().in(HomeLan::kHome, std::move(fn));
  }
  HomeLan home;
};

TEST_F(EngineAtHome, ThePortMappedForTCPAndUDPWhileTheSessionRuns) {
  if (!home.startMiniupnpd()) GTEST_FAIL() << home.why();
  auto s = atHome([&] { return server::torrentSession(*app); });
  ASSERT_TRUE(s) << s.error().message();
  // The opening maps TCP on the side; the sync waits for that, so that it has only UDP left to
  // add.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(e.mu);
    return !e.asking;
  }));
  atHome([&] { server::syncTorrentPorts(*app); });
  // Read from the neighbour's machine, so the list is what the router reports and not what the
  // engine believes.
  auto listed = home.mappings(HomeLan::kNeighbour);
  ASSERT_EQ(listed.size(), 2u);
  // Part of a regular expression: the plus after a space allows any number of spaces between the
  // columns.
  std::string want = "42000->" + home.ip(HomeLan::kHome) + ":42000 +'Brindel downloads'";
  // The two lines are joined before the search, so the order in which the router lists them does
  // not matter.
  EXPECT_TRUE(std::regex_search(listed[0] + "\n" + listed[1], std::regex("TCP +" + want))) << listed[0];
  EXPECT_TRUE(std::regex_search(listed[0] + "\n" + listed[1], std::regex("UDP +" + want))) << listed[1];
  // Closed here, inside the home network, while the router is still there: home is destroyed
  // before temp, so the App's own close would come too late to remove the mappings.
  atHome([&] { engineOf(*app).close(); });
  EXPECT_TRUE(home.mappings(HomeLan::kNeighbour).empty());
}

TEST_F(EngineAtHome, WithoutARouterTheSessionOpensAndSaysSoOnce) {
  EngineLines lines;
  // miniupnpd is not started in this test, so the search finds no router, yet the session has to
  // open.
  auto s = atHome([&] { return server::torrentSession(*app); });
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(e.mu);
    return !e.asking;
  }));
  // One line for the failed ask: the waiting above makes sure the ask has ended before the lines
  // are counted.
  EXPECT_EQ(lines.count(std::string("port 42000 not opened on the router: ") + kNoRouter +
                        " (downloads go on, sharing less well)"),
            1);
  atHome([&] { engineOf(*app).close(); });
}

}  // namespace
}  // namespace brindel
