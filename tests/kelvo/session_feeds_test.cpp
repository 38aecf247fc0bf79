// The session's feeds. The DHT feed on the fake clock, with the node on loopback and no
// router: the waiting torrents' requests leave one a second, and a result reaches the torrent
// of its hash with only its IPv4 contacts. The blocklist from nginx on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/digest.h"
#include "peer_support.h"
#include "storage_support.h"
#include "support/eventually.h"
#include "support/nginx.h"
#include "torrent_support.h"

namespace sessionfeeds {

using namespace std::chrono_literals;
using brindel::testsupport::eventually;

// Time moves only when a test advances the fake clock, while the session works on apart from the
// test's thread. The tests therefore wait with eventually and read what happened from the kept log
// lines.
class DhtFeed : public ::testing::Test {
 protected:
  // The base fixture opens with its own settings; a derived one overrides this to pass a change to
  // open, as the settings are taken when the session is made.
  void SetUp() override { open(); }
  // The session, with what the test changes in its settings.
  void open(const std::function<void(kelvo::SessionConfig&)>& more = {}) {
    cfg = torrenttest::testConfig(tmp.path());
    cfg.clock = clock;
    cfg.customLogHandler = log;
    cfg.debug = true;
    cfg.dhtEnabled = true;
    cfg.dhtHost = "127.0.0.1";
    // Port 0 leaves the choice to the system, so the node can't meet a port already in use.
    cfg.dhtPort = 0;
    // Runs last, so a test can override any of the settings above.
    if (more) more(cfg);
    session = torrenttest::open(cfg);
    ASSERT_TRUE(session);
  }
  void TearDown() override {
    // The session is null when open failed: a fatal assertion there leaves only that function, and
    // TearDown still runs.
    if (session) {
      EXPECT_TRUE(session->close());
    }
    session.reset();
    kelvo::setLogHandler(before);
  }
  // c must be a hex digit: forty of them spell a 20-byte info hash, so 'a' gives twenty bytes of
  // 0xaa.
  kelvo::Torrent addMagnet(char c) {
    auto a = session->addURI("magnet:?xt=urn:btih:" + std::string(40, c));
    EXPECT_FALSE(a.error) << a.error.message();
    return *a.torrent;
  }
  // The hashes the node was asked for so far, in order.
  std::vector<std::string> askedFor() {
    // The 40 characters right after this prefix are the hash in hex, the same text addMagnet put
    // in the link.
    constexpr std::string_view kAsking = "DHT: torrent client asking more peers for ";
    std::vector<std::string> out;
    for (const auto& l : log->lines())
      if (l.text.starts_with(kAsking)) out.push_back(l.text.substr(kAsking.size(), 40));
    return out;
  }
  size_t asked() { return askedFor().size(); }
  // The times a torrent joined the waiting ones so far.
  size_t joined() {
    size_t n = 0;
    // The comparison adds 0 or 1 for a line. Joins are counted, not torrents, so one that waits
    // again raises the number again.
    for (const auto& l : log->lines()) n += l.text.find(" waits for its turn to ask for peers") != std::string::npos;
    return n;
  }

  storagetest::TempDir tmp;
  std::shared_ptr<brindel::base::FakeClock> clock = std::make_shared<brindel::base::FakeClock>();
  std::shared_ptr<kelvotest::KeptLog> log = std::make_shared<kelvotest::KeptLog>();
  // Taken while the fixture is constructed, before SetUp opens a session, so TearDown can put back
  // the handler that was current until then.
  std::shared_ptr<kelvo::LogHandler> before = kelvo::currentLogHandler();
  kelvo::SessionConfig cfg;
  std::unique_ptr<kelvo::Session> session;
};

TEST_F(DhtFeed, ThreeWaitingTorrentsAreAskedForOverThreeTicks) {
  std::vector<kelvo::Torrent> ts{addMagnet('a'), addMagnet('b'), addMagnet('c')};
  // Each torrent's DHT announcer puts it among the waiting ones at its start (the feed's tick
  // is armed when the session opens).
  ASSERT_TRUE(eventually([&] { return joined() == 3; })) << joined();
  ASSERT_EQ(asked(), 0u);
  for (size_t tick = 1; tick <= 4; ++tick) {
    clock->advance(1s);
    // Ticks 1 to 4 want 1, 2, 3 and 3 requests: the fourth shows that nothing more is asked for
    // once the three have had their turn.
    const size_t want = std::min<size_t>(tick, 3);
    EXPECT_TRUE(eventually([&] { return asked() >= want; })) << "tick " << tick;
    // This wait is meant to run out: it gives a surplus request 200 ms of real time to appear
    // before the next tick.
    EXPECT_FALSE(eventually([&] { return asked() > want; }, 200ms)) << "one request a tick, tick " << tick;
  }
  auto all = askedFor();
  // Compared as sets, because the order in which the three torrents joined is not fixed.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()),
            (std::set<std::string>{std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c')}));
}

// Torrents that ask again at once (an announcer's shortest interval of a few milliseconds) are
// asked for in turns: one asked for waits behind those that waited before it.
class DhtFeedAskingAgain : public DhtFeed {
 protected:
  void SetUp() override {
    // Far below the one-second step by which the test moves the clock.
    open([](kelvo::SessionConfig& c) { c.dhtMinAnnounceInterval = 20ms; });
  }
};

TEST_F(DhtFeedAskingAgain, OneAskedForWaitsBehindTheOthers) {
  std::vector<kelvo::Torrent> ts{addMagnet('a'), addMagnet('b'), addMagnet('c')};
  ASSERT_TRUE(eventually([&] { return joined() == 3; })) << joined();
  for (size_t tick = 1; tick <= 6; ++tick) {
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return asked() == tick; })) << "tick " << tick;
    // The one asked for joins again before the next tick.
    ASSERT_TRUE(eventually([&] { return joined() == 3 + tick; })) << "tick " << tick;
  }
  auto all = askedFor();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.begin() + 3),
            (std::set<std::string>{std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c')}));
  // The first round's order is free, but later ones must repeat it: after b, a, c the asks 3, 4
  // and 5 are b, a, c again.
  for (size_t i = 3; i < all.size(); ++i) EXPECT_EQ(all[i], all[i - 3]) << "ask " << i;
}

TEST_F(DhtFeed, AResultReachesTheTorrentOfItsHashWithItsIPv4ContactsOnly) {
  auto t = addMagnet('d');
  auto other = addMagnet('e');
  // Four address bytes, then the port with its high byte first: 0x1ae1 is 6881. The length is
  // given because the zero bytes would otherwise end the string early.
  const std::string v4("\x7f\x00\x00\x09\x1a\xe1", 6);  // 127.0.0.9:6881
  // The size of a compact IPv6 contact: 16 address bytes and 2 for the port.
  const std::string v6(18, '\x01');
  dht::PeersResult res;
  // The key is the raw 20-byte hash, not its hex form.
  res[std::string(t.infoHash().bytes.begin(), t.infoHash().bytes.end())] = {v4, v6, std::string(5, 'x')};
  res[std::string(20, '\x77')] = {v4};  // no torrent of this hash
  // The coroutine takes the session and the result as parameters, not captures: parameters live in
  // its frame, while captures would belong to the lambda object and could be gone when it resumes.
  kelvo::blockOn(session->executor(),
                          [](kelvo::Session& s, dht::PeersResult r) -> kelvo::Awaitable<void> {
                            co_await s.dhtNode()->peersRequestResults.send(std::move(r));
                          }(*session, res));
  // One list, of the one IPv4 contact, for the one torrent of the hash.
  auto lists = [&] {
    std::vector<std::string> out;
    for (const auto& l : log->lines()) {
      if (l.text.starts_with("received ") && l.text.ends_with(" peers from dht")) out.push_back(l.text);
    }
    return out;
  };
  EXPECT_TRUE(eventually([&] { return !lists().empty(); }));
  EXPECT_FALSE(eventually([&] { return lists().size() > 1; }, 300ms));
  EXPECT_EQ(lists(), std::vector<std::string>{"received 1 peers from dht"}) << "the 18-byte and 5-byte contacts are ignored";
  // The second torrent shows that a result is not handed to every torrent of the session.
  EXPECT_EQ(other.stats().addresses.dht, 0);
}

}  // namespace sessionfeeds

namespace sessionfeeds {

namespace fs = std::filesystem;

// The blocklist from nginx on loopback: a plain list, a gzipped one (stored decompressed), the
// answers a download refuses, and the stored copy by its age and URL.
class SessionBlocklist : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, so TearDown then finds no session.
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    root = fs::path(tmp.path()) / "www";
    fs::create_directories(root / "chunked");
    std::ofstream(root / "list.txt") << list;
    std::ofstream(root / "chunked" / "list.txt") << list;
    storagetest::sh("gzip -c " + storagetest::q((root / "list.txt").string()) + " > " +
                    storagetest::q((root / "list.gz").string()));
    // A network that the main list lacks, so a test can tell a fresh download from the stored
    // copy.
    std::ofstream(root / "other.txt") << "10.9.0.0/16\n";
    brindel::testsupport::NginxOptions opt;
    opt.http = "  types { text/plain txt; application/x-gzip gz; }\n";
    // Server-side includes drop the length: the answer is chunked.
    opt.server = "  location /chunked/ { ssi on; ssi_types *; }\n";
    ASSERT_TRUE(nginx.start(tmp.path(), root, "/list.txt", opt)) << "nginx did not start";
    cfg = torrenttest::testConfig(tmp.path());
    cfg.customLogHandler = log;
  }
  void TearDown() override {
    if (session) {
      EXPECT_TRUE(session->close());
    }
    session.reset();
    kelvo::setLogHandler(before);
  }
  // Called by the tests and not by SetUp, since each first sets the URL and limits, and some write
  // a stored copy.
  void open() {
    session = torrenttest::open(cfg);
    ASSERT_TRUE(session);
  }
  bool blocked(const char* ip) {
    // inet_pton writes network byte order, so the four bytes passed on stand in the order of the
    // dotted text.
    in_addr a{};
    ::inet_pton(AF_INET, ip, &a);
    return session->blocklist().blocked(std::span(reinterpret_cast<const uint8_t*>(&a), 4));
  }
  // A missing bucket and a missing key both give nullopt. The value is copied out while the
  // transaction is still open.
  std::optional<std::string> stored(std::string_view key) {
    std::optional<std::string> out;
    EXPECT_TRUE(session->db()->view([&](kelvo::detail::KvTx& tx) -> kelvo::Result<void> {
      auto b = tx.bucket("session");
      if (b && *b) {
        if (auto v = (*b)->get(key); v && *v) out = **v;
      }
      return {};
    }));
    return out;
  }
  // The "session" bucket written before the session opens, as a load of url at that time left it.
  void store(const std::string& url, brindel::base::SysTime at, const std::string& text) {
    fs::create_directories(fs::path(cfg.database).parent_path());
    auto db = kelvo::detail::openKvDB(cfg.database);
    ASSERT_TRUE(db);
    // The URL's hash is stored as 20 raw bytes, and is what ties the copy to its URL.
    auto h = brindel::base::sha1(url);
    ASSERT_TRUE((*db)->update([&](kelvo::detail::KvTx& tx) -> kelvo::Result<void> {
      auto b = tx.createBucketIfNotExists("session");
      if (!b) return kelvo::fail(b.error());
      (void)b->put("blocklist", text);
      (void)b->put("blocklist-url-hash", std::string(h.begin(), h.end()));
      return b->put("blocklist-timestamp",
                    brindel::base::formatRFC3339({std::chrono::time_point_cast<std::chrono::seconds>(at), 0}));
    }));
    // The file must be closed before the session opens, as an open resume file is locked against a
    // second opener.
    ASSERT_TRUE((*db)->close());
  }
  bool logged(kelvo::LogLevel level, const std::string& text) {
    return eventually([&] { return log->has(level, text); }, 10s);
  }

  const std::string list = "# a comment\n\n  10.1.0.0/16  \n192.0.2.7/32\n";
  storagetest::TempDir tmp;
  fs::path root;
  brindel::testsupport::Nginx nginx;
  std::shared_ptr<kelvotest::KeptLog> log = std::make_shared<kelvotest::KeptLog>();
  std::shared_ptr<kelvo::LogHandler> before = kelvo::currentLogHandler();
  kelvo::SessionConfig cfg;
  std::unique_ptr<kelvo::Session> session;
};

TEST_F(SessionBlocklist, APlainAndAGzippedListAreLoadedAndStoredAsText) {
  for (const char* path : {"/list.txt", "/list.gz"}) {
    cfg.blocklistURL = nginx.base + path;
    open();
    ASSERT_TRUE(logged(kelvo::LogLevel::Info, "Loaded 2 rules from blocklist.")) << path << log->complaints();
    EXPECT_TRUE(log->has(kelvo::LogLevel::Info, "Blocklist is empty. Loading blocklist...")) << path;
    // Waited for on its own, since the write may come after the log line.
    EXPECT_TRUE(eventually([&] { return stored("blocklist") == list; })) << path << ": stored as text";
    auto h = brindel::base::sha1(cfg.blocklistURL);
    EXPECT_EQ(stored("blocklist-url-hash"), std::string(h.begin(), h.end())) << path;
    auto ts = stored("blocklist-timestamp");
    ASSERT_TRUE(ts) << path;
    // The form 2006-01-02T15:04:05Z has 20 characters; a fraction or a numeric offset would make
    // it longer.
    EXPECT_EQ(ts->size(), 20u) << *ts << ": whole seconds in UTC";
    EXPECT_EQ(ts->back(), 'Z') << *ts;
    EXPECT_TRUE(blocked("10.1.200.3")) << path;
    EXPECT_TRUE(blocked("192.0.2.7")) << path;
    EXPECT_FALSE(blocked("192.0.2.8")) << path;
    EXPECT_TRUE(session->close());
    session.reset();
    // Removes the stored copy, so that the text found in the second round must come from the
    // gzipped download.
    fs::remove_all(fs::path(cfg.database).parent_path());
  }
}

TEST_F(SessionBlocklist, RefusedAnswersAreRetriedAndTheSessionOpensWithAnEmptyList) {
  struct Case {
    std::string path;
    // 100 << 20 is 100 MiB, far more than these answers need. The last case allows 41 bytes for a
    // list of 42.
    int64_t limit;
    std::string line;
  } cases[] = {
      {"/missing.txt", 100 << 20, "cannot load blocklist: invalid blocklist status code"},
      {"/chunked/list.txt", 100 << 20, "cannot load blocklist: unknown content length"},
      {"/list.txt", int64_t(list.size()) - 1, "cannot load blocklist: response too big"},
  };
  for (const auto& c : cases) {
    cfg.blocklistURL = nginx.base + c.path;
    cfg.blocklistMaxResponseSize = c.limit;
    // Opening succeeds although the download fails; the failure shows only in the log.
    open();
    EXPECT_TRUE(logged(kelvo::LogLevel::Error, c.line)) << c.path << "\n" << log->complaints();
    EXPECT_FALSE(blocked("10.1.200.3")) << c.path;
    EXPECT_FALSE(stored("blocklist")) << c.path;
    EXPECT_TRUE(session->close()) << "the retries end with the session";
    session.reset();
  }
  // The limit itself is allowed.
  cfg.blocklistURL = nginx.base + "/list.txt";
  cfg.blocklistMaxResponseSize = int64_t(list.size());
  open();
  EXPECT_TRUE(logged(kelvo::LogLevel::Info, "Loaded 2 rules from blocklist."));
}

TEST_F(SessionBlocklist, AStoredCopyIsUsedByItsAgeAndURL) {
  auto clock = std::make_shared<brindel::base::FakeClock>();
  cfg.clock = clock;
  cfg.blocklistURL = nginx.base + "/other.txt";
  using std::chrono::hours;
  // A copy is used while it is less than a day old and its URL hash matches. At 26h3m4s it is
  // reloaded, and the log gives that age. One from another URL counts as no copy at all, even at
  // two hours.
  struct Case {
    std::string name;
    std::string storedURL;
    brindel::base::Duration age;
    std::string line;
    bool fromStore;
  } cases[] = {
      {"young", cfg.blocklistURL, hours(2), "Loading blocklist from session db...", true},
      {"old", cfg.blocklistURL, hours(26) + std::chrono::minutes(3) + std::chrono::seconds(4),
       "Last blocklist reload was 26h3m4s ago. Reloading blocklist...", false},
      {"another URL", nginx.base + "/list.txt", hours(2), "Blocklist is empty. Loading blocklist...", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(fs::path(cfg.database).parent_path());
    // The age is taken back from the fake clock's time, the same clock the session measures it
    // with.
    store(c.storedURL, clock->now() - c.age, list);
    open();
    EXPECT_TRUE(logged(kelvo::LogLevel::Info, c.line)) << c.name;
    if (c.fromStore) {
      // Checked without a wait: once the line is logged, the stored rules are expected to apply.
      EXPECT_TRUE(blocked("10.1.200.3")) << c.name << ": the stored list is in force";
    } else {
      EXPECT_TRUE(eventually([&] { return blocked("10.9.1.1"); })) << c.name << ": downloaded";
      // The download replaces the stored rules and is not merged with them.
      EXPECT_FALSE(blocked("10.1.200.3")) << c.name;
    }
    EXPECT_TRUE(session->close());
    session.reset();
  }
  // The young copy's next download comes 22 hours after the start.
  fs::remove_all(fs::path(cfg.database).parent_path());
  store(cfg.blocklistURL, clock->now() - hours(2), list);
  // A new log keeps the lines of the sessions above out of the checks below.
  log = std::make_shared<kelvotest::KeptLog>();
  cfg.customLogHandler = log;
  open();
  ASSERT_TRUE(blocked("10.1.200.3"));
  // The statistics write's timer and the reloader's.
  ASSERT_TRUE(eventually([&] { return clock->pendingTimers() >= 2u; }));
  // The copy is 2 hours old, which leaves 22 of the 24. One second short of that nothing may
  // happen; the last second then sets off the reload.
  clock->advance(hours(22) - std::chrono::seconds(1));
  EXPECT_FALSE(eventually([&] { return log->has(kelvo::LogLevel::Info, "Reloading blocklist..."); }, 300ms));
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(logged(kelvo::LogLevel::Info, "Reloading blocklist..."));
  // Both conditions are waited for together, because the new rules come into force some time after
  // the log line.
  EXPECT_TRUE(eventually([&] { return blocked("10.9.1.1") && !blocked("10.1.200.3"); })) << log->complaints();
}

}  // namespace sessionfeeds
