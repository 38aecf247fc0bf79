// How copies leave the library: the refusal to leave a slot with nothing to play, the slot
// handed to the next copy, bonus titles that lose their last file, the files deleted (and
// those that stay), a failed removal that changes nothing; what the administrator is shown
// before; and the hourly clean-up of unused rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "http/api.h"
#include "http/events.h"
#include "mp4/indexjson.h"
#include "server/core/memo.h"
#include "server/jobs/runner.h"
#include "server/library/copies.h"
#include "server/library/hooks.h"
#include "server/library/removal.h"
#include "server/library/stores.h"
#include "server/playback/stems.h"
#include "server/logcapture.h"
#include "server/titles_fixture.h"

using namespace brindel;
using libtest::Statements;
namespace fs = std::filesystem;

namespace {

// The parent folders are made first because an ofstream does not create them. The default text is
// one byte, which agrees with the size of 1 that the rows in copy() record.
void touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Each test works on a library folder and a store folder under one temporary directory, with one
// row in sources and one in stores pointing at them. The tests then compare three things after a
// removal: the rows, the files on disk and what was logged, told or scheduled.
class Removal : public libtest::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    app.cfg.dataDir = dir.path.string();
    server::installJobs(app);
    server::installTitleFiles(app);
    server::installStores(app);
    // The queue subscribes before a test makes any copy, so events sent during a test's own
    // preparation also land in it. A test that cares only about the removal drains them first with
    // told().
    app.events = std::make_shared<http::Hub>();
    queue = app.events->subscribe();
    root = dir.path / "lib";
    storeDir = dir.path / "store";
    fs::create_directories(root);
    source = exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", root.string());
    store = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", storeDir.string());
    log = std::make_unique<libtest::LogCapture>();
    auto& h = server::hooksOf(app).seams;
    // Replaces the scheduling of ages with a recorder that adds one inner list for each call. A
    // call with no titles therefore still leaves a trace, as an empty list.
    h.scheduleAges = [this](server::App&, const std::vector<int64_t>& t) { aged.push_back(t); };
  }
  void TearDown() override {
    log.reset();
    Library::TearDown();
  }

  // Reads the row of the media, so a test that checks files after a removal must take the value
  // beforehand: once the row is gone there is nothing left to read.
  std::string fpOf(int64_t m) {
    std::string fp;
    (void)app.db->queryRow("SELECT fp FROM media WHERE id = ?", m).scan(fp);
    return fp;
  }
  // A file that can serve with its source at lib/<rel> and one stem in the store, placed as a
  // copy of its own in the slot (0: nowhere).
  int64_t copy(int64_t slot, const std::string& rel) {
    int64_t m = media(1);
    std::string fp = fpOf(m);
    exec("UPDATE media SET rel_path = ? WHERE id = ?", rel, m);
    fs::path src = root / rel;
    touch(src);
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)", source,
         src.string(), fp);
    // The stems row holds this path relative to the store, while the file itself is made under
    // storeDir. Both must agree, or a removal would look for the stem in the wrong place.
    std::string stem = "media/" + fp + "/video_1080.mp4";
    touch(storeDir / stem);
    // A second file in the media's folder that no stems row names. It lets a test tell the
    // deletion of known stems from the clearing of the rest of the folder.
    touch(storeDir / "media" / fp / "source.json", "{}");
    exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) VALUES (?, 'video', 0, ?, ?, 1, 0)",
         m, store, stem);
    // The media id doubles as the copy number. Copies in one slot therefore never share a number,
    // and playing() can be compared directly with the id that copy() returned.
    if (slot) exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", m, slot, m);
    return m;
  }
  // Empty when the slot's copy column is NULL, which is how a slot with nothing to play reads.
  std::optional<int64_t> playing(int64_t slot) {
    std::optional<int64_t> c;
    (void)app.db->queryRow("SELECT copy FROM slots WHERE id = ?", slot).scan(c);
    return c;
  }
  bool exists(int64_t m) { return integer("SELECT COUNT(*) FROM media WHERE id = ?", m) == 1; }
  fs::path folderOf(const std::string& fp) { return storeDir / "media" / fp; }
  std::vector<std::string> logged(std::string_view text) { return log->with(text); }
  // Drains the queue, so a second call reports only what was sent since the first. The size is
  // checked before each next(), so nothing is asked of an empty queue. Each event is expected to
  // carry an integer at data.media.
  std::vector<int64_t> told() {
    std::vector<int64_t> out;
    while (queue->size() > 0) {
      auto ev = queue->next(base::MonoTime{});
      if (!ev || !*ev) break;
      out.push_back(base::Json::parse(**ev)["data"]["media"].get<int64_t>());
    }
    return out;
  }

  fs::path root, storeDir;
  // Row ids from SetUp, used by copy() to tie each file to its source and each stem to its store.
  int64_t source = 0, store = 0;
  std::shared_ptr<http::EventQueue> queue;
  std::unique_ptr<libtest::LogCapture> log;
  std::vector<std::vector<int64_t>> aged;
};

// The same copy is removed twice over: first without force, which must be refused with everything
// left in place, then with force. The third argument of removeCopies asks for the source files to
// go too, the fourth forces the removal.
TEST_F(Removal, TheLastPlayingCopyIsRefusedUnlessForced) {
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  int64_t a = copy(s, "Heat/Heat.mkv");
  // copy() only writes the placement. Settling is what makes the slot play it, and the ASSERT
  // makes sure that the refusal below concerns a copy that really plays.
  server::settleSlots(app, {s}, {});
  ASSERT_EQ(playing(s), a);
  std::string fp = fpOf(a);

  // Source files are asked for here on purpose: the check that Heat.mkv is still there would prove
  // little if the call had not wanted it gone.
  auto refused = server::removeCopies(app, {a}, true, false);
  ASSERT_FALSE(refused.done);
  auto api = http::asApiError(refused.done.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 409);
  EXPECT_EQ(api->msg, "these copies are the last ones some titles can play");
  EXPECT_TRUE(exists(a)) << "nothing is changed";
  EXPECT_EQ(playing(s), a);
  EXPECT_TRUE(fs::exists(root / "Heat/Heat.mkv"));
  EXPECT_TRUE(fs::exists(folderOf(fp)));

  // Puts 1 in the memo for an hour. If the removal left it alone, the keptFor at the end of the
  // test would answer 1; getting the 2 from its callback shows that the entry was dropped.
  server::keptStore(app, "maintenance", 1, std::chrono::hours(1));
  // The id is given twice to show that a duplicate counts once: the second mention must not fail
  // on a row that the first already removed.
  auto forced = server::removeCopies(app, {a, a}, false, true);
  ASSERT_TRUE(forced.done) << forced.done.error().message();
  EXPECT_TRUE(forced.left.empty());
  EXPECT_FALSE(exists(a));
  EXPECT_EQ(playing(s), std::nullopt);
  EXPECT_EQ(integer("SELECT chosen FROM slots WHERE id = ?", s), 0);
  EXPECT_EQ(playable(film.title), 0);
  EXPECT_EQ(drifted(), 0);
  EXPECT_TRUE(logged("no copy left").empty()) << "the removed file is not mourned";
  EXPECT_TRUE(fs::exists(root / "Heat/Heat.mkv")) << "source files stay unless asked";
  EXPECT_FALSE(fs::exists(folderOf(fp))) << "its renditions and folder go";
  // Exactly one call, holding an empty list. An empty list of titles stands for all of them, so it
  // differs from no call at all, which would leave aged empty.
  EXPECT_EQ(aged, (std::vector<std::vector<int64_t>>{{}})) << "every title's age is recomputed";
  EXPECT_EQ(*server::keptFor<int>(app, "maintenance", std::chrono::hours(1), [] { return 2; }), 2);
}

TEST_F(Removal, TheSlotGoesToTheNextCopyAndABonusWithoutFilesGoes) {
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  int64_t a = copy(s, "Heat/Heat.mkv");
  int64_t b = copy(s, "Other/Heat.1995.mkv");
  // Written directly rather than through settleSlots, so that a both plays and is marked as
  // chosen. After the removal b plays with chosen at 0: the mark belonged to a and is not handed
  // on.
  exec("UPDATE slots SET copy = ?, chosen = 1 WHERE id = ?", a, s);
  // Two bonus titles under the film: lone has a single file, which is removed, while kept has two
  // and loses one. Only the first may disappear.
  auto lone = title("bonus", film.title);
  int64_t extra = copy(slot(lone.version, lone.episode), "Heat/Extras/Trailer.mkv");
  auto kept = title("bonus", film.title);
  int64_t ks = slot(kept.version, kept.episode);
  int64_t both = copy(ks, "Heat/Extras/Scene.mkv");
  int64_t stays = copy(ks, "Heat/Extras/Scene2.mkv");
  // Throws away the events of the preparation, so the told() after the removal holds only what the
  // removal sent.
  told();

  // Force is off and the call still succeeds: the film has b to fall back on, and lone losing its
  // only file does not bring the refusal here.
  auto r = server::removeCopies(app, {a, extra, both}, false, false);
  ASSERT_TRUE(r.done) << r.done.error().message();
  EXPECT_EQ(playing(s), b);
  EXPECT_EQ(integer("SELECT chosen FROM slots WHERE id = ?", s), 0);
  // The text names the file that was replaced, so a message about the bonus slot, whose files are
  // Scene.mkv and Scene2.mkv, would not be counted. One match means the change of copy is logged
  // once.
  auto over = logged("plays now, over Heat.mkv");
  ASSERT_EQ(over.size(), 1u);
  EXPECT_NE(over[0].find("info catalog "), std::string::npos);
  EXPECT_NE(over[0].find("Heat.1995.mkv plays now"), std::string::npos) << over[0];
  auto t = told();
  EXPECT_NE(std::find(t.begin(), t.end(), b), t.end()) << "the copy that plays now is told";
  EXPECT_EQ(std::find(t.begin(), t.end(), a), t.end()) << "a removed copy is not";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", lone.title), 0) << "its only file went";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", kept.title), 1) << "it still holds a file";
  EXPECT_TRUE(exists(stays));
  EXPECT_EQ(drifted(), 0);
}

TEST_F(Removal, FilesGoOnlyWhenAskedAndNeverThoseAnotherCopyUses) {
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  // Four copies share a slot. The first is the one that plays and is not removed, so no force is
  // needed; the other three each meet a different rule about who may delete their files.
  int64_t keep = copy(s, "Keep/Heat.mkv");
  int64_t local = copy(s, "Heat/Heat.mkv");
  int64_t shared = copy(s, "Shared/Heat.mkv");
  int64_t fromTorrent = copy(s, "dl/Heat.2160p/Heat.mkv");
  server::settleSlots(app, {s}, {});
  ASSERT_EQ(playing(s), keep);
  // The shared copy's source is also the kept copy's second path (the same file seen twice).
  exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)",
       exec("INSERT INTO sources(path, mode, created_at) VALUES ('/other', 'watch', 0)"),
       (root / "Shared/Heat.mkv").string(), fpOf(keep));
  // Another media's stem names the same stored file as the local copy's (it must stay).
  exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) VALUES (?, 'video', 0, ?, ?, 1, 0)",
       keep, store, "media/" + fpOf(local) + "/video_1080.mp4");

  // Taken before the removal because their rows go with it. The torrentOf lambda captures
  // torrentFp by reference, so assigning it again later in the test makes another copy the
  // torrent's.
  std::string torrentFp = fpOf(fromTorrent), localFp = fpOf(local);
  std::vector<std::string> asked;
  std::vector<std::pair<std::string, std::string>> blocked;
  std::vector<std::pair<std::string, std::vector<int64_t>>> torrents;
  auto& cs = server::copiesOf(app).seams;
  cs.torrentOf = [&](server::App&, const std::string& fp) -> std::optional<std::string> {
    return fp == torrentFp ? std::optional<std::string>("00000000000000a7") : std::nullopt;
  };
  cs.blockGrabs = [&](server::App&, const std::string& t, const std::string& why) { blocked.emplace_back(t, why); };
  // Stands for a torrent whose file could not be deleted: the path it returns must come back to
  // the caller in left.
  cs.deleteTorrentCopies = [&](server::App&, const std::string& t, const std::vector<int64_t>& m) {
    torrents.emplace_back(t, m);
    return std::vector<std::string>{"/dl/Heat.2160p/Heat.mkv"};
  };
  // Records the paths it is given and returns none, meaning that nothing remained. Whatever is in
  // left after the first removal thus comes from the torrent side.
  cs.deleteSources = [&](server::App&, const std::vector<std::string>& paths) {
    asked = paths;
    return std::vector<std::string>{};
  };

  auto r = server::removeCopies(app, {local, shared, fromTorrent}, true, false);
  ASSERT_TRUE(r.done) << r.done.error().message();
  EXPECT_EQ(asked, std::vector<std::string>{(root / "Heat/Heat.mkv").string()})
      << "the shared source and the torrent's file are not the sources' to delete";
  EXPECT_EQ(blocked, (std::vector<std::pair<std::string, std::string>>{
                         {"00000000000000a7", "its copy deleted by the administrator"}}));
  EXPECT_EQ(torrents, (std::vector<std::pair<std::string, std::vector<int64_t>>>{{"00000000000000a7", {fromTorrent}}}));
  EXPECT_EQ(r.left, std::vector<std::string>{"/dl/Heat.2160p/Heat.mkv"});
  EXPECT_TRUE(fs::exists(folderOf(localFp) / "video_1080.mp4")) << "another media's stem names it";
  // The clean-up decides file by file: the folder stays only because of the stem that keep also
  // names, and source.json beside it still goes.
  EXPECT_FALSE(fs::exists(folderOf(localFp) / "source.json"));
  for (int64_t m : {local, shared, fromTorrent}) EXPECT_FALSE(exists(m));
  EXPECT_EQ(playing(s), keep);

  // Without the maintenance side nothing is deleted and every path is answered; a torrent's
  // releases are blocked whether or not files go.
  cs.deleteSources = nullptr;
  int64_t more = copy(s, "More/Heat.mkv");
  int64_t more2 = copy(s, "dl/Heat.720p/Heat.mkv");
  // From here the torrent belongs to more2. The removal of more therefore blocks nothing, and the
  // single entry counted in blocked at the end comes from more2.
  torrentFp = fpOf(more2);
  blocked.clear();
  torrents.clear();
  auto again = server::removeCopies(app, {more}, true, false);
  EXPECT_EQ(again.left, std::vector<std::string>{(root / "More/Heat.mkv").string()});
  EXPECT_TRUE(fs::exists(root / "More/Heat.mkv"));
  auto keepFiles = server::removeCopies(app, {more2}, false, false);
  ASSERT_TRUE(keepFiles.done);
  EXPECT_EQ(blocked.size(), 1u);
  EXPECT_TRUE(torrents.empty()) << "files kept: the torrent stays";
}

// The slot plays a, which is not removed, so the refusal cannot be the reason for the failure. The
// trigger on c is what stops it, and its text must come back in the error.
TEST_F(Removal, AFailedRemovalChangesNothing) {
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  int64_t a = copy(s, "A/Heat.mkv");
  int64_t b = copy(s, "B/Heat.mkv");
  int64_t c = copy(s, "C/Heat.mkv");
  server::settleSlots(app, {s}, {});
  ASSERT_EQ(playing(s), a);
  std::vector<std::string> asked;
  server::copiesOf(app).seams.deleteSources = [&](server::App&, const std::vector<std::string>& p) {
    asked = p;
    return std::vector<std::string>{};
  };
  // The second media's row cannot go.
  exec(fmt::format("CREATE TRIGGER hold BEFORE DELETE ON media WHEN OLD.id = {} BEGIN SELECT RAISE(ABORT, 'held'); END",
                   c));

  // RAISE(ABORT) undoes only the statement that hit it, not the earlier ones of a transaction. For
  // b to be intact as well, the removal of both copies has to be rolled back as one.
  auto r = server::removeCopies(app, {b, c}, true, false);
  ASSERT_FALSE(r.done);
  EXPECT_NE(r.done.error().message().find("held"), std::string::npos) << r.done.error().message();
  for (int64_t m : {b, c}) {
    SCOPED_TRACE(m);
    EXPECT_TRUE(exists(m));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ? AND slot_id = ?", m, s), 1)
        << "still in its slot";
    EXPECT_TRUE(fs::exists(folderOf(fpOf(m)) / "video_1080.mp4"));
  }
  // Files cannot be rolled back, so they may go only once the rows are surely gone. An empty list
  // shows that the source deletion was not reached.
  EXPECT_TRUE(asked.empty()) << "no source file is deleted";
  EXPECT_TRUE(fs::exists(root / "B/Heat.mkv"));
  EXPECT_EQ(playing(s), a);
}

// With the playback's cache installed (its own seam, not a stand-in), a removal empties the
// cache of parsed stem indexes: a changed index of another stem is read again.
TEST_F(Removal, ARemovalEmptiesTheStemIndexCache) {
  server::installStems(app);
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  int64_t a = copy(s, "Heat/Heat.mkv");
  int64_t b = copy(s, "Other/Heat.mkv");
  const auto rows = server::queryStems(app, "WHERE media_id = ?", b);
  ASSERT_EQ(rows.size(), 1u);
  // A minimal index in which only the duration varies, so that number tells which version was
  // read: 5000 for the first, 9000 for the second.
  auto indexOf = [](uint64_t duration) {
    mp4::Index idx;
    idx.initSize = 100;
    idx.timescale = 1000;
    idx.duration = duration;
    idx.kind = "vide";
    return mp4::indexJSON(idx);
  };
  ASSERT_TRUE(server::setStemIdx(*app.db, rows[0].id, indexOf(5000)));
  // This read fills the cache. The row is queried afresh for each read, so an old duration later
  // on comes from the cache and not from a row held since before the change.
  auto first = server::stemIndex(app, server::queryStems(app, "WHERE media_id = ?", b)[0]);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(server::setStemIdx(*app.db, rows[0].id, indexOf(9000)));
  ASSERT_EQ((*server::stemIndex(app, server::queryStems(app, "WHERE media_id = ?", b)[0]))->duration, 5000u)
      << "kept in the cache";
  // Removes a, not b whose index is being watched: the whole cache is emptied, not just the
  // entries of the removed media.
  ASSERT_TRUE(server::dropCopy(app, a));
  auto again = server::stemIndex(app, server::queryStems(app, "WHERE media_id = ?", b)[0]);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->duration, 9000u);
}

TEST_F(Removal, DropCopyDeletesTheRowsTheStemsAndWhatTheMediaLeftInItsFolder) {
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  int64_t a = copy(s, "Heat/Heat.mkv");
  int64_t b = copy(s, "Other/Heat.mkv");
  server::settleSlots(app, {s}, {});
  std::string fp = fpOf(a);
  touch(folderOf(fp) / ".p2-1700000000000000000" / "video_720.mp4");  // a commit that never ended
  std::vector<int64_t> pictures;
  int forgot = 0;
  auto& cs = server::copiesOf(app).seams;
  cs.deleteChapterPictures = [&](server::App&, int64_t m) { pictures.push_back(m); };
  cs.forgetStems = [&](server::App&) { ++forgot; };
  int64_t queued = *server::enqueue(app, "subs", a, "", 50);
  int64_t other = *server::enqueue(app, "subs", b, "", 50);
  // Carries the same number as the job queued for a, but its kind does not work on a media.
  // Cancelling by number alone would wrongly stop it.
  int64_t notMedia = *server::enqueue(app, "backup", a, "", 50);

  // Unlike removeCopies, dropCopy does not choose a successor: b is still placed in the slot, yet
  // the slot plays nothing until the caller settles it.
  ASSERT_TRUE(server::dropCopy(app, a));
  EXPECT_FALSE(exists(a));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stems WHERE media_id = ?", a), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ?", a), 0);
  EXPECT_EQ(playing(s), std::nullopt) << "the slot is left for the caller to settle";
  EXPECT_FALSE(fs::exists(folderOf(fp)));
  EXPECT_TRUE(fs::exists(folderOf(fpOf(b)) / "video_1080.mp4"));
  EXPECT_TRUE(fs::exists(root / "Heat/Heat.mkv"));
  EXPECT_EQ(pictures, std::vector<int64_t>{a});
  EXPECT_EQ(forgot, 1);
  auto state = [&](int64_t j) {
    std::string st;
    (void)app.db->queryRow("SELECT state FROM jobs WHERE id = ?", j).scan(st);
    return st;
  };
  EXPECT_EQ(state(queued), "cancelled");
  EXPECT_EQ(state(other), "queued");
  EXPECT_EQ(state(notMedia), "queued") << "only the kinds that work on a media";
}

TEST_F(Removal, WhatTheAdministratorIsShownBeforeARemoval) {
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  int64_t inside = copy(s, "b/Inside.mkv");
  int64_t outside = copy(s, "a/Outside.mkv");
  int64_t downloaded = copy(s, "c/Downloaded.mkv");
  // A media with no source path and no stem, so it has no file on disk to report. Its backslash is
  // not taken as a folder separator, and the whole name is shown.
  int64_t gone = media(1);
  exec("UPDATE media SET rel_path = 'z\\Gone.mkv' WHERE id = ?", gone);
  exec("UPDATE source_files SET size = 4096 WHERE fp = ?", fpOf(inside));
  // Recorded outside every source folder (the same content reached from elsewhere).
  for (int64_t m : {outside, downloaded})
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)", source,
         "/elsewhere/" + std::to_string(m) + ".mkv", fpOf(m));
  std::string dlFp = fpOf(downloaded);
  // Outside and downloaded both have a path beyond the source folder; only the second has a
  // torrent. That difference alone decides which of them is locked.
  server::copiesOf(app).seams.torrentOf = [&](server::App&, const std::string& fp) -> std::optional<std::string> {
    return fp == dlFp ? std::optional<std::string>("0000000000000003") : std::nullopt;
  };

  // The first flag says that a source file is on disk, the second that it is locked. The repeated
  // id gives one entry, and gone has none at all.
  auto disk = server::copiesOnDisk(app, {inside, outside, downloaded, gone, inside});
  EXPECT_EQ(disk, (std::map<int64_t, server::CopyDisk>{
                      {inside, {true, false}}, {outside, {true, true}}, {downloaded, {true, false}}}));

  // The order follows rel_path and not the ids given or the names shown: a/Outside, b/Inside,
  // c/Downloaded, z\Gone. The 4096 comes from the source_files row, as the file itself holds one
  // byte. Flags that are false are left out.
  base::Json j = server::removalFiles(app, {inside, outside, downloaded, gone});
  EXPECT_EQ(j.dump(), base::Json::parse(R"([
    {"file": "Outside.mkv", "size": 1, "on_disk": true, "locked": true},
    {"file": "Inside.mkv", "size": 4096, "on_disk": true},
    {"file": "Downloaded.mkv", "size": 1, "on_disk": true},
    {"file": "z\\Gone.mkv", "size": 1}
  ])").dump());
  EXPECT_TRUE(server::removalFiles(app, {}).empty());
}

TEST_F(Removal, PruneLeftoversInRoundsOf500KeepingWhatIsUsed) {
  const int64_t now = base::nowUnix();
  // 1200 contents nothing uses, and three that something does.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
       "INSERT INTO source_files(fp, size, first_seen) SELECT 'orphan' || i, 1, 0 FROM n");
  // The three contents that must stay are each held by a different table: this one by media,
  // 'seen' by source_paths and 'stored' by store_copies.
  int64_t used = media(0);
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('seen', 1, 0), ('stored', 1, 0)");
  exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, '/lib/x.mkv', 'seen', 1, 0, 0)",
       source);
  exec("INSERT INTO store_copies(store_id, fp) VALUES (?, 'stored')", store);
  // Subtitles of pruned contents: one downloaded into the data folder, one beside a film, one
  // downloaded file that another content still names.
  fs::path subs = dir.path / "subtitles";
  // Each file tests one condition: mine lies in the subtitles folder and only a pruned content
  // names it, beside lies outside that folder, and shared is also named by a content that stays.
  fs::path mine = subs / "orphan1.en.srt", beside = root / "Film.en.srt", shared = subs / "both.srt";
  for (const auto& p : {mine, beside, shared}) touch(p);
  exec("INSERT INTO external_subs(fp, path, added_at) VALUES ('orphan1', ?, 0), ('orphan2', ?, 0), "
       "('orphan3', ?, 0), (?, ?, 0)",
       mine.string(), beside.string(), shared.string(), fpOf(used), shared.string());
  exec("INSERT INTO subs_dropped(fp, key) VALUES ('orphan1', 't2'), (?, 't1')", fpOf(used));
  // Bonus titles: old and empty, young and empty, old with a file.
  int64_t oldEmpty = work("bonus"), young = work("bonus");
  exec("UPDATE works SET created_at = ? WHERE id = ?", now - 7200, oldEmpty);
  exec("UPDATE works SET created_at = ? WHERE id = ?", now - 60, young);
  auto full = title("bonus");
  exec("UPDATE works SET created_at = ? WHERE id = ?", now - 7200, full.title);
  exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", used,
       slot(full.version, full.episode), used);

  // Started after the preparation, so that only the statements of the pruning are counted.
  Statements st(*this);
  server::pruneLeftovers(app);
  // A round that deletes fewer than 500 rows is the last: 500 + 500 + 200 makes 1200 in three
  // statements, with no fourth to find nothing.
  EXPECT_EQ(libtest::countWith(st.take(), "DELETE FROM source_files"), 3u) << "500, 500 and 200";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_files WHERE fp LIKE 'orphan%'"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_files WHERE fp IN ('seen', 'stored', ?)", fpOf(used)), 3);
  // Of the four rows, the three of pruned contents go, including the one whose file is kept on
  // disk. The row left is that of the used media.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM external_subs"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM subs_dropped"), 1);
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(beside)) << "a file outside the subtitles folder loses only its row";
  EXPECT_TRUE(fs::exists(shared)) << "another content's row still names it";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", oldEmpty), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", young), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", full.title), 1);

  // take() hands over the statements since the last take, so this counts the second run alone. Its
  // one DELETE finds no rows, which ends the rounds at once.
  server::pruneLeftovers(app);
  EXPECT_EQ(libtest::countWith(st.take(), "DELETE FROM source_files"), 1u) << "nothing left: one look";
}

}  // namespace
