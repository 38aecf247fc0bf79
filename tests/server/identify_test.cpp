// Identification's pieces on a real database: the scoring of TMDB's results, the readers of
// names and arguments, the full-text and LIKE texts, the cut and master a film's edition
// goes to, the artwork records kept from TMDB's lists, the texts and ages of an import.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "db/fixture.h"
#include "db/read.h"
#include "db/settings.h"
#include "meta/tmdb.h"
#include "server/core/app.h"
#include "server/ident/films.h"
#include "server/ident/identify.h"
#include "server/ident/identstate.h"
#include "server/ident/metasettings.h"
#include "server/ident/detail/tmdbart.h"
#include "server/ident/tmdbimport.h"
#include "server/ident/detail/tmdbmatch.h"
#include "server/jobs/queue.h"
#include "server/library/sidecars.h"
#include "server/library/titles.h"
#include "support/fakes.h"
#include "support/tempapp.h"

namespace identify_test {

using namespace brindel;

// Builds a search result with only the fields the scoring cases use. The original title stays
// empty unless a case needs it.
meta::SearchResult result(int64_t id, std::string title, std::string date, std::string original = "") {
  meta::SearchResult r;
  r.id = id;
  r.title = std::move(title);
  r.original_title = std::move(original);
  r.release_date = std::move(date);
  return r;
}

TEST(TMDBMatch, ScoresAsTheRulesSay) {
  const auto filler = result(900, "Something Else Entirely", "1980-01-01");
  // Shares no text with the queries. Two of them push a real candidate to third place, so that its
  // position in the list counts in the score.
  struct Case {
    const char* name;
    // The expected scores fit a sum: 60 for equal titles or 35 when one contains the other, 10 for
    // first place or 6 for third, and with a year in the query 30 when it is equal, 15 when one
    // off, and minus 20 when further off or missing. So 60 + 10 + 30 = 100, 35 + 6 = 41, 35 + 10 +
    // 15 = 60 and 35 + 10 - 20 = 25. "Up" inside a longer query earns nothing for its text and
    // keeps only the 10.
    std::vector<meta::SearchResult> results;
    const char* query;
    int year;
    int64_t id;
    int score;
  } cases[] = {
      {"exact title, same year, first", {result(1, "The Matrix", "1999-03-30")}, "The Matrix", 1999, 1, 100},
      {"containment, no year, third", {filler, filler, result(3, "The Matrix Reloaded", "2003-05-15")}, "Matrix", 0, 3, 41},
      {"exact title five years off", {result(1, "The Matrix", "1994-01-01")}, "The Matrix", 1999, 1, 50},
      {"containment one year off", {result(1, "The Matrix Reloaded", "2000-01-01")}, "Matrix", 1999, 1, 60},
      {"containment two years off", {result(1, "The Matrix Reloaded", "2001-01-01")}, "Matrix", 1999, 1, 25},
      {"accents compare equal", {result(1, "Amelie", "2001-04-25")}, "Amélie", 2001, 1, 100},
      {"original title counts", {result(1, "Le fabuleux destin", "2001-04-25", "Amelie")}, "Amelie", 0, 1, 70},
      {"two letters equal", {result(1, "Up", "")}, "Up", 0, 1, 70},
      {"a two-letter title inside a longer query", {result(1, "Up", "")}, "Up in the air", 0, 1, 10},
      {"a long title inside the query", {result(1, "Heat", "")}, "Heat 1995 remaster", 0, 1, 45},
      {"no date with a year", {result(1, "Heat", "")}, "Heat", 1995, 1, 50},
      {"an empty query", {result(1, "Heat", "")}, "!!", 0, 0, -1},
      {"no results", {}, "Heat", 0, 0, -1},
      {"ties keep the earlier", {result(1, "Heat", ""), result(2, "Heat", "")}, "Heat", 0, 1, 70},
  };
  for (const auto& c : cases) {
    // With no candidate at all the pair is id 0 and score -1. A query such as "!!", which has no
    // letters or digits to compare, gives the same even though results exist.
    auto [id, score] = server::bestCandidate(c.results, c.query, c.year);
    EXPECT_EQ(id, c.id) << c.name;
    EXPECT_EQ(score, c.score) << c.name;
  }
}

TEST(TMDBMatch, ShorterTitlesYearsAndArguments) {
  // The title is cut at its first separator, so "Star Wars - A New Hope: Part" gives "Star Wars"
  // and no second variant ending at the colon. A colon, a spaced hyphen and a spaced en dash (the
  // escaped bytes) all count. Nothing is offered when the part in front is empty or a single
  // letter, as with "A - Side", since such a search would say too little.
  struct Short {
    const char* title;
    std::vector<std::string> want;
  } shorts[] = {
      {"Alien: Covenant", {"Alien"}},
      {": Covenant", {}},
      {"A - Side", {}},
      {"Star Wars - A New Hope: Part", {"Star Wars"}},
      {"Mission \xE2\x80\x93 Impossible | Fallout", {"Mission"}},
      {"Plain", {}},
  };
  for (const auto& c : shorts) EXPECT_EQ(server::shorterTitles(c.title), c.want) << c.title;

  // The first four characters must all be digits. A shorter text or a letter among them gives 0,
  // which stands for no year.
  EXPECT_EQ(meta::yearOf("1999-03-30"), 1999);
  EXPECT_EQ(meta::yearOf("199"), 0);
  EXPECT_EQ(meta::yearOf(""), 0);
  EXPECT_EQ(meta::yearOf("19a9-01-01"), 0);

  // The wanted pair holds what follows "tool:" first and the episode order second. "order:" is
  // stripped from its value, while a bare word such as "aired" is taken whole as the order. An
  // empty argument, or "tool:" with nothing after it, leaves both empty.
  struct Read {
    const char* arg;
    server::IdentRead want;
  } reads[] = {{"", {"", ""}},          {"tool:name", {"name", ""}}, {"tool:folder", {"folder", ""}},
               {"tool:", {"", ""}},     {"order:42", {"", "42"}},    {"aired", {"", "aired"}}};
  for (const auto& c : reads) EXPECT_EQ(server::readOf(c.arg), c.want) << c.arg;
}

TEST(TMDBImport, FullTextQueriesAndLikePatterns) {
  // Each word is quoted and given a star, which makes it a prefix match in SQLite's full-text
  // syntax. Apostrophes vanish and join their neighbours, so "L'été" becomes "Lété", while other
  // punctuation separates words. Quotes typed by a user are separators too and cannot end a quoted
  // word early. Without any word the result is an empty quoted phrase, because an empty query text
  // would be a syntax error.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"L'été 2", "\"Lété\"* \"2\"*"},
      {"?!.,", "\"\""},
      {"", "\"\""},
      {"the  matrix-reloaded", "\"the\"* \"matrix\"* \"reloaded\"*"},
      {"say \"hi\"", "\"say\"* \"hi\"*"},
      {"''", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(server::ftsQuery(c.text), c.want) << c.text;
}

// A server made by New over a fresh data folder, not started.
class Ident : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app is made while the fixture is constructed; if that failed, the test stops here and
    // does not go on to use a null pointer.
    ASSERT_TRUE(app);
    tmdb.imageURL = "http://img.test/t/p/";
  }
  // Returns the row id of an insert, or 0 after a failure. For updates and deletes the result has
  // no meaning and the tests ignore it.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app->db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  template <class... A>
  int64_t integer(std::string_view sql, const A&... args) {
    // A failed read leaves -1, which no test expects, so it cannot look like a count of 0.
    int64_t n = -1;
    auto r = app->db->queryRow(sql, args...).scan(n);
    EXPECT_TRUE(r) << sql;
    return n;
  }
  // NULL is turned into the text "NULL", so that a test can tell an unset column from an empty
  // text.
  template <class... A>
  std::string text(std::string_view sql, const A&... args) {
    std::optional<std::string> s;
    auto r = app->db->queryRow(sql, args...).scan(s);
    EXPECT_TRUE(r) << sql;
    return s.value_or("NULL");
  }
  // A film title with its TMDB cut.
  int64_t filmTitle(const std::string& name) {
    // Each call takes the next TMDB id, starting at 101, so that upsertWork makes a new title and
    // does not find an earlier one. The details are empty: texts, credits and pictures are left
    // for the tests to add.
    meta::Details d;
    auto id = server::upsertWork(*app, 0, "movie", ++tmdbIDs, "", name, {"en", 1999, 100, "1999-01-01"}, d);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id ? *id : 0;
  }
  // A file placed on the slot.
  void placeOn(int64_t slot) {
    // A running number makes the fp, so several files can be placed in one test.
    std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    int64_t m = exec("INSERT INTO media(fp, ident_state, created_at, updated_at) VALUES (?, 'matched', 0, 0)", fp);
    // The placing runs in a transaction of its own, as placeMedia works on an open one. The
    // assertion below leaves only this helper, not the test that calls it.
    auto w = server::inTx(*app, [&](db::Tx& tx) { return server::placeMedia(tx, m, {slot}); });
    ASSERT_TRUE(w) << w.error().message();
  }
  struct Where {
    int64_t cut = 0, version = 0;
    std::string cutName, versionName, cutOverrides, versionOverrides;
    bool mainCut = false, mainVersion = false;
  };
  // Reads the slot's version and cut in one row. The overrides may be NULL and are read as
  // optionals, then shown as the text "NULL" in the way text() does it.
  Where slotOf(int64_t slot) {
    Where w;
    std::optional<std::string> co, vo;
    EXPECT_TRUE(app->db
                    ->queryRow("SELECT c.id, v.id, c.name, v.name, c.overrides, v.overrides, c.main, v.main FROM slots s "
                               "JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id WHERE s.id = ?",
                               slot)
                    .scan(w.cut, w.version, w.cutName, w.versionName, co, vo, w.mainCut, w.mainVersion));
    w.cutOverrides = co.value_or("NULL");
    w.versionOverrides = vo.value_or("NULL");
    return w;
  }

  // Must stay above app: members are initialised in the order of their declaration, and app is a
  // reference into temp.
  brindel::testing::TempApp temp{"ident", {.clock = &base::realClock()}};
  std::unique_ptr<server::App>& app = temp.app;
  meta::TMDB tmdb;
  // Both counters are raised before use, so the first film has TMDB id 101 and the first file is
  // "fp1".
  int64_t tmdbIDs = 100, files = 0;
};

TEST_F(Ident, SearchFindsTitlesWithoutTheirAccentsAndLikeMatchesLiterally) {
  int64_t amelie = filmTitle("Amelie");
  int64_t amer = filmTitle("Amer");
  // The tests call refreshSearch themselves after writing titles; the rowid of a search entry is
  // the id of its work.
  server::refreshSearch(*app, amelie);
  server::refreshSearch(*app, amer);
  // The accented query finds the plain title because the index compares without accents. "Amer" is
  // there to show that a shared beginning is not enough: it matches "am" but not the whole word.
  auto found = db::queryCol<int64_t>(*app->db, "SELECT rowid FROM search WHERE search MATCH ?", server::ftsQuery("Amélie"));
  EXPECT_EQ(found, std::vector<int64_t>{amelie});
  EXPECT_EQ(db::queryCol<int64_t>(*app->db, "SELECT rowid FROM search WHERE search MATCH ?", server::ftsQuery("am")).size(),
            2u)
      << "every word is a prefix";

  // The entry is written again only when its text changes, and carries the other titles.
  exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'fr', 'Le Fabuleux Destin')", amelie);
  exec("INSERT INTO alt_titles(work_id, title) VALUES (?, 'Amélie from Montmartre')", amelie);
  server::refreshSearch(*app, amelie);
  // The original title leads and the rest follow in sorted order, whichever table they come from.
  // The row changes only through the refresh above, not through the two inserts.
  EXPECT_EQ(text("SELECT text FROM search WHERE rowid = ?", amelie),
            "Amelie \xC2\xB7 Am\xC3\xA9lie from Montmartre \xC2\xB7 Le Fabuleux Destin");
  EXPECT_EQ(db::queryCol<int64_t>(*app->db, "SELECT rowid FROM search WHERE search MATCH ?", server::ftsQuery("fabuleux")),
            std::vector<int64_t>{amelie});
  exec("UPDATE works SET original_title = '' WHERE id = ?", amelie);
  server::refreshSearch(*app, amelie);
  // An empty original title keeps its place, so the text begins with the separator. The other
  // titles stay searchable.
  EXPECT_EQ(text("SELECT text FROM search WHERE rowid = ?", amelie),
            " \xC2\xB7 Am\xC3\xA9lie from Montmartre \xC2\xB7 Le Fabuleux Destin");
  // No refresh follows the delete, so the removal of the entry has to come with the delete itself.
  exec("DELETE FROM works WHERE id = ?", amelie);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM search WHERE rowid = ?", amelie), 0) << "the entry goes with its title";

  // Unescaped, the pattern 100%_ followed by % would match all four titles, as % stands for any
  // run of characters and _ for any one. Escaped, the third title fails on the percent sign and
  // the fourth on the underscore. The final % is added after the escaping and stays a wildcard.
  for (const char* t : {"100%_ sure", "100 percent sure", "100x_ sure", "100%x sure"})
    exec("INSERT INTO alt_titles(work_id, title) VALUES (?, ?)", amer, t);
  auto like = db::queryCol<std::string>(*app->db, "SELECT title FROM alt_titles WHERE title LIKE ? ESCAPE '\\'",
                                        server::likeEscape("100%_") + "%");
  EXPECT_EQ(like, std::vector<std::string>{"100%_ sure"});
}

TEST_F(Ident, AnEditionGoesToItsCutOrMaster) {
  // An edition that names a different cut of the film gets a cut of its own; one that names a
  // release of the same cut gets only a master. Case and surrounding spaces do not matter.
  EXPECT_TRUE(server::cutName("Extended"));
  EXPECT_TRUE(server::cutName(" Director's Cut "));
  EXPECT_TRUE(server::cutName("REDUX"));
  EXPECT_TRUE(server::cutName("final cut"));
  EXPECT_FALSE(server::cutName("Remastered"));
  EXPECT_FALSE(server::cutName("Criterion"));

  int64_t film = filmTitle("Heat");
  // An empty edition leads to the main master of the main cut, which a new title already has.
  auto plain = server::filmSlot(*app, film, "");
  ASSERT_TRUE(plain) << plain.error().message();
  auto p = slotOf(*plain);
  EXPECT_TRUE(p.mainCut && p.mainVersion);
  EXPECT_EQ(p.versionName, "");

  // The first master edition names the unnamed, empty main master.
  auto remastered = server::filmSlot(*app, film, "Remastered");
  ASSERT_TRUE(remastered);
  // The same slot comes back: the master was renamed in place and no second one was made beside
  // it.
  EXPECT_EQ(*remastered, *plain);
  auto r = slotOf(*remastered);
  EXPECT_EQ(r.versionName, "Remastered");
  // The overrides hold translated names under langs, then the language, then name.
  auto names = base::parseJSON(r.versionOverrides);
  ASSERT_TRUE(names) << r.versionOverrides;
  EXPECT_EQ((*names)["langs"]["fr"]["name"], "Version remasterisée") << r.versionOverrides;
  EXPECT_FALSE((*names)["langs"].contains("en")) << "the English name is the text itself";

  // A second edition that is no cut gets a master of its own, once; a file on it keeps it.
  placeOn(*remastered);
  auto criterion = server::filmSlot(*app, film, "Criterion");
  ASSERT_TRUE(criterion);
  auto c = slotOf(*criterion);
  // Same cut but a new master, with no overrides, as there are no translations for this name.
  EXPECT_EQ(c.cut, r.cut);
  EXPECT_NE(c.version, r.version);
  EXPECT_EQ(c.versionName, "Criterion");
  EXPECT_EQ(c.versionOverrides, "NULL");
  // Names are compared without regard to case, so the other spelling returns the existing slot and
  // adds nothing.
  EXPECT_EQ(server::filmSlot(*app, film, "criterion").value(), *criterion);

  // A cut edition makes its own cut with its names; a later spelling finds it.
  auto extended = server::filmSlot(*app, film, "Extended");
  ASSERT_TRUE(extended);
  auto e = slotOf(*extended);
  // The new cut stands beside the main one, which keeps its role and its files.
  EXPECT_NE(e.cut, r.cut);
  EXPECT_FALSE(e.mainCut);
  EXPECT_EQ(e.cutName, "Extended");
  auto cutNames = base::parseJSON(e.cutOverrides);
  ASSERT_TRUE(cutNames) << e.cutOverrides;
  EXPECT_EQ((*cutNames)["langs"].size(), 10u) << e.cutOverrides;
  EXPECT_EQ(integer("SELECT COUNT(*) FROM cuts WHERE title_id = ? AND origin = 'own'", film), 1);
  EXPECT_EQ(server::filmSlot(*app, film, "extended").value(), *extended);
  auto redux = server::filmSlot(*app, film, "Redux");
  ASSERT_TRUE(redux);
  // "Redux" is known as a cut but has no translated names, so a cut of its own is made and its
  // overrides stay NULL.
  EXPECT_EQ(slotOf(*redux).cutOverrides, "NULL") << "no names exist for it";
  EXPECT_NE(slotOf(*redux).cut, e.cut);

  // A master's name in a cut that is not the main one places the file there.
  auto w = server::inTx(*app, [&](db::Tx& tx) { return db::asVoid(server::cutVersion(tx, e.cut, "Open Matte")); });
  ASSERT_TRUE(w);
  auto openMatte = server::filmSlot(*app, film, "open matte");
  ASSERT_TRUE(openMatte);
  // The lookup goes through the masters of all the film's cuts before a new one is made. Otherwise
  // the file would have landed in a new "Open Matte" master of the main cut.
  EXPECT_EQ(slotOf(*openMatte).cut, e.cut);
  EXPECT_EQ(slotOf(*openMatte).versionName, "Open Matte");
  // The main cut, Extended and Redux; Open Matte found its master and added none.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM cuts WHERE title_id = ?", film), 3);
}

TEST_F(Ident, BonusesAndPlacements) {
  int64_t film = filmTitle("Heat");
  int64_t other = filmTitle("Ronin");
  std::string fp = "fp-extra";
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
  int64_t m = exec("INSERT INTO media(fp, created_at, updated_at) VALUES (?, 0, 0)", fp);
  int64_t bonus = 0;
  // Places the one file as a bonus of the given owner and reads back which title it is on. With
  // keep set, a bonus the file already has under the same owner keeps its kind; without it the
  // given kind is written, as a change by hand would be.
  auto place = [&](int64_t owner, const char* kind, bool keep) {
    // Bonus title and placement are written in one transaction, so a failed placement cannot leave
    // a bonus title with no file.
    auto w = server::inTx(*app, [&](db::Tx& tx) -> base::Result<void> {
      auto s = server::bonusFor(*app, tx, m, owner, kind, "Making Of", keep);
      if (!s) return base::fail(s.error());
      return server::placeMedia(tx, m, {*s});
    });
    ASSERT_TRUE(w) << w.error().message();
    bonus = integer("SELECT c.title_id FROM placements p JOIN slots s ON s.id = p.slot_id "
                    "JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id WHERE p.media_id = ?",
                    m);
  };
  place(film, "making_of", true);
  int64_t first = bonus;
  EXPECT_EQ(text("SELECT bonus_kind FROM works WHERE id = ?", bonus), "making_of");
  EXPECT_EQ(text("SELECT meta_source FROM works WHERE id = ?", bonus), "manual");
  EXPECT_EQ(text("SELECT title FROM localized WHERE work_id = ? AND lang = 'en'", bonus), "Making Of");
  // Ties the bonus to the film's only cut. The steps below watch when this link survives and when
  // it is cleared.
  exec("UPDATE works SET bonus_cut = (SELECT id FROM cuts WHERE title_id = ?) WHERE id = ?", film, bonus);

  // Kept under the same owner; another kind by hand keeps the cut it belongs to; another
  // owner moves it and clears that.
  place(film, "trailer", true);
  // The title is reused and the kind passed in, trailer, is ignored because keep is set.
  EXPECT_EQ(bonus, first);
  EXPECT_EQ(text("SELECT bonus_kind FROM works WHERE id = ?", bonus), "making_of");
  place(film, "trailer", false);
  EXPECT_EQ(text("SELECT bonus_kind FROM works WHERE id = ?", bonus), "trailer");
  EXPECT_NE(text("SELECT bonus_cut FROM works WHERE id = ?", bonus), "NULL");
  place(other, "trailer", true);
  // The same title moves to the new owner and is not made again. The link to a cut has to go, as
  // that cut belongs to the former film.
  EXPECT_EQ(bonus, first);
  EXPECT_EQ(integer("SELECT parent_id FROM works WHERE id = ?", bonus), other);
  EXPECT_EQ(text("SELECT bonus_cut FROM works WHERE id = ?", bonus), "NULL");

  // Placed elsewhere, the bonus title it alone filled goes.
  auto slot = server::filmSlot(*app, film, "");
  ASSERT_TRUE(slot);
  auto w = server::inTx(*app, [&](db::Tx& tx) { return server::placeMedia(tx, m, {*slot}); });
  ASSERT_TRUE(w);
  // Placing the file on the film's slot empties the bonus, and placeMedia removes it; this test
  // never deletes it itself.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE kind = 'bonus'"), 0);

  // Over two episodes with runtimes a file's duration is shared out by them.
  int64_t cut = integer("SELECT id FROM cuts WHERE title_id = ?", film);
  int64_t version = integer("SELECT id FROM versions WHERE cut_id = ?", cut);
  // At this point the cut has only the film's own entry, so just that one gets the 45 minutes. The
  // second episode, inserted next, brings its own 30.
  exec("UPDATE works SET runtime = 45 WHERE cut_id = ?", cut);
  int64_t second = exec("INSERT INTO works(kind, parent_id, cut_id, episode, runtime, created_at, updated_at) "
                        "VALUES ('episode', ?, ?, 2, 30, 0, 0)",
                        film, cut);
  // The runtimes are in minutes and the duration in seconds: 45 + 30 = 75 minutes is 4500 seconds.
  // The first part is 4500 * 45 / 75 = 2700, and the second runs from there to the end.
  exec("UPDATE media SET duration = 4500 WHERE id = ?", m);
  auto w2 = server::inTx(*app, [&](db::Tx& tx) -> base::Result<void> {
    // The new episode has no slot in this version yet, so one is made in the same transaction that
    // places the file on both.
    auto s2 = server::ensureSlot(tx, version, second);
    if (!s2) return base::fail(s2.error());
    return server::placeMedia(tx, m, {*slot, *s2});
  });
  ASSERT_TRUE(w2) << w2.error().message();
  auto spans = db::queryCol<std::string>(*app->db,
                                         "SELECT from_s || '-' || to_s FROM placements WHERE media_id = ? ORDER BY from_s", m);
  EXPECT_EQ(spans, (std::vector<std::string>{"0.0-2700.0", "2700.0-4500.0"}));
}

// An absent language marks a picture without text. The size may be left out where a case does not
// depend on it.
meta::Image image(std::string path, std::optional<std::string> lang, double vote, int64_t w = 0, int64_t h = 0) {
  return meta::Image{std::move(path), std::move(lang), vote, w, h};
}

TEST_F(Ident, ArtworkKeepsOnePosterAndLogoPerLanguageAndThreeBackdrops) {
  int64_t film = filmTitle("Heat");
  meta::Details d;
  // Of the two French posters the one with the higher vote, 6.1, is kept. The English one and the
  // one without a language are kept too, while the German one is dropped in spite of its vote of
  // 9.
  d.images.posters = {image("/fr52.jpg", "fr", 5.2), image("/fr61.jpg", "fr", 6.1), image("/en.jpg", "en", 4.0),
                      image("/none.jpg", std::nullopt, 3.3), image("/de.jpg", "de", 9.0)};
  // The widest come first and the vote decides only between equal widths: the two of 3840, with 6
  // before 5, then the one of 2560. The smaller two fall out although their votes are 7 and 9.
  d.images.backdrops = {image("/b1280.jpg", std::nullopt, 9, 1280, 720), image("/b3840v5.jpg", std::nullopt, 5, 3840, 2160),
                        image("/b1920.jpg", std::nullopt, 7, 1920, 1080), image("/b3840v6.jpg", "en", 6, 3840, 2160),
                        image("/b2560.jpg", std::nullopt, 8, 2560, 1440)};
  // The Japanese logo has the best vote but its language is not wanted; of the two English ones
  // the vote 2 wins over 1.
  d.images.logos = {image("/l-ja.png", "ja", 9), image("/l-en1.png", "en", 1), image("/l-en2.png", "en", 2)};
  server::storeArtwork(*app, tmdb, film, d, {"fr-FR"});
  auto rows = db::queryCol<std::string>(
      *app->db,
      "SELECT kind || ' ' || COALESCE(lang, '-') || ' ' || position || ' ' || substr(src, 29) FROM artwork "
      "WHERE owner = 'work' ORDER BY id");
  // Posters and logos each have position 0, as there is one per language. Backdrops are counted
  // through from 0 to 2 whatever their language.
  EXPECT_EQ(rows, (std::vector<std::string>{"poster fr 0 /fr61.jpg", "poster en 0 /en.jpg", "poster - 0 /none.jpg",
                                            "backdrop en 0 /b3840v6.jpg", "backdrop - 1 /b3840v5.jpg",
                                            "backdrop - 2 /b2560.jpg", "logo en 0 /l-en2.png"}));
  EXPECT_EQ(text("SELECT src FROM artwork WHERE id = 1"), "http://img.test/t/p/original/fr61.jpg");
  EXPECT_EQ(integer("SELECT src_w FROM artwork WHERE src LIKE '%b2560.jpg'"), 2560);
  // One job for each of the seven records: three posters, three backdrops and one logo.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE kind = 'images' AND priority = 30"), 7);

  // Imported again: nothing changes and no job is added; only a failed record is tried again.
  exec("UPDATE artwork SET state = 'ready'");
  exec("UPDATE artwork SET state = 'failed' WHERE src LIKE '%en.jpg'");
  exec("UPDATE jobs SET state = 'done'");
  server::storeArtwork(*app, tmdb, film, d, {"fr-FR"});
  EXPECT_EQ(integer("SELECT COUNT(*) FROM artwork"), 7);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE kind = 'images' AND state = 'queued' "
                    "AND ref = (SELECT id FROM artwork WHERE src LIKE '%/en.jpg')"),
            1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE kind = 'images' AND state = 'queued'"), 1);
  EXPECT_EQ(text("SELECT state FROM artwork WHERE src LIKE '%en.jpg'"), "pending");
  // The retried record is pending again and the six others were not touched.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM artwork WHERE state = 'ready'"), 6);

  // The same TMDB file under a smaller size updates the record, which stays shown.
  int64_t id = server::addArtwork(*app, "work", film, "poster", "fr", 5, "http://img.test/t/p/w780/fr61.jpg");
  EXPECT_EQ(id, 1);
  EXPECT_EQ(text("SELECT src || ' ' || state || ' ' || position FROM artwork WHERE id = 1"),
            "http://img.test/t/p/w780/fr61.jpg stale 0");
  // An empty address makes no record, and the id 0 says so.
  EXPECT_EQ(server::addArtwork(*app, "work", film, "poster", "", 0, ""), 0);
  int64_t local = server::addArtwork(*app, "work", film, "poster", "", 0, "/pictures/heat.jpg");
  EXPECT_GT(local, 7);
  // A path that is not TMDB's is compared as it is: the second call returns the same record, and
  // position 3 makes no new one.
  EXPECT_EQ(server::addArtwork(*app, "work", film, "poster", "", 3, "/pictures/heat.jpg"), local);
  // The part after the size is the file's name, with any folders in it. An address that ends at
  // the size has none.
  EXPECT_EQ(server::tmdbFile("http://a/t/p/original/x/y.jpg"), "/x/y.jpg");
  EXPECT_EQ(server::tmdbFile("http://a/t/p/original"), "");

  // Without lists, the details' paths stand for them, with no size.
  int64_t bare = filmTitle("Ronin");
  meta::Details only;
  only.poster_path = "/ronin.jpg";
  only.backdrop_path = "/ronin-b.jpg";
  server::storeArtwork(*app, tmdb, bare, only, {"en"});
  EXPECT_EQ(integer("SELECT COUNT(*) FROM artwork WHERE owner_id = ? AND lang IS NULL AND src_w IS NULL", bare), 2);
}

TEST_F(Ident, TextsOfAnImportKeepWhatWasSetByHand) {
  int64_t film = filmTitle("Shichinin no samurai");
  meta::Details d;
  d.original_title = "Shichinin no samurai";
  d.original_language = "ja";
  // Fills the four fields that storeLocalized is tested on; the tagline of a translation is left
  // empty.
  auto tr = [](std::string lang, std::string country, std::string title, std::string overview) {
    meta::Translation t;
    t.iso_639_1 = std::move(lang);
    t.iso_3166_1 = std::move(country);
    t.data.title = std::move(title);
    t.data.overview = std::move(overview);
    return t;
  };
  // Each entry is there for one rule: two countries of one language, a Canadian text beside the
  // French one, the film's original language with no title, and German, which is not among the
  // wanted languages.
  d.translations.translations = {tr("pt", "BR", "Os Sete Samurais", "Brasil."), tr("pt", "PT", "", "Portugal."),
                                 tr("fr", "CA", "Les sept samouraïs", "Québec."), tr("fr", "FR", "Les Sept Samouraïs", ""),
                                 tr("ja", "JP", "", "日本."), tr("de", "DE", "Die sieben Samurai", "Nicht gewollt.")};
  // The empty title and the repeated one are dropped, which leaves a single row.
  d.alternative_titles.titles = {{"Seven Samurai"}, {""}, {"Seven Samurai"}};
  server::MetaSettings s;
  s.langs = {"pt-BR", "fr"};
  // The three texts passed in belong to the first of the wanted languages, Portuguese. The
  // overview is empty here, so it has to come from the translations.
  server::storeLocalized(*app, film, d, "Os Sete Samurais", "", "A tagline.", s);
  auto rows = db::queryCol<std::string>(
      *app->db, "SELECT lang || '|' || title || '|' || overview || '|' || tagline FROM localized WHERE work_id = ? ORDER BY lang",
      film);
  // Both Portuguese translations share the row pt: the overview is Portugal's, and its empty title
  // does not blank the title. Canadian French gets a row of its own. Japanese is kept as the
  // original language and takes the original title, since its translation has none.
  EXPECT_EQ(rows, (std::vector<std::string>{"fr|Les Sept Samouraïs||", "fr-CA|Les sept samouraïs|Québec.|",
                                            "ja|Shichinin no samurai|日本.|", "pt|Os Sete Samurais|Portugal.|A tagline."}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM alt_titles WHERE work_id = ?", film), 1);

  // A text set by hand survives, an empty text clears nothing.
  exec("UPDATE localized SET title = 'Mine', title_by_hand = 1 WHERE work_id = ? AND lang = 'pt'", film);
  d.translations.translations = {tr("pt", "BR", "Novo", "")};
  // The import offers the titles "Novo" and "Outro", but the flag on the row protects "Mine". The
  // empty overview and tagline leave the stored ones as they were.
  server::storeLocalized(*app, film, d, "Outro", "", "", s);
  EXPECT_EQ(text("SELECT title || '|' || overview || '|' || tagline FROM localized WHERE work_id = ? AND lang = 'pt'", film),
            "Mine|Portugal.|A tagline.");
}

TEST_F(Ident, AgesFromCertificationsRankTheCountryFirst) {
  // Keyed by country and rating together, as the same rating text can mean different ages in
  // different countries.
  std::map<std::pair<std::string, std::string>, int> table = {
      {{"FR", "12"}, 12}, {{"US", "PG-13"}, 13}, {{"US", "R"}, 17}, {{"US", "NC-17"}, 18}, {{"DE", "16"}, 16}, {{"GB", "18"}, 18}};
  // The table is captured by value: the function is stored in the app, which belongs to the
  // fixture and lives longer than this local.
  server::identifyOf(*app).seams.ratingAge = [table](std::string_view c, std::string_view r) -> std::optional<int> {
    auto it = table.find({std::string(c), std::string(r)});
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  // The film's own country wins even when the US rating is higher, 12 against 13. Without it the
  // US is taken over Germany's 16, and only when both are absent does the highest of the others
  // count. A rating the table does not know gives no age, not 0.
  struct Case {
    const char* name;
    std::vector<server::CertRow> certs;
    const char* country;
    std::optional<int> want;
  } cases[] = {
      {"the country first", {{"US", "PG-13"}, {"FR", "12"}}, "FR", 12},
      {"then the US", {{"DE", "16"}, {"US", "PG-13"}}, "FR", 13},
      {"the highest among others", {{"DE", "16"}, {"GB", "18"}}, "FR", 18},
      {"unknown ratings", {{"FR", "X"}}, "FR", std::nullopt},
      {"none", {}, "US", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server::synthAge(*app, c.certs, c.country), c.want) << c.name;

  int64_t film = filmTitle("Heat");
  dbtest::LogCapture logs;
  // R gives 17. The other two rows have no age in the table, yet neither is worth a warning.
  server::storeAge(*app, film, {{"US", "R"}, {"US", "UNRATED"}, {"XX", "odd"}});
  EXPECT_EQ(integer("SELECT age FROM works WHERE id = ?", film), 17);
  EXPECT_TRUE(logs.matching("Unknown rating").empty()) << "an unrated word, and a country that does not count";
  server::storeAge(*app, film, {{"US", "Weird"}});
  // Having no usable certification is written as NULL, so the 17 from the call before does not
  // linger.
  EXPECT_EQ(text("SELECT age FROM works WHERE id = ?", film), "NULL") << "a refresh clears a former age";
  // The same unknown rating a second time; the warning is remembered between calls, so the log
  // keeps one line.
  server::storeAge(*app, film, {{"US", "Weird"}});
  auto warned = logs.matching("Unknown rating US \"Weird\"");
  EXPECT_EQ(warned.size(), 1u) << "once per country and rating";
}

}  // namespace identify_test

namespace identify_test {

TEST_F(Ident, ASeriesIsFoundInTheLibraryFirst) {
  // TMDB is not reachable: whatever asks it fails.
  tmdb.base = "http://127.0.0.1:9/3";
  tmdb.key = "k";
  // Writes a series straight into the library. The refresh is part of it because matchSeries looks
  // for titles through the search entries.
  auto series = [&](const std::string& name, int year, int64_t tmdbID) {
    int64_t id = exec("INSERT INTO works(kind, tmdb_id, original_title, year, created_at, updated_at) "
                      "VALUES ('series', ?, ?, ?, 0, 0)",
                      tmdbID, name, year);
    server::refreshSearch(*app, id);
    return id;
  };
  series("Dark", 2017, 70523);
  series("Dark Matter", 2015, 62425);
  meta::Parsed p;
  p.kind = "episode";
  p.show = "Dark";
  // The result is the TMDB id and not the id of the work. "Dark Matter" is also found by the
  // prefix search for "Dark", but its title is not equal, so just one series is left.
  auto found = server::matchSeries(base::background(), *app, tmdb, p);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, 70523) << "only an equal original title counts";
  p.showYear = 2017;
  EXPECT_EQ(server::matchSeries(base::background(), *app, tmdb, p).value(), 70523);

  // Two library series of that name and no year in the name: TMDB is asked instead.
  series("Dark", 1999, 1111);
  p.showYear = 0;
  auto asked = server::matchSeries(base::background(), *app, tmdb, p);
  ASSERT_FALSE(asked);
  // The distinction matters to the caller: no match is a final answer about the name, while a
  // request that failed says nothing about it.
  EXPECT_FALSE(asked.error().is(server::errNoMatch())) << "a failed search is the client's error";
  p.showYear = 1999;
  EXPECT_EQ(server::matchSeries(base::background(), *app, tmdb, p).value(), 1111);

  // Neither the library nor TMDB is consulted for an id given in the name: no series has the id 5
  // and the server cannot be reached.
  p.tmdb = 5;
  EXPECT_EQ(server::matchSeries(base::background(), *app, tmdb, p).value(), 5) << "an id in the name wins";
  meta::Parsed none;
  none.kind = "episode";
  // With neither a show nor an id there is nothing to search for. As a request would have ended in
  // the client's error, errNoMatch also shows that none was made.
  auto nothing = server::matchSeries(base::background(), *app, tmdb, none);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().is(server::errNoMatch()));
}

TEST_F(Ident, FolderSeriesAndTheOwnersOfExtras) {
  int64_t src = exec("INSERT INTO sources(path, mode, created_at) VALUES ('/lib', 'watch', 0)");
  // Inserts a file of the source by its relative path and the kind guessed from its name, with no
  // placement.
  auto media = [&](const std::string& rel, const std::string& kind) {
    std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    return exec("INSERT INTO media(fp, source_id, rel_path, kind_guess, created_at, updated_at) VALUES (?, ?, ?, ?, 0, 0)",
                fp, src, rel, kind);
  };
  int64_t own = exec("INSERT INTO works(kind, original_title, created_at, updated_at) VALUES ('series', 'Home Videos', 0, 0)");
  int64_t other = exec("INSERT INTO works(kind, tmdb_id, original_title, created_at, updated_at) "
                       "VALUES ('series', 77, 'Other', 0, 0)");
  int64_t a = media("Home/a.mkv", "episode");
  int64_t b = media("Home/b.mkv", "episode");
  media("Homework/c.mkv", "episode");
  // The neighbour in the same folder carries the hint, and the file asked about has none of its
  // own.
  exec("UPDATE media SET series_hint = ? WHERE id = ?", own, b);
  auto fs = server::folderSeries(*app, a, src, "Home/a.mkv");
  EXPECT_EQ(fs.id, own);
  // The series was made by hand and has no TMDB id, so 0 is returned beside the work's id.
  EXPECT_EQ(fs.tmdb, 0);
  // The root holds files of every sort, so what lies there says nothing about a common series.
  EXPECT_EQ(server::folderSeries(*app, a, src, "a.mkv").id, 0) << "a file at the source's root";
  // A third file of the folder points to another series; the folder is no longer clear, and no
  // series is chosen over guessing.
  exec("UPDATE media SET series_hint = ? WHERE id = ?", other, media("Home/d.mkv", "episode"));
  EXPECT_EQ(server::folderSeries(*app, a, src, "Home/a.mkv").id, 0) << "two series in one folder";

  // Extras: the one title of the folder's other files, else a wait.
  server::IdentMedia extra;
  extra.id = media("Films/Heat (1995)/Extras/Trailer.mkv", "extra");
  extra.sourceID = src;
  meta::Parsed p;
  p.kind = "extra";
  // No TMDB client is passed, so the owner can only come from the library.
  auto owner = server::extraOwner(base::background(), *app, nullptr, extra, p);
  ASSERT_FALSE(owner);
  // The parsed name does not say which folder the extra belongs to, so waiting would not help and
  // the failure is final.
  EXPECT_EQ(server::reasonCode(owner.error()), "no_title");
  p.extraOf = "Films/Heat (1995)";
  p.show = "Heat";
  owner = server::extraOwner(base::background(), *app, nullptr, extra, p);
  ASSERT_FALSE(owner);
  // The error carries a wait and not a failure: the film's own file may simply not be identified
  // yet. The pair holds the text to show and the time until the next try.
  auto later = server::laterOf(owner.error());
  ASSERT_TRUE(later) << owner.error().message();
  EXPECT_EQ(later->first, "extra: main title not identified yet");
  EXPECT_EQ(later->second, std::chrono::minutes(10));

  int64_t heat = filmTitle("Heat"), ronin = filmTitle("Ronin");
  auto slot = server::filmSlot(*app, heat, "");
  ASSERT_TRUE(slot);
  auto placeFile = [&](int64_t m, int64_t s) {
    auto w = server::inTx(*app, [&](db::Tx& tx) { return server::placeMedia(tx, m, {s}); });
    ASSERT_TRUE(w);
  };
  placeFile(media("Films/Heat (1995)/Heat.mkv", "movie"), *slot);
  // Another extra on the same title does not make the folder unclear; one title is still all that
  // its files lead to.
  placeFile(media("Films/Heat (1995)/Extras/Other.mkv", "extra"), *slot);
  EXPECT_EQ(server::extraOwner(base::background(), *app, nullptr, extra, p).value(), heat);
  // A second film in the folder makes the owner undecidable. This ends in a failure and not in
  // another wait, because time would not settle it.
  placeFile(media("Films/Heat (1995)/Ronin.mkv", "movie"), server::filmSlot(*app, ronin, "").value());
  owner = server::extraOwner(base::background(), *app, nullptr, extra, p);
  ASSERT_FALSE(owner);
  EXPECT_EQ(server::reasonCode(owner.error()), "no_title") << "two titles in the folder";
}

}  // namespace identify_test

namespace identify_test {

TEST_F(Ident, ASeriesImportAndAFilmsRefreshAgainstTheFake) {
  testsupport::FakeTMDB fake;
  tmdb.base = fake.base();
  tmdb.key = fake.key;
  // The picture addresses point at the fake as well, so that no record refers to an outside
  // server.
  tmdb.imageURL = fake.svc.base() + "/t/p/";
  server::identifyOf(*app).seams.ratingAge = [](std::string_view c, std::string_view r) -> std::optional<int> {
    if (c == "US" && r == "TV-14") return 14;
    return std::nullopt;
  };
  // The last argument asks for a refresh. With false, a title the library already has is returned
  // as it is.
  auto series = server::importSeries(base::background(), *app, tmdb, 2001, false);
  ASSERT_TRUE(series) << series.error().message();
  // The facts are joined into one text, so a single comparison covers them. The age 14 comes from
  // the rating function above, which knows just the US rating TV-14.
  EXPECT_EQ(text("SELECT kind || ' ' || original_title || ' ' || year || ' ' || runtime || ' ' || imdb_id || ' ' || age "
                 "FROM works WHERE id = ?",
                 *series),
            "series Nordre Verft 2020 44 tt9900201 14");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM cuts WHERE title_id = ? AND origin = 'tmdb' AND main = 1", *series), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE parent_id = ?", *series), 0) << "a series' cut has no film episode";
  EXPECT_EQ(text("SELECT c.character FROM credits c JOIN people p ON p.id = c.person_id "
                 "WHERE c.work_id = ? AND p.name = 'Siri Holm'",
                 *series),
            "Marit");
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE kind = 'episodes' AND ref = ? AND arg = '' AND priority = 30",
                    *series),
            1)
      << "its seasons and episodes come from the episode list's job";
  // The second import returns the same work before any request is made, as the counts of jobs and
  // requests below confirm.
  EXPECT_EQ(server::importSeries(base::background(), *app, tmdb, 2001, false).value(), *series);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE kind = 'episodes'"), 1) << "a known title queues nothing";
  EXPECT_EQ(fake.svc.count("GET /3/tv/{id}"), 1u) << "a known title costs no request";

  // A film refreshed: the facts and TMDB's credits again, a text set by hand and a person's
  // photo kept.
  auto film = server::importMovie(base::background(), *app, tmdb, 1001, false);
  ASSERT_TRUE(film) << film.error().message();
  int64_t credits = integer("SELECT COUNT(*) FROM credits WHERE work_id = ?", *film);
  // Makes sure there is a credit at all; the voice credit added below borrows its person from one,
  // and the comparison of counts would otherwise prove little.
  EXPECT_GT(credits, 0);
  exec("UPDATE localized SET title = 'By Hand', title_by_hand = 1 WHERE work_id = ?", *film);
  // A wrong year is planted so that the refresh has something to put right; the fake's film is of
  // 2019.
  exec("UPDATE works SET year = 1900 WHERE id = ?", *film);
  // A credit with an audio language, which TMDB does not supply. The refresh replaces TMDB's
  // credits and must leave this one.
  exec("INSERT INTO credits(person_id, work_id, role, audio_lang) "
       "VALUES ((SELECT person_id FROM credits WHERE work_id = ? LIMIT 1), ?, 'voice', 'fr')",
       *film, *film);
  auto again = server::importMovie(base::background(), *app, tmdb, 1001, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *film);
  EXPECT_EQ(integer("SELECT year FROM works WHERE id = ?", *film), 2019);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM localized WHERE work_id = ? AND title = 'By Hand'", *film), 1);
  // The count from before plus the one dubbing credit: more would mean that TMDB's credits were
  // added twice, fewer that the voice was deleted.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM credits WHERE work_id = ?", *film), credits + 1) << "dubbing credits stay";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE kind = 'movie'"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM cuts WHERE title_id = ?", *film), 1);
}

}  // namespace identify_test

namespace identify_test {

TEST_F(Ident, TheJobLeavesHandPlacementsAloneAndNamesWhatItCannotRead) {
  // With a key stored, the job gets past its check for one and does not end up waiting. No server
  // stands behind it, so the cases here must be settled without a request.
  ASSERT_TRUE(db::setSetting(*app->db, "meta", base::Json{{"tmdb_key", "k"}}));
  auto media = [&](const std::string& state, const std::string& parsed) {
    std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    return exec("INSERT INTO media(fp, rel_path, parsed, ident_state, created_at, updated_at) VALUES (?, 'x.mkv', ?, ?, 0, 0)",
                fp, parsed, state);
  };
  // Calls the job's function directly, without queue or runner, so its return value can be looked
  // at. It shows whether the runner would count the job as done or as failed.
  auto job = [&](int64_t m, const std::string& arg) {
    server::Job j;
    j.kind = "identify";
    j.ref = m;
    j.arg = arg;
    return server::jobIdentify(*app, base::background(), j);
  };
  int64_t manual = media("manual", R"({"kind":"movie","title":"Heat"})");
  // The job ends well and changes nothing, even though a tool asked for the name to be read again.
  ASSERT_TRUE(job(manual, "tool:name"));
  EXPECT_EQ(text("SELECT ident_state || COALESCE(ident_error, '') FROM media WHERE id = ?", manual), "manual");

  // A name of no known kind, and a stored reading that does not decode.
  for (const char* parsed : {R"({"kind":"","title":"Heat"})", "{not json"}) {
    int64_t m = media("pending", parsed);
    ASSERT_TRUE(job(m, ""));
    EXPECT_EQ(text("SELECT ident_state || ':' || ident_error FROM media WHERE id = ?", m), "failed:no_title") << parsed;
  }
  // No media has this id. Here the job itself returns the error, as there is no row on which a
  // reason could be written.
  auto gone = job(999, "");
  ASSERT_FALSE(gone) << "a media that is gone is the runner's to retry";

  // A success recorded while the file was placed by hand meanwhile changes nothing.
  int64_t film = filmTitle("Heat");
  auto slot = server::filmSlot(*app, film, "");
  ASSERT_TRUE(slot);
  server::IdentMedia m;
  m.id = manual;
  m.relPath = "x.mkv";
  // The call is given the state "matched" and a valid slot, yet the row is in the state manual. It
  // reports success, because losing to a placement by hand is not an error, but writes neither a
  // placement nor a state.
  ASSERT_TRUE(server::attachIdentified(*app, m, {*slot}, 0, std::nullopt, "matched", meta::Parsed{}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ?", manual), 0);
  EXPECT_EQ(text("SELECT ident_state FROM media WHERE id = ?", manual), "manual");
}

}  // namespace identify_test
