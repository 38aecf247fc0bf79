// A series' files and readings on a real database: the natural sort key, which files belong
// to a show, the votes of a file against an episode, the score of a reading and the choice of
// the best one, the reading job's proposal, the episode issues and unplaced files of the
// maintenance page, and the own-cut services (new episodes, pruning, layout parts).
#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.h"
#include "base/context.h"
#include "base/jsonvalue.h"
#include "db/read.h"
#include "http/api.h"
#include "server/library/cutedits.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ident/metasettings.h"
#include "server/ident/detail/reading.h"
#include "server/ident/showfiles.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/duplicates.h"
#include "server/library/layouts.h"
#include "server/library/titleedits.h"
#include "server/library/titles.h"
#include "server/titles_fixture.h"

namespace showfiles_test {

using namespace brindel;
using libtest::Library;

// Each run of digits is padded with zeros to eight places and letters are put in lower case, so a
// plain string comparison of two keys follows the numbers' values.
TEST(ShowFiles, NaturalKeysSortNumbersAsPeopleDo) {
  EXPECT_EQ(server::naturalKey("S1E2.mkv"), "s00000001e00000002.mkv");
  // A run already longer than eight digits is neither cut nor padded.
  EXPECT_EQ(server::naturalKey("Ep 123456789"), "ep 123456789") << "a run of 9 digits stays";
  // Lower case must reach beyond ASCII: the accented capital is folded as well.
  EXPECT_EQ(server::naturalKey("ÉP 7"), "ép 00000007");
  // Compared as plain strings, "Ep 10" would come before "Ep 2"; as keys, 00000002 comes before
  // 00000010.
  std::vector<std::string> names = {"Ep 10.mkv", "Ep 2.mkv", "Ep 1.mkv"};
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return server::naturalKey(a) < server::naturalKey(b); });
  EXPECT_EQ(names, (std::vector<std::string>{"Ep 1.mkv", "Ep 2.mkv", "Ep 10.mkv"}));
}

// A file as the readings see it.
server::SeriesFile file(int64_t id, int64_t season, int64_t episode, std::string title, double seconds,
                        int64_t end = 0) {
  // An end of 0 means the file holds a single episode. An empty title or a duration of 0 gives the
  // readings nothing to judge by, which is how the tests below switch off one of the two votes.
  server::SeriesFile f;
  f.id = id;
  f.p.kind = "episode";
  f.p.season = season;
  f.p.episode = episode;
  f.p.episodeEnd = end;
  f.p.title = std::move(title);
  f.duration = seconds;
  f.state = "failed";
  return f;
}

// Each vote is 1 for agreement, -1 for disagreement and 0 when either side lacks the fact. The
// length may differ by 30% of the runtime, but at least by 4 minutes: 25 against 30 is 5 off with
// 9 allowed, 25 against 10 is 15 off with 4 allowed.
TEST(Reading, VotesOfAFileAgainstAnEpisode) {
  server::EpFacts facts;
  facts.titles[{1, 3}] = {"The Lighthouse"};
  facts.titles[{1, 4}] = {"Storm Warning"};
  facts.runtime[{1, 3}] = 30;
  facts.runtime[{1, 4}] = 10;
  // Episode 5 has a runtime but no title, and episode 6 has neither, so the table can reach the
  // cases where a fact is missing.
  facts.runtime[{1, 5}] = 30;
  // A last of 0 asks about episode e alone; otherwise the range e to last is judged as one. For
  // episodes 3 to 4 the runtimes add up, 30 + 10 = 40 minutes, which is exactly the file's 2400
  // seconds, and the title of either episode is enough.
  struct Case {
    const char* what;
    int64_t e, last;
    server::SeriesFile f;
    int title, length;
  } cases[] = {
      {"25 minutes against 30: within max(4, 9)", 3, 0, file(1, 1, 3, "", 1500), 0, 1},
      {"25 minutes against 10: beyond max(4, 3)", 4, 0, file(1, 1, 4, "", 1500), 0, -1},
      {"no duration: no length vote", 3, 0, file(1, 1, 3, "", 0), 0, 0},
      {"no runtime: no length vote", 6, 0, file(1, 1, 6, "", 1500), 0, 0},
      {"its own title", 3, 0, file(1, 1, 3, "The Lighthouse", 0), 1, 0},
      {"another title", 3, 0, file(1, 1, 3, "Night Harbour", 0), -1, 0},
      {"episodes 3 to 4 titled as 4", 3, 4, file(1, 1, 3, "Storm Warning", 2400, 4), 1, 1},
      {"no title known for the episode", 5, 0, file(1, 1, 5, "Storm Warning", 0), 0, 0},
  };
  for (const auto& c : cases) {
    auto v = server::agree(facts, 1, c.e, c.last, c.f);
    EXPECT_EQ(v.title, c.title) << c.what;
    EXPECT_EQ(v.length, c.length) << c.what;
  }
  // The title equals that of episode 4 and not that of episode 3, so 1.0 shows that the best match
  // in the range is kept, not the first one or an average.
  auto spanned = server::agree(facts, 1, 3, 4, file(1, 1, 3, "Storm Warning", 0, 4));
  EXPECT_DOUBLE_EQ(spanned.sim, 1.0) << "the similarity of the episode that agreed";
  // The title matches word for word, yet a file that was not parsed as an episode gets no title
  // vote.
  server::SeriesFile notEpisode = file(1, 1, 3, "The Lighthouse", 0);
  notEpisode.p.kind = "movie";
  EXPECT_EQ(server::agree(facts, 1, 3, 0, notEpisode).title, 0);
}

// Four episodes aired as S1E1..S1E4; the DVD puts them in the order 2, 1, 4, 3.
struct Orders {
  server::EpFacts facts;
  server::LayoutList layouts;
  Orders() {
    const char* titles[] = {"Alpha Dawn", "Bright Harbour", "Cold River", "Deep Forest"};
    for (int e = 1; e <= 4; ++e) {
      facts.titles[{1, e}] = {titles[e - 1]};
      facts.listed[{1, e}] = true;
    }
    // The aired layout leaves its maps empty: numbers read as aired already are the episode
    // numbers, so nothing has to be looked up.
    server::Layout aired;
    aired.id = "aired";
    aired.episodes = 4;
    aired.complete = true;
    server::Layout dvd;
    dvd.id = "7";
    dvd.type = 3;
    dvd.episodes = 4;
    dvd.complete = true;
    const int order[] = {2, 1, 4, 3};
    // The two maps are inverses and have to be filled together: at leads from the aired episode to
    // the DVD position, from leads back. Position 1 holds aired episode 2, so at[{1, 2}] is {1, 1}
    // and from[{1, 1}] is {1, 2}.
    for (int pos = 1; pos <= 4; ++pos) {
      dvd.at[{1, order[pos - 1]}] = {1, pos};
      dvd.from[{1, pos}] = {1, order[pos - 1]};
    }
    // The tests pick layouts by index, so aired has to stay at 0 and the DVD at 1.
    layouts = {aired, dvd};
  }
};

TEST(Reading, TheLayoutWhoseTitlesAgreeScoresBest) {
  Orders o;
  // Named by DVD numbers: DVD 1 is aired episode 2 ("Bright Harbour"), and so on.
  std::vector<server::SeriesFile> dvdNamed = {file(1, 1, 1, "Bright Harbour", 0), file(2, 1, 2, "Alpha Dawn", 0),
                                              file(3, 1, 3, "Deep Forest", 0), file(4, 1, 4, "Cold River", 0)};
  // The pair is the number of files the layout could read and their total score. No file has a
  // duration, so only titles count: read as aired all four are wrong and cost 1 each, read as DVD
  // all four are right and bring 3 each.
  EXPECT_EQ(server::readingScore(dvdNamed, o.facts, &o.layouts[0]), (std::pair<int, double>{4, -4.0}));
  EXPECT_EQ(server::readingScore(dvdNamed, o.facts, &o.layouts[1]), (std::pair<int, double>{4, 12.0}));
  // The result carries the aired score beside the winner's, so a caller can see how far apart the
  // two are.
  auto best = server::bestReading(dvdNamed, o.facts, o.layouts);
  EXPECT_EQ(best.id, "7");
  EXPECT_EQ(best.best, 12.0);
  EXPECT_EQ(best.aired, -4.0);
  EXPECT_EQ(server::titlesAgreeing(dvdNamed, o.facts, o.layouts), 4);

  // Nothing to tell the orders apart: the tie goes to "aired".
  std::vector<server::SeriesFile> bare = {file(1, 1, 1, "", 0), file(2, 1, 2, "", 0)};
  EXPECT_EQ(server::bestReading(bare, o.facts, o.layouts).id, "aired");

  // An absolute number alone, and a number the layout does not hold, are not counted.
  server::SeriesFile absolute = file(5, 0, 3, "", 0);
  absolute.p.absolute = 3;
  // The first of the pair is the count of files read, and neither file adds to it.
  EXPECT_EQ(server::readingScore({absolute, file(6, 1, 9, "", 0)}, o.facts, &o.layouts[1]).first, 0);

  // An incomplete layout that reads fewer files than "aired" is never chosen.
  Orders part;
  // The DVD now knows positions 1 and 2 only. Both titled files agree with it and disagree with
  // the aired order, so on titles alone it would win; it loses because it reads two of the four
  // files and aired reads them all.
  part.layouts[1].complete = false;
  part.layouts[1].from.erase({1, 4});
  part.layouts[1].from.erase({1, 3});
  std::vector<server::SeriesFile> some = {file(1, 1, 1, "Bright Harbour", 0), file(2, 1, 2, "Alpha Dawn", 0),
                                          file(3, 1, 3, "", 0), file(4, 1, 4, "", 0)};
  EXPECT_EQ(server::bestReading(some, part.facts, part.layouts).id, "aired");
}

class Shows : public Library {
 protected:
  // The base class has to be set up first, since the lines after it work on the app. The reading
  // state is made anew for each test, so nothing remembered in it carries over.
  void SetUp() override {
    Library::SetUp();
    server::installMeta(app);
    app.reading = std::make_shared<server::ReadingState>();
  }
  // A series with a TMDB cut of one season of n episodes (runtime minutes each, 0: none).
  struct Made {
    int64_t series = 0, cut = 0, version = 0, season = 0;
    std::vector<int64_t> episodes;
  };
  Made series(const std::string& name, int n, int runtime = 0, std::optional<int> year = std::nullopt) {
    Made m;
    m.series = exec("INSERT INTO works(kind, original_title, year, tmdb_id, created_at, updated_at) "
                    "VALUES ('series', ?, ?, NULL, 0, 0)",
                    name, year);
    auto c = server::newCut(*app.db, m.series, "tmdb", true, "");
    // The fatal ASSERT_ macros only work in functions returning void, so a helper that returns a
    // value has to use EXPECT_.
    EXPECT_TRUE(c);
    m.cut = c->cut;
    m.version = c->version;
    m.season = season(m.series, m.cut, 1);
    for (int e = 1; e <= n; ++e) {
      int64_t id = episode(m.season, m.cut, 1, e);
      // With a runtime of 0 the column is left alone, and the episode then has no length to
      // compare a file with.
      if (runtime) exec("UPDATE works SET runtime = ? WHERE id = ?", runtime, id);
      m.episodes.push_back(id);
    }
    return m;
  }
  // A file at the relative path of source 1, with its parsed name and duration.
  int64_t fileAt(const std::string& rel, const base::Json& parsed = nullptr, double seconds = 0,
                 const std::string& state = "matched") {
    int64_t id = media(1, state);
    // A null parsed value is bound as an empty optional and not as its dump, which would store the
    // text "null" as if the name had been parsed.
    exec("UPDATE media SET source_id = 1, rel_path = ?, parsed = ?, duration = ? WHERE id = ?", rel,
         parsed.is_null() ? std::optional<std::string>() : std::optional<std::string>(parsed.dump()), seconds, id);
    return id;
  }
  // The media id serves as the copy number too, so several files placed on one episode never share
  // a copy.
  void place(int64_t media, int64_t version, int64_t episode) {
    int64_t s = slot(version, episode);
    exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", media, s, media);
  }
};

// Four ways lead to a show: a placement, a series hint, the folder of a placed file, and a parsed
// show name with a fitting year.
TEST_F(Shows, AShowsFilesArePlacedHintedInItsFolderOrNamedAfterIt) {
  auto s = series("Tidewater", 2, 0, 2010);
  int64_t placed = fileAt("Tidewater/S01E01.mkv");
  place(placed, s.version, s.episodes[0]);
  int64_t hinted = fileAt("elsewhere/x.mkv");
  exec("UPDATE media SET series_hint = ? WHERE id = ?", s.series, hinted);
  // This file has no parsed name and no hint; it belongs only because it lies below Tidewater/,
  // where the placed file is.
  int64_t sameFolder = fileAt("Tidewater/Extras/whatever.mkv");
  // The series is from 2010: a year one off is accepted, while 2013 in the next file is three off
  // and rules it out despite the same name.
  int64_t nearYear = fileAt("a/Tidewater.2011.S01E02.mkv", base::Json{{"show", "Tidewater"}, {"show_year", 2011}});
  int64_t farYear = fileAt("b/Tidewater.2013.S01E02.mkv", base::Json{{"show", "Tidewater"}, {"show_year", 2013}});
  int64_t other = fileAt("c/Other.S01E02.mkv", base::Json{{"show", "Other"}});
  // The path lies in the show's folder, but the file is moved to source 2. A folder counts only
  // within the source of the placed file.
  int64_t otherSource = fileAt("Tidewater/S01E02.mkv");
  exec("UPDATE media SET source_id = 2 WHERE id = ?", otherSource);

  auto files = server::showFiles(app, s.series);
  // Placed files lead the list; for the others only their presence is checked.
  EXPECT_EQ(files.front(), placed);
  for (int64_t in : {hinted, sameFolder, nearYear})
    EXPECT_NE(std::find(files.begin(), files.end(), in), files.end()) << in;
  for (int64_t out : {farYear, other, otherSource})
    EXPECT_EQ(std::find(files.begin(), files.end(), out), files.end()) << out;
}

TEST_F(Shows, EpisodeIssuesCountDisagreeingTitlesAndLengths) {
  auto s = series("Tidewater", 12, 30);
  const char* words[] = {"", "Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel", "India",
                         "Juliet", "Kilo", "Lima", "Mike"};
  for (int e = 1; e <= 12; ++e)
    exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ?)", s.episodes[e - 1], words[e]);
  // Ten titled files: six carry their own episode's title, four another's; two files span
  // episodes 11 and 12 and run long.
  for (int e = 1; e <= 10; ++e) {
    // Files 7 to 10 take the title of the following episode, so file 7 is called "Hotel" where its
    // episode is "Golf". Their 30 minutes fit the runtime, which keeps them out of the length
    // count.
    const std::string title = words[e <= 6 ? e : e + 1];
    int64_t f = fileAt("T/" + std::to_string(e) + ".mkv",
                       base::Json{{"kind", "episode"}, {"title", title}, {"season", 1}, {"episode", e}}, 30 * 60);
    place(f, s.version, s.episodes[e - 1]);
  }
  // One file placed on two episodes: its 90 minutes are measured against 30 + 30 = 60, and 30
  // minutes off is more than the 18 that 30% allows.
  int64_t both = fileAt("T/11-12.mkv", base::Json{{"kind", "episode"}, {"season", 1}, {"episode", 11}}, 90 * 60);
  place(both, s.version, s.episodes[10]);
  place(both, s.version, s.episodes[11]);

  auto items = server::findEpisodeIssues(app);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].workID, s.series);
  EXPECT_EQ(items[0].issues, (std::map<std::string, int64_t>{{"title", 4}, {"length", 1}}))
      << "the spanning file counts once, against 60 minutes";

  // With six disagreeing and four agreeing titles the names are not their episodes' titles.
  exec("UPDATE localized SET title = 'Something else' WHERE work_id IN (?, ?)", s.episodes[0], s.episodes[1]);
  // Files 1 and 2 no longer match, so agreement falls from 6 of 10 to 4 of 10 and the title count
  // disappears as a whole. The length issue is judged apart from it and stays.
  items = server::findEpisodeIssues(app);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].issues, (std::map<std::string, int64_t>{{"length", 1}}));

  // Unplaced files given to a series.
  auto other = series("Quiet Bay", 1);
  // These files are in state "matched" by default, yet they are reported: what counts is the hint
  // to a series together with the lack of a placement.
  for (int i = 0; i < 2; ++i)
    exec("UPDATE media SET series_hint = ? WHERE id = ?", other.series, fileAt("q/" + std::to_string(i) + ".mkv"));
  exec("UPDATE media SET series_hint = ? WHERE id = ?", s.series, fileAt("t/loose.mkv"));
  auto unplaced = server::unplacedEpisodes(app);
  ASSERT_EQ(unplaced.size(), 2u);
  EXPECT_EQ(unplaced[0].workID, other.series);
  EXPECT_EQ(unplaced[0].issues.at("files"), 2);
  EXPECT_EQ(unplaced[0].work, "Quiet Bay");
  EXPECT_EQ(base::Json(unplaced[1])["issues"], (base::Json{{"files", 1}}));
}

TEST_F(Shows, OwnCutEpisodesArePrunedAndRenumberedBesideATMDBCut) {
  auto s = series("Tidewater", 1);
  auto own = server::newCut(*app.db, s.series, "own", false, "Mine");
  ASSERT_TRUE(own);
  // The new variable already hides the fixture's method of the same name inside its own
  // initializer, so the call needs this->.
  int64_t season = this->season(s.series, own->cut, 1);
  std::vector<int64_t> eps;
  for (int e = 1; e <= 3; ++e) eps.push_back(episode(season, own->cut, 1, e));
  int64_t a = fileAt("x/a.mkv"), c = fileAt("x/c.mkv");
  place(a, own->version, eps[0]);
  place(c, own->version, eps[2]);
  // Episodes 1 and 3 hold files and 2 is empty. Pruning deletes 2 and closes the gap, so the
  // number of an episode may change while its id stays.
  ASSERT_TRUE(server::pruneOwnCut(app, own->cut));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", eps[1]), 0) << "the empty episode goes";
  EXPECT_EQ(integer("SELECT episode FROM works WHERE id = ?", eps[2]), 2) << "and the last one is numbered 2";

  // A series without a TMDB cut keeps its empty episodes.
  int64_t mine = work("series");
  // Here the own cut is the series' only one, so no TMDB cut lists the episode elsewhere. Pruning
  // still reports success but removes nothing.
  auto only = server::newCut(*app.db, mine, "own", true, "");
  int64_t ms = this->season(mine, only->cut, 1);
  int64_t empty = episode(ms, only->cut, 1, 1);
  ASSERT_TRUE(server::pruneOwnCut(app, only->cut));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", empty), 1);

  // New episodes: after the season's last one, titled from the file's name.
  exec("UPDATE works SET original_title = 'Tidewater' WHERE id = ?", s.series);
  auto tx = app.db->begin();
  ASSERT_TRUE(tx);
  // Season 0 names no particular season, and the episode joins the existing one: pruning left 1
  // and 2, so it becomes 3. The series' name and the dash are dropped from the file's name and the
  // underscore turns into a space, leaving "The Ferry".
  auto added = server::newCutEpisode(app, *tx, own->cut, 0, "dir/Tidewater - The_Ferry.mkv");
  ASSERT_TRUE(added) << added.error().message();
  // A season that is asked for by number has to exist; it is not created. The refusal does not
  // spoil the transaction, and the episode added before it is still committed.
  auto noSeason = server::newCutEpisode(app, *tx, own->cut, 4, "dir/x.mkv");
  ASSERT_FALSE(noSeason);
  EXPECT_EQ(noSeason.error().message(), "this cut has no such season");
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(integer("SELECT episode FROM works WHERE id = ?", *added), 3);
  EXPECT_EQ(db::queryCol<std::string>(*app.db, "SELECT title FROM localized WHERE work_id = ?", *added),
            std::vector<std::string>{"The Ferry"});
  EXPECT_EQ(server::episodeNameOf("Show.S01E02.1080p.WEB.x264-GRP.mkv", {}), "") << "a release name gives none";

  // The ownership of cuts and the parts of a layout.
  EXPECT_EQ(server::ownSeriesCut(*app.db, own->cut).value_or(0), s.series);
  // A cut that exists but is not an own cut is refused with a reason, whereas an unknown id gives
  // a 404.
  EXPECT_EQ(server::ownSeriesCut(*app.db, s.cut).error().message(),
            "seasons and episodes are arranged in an own cut of a series (TMDB's are TMDB's)");
  EXPECT_EQ(http::asApiError(server::ownSeriesCut(*app.db, 999).error())->status, 404);
  // Each part pairs its number with the ids of its episodes in order; for "aired" the part is the
  // season.
  auto parts = server::layoutParts(app, s.cut, "aired");
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (std::vector<server::LayoutPart>{{1, {s.episodes[0]}}}));
  EXPECT_EQ(http::asApiError(server::layoutParts(app, s.cut, "12345").error())->status, 404);
}

TEST_F(Shows, FilesNamedInDVDOrderAreSentBackOnceWithThatOrder) {
  auto s = series("Tidewater", 4);
  const char* titles[] = {"Alpha Dawn", "Bright Harbour", "Cold River", "Deep Forest"};
  for (int e = 0; e < 4; ++e)
    exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ?)", s.episodes[e], titles[e]);
  int64_t dvd = exec("INSERT INTO layouts(cut_id, origin, ext_id, name, type, parts) VALUES (?, 'tmdb', 'g1', 'DVD', 3, "
                     "'{}')",
                     s.cut);
  const int order[] = {2, 1, 4, 3};  // DVD position → aired episode
  // Positions and aired numbers count from 1 and the arrays from 0, hence both subtractions:
  // position 1 gives order[0] = 2, which is s.episodes[1].
  for (int pos = 1; pos <= 4; ++pos)
    exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) VALUES (?, 1, ?, ?)", dvd, pos,
         s.episodes[order[pos - 1] - 1]);
  std::vector<int64_t> files;
  for (int pos = 1; pos <= 4; ++pos) {
    // The number follows the DVD and the title follows the content: file 1 says S1E1 but is called
    // "Bright Harbour", aired episode 2. The duration of 0 leaves the decision to the titles.
    int64_t f = fileAt("Tidewater/" + std::to_string(pos) + ".mkv",
                       base::Json{{"kind", "episode"}, {"title", titles[order[pos - 1] - 1]}, {"season", 1},
                                  {"episode", pos}},
                       0, "failed");
    exec("UPDATE media SET series_hint = ? WHERE id = ?", s.series, f);
    files.push_back(f);
  }
  // A folder of the same series whose files are all identified is left alone.
  int64_t done = fileAt("Other/1.mkv", base::Json{{"kind", "episode"}, {"season", 1}, {"episode", 1}});
  exec("UPDATE media SET series_hint = ? WHERE id = ?", s.series, done);

  // The answer is the id of the layout's row as text, not its external id 'g1'.
  EXPECT_EQ(server::adminReading(app, s.series), std::to_string(dvd));
  ASSERT_TRUE(server::checkReading(base::background(), app, s.series));
  auto queued = [&] {
    return db::queryCol<std::string>(*app.db, "SELECT ref || ' ' || arg FROM jobs WHERE kind = 'identify' AND "
                                              "state = 'queued' ORDER BY ref");
  };
  // Each failed file gets an identify job whose argument names the order to read it by; the
  // matched file in Other/ must not appear.
  std::vector<std::string> want;
  for (int64_t f : files) want.push_back(std::to_string(f) + " order:" + std::to_string(dvd));
  EXPECT_EQ(queued(), want);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media WHERE id IN (?, ?) AND ident_state = 'pending'", files[0], files[3]), 2);

  // The same failed files a second time: nothing is proposed again.
  exec("UPDATE jobs SET state = 'done'");
  exec("UPDATE media SET ident_state = 'failed', ident_error = 'no_episode:1:1' WHERE series_hint = ? AND id <> ?",
       s.series, done);
  ASSERT_TRUE(server::checkReading(base::background(), app, s.series));
  EXPECT_EQ(queued(), std::vector<std::string>{});

  // The administrator's order is the answer without judging.
  exec("UPDATE works SET ep_order = 'aired' WHERE id = ?", s.series);
  EXPECT_EQ(server::adminReading(app, s.series), "aired");
}

TEST_F(Shows, AReadingIsAskedAtMostOncePerMinutePerSeries) {
  server::installJobs(app);
  base::FakeClock clock;
  app.clock = &clock;
  // Jobs are counted whatever their state, so finished ones stay in the total and a rise means
  // that a new one was queued.
  auto jobs = [&](int64_t series) {
    return integer("SELECT COUNT(*) FROM jobs WHERE kind = 'reading' AND ref = ? AND priority = 30", series);
  };
  server::askReading(app, 7);
  // Asked at the same moment as series 7, this one still gets its job, because the limit is kept
  // per series.
  server::askReading(app, 8);
  EXPECT_EQ(jobs(7), 1);
  // With both jobs finished, a job still waiting cannot be what holds back the next request; only
  // the clock can.
  exec("UPDATE jobs SET state = 'done'");
  clock.advance(std::chrono::seconds(59));
  server::askReading(app, 7);
  EXPECT_EQ(jobs(7), 1) << "asked again within the minute";
  // 59 + 2 = 61 seconds have now passed since the first request, just over the minute.
  clock.advance(std::chrono::seconds(2));
  server::askReading(app, 7);
  EXPECT_EQ(jobs(7), 2);
  EXPECT_EQ(jobs(8), 1);
  // The fake clock is a local of this test and dies before the fixture does, so the app must not
  // keep pointing at it during teardown.
  app.clock = &base::realClock();
}

}  // namespace showfiles_test
