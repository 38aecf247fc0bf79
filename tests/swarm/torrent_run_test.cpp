// A torrent's runs as opentracker sees them: the engine's session inside one host of the
// test's LAN, opentracker in another. A seeding torrent shows in the tracker's scrape while it
// runs and leaves it with the "stopped" announce; that announce goes only to trackers that
// answered in the run; a start during the stop's announces is dropped; closing a stopping
// torrent cuts its announces short; a tracker added while running is announced to at once.
// The tracker is held still (SIGSTOP to our own opentracker child) where a test needs an
// announce to hang.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include "kelvo/metainfo.h"
#include "kelvo/storage_support.h"
#include "kelvo/torrent/session.h"
#include "kelvo/torrent_support.h"
#include "support/eventually.h"
#include "swarm/kit.h"

namespace runtracker {

using namespace kelvoswarm;
using kelvoswarm::InfoHash;  // not the engine's, which a using-directive of the batch may bring in
using kelvoswarm::Torrent;
using namespace std::chrono_literals;
using brindel::testsupport::eventually;
using kelvo::TorrentStatus;

enum Host { kOurHost, kTrackerHost, kHostCount };

class TorrentRunTracker : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto prog : {"opentracker", "mktorrent", "curl"}) {
      if (!haveProgram(prog)) GTEST_SKIP() << "missing program " << prog << " (scripts/deps.sh installs it)";
    }
    lan = std::make_unique<NetnsLan>(kHostCount);
    if (!lan->ready()) GTEST_SKIP() << lan->why();
    dir = fs::path(tmp.path());
    // opentracker gives up its rights once started: its whitelist must be readable by anyone.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    announce = "http://" + lan->ip(kTrackerHost) + ":6969/announce";
    for (const char* name : {"one.bin", "two.bin", "three.bin"}) {
      made.push_back(makeTorrent(dir, name, 3 * (1 << 18) + 777, announce, Maker::mktorrent));
      ASSERT_NE(made.back().infoHash, InfoHash{}) << "mktorrent failed";
    }
    tracker = std::make_unique<OpenTracker>(*lan, kTrackerHost, dir / "tracker",
                                            std::vector<InfoHash>{made[0].infoHash, made[1].infoHash, made[2].infoHash});
    ASSERT_TRUE(tracker->ready()) << brindel::testsupport::tail(dir / "tracker" / "opentracker.log");
    cfg = torrenttest::testConfig(dir.string());
    cfg.trackerStopTimeout = 10min;  // a stop announce that hangs stays hanging within a test
    auto s = lan->in(kOurHost, [&] { return kelvo::Session::create(cfg); });
    ASSERT_TRUE(s) << s.error().message();
    session = std::move(*s);
  }
  void TearDown() override {
    resumeTracker();
    if (session) { EXPECT_TRUE(session->close()); }
  }

  // The torrent with its data already in place (so it verifies and seeds), stopped.
  kelvo::Torrent addSeed(const Torrent& t, const std::string& bytes) {
    const std::string id = t.name.substr(0, t.name.find('.'));
    fs::create_directories(fs::path(cfg.dataDir) / id);
    fs::copy_file(t.dataDir / t.name, fs::path(cfg.dataDir) / id / t.name);
    auto a = torrenttest::addBytes(*session, bytes, {.id = id, .stopped = true});
    EXPECT_FALSE(a.error) << a.error.message();
    return *a.torrent;
  }
  kelvo::Torrent addSeed(const Torrent& t) { return addSeed(t, storagetest::readFile(t.file.string())); }

  // The seeders opentracker's scrape counts for the torrent; -1 when it does not answer.
  int seeders(const Torrent& t) {
    std::string url = "http://" + lan->ip(kTrackerHost) + ":6969/scrape?info_hash=";
    for (uint8_t b : t.infoHash) url += fmt::format("%{:02X}", b);
    std::string out;
    int rc = brindel::testsupport::runIn(lan->ns(kOurHost), {"curl", "-s", "--max-time", "5", url}, &out);
    if (rc != 0) return -1;
    if (out == "d5:filesdee") return 0;  // not known to the tracker
    auto at = out.find("8:completei");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 11);
  }
  void holdTracker() {
    ::kill(tracker->child().pid(), SIGSTOP);
    held = true;
  }
  void resumeTracker() {
    if (held && tracker) ::kill(tracker->child().pid(), SIGCONT);
    held = false;
  }

  storagetest::TempDir tmp;
  fs::path dir;
  std::unique_ptr<NetnsLan> lan;
  std::vector<Torrent> made;
  std::string announce;
  std::unique_ptr<OpenTracker> tracker;
  bool held = false;
  kelvo::SessionConfig cfg;
  std::unique_ptr<kelvo::Session> session;
};

TEST_F(TorrentRunTracker, TheScrapeFollowsTheRunsAndAStartDuringTheStopIsDropped) {
  auto t = addSeed(made[0]);
  ASSERT_EQ(t.infoHash().string(), made[0].hashHex());
  EXPECT_EQ(seeders(made[0]), 0);
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::seeding; }));
  ASSERT_TRUE(eventually([&] { return seeders(made[0]) == 1; }))
      << "the started announce with nothing left: " << t.trackers().at(0).error.message();
  ASSERT_TRUE(eventually([&] {
    auto trs = t.trackers();
    return trs.size() == 1 && trs[0].status == kelvo::AnnouncerStatus::Working;
  }));
  // Stop with the tracker held: the "stopped" announce hangs, the torrent stays Stopping and a
  // start meanwhile is dropped.
  holdTracker();
  ASSERT_TRUE(t.stop());
  ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::stopping; }));
  ASSERT_TRUE(t.start());
  EXPECT_EQ(t.stats().status, TorrentStatus::stopping);
  resumeTracker();
  ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::stopped; }));
  EXPECT_TRUE(eventually([&] { return seeders(made[0]) == 0; })) << "the stopped announce reached the tracker";
  EXPECT_EQ(t.stats().status, TorrentStatus::stopped) << "the start during the stop was dropped";

  // A new run announces again; closing the torrent while its stop announce hangs ends at once.
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(eventually([&] { return seeders(made[0]) == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto trs = t.trackers();
    return trs.size() == 1 && trs[0].status == kelvo::AnnouncerStatus::Working;
  }));
  holdTracker();
  ASSERT_TRUE(t.stop());
  ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::stopping; }));
  auto closing = std::async(std::launch::async, [&] { t.record()->close(); });
  EXPECT_TRUE(eventually([&] { return closing.wait_for(0s) == std::future_status::ready; }))
      << "close waited for the stop announce (time-out 10 min)";
  resumeTracker();
  closing.wait();
}

TEST_F(TorrentRunTracker, OnlyTrackersThatAnsweredHearTheStop) {
  // Held from the start: the started announce never gets an answer, so the stop sends nothing
  // and ends at once (its time-out is 10 min).
  auto t = addSeed(made[0]);
  holdTracker();
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::seeding; }));
  ASSERT_TRUE(t.stop());
  EXPECT_TRUE(eventually([&] { return t.stats().status == TorrentStatus::stopped; }));
  resumeTracker();

  // Torrents without trackers get one added: while running, announced to at once; while
  // stopped, from the next start.
  auto bare = [&](const Torrent& m) {
    auto mi = kelvo::detail::parseMetaInfo(storagetest::readFile(m.file.string()));
    EXPECT_TRUE(mi);
    return addSeed(m, "d4:info" + mi->info.bytes + "e");
  };
  auto u = bare(made[1]);
  ASSERT_TRUE(u.start());
  ASSERT_TRUE(eventually([&] { return u.stats().status == TorrentStatus::seeding; }));
  EXPECT_EQ(seeders(made[1]), 0);
  ASSERT_TRUE(u.addTracker(announce));
  EXPECT_TRUE(eventually([&] { return seeders(made[1]) == 1; })) << "the added tracker was announced to";
  auto v = bare(made[2]);
  ASSERT_TRUE(v.addTracker(announce));
  ASSERT_TRUE(eventually([&] { return v.record()->trackerURLs()->size() == 1u; }));
  EXPECT_TRUE(v.trackers().empty()) << "no announcer while stopped";
  EXPECT_EQ(seeders(made[2]), 0);
  ASSERT_TRUE(v.start());
  EXPECT_TRUE(eventually([&] { return seeders(made[2]) == 1; })) << "announced from the start";
}

}  // namespace runtracker
