// Following, placing and completing downloads: the real engine on loopback (no peers: a
// download's bytes are put in its folder beforehand, so the engine finds them whole), the pass
// called directly on the App's fake clock, the free room of the folders faked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/migrate.h"
#include "kelvo/torrent/session.h"
#include "server/acquire/switch.h"
#include "server/core/app.h"
#include "server/library/stores.h"
#include "server/torrents/engine.h"
#include "server/torrents/follow.h"
#include "server/torrents/place.h"
#include "server/torrents/records.h"
#include "support/eventually.h"
#include "support/nginx.h"
#include "support/tempapp.h"
#include "support/tinytorrent.h"

namespace brindel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;
constexpr int64_t kGiB = int64_t(1) << 30, kMiB = int64_t(1) << 20;

struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  Lines() {
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(mu);
      all.push_back(r.msg);
    });
  }
  ~Lines() { console::setSink(nullptr); }
  bool has(const std::string& msg) {
    console::flush();
    std::lock_guard lk(mu);
    return std::find(all.begin(), all.end(), msg) != all.end();
  }
};

class Follow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::setSetting(*app->db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
    server::acqStart(*app);
    auto& e = server::engineOf(*app);
    e.configured = [](kelvo::torrent::Config& c) {
      c.host = "127.0.0.1";
      const int p = testsupport::freePort();
      c.portBegin = static_cast<uint16_t>(p);
      c.portEnd = static_cast<uint16_t>(p + 1);
      c.dhtEnabled = false;
      c.dhtBootstrapNodes.clear();
    };
    fs::create_directories(folder);
    server::storesOf(*app).seams.diskFree = [this](const std::string& p) -> base::Result<platform::DiskSpace> {
      auto it = free.find(p);
      if (it == free.end()) return base::fail("statfs " + p + ": no such file or directory");
      return platform::DiskSpace{static_cast<uint64_t>(it->second), 0};
    };
    free[folder.string()] = 100 * kGiB;
  }
  void TearDown() override { temp.close(); }
  std::shared_ptr<kelvo::torrent::Session> session() {
    auto s = server::torrentSession(*app);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  void setSettings(const std::function<void(server::TorrentSettings&)>& f) {
    server::TorrentSettings ts;
    ts.folders = {folder.string()};
    f(ts);
    ASSERT_TRUE(db::setSetting(*app->db, "torrents", ts));
  }
  // A .torrent of one file added stopped under a row in state metadata.
  std::string addTiny(const std::string& name, const std::string& content) {
    auto s = session();
    std::istringstream in(testsupport::tinyTorrent(name, content));
    kelvo::torrent::AddTorrentOptions opt;
    opt.stopped = true;
    auto added = s->addTorrent(in, opt);
    EXPECT_TRUE(added.torrent) << added.error.message();
    const std::string id = added.torrent ? added.torrent->id() : "";
    EXPECT_TRUE(app->db->exec("INSERT INTO torrents (id, state, added_at, queued_at) VALUES (?, 'metadata', ?, ?)", id,
                              ++n, n));
    return id;
  }
  std::string col(const std::string& id, const std::string& c) {
    std::string v;
    (void)app->db->queryRow("SELECT COALESCE(" + c + ", '') FROM torrents WHERE id = ?", id).scan(v);
    return v;
  }
  void pass() { server::followTorrents(*app); }

  testing::TempApp temp{"follow"};
  std::unique_ptr<server::App>& app = temp.app;
  fs::path folder = fs::path(temp.dir) / "films";
  std::map<std::string, int64_t> free;
  int64_t n = 0;
};

TEST(TorrentNames, PlainNamesAndKeptKinds) {
  struct Name {
    std::string name;
    bool plain;
  } names[] = {{"Film.mkv", true}, {"", false}, {".", false}, {"..", false}, {std::string("a\0b", 3), false},
               {"a\\..", false},   {"..\\x", false}, {"Show S01", true}};
  for (auto& c : names) EXPECT_EQ(server::plainDiskName(c.name), c.plain) << c.name;
  struct Kind {
    std::string name;
    bool kept;
  } kinds[] = {{"Film.MKV", true}, {"a.srt", true}, {"setup.exe", false}, {"README", false}, {"x.Mp4", true}};
  for (auto& c : kinds) EXPECT_EQ(server::keptKind(c.name), c.kept) << c.name;
}

TEST_F(Follow, TheFirstFolderWithRoomLessWhatRunningDownloadsNeed) {
  auto s = session();
  ASSERT_TRUE(s);
  const std::string a = (fs::path(temp.dir) / "a").string(), b = (fs::path(temp.dir) / "b").string();
  free = {{a, 1536 * kMiB}, {b, 10 * kGiB}};
  EXPECT_EQ(server::torrentFolder(*app, *s, {"/unreadable", a, b}, 600 * kMiB), b);
  free[b] = 1536 * kMiB;
  EXPECT_EQ(server::torrentFolder(*app, *s, {a, b}, 600 * kMiB), std::nullopt);
  EXPECT_EQ(server::torrentFolder(*app, *s, {a, b}, 100 * kMiB), a);
  // A running download there that the engine does not hold counts its whole size.
  ASSERT_TRUE(app->db->exec("INSERT INTO torrents (id, state, size, folder, added_at) VALUES ('r', 'downloading', ?, ?, 1)",
                            10 * kGiB, b));
  free[b] = 12 * kGiB;
  EXPECT_EQ(server::torrentFolder(*app, *s, {b}, 900 * kMiB), b);
  EXPECT_EQ(server::torrentFolder(*app, *s, {b}, 1100 * kMiB), std::nullopt);
}

TEST_F(Follow, NoRoomWaitsWithItsNameAndSize) {
  setSettings([](auto&) {});
  free[folder.string()] = kGiB;
  const std::string id = addTiny("Film.mkv", "film bytes");
  pass();
  EXPECT_EQ(col(id, "state"), "waiting");
  EXPECT_EQ(col(id, "name"), "Film.mkv");
  EXPECT_EQ(col(id, "size"), "10");
  free[folder.string()] = 10 * kGiB;
  pass();
  EXPECT_EQ(col(id, "state"), "downloading");
}

// A whole download under the rule "stop": placed, found whole, moved to FOLDER/NAME, told, ended;
// a second one of the same name lands in FOLDER/ID/NAME; a file that is no video fails.
TEST_F(Follow, WholeDownloadsMoveIntoTheFolderAndLeaveTheEngine) {
  setSettings([](auto&) {});
  Lines lines;
  struct Case {
    std::string name, state, where;
  } cases[] = {{"Film.MKV", "done", ""}, {"Film.MKV", "done", "id"}, {"setup.exe", "failed", ""}};
  for (auto& c : cases) {
    const std::string content = std::string(12000, 'x') + c.name + c.where;  // one piece, a hash of its own
    const std::string id = addTiny(c.name, content);
    const fs::path temp = folder / ".brindel-downloading" / id;
    fs::create_directories(temp);
    std::ofstream(temp / c.name, std::ios::binary) << content;
    ASSERT_TRUE(eventually([&] {
      pass();
      const std::string st = col(id, "state");
      return st == "done" || st == "failed";
    }, 20s)) << c.name << " " << col(id, "state");
    EXPECT_EQ(col(id, "state"), c.state) << c.name;
    if (c.state == "failed") {
      EXPECT_EQ(col(id, "error"), "it brings no video");
      EXPECT_TRUE(fs::exists(temp / c.name));
      continue;
    }
    const fs::path at = c.where.empty() ? folder : folder / id;
    EXPECT_EQ(col(id, "path"), at.string());
    EXPECT_EQ(col(id, "name"), c.name);
    EXPECT_EQ(fs::file_size(at / c.name), content.size());
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(this->temp.dir) / "torrents" / "dirs" / id)));
    EXPECT_FALSE(session()->getTorrent(id));
    EXPECT_TRUE(lines.has(c.name + " downloaded"));
  }
  EXPECT_FALSE(fs::exists(folder / ".brindel-downloading" / "x"));
}

// With max_seeding 1, two whole downloads share by turns: the first in queue order shares, the
// second waits until the first sent nothing for 30 minutes; a download whose files were deleted
// by hand ends its sharing; the rule "stop" ends the rest, every file left in the library.
TEST_F(Follow, SharingByTurns) {
  setSettings([](auto& ts) {
    ts.seed = "always";
    ts.maxSeeding = 1;
  });
  std::vector<std::string> ids;
  for (std::string name : {"One.mkv", "Two.mkv", "Three.mkv"}) {
    const std::string content = std::string(9000, 'y') + name;
    const std::string id = addTiny(name, content);
    fs::create_directories(folder / ".brindel-downloading" / id);
    std::ofstream(folder / ".brindel-downloading" / id / name, std::ios::binary) << content;
    ids.push_back(id);
  }
  ASSERT_TRUE(eventually([&] {
    pass();
    for (auto& id : ids)
      if (col(id, "state") != "seeding") return false;
    return true;
  }, 20s));
  auto waits = [&] { return col(ids[0], "waits") + col(ids[1], "waits") + col(ids[2], "waits"); };
  ASSERT_TRUE(eventually([&] {
    pass();
    return waits() == "011";
  }, 20s)) << waits();
  pass();
  EXPECT_EQ(waits(), "011");  // the first keeps its turn while it is young
  temp.clock.advance(1801s);
  ASSERT_TRUE(eventually([&] {
    pass();
    return waits() == "101";
  }, 20s)) << waits();
  // The files of the one now waiting (stopped, so the engine does not write them) deleted.
  fs::remove(folder / "One.mkv");
  pass();
  EXPECT_EQ(col(ids[0], "state"), "done");
  EXPECT_EQ(col(ids[1], "state"), "seeding");
  setSettings([](auto& ts) { ts.seed = "stop"; });
  pass();
  for (auto& id : ids) EXPECT_EQ(col(id, "state"), "done");
  EXPECT_TRUE(fs::exists(folder / "Two.mkv"));
  EXPECT_TRUE(fs::exists(folder / "Three.mkv"));
  EXPECT_TRUE(session()->listTorrents().empty());
}

// A download receiving nothing for 30 minutes keeps its place while none is queued; once one is,
// it yields to the end of the queue (its folder kept) and the queued one is placed.
TEST_F(Follow, AStarvedDownloadYieldsOnlyToAQueuedOne) {
  setSettings([](auto& ts) { ts.maxActive = 1; });
  Lines lines;
  const std::string a = addTiny("A.mkv", "no seeder has these bytes");
  pass();
  ASSERT_EQ(col(a, "state"), "downloading");
  const std::string folderA = col(a, "folder");
  temp.clock.advance(1801s);
  pass();
  EXPECT_EQ(col(a, "state"), "downloading");
  const std::string b = addTiny("B.mkv", "nor these");
  pass();
  EXPECT_EQ(col(b, "state"), "queued");  // walked after A, which was alone when it was seen
  EXPECT_EQ(col(a, "state"), "downloading");
  pass();
  EXPECT_EQ(col(a, "state"), "queued");
  EXPECT_EQ(col(a, "yielded"), "1");
  EXPECT_EQ(col(a, "folder"), folderA);
  EXPECT_TRUE(lines.has("A.mkv: nothing received for 30m1s, its place given to the next one (on again at its turn)"));
  EXPECT_EQ(col(b, "state"), "downloading");
  pass();
  EXPECT_EQ(col(a, "state"), "queued");
}

TEST_F(Follow, LoweringMaxActiveQueuesTheLatest) {
  setSettings([](auto& ts) { ts.maxActive = 3; });
  std::vector<std::string> ids;
  for (std::string name : {"A.mkv", "B.mkv", "C.mkv"}) ids.push_back(addTiny(name, "bytes of " + name));
  pass();
  for (auto& id : ids) ASSERT_EQ(col(id, "state"), "downloading");
  setSettings([](auto& ts) { ts.maxActive = 2; });
  pass();
  EXPECT_EQ(col(ids[0], "state") + " " + col(ids[1], "state") + " " + col(ids[2], "state"),
            "downloading downloading queued");
  EXPECT_EQ(col(ids[2], "yielded"), "0");
  EXPECT_EQ(col(ids[2], "started_at"), "");
}

TEST_F(Follow, IdleTimeCountsOnlyShortSteps) {
  auto s = session();
  ASSERT_TRUE(app->db->exec("INSERT INTO torrents (id, state, added_at) VALUES ('m', 'metadata', 1)"));
  server::countIdle(*app);
  temp.clock.advance(3500ms);
  server::countIdle(*app);
  EXPECT_EQ(col("m", "idle_secs"), "3");
  temp.clock.advance(1500ms);  // the half second carried
  server::countIdle(*app);
  EXPECT_EQ(col("m", "idle_secs"), "5");
  temp.clock.advance(25s);  // held up: nothing
  server::countIdle(*app);
  EXPECT_EQ(col("m", "idle_secs"), "5");
}

TEST_F(Follow, AMagnetWithoutMetadataForAWeekFails) {
  setSettings([](auto&) {});
  auto s = session();
  kelvo::torrent::AddTorrentOptions opt;
  opt.stopAfterMetadata = true;
  auto added = s->addURI("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Film", opt);
  ASSERT_TRUE(added.torrent) << added.error.message();
  const std::string id = added.torrent->id();
  ASSERT_TRUE(app->db->exec(
      "INSERT INTO torrents (id, state, magnet, added_at, idle_secs) VALUES (?, 'metadata', 1, 1, 604799)", id));
  pass();
  EXPECT_EQ(col(id, "state"), "metadata");
  ASSERT_TRUE(app->db->exec("UPDATE torrents SET idle_secs = 604800 WHERE id = ?", id));
  pass();
  EXPECT_EQ(col(id, "state"), "failed");
  EXPECT_EQ(col(id, "error"), "no source gave its metadata in a week");
}

TEST_F(Follow, ProgressAndRetryRefusals) {
  EXPECT_EQ(server::torrentProgress(*app, "nothing"), 0.0);  // the session stays closed
  EXPECT_FALSE(server::engineOf(*app).s);
  ASSERT_TRUE(app->db->exec("INSERT INTO torrents (id, state, added_at) VALUES ('d', 'done', 1), ('f', 'failed', 1)"));
  auto r = server::retryTorrent(*app, "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "only a failed download is tried again");
  r = server::retryTorrent(*app, "f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this download is no longer there: add it again");
}

}  // namespace
}  // namespace brindel
