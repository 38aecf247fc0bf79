// A torrent of the session: its record and loop (construction, the status, commands before and
// after close), the statistics (the ETA table, seeding time on a fake clock, completed and
// wanted bytes, the session's metrics) and the handle's direct readers (files, magnet links,
// .torrent bytes, wanted files, added trackers).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <tuple>

#include "kelvo/magnet.h"
#include "kelvo/torrent/errors.h"
#include "peer_support.h"
#include "storage_support.h"
#include "torrent_support.h"
#include "torrent_access.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvo::AddTorrentOptions;
using kelvo::TorrentStatus;
using kelvo::TorrentRecordTestAccess;
using torrenttest::TorrentSpec;

TEST(TorrentStatus, TextsAndInfoHash) {
  const std::pair<int, const char*> cases[] = {{0, "Stopped"}, {1, "Downloading Metadata"}, {2, "Allocating"},
                                               {3, "Verifying"}, {4, "Downloading"}, {5, "Seeding"},
                                               {6, "Stopping"}, {7, ""}, {-1, ""}};
  for (auto [v, text] : cases) EXPECT_EQ(kelvo::toString(TorrentStatus(v)), text) << v;
  kelvo::InfoHash ih;
  for (size_t i = 0; i < 20; ++i) ih.bytes[i] = uint8_t(i);
  EXPECT_EQ(ih.string(), "000102030405060708090a0b0c0d0e0f10111213");
}

TEST(TorrentStats, TheETAByItsSize) {
  struct Case {
    int64_t incomplete, speed;
    std::optional<kelvo::Duration> eta;
  };
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  const Case cases[] = {
      {1'000'000, 1'000, minutes(16) + seconds(30)},  // 1000 s to the half minute
      {28'200, 1, hours(8)},                          // 7 h 50 min to the half hour
      {100, 1, minutes(1) + seconds(40)},             // to 5 s: stays
      {62, 1, seconds(60)},                           // to 5 s, down
      {63, 1, seconds(65)},                           // to 5 s, up
      {int64_t(8) * 3600 + 1800, 1, hours(9)},        // a half hour above 8 h: away from zero
      {59, 1, seconds(59)},                           // a minute or less: not rounded
      {999, 1000, seconds(0)},
      {5'000, 0, std::nullopt},                       // no speed
      {int64_t(1) << 50, 1, std::nullopt},            // past a year (and past a duration's range)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelvo::eta(c.incomplete, c.speed), c.eta) << c.incomplete << " at " << c.speed;
  }
}

TEST(TorrentStats, CompletedWantedAndPerFileBytes) {
  // Three files over pieces of 10 bytes: a(15) pad(5) b(12); the last piece is 2 bytes long.
  auto f = storagetest::fixture(10, {15, -5, 12});
  auto all = kelvo::detail::makeBitfield(f.info.numPieces);
  for (uint32_t i = 0; i < f.info.numPieces; ++i) all.set(i);
  EXPECT_EQ(kelvo::completedBytes(f.info, all), f.info.length);
  auto first = kelvo::detail::makeBitfield(f.info.numPieces);
  first.set(0);
  first.set(3);
  EXPECT_EQ(kelvo::completedBytes(f.info, first), 12);
  // Only the last file wanted: pieces 2 and 3 (bytes 20..31).
  auto wanted = kelvo::wantedPieces(f.info, {"t/2"});
  EXPECT_EQ(wanted.hex(), "30");
  EXPECT_EQ(kelvo::wantedBytes(f.info, wanted, first), (std::pair<int64_t, int64_t>{12, 2}));
  EXPECT_EQ(kelvo::wantedBytes(f.info, wanted, std::nullopt), (std::pair<int64_t, int64_t>{12, 0}));
  // A padding file's path marks nothing.
  EXPECT_EQ(kelvo::wantedPieces(f.info, {"t/1"}).count(), 0u);
  auto sums = kelvo::completedByFile(f.info, all);
  EXPECT_EQ(sums, (std::map<std::string, int64_t>{{"t/0", 15}, {"t/2", 12}}));
  auto piece1 = kelvo::detail::makeBitfield(f.info.numPieces);
  piece1.set(1);  // bytes 10..19: 5 of a, 5 of padding
  EXPECT_EQ(kelvo::completedByFile(f.info, piece1), (std::map<std::string, int64_t>{{"t/0", 5}}));
}

class TorrentLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = torrenttest::testConfig(tmp.path());
    cfg.clock = clock;
    session = torrenttest::open(cfg);
    ASSERT_TRUE(session);
  }
  void TearDown() override {
    if (session) {
      EXPECT_TRUE(session->close());
    }
  }
  kelvo::Torrent add(const TorrentSpec& spec, AddTorrentOptions o = {.stopped = true}) {
    auto a = torrenttest::addBytes(*session, torrenttest::torrentBytes(spec), o);
    EXPECT_FALSE(a.error) << a.error.message();
    return *a.torrent;
  }
  kelvo::Torrent addMagnet(const std::string& link) {
    auto a = session->addURI(link, {.stopped = true});
    EXPECT_FALSE(a.error) << a.error.message();
    return *a.torrent;
  }

  storagetest::TempDir tmp;
  std::shared_ptr<brindel::base::FakeClock> clock = std::make_shared<brindel::base::FakeClock>();
  kelvo::SessionConfig cfg;
  std::unique_ptr<kelvo::Session> session;
};

TEST_F(TorrentLoop, ANewTorrentIsStoppedAndAnswersAtOnce) {
  auto t = add({.name = "movie", .tiers = {{"http://127.0.0.1:1/announce"}}});
  auto st = t.stats();
  EXPECT_EQ(st.status, TorrentStatus::stopped);
  EXPECT_EQ(st.name, "movie");
  EXPECT_EQ(st.infoHash, t.infoHash());
  EXPECT_EQ(st.port, t.port());
  EXPECT_EQ(st.bytes.total, 40000);
  EXPECT_EQ(st.pieces.total, 3u);
  EXPECT_EQ(st.pieceLength, 16384u);
  EXPECT_EQ(st.fileCount, 1);
  EXPECT_FALSE(st.eta);
  EXPECT_EQ(t.notifyStop(), nullptr);
  EXPECT_EQ(kelvo::blockOn(session->executor(), t.record()->notifyListen()), nullptr);
  EXPECT_TRUE(t.trackers().empty());  // no announcer while stopped
  EXPECT_TRUE(t.peers().empty());
  auto fs = t.fileStats();
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().message(), "torrent not running so file stats unavailable");
  // A start is taken; the commands of a closed torrent return at once.
  ASSERT_TRUE(t.start());
  t.announce();
  t.record()->close();
  EXPECT_TRUE(t.record()->done().fired());
  auto zero = t.stats();
  EXPECT_EQ(zero.infoHash, kelvo::InfoHash{});
  EXPECT_EQ(zero.name, "");
  EXPECT_TRUE(t.trackers().empty());
  EXPECT_TRUE(t.webseeds().empty());
  EXPECT_EQ(t.notifyStop(), nullptr);
  ASSERT_TRUE(t.start());
  t.announce();
  auto w = t.setWanted(std::nullopt);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "torrent is closed");
  EXPECT_EQ(session->conns().load(), 0);
}

TEST_F(TorrentLoop, ConstructionRules) {
  // The info hash's length.
  for (size_t n : {19u, 21u}) {
    auto r = kelvo::TorrentRecord::create(*session, "x", clock->now(), std::string(n, 'a'), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid infoHash (must be 20 bytes)");
  }
  // The peer id's prefix by privacy: a magnet link's torrent is public.
  cfg.privatePeerIDPrefix = "-PRIV-";
  session->close();
  session = torrenttest::open(cfg);
  ASSERT_TRUE(session);
  auto pub = addMagnet("magnet:?xt=urn:btih:" + std::string(40, 'a') + "&dn=m");
  auto priv = add({.name = "p", .isPrivate = true});
  auto prefix = [](const kelvo::Torrent& t) {
    const auto& id = t.record()->identity.peerID;
    return std::string(id.begin(), id.end());
  };
  EXPECT_TRUE(prefix(pub).starts_with("-KV0.0.0-"));
  EXPECT_TRUE(prefix(priv).starts_with("-PRIV-"));
  EXPECT_NE(prefix(priv).substr(6), prefix(add({.name = "p", .isPrivate = true, .salt = "2"})).substr(6));
  // Twelve web seeds: the first ten.
  TorrentSpec many{.name = "w"};
  for (int i = 0; i < 12; ++i) many.urlList.push_back("http://127.0.0.1:1/" + std::to_string(i) + "/");
  auto w = add(many);
  auto seeds = w.webseeds();
  ASSERT_EQ(seeds.size(), 10u);
  EXPECT_EQ(seeds.front().url, many.urlList[0]);
  EXPECT_EQ(seeds.back().url, many.urlList[9]);
}

TEST_F(TorrentLoop, SeedingTimeOnTheClock) {
  auto t = add({.name = "s"});
  TorrentRecordTestAccess::seeding(t.record(), true);
  EXPECT_EQ(t.stats().status, TorrentStatus::seeding);  // sets the mark
  clock->advance(10s);
  EXPECT_EQ(t.stats().seededFor, 10s);
  // Stopped: the time does not count, and a new seeding run starts a fresh mark.
  TorrentRecordTestAccess::seeding(t.record(), false);
  clock->advance(30s);
  EXPECT_EQ(t.stats().seededFor, 10s);
  TorrentRecordTestAccess::seeding(t.record(), true);
  EXPECT_EQ(t.stats().seededFor, 10s);
  clock->advance(5s);
  EXPECT_EQ(t.stats().seededFor, 15s);
  EXPECT_EQ(t.stats().eta, std::nullopt);  // not downloading
}

TEST_F(TorrentLoop, DownloadingGivesAnETAFromTheSpeed) {
  auto t = add({.name = "d", .pieceLength = 1 << 20, .length = 1'000'000});
  TorrentRecordTestAccess::downloadSpeed(t.record(), 1000);
  auto st = t.stats();
  EXPECT_EQ(st.status, TorrentStatus::downloading);
  EXPECT_EQ(st.speed.download, 1000);
  EXPECT_EQ(st.eta, std::chrono::minutes(16) + std::chrono::seconds(30));
}

TEST_F(TorrentLoop, MagnetTorrentBeforeItsMetadata) {
  std::string hash(40, 'b');
  auto t = addMagnet("magnet:?xt=urn:btih:" + hash + "&dn=Show%20One&tr=http%3A%2F%2F127.0.0.1%3A1%2Fa&x.pe=127.0.0.1:7");
  EXPECT_EQ(t.name(), "Show One");
  auto st = t.stats();
  EXPECT_EQ(st.status, TorrentStatus::stopped);
  EXPECT_EQ(st.name, "Show One");
  EXPECT_EQ(st.bytes.total, 0);
  EXPECT_EQ(st.pieceLength, 0u);
  EXPECT_FALSE(st.isPrivate);
  for (auto r : {t.files().error(), t.torrent().error()}) EXPECT_EQ(r.message(), "torrent metadata not ready");
  auto link = t.magnet();
  ASSERT_TRUE(link) << link.error().message();
  auto back = kelvo::parseMagnet(*link);
  ASSERT_TRUE(back);
  EXPECT_EQ(kelvo::InfoHash{back->infoHash}.string(), hash);
  EXPECT_EQ(back->name, "Show One");
  EXPECT_EQ(back->trackers, (std::vector<std::vector<std::string>>{{"http://127.0.0.1:1/a"}}));
  EXPECT_EQ(back->peers, (std::vector<std::string>{"127.0.0.1:7"}));
  auto e = t.setWanted(std::vector<std::string>{"x"});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "torrent metadata not ready");
  auto [bytes, bits] = t.pieces();
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(bits, 0u);
}

TEST_F(TorrentLoop, FilesWantedListsAndPrivateTorrents) {
  TorrentSpec spec{.name = "pack", .pieceLength = 16384,
                   .files = {{{"a.mkv"}, 20000}, {{".pad", "12768"}, 12768}, {{"b.mkv"}, 30000}},
                   .tiers = {{"http://127.0.0.1:1/announce"}},
                   .isPrivate = true};
  auto t = add(spec);
  auto files = t.files();
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, "pack/a.mkv");
  EXPECT_EQ((*files)[1].path, "pack/b.mkv");
  EXPECT_TRUE((*files)[0].wanted && (*files)[1].wanted);
  EXPECT_EQ(t.magnet().error().message(), "torrent is private");
  struct Case {
    std::optional<std::vector<std::string>> paths;
    std::string error;
  };
  const Case refused[] = {{std::vector<std::string>{"pack/.pad/12768"}, "no such file in torrent: \"pack/.pad/12768\""},
                          {std::vector<std::string>{"pack/a.mkv", "nope"}, "no such file in torrent: \"nope\""}};
  for (const auto& c : refused) EXPECT_EQ(t.setWanted(c.paths).error().message(), c.error);
  ASSERT_TRUE(t.setWanted(std::vector<std::string>{"pack/b.mkv"}));
  files = t.files();
  EXPECT_FALSE((*files)[0].wanted);
  EXPECT_TRUE((*files)[1].wanted);
  auto st = t.stats();
  EXPECT_EQ(st.bytes.total, 16384 + (62768 - 3 * 16384)) << "pieces 2 and 3 hold b";
  EXPECT_EQ(session->resumer().read(t.id())->wanted, (std::vector<std::string>{"pack/b.mkv"}));
  ASSERT_TRUE(t.setWanted(std::nullopt));
  EXPECT_EQ(t.stats().bytes.total, 62768);
  EXPECT_FALSE(session->resumer().read(t.id())->wanted);
}

TEST_F(TorrentLoop, TheTorrentFileAndAddedTrackers) {
  TorrentSpec spec{.name = "film", .tiers = {{"http://127.0.0.1:1/a"}, {"udp://127.0.0.1:2/b"}},
                   .urlList = {"http://127.0.0.1:3/seed/"}};
  auto t = add(spec);
  auto bytes = t.torrent();
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto mi = kelvo::detail::parseMetaInfo(*bytes);
  ASSERT_TRUE(mi) << mi.error().message();
  EXPECT_EQ(kelvo::InfoHash{mi->info.hash}, t.infoHash());
  EXPECT_EQ(mi->announceList, spec.tiers);
  EXPECT_EQ(mi->urlList, spec.urlList);

  auto bad = t.addTracker("ftp://127.0.0.1/announce");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported tracker scheme: ftp");
  EXPECT_EQ(session->resumer().read(t.id())->trackers, spec.tiers);
  ASSERT_TRUE(t.addTracker("http://127.0.0.1:4/c"));
  ASSERT_TRUE(t.addTracker("http://127.0.0.1:4/c"));  // again: one more tier
  auto stored = session->resumer().read(t.id())->trackers;
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored.back(), std::vector<std::string>{"http://127.0.0.1:4/c"});
  // The .torrent's trackers are the loop's, which takes the added tier after the command is
  // handed over.
  EXPECT_TRUE(brindel::testsupport::eventually([&] {
    auto again = kelvo::detail::parseMetaInfo(*t.torrent());
    return again && again->announceList.size() == 4u;
  }));
  // Verify drops the stored bitfield first.
  ASSERT_TRUE(session->resumer().writeBitfield(t.id(), std::string(1, '\xe0')));
  ASSERT_TRUE(t.verify());
  EXPECT_EQ(session->resumer().read(t.id())->bitfield, "");
}

// A listing asks each torrent one question: the stats with or without the trackers, which
// the loop answers together as the handle's two questions would.
TEST_F(TorrentLoop, AReadingHoldsTheStatsAndTheTrackersAsked) {
  auto t = add({.name = "film", .tiers = {{"http://127.0.0.1:1/a"}, {"udp://127.0.0.1:2/b"}}}, {});
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return t.trackers().size() == 2u; }));
  auto other = add({.name = "other"});
  auto read = kelvo::readTorrents({t, other, t}, {true, true, true}).get();
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].stats.name, "film");
  ASSERT_EQ(read[0].trackers.size(), 2u);
  EXPECT_EQ(read[0].trackers[0].url, "http://127.0.0.1:1/a");
  EXPECT_EQ(read[0].trackers[1].url, "udp://127.0.0.1:2/b");
  EXPECT_EQ(read[1].stats.name, "other");
  EXPECT_TRUE(read[1].trackers.empty());  // stopped: no announcer
  EXPECT_EQ(read[2].trackers.size(), 2u);
  // Not asked for (the flag false, or missing): none, the stats alone.
  read = kelvo::readTorrents({t, t}, {false}).get();
  EXPECT_EQ(read[0].stats.name, "film");
  EXPECT_TRUE(read[0].trackers.empty());
  EXPECT_TRUE(read[1].trackers.empty());
  EXPECT_EQ(read[1].stats.status, t.stats().status);
}

// A reading right after a command the loop has taken is answered after that command's action,
// never from the state before it: between two events it is taken at once, inside an action
// it waits for the action's end.
TEST_F(TorrentLoop, AReadingAfterACommandSeesTheCommandsAction) {
  auto t = add({.name = "film", .tiers = {{"http://127.0.0.1:1/a"}}}, {});
  auto other = add({.name = "other"});
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return t.stats().status != TorrentStatus::stopped; }));
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(t.stop());
    auto read = kelvo::readTorrents({t, other}, {true, true}).get();
    EXPECT_TRUE(read[0].stats.status == TorrentStatus::stopping || read[0].stats.status == TorrentStatus::stopped)
        << "round " << round << ": " << kelvo::toString(read[0].stats.status);
    EXPECT_EQ(read[1].stats.name, "other");
    // A start during the stop is dropped: the next one waits for Stopped.
    ASSERT_TRUE(brindel::testsupport::eventually([&] { return t.stats().status == TorrentStatus::stopped; }));
    ASSERT_TRUE(t.start());
    read = kelvo::readTorrents({t}, {true}).get();
    EXPECT_NE(read[0].stats.status, TorrentStatus::stopped) << "round " << round;
  }
}

// A data file that notes what the resume record held each time it was synced, and whose
// sync can be made to fail.
class SyncProbe : public kelvo::detail::StorageFile {
 public:
  SyncProbe(kelvo::detail::StorageFilePtr inner, std::function<std::string()> stored)
      : inner_(std::move(inner)), stored_(std::move(stored)) {}
  kelvo::Error close() override { return inner_->close(); }
  kelvo::detail::IoResult readAt(std::span<uint8_t> buf, int64_t off) override { return inner_->readAt(buf, off); }
  kelvo::detail::IoResult writeAt(std::span<const uint8_t> buf, int64_t off) override {
    return inner_->writeAt(buf, off);
  }
  kelvo::Error sync() override {
    std::lock_guard lk(mu_);
    seen_.push_back(stored_());
    return fail ? kelvo::Error("sync broke") : inner_->sync();
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::atomic<bool> fail{false};

 private:
  kelvo::detail::StorageFilePtr inner_;
  std::function<std::string()> stored_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Files are written through the page cache, so a bitfield stored before its pieces reach the
// disk would, after a power loss, count pieces that are not there.
TEST_F(TorrentLoop, TheBitfieldIsStoredOnlyOnceItsFilesAreSynced) {
  auto t = add({.name = "d", .files = {{{"a"}, 20000}, {{"b"}, 20000}}}, {});
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return t.stats().status == TorrentStatus::downloading; }));
  // Also asked by the stop in the session's close, after the test's locals are gone.
  auto stored = [s = session.get(), id = t.id()] {
    auto r = s->resumer().read(id);
    return r ? r->bitfield : std::string("none");
  };
  const std::string none = stored(), first(1, '\x80'), all(1, '\xe0');
  ASSERT_NE(none, first);
  std::vector<std::shared_ptr<SyncProbe>> probes;
  TorrentRecordTestAccess::wrapFiles(t.record(), [&](kelvo::detail::StorageFilePtr f) {
    return probes.emplace_back(std::make_shared<SyncProbe>(std::move(f), stored));
  });
  ASSERT_EQ(probes.size(), 2u);

  // The bitfield's write (completion, a verification's end, a stop): both files synced while
  // the record still held the old bits.
  EXPECT_FALSE(TorrentRecordTestAccess::writeBitfieldWith(t.record(), 0));
  EXPECT_EQ(stored(), first);
  for (const auto& p : probes) EXPECT_EQ(p->seen(), std::vector{none});
  // A sync that fails stores nothing and is the write's error.
  probes[1]->fail = true;
  const kelvo::Error failed = TorrentRecordTestAccess::writeBitfieldWith(t.record(), 1);
  EXPECT_EQ(failed.message(), "sync broke");
  EXPECT_EQ(stored(), first);
  // The save of progress after a piece's write, on the disk pool: the same order.
  probes[1]->fail = false;
  TorrentRecordTestAccess::saveProgressWith(t.record(), 2);
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return stored() == all; }));
  for (const auto& p : probes) EXPECT_EQ(p->seen().back(), first);
}

TEST_F(TorrentLoop, SessionMetricsAndTheStatisticsWrite) {
  auto log = std::make_shared<kelvotest::KeptLog>();
  auto before = kelvo::currentLogHandler();
  session->close();
  cfg.customLogHandler = log;
  session = torrenttest::open(cfg);
  ASSERT_TRUE(session);
  auto t = add({.name = "m"});
  clock->advance(90s);
  auto st = session->stats();
  EXPECT_EQ(st.uptime, 90s);
  EXPECT_EQ(st.torrents, 1);
  EXPECT_EQ(st.portsAvailable, 99);
  EXPECT_EQ(st.blockListRules, 0);
  EXPECT_EQ(st.blockListRecency, -1s);
  EXPECT_EQ(st.writeCacheObjects, 0);
  EXPECT_EQ(st.speedDownload, 0);
  // The few figures a listing shows, read without the memory manager: the same.
  auto a = session->activity();
  EXPECT_EQ(a.torrents, 1);
  EXPECT_EQ(std::tuple(a.torrents, a.peers, a.speedDownload, a.speedUpload),
            std::tuple(st.torrents, st.peers, st.speedDownload, st.speedUpload));
  // The counters reach the record with each write of the statistics task.
  // The clock moves on at every look: the task may set its next timer only after a move.
  t.record()->state.bytesDownloaded += 4096;
  EXPECT_TRUE(brindel::testsupport::eventually(
      [&] {
        clock->advance(cfg.resumeWriteInterval);
        return session->resumer().read(t.id())->bytesDownloaded == 4096;
      },
      10s, 10ms));
  // A store that cannot begin a transaction: logged, nothing else.
  ASSERT_TRUE(session->db()->close());
  EXPECT_TRUE(brindel::testsupport::eventually(
      [&] {
        clock->advance(cfg.resumeWriteInterval);
        return log->has(kelvo::LogLevel::Error, "cannot update stats:");
      },
      10s, 10ms));
  session->ram().close();
  EXPECT_EQ(session->stats().writeCacheSize, 0);
  EXPECT_TRUE(session->close());
  session.reset();
  kelvo::setLogHandler(before);
}

}  // namespace
