// Following, placing and completing downloads: the real engine on loopback (no peers: a
// download's bytes are put in its folder beforehand, so the engine finds them whole), the pass
// called directly on the App's fake clock, the free room of the folders faked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "follow_fixture.h"
#include "http/api.h"
#include "server/acquire/seams.h"
#include "server/torrents/detail/place.h"
#include "support/eventually.h"
#include "support/tinytorrent.h"

namespace brindel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;

using namespace torrenttests;

class Follow : public FollowFixture {
 protected:
  // A .torrent of one file added stopped under a row in state metadata.
  std::string addTiny(const std::string& name, const std::string& content) {
    return addFile(testsupport::tinyTorrent(name, content));
  }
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
  setFree(a, 1536 * kMiB);
  setFree(b, 10 * kGiB);
  EXPECT_EQ(server::torrentFolder(*app, *s, {"/unreadable", a, b}, 600 * kMiB), b);
  setFree(b, 1536 * kMiB);
  EXPECT_EQ(server::torrentFolder(*app, *s, {a, b}, 600 * kMiB), std::nullopt);
  EXPECT_EQ(server::torrentFolder(*app, *s, {a, b}, 100 * kMiB), a);
  // A running download there that the engine does not hold counts its whole size.
  ASSERT_TRUE(app->db->exec("INSERT INTO torrents (id, state, size, folder, added_at) VALUES ('r', 'downloading', ?, ?, 1)",
                            10 * kGiB, b));
  setFree(b, 12 * kGiB);
  EXPECT_EQ(server::torrentFolder(*app, *s, {b}, 900 * kMiB), b);
  EXPECT_EQ(server::torrentFolder(*app, *s, {b}, 1100 * kMiB), std::nullopt);
}

TEST_F(Follow, NoRoomWaitsWithItsNameAndSize) {
  setSettings([](auto&) {});
  setFree(folder.string(), kGiB);
  const std::string id = addTiny("Film.mkv", "film bytes");
  pass();
  EXPECT_EQ(col(id, "state"), "waiting");
  EXPECT_EQ(col(id, "name"), "Film.mkv");
  EXPECT_EQ(col(id, "size"), "10");
  setFree(folder.string(), 10 * kGiB);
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
  } cases[] = {{"Film.MKV", "done", ""}, {"Film.MKV", "done", "id"}, {"setup.exe", "failed", ""}, {"README", "failed", ""}};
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
    })) << c.name << " " << col(id, "state");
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
  // No bound while the three finish, and the bound set only once all three share: a download
  // just moved is seeding but not yet started (waits 1), and under the bound the ones already
  // sharing would keep the turn before it, whatever their place in the queue.
  setSettings([](auto& ts) {
    ts.seed = "always";
    ts.maxSeeding = 0;
  });
  std::vector<std::string> ids;
  for (std::string name : {"One.mkv", "Two.mkv", "Three.mkv"}) {
    const std::string content = std::string(9000, 'y') + name;
    const std::string id = addTiny(name, content);
    fs::create_directories(folder / ".brindel-downloading" / id);
    std::ofstream(folder / ".brindel-downloading" / id / name, std::ios::binary) << content;
    ids.push_back(id);
  }
  auto waits = [&] { return col(ids[0], "waits") + col(ids[1], "waits") + col(ids[2], "waits"); };
  ASSERT_TRUE(eventually([&] {
    pass();
    for (auto& id : ids)
      if (col(id, "state") != "seeding") return false;
    return waits() == "000";
  })) << waits();
  setSettings([](auto& ts) {
    ts.seed = "always";
    ts.maxSeeding = 1;
  });
  // The two told to wait are stopped in the engine before the turn moves on: only a stopped one
  // starts again at its turn.
  auto stopped = [&](const std::string& id) {
    auto t = session()->getTorrent(id);
    return t && t->stats().status == kelvo::TorrentStatus::stopped;
  };
  ASSERT_TRUE(eventually([&] {
    pass();
    return waits() == "011" && stopped(ids[1]) && stopped(ids[2]);
  })) << waits();
  pass();
  EXPECT_EQ(waits(), "011");  // the first keeps its turn while it is young
  temp.clock.advance(1801s);
  ASSERT_TRUE(eventually([&] {
    pass();
    return waits() == "101";
  })) << waits();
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
// it yields to the end of the queue (its folder kept) and the queued one is placed; when that
// one starves in turn, the first starts again in its folder.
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
  // B starves in turn: it yields, and A is on again at its turn in the folder it kept.
  const std::string pathA = col(a, "path");
  setFree(folder.string(), 0);  // no room to place anything anew: its kept folder is enough
  temp.clock.advance(1801s);
  pass();
  EXPECT_EQ(col(b, "state") + " " + col(b, "yielded"), "queued 1");
  EXPECT_EQ(col(a, "state") + " " + col(a, "yielded"), "downloading 0");
  EXPECT_EQ(col(a, "folder"), folderA);
  EXPECT_EQ(col(a, "path"), pathA);
  EXPECT_EQ(fs::read_symlink(fs::path(temp.dir) / "torrents" / "dirs" / a).string(), pathA);
  EXPECT_NE(session()->getTorrent(a)->stats().status, kelvo::TorrentStatus::stopped);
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
  kelvo::AddTorrentOptions opt;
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

// A week of downloading without receiving ends it (its grabs told "dead"); a second less keeps
// it in place while none is queued.
TEST_F(Follow, AWeekOfDownloadingWithoutReceivingFails) {
  setSettings([](auto&) {});
  std::vector<std::string> told;
  server::acqSeams(*app).grabTorrentState = [&](server::App&, std::string_view id, std::string_view outcome,
                                                std::string_view reason) {
    told.push_back(std::string(id) + " " + std::string(outcome) + " " + std::string(reason));
  };
  const std::string id = addTiny("Lost.mkv", "bytes no one shares");
  pass();
  ASSERT_EQ(col(id, "state"), "downloading");
  temp.clock.advance(7 * 24h);
  ASSERT_TRUE(app->db->exec("UPDATE torrents SET idle_secs = 604799 WHERE id = ?", id));
  pass();
  EXPECT_EQ(col(id, "state"), "downloading");
  ASSERT_TRUE(app->db->exec("UPDATE torrents SET idle_secs = 604800 WHERE id = ?", id));
  pass();
  const std::string why = "nothing received in a week of downloading: no source shares it any more";
  EXPECT_EQ(col(id, "state"), "failed");
  EXPECT_EQ(col(id, "error"), why);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front(), id + " dead " + why);
  auto t = session()->getTorrent(id);
  ASSERT_TRUE(t);
  EXPECT_TRUE(eventually([&] { return t->stats().status == kelvo::TorrentStatus::stopped; }));
}

// Trying a failed download again: refused while another release of its title is on its way;
// then its releases blocked as dead are free again (others stay blocked), its grabs go back to
// downloading, it queues and the next pass places it. Of unknown size it starts at once.
TEST_F(Follow, RetryFreesItsDeadReleasesAndGoesBackInLine) {
  setSettings([](auto&) {});
  // The ten-byte files are no videos: the acquisitions would refuse their file lists, which is
  // not what this test is about.
  server::acqSeams(*app).grabFiles = {};
  const std::string id = addTiny("Again.mkv", "ten bytes!");
  const std::string magnet = addTiny("Unknown.mkv", "metadata never came");
  ASSERT_TRUE(app->db->exec("UPDATE torrents SET state = 'failed', error = 'x', size = 10, done_at = 5, idle_secs = 9 "
                            "WHERE id = ?",
                            id));
  ASSERT_TRUE(app->db->exec("UPDATE torrents SET state = 'failed', error = 'x' WHERE id = ?", magnet));
  ASSERT_TRUE(app->db->exec("INSERT INTO torrents (id, state, added_at) VALUES ('other', 'downloading', 1)"));
  const int64_t work = 7;
  ASSERT_TRUE(app->db->exec(
      "INSERT INTO works (id, kind, original_title, created_at, updated_at) VALUES (?1, 'movie', 'Again', 0, 0), "
      "(?1 + 1, 'movie', 'Unknown', 0, 0)",
      work));
  ASSERT_TRUE(app->db->exec(
      "INSERT INTO grabs (torrent_id, work_id, reason, title, guid, infohash, state, added_at) VALUES "
      "(?1, ?2, 'r', 'Again.A', 'g1', 'h1', 'failed', 1), (?1, ?2, 'r', 'Again.B', 'g2', '', 'failed', 1), "
      "(?3, ?4, 'r', 'Unknown', 'g3', '', 'failed', 1), ('other', ?2, 'r', 'Again.C', 'g4', '', 'downloading', 1)",
      id, work, magnet, work + 1));
  ASSERT_TRUE(app->db->exec(
      "INSERT INTO release_blocklist (key, reason, at) VALUES "
      "('g1', 'nothing received in a week of downloading: no source shares it any more', 1), "
      "('h1', 'no source gave its metadata in a week', 1), ('g2', 'a fake', 1)"));

  auto r = server::retryTorrent(*app, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "another release of this title is on its way: remove it first");
  EXPECT_EQ(http::asApiError(r.error()).value_or(http::ApiError{}).status, 409);
  EXPECT_EQ(col(id, "state"), "failed");
  EXPECT_EQ(temp.count("SELECT COUNT(*) FROM release_blocklist"), 3);

  ASSERT_TRUE(app->db->exec("UPDATE grabs SET state = 'failed' WHERE torrent_id = 'other'"));
  r = server::retryTorrent(*app, id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(col(id, "state") + "|" + col(id, "error") + "|" + col(id, "done_at") + "|" + col(id, "idle_secs"),
            "queued|||0");
  EXPECT_EQ(temp.count("SELECT COUNT(*) FROM release_blocklist WHERE key = 'g2'"), 1);
  EXPECT_EQ(temp.count("SELECT COUNT(*) FROM release_blocklist"), 1);
  EXPECT_EQ(temp.count(("SELECT COUNT(*) FROM grabs WHERE torrent_id = '" + id + "' AND state = 'downloading'").c_str()), 2);
  ASSERT_TRUE(app->db->exec("DELETE FROM torrents WHERE id = 'other'"));
  pass();
  EXPECT_EQ(col(id, "state"), "downloading");
  EXPECT_EQ(col(id, "folder"), folder.string());

  r = server::retryTorrent(*app, magnet);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(col(magnet, "state"), "metadata");
  EXPECT_NE(session()->getTorrent(magnet)->stats().status, kelvo::TorrentStatus::stopped);
}

// Downloads kept while the VPN is down enter the engine at the first pass (their kept files
// deleted, named by the engine); one whose kept file went fails; bytes that are no torrent are
// refused when kept.
TEST_F(Follow, KeptDownloadsEnterTheEngineOnceTheVPNIsUp) {
  setSettings([](auto&) {});
  Lines lines;
  auto bad = server::keepWaiting(*app, "bad", std::string("not bencode"), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(http::asApiError(bad.error()).value_or(http::ApiError{}).status, 400);
  EXPECT_TRUE(bad.error().message().starts_with("not a torrent: ")) << bad.error().message();

  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  struct Kept {
    std::string id;
    std::optional<std::string> file;
    std::string magnet, name;
  } kept[] = {{"file", testsupport::tinyTorrent("Kept.mkv", "kept bytes"), "", "Kept.mkv"},
              {"link", std::nullopt, "magnet:?xt=urn:btih:" + hash + "&dn=Linked&dn=Second", "Linked"},
              {"gone", testsupport::tinyTorrent("Gone.mkv", "gone bytes"), "", "Gone.mkv"}};
  for (auto& k : kept) {
    auto name = server::keepWaiting(*app, k.id, k.file, k.magnet);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, k.name);
    ASSERT_TRUE(app->db->exec("INSERT INTO torrents (id, state, name, magnet, added_at) VALUES (?, 'vpn', ?, ?, ?)",
                              k.id, *name, k.file ? 0 : 1, ++n));
  }
  const std::string gonePath = server::waitingPath(*app, "gone");
  ASSERT_TRUE(fs::remove(gonePath));
  pass();
  EXPECT_EQ(col("file", "state"), "downloading");  // in metadata, then placed in the same pass
  EXPECT_EQ(col("link", "state"), "metadata");
  EXPECT_EQ(col("link", "magnet"), "1");
  EXPECT_EQ(col("gone", "state"), "failed");
  EXPECT_EQ(col("gone", "error"), "not a torrent: open " + gonePath + ": No such file or directory");
  EXPECT_FALSE(fs::exists(server::waitingPath(*app, "file")));
  EXPECT_FALSE(fs::exists(server::waitingPath(*app, "link")));
  EXPECT_TRUE(session()->getTorrent("file"));
  EXPECT_TRUE(session()->getTorrent("link"));
  EXPECT_TRUE(lines.has("Kept.mkv: the VPN up, it starts"));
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
