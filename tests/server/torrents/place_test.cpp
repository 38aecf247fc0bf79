// Placing, completing and sharing against real peers: the App's engine inside one host of a
// test LAN, aria2c (seeding files made at test time, or fetching from us) in another,
// opentracker in a third; .torrent files made by transmission-create. The passes are called
// directly until the download reaches its end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/atomicfile.h"
#include "follow_fixture.h"
#include "server/library/scanner.h"
#include "server/torrents/add.h"
#include "server/torrents/detail/place.h"
#include "support/eventually.h"
#include "support/fakeservice.h"
#include "support/tinytorrent.h"
#include "swarm/kit.h"

namespace brindel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace torrenttests;
using kelvoswarm::Maker;
using testsupport::eventually;

enum Host { kOurs, kPeer, kTracker, kHosts };

std::string bytesOf(const fs::path& p) {
  auto r = base::readFile(p);
  return r ? *r : std::string();
}

class Place : public FollowFixture {
 protected:
  void SetUp() override {
    for (auto prog : {"aria2c", "opentracker", "transmission-create", "curl"})
      if (!kelvoswarm::haveProgram(prog)) GTEST_SKIP() << "missing program " << prog << " (scripts/deps.sh installs it)";
    lan = std::make_unique<kelvoswarm::NetnsLan>(kHosts);
    if (!lan->ready()) GTEST_SKIP() << lan->why();
    host = lan->ip(kOurs);
    FollowFixture::SetUp();
    // opentracker gives up its rights once started: its files must be readable by anyone.
    ::chmod(temp.dir.c_str(), 0755);
    fs::create_directories(kit);
    ::chmod(kit.c_str(), 0755);
    auto s = lan->in(kOurs, [&] { return server::torrentSession(*app); });
    ASSERT_TRUE(s) << s.error().message();
  }
  void TearDown() override {
    if (HasFailure())
      for (auto& log : {kit / "tracker" / "opentracker.log", kit / "peer" / "aria2.log"})
        if (fs::exists(log)) ADD_FAILURE() << log << ":\n" << testsupport::tail(log);
    FollowFixture::TearDown();
  }
  std::string trackerURL() const { return "http://" + lan->ip(kTracker) + ":6969/announce"; }
  void startTracker(const std::vector<kelvoswarm::InfoHash>& hashes) {
    tracker = std::make_unique<kelvoswarm::OpenTracker>(*lan, kTracker, kit / "tracker", hashes);
    ASSERT_TRUE(tracker->ready()) << testsupport::tail(kit / "tracker" / "opentracker.log");
  }
  kelvoswarm::Torrent made(const std::string& name, size_t bytes, const std::string& announce) {
    auto t = kelvoswarm::makeTorrent(kit, name, bytes, announce, Maker::transmissionCreate);
    EXPECT_NE(t.infoHash, kelvoswarm::InfoHash{}) << "transmission-create failed";
    return t;
  }
  // Passes until the row leaves the unfinished states.
  bool passUntilEnd(const std::string& id) {
    return eventually(
        [&] {
          pass();
          const std::string st = col(id, "state");
          return st == "done" || st == "failed";
        },
        kelvoswarm::kClientLimit);
  }
  std::string peerAddr() const { return lan->ip(kPeer) + ":6881"; }

  std::unique_ptr<kelvoswarm::NetnsLan> lan;
  fs::path kit = fs::path(temp.dir) / "kit";
  std::unique_ptr<kelvoswarm::OpenTracker> tracker;
  std::unique_ptr<kelvoswarm::Aria2Seeder> peer;
};

// A .torrent seeded by aria2c and announced on opentracker, added as the household adds one,
// goes through downloading to done under the rule "stop": its file at FOLDER/NAME, the line "NAME downloaded",
// and the library's scanner finds it.
TEST_F(Place, ATorrentFromAria2EndsInTheFolderAndTheLibrary) {
  setSettings([](auto& ts) { ts.seed = "stop"; });
  auto film = made("Film.mkv", 3 * kMiB + 4321, trackerURL());
  startTracker({film.infoHash});
  peer = std::make_unique<kelvoswarm::Aria2Seeder>(*lan, kPeer, kit / "peer", film, false);
  ASSERT_TRUE(peer->ready()) << testsupport::tail(kit / "peer" / "aria2.log");
  ASSERT_TRUE(app->db->exec("INSERT INTO sources (path, mode, direct, created_at) VALUES (?, 'watch', 0, 0)",
                            folder.string()));
  Lines lines;
  auto added = server::addTorrent(*app, bytesOf(film.file), "");
  ASSERT_TRUE(added) << added.error().message();
  const std::string id = *added;
  EXPECT_EQ(col(id, "state"), "downloading") << "the addition's own pass placed it";
  ASSERT_TRUE(passUntilEnd(id)) << col(id, "state");
  EXPECT_EQ(col(id, "state") + "|" + col(id, "path") + "|" + col(id, "name"), "done|" + folder.string() + "|Film.mkv")
      << col(id, "error");
  EXPECT_TRUE(bytesOf(folder / "Film.mkv") == bytesOf(film.dataDir / "Film.mkv")) << "the file differs from the seeder's";
  EXPECT_TRUE(lines.has("Film.mkv downloaded"));
  EXPECT_FALSE(session()->getTorrent(id));
  EXPECT_FALSE(fs::exists(folder / ".brindel-downloading"));
  const std::string at = (folder / "Film.mkv").string();
  EXPECT_TRUE(eventually([&] {
    server::scanDue(*app);
    return temp.count(("SELECT COUNT(*) FROM source_paths WHERE path = '" + at + "'").c_str()) == 1;
  })) << "the scanner did not take the file";
}

// A magnet link whose x.pe names the seeder (its tracker unreachable) fetches the metadata from
// it, becomes a download of the .torrent under the same id, and completes.
TEST_F(Place, AMagnetNamingTheSeederBecomesATorrentFileDownload) {
  setSettings([](auto& ts) { ts.seed = "stop"; });
  auto film = made("Linked.mkv", 2 * kMiB + 99, "http://" + lan->ip(kTracker) + ":1/announce");
  peer = std::make_unique<kelvoswarm::Aria2Seeder>(*lan, kPeer, kit / "peer", film, false);
  ASSERT_TRUE(peer->ready()) << testsupport::tail(kit / "peer" / "aria2.log");
  auto added = server::addTorrent(*app, std::nullopt,
                                  "magnet:?xt=urn:btih:" + film.hashHex() + "&dn=Linked.mkv&x.pe=" + peerAddr());
  ASSERT_TRUE(added) << added.error().message();
  const std::string id = *added;
  EXPECT_EQ(col(id, "peers"), peerAddr());
  ASSERT_TRUE(passUntilEnd(id)) << col(id, "state");
  EXPECT_EQ(col(id, "state") + "|" + col(id, "magnet") + "|" + col(id, "name"), "done|0|Linked.mkv") << col(id, "error");
  EXPECT_EQ(temp.count("SELECT COUNT(*) FROM torrents"), 1);
  EXPECT_TRUE(bytesOf(folder / "Linked.mkv") == bytesOf(film.dataDir / "Linked.mkv"));
}

// Under the rule "ratio" 1.0 a whole download shares until aria2c has fetched all of it from us,
// then ends with its file left in the folder.
TEST_F(Place, TheRatioRuleEndsSharingOnceTheSizeWasSent) {
  setSettings([](auto& ts) {
    ts.seed = "ratio";
    ts.ratio = 1.0;
  });
  auto film = made("Shared.mkv", 2 * kMiB + 777, trackerURL());
  startTracker({film.infoHash});
  const std::string id = addFile(bytesOf(film.file));
  fs::create_directories(folder / ".brindel-downloading" / id);
  fs::copy_file(film.dataDir / "Shared.mkv", folder / ".brindel-downloading" / id / "Shared.mkv");
  ASSERT_TRUE(eventually([&] {
    pass();
    return col(id, "state") == "seeding" && col(id, "waits") == "0";
  }, kelvoswarm::kClientLimit)) << col(id, "state") << " " << col(id, "error");
  auto t = session()->getTorrent(id);
  ASSERT_TRUE(t);
  ASSERT_TRUE(eventually([&] {
    auto trs = t->trackers();
    return !trs.empty() && trs[0].status == kelvo::AnnouncerStatus::Working;
  }, kelvoswarm::kClientLimit)) << "our announce did not reach opentracker";
  pass();
  EXPECT_EQ(col(id, "state"), "seeding") << "nothing was sent yet";
  const fs::path fetched = kit / "fetched";
  peer = std::make_unique<kelvoswarm::Aria2Seeder>(*lan, kPeer, kit / "peer", film, false, fetched);
  ASSERT_TRUE(peer->ready()) << testsupport::tail(kit / "peer" / "aria2.log");
  ASSERT_TRUE(passUntilEnd(id)) << col(id, "state") << " uploaded " << col(id, "uploaded");
  EXPECT_EQ(col(id, "state"), "done") << col(id, "error");
  EXPECT_GE(std::stoll(col(id, "uploaded")), std::stoll(col(id, "size")));
  EXPECT_TRUE(bytesOf(folder / "Shared.mkv") == bytesOf(film.dataDir / "Shared.mkv")) << "our file went";
  EXPECT_TRUE(eventually([&] { return bytesOf(fetched / "Shared.mkv") == bytesOf(film.dataDir / "Shared.mkv"); },
                         kelvoswarm::kClientLimit));
}

// The trackers' word: a working tracker's counts win over a refusal listed before or after it;
// alone, a refusal gives its reason and a closed port what the request met.
TEST_F(Place, WhatTheTrackersSaid) {
  const std::string content(16000, 'z');  // one piece
  const std::string bytes = testsupport::tinyTorrent("Said.mkv", content);
  auto hash = kelvoswarm::infoHashOf(bytes);
  ASSERT_TRUE(hash);
  startTracker({*hash});
  for (int p = 0; p < 5; ++p)
    ASSERT_TRUE(kelvoswarm::announceTo(*lan, kPeer, trackerURL(), *hash, 7001 + p)) << "seeder " << p;
  auto refusing = lan->in(kOurs, [] { return std::make_unique<testsupport::FakeService>(); });
  refusing->on("GET /announce", testsupport::Answer::text(200, "d14:failure reason11:not allowede"));
  const std::string refusal = refusing->base() + "/announce", closed = "http://" + lan->ip(kPeer) + ":9/announce";
  struct Case {
    std::vector<std::string> trackers;
    server::TrackerSaid want;
  } cases[] = {
      {{trackerURL(), refusal}, {5, 0, "", ""}},
      {{refusal, trackerURL()}, {5, 0, "", ""}},
      {{refusal}, {0, 0, "not allowed", ""}},
      {{closed}, {0, 0, "", "?"}},
  };
  for (auto& c : cases) {
    (void)session()->removeTorrent("said");
    std::istringstream in(bytes);
    kelvo::AddTorrentOptions opt;
    opt.id = "said";
    opt.stopped = true;
    auto added = session()->addTorrent(in, opt);
    ASSERT_TRUE(added.torrent) << added.error.message();
    for (auto& u : c.trackers) ASSERT_TRUE(added.torrent->addTracker(u));
    ASSERT_TRUE(added.torrent->start());
    std::optional<server::TrackerSaid> said;
    EXPECT_TRUE(eventually([&] {
      for (auto& tr : added.torrent->trackers())
        if (tr.status == kelvo::AnnouncerStatus::NotContacted) return false;
      said = server::trackerSaid(*added.torrent);
      if (!said) return false;
      if (c.want.unreached == "?") return !said->unreached.empty() && said->refused.empty();
      return said->seeders == c.want.seeders && said->refused == c.want.refused && said->unreached.empty();
    }, kelvoswarm::kClientLimit)) << c.trackers.front() << ": " << (said ? base::Json(*said).dump() : std::string("none"));
  }
}

}  // namespace
}  // namespace brindel
