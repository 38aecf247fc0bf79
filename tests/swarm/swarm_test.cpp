// The engine in a swarm of real clients: aria2c, transmission-daemon and qbittorrent-nox each
// in a host of the test's LAN, opentracker in another, the engine's session (on its shared
// port) in its own. The engine downloads from each seeder and seeds to each leecher, with
// and without forced encryption, and bans a seeder whose copy has one byte changed.
#include <gtest/gtest.h>

#include <fstream>

#include "base/clock.h"
#include "base/digest.h"
#include "kelvo/kvdb.h"
#include "kelvo/storage_support.h"
#include "kelvo/torrent/session.h"
#include "kelvo/torrent_support.h"
#include "support/eventually.h"
#include "swarm/kit.h"

namespace swarmtest {

using namespace kelvoswarm;
using kelvoswarm::InfoHash;  // not the engine's, which a using-directive of the batch may bring in
using kelvoswarm::Torrent;
using namespace std::chrono_literals;
using brindel::testsupport::eventually;
using kelvo::TorrentStatus;

// The values index the hosts of the NetnsLan and pick the host in its ip, ns and in calls.
// kHostCount must stay last, because makeSuite sizes the LAN with it.
enum Host { kTrackerHost, kOurHost, kAria2Host, kTransmissionHost, kQbtHost, kHostCount };
// 262144 bytes. Each payload is 9 * 262144 + 4321 = 2363617 bytes, so ten pieces with the last one
// 4321 bytes long. The damaged offset and the wasted-bytes check in the Corrupt test also count in
// this unit.
constexpr size_t kPieceLength = 1 << 18;  // mktorrent -l 18
constexpr int kOurPort = 6881;

// Hashes with the sha1sum program, so a file is judged independently of the engine's own piece
// checks. A file that is missing gives an empty string, which lets callers poll for a file a
// client has not created yet.
std::string sha1Of(const fs::path& p) {
  std::string out = storagetest::sh("sha1sum " + storagetest::q(p.string()) + " 2>/dev/null");
  return out.size() >= 40 ? out.substr(0, 40) : std::string();
}

// Holds what is costly to build (LAN, tracker, torrents) in static members for a whole suite,
// while each test opens its own session. A derived class calls makeSuite from SetUpTestSuite.
// Setup problems found there go into skip_, and SetUp turns them into skipped tests.
class SwarmBase : public ::testing::Test {
 protected:
  // Torrents made for the suite: name → torrent.
  static void makeSuite(const std::string& tag, const std::vector<std::string>& names) {
    // Runs before anything is created, so an early return leaves null pointers and an empty dir_,
    // which TearDownTestSuite copes with.
    for (auto prog : {"aria2c", "transmission-daemon", "transmission-remote", "qbittorrent-nox", "mktorrent",
                      "opentracker", "curl"}) {
      if (!haveProgram(prog)) {
        skip_ = std::string("missing program ") + prog + " (scripts/deps.sh installs it)";
        return;
      }
    }
    lan_ = new NetnsLan(kHostCount);
    if (!lan_->ready()) {
      skip_ = lan_->why();
      return;
    }
    // The tag separates the suites and the process id separates test runs going on at the same
    // time.
    dir_ = fs::temp_directory_path() / ("kelvo-" + tag + "-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Set in a separate step because the mode given to a new directory is cut down by the umask.
    fs::permissions(dir_, fs::perms::all);
    // The tracker's address is written into every torrent, so the LAN has to be up before the
    // torrents are made.
    const std::string announce = "http://" + lan_->ip(kTrackerHost) + ":6969/announce";
    std::vector<InfoHash> hashes;
    for (const auto& n : names) {
      // A few pieces and a short last one.
      made_[n] = makeTorrent(dir_, n, 9 * kPieceLength + 4321, announce, Maker::mktorrent);
      hashes.push_back(made_[n].infoHash);
    }
    // Started last, since it takes the info hashes of all the suite's torrents.
    tracker_ = new OpenTracker(*lan_, kTrackerHost, dir_ / "tracker", hashes);
  }
  static void TearDownTestSuite() {
    // The tracker goes before the LAN it runs in. The pointers are nulled because the next suite
    // in this process uses the same static members.
    delete tracker_;
    tracker_ = nullptr;
    delete lan_;
    lan_ = nullptr;
    made_.clear();
    if (!keepLogs_ && !dir_.empty()) {
      // With an error code, a failed removal does not throw out of the teardown.
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }
  void SetUp() override {
    // Must come before the check below: when makeSuite gave up early, tracker_ is null.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(tracker_->ready()) << brindel::testsupport::tail(dir_ / "tracker" / "opentracker.log");
  }
  void TearDown() override {
    // The clients are locals of the test body and are already destroyed here, so the session
    // closes after them. A failed close counts as a test failure and therefore also keeps the
    // logs.
    if (session_) { EXPECT_TRUE(session_->close()); }
    session_.reset();
    if (HasFailure()) {
      keepLogs_ = true;
      std::cerr << "logs kept in " << dir_ << "\n";
    }
  }

  // The engine's session in its host, on the shared port.
  void openSession(const std::string& name, const std::function<void(kelvo::SessionConfig&)>& tune = {}) {
    // Each name gives the session its own directory, so two sessions in one suite do not find each
    // other's data.
    cfg_ = torrenttest::testConfig(dir_ / ("engine-" + name));
    cfg_.sharedPort = true;
    cfg_.portBegin = kOurPort;
    cfg_.portEnd = kOurPort + 1;
    cfg_.trackerMinAnnounceInterval = 1s;
    // Runs after the defaults, so it can override each of them, and before the session exists, so
    // it can also prepare files the session will load.
    if (tune) tune(cfg_);
    // A socket belongs to the network namespace it is opened in, so the session has to be created
    // inside its host to be reachable on the LAN.
    auto s = lan_->in(kOurHost, [&] { return kelvo::Session::create(cfg_); });
    ASSERT_TRUE(s) << s.error().message();
    session_ = std::move(*s);
  }
  kelvo::Torrent add(const Torrent& t, bool withData) {
    // The id is the name up to the first dot: "toaria.bin" gives "toaria", and the payload lies at
    // dataDir/toaria/toaria.bin. ourFile builds the same path, so the two must change together.
    const std::string id = t.name.substr(0, t.name.find('.'));
    // The payload is put in place before the torrent is added, so the engine finds it there and
    // has nothing to download. copy_file throws if the target exists, so a torrent can be added
    // with data once per session directory.
    if (withData) {
      fs::create_directories(fs::path(cfg_.dataDir) / id);
      fs::copy_file(t.dataDir / t.name, fs::path(cfg_.dataDir) / id / t.name);
    }
    auto a = torrenttest::addBytes(*session_, storagetest::readFile(t.file.string()), {.id = id});
    EXPECT_FALSE(a.error) << a.error.message();
    return *a.torrent;
  }
  fs::path ourFile(const Torrent& t) const {
    return fs::path(cfg_.dataDir) / t.name.substr(0, t.name.find('.')) / t.name;
  }
  // Serves both directions: it waits for a download to finish or for data already on disk to be
  // accepted. Returns false once the limit has passed.
  static bool seeding(const kelvo::Torrent& t, std::chrono::milliseconds limit = kClientLimit) {
    return eventually([&] { return t.stats().status == TorrentStatus::seeding; }, limit);
  }

  // Static members of the base are shared by all the suites derived from it; gtest runs suites one
  // after another, so one suite at a time owns them.
  static inline NetnsLan* lan_ = nullptr;
  static inline OpenTracker* tracker_ = nullptr;
  // Looked up with operator[], which would insert an empty torrent for an unknown name, so the
  // names used in a test must match its makeSuite list. References into the map stay valid as
  // entries are added.
  static inline std::map<std::string, Torrent> made_;
  static inline fs::path dir_;
  static inline std::string skip_;
  // Never set back to false: after one failing test, the directories of this suite and of later
  // ones in the same process are kept.
  static inline bool keepLogs_ = false;
  // Kept after the session is created because add and ourFile read dataDir from it.
  kelvo::SessionConfig cfg_;
  std::unique_ptr<kelvo::Session> session_;
};

class Swarm : public SwarmBase {
 protected:
  static void SetUpTestSuite() {
    // One torrent per client and direction, so a finished transfer shows which client it worked
    // with; "all.bin" is the one shared by everybody.
    makeSuite("swarm", {"fromaria.bin", "fromtr.bin", "fromqbt.bin", "toaria.bin", "totr.bin", "toqbt.bin",
                        "all.bin"});
  }
};

// Each client holds a different torrent and is its only seeder, so one client the engine cannot
// talk to fails under its own name.
TEST_F(Swarm, TheEngineDownloadsFromEachSeeder) {
  Aria2Seeder aria(*lan_, kAria2Host, dir_ / "aria2-seed", made_["fromaria.bin"], false);
  ASSERT_TRUE(aria.ready()) << brindel::testsupport::tail(aria.child().log());
  TransmissionDaemon tr(*lan_, kTransmissionHost, dir_ / "tr-seed", false);
  ASSERT_TRUE(tr.ready()) << brindel::testsupport::tail(tr.child().log());
  ASSERT_TRUE(tr.add(made_["fromtr.bin"], made_["fromtr.bin"].dataDir));
  QBittorrent qbt(*lan_, kQbtHost, dir_ / "qbt-seed", QBittorrent::Encryption::allowed);
  ASSERT_TRUE(qbt.ready()) << brindel::testsupport::tail(qbt.child().log());
  ASSERT_TRUE(qbt.add(made_["fromqbt.bin"], made_["fromqbt.bin"].dataDir));

  openSession("down");
  for (const char* name : {"fromaria.bin", "fromtr.bin", "fromqbt.bin"}) {
    const Torrent& m = made_[name];
    auto t = add(m, false);
    ASSERT_TRUE(seeding(t)) << name << ": " << t.stats().error.message();
    // Compares with the payload the torrent was made from, not only with the engine's word that it
    // is done.
    EXPECT_EQ(sha1Of(ourFile(m)), sha1Of(m.dataDir / m.name)) << name;
  }
}

// The reverse direction: the engine has the only seeded copy of each torrent and the clients start
// in empty directories, so the data can come from nowhere else.
TEST_F(Swarm, EachClientDownloadsFromTheEngineAlone) {
  openSession("up");
  std::vector<kelvo::Torrent> seeds;
  for (const char* name : {"toaria.bin", "totr.bin", "toqbt.bin"}) {
    seeds.push_back(add(made_[name], true));
    // The engine is seeding before any client starts, so no leecher meets it while it is still
    // checking its files.
    ASSERT_TRUE(seeding(seeds.back())) << name;
  }
  const fs::path ariaDir = dir_ / "aria2-leech" / "data", trDir = dir_ / "tr-leech" / "data",
                 qbtDir = dir_ / "qbt-leech" / "data";
  // The separate data directory matters: in the torrent's own dataDir the finished payload is
  // already there.
  Aria2Seeder aria(*lan_, kAria2Host, dir_ / "aria2-leech", made_["toaria.bin"], false, ariaDir);
  ASSERT_TRUE(aria.ready()) << brindel::testsupport::tail(aria.child().log());
  TransmissionDaemon tr(*lan_, kTransmissionHost, dir_ / "tr-leech", false);
  ASSERT_TRUE(tr.ready()) << brindel::testsupport::tail(tr.child().log());
  fs::create_directories(trDir);
  ASSERT_TRUE(tr.add(made_["totr.bin"], trDir));
  QBittorrent qbt(*lan_, kQbtHost, dir_ / "qbt-leech", QBittorrent::Encryption::allowed);
  ASSERT_TRUE(qbt.ready()) << brindel::testsupport::tail(qbt.child().log());
  fs::create_directories(qbtDir);
  ASSERT_TRUE(qbt.add(made_["toqbt.bin"], qbtDir));
  struct Leech {
    const char* name;
    fs::path dir;
  };
  for (const Leech& l : {Leech{"toaria.bin", ariaDir}, Leech{"totr.bin", trDir}, Leech{"toqbt.bin", qbtDir}}) {
    const Torrent& m = made_[l.name];
    const std::string want = sha1Of(m.dataDir / m.name);
    // Compares the hash because a file can exist, even at full size, before all of its pieces are
    // written. The clients download side by side while the loop waits for them in turn.
    EXPECT_TRUE(eventually([&] { return sha1Of(l.dir / m.name) == want; }, kClientLimit)) << l.name;
  }
  // A block is counted once its write has returned, which may come after the leecher has
  // read it, checked its piece and written its file.
  int64_t uploaded = 0;
  EXPECT_TRUE(eventually([&] {
    // The counters are running totals, so the sum starts afresh on each poll; otherwise earlier
    // polls would be counted again.
    uploaded = 0;
    for (auto& s : seeds) uploaded += s.stats().bytes.uploaded;
    // Three payloads of 2363617 bytes make 7090851. More is allowed, since a block may be sent
    // more than once.
    return uploaded >= int64_t(3 * (9 * kPieceLength + 4321));
  })) << uploaded << " bytes uploaded";
}

// All four share one torrent, and aria2c has the only full copy at first. The others may trade
// pieces among themselves, so this checks that all finish, not who served whom.
TEST_F(Swarm, ASwarmOfTheThreeClientsAndTheEngineAllComplete) {
  // aria2c seeds; transmission, qBittorrent and the engine start empty.
  const Torrent& m = made_["all.bin"];
  Aria2Seeder aria(*lan_, kAria2Host, dir_ / "aria2-all", m, false);
  ASSERT_TRUE(aria.ready()) << brindel::testsupport::tail(aria.child().log());
  const fs::path trDir = dir_ / "tr-all" / "data", qbtDir = dir_ / "qbt-all" / "data";
  TransmissionDaemon tr(*lan_, kTransmissionHost, dir_ / "tr-all", false);
  ASSERT_TRUE(tr.ready()) << brindel::testsupport::tail(tr.child().log());
  fs::create_directories(trDir);
  ASSERT_TRUE(tr.add(m, trDir));
  QBittorrent qbt(*lan_, kQbtHost, dir_ / "qbt-all", QBittorrent::Encryption::allowed);
  ASSERT_TRUE(qbt.ready()) << brindel::testsupport::tail(qbt.child().log());
  fs::create_directories(qbtDir);
  ASSERT_TRUE(qbt.add(m, qbtDir));
  openSession("all");
  auto t = add(m, false);
  const std::string want = sha1Of(m.dataDir / m.name);
  ASSERT_TRUE(seeding(t)) << t.stats().error.message();
  EXPECT_EQ(sha1Of(ourFile(m)), want);
  EXPECT_TRUE(eventually([&] { return sha1Of(trDir / m.name) == want; }, kClientLimit)) << "transmission";
  EXPECT_TRUE(eventually([&] { return sha1Of(qbtDir / m.name) == want; }, kClientLimit)) << "qBittorrent";
}

// Magnet links as transmission-show writes them (the suite's tracker in them): the engine
// fetches the metadata from each client and completes, and serves it to aria2c alone.
class Magnet : public SwarmBase {
 protected:
  static void SetUpTestSuite() { makeSuite("magnet", {"maria.bin", "mtr.bin", "mqbt.bin", "mserve.bin"}); }
  static std::string magnetOf(const Torrent& t) {
    std::string out;
    // The trailing line end is stripped below, because the link is passed on whole as a URI or a
    // program argument.
    EXPECT_EQ(brindel::testsupport::runIn("", {"transmission-show", "--magnet", t.file.string()}, &out), 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // The "Hash:" line of transmission-show for a torrent file.
  static std::string shownHash(const fs::path& file) {
    std::string out;
    brindel::testsupport::runIn("", {"transmission-show", file.string()}, &out);
    // Skips the six characters of "Hash: " and takes the 40 hex digits after it. Without such a
    // line the result is empty and the caller's comparison fails.
    auto at = out.find("Hash: ");
    return at == std::string::npos ? std::string() : out.substr(at + 6, 40);
  }
};

TEST_F(Magnet, TheEngineFetchesTheMetadataFromEachClientAndCompletes) {
  // Only the magnet tests need this program, so it is checked here and not in makeSuite.
  if (!haveProgram("transmission-show")) GTEST_SKIP() << "missing program transmission-show";
  Aria2Seeder aria(*lan_, kAria2Host, dir_ / "aria2-mseed", made_["maria.bin"], false);
  ASSERT_TRUE(aria.ready()) << brindel::testsupport::tail(aria.child().log());
  TransmissionDaemon tr(*lan_, kTransmissionHost, dir_ / "tr-mseed", false);
  ASSERT_TRUE(tr.ready()) << brindel::testsupport::tail(tr.child().log());
  ASSERT_TRUE(tr.add(made_["mtr.bin"], made_["mtr.bin"].dataDir));
  QBittorrent qbt(*lan_, kQbtHost, dir_ / "qbt-mseed", QBittorrent::Encryption::allowed);
  ASSERT_TRUE(qbt.ready()) << brindel::testsupport::tail(qbt.child().log());
  ASSERT_TRUE(qbt.add(made_["mqbt.bin"], made_["mqbt.bin"].dataDir));
  openSession("magnet-down");
  for (const char* name : {"maria.bin", "mtr.bin", "mqbt.bin"}) {
    const Torrent& m = made_[name];
    const std::string id = m.name.substr(0, m.name.find('.'));
    // The same id that add would derive, so that ourFile finds the download.
    auto a = session_->addURI(magnetOf(m), {.id = id});
    ASSERT_FALSE(a.error) << name << ": " << a.error.message();
    auto t = *a.torrent;
    // Waited for on its own, so that a failed metadata fetch is told apart from a stalled
    // download.
    ASSERT_TRUE(eventually([&] { return t.notifyMetadata().fired(); }, kClientLimit)) << name << ": " << t.stats().error.message();
    ASSERT_TRUE(seeding(t)) << name << ": " << t.stats().error.message();
    EXPECT_EQ(sha1Of(ourFile(m)), sha1Of(m.dataDir / m.name)) << name;
    auto file = t.torrent();
    ASSERT_TRUE(file) << name;
    const fs::path rebuilt = dir_ / (id + "-rebuilt.torrent");
    // The stream is a temporary, closed at the end of this statement, so the file is complete when
    // shownHash reads it.
    std::ofstream(rebuilt, std::ios::binary) << *file;
    // The info hash covers the info dictionary byte for byte, so this shows that the metadata
    // fetched from the peer is written back unchanged.
    EXPECT_EQ(shownHash(rebuilt), m.hashHex()) << name;
  }
}

TEST_F(Magnet, Aria2GetsTheMetadataFromTheEngineAlone) {
  if (!haveProgram("transmission-show")) GTEST_SKIP() << "missing program transmission-show";
  const Torrent& m = made_["mserve.bin"];
  openSession("magnet-up");
  auto t = add(m, true);
  ASSERT_TRUE(seeding(t));
  const fs::path out = dir_ / "aria2-meta";
  fs::create_directories(out);
  std::string log;
  // DHT, local discovery and peer exchange are off, which leaves the tracker in the link as the
  // way to find the engine. If timeout has to stop aria2c, the exit code is not zero and the log
  // is shown.
  const int rc = brindel::testsupport::runIn(
      lan_->ns(kAria2Host),
      {"timeout", "90", "aria2c", "--bt-metadata-only=true", "--bt-save-metadata=true", "--dir=" + out.string(),
       "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
       "--disable-ipv6=true", "--listen-port=6881", "--summary-interval=0", "--console-log-level=notice",
       magnetOf(m)},
      &log);
  ASSERT_EQ(rc, 0) << log;
  // aria2c names the metadata it saves after the hex info hash.
  const fs::path saved = out / (m.hashHex() + ".torrent");
  ASSERT_TRUE(fs::exists(saved)) << log;
  EXPECT_EQ(infoHashOf(storagetest::readFile(saved.string())), std::optional<InfoHash>(m.infoHash));
  EXPECT_EQ(shownHash(saved), m.hashHex());
}

// The blocklist in a swarm: aria2c's address is listed (a stored copy, so no download), and
// the engine completes from transmission alone: aria2c is never a peer, neither dialled nor
// taken when it dials us.
class BlocklistSwarm : public SwarmBase {
 protected:
  static void SetUpTestSuite() { makeSuite("blocklist", {"listed.bin"}); }
};

// Both seeders offer the same complete payload, so the download can finish without aria2c, and
// only the blocklist keeps it out.
TEST_F(BlocklistSwarm, AListedSeederIsNeverDialledAndItsConnectionIsRefused) {
  const Torrent& m = made_["listed.bin"];
  Aria2Seeder aria(*lan_, kAria2Host, dir_ / "aria2-listed", m, false);
  ASSERT_TRUE(aria.ready()) << brindel::testsupport::tail(aria.child().log());
  TransmissionDaemon tr(*lan_, kTransmissionHost, dir_ / "tr-listed", false);
  ASSERT_TRUE(tr.ready()) << brindel::testsupport::tail(tr.child().log());
  ASSERT_TRUE(tr.add(m, m.dataDir));
  const std::string url = "http://127.0.0.1:9/never-fetched";
  openSession("listed", [&](kelvo::SessionConfig& c) {
    c.blocklistURL = url;
    // A copy stored an hour ago for this URL: loaded from the resume file, no download.
    std::filesystem::create_directories(std::filesystem::path(c.database).parent_path());
    auto db = kelvo::detail::openKvDB(c.database);
    ASSERT_TRUE(db);
    // The stored copy is tied to its URL by this hash, so it must be taken from the same string as
    // blocklistURL.
    auto h = brindel::base::sha1(url);
    const auto at = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() - 1h);
    ASSERT_TRUE((*db)->update([&](kelvo::detail::KvTx& tx) -> kelvo::Result<void> {
      auto b = tx.createBucketIfNotExists("session");
      if (!b) return kelvo::fail(b.error());
      (void)b->put("blocklist", lan_->ip(kAria2Host) + "/32\n");
      (void)b->put("blocklist-url-hash", std::string(h.begin(), h.end()));
      return b->put("blocklist-timestamp", brindel::base::formatRFC3339({at, 0}));
    }));
    // Closed here because Session::create opens the same database right after this function
    // returns.
    ASSERT_TRUE((*db)->close());
  });
  // One /32 line makes one rule. This proves that the stored list was loaded before the test draws
  // conclusions from aria2c's absence.
  ASSERT_EQ(session_->stats().blockListRules, 1);
  auto t = add(m, false);
  // Once set, these stay set, so a peer seen in any poll counts even if it has left by the end.
  bool ariaSeen = false, trSeen = false;
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : t.peers()) {
      ariaSeen = ariaSeen || p.addr.ip.string() == lan_->ip(kAria2Host);
      trSeen = trSeen || p.addr.ip.string() == lan_->ip(kTransmissionHost);
    }
    return t.stats().status == TorrentStatus::seeding;
  }, kClientLimit)) << t.stats().error.message();
  // Shows that the polling does see connected peers, which gives the check on aria2c its meaning.
  EXPECT_TRUE(trSeen);
  EXPECT_FALSE(ariaSeen) << "the listed seeder was a peer";
  EXPECT_EQ(sha1Of(ourFile(m)), sha1Of(m.dataDir / m.name));
  // aria2c keeps dialling the seeding engine: each connection is refused.
  EXPECT_FALSE(eventually([&] {
    // A match ends the wait at once and fails the test; passing takes the full five seconds.
    for (const auto& p : t.peers()) {
      if (p.addr.ip.string() == lan_->ip(kAria2Host)) return true;
    }
    return false;
  }, 5s));
}

class Crypt : public SwarmBase {
 protected:
  static void SetUpTestSuite() { makeSuite("crypt", {"forced.bin", "plain.bin", "refused.bin"}); }
};

TEST_F(Crypt, ForcedEncryptionWithEveryClientAndAPlainStreamWhenUnforced) {
  // Both directions are forced, since either side may open the connection.
  openSession("forced", [](kelvo::SessionConfig& c) {
    c.forceIncomingEncryption = true;
    c.forceOutgoingEncryption = true;
  });
  const Torrent& m = made_["forced.bin"];
  Aria2Seeder aria(*lan_, kAria2Host, dir_ / "aria2-crypt", m, true);
  ASSERT_TRUE(aria.ready()) << brindel::testsupport::tail(aria.child().log());
  TransmissionDaemon tr(*lan_, kTransmissionHost, dir_ / "tr-crypt", true);
  ASSERT_TRUE(tr.ready()) << brindel::testsupport::tail(tr.child().log());
  ASSERT_TRUE(tr.add(m, m.dataDir));
  QBittorrent qbt(*lan_, kQbtHost, dir_ / "qbt-crypt", QBittorrent::Encryption::required);
  ASSERT_TRUE(qbt.ready()) << brindel::testsupport::tail(qbt.child().log());
  ASSERT_TRUE(qbt.add(m, m.dataDir));
  auto t = add(m, false);
  // Every connection seen while downloading is encrypted.
  bool allEncrypted = true;
  // Counts sightings over all polls, not distinct peers. allEncrypted starts out true, so without
  // at least one sighting it would prove nothing.
  size_t seen = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : t.peers()) {
      ++seen;
      allEncrypted = allEncrypted && p.encryptedStream;
    }
    return t.stats().status == TorrentStatus::seeding;
  }, kClientLimit));
  EXPECT_GT(seen, 0u);
  EXPECT_TRUE(allEncrypted);
  EXPECT_EQ(sha1Of(ourFile(m)), sha1Of(m.dataDir / m.name));
}

// One client without encryption meets two sessions in turn: a forcing one that must get nothing
// from it, then a default one that must complete over a plain stream.
TEST_F(Crypt, AClientWithoutEncryptionIsNeverConnectedWhenForcedAndIsOverPlainOtherwise) {
  const Torrent& refused = made_["refused.bin"];
  const Torrent& plain = made_["plain.bin"];
  QBittorrent qbt(*lan_, kQbtHost, dir_ / "qbt-plain", QBittorrent::Encryption::disabled);
  ASSERT_TRUE(qbt.ready()) << brindel::testsupport::tail(qbt.child().log());
  ASSERT_TRUE(qbt.add(refused, refused.dataDir));
  ASSERT_TRUE(qbt.add(plain, plain.dataDir));
  {
    openSession("refusing", [](kelvo::SessionConfig& c) {
      c.forceIncomingEncryption = true;
      c.forceOutgoingEncryption = true;
    });
    auto t = add(refused, false);
    // A single peer or completed byte ends the wait and fails the test, so a pass takes the full
    // eight seconds.
    EXPECT_FALSE(eventually([&] { return !t.peers().empty() || t.stats().bytes.completed > 0; }, 8s));
    // The first session has to be gone before the next opens, as both use the same host and port.
    EXPECT_TRUE(session_->close());
    session_.reset();
  }
  openSession("plain");
  auto t = add(plain, false);
  bool plainSeen = false;
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : t.peers()) plainSeen = plainSeen || !p.encryptedStream;
    return t.stats().status == TorrentStatus::seeding;
  }, kClientLimit));
  EXPECT_TRUE(plainSeen);
}

class Corrupt : public SwarmBase {
 protected:
  static void SetUpTestSuite() { makeSuite("corrupt", {"damaged.bin"}); }
};

TEST_F(Corrupt, ASeederWithAChangedByteIsBannedAndTheDownloadCompletesFromAnother) {
  const Torrent& m = made_["damaged.bin"];
  // aria2c seeds a copy with one byte changed, without checking it.
  const fs::path badDir = dir_ / "aria2-bad" / "data";
  fs::create_directories(badDir);
  fs::copy_file(m.dataDir / m.name, badDir / m.name);
  {
    std::fstream f(badDir / m.name, std::ios::in | std::ios::out | std::ios::binary);
    // 4 * 262144 + 100 = 1048676, which is byte 100 of the fifth piece. Only that piece fails its
    // hash; the other nine are good.
    const auto at = std::streamoff(4 * kPieceLength + 100);
    f.seekg(at);
    char c = 0;
    f.get(c);
    // Reading moved the file position one byte on, and a file stream needs a seek between a read
    // and a write.
    f.seekp(at);
    // XOR with a nonzero value changes the byte whatever it was.
    f.put(char(c ^ 0x5a));
  }
  // Same torrent and info hash, but pointing at the damaged copy; m keeps the intact payload for
  // the good seeder.
  Torrent bad = m;
  bad.dataDir = badDir;
  Aria2Seeder aria(*lan_, kAria2Host, dir_ / "aria2-bad", bad, false, {}, false,
                   {"--bt-seed-unverified=true", "--check-integrity=false"});
  ASSERT_TRUE(aria.ready()) << brindel::testsupport::tail(aria.child().log());
  openSession("corrupt", [](kelvo::SessionConfig& c) { c.trackerMinAnnounceInterval = 1s; });
  auto t = add(m, false);
  // The bad piece is thrown away whole, so at least 262144 bytes are wasted. The good seeder
  // starts only after this wait; otherwise it could supply the piece first and aria2c's copy might
  // never be tried.
  ASSERT_TRUE(eventually([&] { return t.stats().bytes.wasted >= int64_t(kPieceLength); }, kClientLimit))
      << "a corrupt piece from aria2c";
  EXPECT_TRUE(eventually([&] {
    for (const auto& p : t.peers()) {
      if (p.addr.ip.string() == lan_->ip(kAria2Host)) return false;
    }
    return true;
  }, 10s)) << "the banned seeder stays away";
  // A good seeder: the rest comes from it.
  TransmissionDaemon tr(*lan_, kTransmissionHost, dir_ / "tr-good", false);
  ASSERT_TRUE(tr.ready()) << brindel::testsupport::tail(tr.child().log());
  ASSERT_TRUE(tr.add(m, m.dataDir));
  ASSERT_TRUE(seeding(t)) << t.stats().error.message();
  EXPECT_EQ(sha1Of(ourFile(m)), sha1Of(m.dataDir / m.name));
  // The ban must still hold once the download is complete.
  for (const auto& p : t.peers()) EXPECT_NE(p.addr.ip.string(), lan_->ip(kAria2Host));
}

}  // namespace swarmtest
