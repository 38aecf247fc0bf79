// A wanted film stops being wanted once a copy of it plays, from any source, through the
// library's change hook on a real database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <filesystem>

#include "db/db.h"
#include "db/read.h"
#include "grab_kit.h"
#include "server/acquire/detail/fit.h"
#include "server/acquire/detail/settle.h"
#include "server/ident/identify.h"
#include "server/pipeline/media.h"
#include "server/library/hooks.h"
#include "server/library/titles.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;

// Each test gets its own temporary app with a real database, so rows of one test never reach
// another. The tests write their rows by plain SQL, fire the hook and read the rows back.
class Settle : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"settle"};
  // A reference into t, so t must stay declared above it: members are set up in the order they are
  // declared.
  server::App& app = *t.app;

  // A failed statement fails the test but does not stop it: the caller gets 0 as the id and goes
  // on.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app.db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // n starts at 0 and the result of the scan is dropped, so a query that gives no row reads as 0.
  int64_t count(const std::string& sql) {
    int64_t n = 0;
    (void)app.db->queryRow(sql).scan(n);
    return n;
  }
  // A title with its TMDB cut, wanted or not, with two search rows; a copy in its slot when asked.
  int64_t title(const std::string& kind, const std::string& name, bool wanted, bool copy) {
    const int64_t id = exec("INSERT INTO works(kind, original_title, wanted, created_at, updated_at) VALUES (?, ?, ?, 0, 0)",
                            kind, name, wanted ? 1 : 0);
    // The cut comes with a version: the rows below need both, the cut to find or add the episode
    // and the version to make the slot.
    auto cut = server::newCut(*app.db, id, "tmdb", true, "");
    EXPECT_TRUE(cut.has_value());
    // ?1 binds the one id in both rows. The keys are -1/-1 and 1/-1, so a title starts with two
    // searches, and the test can tell all dropped (0) from all kept (2).
    exec("INSERT INTO tracking_searches(work_id, season, episode, tries, last_at, next_at) VALUES "
         "(?1, -1, -1, 1, 0, 0), (?1, 1, -1, 1, 0, 0)",
         id);
    if (!copy) return id;
    int64_t episode = 0;
    // A film's episode row is looked up by its cut, not inserted, so newCut must have made it for
    // a movie. A series has none yet and gets S01E01 under the same cut.
    if (kind == "movie") {
      (void)app.db->queryRow("SELECT id FROM works WHERE cut_id = ? AND kind = 'episode'", cut->cut).scan(episode);
    } else {
      episode = exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) "
                     "VALUES ('episode', ?, ?, 1, 1, 0, 0)",
                     id, cut->cut);
    }
    auto slot = server::ensureSlot(*app.db, cut->version, episode);
    EXPECT_TRUE(slot.has_value());
    // Built from the name, such as fpT0 or fpUntold, so titles of one test need different names to
    // keep their files apart.
    const std::string fp = "fp" + name;
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1000, 0)", fp);
    const int64_t media = exec("INSERT INTO media(fp, rel_path, created_at, updated_at) VALUES (?, 'a.mkv', 0, 0)", fp);
    // This is what gives the title its copy: until now the slot and the media row exist side by
    // side with no link between them.
    exec("UPDATE slots SET copy = ? WHERE id = ?", media, slot.value_or(0));
    return id;
  }
};

// All the titles are made first and told to the hook in a single call, so the cases also show that
// one list may mix films to settle with titles to leave alone.
TEST_F(Settle, AWantedFilmWithACopyIsNoLongerWanted) {
  struct Case {
    std::string what, kind;
    bool wanted, copy;
    bool wantedAfter;
  };
  // Only the first case changes. The series keeps its wanted flag although it has a copy, because
  // the rule is for films.
  const std::vector<Case> cases = {
      {"wanted film with a copy", "movie", true, true, false},
      {"wanted film without a copy", "movie", true, false, true},
      {"film not wanted", "movie", false, true, false},
      {"a series", "series", true, true, true},
  };
  std::vector<int64_t> ids;
  for (size_t i = 0; i < cases.size(); ++i)
    ids.push_back(title(cases[i].kind, "T" + std::to_string(i), cases[i].wanted, cases[i].copy));
  const int64_t untold = title("movie", "Untold", true, true);  // not among the titles changed

  // Taken from the app as it was started, not set by the test. The assertion ends the test before
  // an unfilled hook could be called.
  auto& arrived = server::hooksOf(app).seams.filmsArrived;
  ASSERT_TRUE(arrived) << "the acquisitions fill the library's hook";
  arrived(app, ids);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(count("SELECT wanted FROM works WHERE id = " + std::to_string(ids[i])), cases[i].wantedAfter ? 1 : 0);
    // Searches go only when the flag goes from wanted to not wanted. The film that was not wanted
    // to begin with has a copy too, yet keeps its 2 rows.
    const bool dropped = cases[i].wanted && !cases[i].wantedAfter;
    EXPECT_EQ(count("SELECT COUNT(*) FROM tracking_searches WHERE work_id = " + std::to_string(ids[i])), dropped ? 0 : 2);
  }
  // This film is in the same state as the first case, wanted with a copy, but its id was not in
  // the list: the hook works from the ids it is given and does not look through the whole library.
  EXPECT_EQ(count("SELECT wanted FROM works WHERE id = " + std::to_string(untold)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracking_searches WHERE work_id = " + std::to_string(untold)), 2);
}

}  // namespace

// ---- Settling grabs ---------------------------------------------------------------------------

namespace {

using grabkit::GrabKit;

// Adds the search rows to the kit's grabs, files and slots: searches() writes them in a known
// state and searchKeys() reads them back as one string to compare.
class Grabs : public GrabKit {
 protected:
  // Each row starts with 3 tries and a next_at far ahead, so a row left alone reads x3 and one
  // made due again shows by its tries. The shift is done on int64_t because 1 << 40 does not fit
  // an int.
  void searches(int64_t work, std::vector<std::pair<int, int>> keys) {
    for (auto [s, e] : keys)
      exec("INSERT INTO tracking_searches(work_id, season, episode, tries, last_at, next_at) VALUES (?, ?, ?, 3, 0, ?)",
           work, s, e, int64_t{1} << 40);
  }
  // Gives season/episode x tries for each row, ordered by key and each followed by a space, such
  // as "-1/-1x3 1/6x3 ". No rows give an empty string.
  std::string searchKeys(int64_t work) {
    std::string out;
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT season, episode, tries FROM tracking_searches WHERE work_id = ? "
                                  "ORDER BY season, episode",
                                  work))
      out += std::to_string(r.int64(0)) + "/" + std::to_string(r.int64(1)) + "x" + std::to_string(r.int64(2)) + " ";
    return out;
  }
};

// A grab's file identified before its first encode pass stays "checking" until the pass ends;
// then it is "done", the film's searches gone.
TEST_F(Grabs, AFilmGrabIsDoneOnceItsFilePlays) {
  searches(film, {{-1, -1}});
  const int64_t g = grab(film, 0, "[]", "/d/tw", "Tidewater.2001.1080p.BluRay-GRP");
  // The file lies inside the grab's folder /d/tw.
  const int64_t m = media("/d/tw/tw.mkv", 150);
  place(m, filmSlot(film));
  auto& ident = server::identifyOf(app).seams;
  // Both hooks are checked although only the first is called here, as a file may end up on either
  // side.
  ASSERT_TRUE(ident.grabIdentified && ident.grabUnidentified);
  // The identification passes the state it wants for the grab, and the file's pass is not done
  // yet, so the grab must not go further than "checking".
  ident.grabIdentified(app, m, server::IdentGrab{g, "checking"});
  EXPECT_EQ(state(g), "checking");
  // The end of the pass is written by hand, the pass count and then the copy in the film's slot,
  // before the ready hook is called for the file.
  exec("UPDATE media SET passes_done = 1 WHERE id = ?", m);
  exec("UPDATE slots SET copy = ? WHERE id = ?", m, filmSlot(film));
  auto& ready = server::pipelineSeams(app).grabsReady;
  ASSERT_TRUE(ready);
  ready(app, m);
  EXPECT_EQ(state(g), "done");
  EXPECT_EQ(detail(g), "");
  EXPECT_EQ(searchKeys(film), "");
}

// The five rows cover each kind of key: the whole title, the season, the episode itself, a
// neighbour and another season.
TEST_F(Grabs, AnEpisodeDropsItsOwnAndItsSeasonsSearches) {
  searches(series, {{-1, -1}, {1, -1}, {1, 5}, {1, 6}, {2, -1}});
  const int64_t g = grab(series, 1, "[5]", "/d/e5", "Harbour.Lights.S01E05.1080p.WEB-DL-GRP");
  // The file has its pass done and is placed as the copy that plays, so a single call can take the
  // grab to "done" without waiting for the ready hook.
  const int64_t m = media("/d/e5/x.mkv", 60, "matched", 1);
  place(m, episodeSlot(1, 5), true);
  server::grabIdentified(app, m, row(g));
  EXPECT_EQ(state(g), "done");
  // 1/5 and 1/-1 are gone. The title's own row, episode 6 and season 2 stay, still with their 3
  // tries.
  EXPECT_EQ(searchKeys(series), "-1/-1x3 1/6x3 2/-1x3 ");
}

// A file no better than the copy playing there: its release blocked; the grab rejected unless
// another of its files plays or still waits (for identification, or placed for its pass).
TEST_F(Grabs, ACopyNotBetterThanTheOneThere) {
  // This copy holds the film's slot through all the cases; each round brings a new grab that fails
  // to beat it.
  const int64_t there = media("/lib/tw.mkv", 150, "matched", 1);
  place(there, filmSlot(film), true);
  struct Case {
    std::string what, sibling;  // the grab's other file: "", "pending", "unencoded", "plays", "in a bonus"
    std::string wantState;
  };
  // A sibling that plays keeps the grab at "checking" here: grabKept does not itself move it to
  // "done". One that plays in a bonus does not count, so that grab ends as if it were alone.
  const std::vector<Case> cases = {
      {"alone", "", "rejected"},
      {"another file waits for identification", "pending", "checking"},
      {"another file waits for its pass", "unencoded", "checking"},
      {"another file plays", "plays", "checking"},
      {"another file plays in a bonus", "in a bonus", "rejected"},
  };
  // The bonus is a work of its own under the series, with its own cut and an episode row found
  // through that cut, so a file can be placed in it like in any title.
  const int64_t bonus = exec("INSERT INTO works(kind, parent_id, original_title, created_at, updated_at) "
                             "VALUES ('bonus', ?, 'Making of', 0, 0)",
                             series);
  auto bonusCut = server::newCut(*app.db, bonus, "own", true, "");
  ASSERT_TRUE(bonusCut.has_value());
  int64_t bonusEpisode = 0;
  (void)app.db->queryRow("SELECT id FROM works WHERE cut_id = ? AND kind = 'episode'", bonusCut->cut)
      .scan(bonusEpisode);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder and a new release title for each round, so the files and the block of an
    // earlier round cannot count for this one.
    const std::string folder = "/d/" + std::to_string(++n);
    const int64_t g = grab(film, 0, "[]", folder, "Tidewater.2001.720p.WEB-GRP." + std::to_string(n));
    const int64_t m = media(folder + "/tw.mkv", 150, "matched", 1);
    // The file gets its place in the film's slot, but the slot's copy stays the one that was
    // there.
    ASSERT_TRUE(server::placeFile(*app.db, m, {server::Placement{m, filmSlot(film), 0}}).has_value());
    // The sibling lies in the same folder, which makes it the grab's other file. It is placed in
    // an episode or the bonus, so the film's slot is not touched.
    if (c.sibling == "pending") media(folder + "/b.mkv", 150, "pending");
    if (c.sibling == "unencoded") place(media(folder + "/b.mkv", 60, "matched", 0), episodeSlot(1, 1));
    if (c.sibling == "plays") place(media(folder + "/b.mkv", 60, "matched", 1), episodeSlot(1, 2), true);
    if (c.sibling == "in a bonus") place(media(folder + "/b.mkv", 60, "matched", 1), slot(bonusCut->version, bonusEpisode), true);
    server::grabKept(app, m, row(g));
    EXPECT_EQ(state(g), c.wantState);
    EXPECT_EQ(detail(g), c.wantState == "rejected" ? "not_better" : "");
    // The release is blocked in every case, also when the grab itself goes on for its other file.
    EXPECT_EQ(blocked(g), "it is not better than the copy");
  }
}

// All the grabs are set up first and settled by one sweep, so each case needs its own folder and
// must hold whatever the others do.
TEST_F(Grabs, TheSweepsRules) {
  namespace fs = std::filesystem;
  // Real directories, because the sweep tells a deleted folder from an unmounted disk by what is
  // there.
  const fs::path dl = t.dir / "dl";
  fs::create_directories(dl);
  struct File {
    std::string name, ident;
    bool elsewhere = false;
  };
  struct Case {
    std::string what, state;
    bool pack = false;
    std::string hand, detailBefore;
    std::vector<File> files;
    std::string disk;  // "there", "gone" (the parent there) or "unmounted" (the parent gone too)
    std::string wantState, wantDetail, wantHand, wantBlocked;
  };
  // The newline and the escape character each become U+FFFD and the rest, [31m included, stays. A
  // file name can so not break a line or colour a terminal when the detail is shown.
  const std::string bad = "bad\n\x1b[31mname.mkv", shown = "bad\uFFFD\uFFFD[31mname.mkv";
  // A missing folder fails the grab only when its parent is there; with the parent gone too, the
  // grab waits. The pack in review moves its detail grab_length:30:60 into hand as
  // pack_hand:grab_length:30:60 and goes back to "checking", and with hand set a file left over no
  // longer sends it to review.
  const std::vector<Case> cases = {
      {"its folder gone", "review", false, "", "", {}, "gone", "failed", "files_gone", "", ""},
      {"its disk not mounted", "review", false, "", "", {}, "unmounted", "review", "", "", ""},
      {"its files not scanned yet", "checking", false, "", "", {}, "there", "checking", "", "", ""},
      {"a file still pending", "review", false, "", "", {{"a.mkv", "pending"}, {"b.mkv", "failed"}}, "there", "review",
       "", "", ""},
      {"a pack in review for its numbering", "review", true, "", "grab_length:30:60", {{"a.mkv", "matched"}}, "there",
       "checking", "", "pack_hand:grab_length:30:60", "its files placed by hand"},
      {"a pack placed by hand, a file left", "checking", true, "pack_short:8:10", "", {{"a.mkv", "failed"}}, "there",
       "checking", "", "pack_short:8:10", ""},
      {"a file not identified", "checking", false, "", "", {{bad, "failed"}, {"b.mkv", "matched"}}, "there", "review",
       "grab_failed:" + shown, "", shown + ": not identified (see Identification)"},
      {"every file already in the library", "checking", false, "", "", {{"a.mkv", "matched", true}}, "there",
       "rejected", "same_file:Tidewater", "", "the library has its files already"},
      {"placed by the administrator", "review", false, "", "", {{"a.mkv", "manual"}}, "there", "done",
       "identified by the administrator", "", ""},
      {"a pack's files placed by hand", "checking", true, "pack_hand:grab_season:2:3", "", {{"a.mkv", "manual"}},
       "there", "done", "identified by the administrator", "pack_hand:grab_season:2:3", ""},
      {"identified, waiting for its pass", "checking", false, "", "", {{"a.mkv", "matched"}}, "there", "checking", "",
       "", ""},
  };
  searches(film, {{-1, -1}});
  std::vector<int64_t> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each case has its own parent p0, p1 and so on, as the parent's presence is part of what is
    // tested. "gone" makes the parent alone, "there" both, "unmounted" neither.
    const fs::path parent = dl / ("p" + std::to_string(i));
    const fs::path folder = parent / "Release";
    if (c.disk != "unmounted") fs::create_directories(parent);
    if (c.disk == "there") fs::create_directories(folder);
    const int64_t g = c.pack ? grab(series, 2, "[]", folder.string(), "Harbour.Lights.S02.1080p.WEB-DL-GRP", c.state)
                             : grab(film, 0, "[]", folder.string(), "Tidewater.2001.1080p.BluRay-GRP", c.state);
    // An empty detail is stored as NULL, while hand is stored as the empty string.
    exec("UPDATE grabs SET hand = ?, detail = NULLIF(?, '') WHERE id = ?", c.hand, c.detailBefore, g);
    for (const File& f : c.files) {
      const int64_t m = media((folder / f.name).string(), 100, f.ident);
      // Pending and failed files get no slot. All the packs use S02E01 and all the films the one
      // film slot.
      if (f.ident == "matched" || f.ident == "manual") place(m, c.pack ? episodeSlot(2, 1) : filmSlot(film));
      // The second path lies outside the grab's folder: that makes the file one the library has
      // already.
      if (f.elsewhere) alsoAt(m, "/lib/" + std::to_string(i) + ".mkv");
    }
    ids.push_back(g);
  }
  // Two neighbours whose names differ at an underscore: the gone one counts none of the
  // other's files.
  fs::create_directories(dl / "n");
  // In SQL's LIKE an underscore matches any one character, so Film_1 used unescaped as a pattern
  // would also match FilmX1 and its pending a.mkv, and this grab would look as if it still had a
  // file. The parent n exists, so the folder counts as gone and not as unmounted.
  const int64_t gone = grab(film, 0, "[]", (dl / "n" / "Film_1").string(), "Film_1", "checking");
  const int64_t near = grab(film, 0, "[]", (dl / "n" / "FilmX1").string(), "FilmX1", "checking");
  fs::create_directories(dl / "n" / "FilmX1");
  media((dl / "n" / "FilmX1" / "a.mkv").string(), 100, "pending");

  auto& settle = server::hooksOf(app).seams.grabsSettled;
  ASSERT_TRUE(settle);
  settle(app);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(state(ids[i]), c.wantState);
    // An empty wantDetail means "as before" when the state stays and "cleared" when it changes:
    // the pack that goes from review to "checking" must lose its grab_length:30:60.
    EXPECT_EQ(detail(ids[i]), c.wantDetail.empty() && c.wantState == c.state ? c.detailBefore : c.wantDetail);
    EXPECT_EQ(hand(ids[i]), c.wantHand);
    EXPECT_EQ(blocked(ids[i]), c.wantBlocked);
  }
  EXPECT_EQ(state(gone), "failed");
  EXPECT_EQ(state(near), "checking");
  // The row began with 3 tries and is back at 0. It is still there although one of the film's
  // grabs ended "done" in the same sweep.
  EXPECT_EQ(searchKeys(film), "-1/-1x0 ") << "the title's searches due again";
  // p4 is the folder of the fifth case, the pack in review. Its file went in as "matched" and the
  // sweep turned it to "failed".
  EXPECT_EQ(number("SELECT ident_state = 'failed' FROM media WHERE rel_path LIKE '%p4/Release/a.mkv'"), 1)
      << "the pack's matched file waits to be placed by hand";
}

}  // namespace
