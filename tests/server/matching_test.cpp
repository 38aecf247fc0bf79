// The Matching page over a real database: the list of files by identification state (order,
// counts, filters, pages and the fields of a row), placing files by hand, handing them back to
// identification, titles of the library's own, the Shows view's groups, attaching files to a
// film, a series or as bonus material, and moving a title onto another TMDB title. TMDB is the
// test kit's fake on 127.0.0.1.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/fixture.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/api.h"
#include "meta/parse.h"
#include "server/catalog/progress.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "server/ident/attach.h"
#include "server/ident/films.h"
#include "server/ident/lookups.h"
#include "server/ident/matching.h"
#include "server/ident/metasettings.h"
#include "server/ident/shows.h"
#include "server/ident/tmdbimport.h"
#include "server/jobs/queue.h"
#include "server/library/titles.h"
#include "support/envvar.h"
#include "support/fakes.h"
#include "support/tempapp.h"

namespace matching_test {

using namespace brindel;

// Every test gets its own fixture object, so the database, the fake TMDB and the file counter
// start fresh each time. The helpers write most rows with plain SQL to reach states that would be
// slow to produce otherwise. Slots, placements and cuts go through the server's own functions, so
// the tests start from what those really leave behind. A typical test makes a title, makes a file
// with media(), joins the two with slot() and place(), and then calls the function under test.
class Matching : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so the tests and helpers may use app
  // without checking it.
  void SetUp() override { ASSERT_TRUE(app); }
  // Stores the key the fake expects under the "meta" setting. It is a separate step because some
  // tests need no TMDB and one first checks the refusal given without a key; a test that reaches
  // TMDB must call it beforehand.
  void keyed() { ASSERT_TRUE(db::setSetting(*app->db, "meta", base::Json{{"tmdb_key", fake.key}})); }

  // Runs one statement and returns the id of the inserted row, or 0 when it failed. The failure is
  // recorded without stopping, since gtest's fatal assertions cannot be used in a function that
  // returns a value. After an UPDATE the returned number means nothing and is ignored.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app->db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // Reads a single number. A NULL, or a read that leaves nothing in n, comes back as -1, which no
  // row id or count can be, so a missing value cannot pass for a real 0.
  template <class... A>
  int64_t integer(std::string_view sql, const A&... args) {
    std::optional<int64_t> n;
    EXPECT_TRUE(app->db->queryRow(sql, args...).scan(n)) << sql;
    return n.value_or(-1);
  }
  // Reads a single text; NULL becomes the word "NULL". Many checks join several columns with ||
  // into one string, and in SQL one NULL operand makes the whole result NULL. Columns that may be
  // NULL are therefore wrapped in COALESCE where they are expected to be so.
  template <class... A>
  std::string text(std::string_view sql, const A&... args) {
    std::optional<std::string> s;
    EXPECT_TRUE(app->db->queryRow(sql, args...).scan(s)) << sql;
    return s.value_or("NULL");
  }
  // A file at the path with its guessed kind, state and error (none when empty).
  int64_t media(const std::string& rel, const std::string& guess = "movie", const std::string& state = "pending",
                const std::string& error = "", const std::string& parsed = "") {
    // The counter gives each file a fingerprint of its own (fp1, fp2, ...), so no two test files
    // share a source_files row, even when their paths are alike.
    std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    // An empty error or parse is stored as NULL, not as an empty text. Both timestamps are 0, so a
    // later updated_at above 0 shows that the code under test wrote the row. The source is 1 in
    // each row, whether or not the test has made such a source.
    return exec("INSERT INTO media(fp, source_id, rel_path, kind_guess, ident_state, ident_error, parsed, created_at, "
                "updated_at) VALUES (?, 1, ?, ?, ?, ?, ?, 0, 0)",
                fp, rel, guess, state, error.empty() ? std::nullopt : std::optional<std::string>(error),
                parsed.empty() ? std::nullopt : std::optional<std::string>(parsed));
  }
  // A title with its main cut, an English title and, for a film or a bonus, its episode row.
  struct Made {
    // The ids that belong to one title: its works row, the main cut, that cut's version, and the
    // episode row files are placed on. An id stays 0 when it was not made; for a series, episode
    // rows come from episode() instead.
    int64_t title = 0, cut = 0, version = 0, episode = 0;
  };
  Made title(const std::string& kind, const std::string& name, std::optional<int64_t> parent = std::nullopt,
             const char* origin = "tmdb") {
    Made m;
    // The name goes into both original_title and the English localized row, so a search or a
    // displayed title finds it in either place.
    m.title = exec("INSERT INTO works(kind, parent_id, original_title, created_at, updated_at) VALUES (?, ?, ?, 0, 0)",
                   kind, parent, name);
    exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ?)", m.title, name);
    auto c = server::newCut(*app->db, m.title, origin, true, "");
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    // Without this return the failed result would be dereferenced below. The caller gets the title
    // id with zeros for the rest, and the failure is already recorded.
    if (!c) return m;
    m.cut = c->cut;
    m.version = c->version;
    m.episode = server::cutEpisode(*app->db, m.cut);
    return m;
  }
  // An episode row (with its season row) of a series' cut.
  int64_t episode(const Made& series, int s, int e, const std::string& name = "") {
    // The season is looked up by cut, not by title, because each cut of a series has season rows
    // of its own. Two calls for S01E01 and S01E02 of one cut share a season row, while the same
    // season in another cut gets a new one. Finding no row is the normal first case, so the result
    // of the query is ignored.
    std::optional<int64_t> season;
    (void)app->db->queryRow("SELECT id FROM works WHERE kind = 'season' AND cut_id = ? AND season = ?", series.cut, s)
        .scan(season);
    if (!season)
      season = exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                    "VALUES ('season', ?, ?, ?, 0, 0)",
                    series.title, series.cut, s);
    // The parent of an episode is its season row, and the parent of the season is the series; both
    // also carry the cut id. The row is inserted without looking for an existing one, so a test
    // passes each season and number once per cut.
    int64_t ep = exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) "
                      "VALUES ('episode', ?, ?, ?, ?, 0, 0)",
                      *season, series.cut, s, e);
    if (!name.empty()) exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ?)", ep, name);
    return ep;
  }
  // Returns the slot that joins a version to an episode. Files are placed on slots, never directly
  // on a title, so a test needs this id before place().
  int64_t slot(int64_t version, int64_t episode) {
    auto s = server::ensureSlot(*app->db, version, episode);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s.value_or(0);
  }
  // Places one file through attachSlots, as a choice by hand does. The file's state becomes
  // "manual" whatever media() stored, which is why the tests need not set that state themselves.
  void place(int64_t m, int64_t slotId) {
    ASSERT_TRUE(server::attachSlots(*app, {{m, {slotId}}}));
  }
  std::vector<int64_t> ids(const server::MatchList& l) {
    std::vector<int64_t> out;
    for (const auto& it : l.items) out.push_back(it.id);
    return out;
  }
  // Gives the HTTP status an error would be answered with, or 0 when it does not map to an API
  // error. A check for 400 therefore also proves that the error has a status at all.
  static int status(const base::Error& e) {
    auto a = http::asApiError(e);
    return a ? a->status : 0;
  }

  // The order of these members matters. They are built from top to bottom, so the fake's address
  // exists before the variable is set and the variable is set before the app starts. They are
  // destroyed in reverse, so the app is gone before the fake it talks to.
  testsupport::FakeTMDB fake;
  testsupport::EnvVar env{"BRINDEL_TMDB_BASE", fake.base()};  // before New
  // The app runs on the real clock, so the times it writes cannot be known beforehand. Tests
  // compare only times they inserted themselves, or check that a time is above 0.
  brindel::testing::TempApp temp{"matching", {.clock = &base::realClock()}};
  std::unique_ptr<server::App>& app = temp.app;
  int files = 0;
};

// Nine files, each in a different situation. Five are unmatched and one is manual; the other three
// count only under "all": the one waiting for its probe, the one whose encode failed and the one
// already given to a series. That is why the numbers 5, 0 and 1 do not add up to 9.
TEST_F(Matching, TheListPutsFailedFilesFirstAndCountsWhateverTheStateSays) {
  exec("INSERT INTO sources(id, path, mode, enabled, created_at) VALUES (1, '/lib', 'watch', 0, 0)");
  const int64_t pendingB = media("b/Zeta.mkv");
  const int64_t failed = media("z/Broken.mkv", "movie", "failed", "no_title");
  const int64_t pendingA = media("a/Émile.mkv");
  const int64_t probing = media("c/Probing.mkv");
  // A file with a queued probe job is not yet ready to be identified, so it is left out of the
  // unmatched list although its state is "pending". The queued identify job further down has no
  // such effect: that file stays listed and is only marked as being tried.
  exec("INSERT INTO jobs(kind, ref, arg, state, priority, created_at) VALUES ('probe', ?, '', 'queued', 10, 0)", probing);
  const int64_t retried = media("d/Retried.mkv", "movie", "failed", "no_movie");
  exec("INSERT INTO jobs(kind, ref, arg, state, priority, created_at) VALUES ('identify', ?, '', 'queued', 20, 0)",
       retried);
  const int64_t episodeFile = media("Show A/Season 1/e01.mkv", "episode");
  const int64_t normFailed = media("e/NoEncode.mkv");
  exec("UPDATE media SET norm_error = 'encode' WHERE id = ?", normFailed);
  auto series = title("series", "Tidewater");
  const int64_t hinted = media("f/Hinted.mkv", "episode");
  // A pending episode file with a series hint already belongs to a series, so it is not unmatched.
  // The same hint keeps it in the list when unmatched episode files are filtered out below.
  exec("UPDATE media SET series_hint = ? WHERE id = ?", series.title, hinted);
  auto film = title("movie", "Night Harbour");
  const int64_t placed = media("g/Night Harbour.mkv");
  place(placed, slot(film.version, film.episode));

  // An empty state selects the unmatched files. The arguments after it are the text filter, a
  // title id (0 for none), the switch that leaves out unmatched episode files, the offset and the
  // limit.
  auto list = server::listMatching(*app, "", "", 0, false, 0, 50);
  ASSERT_TRUE(list) << list.error().message();
  // Failed first (a file tried again stays), then pending by path in the UNICODE collation
  // ("a/Émile", "b/Zeta", then "Show A/…": letters compared without case or accents).
  EXPECT_EQ(ids(*list), (std::vector<int64_t>{retried, failed, pendingA, pendingB, episodeFile}));
  EXPECT_EQ(list->total, 5);
  EXPECT_EQ(base::Json(list->counts).dump(), R"({"all":9,"unmatched":5,"matched":0,"manual":1})");
  EXPECT_TRUE(list->items[0].trying);
  EXPECT_EQ(list->items[0].source, "/lib");

  // Nine files less the one at "Show A/Season 1/e01.mkv" give 8. The hinted file is an episode
  // file too, but it stays because it has a series.
  auto other = server::listMatching(*app, "all", "", 0, true, 0, 50);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->total, 8) << "every file but the unmatched episode file";
  EXPECT_EQ(base::Json(other->counts), base::Json(list->counts)) << "the counts ignore the files filter";

  auto manual = server::listMatching(*app, "manual", "", 0, false, 0, 50);
  ASSERT_TRUE(manual);
  EXPECT_EQ(ids(*manual), (std::vector<int64_t>{placed}));

  // Out-of-range pages do not fail. Offset 10 is past the five rows and gives none, and offset -3
  // with limit 0 still gives one row. Offset 4 gives the last row alone. The total stays 5 in each
  // case, since it describes the filter and not the page.
  struct Page {
    int64_t offset, limit;
    size_t rows;
  } pages[] = {{10, 50, 0}, {-3, 0, 1}, {4, 50, 1}, {1, 2, 2}};
  for (const auto& p : pages) {
    auto l = server::listMatching(*app, "", "", 0, false, p.offset, p.limit);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->items.size(), p.rows) << p.offset << "/" << p.limit;
    EXPECT_EQ(l->total, 5);
  }

  // An unknown state is refused as the caller's mistake; it does not quietly fall back to the
  // unmatched list or to an empty one.
  auto bad = server::listMatching(*app, "done", "", 0, false, 0, 50);
  ASSERT_FALSE(bad);
  EXPECT_EQ(status(bad.error()), 400);
  EXPECT_EQ(bad.error().message(), "unknown choice");
}

// The two placed files have paths (x/gh.mkv, y/tw.mkv) that contain none of the searched words, so
// a hit on them can come only from their titles. The last two files are on no title and can be
// found by path alone.
TEST_F(Matching, TheTextFilterNeedsEveryWordAndTakesThemLiterally) {
  auto film = title("movie", "Glass Harbour");
  exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'fr', 'Port de Verre')", film.title);
  auto series = title("series", "Tidewater");
  const int64_t ep = episode(series, 1, 2, "The Ferry");
  const int64_t onFilm = media("x/gh.mkv");
  place(onFilm, slot(film.version, film.episode));
  const int64_t onEpisode = media("y/tw.mkv");
  place(onEpisode, slot(series.version, ep));
  const int64_t percent = media("z/100% Real.mkv");
  const int64_t hundred = media("z/1000 Real.mkv");

  // "100%" and "0_R" are chosen to catch unescaped LIKE patterns. As a wildcard pattern "100%"
  // would also match "1000 Real", and "0_R" would match the "0 R" inside it. "verre tide" finds
  // nothing because both words must fit the same file: one fits only the film, the other only the
  // series.
  struct Case {
    const char* q;
    std::vector<int64_t> want;
  } cases[] = {
      {"harbour", {onFilm}},                  // the film's original title
      {"verre PORT", {onFilm}},               // a translated title, either case, both words
      {"verre tide", {}},                     // two words, found in different files
      {"ferry", {onEpisode}},                 // the episode row's title
      {"100%", {percent}},                    // the percent sign is no wildcard
      {"0_R", {}},                            // nor the underscore
      {"real", {hundred, percent}},           // the path, by path order
  };
  for (const auto& c : cases) {
    auto pass = server::matchingFiles(*app, "all", c.q, 0, false);
    ASSERT_TRUE(pass) << c.q;
    std::vector<int64_t> got;
    for (const auto& f : pass->files) got.push_back(f.id);
    // Both lists are sorted by id, so this loop checks which files are found and not their order.
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.q;
  }
  // The filter takes the series' id although the file sits on an episode two levels below it, so
  // files are matched through their episode to the title at the top.
  auto byTitle = server::matchingFiles(*app, "all", "", series.title, false);
  ASSERT_TRUE(byTitle);
  ASSERT_EQ(byTitle->files.size(), 1u);
  EXPECT_EQ(byTitle->files[0].id, onEpisode);
  EXPECT_EQ(byTitle->counts.all, 1) << "the counts follow the title filter";
}

// The three files are a, b and c, so path order fixes which row is at which index: film, bonus,
// episode.
TEST_F(Matching, ARowNamesItsTitleEpisodeAndBonus) {
  auto film = title("movie", "Night Harbour");
  // The year and TMDB id are set on the film only. They appear in the film's row as root_year and
  // root_tmdb, the fields that describe the title at the top.
  exec("UPDATE works SET year = 2019, tmdb_id = 1001 WHERE id = ?", film.title);
  auto bonus = title("bonus", "Making Of", film.title, "own");
  auto series = title("series", "Tidewater");
  const int64_t ep = episode(series, 2, 3, "The Ferry");
  const int64_t onFilm = media("a.mkv", "movie", "pending", "", R"({"kind":"movie","title":"Night Harbour"})");
  const int64_t onBonus = media("b.mkv", "extra");
  const int64_t onEpisode = media("c.mkv", "episode");
  place(onFilm, slot(film.version, film.episode));
  place(onBonus, slot(bonus.version, bonus.episode));
  place(onEpisode, slot(series.version, ep));
  auto list = server::listMatching(*app, "all", "", 0, false, 0, 50);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->items.size(), 3u);
  // For a film, work_id is the episode row of its cut while root_id is the film itself; both show
  // the same name. The expected text is parsed and dumped again, so that both sides are written by
  // the same serializer and spacing makes no difference.
  const auto& f = list->items[0];
  EXPECT_EQ(base::Json(f).dump(),
            base::Json::parse(fmt::format(
                R"({{"id":{},"rel_path":"a.mkv","source":"","kind":"movie","state":"manual",)"
                R"("parsed":{{"kind":"movie","title":"Night Harbour"}},"duration":0.0,"work_id":{},)"
                R"("work_title":"Night Harbour","passes_done":0,"root_id":{},"root_title":"Night Harbour",)"
                R"("root_year":2019,"root_tmdb":1001}})",
                onFilm, film.episode, film.title))
                .dump());
  // A bonus is a title under another title: work_title names the bonus, root_id the film it
  // belongs to. It has no season, so season reads 0.
  const auto& b = list->items[1];
  EXPECT_EQ(b.kind, "extra");
  EXPECT_EQ(b.work_title, "Making Of");
  EXPECT_EQ(b.root_id, film.title);
  EXPECT_EQ(b.season, 0);
  EXPECT_TRUE(base::Json(b)["parsed"].empty()) << "no stored parse: an empty object";
  const auto& e = list->items[2];
  EXPECT_EQ(e.kind, "episode");
  // The shown title of an episode joins the series, the numbers padded to two digits and the
  // episode's own title; season 2, episode 3 becomes S02E03. The bare episode title stays
  // available in its own field.
  EXPECT_EQ(e.work_title, "Tidewater — S02E03 The Ferry");
  EXPECT_EQ(e.episode_title, "The Ferry");
  EXPECT_EQ(std::make_pair(e.season, e.episode), std::make_pair(int64_t(2), int64_t(3)));
  EXPECT_EQ(e.root_title, "Tidewater");
}

// The file starts with everything a placement by hand has to clear: a failed state with an error,
// a series it was taken out of, and an identify job still waiting. Later steps work on the same
// file, so their order matters.
TEST_F(Matching, HandPlacementsHandBacksAndOwnTitles) {
  auto series = title("series", "Tidewater");
  const int64_t ep = episode(series, 1, 1);
  auto other = title("series", "Other");
  const int64_t m = media("t/e1.mkv", "episode", "failed", "no_series");
  exec("UPDATE media SET not_of = ? WHERE id = ?", other.title, m);
  exec("INSERT INTO jobs(kind, ref, arg, state, priority, created_at) VALUES ('identify', ?, '', 'queued', 20, 0)", m);

  const int64_t before = integer("SELECT COUNT(*) FROM media WHERE updated_at > 0");
  ASSERT_TRUE(server::attachSlots(*app, {}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media WHERE updated_at > 0"), before) << "an empty list writes nothing";

  // One placement changes four things in the media row: the state becomes manual, the error is
  // cleared, the hint names the series of the slot and not_of goes back to 0. The queued identify
  // job is cancelled too; if it ran later it could undo the choice made by hand.
  ASSERT_TRUE(server::attachSlots(*app, {{m, {slot(series.version, ep)}}}));
  EXPECT_EQ(text("SELECT ident_state || '/' || COALESCE(ident_error, '-') || '/' || series_hint || '/' || not_of "
                 "FROM media WHERE id = ?",
                 m),
            fmt::format("manual/-/{}/0", series.title));
  EXPECT_EQ(text("SELECT state FROM jobs WHERE kind = 'identify' AND ref = ?", m), "cancelled");

  // The file is already on a valid slot when this call fails. One remaining placement shows that
  // the old one survived, so a refused call leaves the file where it was and not on nothing.
  auto refused = server::attachSlots(*app, {{m, {999999}}});
  EXPECT_FALSE(refused) << "a slot that does not exist";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ?", m), 1) << "nothing stays of a failure";

  // Handing a file back turns "manual" into "matched", which lets identification decide about it
  // again. The call returns job ids, and asking twice gives the same ids, so repeated requests do
  // not pile up jobs.
  auto jobs = server::reidentifyJobs(*app, "", {m});
  ASSERT_TRUE(jobs) << jobs.error().message();
  EXPECT_EQ(text("SELECT ident_state FROM media WHERE id = ?", m), "matched");
  EXPECT_EQ(integer("SELECT priority FROM jobs WHERE id = ?", jobs->at(0)), 20);
  EXPECT_EQ(server::reidentifyJobs(*app, "", {m}).value(), *jobs) << "the pending job is reused";

  // A title of only spaces counts as empty, because the name is trimmed before the check. The next
  // call shows the same trimming: " Home Movies " is stored without its outer spaces.
  auto blank = server::newOwnWork(*app, "movie", "  ", 0, "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "title required");
  EXPECT_EQ(status(blank.error()), 400);
  auto own = server::newOwnWork(*app, "movie", " Home Movies ", 0, "Summer");
  ASSERT_TRUE(own) << own.error().message();
  // A year of 0 means unknown and is stored as NULL, like the missing TMDB id. COALESCE turns both
  // into "none"; without it a single NULL would blank the whole joined text.
  EXPECT_EQ(text("SELECT kind || '|' || original_title || '|' || meta_source || '|' || COALESCE(year, 'none') || '|' || "
                 "COALESCE(tmdb_id, 'none') FROM works WHERE id = ?",
                 *own),
            "movie|Home Movies|manual|none|none");
  EXPECT_EQ(text("SELECT lang || ':' || title || ':' || overview FROM localized WHERE work_id = ?", *own),
            "en:Home Movies:Summer");
  // A new own title must be usable at once: it needs a main cut of origin "own", an episode row to
  // place a file on and an entry in the search table, whose rowid is the work's id.
  EXPECT_EQ(text("SELECT origin || main FROM cuts WHERE title_id = ?", *own), "own1");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE parent_id = ? AND kind = 'episode'", *own), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM search WHERE rowid = ?", *own), 1);
}

// commonDir works on strings alone, so this test needs neither the fixture nor a database. Folders
// are compared whole: "ab/c" and "a/c" share the letter "a" but no folder, so the answer is empty.
// A single path is its own common folder, and "." stands for the top and gives an empty text.
TEST(ShowGroups, CommonDirKeepsTheSharedLeadingFolders) {
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {{"Show A/Season 1", "Show A/Season 2"}, "Show A"},
      {{"a/b/c", "a/b/c/d", "a/b/x"}, "a/b"},
      {{"a", "b"}, ""},
      {{"."}, ""},
      {{}, ""},
      {{"x/y"}, "x/y"},
      {{"ab/c", "a/c"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(server::commonDir(c.paths), c.want) << base::Json(c.paths).dump();
}

// Each file tests one rule for proposing a series: the series already holding files in the same
// top folder, a name with a close year, an ambiguous name, or a series the file was taken out of.
// A group with a proposal has the key "series:" and the id; the others have "show:", the squeezed
// lower-case name and the year, or 0 for none.
TEST_F(Matching, ShowsGroupTheUnplacedEpisodeFilesByShow) {
  auto ep = [&](const std::string& rel, const std::string& parsed, const std::string& error = "") {
    return media(rel, "episode", error.empty() ? "pending" : "failed", error, parsed);
  };
  // Two series share the name Harbor, from 2001 and 2019, so only the year can tell them apart. A
  // show year of 2018 picks the one from 2019, which shows that the years need not be equal.
  auto older = title("series", "Harbor");
  exec("UPDATE works SET year = 2001 WHERE id = ?", older.title);
  auto newer = title("series", "Harbor");
  exec("UPDATE works SET year = 2019 WHERE id = ?", newer.title);
  auto tide = title("series", "Tidewater");
  // This file is placed and so belongs to no group, but it ties the top folder "Placed" to
  // Tidewater. That is what decides the group of Placed/new.mkv below.
  place(media("Placed/old.mkv", "episode"), slot(tide.version, episode(tide, 1, 1)));

  const int64_t a1 = ep("Show A/Season 1/e01.mkv", R"({"kind":"episode","title":"","show":"Show A"})");
  const int64_t a2 = ep("Show A/Season 2/e01.mkv", R"({"kind":"episode","title":"","show":"Show A"})", "no_series");
  const int64_t a3 = ep("Show A/Season 2/e02.mkv", R"({"kind":"episode","title":"","show":"Show A"})");
  const int64_t lone = ep("Lone.S01E01.mkv", R"({"kind":"episode","title":"","show":"Lone"})");
  const int64_t h1 = ep("H1/x.mkv", R"({"kind":"episode","title":"","show":"Harbor","show_year":2018})");
  const int64_t h2 = ep("H2/y.mkv", R"({"kind":"episode","title":"","show":"Harbor"})");
  const int64_t h3 = ep("H3/z.mkv", R"({"kind":"episode","title":"","show":"Harbor","show_year":2018})");
  // Without this mark the file would join the group of Harbor 2019 exactly as h1 does, since its
  // parsed name and year are the same.
  exec("UPDATE media SET not_of = ? WHERE id = ?", newer.title, h3);
  const int64_t placedFolder = ep("Placed/new.mkv", R"({"kind":"episode","title":"","show":"Whatever"})");
  exec("UPDATE media SET height = 720, duration = 1500 WHERE id = ?", a1);
  media("Show A/Extras/notes.mkv", "extra");  // not an episode file

  auto groups = server::showGroups(*app, "");
  ASSERT_TRUE(groups) << groups.error().message();
  std::vector<std::string> keys;
  for (const auto& g : *groups) keys.push_back(g.key);
  // Show A comes first although its name sorts after Harbor and Lone; it is the only group with
  // several files and the only one with an error. The remaining groups follow by name.
  EXPECT_EQ(keys, (std::vector<std::string>{"show:showa:0", "series:" + std::to_string(newer.title), "show:harbor:0",
                                            "show:harbor:2018", "show:lone:0",
                                            "series:" + std::to_string(tide.title)}));
  // The three files lie in Season 1 and Season 2, so folders is 2 and folder is the part they
  // share. The error comes from the one file that failed, and the sample is the first file of the
  // group.
  const auto& a = groups->at(0);
  EXPECT_EQ(a.ids, (std::vector<int64_t>{a1, a2, a3}));
  EXPECT_EQ(a.folder, "Show A");
  EXPECT_EQ(a.folders, 2);
  EXPECT_EQ(a.error, "no_series");
  EXPECT_EQ(a.sample, "Show A/Season 1/e01.mkv");
  EXPECT_EQ(base::Json(a.list.at(0)).dump(),
            fmt::format(R"({{"id":{},"path":"Show A/Season 1/e01.mkv","height":720,"duration":1500.0}})", a1));
  EXPECT_EQ(groups->at(1).ids, (std::vector<int64_t>{h1}));
  EXPECT_EQ(groups->at(1).series_title, "Harbor");
  EXPECT_EQ(groups->at(1).series_year, 2019);
  EXPECT_EQ(groups->at(2).ids, (std::vector<int64_t>{h2})) << "two series fit a name without a year";
  EXPECT_EQ(groups->at(3).ids, (std::vector<int64_t>{h3})) << "the series the file was taken out of";
  EXPECT_EQ(groups->at(4).ids, (std::vector<int64_t>{lone}));
  EXPECT_EQ(groups->at(4).folder, "");
  EXPECT_EQ(groups->at(4).folders, 1);
  EXPECT_EQ(groups->at(5).ids, (std::vector<int64_t>{placedFolder})) << "the folder's series wins over the name";

  // A top folder whose files sit on two series proposes nothing from the folder.
  auto other = title("series", "Other");
  // "Placed" now holds files of Tidewater and of Other. With two candidates the folder decides
  // nothing, so the same file falls back to its parsed show name and changes from a series key to
  // "show:whatever:0".
  place(media("Placed/third.mkv", "episode"), slot(other.version, episode(other, 1, 1)));
  groups = server::showGroups(*app, "whatever");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 0u) << "the text filter reads paths only";
  groups = server::showGroups(*app, "new.mkv");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ(groups->at(0).key, "show:whatever:0");
}

// Goes through attachFiles from its refusals to its successes. Files a and b are used in the
// refused calls first, so the later success also shows that a refusal leaves nothing in the way.
TEST_F(Matching, AttachingFilesAsAFilmOrAsBonusMaterial) {
  const int64_t a = media("Films/Glass Harbour (2019).mkv");
  const int64_t b = media("Films/Glass Harbour (2019) Director's Cut.mkv");
  auto noKey = server::attachFiles(base::background(), *app, {a}, 1001, "movie", 0, "title", "");
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "TMDB key not configured");
  keyed();

  // Each row breaks one condition and is otherwise valid, so the message shows which check
  // answered. All of them are the caller's mistakes and give 400, while an id TMDB does not know
  // gives 404 further down.
  struct Refusal {
    std::vector<int64_t> ids;
    int64_t tmdb, work;
    const char *type, *as, *msg;
  } refusals[] = {
      {{}, 1001, 0, "movie", "title", "files and a title are needed"},
      {{a}, 0, 0, "movie", "title", "files and a title are needed"},
      {{a}, 1001, 0, "movie", "copy", "a file is a title or a bonus of one"},
      {{a}, 0, 999, "movie", "title", "this is no title of the library"},
      {{a}, 1001, 0, "book", "title", "a TMDB title is a movie or a series"},
  };
  for (const auto& r : refusals) {
    auto res = server::attachFiles(base::background(), *app, r.ids, r.tmdb, r.type, r.work, r.as, "");
    ASSERT_FALSE(res) << r.msg;
    EXPECT_EQ(res.error().message(), r.msg);
    EXPECT_EQ(status(res.error()), 400) << r.msg;
  }
  // A TMDB id that TMDB does not have is the caller's mistake, told in words, whatever the path.
  struct Unknown {
    const char *type, *as, *msg;
  } unknowns[] = {
      {"movie", "title", "TMDB has no film 424242"},
      {"movie", "bonus", "TMDB has no film 424242"},
      {"tv", "title", "TMDB has no series 424242"},
      {"tv", "bonus", "TMDB has no series 424242"},
  };
  for (const auto& u : unknowns) {
    auto res = server::attachFiles(base::background(), *app, {a}, 424242, u.type, 0, u.as, "");
    ASSERT_FALSE(res) << u.msg;
    EXPECT_EQ(res.error().message(), u.msg);
    EXPECT_EQ(status(res.error()), 404) << u.msg;
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ?", a), 0) << "nothing is attached";

  // File a is given twice but counted once, hence 2 done. Both files are attached to one film, yet
  // the second lands on a cut named after the edition in its file name, while the first goes on
  // the unnamed main cut.
  auto res = server::attachFiles(base::background(), *app, {a, a, b}, 1001, "movie", 0, "title", "");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(base::Json(*res).dump(), fmt::format(R"({{"work_id":{},"done":2}})", res->work));
  EXPECT_EQ(integer("SELECT tmdb_id FROM works WHERE id = ?", res->work), 1001);
  EXPECT_EQ(text("SELECT group_concat(x, ',') FROM (SELECT c.name || ':' || m.ident_state AS x FROM media m "
                 "JOIN placements pl ON pl.media_id = m.id JOIN slots s ON s.id = pl.slot_id "
                 "JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id ORDER BY m.id)"),
            ":manual,Director's Cut:manual") << "the edition in the name chose its cut";

  // A library title wins over the TMDB id, and TMDB is not asked.
  const size_t asked = fake.svc.count("GET /3/movie/{id}");
  auto film = title("movie", "Elsewhere");
  const int64_t c = media("Elsewhere.mkv");
  res = server::attachFiles(base::background(), *app, {c}, 99, "", film.title, "title", "");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->work, film.title);
  EXPECT_EQ(fake.svc.count("GET /3/movie/{id}"), asked);

  // Bonus material of a series: every file goes on a bonus title under it and is given to it.
  auto series = title("series", "Tidewater");
  const int64_t t1 = media("Tidewater/Extras/Trailer.mkv", "extra");
  const int64_t t2 = media("Tidewater/Extras/Behind.mkv", "extra");
  // Two files make two bonus titles, not one title with two files, and each takes the bonus kind
  // passed in the call.
  res = server::attachFiles(base::background(), *app, {t1, t2}, 0, "", series.title, "bonus", "trailer");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->done, 2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media WHERE id IN (?, ?) AND series_hint = ?", t1, t2, series.title), 2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE kind = 'bonus' AND parent_id = ? AND bonus_kind = 'trailer'",
                    series.title),
            2);

  // One file that cannot be placed: none is, and each has the same error.
  const int64_t t3 = media("Tidewater/Extras/Deleted.mkv", "extra");
  // The call itself succeeds, and the failure is reported per file in the errors map. The valid
  // file t3 must not be placed either, so a caller has to read done and errors and not only the
  // result.
  res = server::attachFiles(base::background(), *app, {t3, 999999}, 0, "", series.title, "bonus", "");
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->done, 0);
  ASSERT_EQ(res->errors.size(), 2u);
  EXPECT_EQ(res->errors.at(t3), res->errors.at(999999));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ?", t3), 0);
}

// Both files carry the parse the real parser makes of their path, so their season and episode
// numbers come from the file name. The series has a first episode in season 1 but no episode 99,
// so one file finds its place and the other cannot.
TEST_F(Matching, AttachingEpisodeFilesToATMDBSeriesIdentifiesThem) {
  keyed();
  auto episodeFile = [&](const std::string& rel) {
    return media(rel, "episode", "failed", "no_series", base::Json(meta::parse(rel)).dump());
  };
  const int64_t pilot = episodeFile("Breaking Bad/Season 1/Breaking.Bad.S01E01.mkv");
  const int64_t unknown = episodeFile("Breaking Bad/Season 1/Breaking.Bad.S01E99.mkv");
  auto res = server::attachFiles(base::background(), *app, {pilot, pilot, unknown}, 3001, "tv", 0, "title", "");
  // done counts the files given to the series and to_place those among them still without an
  // episode: the repeated id counts once, which gives 2 and 1. Both files keep the hint to the
  // series, so the second is not lost to it.
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(integer("SELECT tmdb_id FROM works WHERE id = ? AND kind = 'series'", res->work), 3001);
  EXPECT_EQ(base::Json(*res).dump(), fmt::format(R"({{"work_id":{},"done":2,"to_place":1}})", res->work))
      << "three ids given, one of them left failed and on no episode";
  EXPECT_EQ(text("SELECT e.season || 'x' || e.episode FROM placements pl JOIN slots s ON s.id = pl.slot_id "
                 "JOIN works e ON e.id = s.episode_id WHERE pl.media_id = ?",
                 pilot),
            "1x1");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media WHERE series_hint = ?", res->work), 2);
  // group_concat puts every job of this kind into the text, so a second episode list job would
  // show up here and fail the check.
  EXPECT_EQ(text("SELECT group_concat(ref || ' ' || arg || ' ' || priority) FROM jobs WHERE kind = 'episodes'"),
            fmt::format("{}  1", res->work))
      << "the import's episode list, moved to the front for a series chosen by hand";
}

// Builds an own film with one of each thing that can belong to a title, then moves it onto a film
// that is already in the library. That makes it a merge, where each value must either move, give
// way or fill a gap.
TEST_F(Matching, ReidentifyingATitleMovesWhatBelongsToIt) {
  keyed();
  // The library already holds the TMDB film, with a title set by hand.
  auto client = server::tmdbOf(*app).client();
  ASSERT_TRUE(client);
  auto target = server::importMovie(base::background(), *app, *client, 1001, false);
  ASSERT_TRUE(target) << target.error().message();
  // The target has a title set by hand but no overview set by hand. This is what lets one check
  // cover both rules: the target's title wins, and the old title's overview is taken over.
  exec("UPDATE localized SET title = 'Kept', title_by_hand = 1 WHERE work_id = ? AND lang = 'en'", *target);

  auto own = server::newOwnWork(*app, "movie", "Harbour Glass", 0, "");
  ASSERT_TRUE(own);
  // This update has no language condition and would change each language row of the title. The
  // German row is therefore inserted only afterwards, so that it keeps its own text.
  exec("UPDATE localized SET title = 'Mine', overview = 'Written by hand', title_by_hand = 1, overview_by_hand = 1 "
       "WHERE work_id = ?",
       *own);
  exec("INSERT INTO localized(work_id, lang, title, title_by_hand) VALUES (?, 'de', 'Glashafen', 1)", *own);
  exec("UPDATE works SET rating = 4.5, rating_by_hand = 1 WHERE id = ?", *own);
  int64_t namedCut = 0;
  // Cuts with a name are made inside a transaction. The callback returns only success or an error,
  // so the new id is passed out through the captured variable.
  ASSERT_TRUE(server::inTx(*app, [&](db::Tx& tx) -> base::Result<void> {
    auto c = server::newNamedCut(tx, *own, "Extended");
    if (!c) return base::fail(c.error());
    namedCut = c->cut;
    return {};
  }));
  const int64_t ownCut = server::mainCut(*app->db, *own);
  const int64_t file = media("Mine/Harbour Glass.mkv");
  place(file, slot(server::mainVersion(*app->db, ownCut), server::cutEpisode(*app->db, ownCut)));
  auto bonus = title("bonus", "Trailer", *own, "own");
  // Ties the bonus to the own main cut. That cut does not survive the merge, so the link must be
  // cleared while the bonus itself moves; the check further down expects the new parent and no
  // bonus_cut.
  exec("UPDATE works SET bonus_cut = ? WHERE id = ?", ownCut, bonus.title);
  place(media("Mine/Trailer.mkv", "extra"), slot(bonus.version, bonus.episode));

  // Three refusals that must come before any change: an unknown title, a title moved onto itself,
  // and a film with a named own cut moved onto a series. The count afterwards shows that the old
  // title is still there.
  auto missing = server::reidentifyTitle(base::background(), *app, 999999, 1001, "movie");
  ASSERT_FALSE(missing);
  EXPECT_EQ(status(missing.error()), 404);
  auto same = server::reidentifyTitle(base::background(), *app, *target, 1001, "movie");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "this is already this title");
  auto otherKind = server::reidentifyTitle(base::background(), *app, *own, 3001, "tv");
  ASSERT_FALSE(otherKind) << "own cuts a series cannot take are refused, not lost";
  EXPECT_EQ(status(otherKind.error()), 400);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", *own), 1);

  auto res = server::reidentifyTitle(base::background(), *app, *own, 1001, "movie");
  ASSERT_TRUE(res) << res.error().message();
  // The result names the film that already existed, so no second copy of the TMDB film is made,
  // and the emptied own title is deleted.
  EXPECT_EQ(res->work, *target);
  EXPECT_EQ(res->done, 1) << "the bonus file is not one of the title's files";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", *own), 0);
  EXPECT_EQ(text("SELECT title || '|' || overview || '|' || title_by_hand || overview_by_hand FROM localized "
                 "WHERE work_id = ? AND lang = 'en'",
                 *target),
            "Kept|Written by hand|11")
      << "the new title's own hand text stays; the old one's fills what it lacked";
  EXPECT_EQ(text("SELECT title FROM localized WHERE work_id = ? AND lang = 'de'", *target), "Glashafen");
  EXPECT_EQ(text("SELECT rating || '/' || rating_by_hand FROM works WHERE id = ?", *target), "4.5/1");
  // The named cut keeps its id and changes only its title; its episode row gets the new parent as
  // well. The unnamed main cut is not moved, because the target has one and a title has a single
  // main cut. Its file ends on the target's cut of origin "tmdb".
  EXPECT_EQ(integer("SELECT title_id FROM cuts WHERE id = ?", namedCut), *target) << "the own cut moved";
  EXPECT_EQ(integer("SELECT parent_id FROM works WHERE cut_id = ? AND kind = 'episode'", namedCut), *target);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM cuts WHERE title_id = ? AND main = 1", *target), 1);
  EXPECT_EQ(text("SELECT parent_id || '/' || COALESCE(bonus_cut, 'none') FROM works WHERE id = ?", bonus.title),
            fmt::format("{}/none", *target));
  EXPECT_EQ(text("SELECT c.origin FROM placements pl JOIN slots s ON s.id = pl.slot_id JOIN versions v "
                 "ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id WHERE pl.media_id = ?",
                 file),
            "tmdb");

  // A title whose only files are bonus material.
  auto film = title("movie", "Only Extras");
  auto extra = title("bonus", "Teaser", film.title, "own");
  place(media("Only/Teaser.mkv", "extra"), slot(extra.version, extra.episode));
  auto none = server::reidentifyTitle(base::background(), *app, film.title, 1001, "movie");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "this title has no file");
}

// What viewers keep of a title follows it onto the other TMDB title: favourites and finished
// titles move (a viewer holding both keeps one), positions and finished episodes go to the
// episodes of the same numbers, a position still held in memory included; what has no
// counterpart goes with the old title.
TEST_F(Matching, TheFilmsOfOneTmdbCollectionFileIntoOneCollection) {
  keyed();
  auto client = server::tmdbOf(*app).client();
  ASSERT_TRUE(client);
  // The two films are imported one after the other, and the second must find the group the first
  // one made. The query on groups has no condition and the job count must be 1, so neither import
  // may add a second group or a second job.
  auto first = server::importMovie(base::background(), *app, *client, 1003, false);
  ASSERT_TRUE(first) << first.error().message();
  auto second = server::importMovie(base::background(), *app, *client, 1004, false);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(text("SELECT name || '|' || sort || '|' || tmdb_collection FROM groups"), "Glass Harbour Collection|year|8800");
  EXPECT_EQ(text("SELECT group_concat(item_id || '@' || position, ' ') FROM (SELECT * FROM group_items ORDER BY position)"),
            std::to_string(*first) + "@1 " + std::to_string(*second) + "@2");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE kind = 'collparts' AND ref = (SELECT id FROM groups)"), 1);
}

// Covers two moves in turn, a film and then a series, with marks of two viewers written straight
// into the tables. Small, distinct times such as 10, 20 and 30 make it possible to tell which row
// survived.
TEST_F(Matching, ReidentifyingATitleCarriesTheViewersMarks) {
  keyed();
  exec("INSERT INTO users(id, username, role, created_at) VALUES (1, 'ann', 'user', 0), (2, 'bob', 'user', 0)");
  // The inner SELECT sits inside COALESCE so that the query returns a row even when no mark
  // exists. A missing mark then reads as -1, or as "none" in the text variants, and not as a
  // failed query.
  auto favourite = [&](int64_t user, int64_t work) {
    return integer("SELECT COALESCE((SELECT at FROM favorites WHERE user_id = ? AND work_id = ?), -1)", user, work);
  };
  auto finished = [&](int64_t user, int64_t work) {
    return integer("SELECT COALESCE((SELECT at FROM watched WHERE user_id = ? AND work_id = ?), -1)", user, work);
  };
  auto position = [&](int64_t user, int64_t episode) {
    return text("SELECT COALESCE((SELECT position || '@' || updated_at FROM progress WHERE user_id = ? AND "
                "episode_id = ?), 'none')",
                user, episode);
  };

  // A film of the library's own, moved onto the TMDB film the library already has.
  auto client = server::tmdbOf(*app).client();
  ASSERT_TRUE(client);
  auto target = server::importMovie(base::background(), *app, *client, 1001, false);
  ASSERT_TRUE(target) << target.error().message();
  auto own = server::newOwnWork(*app, "movie", "Harbour Glass", 0, "");
  ASSERT_TRUE(own) << own.error().message();
  int64_t extended = 0;
  ASSERT_TRUE(server::inTx(*app, [&](db::Tx& tx) -> base::Result<void> {
    auto c = server::newNamedCut(tx, *own, "Extended");
    if (!c) return base::fail(c.error());
    extended = server::cutEpisode(tx, c->cut);
    return {};
  }));
  const int64_t ownEpisode = server::cutEpisode(*app->db, server::mainCut(*app->db, *own));
  const int64_t targetEpisode = server::cutEpisode(*app->db, server::mainCut(*app->db, *target));
  const int64_t file = media("Mine/Harbour Glass.mkv");
  place(file, slot(server::mainVersion(*app->db, server::mainCut(*app->db, *own)), ownEpisode));
  // Ann has marked only the old film, so her mark simply moves. Bob holds both films, at 30 and
  // 50, and one row must remain: the earlier time, 30.
  exec("INSERT INTO favorites(user_id, work_id, at) VALUES (1, ?1, 100), (2, ?1, 30), (2, ?2, 50)", *own, *target);
  exec("INSERT INTO watched(user_id, work_id, at) VALUES (1, ?1, 10), (1, ?2, 20)", *own, ownEpisode);
  // Bob has positions on both main cuts. The later report wins and not the larger position, so 50
  // seconds at time 200 replaces 700 seconds at time 100. Ann's row is on the cut that moves
  // whole, so its episode id stays valid.
  exec("INSERT INTO progress(user_id, episode_id, media_id, position, duration, updated_at) VALUES "
       "(2, ?1, NULL, 700, 5400, 100), (2, ?2, NULL, 50, 5400, 200), (1, ?3, NULL, 900, 6000, 100)",
       ownEpisode, targetEpisode, extended);
  // Ann chose the own cut that moves, Bob the unnamed main cut, which stays behind beside the
  // new title's unnamed main cut.
  const int64_t extendedCut = integer("SELECT cut_id FROM works WHERE id = ?", extended);
  exec("INSERT INTO user_titles(user_id, title_id, cut_id, layout) VALUES (1, ?1, ?2, '7'), (2, ?1, ?3, '')", *own,
       extendedCut, server::mainCut(*app->db, *own));
  // Ann's latest report is still in memory.
  ASSERT_TRUE(server::recordWatch(*app, 1, ownEpisode, file, "", 1234, 5400));
  // The own film is held by hand in one collection, removed by hand from another, and held
  // beside the TMDB film by a world whose titles are kept.
  exec("INSERT INTO groups(id, name, rules, world, created_at) VALUES (71, 'Harbours', '{\"all\":[]}', 0, 0), "
       "(72, 'Not glass', '{\"all\":[{\"field\":\"year\",\"op\":\"gte\",\"value\":\"1900\"}]}', 0, 0), "
       "(73, 'Glass world', '{\"all\":[]}', 1, 0)");
  // In group 73 both films are members, so the old film's row has to give way to the target's at
  // position 1. In the other two groups only the old film has a row, and it moves with its
  // position and its removed mark.
  exec("INSERT INTO group_items(group_id, item_type, item_id, position, removed) VALUES (71, 'work', ?1, 2, 0), "
       "(72, 'work', ?1, 0, 1), (73, 'work', ?1, 0, 0), (73, 'work', ?2, 1, 0)",
       *own, *target);
  // Reading the worlds here makes the app keep them in memory, with both film ids in ascending
  // order. Without this read the later check would prove nothing about whether the kept copy is
  // renewed.
  ASSERT_EQ(server::worldsOf(*app)->titles.at(73), base::Json({std::min(*own, *target), std::max(*own, *target)}).dump());

  auto res = server::reidentifyTitle(base::background(), *app, *own, 1001, "movie");
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->work, *target);
  EXPECT_EQ(text("SELECT group_concat(group_id || ':' || position || ':' || removed, ' ') FROM (SELECT * FROM "
                 "group_items WHERE item_id = ? ORDER BY group_id)",
                 *target),
            "71:2:0 72:0:1 73:1:0")
      << "memberships moved, the new title's own row kept";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM group_items WHERE item_id = ?", *own), 0);
  EXPECT_EQ(server::worldsOf(*app)->titles.at(73), base::Json({*target}).dump()) << "the kept worlds are forgotten";
  EXPECT_EQ(favourite(1, *target), 100);
  EXPECT_EQ(favourite(2, *target), 30) << "one favourite kept: the first";
  EXPECT_EQ(finished(1, *target), 10);
  EXPECT_EQ(finished(1, targetEpisode), 20);
  // Only the part up to "@" is compared, because the time of this report comes from the real
  // clock.
  EXPECT_EQ(position(1, targetEpisode).substr(0, 7), "1234.0@") << "the position held in memory moved";
  EXPECT_EQ(position(2, targetEpisode), "50.0@200") << "the later position wins";
  EXPECT_EQ(position(1, extended), "900.0@100") << "the own cut moved with its episode";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM favorites WHERE work_id = ?", *own), 0);
  auto choice = [&](int64_t user, int64_t work) {
    return text("SELECT COALESCE((SELECT COALESCE(cut_id, 0) || '|' || layout FROM user_titles WHERE user_id = ? AND "
                "title_id = ?), 'none')",
                user, work);
  };
  EXPECT_EQ(choice(1, *target), std::to_string(extendedCut) + "|7") << "the moved cut stays chosen";
  EXPECT_EQ(choice(2, *target), std::to_string(server::mainCut(*app->db, *target)) + "|")
      << "the new title's cut of the same name";

  // A series onto another TMDB series: its episodes by season and number.
  auto wrong = title("series", "Glass Tide");
  exec("UPDATE works SET tmdb_id = 9999 WHERE id = ?", wrong.title);
  auto episodeFile = [&](const std::string& rel) {
    return media(rel, "episode", "matched", "", base::Json(meta::parse(rel)).dump());
  };
  const int64_t e1 = episode(wrong, 1, 1), e2 = episode(wrong, 1, 2), e99 = episode(wrong, 1, 99);
  place(episodeFile("Glass Tide/Season 1/Glass.Tide.S01E01.mkv"), slot(wrong.version, e1));
  place(episodeFile("Glass Tide/Season 1/Glass.Tide.S01E02.mkv"), slot(wrong.version, e2));
  exec("INSERT INTO favorites(user_id, work_id, at) VALUES (1, ?, 5)", wrong.title);
  // Ann saved a layout alone; Bob chose a cut the new series has none of the name of.
  exec("UPDATE cuts SET name = 'Broadcast' WHERE id = ?", wrong.cut);
  exec("INSERT INTO user_titles(user_id, title_id, cut_id, layout) VALUES (1, ?1, NULL, 'aired'), (2, ?1, ?2, 'aired')",
       wrong.title, wrong.cut);
  // Marks on episodes are tied to episode ids, which are different rows in the new series. They
  // can move only by pairing season and number: S01E01 carries the position and S01E02 the
  // finished mark.
  exec("INSERT INTO watched(user_id, work_id, at) VALUES (1, ?, 7)", e2);
  exec("INSERT INTO progress(user_id, episode_id, media_id, position, duration, updated_at) VALUES "
       "(1, ?1, NULL, 60, 2700, 9), (1, ?2, NULL, 70, 2700, 9)",
       e1, e99);
  auto moved = server::reidentifyTitle(base::background(), *app, wrong.title, 3001, "tv");
  ASSERT_TRUE(moved) << moved.error().message();
  // The new title must be another row and the old one must be gone before the marks are read;
  // otherwise the checks below could pass on rows that never moved.
  ASSERT_NE(moved->work, wrong.title);
  ASSERT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", wrong.title), 0) << base::Json(*moved).dump();
  const int64_t mainOfNew = server::mainCut(*app->db, moved->work);
  const int64_t n1 = server::cutEpisodeAt(*app->db, mainOfNew, 1, 1);
  const int64_t n2 = server::cutEpisodeAt(*app->db, mainOfNew, 1, 2);
  ASSERT_GT(n1, 0);
  ASSERT_GT(n2, 0);
  EXPECT_EQ(favourite(1, moved->work), 5);
  EXPECT_EQ(position(1, n1), "60.0@9");
  EXPECT_EQ(finished(1, n2), 7);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM progress WHERE user_id = 1 AND position = 70"), 0)
      << "an episode the new title lacks takes its position with it";
  // A layout without a chosen cut needs no counterpart and moves as it is; the missing cut shows
  // as 0. Bob's row goes away as a whole, layout included, because his cut has no match by name.
  EXPECT_EQ(choice(1, moved->work), "0|aired");
  EXPECT_EQ(choice(2, moved->work), "none") << "a choice of a cut the new title lacks is dropped";
}

// Identification keeps the episodes of an own series whose folder holds them on that series:
// the re-identification reports them and merges nothing, so that no file loses its place.
TEST_F(Matching, ReidentifyingKeepsATitleWhoseFilesStayOnIt) {
  keyed();
  auto own = server::newOwnWork(*app, "series", "Glass Tide", 0, "");
  ASSERT_TRUE(own) << own.error().message();
  // newOwnWork has already made the series with its main cut, so the ids are collected here by
  // hand instead of through title(). The cut has to be known first, since the version is looked up
  // from it.
  Made series{*own, server::mainCut(*app->db, *own), 0, 0};
  series.version = server::mainVersion(*app->db, series.cut);
  std::vector<int64_t> files;
  for (int e : {1, 2}) {
    const std::string rel = fmt::format("Glass Tide/Season 1/Glass.Tide.S01E0{}.mkv", e);
    files.push_back(media(rel, "episode", "matched", "", base::Json(meta::parse(rel)).dump()));
    place(files.back(), slot(series.version, episode(series, 1, e)));
  }
  auto res = server::reidentifyTitle(base::background(), *app, *own, 3001, "tv");
  // Files that stay do not make the call fail: the result is a success with nothing done and one
  // error for each file. Whoever calls this must look at the errors before assuming that the title
  // has moved.
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->errors.size(), 2u) << base::Json(*res).dump();
  EXPECT_EQ(res->done, 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE id = ?", *own), 1) << "the old title stays";
  // The files must be on episodes of the old cut exactly once; a bare count of placements would
  // not notice a file moved to another title.
  for (int64_t f : files)
    EXPECT_EQ(integer("SELECT COUNT(*) FROM placements pl JOIN slots s ON s.id = pl.slot_id WHERE pl.media_id = ? "
                      "AND s.episode_id IN (SELECT id FROM works WHERE cut_id = ?)",
                      f, series.cut),
              1);
}

TEST_F(Matching, SearchingFilmsAndSeriesAtOnce) {
  keyed();
  using testsupport::Answer;
  using testsupport::Seen;
  auto hit = [](int64_t id, const char* name, double popularity) {
    return base::Json{{"id", id}, {"title", name}, {"popularity", popularity}};
  };
  // The fake answers by year and page. Film 1 exists only for the year 2000, film 2 only without a
  // year, and the query "fail" gives an error. The ids in the results thus tell which request they
  // came from.
  fake.svc.on("GET /3/search/movie", [&](const Seen& s) {
    if (s.param("query") == "fail") return Answer::json({{"status_code", 34}}, 404);
    const std::string year = s.param("primary_release_year").value_or(""), page = s.param("page").value_or("1");
    base::Json results = base::Json::array();
    if (year == "2000" && page == "1") results.push_back(hit(1, "Film of 2000", 9));
    if (year.empty() && page == "1") results.push_back(hit(2, "Film", 5));
    return Answer::json({{"page", 1}, {"results", results}});
  });
  // The series side finds something only without a year and on page 1. For the year 2000 the films
  // alone have hits.
  fake.svc.on("GET /3/search/tv", [&](const Seen& s) {
    base::Json results = base::Json::array();
    if (!s.param("first_air_date_year") && s.param("page").value_or("1") == "1") results.push_back(hit(3, "Series", 5));
    return Answer::json({{"page", 1}, {"results", results}});
  });
  auto client = server::tmdbOf(*app).client();
  ASSERT_TRUE(client);
  // For 1999 neither side finds anything, so the search is repeated without the year and gives
  // film 2 and series 3. For 2000 film 1 is enough: the series side is not repeated alone, or
  // "3tv" would appear too. One failing side is tolerated as long as the other has hits.
  struct Case {
    const char* what;
    const char* q;
    int year, page;
    std::vector<std::string> want;  // id and media type
  } cases[] = {
      {"a year that finds nothing: the search without it", "x", 1999, 1, {"2movie", "3tv"}},
      {"equal popularity keeps films first", "x", 0, 1, {"2movie", "3tv"}},
      {"the year's hits", "x", 2000, 1, {"1movie"}},
      {"a later page of a year with hits stays with the year", "x", 2000, 2, {}},
      {"a later page of a year without hits: the page without it", "x", 1999, 2, {}},
      {"the film search failing while the series search finds", "fail", 0, 1, {"3tv"}},
  };
  for (const auto& c : cases) {
    auto hits = server::searchMulti(base::background(), *client, "", c.q, c.year, c.page, "en");
    ASSERT_TRUE(hits) << c.what << ": " << hits.error().message();
    std::vector<std::string> got;
    for (const auto& h : *hits) got.push_back(std::to_string(h.id) + h.media_type);
    EXPECT_EQ(got, c.want) << c.what;
  }
  auto failed = server::searchMulti(base::background(), *client, "movie", "fail", 0, 1, "en");
  EXPECT_FALSE(failed) << "nothing found and a side failed: its error";
}

TEST_F(Matching, TheSeriesPreviewCountsEpisodesWithFiles) {
  keyed();
  // The library does not have this series yet, so the answer holds only what TMDB tells. The exact
  // text also shows that the keys for the library's own files are absent and not 0, and that the
  // specials come after the numbered seasons.
  auto brief = server::tmdbSeries(base::background(), *app, 3001);
  ASSERT_TRUE(brief) << brief.error().message();
  EXPECT_EQ(brief->dump(),
            R"({"id":3001,"name":"Breaking Bad","year":2008,"poster_path":"/bb.jpg","seasons":[{"season":1,"name":"Season 1","episodes":24},{"season":2,"name":"Season 2",)"
                R"("episodes":10},{"season":3,"name":"Season 3","episodes":10},{"season":0,"name":"Specials",)"
                R"("episodes":2}]})");

  auto series = title("series", "Breaking Bad");
  // The TMDB id is the link by which the preview finds the series in the library.
  exec("UPDATE works SET tmdb_id = 3001 WHERE id = ?", series.title);
  const int64_t e1 = episode(series, 1, 1), e2 = episode(series, 1, 2);
  // An episode row without a file. It must not be counted, which separates episodes that are known
  // from episodes that can be watched.
  episode(series, 1, 3);
  place(media("bb/e1.mkv", "episode"), slot(series.version, e1));
  // One episode split over two files counts once.
  const int64_t s2 = slot(series.version, e2);
  // Both files go on the same slot in one call, since a second call for the slot is not needed to
  // describe a split episode. Counting files would give 3 for season 1; counting episodes gives
  // the expected 2.
  ASSERT_TRUE(server::attachSlots(*app, {{media("bb/e2a.mkv", "episode"), {s2}}, {media("bb/e2b.mkv", "episode"), {s2}}}));
  // Episodes of the series' own cut do not count.
  int64_t ownVersion = 0, ownCut = 0;
  ASSERT_TRUE(server::inTx(*app, [&](db::Tx& tx) -> base::Result<void> {
    auto c = server::newCut(tx, series.title, "own", false, "Mine");
    if (!c) return base::fail(c.error());
    ownCut = c->cut;
    ownVersion = c->version;
    return {};
  }));
  // Same series but the own cut, so episode() makes a separate season 2 row in that cut. The
  // preview compares with TMDB's seasons, and the file placed here must leave season 2 without a
  // "have" key.
  Made own{series.title, ownCut, ownVersion, 0};
  place(media("bb/own.mkv", "episode"), slot(ownVersion, episode(own, 2, 1)));

  brief = server::tmdbSeries(base::background(), *app, 3001);
  ASSERT_TRUE(brief);
  EXPECT_TRUE((*brief)["here"].get<bool>());
  EXPECT_EQ((*brief)["seasons"][0]["have"], 2);
  EXPECT_FALSE((*brief)["seasons"][1].contains("have")) << "season 2 has only an own cut's file";
}

}  // namespace matching_test
