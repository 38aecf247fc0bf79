// A title's files on a real database: what the Files view says of copies, spans and bonuses,
// and the hand edits that place files on episodes, in an own cut and as bonuses, move whole
// copies, choose serving copies, and place a series' files by their durations.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/api.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"
#include "server/ident/placing.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/library/titleedits.h"
#include "server/library/titlefiles.h"
#include "server/library/titles.h"
#include "server/titles_fixture.h"

namespace titlefiles_test {

using namespace brindel;

// Works on the database and the server's functions directly, with no HTTP and no running jobs.
// Tests shape rows by SQL, make an edit through set() and read the outcome from the tables or
// through view().
class Files : public libtest::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    // No server starts here to do these installs, so the fixture does them after the base has set
    // up the app they attach to.
    server::installJobs(app);
    server::installTitleFiles(app);
    server::installMeta(app);
  }
  // A file at the relative path with its duration in seconds.
  int64_t fileAt(const std::string& rel, double seconds = 0) {
    // The base helper makes the media row; path and duration are then written over it. A duration
    // left out is stored as 0, not as NULL.
    int64_t id = media();
    exec("UPDATE media SET rel_path = ?, duration = ? WHERE id = ?", rel, seconds, id);
    return id;
  }
  // A placement of the file in the slot as part of the copy (0: a copy by itself).
  void place(int64_t media, int64_t slot, int64_t copy = 0, int part = 1, std::optional<double> from = std::nullopt,
             std::optional<double> to = std::nullopt) {
    // Written straight into the table with no check, so a test can also set up spans and copies
    // that an edit would refuse. A bound left out is stored as NULL, an open end.
    exec("INSERT INTO placements(media_id, slot_id, copy, part, from_s, to_s) VALUES (?, ?, ?, ?, ?, ?)", media, slot,
         copy ? copy : media, part, from, to);
  }
  // A series with a TMDB cut of one season of n episodes of the runtime (0: none).
  struct Show {
    int64_t series = 0, cut = 0, version = 0, season = 0;
    std::vector<int64_t> episodes;
  };
  // The list may be shorter than the number of episodes: those past its end keep whatever
  // episode() gave them.
  Show show(int n, std::vector<int> runtimes = {}) {
    Show s;
    auto made = title("series");
    s.series = made.title;
    s.cut = made.cut;
    s.version = made.version;
    s.season = season(s.series, s.cut, 1);
    for (int e = 1; e <= n; ++e) {
      int64_t id = episode(s.season, s.cut, 1, e);
      if (size_t(e) <= runtimes.size()) exec("UPDATE works SET runtime = ? WHERE id = ?", runtimes[e - 1], id);
      s.episodes.push_back(id);
    }
    return s;
  }
  server::TitleFilesView view(int64_t title) {
    // A failure is reported and an empty view returned, so a caller that indexes into it needs a
    // size check first.
    auto v = server::titleFiles(app, title, {});
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v.value_or(server::TitleFilesView{});
  }
  const server::TitleFile* fileIn(const server::TitleFilesView& v, int64_t id) {
    // The pointer leads into the view passed in, so that view has to be kept in a variable for as
    // long as the pointer is used; null when the id is not listed.
    for (const auto& f : v.files)
      if (f.id == id) return &f;
    return nullptr;
  }
  // Takes the body through the same reader as a request would need, so a malformed body and a
  // refused edit both come back as the one error. All the files given form a single edit.
  base::Result<void> set(int64_t title, std::vector<int64_t> media, const base::Json& body) {
    auto req = server::readTitleFileReq(body);
    if (!req) return base::fail(req.error());
    return server::setTitleFiles(app, title, media, *req);
  }
  std::vector<int64_t> episodesOf(int64_t media) {
    return db::queryCol<int64_t>(*app.db,
                                 "SELECT s.episode_id FROM placements pl JOIN slots s ON s.id = pl.slot_id "
                                 "WHERE pl.media_id = ? ORDER BY s.episode_id",
                                 media);
  }
};

TEST_F(Files, TheViewTellsCopiesOfSeveralFilesSpansAndBonuses) {
  auto film = title("movie");
  int64_t slot = this->slot(film.version, film.episode);
  // A copy of three files, the second with a span that ends before it starts.
  int64_t a = fileAt("Heat/Heat CD1.mkv", 3000), b = fileAt("Heat/Heat CD2.mkv", 2000), c = fileAt("Heat/Heat CD3.mkv", 900);
  // Three parts under one copy id, played in order. The second has its end before its start and
  // the third begins at 100 with no end, which tests how the copy's length is summed.
  place(a, slot, a, 1);
  place(b, slot, a, 2, 500.0, 100.0);
  place(c, slot, a, 3, 100.0, std::nullopt);
  // A second copy of the slot, which plays.
  int64_t other = fileAt("Heat.mkv", 6000);
  place(other, slot);
  // Chosen by SQL, so that the copy of several files is the one that does not serve.
  exec("UPDATE slots SET copy = ? WHERE id = ?", other, slot);
  // Two files of one bonus.
  auto bonus = title("bonus", film.title);
  exec("UPDATE works SET bonus_kind = 'trailer' WHERE id = ?", bonus.title);
  exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', 'Teaser'), (?, 'de', '')", bonus.title, bonus.title);
  // A bonus is a title of its own with a cut, version and slot, tied to the film as its parent;
  // files are placed in it like in any other slot.
  int64_t bonusSlot = this->slot(bonus.version, bonus.episode);
  int64_t t1 = fileAt("Heat/trailer.mkv"), t2 = fileAt("Heat/trailer2.mkv");
  place(t1, bonusSlot);
  place(t2, bonusSlot);
  exec("UPDATE media SET parsed = ? WHERE id = ?", base::Json{{"kind", "episode"}, {"season", 1}, {"episode", 2}}.dump(),
       t2);

  auto v = view(film.title);
  // Three parts, the second copy and two bonus files. The four placed in the film come first,
  // which makes index 4 the first bonus file.
  ASSERT_EQ(v.files.size(), 6u);
  EXPECT_EQ(v.files[4].id, t1) << "bonus files after the placed ones";
  const auto* head = fileIn(v, a);
  ASSERT_TRUE(head && head->placements.size() == 1);
  EXPECT_EQ(head->placements[0].parts, 3);
  // 3000 for the whole first part, nothing for 500 to 100, and 900 - 100 = 800 for the third: 3800
  // seconds.
  EXPECT_DOUBLE_EQ(head->placements[0].length, 3000 + 0 + 800) << "a span ending before its start counts 0";
  EXPECT_EQ(head->placements[0].copies, 2);
  EXPECT_FALSE(head->placements[0].serves);
  ASSERT_TRUE(head->copy.has_value()) << "a head of one of two copies gets its facts";
  EXPECT_EQ(head->copy->container, "MKV");
  const auto* second = fileIn(v, b);
  EXPECT_EQ(second->placements[0].part, 2);
  // The number of parts is told at the copy's first file; a later part says 0 there and gives its
  // own place instead.
  EXPECT_EQ(second->placements[0].parts, 0);
  EXPECT_FALSE(second->copy.has_value());
  const auto* plays = fileIn(v, other);
  EXPECT_TRUE(plays->placements[0].serves);
  EXPECT_TRUE(plays->copy.has_value());
  const auto* b1 = fileIn(v, t1);
  const auto* b2 = fileIn(v, t2);
  ASSERT_TRUE(b1->bonus && b2->bonus);
  EXPECT_EQ(b1->is, "bonus");
  EXPECT_TRUE(b1->placements.empty());
  EXPECT_EQ(b1->bonus->id, b2->bonus->id);
  EXPECT_EQ(b1->bonus->kind, "trailer");
  EXPECT_EQ(b1->bonus->titles, (std::map<std::string, std::string>{{"en", "Teaser"}})) << "empty titles left out";
  // Season 1 and episode 2 as parsed from the name; the third number stays 0 because the parsed
  // data has none.
  EXPECT_EQ(b2->numbers, (std::array<int64_t, 3>{1, 2, 0}));
  EXPECT_FALSE(b1->numbers.has_value());

  // A file holding two episodes of a series.
  Show s = show(2);
  int64_t both = fileAt("Show/S01E01E02.mkv", 3600);
  place(both, this->slot(s.version, s.episodes[0]), 0, 1, 0.0, 1800.0);
  place(both, this->slot(s.version, s.episodes[1]), 0, 1, 1800.0, std::nullopt);
  auto sv = view(s.series);
  ASSERT_EQ(sv.files.size(), 1u);
  ASSERT_EQ(sv.files[0].placements.size(), 2u);
  // A span with a start and no end runs to the end of the file, and the view keeps that end unset,
  // not filled in from the duration.
  EXPECT_EQ(sv.files[0].placements[1].from, 1800.0);
  EXPECT_EQ(sv.files[0].placements[1].to, std::nullopt);
  EXPECT_EQ(base::Json(sv)["cuts"][0]["seasons"].size(), 1u);
  // Checks the view's JSON form. The file counts at the second episode as well, although it is one
  // file in the list.
  EXPECT_EQ(base::Json(sv)["cuts"][0]["episodes"][1]["files"], 1);
}

TEST_F(Files, AFirstFileMovesItsWholeCopyAndAnotherOnlyItself) {
  Show s = show(2);
  int64_t slot1 = slot(s.version, s.episodes[0]);
  int64_t a = fileAt("S/a.mkv"), b = fileAt("S/b.mkv"), c = fileAt("S/c.mkv");
  place(a, slot1, a, 1);
  place(b, slot1, a, 2);
  place(c, slot1, a, 3);
  // Only the first file is named. As the head of its copy it takes the other two along, and they
  // keep their order and the copy's id in the new slot.
  auto r = set(s.series, {a}, {{"is", "episodes"}, {"version", s.version}, {"episodes", {s.episodes[1]}}});
  ASSERT_TRUE(r) << r.error().message();
  int64_t slot2 = slot(s.version, s.episodes[1]);
  EXPECT_EQ(db::queryCol<int64_t>(*app.db, "SELECT media_id FROM placements WHERE slot_id = ? AND copy = ? ORDER BY part",
                                  slot2, a),
            (std::vector<int64_t>{a, b, c}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE slot_id = ?", slot1), 0);

  // The second file heads nothing, so it leaves alone. The copy it leaves had parts 1, 2, 3, and
  // the third becomes part 2 so that no gap remains.
  ASSERT_TRUE(set(s.series, {b}, {{"is", "episodes"}, {"version", s.version}, {"episodes", {s.episodes[0]}}}));
  EXPECT_EQ(episodesOf(b), std::vector<int64_t>{s.episodes[0]});
  EXPECT_EQ(integer("SELECT part FROM placements WHERE media_id = ?", c), 2) << "the copy closes up";
}

TEST_F(Files, FilesGoIntoAnOwnCutInNameOrder) {
  Show s = show(1);
  // A cut arranged by hand beside the TMDB one; unlike that one it may have its seasons and
  // episodes changed by an edit.
  auto own = server::newCut(*app.db, s.series, "own", false, "Mine");
  ASSERT_TRUE(own);
  int64_t s1 = season(s.series, own->cut, 1);
  std::vector<int64_t> eps;
  for (int e = 1; e <= 4; ++e) eps.push_back(episode(s1, own->cut, 1, e));
  // The cut's second master; a file already on episodes 3 and 4 in the first.
  int64_t second = exec("INSERT INTO versions(cut_id, main, name, position, created_at) VALUES (?, 0, 'B', 1, 0)", own->cut);
  // In the first master this file covers two episodes by halves. Put into the second master, it
  // should keep these episodes and spans and not be numbered anew.
  int64_t known = fileAt("x/known.mkv", 3600);
  place(known, slot(own->version, eps[2]), 0, 1, 0.0, 1800.0);
  place(known, slot(own->version, eps[3]), 0, 1, 1800.0, std::nullopt);
  // The one with the higher number is created and passed first, so neither the ids nor the order
  // of the request can produce the result expected.
  int64_t ten = fileAt("x/Ep 10.mkv"), two = fileAt("x/Ep 2.mkv");
  for (int64_t m : {ten, two}) exec("UPDATE media SET series_hint = ? WHERE id = ?", s.series, m);

  // Traced: the known file keeps the third and fourth episodes, "Ep 2" and "Ep 10" get new ones
  // behind them, and the two empty ones in front go. After closing up the numbers are 1 and 2 for
  // the known file, then 3 and 4.
  auto r = set(s.series, {known, ten, two}, {{"is", "cut"}, {"version", second}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(db::queryCol<int64_t>(*app.db,
                                  "SELECT s.episode_id FROM placements pl JOIN slots s ON s.id = pl.slot_id "
                                  "WHERE pl.media_id = ? AND s.version_id = ? ORDER BY pl.from_s",
                                  known, second),
            (std::vector<int64_t>{eps[2], eps[3]}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ?", known), 2) << "it leaves the first master";
  EXPECT_EQ(integer("SELECT to_s FROM placements WHERE media_id = ? ORDER BY from_s LIMIT 1", known), 1800);
  EXPECT_EQ(integer("SELECT e.episode FROM placements pl JOIN slots s ON s.id = pl.slot_id JOIN works e "
                    "ON e.id = s.episode_id WHERE pl.media_id = ?",
                    two),
            3)
      << "Ep 2 before Ep 10, after the episodes that kept a file";
  EXPECT_EQ(integer("SELECT e.episode FROM placements pl JOIN slots s ON s.id = pl.slot_id JOIN works e "
                    "ON e.id = s.episode_id WHERE pl.media_id = ?",
                    ten),
            4);
  // Beside a TMDB cut the own cut loses its episodes without a file; the rest close up.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id IN (?, ?)", eps[0], eps[1]), 0);
  EXPECT_EQ(integer("SELECT episode FROM works WHERE id = ?", eps[2]), 1);

  // The target is now the series' TMDB cut, where this kind of edit is refused.
  auto tmdbs = set(s.series, {two}, {{"is", "cut"}, {"cut", s.cut}});
  ASSERT_FALSE(tmdbs);
  EXPECT_EQ(tmdbs.error().message(), "seasons and episodes are arranged in an own cut of a series (TMDB's are TMDB's)");
  // The own cut has season 1 alone; a season that does not exist is refused, not created.
  auto noSeason = set(s.series, {fileAt("x/new.mkv")}, {{"is", "cut"}, {"cut", own->cut}, {"season", 3}});
  ASSERT_FALSE(noSeason);
}

TEST_F(Files, BonusesAreNamedAndGoWithTheirLastFile) {
  // The languages decide where a title given without one is stored: below it lands under "en",
  // from the first entry.
  ASSERT_TRUE(db::setSetting(*app.db, "meta", base::Json{{"langs", {"en-US", "de-DE"}}}));
  auto film = title("movie");
  int64_t slot = this->slot(film.version, film.episode);
  int64_t main = fileAt("Heat/Heat.mkv"), x = fileAt("Heat/Making.Of.mkv"), y = fileAt("Heat/Deleted scene.mkv");
  place(main, slot);
  place(x, slot);
  place(y, slot);

  // No title is given, so the bonus takes the file's name without its folder and extension.
  ASSERT_TRUE(set(film.title, {x}, {{"is", "bonus"}, {"kind", "making_of"}}));
  int64_t bx = integer("SELECT w.id FROM works w WHERE w.kind = 'bonus' AND w.parent_id = ?", film.title);
  EXPECT_EQ(db::queryCol<std::string>(*app.db, "SELECT original_title || ' ' || bonus_kind FROM works WHERE id = ?", bx),
            std::vector<std::string>{"Making.Of making_of"});

  // The blanks around the title are trimmed. Titles set in this way are marked as made by hand in
  // both languages.
  ASSERT_TRUE(set(film.title, {y}, {{"is", "bonus"}, {"title", " Lost "}, {"titles", {{"de", "Verloren"}}}}));
  int64_t by = integer("SELECT c.title_id FROM placements pl JOIN slots s ON s.id = pl.slot_id JOIN versions v "
                       "ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id WHERE pl.media_id = ?",
                       y);
  EXPECT_EQ(db::queryCol<std::string>(*app.db, "SELECT lang || ':' || title || ':' || title_by_hand FROM localized "
                                               "WHERE work_id = ? ORDER BY lang",
                                      by),
            (std::vector<std::string>{"de:Verloren:1", "en:Lost:1"}));
  // An empty text removes that language's title. The file stays in the same bonus, as the later
  // checks still find it under the same id.
  ASSERT_TRUE(set(film.title, {y}, {{"is", "bonus"}, {"titles", {{"de", ""}}}}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM localized WHERE work_id = ? AND lang = 'de'", by), 0);

  // A bonus that still holds a file stays; its last file taken out, it goes.
  exec("INSERT INTO placements(media_id, slot_id, copy, part) SELECT ?, slot_id, ?, 1 FROM placements WHERE media_id = ?",
       main, main, x);
  // The film's main file was added to this bonus by SQL, so taking the first one out does not
  // empty it. The other bonus has a single file and goes together with it.
  ASSERT_TRUE(set(film.title, {x}, {{"is", "none"}}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", bx), 1);
  ASSERT_TRUE(set(film.title, {y}, {{"is", "out"}}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", by), 0);
}

TEST_F(Files, ServeRefusesTheWholeEditWhenOneFileHeadsNoCopy) {
  auto film = title("movie");
  int64_t slot = this->slot(film.version, film.episode);
  int64_t a = fileAt("a.mkv"), b = fileAt("b.mkv"), part = fileAt("a2.mkv");
  place(a, slot);
  place(b, slot);
  place(part, slot, a, 2);
  // The first file could serve by itself; it is the second, a part of the same copy, that has the
  // whole edit refused.
  auto r = set(film.title, {a, part}, {{"is", "serve"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this file is no copy of anything to play (a part plays after the file before it)");
  EXPECT_EQ(integer("SELECT chosen FROM slots WHERE id = ?", slot), 0) << "nothing was chosen";
  ASSERT_TRUE(set(film.title, {b}, {{"is", "serve"}}));
  // The two columns are joined as text and read as one number: copy 7 with chosen 1 gives 71, that
  // is 7 * 10 + 1.
  EXPECT_EQ(integer("SELECT copy || chosen FROM slots WHERE id = ?", slot), b * 10 + 1);
  // Giving the choice back clears the mark that it was made by hand.
  ASSERT_TRUE(set(film.title, {b}, {{"is", "auto"}, {"slot", slot}}));
  EXPECT_EQ(integer("SELECT chosen FROM slots WHERE id = ?", slot), 0);
}

TEST_F(Files, DurationsOpenAndCloseEpisodesCutIntoSeveralFiles) {
  // The wanted values are files placed, files left over, odd ones and the first odd name. 20 + 24
  // minutes come near enough to 45 for one episode. 30 alone falls short and 50 does not fit with
  // it, so it is placed but odd.
  struct Case {
    const char* what;
    std::vector<int> runtimes;
    std::vector<int> minutes;
    server::DurationsDone want;
  } cases[] = {
      {"two parts make one episode", {45, 45}, {20, 24, 45}, {3, 0, 0, ""}},
      {"a short part left alone is odd", {45, 45}, {30, 50}, {2, 0, 1, "Ep 1.mkv"}},
      {"more files than episodes", {22}, {22, 22, 22}, {1, 2, 0, ""}},
      {"no runtime known: longer files are odd", {0, 0}, {2, 10}, {2, 0, 1, "Ep 2.mkv"}},
  };
  for (const auto& c : cases) {
    // Each case gets a series of its own, whose id is also in the paths, so files and episodes of
    // an earlier case cannot take part.
    Show s = show(static_cast<int>(c.runtimes.size()), c.runtimes);
    std::vector<int64_t> ids;
    for (size_t i = 0; i < c.minutes.size(); ++i) {
      int64_t m = fileAt("S" + std::to_string(s.series) + "/Ep " + std::to_string(i + 1) + ".mkv", c.minutes[i] * 60.0);
      exec("UPDATE media SET series_hint = ? WHERE id = ?", s.series, m);
      ids.push_back(m);
    }
    server::DurationsDone got;
    auto r = server::byDurations(app, s.series, ids, "aired", 0, got);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(got.placed, c.want.placed) << c.what;
    EXPECT_EQ(got.left, c.want.left) << c.what;
    EXPECT_EQ(got.odd, c.want.odd) << c.what;
    EXPECT_EQ(got.first, c.want.first) << c.what;
    // The counts alone would not show how the files were joined, so this case also looks at the
    // rows: one copy of two parts on the first episode, and the third file on the second.
    if (std::string(c.what) == "two parts make one episode") {
      EXPECT_EQ(db::queryCol<int64_t>(*app.db, "SELECT part FROM placements WHERE media_id = ? AND copy = ?", ids[1],
                                      ids[0]),
                std::vector<int64_t>{2})
          << "the second part follows the first in its copy";
      EXPECT_EQ(episodesOf(ids[2]), std::vector<int64_t>{s.episodes[1]});
    }
  }
}

TEST_F(Files, TitlesInFileNamesPlaceFilesOnTheirEpisodes) {
  Show s = show(3);
  const char* titles[] = {"Alpha Dawn", "Bright Harbour", "Cold River"};
  for (int e = 0; e < 3; ++e)
    exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ?)", s.episodes[e], titles[e]);
  int64_t bright = fileAt("Show/Show - Bright Harbour.mkv"), none = fileAt("Show/Show - Something Else.mkv");
  // Its name fits the third episode, so it would be placed if the pass took every file of the
  // series and not just those given.
  int64_t notAsked = fileAt("Show/Show - Cold River.mkv");
  for (int64_t m : {bright, none, notAsked}) exec("UPDATE media SET series_hint = ?, ident_state = 'failed' WHERE id = ?", s.series, m);
  // One entry is noted for each file reported. They are sorted before comparing, so the order in
  // which files are taken does not matter.
  std::vector<std::pair<bool, bool>> steps;
  auto r = server::byTitles(base::background(), app, s.series, {none, bright},
                            [&](bool failed, bool got) { steps.emplace_back(failed, got); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(episodesOf(bright), std::vector<int64_t>{s.episodes[1]});
  EXPECT_EQ(integer("SELECT ident_state = 'manual' FROM media WHERE id = ?", bright), 1);
  EXPECT_TRUE(episodesOf(none).empty());
  EXPECT_TRUE(episodesOf(notAsked).empty()) << "a file not given is not considered";
  std::sort(steps.begin(), steps.end());
  // A file whose name fits no title is reported as not placed, which is not the same as failed:
  // the first value is false for both.
  EXPECT_EQ(steps, (std::vector<std::pair<bool, bool>>{{false, false}, {false, true}}));
}

}  // namespace titlefiles_test
