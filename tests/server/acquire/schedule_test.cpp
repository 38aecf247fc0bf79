// The search schedule on the App's fake clock, the journal's search entries with their take
// action, the count of releases not yet kept, the queries of a target and the routing of
// releases over a title's targets.
#include "server/acquire/detail/schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/read.h"
#include "server/acquire/acquire.h"
#include "server/acquire/journal.h"
#include "server/acquire/titlesearch.h"
#include "server/indexers/releases.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using server::Wanted;

// Each test gets its own TempApp whose clock stands still until the test moves it, so stored times
// can be compared to the second. The helpers add titles with plain SQL and read the schedule back
// from its table.
class Schedule : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"schedule", {.clockAt = base::fromUnixSeconds(1800000000)}};
  server::App& app() { return *t.app; }
  int64_t now() { return base::unixSeconds(t.clock.now()); }

  // Returns the new row's id, or 0 after recording a failure; EXPECT does not stop the test, so
  // later checks would then run against work 0.
  int64_t work(const std::string& kind, const std::string& title) {
    auto r = app().db->exec("INSERT INTO works(kind, original_title, created_at, updated_at) VALUES (?, ?, 0, 0)", kind,
                            title);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  }
  static Wanted film(int64_t id) { return {.work = id, .kind = "movie", .names = {"Heat"}, .year = 1995}; }
  // An ep of 0 stands for the whole season: the routing test below sends a season pack to such a
  // target.
  static Wanted episode(int64_t id, int season, int ep) {
    return {.work = id, .kind = "series", .names = {"Show"}, .season = season, .episode = ep};
  }
  struct Row {
    // A tries of -1 means no row was found, which a stored 0 (reset, or never counted) must not be
    // confused with.
    int64_t tries = -1, last = 0, next = 0;
  };
  // The key comes from targetOf, so a row is looked up under the season and episode the server
  // itself derives; for a film both are -1. The scan result is dropped on purpose, because a
  // missing row is a valid answer and leaves the defaults of Row.
  Row rowOf(const Wanted& w) {
    auto [s, e] = server::targetOf(w);
    Row r;
    (void)app().db->queryRow("SELECT tries, last_at, next_at FROM tracking_searches WHERE work_id = ? AND season = ? "
                             "AND episode = ?",
                             w.work, s, e)
        .scan(r.tries, r.last, r.next);
    return r;
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void searchDays(int days) {
    ASSERT_TRUE(db::setSetting(*app().db, "tracking", base::Json{{"search_days", days}}));
  }
  // The waits, in hours, after each of n searches in mode 0, the clock moved to each due time.
  std::vector<int64_t> waits(const Wanted& w, int n) {
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) {
      server::scheduleSearch(app(), 0, w);
      auto r = rowOf(w);
      out.push_back((r.next - r.last) / 3600);
      // Each search thus runs exactly when it is due. Afterwards the clock stands at the last due
      // time, so the row's next equals now() for the caller.
      t.clock.set(base::fromUnixSeconds(r.next));
    }
    return out;
  }
};

TEST_F(Schedule, BackOffGrowsToTheLongestWait) {
  // The full ladder is 1, 3, 12, 24, 72, 168 hours, cut at search_days times 24. With 2 days the
  // fifth wait would be 72 but is held at 48; with 1 day every wait from the fourth on is 24.
  struct {
    int days;
    std::vector<int64_t> hours;
  } cases[] = {
      {0, {1, 3, 12, 24, 72, 168, 168}},  // unset: 7 days
      {7, {1, 3, 12, 24, 72, 168, 168}},
      {1, {1, 3, 12, 24, 24, 24}},
      {2, {1, 3, 12, 24, 48, 48}},
      {-3, {1, 3, 12, 24, 24}},  // never below one day
  };
  for (const auto& c : cases) {
    // The unset case writes no setting and has to run first, since a value written by a later case
    // stays in the same database.
    if (c.days != 0) searchDays(c.days);
    // A fresh title per case starts its tries at zero; reusing one would continue the ladder of
    // the case before.
    auto w = film(work("movie", "Heat " + std::to_string(c.days)));
    EXPECT_EQ(waits(w, static_cast<int>(c.hours.size())), c.hours) << "search_days " << c.days;
    EXPECT_EQ(rowOf(w).tries, static_cast<int64_t>(c.hours.size()));
  }
}

TEST_F(Schedule, FirstSearchOfAFilmIsDueAnHourLater) {
  auto w = film(work("movie", "Heat"));
  server::scheduleSearch(app(), 0, w);
  auto r = rowOf(w);
  EXPECT_EQ(r.tries, 1);
  EXPECT_EQ(r.last, now());
  EXPECT_EQ(r.next, now() + 3600);
}

TEST_F(Schedule, AskedNowWaitsAnHourWhateverTheTries) {
  auto w = film(work("movie", "Heat"));
  // Ten searches are well past the sixth, where the wait reaches 168 hours, so the one hour
  // expected below can only come from mode 1. The search is still counted: 10 tries become 11.
  waits(w, 10);
  server::scheduleSearch(app(), 1, w);
  auto r = rowOf(w);
  EXPECT_EQ(r.tries, 11);
  EXPECT_EQ(r.next, now() + 3600);
}

TEST_F(Schedule, ResetMakesEveryTargetOfTheTitleDueAndCreatesNone) {
  int64_t show = work("series", "Show");
  int64_t other = work("series", "Other");
  // One whole season, one episode in it, one episode of another season, and an episode of a
  // different title that must stay untouched.
  Wanted season = episode(show, 2, 0), e3 = episode(show, 2, 3), e4 = episode(show, 3, 4), kept = episode(other, 1, 1);
  // Three searches wait 1 + 3 + 12 = 16 hours, so each target moves the shared clock on by 16
  // hours before the next one starts.
  for (const auto& w : {season, e3, e4, kept}) waits(w, 3);
  EXPECT_EQ(rowOf(season).tries, 3);
  // Mode 2 is handed only e3, yet it resets all rows with the same work id.
  server::scheduleSearch(app(), 2, e3);
  for (const auto& w : {season, e3, e4}) {
    auto r = rowOf(w);
    EXPECT_EQ(r.tries, 0);
    EXPECT_EQ(r.next, now());
  }
  // The tries tell here, not the due time: this target was searched last, so its next equals now()
  // even without a reset.
  EXPECT_EQ(rowOf(kept).tries, 3);
  server::scheduleSearch(app(), 2, film(work("movie", "Never searched")));
  int64_t rows = 0;
  ASSERT_TRUE(app().db->queryRow("SELECT COUNT(*) FROM tracking_searches").scan(rows));
  // The four rows are those made by the searches above; resetting a film that has no row added
  // none.
  EXPECT_EQ(rows, 4);
}

// The state a stop between a search and its take leaves (the search recorded and backed off,
// the releases it found kept, no grab), and its neighbours: at start-up only a search whose
// last run found a release that fits and took none is due again.
TEST_F(Schedule, AtStartASearchThatFoundAFitAndTookNoneIsDue) {
  const int64_t at = now() - 60;  // the last search, a minute before the start
  // The due time lies an hour ahead, so a row found due below was moved there by dueUntaken and
  // not by the passing of time.
  const int64_t later = now() + 3600;
  struct Case {
    const char* name;
    // This is the JSON text stored in the release's refused column; an empty array means nothing
    // speaks against it.
    std::string refused = "[]";
    int unsure = 0;
    std::string reason = "new";
    int64_t seen = 0;    // the release's seen_at, relative to the search
    bool taken = false;  // a grab linked to the release
    bool blocked = false;
    bool due;
  } cases[] = {
      {.name = "a fit without a grab", .due = true},
      {.name = "the fit taken", .taken = true, .due = false},
      {.name = "only a refused release", .refused = R"([{"code":"res_low"}])", .due = false},
      {.name = "only an unsure release", .unsure = 1, .due = false},
      {.name = "a fit blocked since", .blocked = true, .due = false},
      {.name = "a fit of an earlier search", .seen = -3600, .due = false},
      {.name = "an upgrade not better than the copy", .reason = "upgrade", .due = false},
  };
  std::vector<int64_t> films;
  for (const auto& c : cases) {
    // Inside the loop this local hides the fixture's film() helper; after the loop the name means
    // the helper again.
    const int64_t film = work("movie", c.name);
    films.push_back(film);
    // The row is written by hand under -1, -1, the key a film has, so that rowOf finds it again.
    ASSERT_TRUE(app().db->exec("INSERT INTO tracking_searches(work_id, season, episode, tries, last_at, next_at) "
                               "VALUES (?, -1, -1, 1, ?, ?)",
                               film, at, later));
    std::optional<int64_t> grab;
    if (c.taken) {
      auto g = app().db->exec("INSERT INTO grabs(work_id, reason, title, guid, added_at) VALUES (?, 'new', 'A', ?, ?)",
                              film, "g" + std::to_string(film), at);
      ASSERT_TRUE(g);
      grab = g->lastInsertId;
    }
    // The guid is unique to the film while the title 'A' is shared by all cases, so the block made
    // below touches this case alone.
    const std::string guid = "g" + std::to_string(film);
    // With seen at -3600 the release was last seen an hour before the last search, so that search
    // did not find it.
    ASSERT_TRUE(app().db->exec("INSERT INTO releases(work_id, reason, guid, title, refused, unsure, grab_id, found_at, "
                               "seen_at) VALUES (?, ?, ?, 'A', ?, ?, ?, ?, ?)",
                               film, c.reason, guid, c.refused, c.unsure, grab, at + c.seen, at + c.seen));
    // Beside it, always, a refused release of the same search.
    ASSERT_TRUE(app().db->exec("INSERT INTO releases(work_id, reason, guid, title, refused, found_at, seen_at) VALUES "
                               "(?, 'new', ?, 'B', '[{\"code\":\"res_low\"}]', ?, ?)",
                               film, guid + "b", at, at));
    if (c.blocked) server::block(app(), guid, "", "A", "no video in it");
  }
  // The result is the number of searches made due, and only the first case qualifies.
  EXPECT_EQ(server::dueUntaken(app()), 1);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(rowOf(film(films[i])).next <= now(), cases[i].due) << cases[i].name;
  // Its back-off stays: due now, but its tries kept for the next wait.
  EXPECT_EQ(rowOf(film(films[0])).tries, 1);
}

TEST_F(Schedule, UpgradeSearchOnlyMovesTheLastSearch) {
  auto fresh = film(work("movie", "Fresh"));
  // For a target without a row, mode 3 creates one with no tries and due at once, so the upgrade
  // search does not delay the ordinary one.
  server::scheduleSearch(app(), 3, fresh);
  auto r = rowOf(fresh);
  EXPECT_EQ(r.tries, 0);
  EXPECT_EQ(r.last, now());
  EXPECT_EQ(r.next, now());

  auto searched = film(work("movie", "Searched"));
  waits(searched, 2);
  auto before = rowOf(searched);
  // The ten minutes set the new last time apart from the due time the clock was left at; next must
  // stay at the old value, now 600 seconds in the past.
  t.clock.set(base::fromUnixSeconds(now() + 600));
  server::scheduleSearch(app(), 3, searched);
  auto after = rowOf(searched);
  EXPECT_EQ(after.tries, 2);
  EXPECT_EQ(after.next, before.next);
  EXPECT_EQ(after.last, now());

  auto other = film(work("movie", "Other mode"));
  // A mode the schedule does not know writes no row, hence the -1 that Row starts with.
  server::scheduleSearch(app(), 9, other);
  EXPECT_EQ(rowOf(other).tries, -1);
}

// A candidate of a release with its refusals and its languages' sureness.
server::Candidate candidate(const std::string& guid, bool refused, bool unsure) {
  // A candidate fits only when it is neither refused nor unsure; the guid doubles as its title.
  server::Candidate c;
  c.item.guid = guid;
  c.item.title = guid;
  if (refused) c.refused.push_back({"title", ""});
  c.unsure = unsure;
  return c;
}

// Adds a reader of the journal to the schedule's fixture, so a test can compare what acqSearched
// returns with what it wrote.
class Journalled : public Schedule {
 protected:
  std::vector<base::Json> entries() {
    std::vector<base::Json> out;
    // Ordering by id gives the entries in the order they were written, which the indexes es[1] and
    // es[2] rely on.
    for (db::Rows& r : db::rowsOf(*app().db, "SELECT data FROM acq_log WHERE kind = 'search' ORDER BY id")) {
      std::string data;
      if (r.scan(data)) out.push_back(base::Json::parse(data));
    }
    return out;
  }
};

TEST_F(Journalled, CountsAndTakes) {
  auto w = film(work("movie", "Heat"));
  std::vector<server::Candidate> five = {candidate("a", false, false), candidate("b", true, false),
                                         candidate("c", false, true), candidate("d", true, true),
                                         candidate("e", false, false)};
  int took = 0;
  // The true asks for the entry to be kept even if nothing is taken. The callback is the take
  // action, and its text is both returned and stored as "taken".
  EXPECT_EQ(server::acqSearched(app(), "new", "search", five, {{"One", "down"}}, w, true,
                                [&] { ++took; return std::string("Heat.1995.2160p"); }),
            "Heat.1995.2160p");
  auto es = entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0]["results"], 5);
  // Only a and e fit. Of the two unsure ones c counts as unsure, while d is refused as well and
  // counts in neither number.
  EXPECT_EQ(es[0]["fits"], 2);
  EXPECT_EQ(es[0]["unsure"], 1);
  EXPECT_EQ(es[0]["taken"], "Heat.1995.2160p");
  EXPECT_EQ(es[0]["errors"]["One"], "down");
  EXPECT_EQ(es[0]["title"], "Heat");
  EXPECT_EQ(took, 1);

  // Nothing fitting but kept: the entry stays and nothing is taken.
  std::vector<server::Candidate> refused = {candidate("x", true, false), candidate("y", false, true)};
  EXPECT_EQ(server::acqSearched(app(), "new", "search", refused, {}, w, true, [&] { ++took; return std::string("no"); }),
            "");
  // The count is still 1: without a fitting candidate the take action is not called at all.
  EXPECT_EQ(took, 1);
  es = entries();
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[1]["fits"], 0);
  EXPECT_FALSE(es[1].contains("taken"));

  // Not kept: nothing fitting writes nothing, a take that takes nothing deletes its entry.
  EXPECT_EQ(server::acqSearched(app(), "new", "feed", refused, {}, w, false, [] { return std::string("no"); }), "");
  EXPECT_EQ(server::acqSearched(app(), "new", "feed", five, {}, w, false, [] { return std::string(); }), "");
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_EQ(server::acqSearched(app(), "new", "feed", five, {}, w, false, [] { return std::string("Heat.FEED"); }),
            "Heat.FEED");
  es = entries();
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(es[2]["taken"], "Heat.FEED");
  int64_t autos = 0;
  ASSERT_TRUE(app().db->queryRow("SELECT SUM(auto) FROM acq_log").scan(autos));
  // Three entries are left and the sum is 3, so the kept searches and the feed's take are all
  // marked auto.
  EXPECT_EQ(autos, 3);
}

TEST_F(Journalled, UnseenCountsReleasesNotKeptForTheTarget) {
  int64_t show = work("series", "Show");
  auto e3 = episode(show, 1, 3);
  std::vector<server::Candidate> cs = {candidate("Show.S01E03.a", false, false), candidate("Show.S01E03.b", false, false),
                                       candidate("Show.S01E03.c", false, false)};
  EXPECT_EQ(server::unseen(app(), cs, e3), 3);
  // a and b are stored for the episode itself, c for the whole season. A release kept under
  // another target still counts as unseen for e3, which leaves 3 - 2 = 1.
  for (const auto& [target, guid] : std::vector<std::pair<Wanted, std::string>>{
           {e3, "Show.S01E03.a"}, {e3, "Show.S01E03.b"}, {episode(show, 1, 0), "Show.S01E03.c"}}) {
    auto [s, e] = server::targetOf(target);
    ASSERT_TRUE(app().db->exec("INSERT INTO releases(work_id, season, episode, reason, guid, title, found_at, seen_at) "
                               "VALUES (?, ?, ?, 'new', ?, ?, 0, 0)",
                               show, s, e, guid, guid));
  }
  EXPECT_EQ(server::unseen(app(), cs, e3), 1);
  EXPECT_EQ(server::unseen(app(), {}, e3), 0);
}

TEST(ReleaseQueries, FromTheTarget) {
  // The second name yields no query of its own; only the first is asked.
  Wanted film{.work = 1, .kind = "movie", .tmdb = 949, .imdb = "tt0113277", .names = {"Heat", "Heat FR"}, .year = 1995};
  // The query must carry packSeason 2, the number releases in the dvd order use, and not season 3.
  Wanted pack{.work = 2, .kind = "series", .tmdb = 10, .names = {"Show"}, .season = 3, .order = "dvd", .packSeason = 2};
  Wanted notAired{.work = 2, .kind = "series", .names = {"Show"}, .season = 1, .episode = 5, .notAired = true,
                  .searched = "absolute"};
  Wanted alts = notAired;
  // Only the alternate whose order matches searched is asked, so 2x01 replaces the target's own
  // 1x05 and the dvd 9x09 is left out. Without alternates, as in notAired, the own numbers are
  // used.
  alts.alts = {{.season = 2, .episode = 1, .order = "absolute"}, {.season = 9, .episode = 9, .order = "dvd"}};
  // The absolute number 7 differs from episode 5, so a title query "Show 07" follows the numbered
  // one, without the TMDB id.
  Wanted abs07{.work = 2, .kind = "series", .tmdb = 10, .names = {"Show"}, .season = 1, .episode = 5, .abs = {7}};
  Wanted absSame = abs07;
  // An absolute number equal to the episode number adds no second query.
  absSame.abs = {5};
  using Q = server::TorznabQuery;
  struct {
    const char* name;
    Wanted w;
    std::vector<Q> want;
  } cases[] = {
      {"film", film, {{.kind = "movie", .tmdb = 949, .imdb = "tt0113277", .title = "Heat", .year = 1995}}},
      {"pack season", pack, {{.kind = "tv", .tmdb = 10, .title = "Show", .season = 2}}},
      {"not aired alone", notAired, {{.kind = "tv", .title = "Show", .season = 1, .episode = 5}}},
      {"alternates", alts, {{.kind = "tv", .title = "Show", .season = 2, .episode = 1}}},
      {"absolute 07 last", abs07,
       {{.kind = "tv", .tmdb = 10, .title = "Show", .season = 1, .episode = 5}, {.kind = "tv", .title = "Show 07"}}},
      {"absolute equal", absSame, {{.kind = "tv", .tmdb = 10, .title = "Show", .season = 1, .episode = 5}}},
  };
  // Flattens the queries to one line each, so the comparison covers order and fields at once and a
  // failure prints readably. Fields a case leaves out are compared at their defaults.
  auto text = [](const std::vector<Q>& qs) {
    std::string s;
    for (const auto& q : qs)
      s += q.kind + "|" + std::to_string(q.tmdb) + "|" + q.imdb + "|" + q.title + "|" + std::to_string(q.year) + "|" +
           std::to_string(q.season) + "|" + std::to_string(q.episode) + "\n";
    return s;
  };
  for (const auto& c : cases) EXPECT_EQ(text(server::releaseQueries(c.w)), text(c.want)) << c.name;
  // Queries set on the target itself are used instead of those its Wanted would give.
  server::Target own{.w = film, .query = {{.kind = "movie", .title = "Typed"}}};
  EXPECT_EQ(text(server::queries(own)), text(own.query));
}

TEST_F(Schedule, RoutesReleasesToTheTargetsTheyCover) {
  int64_t show = work("series", "Show");
  std::vector<server::Target> targets = {{.w = episode(show, 2, 0)}, {.w = episode(show, 2, 3)},
                                         {.w = episode(show, 2, 4)}};
  // The loop's t hides the fixture's TempApp of the same name.
  for (auto& t : targets) t.w.episodes = 10;
  auto item = [](const std::string& title, int64_t indexer, const std::string& via) {
    server::TorznabItem it;
    it.title = title;
    it.guid = title;
    it.indexer = indexer;
    it.via = via;
    it.seeders = 5;
    return it;
  };
  // By position, the first item goes to targets[2], the second, a season pack, to targets[0], the
  // third to none because no target has season 9, and the fourth to targets[1].
  std::vector<server::TorznabItem> items = {item("Show.S02E04.1080p.WEB-DL-X", 1, ""), item("Show.S02.1080p.BluRay-X", 2, "Mirror"),
                                            item("Show.S09E01.1080p.WEB-DL-X", 1, ""), item("Show.S02E03.720p.HDTV-X", 1, "")};
  auto routed = server::routeReleases(app(), targets, items, {{1, "One"}, {2, "Two"}}, {});
  ASSERT_EQ(routed.size(), 3u);
  ASSERT_EQ(routed[0].size(), 1u);
  EXPECT_EQ(routed[0][0].item.title, "Show.S02.1080p.BluRay-X");
  // The name is looked up by indexer id, 2 giving "Two", and a non-empty via is appended; with an
  // empty via the name stands alone, as for "One" below.
  EXPECT_EQ(routed[0][0].indexerName, "Two \u00b7 Mirror");
  ASSERT_EQ(routed[1].size(), 1u);
  EXPECT_EQ(routed[1][0].item.title, "Show.S02E03.720p.HDTV-X");
  ASSERT_EQ(routed[2].size(), 1u);
  EXPECT_EQ(routed[2][0].indexerName, "One");

  // A film takes every item on its first target.
  auto heat = film(work("movie", "Heat"));
  auto all = server::routeReleases(app(), {{.w = heat}, {.w = heat}}, items, {}, {});
  // Two targets go in but one list comes out, so callers cannot index a film's result by target.
  // All four items land in it although their names belong to a series.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].size(), items.size());
  EXPECT_TRUE(server::routeReleases(app(), {}, items, {}, {}).empty());
}

TEST(SearchShape, FewQueriesAndTheirTexts) {
  auto withQueries = [](int n, const std::string& title) {
    server::Target t{.w = {.work = 1, .kind = "movie", .names = {title}}};
    for (int i = 0; i < n; ++i) t.query.push_back({.kind = "movie", .title = title + std::to_string(i)});
    return t;
  };
  // The sums put the limit at 12 queries: 5 + 5 = 10 goes through, and the third target would make
  // 15.
  EXPECT_EQ(server::fewQueries({withQueries(5, "a"), withQueries(5, "b"), withQueries(5, "c")}).size(), 2u);
  // The first target is kept even when it alone exceeds the limit, so a search is never left
  // without targets; the single query of the second no longer fits.
  EXPECT_EQ(server::fewQueries({withQueries(20, "a"), withQueries(1, "b")}).size(), 1u);
  // Exactly 12 is still allowed; one more query is not.
  EXPECT_EQ(server::fewQueries({withQueries(6, "a"), withQueries(6, "b"), withQueries(1, "c")}).size(), 2u);
  // A target without queries of its own counts those of its Wanted.
  server::Target film{.w = {.work = 1, .kind = "movie", .names = {"Heat"}, .year = 1995}};
  // The film brings one derived query: 11 + 1 = 12 fits, and the second film would make 13.
  EXPECT_EQ(server::fewQueries({withQueries(11, "a"), film, film}).size(), 2u);

  server::Target s2{.w = {.work = 2, .kind = "series", .names = {"Show"}, .season = 2}};
  server::Target again = s2;
  again.routed = true;
  server::Target empty{.w = {.work = 3, .kind = "movie"}};
  // A repeated text appears once, in the order first met, and a target without names gives none. A
  // film's text is name and year, a season's the name with a two-digit season.
  EXPECT_EQ(server::searchTexts({film, s2, again, film, empty}), (std::vector<std::string>{"Heat 1995", "Show S02"}));
  // again differs from s2 only in its routed flag, and of this pair one target remains.
  auto kept = server::searched({film, again, s2});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].w.season, 2);
}

// Series releases placed through a searched layout whose part 1 spans TMDB seasons 1 and 2 and
// whose part 2 is episodes 1 to 10 of TMDB season 3, and in TMDB's numbering.
TEST_F(Schedule, SeriesTargetsThroughTheNumbering) {
  int64_t show = work("series", "Show");
  Wanted series{.work = show, .kind = "series", .names = {"Show"}};
  server::SeriesNumberings aired;
  int n = 1;
  // The absolute numbers run on through the seasons: season 1 has 1 to 12, season 2 has 13 to 24,
  // season 3 has 25 to 36.
  for (int s = 1; s <= 3; ++s)
    for (int e = 1; e <= 12; ++e) aired.abs[{s, e}] = n++;
  server::SeriesNumberings dvd = aired;
  server::Layout l;
  l.id = "dvd";
  // The key is the layout's part and episode, the value TMDB's season and episode. Part 1
  // therefore reaches into two seasons and has no single season to stand for it.
  l.from[{1, 1}] = {1, 1};
  l.from[{1, 2}] = {2, 1};
  for (int e = 1; e <= 10; ++e) l.from[{2, e}] = {3, e};
  dvd.layout = l;
  dvd.numbering = "dvd";
  // Turns a placement into text: work, season and episode, with -1 for a whole season, then the
  // layout's part and the first and last episode covered. A release that cannot be placed gives
  // "vague".
  auto place = [&](const server::SeriesNumberings& nn, const std::string& name) {
    auto t = server::seriesTarget(app(), nn, series, release::parse(name));
    if (!t) return std::string("vague");
    std::string out = server::releaseTarget(*t);
    if (!t->order.empty()) out += " " + t->order + " part " + std::to_string(t->packSeason);
    if (!t->only.empty()) out += " only " + std::to_string(t->only.front()) + "-" + std::to_string(t->only.back());
    return out;
  };
  const std::string id = std::to_string(show);
  struct {
    // A reference, so both numberings must outlive the table.
    const server::SeriesNumberings& n;
    const char* name;
    std::string want;
  } cases[] = {
      {aired, "Show.S02.1080p.BluRay-X", id + "/2/-1"},
      {aired, "Show.S09.1080p.BluRay-X", "vague"},
      {aired, "Show.S01E03E04.1080p.WEB-DL-X", id + "/1/3"},
      {aired, "Show.S01E13.1080p.WEB-DL-X", "vague"},
      {aired, "Show.1080p.WEB-DL-X", "vague"},
      {dvd, "Show.S01.1080p.BluRay-X", "vague"},
      {dvd, "Show.S02.1080p.BluRay-X", id + "/3/-1 dvd part 2 only 1-10"},
      {dvd, "Show.S02E04.1080p.WEB-DL-X", id + "/3/4"},
  };
  // In TMDB's numbering a season 9 or an episode 13 of 12 is vague, and a double episode is placed
  // at its first. Through the layout, S02E04 becomes season 3 episode 4, while the S02 pack is
  // limited to episodes 1 to 10 of the 12 in season 3.
  for (const auto& c : cases) EXPECT_EQ(place(c.n, c.name), c.want) << c.name;
}

}  // namespace
