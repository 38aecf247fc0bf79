// A torrent's file list judged for its grab against a real database, through the seams the
// torrent side calls: the refusals (another episode, an archive, names with control
// characters), a short pack left to be placed by hand, the files of some episodes of a
// season, and what a torrent's outcome does to its grabs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/read.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/seams.h"
#include "server/library/titles.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using server::GrabFile;

// Judges file lists for torrent "t1" and checks what that does to its grabs in the database. A
// test inserts grabs, calls judge() with names and sizes, then reads back state, detail, hand and
// the blocklist. An error refuses the torrent, an empty list means download every file, and any
// other list names the files wanted. Only grabs in state "downloading" take part, so tests use
// other states, and torrent "t2", to show what must stay untouched.
constexpr int64_t kGB = int64_t{1} << 30;
constexpr int64_t kMB = int64_t{1} << 20;

// A series with seasons 1 and 2 of 10 aired episodes each in its TMDB cut, and a torrent.
class Files : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"files"};
  // Refers into t, so it has to be declared after it.
  server::App& app = *t.app;
  int64_t series = 0;

  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app.db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  std::string text(std::string_view sql, int64_t arg) {
    std::string s;
    auto r = app.db->queryRow(sql, arg).scan(s);
    return r ? s : "<none>";
  }
  int64_t count(std::string_view sql) {
    int64_t n = 0;
    (void)app.db->queryRow(sql).scan(n);
    return n;
  }

  void SetUp() override {
    series = exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, created_at, updated_at) "
                  "VALUES ('series', 77, 'Harbour Lights', 'en', 0, 0)");
    auto cut = server::newCut(*app.db, series, "tmdb", true, "");
    ASSERT_TRUE(cut.has_value());
    for (int s = 1; s <= 2; ++s) {
      const int64_t season = exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                                  "VALUES ('season', ?, ?, ?, 0, 0)",
                                  series, cut->cut, s);
      // Ten episodes a season make absolute numbers easy to follow: S02E05 is 10 + 5 = 15. All
      // aired in 2001, so a whole season is expected to bring ten files.
      for (int e = 1; e <= 10; ++e)
        exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, air_date, runtime, created_at, "
             "updated_at) VALUES ('episode', ?, ?, ?, ?, ?, '2001-01-01', 40, 0, 0)",
             season, cut->cut, s, e, s * 100 + e);
    }
    // Both torrents exist up front; "t2" serves only as the bystander in the outcome test.
    exec("INSERT INTO torrents(id, added_at) VALUES ('t1', 0), ('t2', 0)");
  }
  // The episodes are a JSON list as text: "[3,4]" for some of the season, "[]" for all of it. An
  // empty numbering leaves the default.
  int64_t grab(int season, const std::string& episodes, const std::string& state = "downloading",
               const std::string& numbering = "", const std::string& torrent = "t1") {
    // Gives each grab its own guid and infohash, such as g1 and h1, so an earlier grab's blocklist
    // entries are not taken for a later one's.
    const std::string k = std::to_string(++n);
    return exec("INSERT INTO grabs(torrent_id, work_id, season, episodes, reason, title, guid, infohash, state, "
                "numbering, added_at) VALUES (?, ?, ?, ?, 'missing', 'Harbour.Lights.1080p', ?, ?, ?, ?, 0)",
                torrent, series, season, episodes, "g" + k, "h" + k, state, numbering);
  }
  base::Result<std::vector<std::string>> judge(const std::vector<GrabFile>& files) {
    auto& seam = server::acqSeams(app).grabFiles;
    EXPECT_TRUE(seam) << "the acquisitions fill the torrent side's seam";
    return seam(app, "t1", files);
  }
  // True only when both keys of the grab, guid and infohash, are on the blocklist; one alone gives
  // a count of 1 and so false.
  bool blocked(int64_t id) {
    return count(fmt::format("SELECT COUNT(*) FROM release_blocklist WHERE key IN "
                             "(SELECT guid FROM grabs WHERE id = {0} UNION SELECT infohash FROM grabs WHERE id = {0})",
                             id)) == 2;
  }
  int n = 0;
};

TEST_F(Files, RefusesWhatTheReleaseDidNotPromise) {
  struct Case {
    std::string what;
    int season;
    std::string episodes;
    std::vector<GrabFile> files;
    std::string state, detail;  // afterwards
    std::optional<std::string> error;
  };
  // File 17 is right for S02E07, as 10 + 7 = 17, and wrong for S02E05. The sample is as large as a
  // real video, so its name decides, not its size. In the control character case the newline and
  // the escape each become one U+FFFD, written here as its three UTF-8 bytes. The detail is a code
  // with its values; the error is the sentence for it.
  const std::vector<Case> cases = {
      // Season 1 has 10 episodes: S02E05 is the 15th, the file the 17th.
      {"absolute 17 for S02E05", 2, "[5]", {{"Harbour Lights - 17.mkv", 2 * kGB}}, "rejected",
       "grab_file_episode:17:15", "it brings episode 17, not 15"},
      {"absolute 17 for S02E07", 2, "[7]", {{"Harbour Lights - 17.mkv", 2 * kGB}}, "downloading", "", std::nullopt},
      {"the episode asked", 2, "[5]", {{"Harbour.Lights.S02E05.mkv", 2 * kGB}}, "downloading", "", std::nullopt},
      {"a program after the video", 2, "[5]", {{"Harbour.Lights.S02E05.mkv", 2 * kGB}, {"setup.exe", kMB}}, "rejected",
       "grab_archive:setup.exe", "it brings setup.exe: an archive or a program, not a video"},
      // A name from the torrent's metadata: its newline and escape never reach the detail or the log.
      {"a control character in a name", 1, "[2]", {{"Harbour.Lights.S01E02.mkv", 2 * kGB}, {"x\n\x1b[31m.r01", kMB}},
       "rejected", "grab_archive:x\xEF\xBF\xBD\xEF\xBF\xBD[31m.r01",
       "it brings x\xEF\xBF\xBD\xEF\xBF\xBD[31m.r01: an archive or a program, not a video"},
      {"only a sample", 1, "[2]", {{"sample.mkv", 2 * kGB}}, "rejected", "no_video", "it brings no video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Leaves one grab for the torrent. The blocklist is not emptied, which does no harm because
    // the next grab has new keys.
    exec("DELETE FROM grabs");
    const int64_t id = grab(c.season, c.episodes);
    auto r = judge(c.files);
    // A case without an expected error must succeed, and one with an error must fail.
    ASSERT_EQ(r.has_value(), !c.error);
    if (c.error) EXPECT_EQ(r.error().message(), *c.error);
    else EXPECT_TRUE(r->empty()) << "every file";
    EXPECT_EQ(text("SELECT state FROM grabs WHERE id = ?", id), c.state);
    EXPECT_EQ(text("SELECT COALESCE(detail, '') FROM grabs WHERE id = ?", id), c.detail);
    // A refusal also blocks the release; an accepted list blocks nothing.
    EXPECT_EQ(blocked(id), c.state == "rejected");
  }
}

TEST_F(Files, AShortPackDownloadsWholeToBePlacedByHand) {
  const int64_t id = grab(2, "[]");
  std::vector<GrabFile> files;
  // Eight files for ten episodes: the grab keeps downloading and hand records found and expected
  // as pack_short:8:10. A short pack is no refusal, so nothing is blocked.
  for (int e = 1; e <= 8; ++e) files.push_back({fmt::format("Harbour.Lights.S02E{:02}.mkv", e), kGB});
  auto r = judge(files);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(text("SELECT state || ' ' || hand FROM grabs WHERE id = ?", id), "downloading pack_short:8:10");
  EXPECT_FALSE(blocked(id));
  // Nine of ten are enough.
  exec("UPDATE grabs SET hand = '' WHERE id = ?", id);
  // The list keeps the first eight files and now has nine. As hand was emptied before, an empty
  // value afterwards shows that this call set none.
  files.push_back({"Harbour.Lights.S02E09.mkv", kGB});
  ASSERT_TRUE(judge(files).has_value());
  EXPECT_EQ(text("SELECT hand FROM grabs WHERE id = ?", id), "");
}

TEST_F(Files, NoGrabDownloadingDownloadsEverythingAndWritesNothing) {
  // A lone setup.exe would get a downloading grab refused. Here the grab is already "checking", so
  // the list passes without being judged.
  const int64_t id = grab(2, "[5]", "checking");
  auto r = judge({{"setup.exe", kGB}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(text("SELECT state FROM grabs WHERE id = ?", id), "checking");
  EXPECT_EQ(count("SELECT COUNT(*) FROM release_blocklist"), 0);
}

TEST_F(Files, SomeEpisodesOfASeasonTakeTheirFilesAndSubtitles) {
  grab(1, "[3,4]");
  std::vector<GrabFile> perFolder;
  for (int e = 1; e <= 6; ++e) {
    const std::string name = fmt::format("Harbour.Lights.S01E{:02}", e);
    // The folder is named after its episode, so everything in it goes with the video, even
    // info.nfo, whose own name says nothing.
    perFolder.push_back({name + "/" + name + ".mkv", kGB});
    perFolder.push_back({name + "/" + name + ".en.srt", 40000});
    perFolder.push_back({name + "/info.nfo", 900});
  }
  perFolder.push_back({"Harbour.Lights.S01E03.de.srt", 40000});  // beside, named after a wanted video
  perFolder.push_back({"Harbour.Lights.S01E05.de.srt", 40000});
  auto r = judge(perFolder);
  ASSERT_TRUE(r.has_value());
  // Seven of twenty files: three from each wanted folder and the subtitle beside them, in the
  // order of the torrent's list. The loose subtitle of episode 5 stays out.
  EXPECT_EQ(*r, (std::vector<std::string>{"Harbour.Lights.S01E03/Harbour.Lights.S01E03.mkv",
                                          "Harbour.Lights.S01E03/Harbour.Lights.S01E03.en.srt",
                                          "Harbour.Lights.S01E03/info.nfo",
                                          "Harbour.Lights.S01E04/Harbour.Lights.S01E04.mkv",
                                          "Harbour.Lights.S01E04/Harbour.Lights.S01E04.en.srt",
                                          "Harbour.Lights.S01E04/info.nfo",
                                          "Harbour.Lights.S01E03.de.srt"}));

  // One folder of the whole season: only the wanted videos and what is named after them; a
  // range file covering a wanted episode is wanted.
  auto flat = judge({{"Season 1/Harbour.Lights.S01E01.mkv", kGB},
                     {"Season 1/Harbour.Lights.S01E02E03.mkv", kGB},
                     {"Season 1/Harbour.Lights.S01E02E03.en.srt", 1000},
                     {"Season 1/Harbour.Lights.S01E04.mkv", kGB},
                     {"Season 1/Harbour.Lights.S01E05.mkv", kGB},
                     {"Season 1/Harbour.Lights.S01E05.en.srt", 1000},
                     {"Season 1/cover.jpg", 1000}});
  ASSERT_TRUE(flat.has_value());
  // S01E02E03 is taken for episode 3 although nobody asked for 2, and its subtitle follows it. The
  // shared folder does not bring cover.jpg along, unlike the folders of single episodes above.
  EXPECT_EQ(*flat, (std::vector<std::string>{"Season 1/Harbour.Lights.S01E02E03.mkv",
                                             "Season 1/Harbour.Lights.S01E02E03.en.srt",
                                             "Season 1/Harbour.Lights.S01E04.mkv"}));

  // Only the two wanted videos: every file.
  auto two = judge({{"Harbour.Lights.S01E03.mkv", kGB}, {"Harbour.Lights.S01E04.mkv", kGB}, {"x.nfo", 10}});
  ASSERT_TRUE(two.has_value());
  // With no unwanted video there is nothing to leave out, so x.nfo comes too and the answer is the
  // empty list, not three names.
  EXPECT_TRUE(two->empty());
}

TEST_F(Files, AbsoluteNumberingWantsTheAbsoluteNumbers) {
  grab(2, "[2]", "downloading", "absolute");  // the 12th episode
  // S02E02 is 10 + 2 = 12. Files 11 and 13 are its neighbours S02E01 and S02E03, so reading the
  // numbers one off would pick the wrong file.
  auto r = judge({{"Harbour Lights - 11.mkv", kGB}, {"Harbour Lights - 12.mkv", kGB}, {"Harbour Lights - 13.mkv", kGB}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::vector<std::string>{"Harbour Lights - 12.mkv"});
}

TEST_F(Files, ATorrentsOutcomeMovesOnlyItsDownloadingGrabs) {
  struct Case {
    std::string outcome, detail;
    std::string state, shown;  // of the downloading grab afterwards
    bool blocked;
  };
  // A dead torrent gets the fixed code torrent_dead in place of the text passed in; the other
  // failures show their text as it is. Failing does not always block: "disk full" leaves the
  // release free to be grabbed again. An outcome such as "paused" changes nothing.
  const std::vector<Case> cases = {
      {"dead", "no source gave its metadata in a week", "failed", "torrent_dead", true},
      {"moved", "", "checking", "", false},
      {"failed", "disk full", "failed", "disk full", false},
      {"removed", "removed by the administrator", "failed", "removed by the administrator", true},
      {"paused", "", "downloading", "", false},
  };
  auto& told = server::acqSeams(app).grabTorrentState;
  ASSERT_TRUE(told);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    exec("DELETE FROM grabs");
    // The last check counts the whole blocklist, so each case has to start with an empty one.
    exec("DELETE FROM release_blocklist");
    const int64_t mine = grab(2, "[5]");
    // Same torrent but no longer downloading; the next grab is downloading but on another torrent.
    // Neither may move.
    const int64_t review = grab(2, "[6]", "review");
    const int64_t other = grab(2, "[7]", "downloading", "", "t2");
    told(app, "t1", c.outcome, c.detail);
    EXPECT_EQ(text("SELECT state || '|' || COALESCE(detail, '') FROM grabs WHERE id = ?", mine),
              c.state + "|" + c.shown);
    EXPECT_EQ(blocked(mine), c.blocked);
    EXPECT_EQ(text("SELECT state FROM grabs WHERE id = ?", review), "review");
    EXPECT_EQ(text("SELECT state FROM grabs WHERE id = ?", other), "downloading");
    // Two entries are the guid and infohash of the one failed grab, so neither bystander was
    // blocked with it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM release_blocklist"), c.blocked ? 2 : 0);
  }
}

}  // namespace
