// The replacement of superseded copies on an App of its own, over real files (copies of one
// file made by ffmpeg's lavfi sources) in a library folder and a destination folder, with the
// rows of their titles, copies, passes, downloads and grabs written as the pipeline and the
// torrent side leave them. The torrent side's services are a stand-in of this test: the
// download holding a file by its folder, the torrents lock, its placed folder and its deletion.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/read.h"
#include "ff/fixtures.h"
#include "server/core/app.h"
#include "server/indexers/replace.h"
#include "server/indexers/seams.h"
#include "server/library/titles.h"
#include "server/logcapture.h"
#include "server/pipeline/media.h"
#include "server/torrents/add.h"
#include "server/torrents/records.h"
#include "support/tempapp.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

// One small real video, made once.
const std::string& video() {
  // The static initialiser runs once in the process, so ffmpeg encodes a single time and media()
  // copies the result for each file it makes. The string is allocated and not freed, which keeps
  // the returned reference valid until the process ends, and the directory is static so that the
  // file is still there for the last test.
  static const std::string* path = [] {
    static fftest::TempDir dir;
    auto* p = new std::string(dir.file("v.mkv"));
    // Five frames a second for 0.4 seconds is two frames of 64x36, enough for a real file with a
    // size while encoding and copying stay quick.
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=5:d=0.4", "-c:v", "libx264", "-preset", "ultrafast",
                         *p});
    return p;
  }();
  return *path;
}

// True for the folder itself and for anything below it; the folder comes without a trailing slash.
// The character after the prefix must be a slash, so "/x/dl2/a" is not inside "/x/dl", and the
// size test before it keeps that index within the string.
bool inside(const std::string& p, const std::string& folder) {
  return p == folder || (p.size() > folder.size() && p.starts_with(folder) && p[folder.size()] == '/');
}

struct Replace : ::testing::Test {
  brindel::testing::TempApp t{"replace"};
  server::App& app() { return *t.app; }
  std::string lib, dl;
  int64_t libSource = 0, dlSource = 0;
  // Numbers the fingerprints media() gives out, "fp1", "fp2" and so on, so that copies of one
  // video with the same bytes still count as different contents.
  int files = 0;
  std::mutex torrentsMu;  // the stand-in's torrents lock
  server::ReplaceSeams real;  // what the torrent side installed
  bool lockHeld = false;
  libtest::LogCapture log;

  void SetUp() override {
    lib = (t.dir / "lib").string();
    dl = (t.dir / "dl").string();
    fs::create_directories(lib);
    fs::create_directories(dl);
    libSource = exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", lib);
    dlSource = exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", dl);
    setReplace(true);
    // This must copy the seams before the assignments below, because the reference taken next
    // changes the App's own ones in place.
    real = server::replaceSeams(app());
    auto& s = server::replaceSeams(app());
    // The query pairs each path of the content with each named torrent, and inside() decides: a
    // torrent "d1" saved in dl holds dl/d1/Film.1080p.mkv because its folder is dl/d1. Rows
    // without a path or a name point to no folder and are left out. The fixed order gives the same
    // answer each time when several match.
    s.torrentOf = [this](server::App& a, std::string_view fp) -> std::optional<server::HeldBy> {
      for (db::Rows& r : db::rowsOf(*a.db,
                                    "SELECT t.id, t.path || '/' || t.name, sp.path FROM source_paths sp, torrents t "
                                    "WHERE sp.fp = ? AND t.path <> '' AND t.name <> '' ORDER BY sp.path, t.id",
                                    std::string(fp))) {
        std::string id, files, path;
        if (r.scan(id, files, path) && inside(path, files)) return server::HeldBy{id, files};
      }
      return std::nullopt;
    };
    // The step runs on the caller's thread before this returns, with the mutex held. The mutex is
    // not recursive, so a step must not ask for the lock again.
    s.torrentsLocked = [this](server::App&, const std::function<void()>& step) {
      std::lock_guard lk(torrentsMu);
      lockHeld = true;
      step();
      lockHeld = false;
    };
    // Only a torrent saved directly in dl and having a name has a placed folder; an unknown id,
    // another save path or an empty name gives nothing.
    s.placedFiles = [this](server::App& a, std::string_view id) -> std::optional<std::string> {
      std::string path, name;
      if (!a.db->queryRow("SELECT path, name FROM torrents WHERE id = ?", id).scan(path, name) || path != dl ||
          name.empty())
        return std::nullopt;
      return path + "/" + name;
    };
    // Meant for an id that has a placed folder, which it asks of the placedFiles seam. The whole
    // tree goes, including files no row mentions, and a folder already gone counts as success.
    s.removePlaced = [this](server::App& a, std::string_view id) -> base::Result<void> {
      auto files = server::replaceSeams(a).placedFiles(a, id);
      std::error_code ec;
      fs::remove_all(*files, ec);
      if (ec) return base::fail(ec.message());
      return {};
    };
    // Gives the media with at least one path in the folder and none elsewhere, the ones that would
    // lose their last file with it; a copy that also lies in lib is not returned. Prefixes are
    // compared with substr and not LIKE, so a percent sign or underscore in a folder name has no
    // special meaning.
    s.onlyUnder = [](server::App& a, std::string_view folder) {
      const std::string f(folder);
      return db::queryCol<int64_t>(*a.db,
                                   "SELECT m.id FROM media m WHERE EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = "
                                   "m.fp AND (sp.path = ?1 OR substr(sp.path, 1, length(?1) + 1) = ?1 || '/')) AND NOT "
                                   "EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp AND sp.path <> ?1 AND "
                                   "substr(sp.path, 1, length(?1) + 1) <> ?1 || '/')",
                                   f);
    };
    // Uses the same prefix rule as onlyUnder, slash included, so forgetting dl/k1 leaves the paths
    // in dl/k10. The files themselves are not touched.
    s.forgetUnder = [](server::App& a, std::string_view folder) {
      const std::string f(folder);
      (void)a.db->exec("DELETE FROM source_paths WHERE path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '/'", f);
    };
  }

  // A failing statement marks the test as failed and shows its SQL, but the test goes on with 0 as
  // the id. The returned id means something only after an INSERT.
  int64_t exec(std::string_view sql, const auto&... args) {
    auto r = app().db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // Starts from -1 so that a query without a row is not taken for a count of 0.
  int64_t number(std::string_view sql, const auto&... args) {
    int64_t n = -1;
    (void)app().db->queryRow(sql, args...).scan(n);
    return n;
  }
  // Writes the whole tracking value each time with the other keys unchanged, so two calls differ
  // in replace_upgraded alone. A failed ASSERT here leaves this helper, not the test that called
  // it.
  void setReplace(bool on) {
    ASSERT_TRUE(db::setSetting(*app().db, "tracking",
                               base::Json{{"movie_profile", 1}, {"series_profile", 1}, {"search_days", 7},
                                          {"upgrade_movies", true}, {"upgrade_series", true}, {"replace_upgraded", on}}));
  }

  // film() fills every id. A series leaves episode and slot at 0 and gets its slots from
  // episodeSlot(), one for each episode.
  struct Title {
    int64_t work = 0, version = 0, episode = 0, slot = 0, cut = 0;
  };
  Title film() {
    Title m;
    // The rows are built in the order they depend on each other: the cut needs the work, the
    // episode needs the cut, and the slot needs both the version and the episode.
    m.work = exec("INSERT INTO works(kind, original_title, created_at, updated_at) VALUES ('movie', 'Film', 0, 0)");
    auto c = server::newCut(*app().db, m.work, "tmdb", true, "");
    m.cut = c->cut;
    m.version = c->version;
    m.episode = server::cutEpisode(*app().db, m.cut);
    m.slot = *server::ensureSlot(*app().db, m.version, m.episode);
    return m;
  }
  // The series must already have its work, cut and version set. The episode is put in season 1,
  // and the slot joins it to the series' version.
  int64_t episodeSlot(const Title& series, int number) {
    const int64_t e = exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) "
                           "VALUES ('episode', ?, ?, 1, ?, 0, 0)",
                           series.work, series.cut, number);
    return *server::ensureSlot(*app().db, series.version, e);
  }

  // A real file at the path and its media, created at the time, with its passes.
  struct File {
    std::string path;
    // The default of 100 lies before the 1000 at which torrent() dates a grab, so a file made
    // without a time is older than the grab; the upgrades are given 2000.
    int64_t created = 100;
    int done = 1, total = 1;
    int64_t size = 0;  // the size recorded for its content; the file's own when 0
  };
  // Three rows share one fingerprint: the content with its size, the path where it lies, and the
  // library's media. The path decides the source, dl for anything inside it and lib for the rest.
  // Nothing plays the file until place() and plays() are called.
  int64_t media(const File& f) {
    fs::create_directories(fs::path(f.path).parent_path());
    fs::copy_file(video(), f.path, fs::copy_options::overwrite_existing);
    const std::string fp = "fp" + std::to_string(++files);
    const int64_t size = f.size ? f.size : static_cast<int64_t>(fs::file_size(f.path));
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, ?, 0)", fp, size);
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, ?, 0, 0)",
         inside(f.path, dl) ? dlSource : libSource, f.path, fp, size);
    return exec("INSERT INTO media(fp, rel_path, ident_state, passes_done, passes_total, created_at, updated_at) "
                "VALUES (?, ?, 'matched', ?, ?, ?, 0)",
                fp, fs::path(f.path).filename().string(), f.done, f.total, f.created);
  }
  // The copy is the media id that heads a group of parts, and 0 makes the file a copy of its own.
  // CD1 and CD2 both placed under the id of CD1, as parts 1 and 2, form one copy.
  void place(int64_t m, int64_t slot, int64_t copy = 0, int part = 1) {
    exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, ?)", m, slot, copy ? copy : m, part);
  }
  // Takes the id of a copy, which for a copy in parts is the media id of its first part.
  void plays(int64_t slot, int64_t copy) { exec("UPDATE slots SET copy = ? WHERE id = ?", copy, slot); }
  // A download of the folder dl/name and its grab.
  void torrent(const std::string& id, const std::string& name, const std::string& state, int64_t work,
               const std::string& reason = "upgrade", const std::string& grabState = "done", int64_t added = 1000) {
    // The name is also the folder in dl, which is how torrentOf finds the download from a file.
    // The torrent's own time stays 0; the cases on age work with the grab's time.
    exec("INSERT INTO torrents(id, name, path, state, added_at) VALUES (?, ?, ?, ?, 0)", id, name, dl, state);
    exec("INSERT INTO grabs(torrent_id, work_id, reason, title, state, added_at) VALUES (?, ?, ?, 'x', ?, ?)", id, work,
         reason, grabState, added);
  }
  bool inLibrary(int64_t m) { return number("SELECT COUNT(*) FROM media WHERE id = ?", m) == 1; }

  // The usual scene: an old copy in the library folder, the upgrade in the download's folder.
  struct Scene {
    Title f;
    int64_t old = 0, got = 0;
    std::string oldPath, newPath;
  };
  // The id serves as torrent id, folder name and part of the old file's name, so several scenes
  // can live in one database. As built, the old copy is replaceable; a test changes one row to
  // find out what that row decides.
  Scene upgrade(const std::string& id, const std::string& torrentState = "done") {
    Scene s;
    s.f = film();
    s.oldPath = lib + "/old" + id + ".mkv";
    s.newPath = dl + "/" + id + "/Film.2160p.mkv";
    s.old = media({.path = s.oldPath});
    s.got = media({.path = s.newPath, .created = 2000});
    place(s.old, s.f.slot);
    place(s.got, s.f.slot);
    plays(s.f.slot, s.got);
    torrent(id, id, torrentState, s.f.work);
    return s;
  }
};

// The first case is the plain upgrade and each later one alters a single row of it. The cases
// share one database and replaceable() counts over all of it, so a kept copy must also stay out of
// the count in the cases that follow.
TEST_F(Replace, WhichOlderCopiesAreSpares) {
  struct Case {
    const char* name;
    std::function<std::pair<Scene, bool>(Replace&)> build;  // the scene, whether the old copy goes
  } cases[] = {
      {"a finished upgrade", [](Replace& r) { return std::pair{r.upgrade("a0000000000000001"), true}; }},
      {"the administrator chose the slot's copy",
       [](Replace& r) {
         auto s = r.upgrade("a0000000000000002");
         r.exec("UPDATE slots SET chosen = 1 WHERE id = ?", s.f.slot);
         return std::pair{s, false};
       }},
      {"an upgrade whose last pass is not done",
       [](Replace& r) {
         auto s = r.upgrade("a0000000000000003");
         // One pass of two is done, so the new copy plays already but is not finished, and the old
         // one has to wait.
         r.exec("UPDATE media SET passes_done = 1, passes_total = 2 WHERE id = ?", s.got);
         return std::pair{s, false};
       }},
      {"a grab for a new title, not an upgrade",
       [](Replace& r) {
         auto s = r.upgrade("a0000000000000004");
         r.exec("UPDATE grabs SET reason = 'new' WHERE torrent_id = 'a0000000000000004'");
         return std::pair{s, false};
       }},
      {"an upgrade grab not done",
       [](Replace& r) {
         auto s = r.upgrade("a0000000000000005");
         r.exec("UPDATE grabs SET state = 'review' WHERE torrent_id = 'a0000000000000005'");
         return std::pair{s, false};
       }},
      {"a file dropped into a source, from no download",
       [](Replace& r) {
         auto s = r.upgrade("a0000000000000006");
         // With the torrent renamed its folder becomes dl/elsewhere, which does not hold the new
         // file. The grab is still done, but nothing leads from the file to it.
         r.exec("UPDATE torrents SET name = 'elsewhere' WHERE id = 'a0000000000000006'");
         return std::pair{s, false};
       }},
      {"an old copy created after the grab",
       [](Replace& r) {
         auto s = r.upgrade("a0000000000000007");
         // One past the grab's time of 1000: a copy that came later is not what the grab set out
         // to upgrade. The next case has exactly 1000 and goes, so the limit itself is included.
         r.exec("UPDATE media SET created_at = 1001 WHERE id = ?", s.old);
         return std::pair{s, false};
       }},
      {"an old copy created when the grab was added",
       [](Replace& r) {
         auto s = r.upgrade("a0000000000000008");
         r.exec("UPDATE media SET created_at = 1000 WHERE id = ?", s.old);
         return std::pair{s, true};
       }},
      {"an old copy without an encoded pass",
       [](Replace& r) {
         auto s = r.upgrade("a0000000000000009");
         r.exec("UPDATE media SET passes_done = 0 WHERE id = ?", s.old);
         return std::pair{s, false};
       }},
  };
  for (const auto& c : cases) {
    auto [s, goes] = c.build(*this);
    // Asked before the removal, so the count and the removal are checked against the same state
    // and must agree.
    EXPECT_EQ(server::replaceable(app()).copies > 0, goes) << c.name;
    // Names the one slot to look at; the empty list the other tests pass does not limit the work
    // to named slots.
    server::replaceUpgraded(app(), {s.f.slot});
    EXPECT_EQ(inLibrary(s.old), !goes) << c.name;
    EXPECT_TRUE(inLibrary(s.got)) << c.name;
    EXPECT_EQ(number("SELECT copy FROM slots WHERE id = ?", s.f.slot), s.got) << c.name;
  }
}

TEST_F(Replace, WithTheSettingOffNothingGoesButTheSparesAreCounted) {
  setReplace(false);
  auto s = upgrade("b0000000000000001");
  server::replaceUpgraded(app(), {});
  EXPECT_TRUE(inLibrary(s.old));
  auto r = server::replaceable(app());
  // Counting does not depend on the setting, so what turning it on would free can be told
  // beforehand.
  EXPECT_EQ(r.copies, 1);
  EXPECT_EQ(r.bytes, static_cast<int64_t>(fs::file_size(s.oldPath)));
  EXPECT_TRUE(log.with("replaces the copies it upgraded").empty());
}

// Two rules in one run: a file is kept while another slot still needs it, and a copy made of
// several files goes as a whole.
TEST_F(Replace, ADoubleEpisodeTheUpgradeDoesNotServeIsKeptAndTwoPartsGoTogether) {
  Title series;
  series.work = exec("INSERT INTO works(kind, created_at, updated_at) VALUES ('series', 0, 0)");
  auto c = server::newCut(*app().db, series.work, "tmdb", true, "");
  series.cut = c->cut;
  series.version = c->version;
  const int64_t e1 = episodeSlot(series, 1), e2 = episodeSlot(series, 2);
  // The old double episode plays on both; the upgrade holds episode 1 alone.
  const int64_t dbl = media({.path = lib + "/Show.S01E01E02.mkv"});
  place(dbl, e1);
  place(dbl, e2);
  const int64_t got = media({.path = dl + "/c1/Show.S01E01.2160p.mkv", .created = 2000});
  place(got, e1);
  plays(e1, got);
  // Episode 2 still plays the double file, so removing it for the sake of episode 1 would leave
  // episode 2 without a copy.
  plays(e2, dbl);
  torrent("c000000000000001", "c1", "done", series.work);
  EXPECT_TRUE(server::spares(app(), e1, got).empty());

  // A film whose old copy is two files, CD1 and CD2.
  Title f = film();
  // The sizes are only recorded ones, the files being copies of the tiny video; they make the
  // freed amount in the log predictable.
  const int64_t cd1 = media({.path = lib + "/Film.CD1.avi", .size = 2'000'000'000});
  const int64_t cd2 = media({.path = lib + "/Film.CD2.avi", .size = 500'000'000});
  place(cd1, f.slot, cd1, 1);
  place(cd2, f.slot, cd1, 2);
  const int64_t whole = media({.path = dl + "/c2/Film.2160p.mkv", .created = 2000});
  place(whole, f.slot);
  plays(f.slot, whole);
  torrent("c000000000000002", "c2", "done", f.work);
  auto parts = server::spares(app(), f.slot, whole);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].id, cd1);
  EXPECT_EQ(parts[1].id, cd2);
  EXPECT_EQ(parts[0].size, 2'000'000'000);
  EXPECT_TRUE(parts[0].torrent.empty()) << "in no download";

  server::replaceUpgraded(app(), {});
  EXPECT_TRUE(inLibrary(dbl));
  EXPECT_FALSE(inLibrary(cd1));
  EXPECT_FALSE(inLibrary(cd2));
  auto lines = log.with("replaces the copies it upgraded");
  // One line stands for the slot, not one for each file. The two recorded sizes add up to
  // 2,500,000,000 bytes, shown as 2.5 GB in decimal units.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("info tracking "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("(2.5 GB freed)"), std::string::npos) << lines[0];
}

TEST_F(Replace, ASpareStillSharedLeavesTheLibraryAndItsFileGoesWhenTheSharingEnds) {
  Title f = film();
  // The old copy came from a download that still shares it; another file of that download is
  // no library file.
  const std::string oldPath = dl + "/d1/Film.1080p.mkv";
  const int64_t old = media({.path = oldPath});
  // This file gets no rows, so it can disappear only if the folder is deleted whole.
  fs::copy_file(video(), dl + "/d1/Film.nfo.mkv");
  // Inserted directly because torrent() would add a grab as well, and this download is here only
  // as the holder of the old copy.
  exec("INSERT INTO torrents(id, name, path, state, added_at) VALUES ('d000000000000001', 'd1', ?, 'seeding', 0)", dl);
  const int64_t got = media({.path = dl + "/d2/Film.2160p.mkv", .created = 2000});
  place(old, f.slot);
  place(got, f.slot);
  plays(f.slot, got);
  torrent("d000000000000002", "d2", "done", f.work);
  auto sp = server::spares(app(), f.slot, got);
  ASSERT_EQ(sp.size(), 1u);
  EXPECT_EQ(sp[0].torrent, "d000000000000001");
  EXPECT_EQ(sp[0].root, dl + "/d1");

  server::replaceUpgraded(app(), {});
  EXPECT_FALSE(inLibrary(old)) << "out of the library at once";
  EXPECT_TRUE(fs::exists(oldPath)) << "its file still shared";
  // The discard row is what remembers the file once its media is gone; discardShared() works from
  // it later.
  EXPECT_EQ(number("SELECT COUNT(*) FROM torrent_discards WHERE torrent_id = 'd000000000000001' AND path = ?", oldPath),
            1);
  auto lines = log.with("replaces the copies it upgraded");
  ASSERT_EQ(lines.size(), 1u);
  // Nothing is counted as freed, since the bytes stay on disk until the sharing ends.
  EXPECT_NE(lines[0].find("(0 B freed, the files still shared deleted when their sharing ends)"), std::string::npos)
      << lines[0];

  // The sharing ends: nothing of the library lives in the folder any more, so it goes whole.
  exec("UPDATE torrents SET state = 'done' WHERE id = 'd000000000000001'");
  server::discardShared(app(), "d000000000000001");
  EXPECT_FALSE(fs::exists(dl + "/d1"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM torrent_discards"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM source_paths WHERE path = ?", oldPath), 0);
  EXPECT_EQ(log.with("d1 deleted with its files: its copies were replaced").size(), 1u);
  // A second call has to be harmless, with the folder, its paths and the discard already gone.
  server::discardShared(app(), "d000000000000001");  // nothing recorded any more
}

// The counterpart of the test before: a single library file in the download's folder rules out
// deleting it whole.
TEST_F(Replace, WhenTheFolderHoldsALibraryFileOnlyTheRecordedFilesGo) {
  Title f = film();
  Title other = film();
  const std::string oldPath = dl + "/e1/Film.1080p.mkv";
  const int64_t old = media({.path = oldPath});
  const int64_t kept = media({.path = dl + "/e1/Other.mkv"});  // another title's copy
  place(kept, other.slot);
  // Gives the folder a media that is still in the library and lies nowhere else, just what
  // onlyUnder reports.
  plays(other.slot, kept);
  exec("INSERT INTO torrents(id, name, path, state, added_at) VALUES ('e000000000000001', 'e1', ?, 'seeding', 0)", dl);
  const int64_t got = media({.path = dl + "/e2/Film.2160p.mkv", .created = 2000});
  place(old, f.slot);
  place(got, f.slot);
  plays(f.slot, got);
  torrent("e000000000000002", "e2", "done", f.work);
  server::replaceUpgraded(app(), {});
  ASSERT_FALSE(inLibrary(old));

  // The torrent's row still says seeding here. The caller decides when the sharing has ended, and
  // the call works from the recorded paths.
  server::discardShared(app(), "e000000000000001");
  EXPECT_FALSE(fs::exists(oldPath));
  EXPECT_TRUE(fs::exists(dl + "/e1/Other.mkv"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM source_paths WHERE path = ?", oldPath), 0);
  EXPECT_TRUE(inLibrary(kept));
}

TEST_F(Replace, AFailedRemovalWithdrawsItsDiscardsAndNoRecordedFileALibraryMediaUsesIsDeleted) {
  Title f = film();
  const std::string oldPath = dl + "/g1/Film.1080p.mkv";
  const int64_t old = media({.path = oldPath});
  exec("INSERT INTO torrents(id, name, path, state, added_at) VALUES ('f000000000000001', 'g1', ?, 'seeding', 0)", dl);
  const int64_t got = media({.path = dl + "/g2/Film.2160p.mkv", .created = 2000});
  place(old, f.slot);
  place(got, f.slot);
  plays(f.slot, got);
  torrent("f000000000000002", "g2", "done", f.work);
  // The removal fails once the discards are recorded: its rows refuse to go.
  exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON media WHEN OLD.id = " + std::to_string(old) +
       " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  // The trigger makes deleting the old media fail with an error. Its discard was recorded first,
  // so it has to be taken back, or the end of the sharing would delete the file of a copy that is
  // still in the library.
  server::replaceUpgraded(app(), {});
  EXPECT_TRUE(inLibrary(old));
  EXPECT_EQ(log.with("its spare copies could not be removed").size(), 1u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM torrent_discards"), 0) << "withdrawn";

  // Even a discard left behind never deletes a file a library copy uses.
  exec("INSERT INTO torrent_discards(torrent_id, path) VALUES ('f000000000000001', ?)", oldPath);
  // Makes sure some media uses the file's content. The old one survived the refused removal, so
  // the NOT EXISTS normally leaves nothing to insert.
  exec("INSERT INTO media(fp, rel_path, created_at, updated_at) SELECT fp, 'x', 0, 0 FROM source_paths WHERE path = ? "
       "AND NOT EXISTS (SELECT 1 FROM media m WHERE m.fp = source_paths.fp)",
       oldPath);
  exec("UPDATE torrents SET state = 'done' WHERE id = 'f000000000000001'");
  server::discardShared(app(), "f000000000000001");
  EXPECT_TRUE(fs::exists(oldPath)) << "the sharing ended, the file stays";
  EXPECT_TRUE(inLibrary(old));
  // The path row must stay along with the file, or the library copy would no longer lead to it.
  EXPECT_EQ(number("SELECT COUNT(*) FROM source_paths WHERE path = ?", oldPath), 1);
}

// Whether a file is still shared may change between finding the spares and getting the lock, so
// the answer that counts is the one read under the lock.
TEST_F(Replace, TheStateIsReadAgainUnderTheTorrentsLock) {
  auto& s = server::replaceSeams(app());
  Title f = film();
  const int64_t old = media({.path = dl + "/h1/Film.1080p.mkv"});
  exec("INSERT INTO torrents(id, name, path, state, added_at) VALUES ('h000000000000001', 'h1', ?, 'seeding', 0)", dl);
  const int64_t got = media({.path = dl + "/h2/Film.2160p.mkv", .created = 2000});
  place(old, f.slot);
  place(got, f.slot);
  plays(f.slot, got);
  torrent("h000000000000002", "h2", "done", f.work);
  // The download ends its sharing just before the lock is given: its file counts as deleted.
  auto locked = s.torrentsLocked;
  bool heldWhileRecording = false;
  // Changes the torrent first and only then takes the lock through the fixture's own seam, kept as
  // a copy so that this wrapper does not call itself. The step is wrapped to note lockHeld at the
  // moment it runs.
  s.torrentsLocked = [&](server::App& a, const std::function<void()>& step) {
    exec("UPDATE torrents SET state = 'done' WHERE id = 'h000000000000001'");
    locked(a, [&] {
      heldWhileRecording = lockHeld;
      step();
    });
  };
  server::replaceUpgraded(app(), {});
  EXPECT_TRUE(heldWhileRecording);
  EXPECT_FALSE(lockHeld) << "given back before the removal";
  EXPECT_FALSE(inLibrary(old));
  // With the sharing over there is nothing to put off, so no discard is recorded and the log line
  // does not mention shared files.
  EXPECT_EQ(number("SELECT COUNT(*) FROM torrent_discards"), 0);
  auto lines = log.with("replaces the copies it upgraded");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("still shared"), std::string::npos) << lines[0];
}

TEST_F(Replace, WithTheTorrentSideItselfTheFolderGoesWhenItsSharingEndsOrItIsRemoved) {
  server::replaceSeams(app()) = real;
  ASSERT_TRUE(db::setSetting(*app().db, "torrents", base::Json{{"folders", {dl}}}));
  // Two films whose old copies two seeding downloads still share; their upgrades came done.
  struct Pair {
    std::string seeder;
    int64_t old = 0;
    std::string oldPath;
  };
  std::vector<Pair> pairs;
  // Each round builds a film of its own, with the old copy in folder k1 or k2 and the upgrade in
  // u1 or u2, so the two ways of ending a sharing can be tried apart.
  for (const std::string n : {"1", "2"}) {
    Title f = film();
    Pair p{"k00000000000000" + n, 0, dl + "/k" + n + "/Film.1080p.mkv"};
    p.old = media({.path = p.oldPath});
    exec("INSERT INTO torrents(id, name, path, state, added_at) VALUES (?, ?, ?, 'seeding', 0)", p.seeder, "k" + n, dl);
    const int64_t got = media({.path = dl + "/u" + n + "/Film.2160p.mkv", .created = 2000});
    place(p.old, f.slot);
    place(got, f.slot);
    plays(f.slot, got);
    torrent("u00000000000000" + n, "u" + n, "done", f.work);
    pairs.push_back(p);
  }
  server::replaceUpgraded(app(), {});
  for (const Pair& p : pairs) {
    EXPECT_FALSE(inLibrary(p.old)) << p.seeder;
    EXPECT_TRUE(fs::exists(p.oldPath)) << p.seeder;
  }
  // The first one's sharing ends as the torrent side ends it; the second is removed.
  server::setTorrent(app(), pairs[0].seeder, "done", "");
  EXPECT_FALSE(fs::exists(dl + "/k1")) << "nothing of the library lived there";
  EXPECT_EQ(number("SELECT COUNT(*) FROM source_paths WHERE path = ?", pairs[0].oldPath), 0);
  // Removing the torrent must also settle its discards, since no later end of sharing would do it.
  ASSERT_TRUE(server::removeTorrent(app(), pairs[1].seeder));
  EXPECT_FALSE(fs::exists(pairs[1].oldPath));
  EXPECT_EQ(number("SELECT COUNT(*) FROM torrents WHERE id = ?", pairs[1].seeder), 0);
  // Covers both downloads: neither way may leave a recorded discard behind.
  EXPECT_EQ(number("SELECT COUNT(*) FROM torrent_discards"), 0);
}

}  // namespace
