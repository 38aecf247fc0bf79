// The administration's catalog: which titles the list holds and how it filters, counts,
// orders and pages them; the rows' file facts; a work's page and the briefs, over the
// real routes where the wire matters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "server/catalog/admin_works.h"
#include "server/e2e.h"
#include "server/catalog/catalog_fixture.h"

namespace {

using namespace brindel;
using server::AdminWork;
using server::CatalogFilter;

// Shared ground for the tests that call the catalog functions directly. The inherited `seed` and
// `exec` write the rows, and `app` reads the same database, so a test needs no commit or reload
// step between seeding and asking.
class AdminWorksTest : public cattest::CatalogTest {
 protected:
  // Returns only the ids. A failed query is recorded as a test failure and then yields an empty
  // list, so a case that expects no rows cannot pass by way of an error.
  std::vector<int64_t> listed(const CatalogFilter& f) {
    auto m = server::catalogMatches(app, f);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? m->ids : std::vector<int64_t>{};
  }
  // Leaves overview and tagline unset. Rows go in as the caller orders them, which lets a test
  // insert the languages in another order than the preferred one.
  void name(int64_t work, const std::string& lang, const std::string& title) {
    exec("INSERT INTO localized(work_id, lang, title) VALUES (?, ?, ?)", work, lang, title);
  }
  // The order of `langs` is the order of preference. The assertion leaves only this helper when it
  // fails; the calling test runs on.
  void metaLangs(const std::vector<std::string>& langs) {
    ASSERT_TRUE(db::setSetting(*app.db, "meta", base::Json{{"langs", langs}}));
  }
};

// A bonus's file files its parent; a series known only from a hinted file is filed; a title
// without any file is not; the filters and the counts before the kind filter.
TEST_F(AdminWorksTest, TheListHoldsFiledTitlesAndFiltersThem) {
  // The names are seeded out of alphabetical order (Gamma before Delta), so the lists expected
  // below can only come from sorting by name, not from the ids.
  auto kidsFilm = seed.film(std::nullopt, std::string("kids"), "Alpha");
  auto allFilm = seed.film(7, std::string("all"), "Beta");
  auto unsetFilm = seed.film(12, std::nullopt, "Gamma");
  auto adultSeries = seed.series(1, 1, 16, std::string("adults"), {}, "Delta");
  // A film whose only file sits in its bonus.
  int64_t withBonus = seed.title("movie", 0, std::string("adults"), "Epsilon");
  // A file reaches a title through a chain: title, cut, episode, slot, media. Here the whole chain
  // hangs from the bonus, and Epsilon itself has no cut, so only the parent link can bring it into
  // the list.
  int64_t bonus = seed.title("bonus", std::nullopt, std::nullopt, "Making of", withBonus);
  int64_t bonusCut = seed.cut(bonus);
  int64_t bonusEp = seed.episode(bonus, bonusCut, 1);
  seed.slot(seed.mainVersion(bonusCut), bonusEp, seed.media());
  // A series known only from a file matched to it but not to an episode.
  int64_t hinted = seed.title("series", std::nullopt, std::nullopt, "Zeta");
  // This file gets no slot. The hint set on the next line is its one tie to the series.
  int64_t loose = seed.media();
  exec("UPDATE media SET series_hint = ? WHERE id = ?", hinted, loose);
  // A title without files.
  seed.title("movie", std::nullopt, std::nullopt, "Eta");

  using V = std::vector<int64_t>;
  // The filter's fields are filled by position: free text, kind, audience, age. `movies` and
  // `series` count what passes every filter except the kind. In the last case only Zeta is both
  // non-kids and unrated, so asking for movies lists nothing while the counts read 0 and 1.
  // Epsilon is rated 0, which is not the same as unrated, so the "unrated" cases leave it out. An
  // unknown kind such as "anything" filters nothing.
  struct Case {
    CatalogFilter f;
    V want;
    int64_t movies, series;
  } cases[] = {
      {{}, V{kidsFilm.title, allFilm.title, adultSeries.title, withBonus, unsetFilm.title, hinted}, 4, 2},
      {{"", "movie", "", ""}, V{kidsFilm.title, allFilm.title, withBonus, unsetFilm.title}, 4, 2},
      {{"", "series", "", ""}, V{adultSeries.title, hinted}, 4, 2},
      {{"", "anything", "", ""}, V{kidsFilm.title, allFilm.title, adultSeries.title, withBonus, unsetFilm.title, hinted}, 4, 2},
      {{"", "", "kids", ""}, V{kidsFilm.title, allFilm.title}, 2, 0},
      // Adults: every audience but kids, an unset one included.
      {{"", "", "adults", ""}, V{allFilm.title, adultSeries.title, withBonus, unsetFilm.title, hinted}, 3, 2},
      {{"", "", "", "unrated"}, V{kidsFilm.title, hinted}, 1, 1},
      {{"", "movie", "adults", "unrated"}, V{}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.f.kind + "/" + c.f.seen + "/" + c.f.age);
    auto m = server::catalogMatches(app, c.f);
    // The lines below dereference the result, so a failed query has to end the test here.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ids, c.want);
    EXPECT_EQ(m->counts.at("movie"), c.movies);
    EXPECT_EQ(m->counts.at("series"), c.series);
    // Both kinds keep their key even when nothing matches, as in the kids case with 2 movies and 0
    // series; a reader of the counts need not test for a missing key.
    EXPECT_EQ(m->counts.size(), 2u);
  }
  EXPECT_EQ(listed({}).size(), 6u) << "the bonus is never a row of its own";
}

// The search rows are written by hand with the title's id as their rowid, so the test fixes the
// exact text that is matched and does not depend on how entries are built.
TEST_F(AdminWorksTest, FreeTextMatchesWordPrefixesOfTheSearchEntries) {
  auto a = seed.film(std::nullopt, std::nullopt, "Tidewater");
  auto b = seed.film(std::nullopt, std::nullopt, "Night Ferry");
  exec("INSERT INTO search(rowid, work_id, text) VALUES (?, ?, 'Tidewater · Marée')", a.title, a.title);
  exec("INSERT INTO search(rowid, work_id, text) VALUES (?, ?, 'Night Ferry')", b.title, b.title);
  EXPECT_EQ(listed({"tide", "", "", ""}), std::vector<int64_t>{a.title});
  // Every word must match, in whatever order and with whatever spacing: "fer" starts Ferry and
  // "night" starts Night.
  EXPECT_EQ(listed({"  fer  night ", "", "", ""}), std::vector<int64_t>{b.title});
  EXPECT_EQ(listed({"maree", "", "", ""}), std::vector<int64_t>{a.title}) << "diacritics are ignored";
  EXPECT_TRUE(listed({"water", "", "", ""}).empty()) << "words match by their start only";
  EXPECT_EQ(listed({"   ", "", "", ""}).size(), 2u) << "blank text does not filter";
}

// Names compare folded (accents and case), then lower-cased, then by bytes, then by id; a
// localized title counts only under the exact base tag of a metadata language.
TEST_F(AdminWorksTest, TheOrderFollowsFoldedNamesInTheMetadataLanguages) {
  // Portuguese is preferred to English; the titles below are named with that in mind.
  metaLangs({"pt", "en"});
  int64_t e1 = seed.film(std::nullopt, std::nullopt, "eclair").title;
  int64_t e2 = seed.film(std::nullopt, std::nullopt, "Éclair").title;
  int64_t e3 = seed.film(std::nullopt, std::nullopt, "éclair").title;
  int64_t e4 = seed.film(std::nullopt, std::nullopt, "eclair").title;  // same name: by id
  // Were the regional row counted, this film would sort as Abacaxi and lead the list; it stays
  // last as Zebra.
  int64_t br = seed.film(std::nullopt, std::nullopt, "Zebra").title;
  name(br, "pt-BR", "Abacaxi");  // a regional row does not count for "pt"
  int64_t pt = seed.film(std::nullopt, std::nullopt, "Zulu").title;
  name(pt, "en", "Banana");
  name(pt, "pt", "Cacau");  // the first language wins, whatever the row order
  int64_t oe = seed.film(std::nullopt, std::nullopt, "Œuvre").title;  // œ spelled "oe"

  // Zulu moves from the end to the front through its localized name. The four spellings of eclair
  // fold to one key; in lower case the unaccented pair comes first, since "e" is a smaller byte
  // than the first byte of "é". É and é then differ only in their bytes, where the capital is
  // smaller. Œuvre folds to "oeuvre" and so falls between eclair and Zebra.
  EXPECT_EQ(listed({}), (std::vector<int64_t>{pt, e1, e4, e2, e3, oe, br}));
}

TEST(SourceLabel, NamesTheCommonFolderElseTheFirstFile) {
  // Folders are compared as whole path parts: S01 and S02 share the characters "S0", yet the label
  // stops at Shows/Tidewater. A single file is named by itself, not by its folder, and so is the
  // first of several files that share no folder. The last three cases fix the odd paths: a
  // trailing slash is dropped, slashes alone give "/", and an empty path gives ".".
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"Films/Heat (1995)/Heat.mkv"}, "Heat.mkv"},
      {{"Shows/Tidewater/S01/e1.mkv", "Shows/Tidewater/S02/e1.mkv"}, "Shows/Tidewater"},
      {{"Shows/Tidewater/S01/e1.mkv", "Shows/Tidewater/S01/e2.mkv"}, "Shows/Tidewater/S01"},
      {{"a/x.mkv", "b/y.mkv"}, "x.mkv"},
      {{"x.mkv", "y.mkv"}, "x.mkv"},
      {{"dir/"}, "dir"},
      {{"///"}, "/"},
      {{""}, "."},
  };
  for (const auto& c : cases) EXPECT_EQ(server::sourceLabel(c.paths), c.want) << c.paths.size();
}

// The rows' facts: counts of cuts and versions, the boost in force, the file to play (a
// prepared one before one still waiting, the main cut before another), the file count and
// where the files lie.
TEST_F(AdminWorksTest, RowsCarryTheirFileFacts) {
  auto film = seed.film(12, std::string("all"), "Heat");
  // Zero passes done marks the main cut's file as still waiting, which sets the two rules for
  // choosing the file against each other.
  exec("UPDATE media SET rel_path = 'Films/Heat/Heat.mkv', passes_done = 0 WHERE id = ?", film.media);
  // A second cut with two versions, its file prepared: it plays first.
  int64_t other = seed.cut(film.title, std::nullopt, false);
  int64_t otherEp = seed.episode(film.title, other, 1);
  int64_t prepared = seed.media();
  exec("UPDATE media SET rel_path = 'Films/Heat/Heat (director).mkv' WHERE id = ?", prepared);
  seed.slot(seed.mainVersion(other), otherEp, prepared);
  // This version gets no file, so the film ends with two cuts, three versions and only two files;
  // the three counts cannot be mistaken for one another.
  seed.version(other);
  exec("UPDATE works SET boost = 1, boost_until = ?, rating = 4.5 WHERE id = ?", db::now() + 3600, film.title);
  auto series = seed.series(2, 2, std::nullopt, std::nullopt, {}, "Tidewater");
  // The four files fall two to a season: i = 0 and 1 go to S01, 2 and 3 to S02. Their deepest
  // common folder is therefore the show's.
  for (size_t i = 0; i < series.media.size(); ++i)
    exec("UPDATE media SET rel_path = ? WHERE id = ?",
         "Shows/Tidewater/S0" + std::to_string(i / 2 + 1) + "/e" + std::to_string(i) + ".mkv", series.media[i]);
  // The flag stays 1 in the table and only the end time, ten seconds ago, is past. Whether a boost
  // is in force is worked out on reading, and the row still reports the old end time.
  exec("UPDATE works SET boost = 1, boost_until = ? WHERE id = ?", db::now() - 10, series.title);
  int64_t hinted = seed.title("series", std::nullopt, std::nullopt, "Loose");
  exec("UPDATE media SET series_hint = ? WHERE id = ?", hinted, seed.media());

  // Rows come back in the order of the ids asked for, not by name. The unknown id leaves no gap,
  // so the film is at index 1 and the hinted series at index 2.
  auto rows = server::adminRows(app, {series.title, 999999, film.title, hinted});
  ASSERT_EQ(rows.size(), 3u) << "an unknown id gives no row";
  const AdminWork& s = rows[0];
  const AdminWork& f = rows[1];
  EXPECT_EQ(f.id, film.title);
  EXPECT_EQ(f.title, "Heat");
  EXPECT_EQ(f.poster, film.poster);
  EXPECT_EQ(f.age, 12);
  EXPECT_EQ(f.audience, "all");
  EXPECT_TRUE(f.boost);
  EXPECT_EQ(f.rating, 4.5);
  EXPECT_EQ(f.cutCount, 2);
  EXPECT_EQ(f.versionCount, 3);
  EXPECT_EQ(f.playMedia, prepared);
  EXPECT_EQ(f.fileCount, 2);
  EXPECT_EQ(f.from, "Films/Heat") << "both files lie in one folder";
  EXPECT_FALSE(s.boost) << "a boost whose day has passed is over";
  EXPECT_GT(s.boostUntil, 0);
  EXPECT_EQ(s.playMedia, series.media[0]);
  EXPECT_EQ(s.fileCount, 4);
  EXPECT_EQ(s.from, "Shows/Tidewater");

  // A hinted file puts a series in the list but gives its row no file facts. Those keys are left
  // out of the JSON, while an unset audience reads as an empty string and an unset age as null.
  base::Json j = rows[2];
  EXPECT_EQ(j["audience"], "");
  EXPECT_TRUE(j["age"].is_null());
  for (const char* key : {"from", "file_count", "play_media", "cut_count", "boost_until"})
    EXPECT_FALSE(j.contains(key)) << key;
}

// A limit below 1 is raised to 1 and a negative offset becomes 0. An offset at or past the end
// gives no items but still the full total: offset 5 with limit 3 leaves 2 of the 7 films, offset 7
// leaves none.
TEST_F(AdminWorksTest, PagesAreHeldWithinTheListAndTheLimits) {
  for (int i = 0; i < 7; ++i) seed.film(std::nullopt, std::nullopt, "Film " + std::to_string(i));
  struct Case {
    int64_t offset, limit;
    size_t items;
  } cases[] = {{0, 100, 7}, {0, 0, 1}, {0, -5, 1}, {5, 3, 2}, {-3, 2, 2}, {7, 10, 0}, {100, 10, 0}, {0, 1000, 7}};
  for (const auto& c : cases) {
    auto p = server::adminWorks(app, {}, c.offset, c.limit);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->items.size(), c.items) << c.offset << "/" << c.limit;
    EXPECT_EQ(p->total, 7);
  }
  auto p = server::adminWorks(app, {}, 5, 3);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->items[0].title, "Film 5");
}

// A season has neither cuts, bonuses nor a place; its children are its episodes. An episode
// of season 2 counts the episodes before it; season 1 has no absolute number.
TEST_F(AdminWorksTest, APageTellsEachKindWhatItHas) {
  // Two seasons of three episodes, kept in one flat list: index 2 is S01E03 and index 4 is S02E02.
  auto s = seed.series(2, 3, std::nullopt, std::nullopt, {}, "Tidewater");
  // The outside id belongs to the series alone; the episode's link is built from it with the
  // season and episode numbers.
  exec("UPDATE works SET tmdb_id = 77 WHERE id = ?", s.title);
  auto season = server::adminWork(app, s.seasons[1]);
  ASSERT_TRUE(season);
  EXPECT_EQ(season->children, 3);
  EXPECT_TRUE(season->bonuses.empty());
  EXPECT_FALSE(season->episode);
  auto series = server::adminWork(app, s.title);
  ASSERT_TRUE(series);
  EXPECT_EQ(series->children, 2) << "the seasons directly under it";

  auto ep = server::adminWork(app, s.episodes[4]);  // S02E02
  ASSERT_TRUE(ep && ep->episode);
  EXPECT_EQ(ep->episode->series, s.title);
  EXPECT_EQ(ep->episode->season, 2);
  EXPECT_EQ(ep->episode->number, 2);
  // Three episodes of season 1 come before it, and it is the second of its own season: 3 + 2 = 5.
  EXPECT_EQ(ep->episode->absolute, 5);
  EXPECT_EQ(ep->episode->tmdbUrl, "https://www.themoviedb.org/tv/77/season/2/episode/2");
  EXPECT_TRUE(ep->episode->cut.main);
  auto first = server::episodeAt(app, s.episodes[2]);
  ASSERT_TRUE(first);
  // Zero stands for "no absolute number", even though this is the third episode of the show.
  EXPECT_EQ(first->absolute, 0);

  auto missing = server::adminWork(app, 999999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(http::asApiError(missing.error())->status, 404);
}

TEST_F(AdminWorksTest, APageListsTextsCreditsPicturesBonusesAndTheRetake) {
  auto f = seed.film(std::nullopt, std::nullopt, "Heat");
  exec("UPDATE works SET studios = '[\"Forward\",\"Pass\"]' WHERE id = ?", f.title);
  exec("INSERT INTO localized(work_id, lang, title, overview, tagline) VALUES (?, 'fr', 'Chaleur', 'o', 't')", f.title);
  int64_t p1 = exec("INSERT INTO people(name) VALUES ('Al')");
  int64_t p2 = exec("INSERT INTO people(name) VALUES ('Jean')");
  // The voice credit is inserted first and has the lower position (0 against 3), so neither
  // explains why the cast credit is listed ahead of it; the dubbing language does.
  exec("INSERT INTO credits(person_id, work_id, role, audio_lang, position) VALUES (?, ?, 'voice', 'fr', 0)", p2, f.title);
  exec("INSERT INTO credits(person_id, work_id, role, character, position) VALUES (?, ?, 'cast', 'Neil', 3)", p1, f.title);
  // The film already has its seeded poster, hence the two pictures expected below, with the
  // backdrop ahead of the poster.
  int64_t stale = seed.art("work", f.title, "backdrop");
  exec("UPDATE artwork SET state = 'stale' WHERE id = ?", stale);
  int64_t bonus = seed.title("bonus", std::nullopt, std::nullopt, "Trailer", f.title);
  exec("UPDATE works SET bonus_kind = 'trailer' WHERE id = ?", bonus);
  exec("INSERT INTO jobs(kind, ref, state, error, created_at) VALUES ('retake', ?, 'failed', 'TMDB said no', 0)", f.title);

  auto w = server::adminWork(app, f.title);
  ASSERT_TRUE(w);
  base::Json j = *w;
  EXPECT_EQ(j["studios"], base::Json::parse(R"(["Forward","Pass"])"));
  EXPECT_EQ(j["localized"], base::Json::parse(R"([{"lang":"fr","title":"Chaleur","overview":"o","tagline":"t"}])"));
  ASSERT_EQ(j["credits"].size(), 2u);
  EXPECT_EQ(j["credits"][0]["name"], "Al") << "credits without a dubbing language first";
  EXPECT_EQ(j["credits"][1]["audio_lang"], "fr");
  ASSERT_EQ(j["artwork"].size(), 2u);
  EXPECT_EQ(j["artwork"][0]["kind"], "backdrop");
  EXPECT_EQ(j["artwork"][0]["state"], "ready") << "a picture being remade shows as ready";
  ASSERT_EQ(j["bonuses"].size(), 1u);
  EXPECT_EQ(j["bonuses"][0]["kind"], "trailer");
  EXPECT_EQ(j["bonuses"][0]["files"], 0);
  EXPECT_EQ(j["retake"], "failed");
  EXPECT_EQ(j["retake_error"], "TMDB said no");
  EXPECT_TRUE(j["cuts"].is_array());
  EXPECT_FALSE(j.contains("episode"));

  // Both jobs carry the same creation time, so the time cannot tell which is newer; the row added
  // later must count. Once it is done, the earlier failure is no longer shown.
  exec("INSERT INTO jobs(kind, ref, state, created_at) VALUES ('retake', ?, 'done', 0)", f.title);
  j = server::adminWork(app, f.title).value();
  EXPECT_FALSE(j.contains("retake")) << "the latest retake is done";
}

// Audio tracks first (most files first), then the dubbing credits, then the metadata
// languages; those of the original language last.
TEST_F(AdminWorksTest, VoiceLanguagesPutTheOriginalLanguageLast) {
  metaLangs({"de"});
  auto f = seed.film(std::nullopt, std::nullopt, "Amélie");
  exec("UPDATE works SET original_lang = 'fr' WHERE id = ?", f.title);
  // Each stem row names a store, so one has to exist before the audio tracks are inserted.
  int64_t store = exec("INSERT INTO stores(path, position, created_at) VALUES ('/tmp/none', 0, 0)");
  int64_t second = seed.media();
  seed.place(second, f.slot);
  // "fra" and "fr" are one language, found on two files, against one file for "en". By file count
  // French would lead, but as the original language it goes last. Spanish comes only from the
  // voice credit and German only from the settings, which gives en, es, de, fr.
  for (auto [m, lang] : std::vector<std::pair<int64_t, const char*>>{{f.media, "fra"}, {second, "fr"}, {f.media, "en"}})
    exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, lang, created_at) VALUES (?, 'audio', 0, ?, "
         "'a', 1, ?, 0)",
         m, store, std::string(lang));
  int64_t p = exec("INSERT INTO people(name) VALUES ('V')");
  exec("INSERT INTO credits(person_id, work_id, role, audio_lang) VALUES (?, ?, 'voice', 'es')", p, f.title);
  EXPECT_EQ(server::voiceLangs(app, f.title), (std::vector<std::string>{"en", "es", "de", "fr"}));
}

TEST_F(AdminWorksTest, ASeasonListShowsTheCutsFilesWithTheirPlaces) {
  auto s = seed.series(2, 2);
  // Season 2 loses its files; an episode of season 1 is also played as two parts of one file.
  exec("DELETE FROM placements WHERE media_id IN (?, ?)", s.media[2], s.media[3]);
  int64_t whole = seed.media();
  // The same file is placed twice in the slot of S01E02, which already holds its seeded file. Both
  // rows share one copy value, the file's own id, and differ in the part.
  exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1), (?, ?, ?, 2)", whole, s.slots[1],
       whole, whole, s.slots[1], whole);
  exec("UPDATE media SET passes_done = 0 WHERE id = ?", whole);
  auto tmdb = server::adminSeasons(app, s.cut, false);
  ASSERT_EQ(tmdb.size(), 1u) << "a season without files is left out";
  ASSERT_EQ(tmdb[0].episodes.size(), 2u);
  const auto& files = tmdb[0].episodes[1].files;
  // Three entries for two files: the list has one entry for each placement, so a file in two parts
  // appears twice under the same id.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0].serves);
  EXPECT_EQ(files[1].id, whole);
  EXPECT_EQ(files[1].part, 1);
  EXPECT_EQ(files[2].part, 2);
  EXPECT_FALSE(files[1].serves);
  EXPECT_FALSE(files[0].gone) << "encoded: it plays without its source";
  EXPECT_TRUE(files[1].gone) << "no source path and nothing encoded";
  // With the last argument true, the season that lost its files is listed too.
  EXPECT_EQ(server::adminSeasons(app, s.cut, true).size(), 2u);
}

// ---- Over the routes ----

class AdminWorksRoutes : public brindel::testing::ServerE2E {
 protected:
  // Each request goes through the server's routes as the admin user, named by the test header.
  brindel::http::testkit::Reply get(const std::string& path) {
    return call(brindel::testing::mk("GET", path, {"X-Test-User: admin"}));
  }
  // A wrong status is reported with its path and body, but the test goes on. A body that does not
  // parse becomes an empty value, so the caller's comparisons fail instead of reading a missing
  // result.
  base::Json json(const std::string& path) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return base::parseJSON(r.body).value_or(base::Json());
  }
};

TEST_F(AdminWorksRoutes, TheListPageAndBriefsAnswerOnTheWire) {
  // Seeds the running server's own database, so the requests below see these rows at once.
  cattest::Seed seed(*app_->db);
  auto film = seed.film(std::nullopt, std::string("kids"), "Heat");
  ASSERT_TRUE(app_->db->exec("INSERT INTO localized(work_id, lang, title, overview, tagline) VALUES "
                             "(?, 'en', 'Heat', 'A heist', 'A Los Angeles crime saga')",
                             film.title));
  auto series = seed.series(1, 1, std::nullopt, std::nullopt, {}, "Tidewater");
  int64_t loose = seed.media();
  ASSERT_TRUE(app_->db->exec("UPDATE media SET series_hint = ? WHERE id = ?", series.title, loose));

  // A limit that is not a number does not fail the request. The counts still include the series
  // although only movies are asked for.
  auto list = json("/api/admin/works?kind=movie&limit=abc");
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["counts"], base::Json::parse(R"({"movie":1,"series":1})"));
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["title"], "Heat");
  EXPECT_EQ(list["items"][0]["play_media"], film.media);
  // Past the end the items are an empty array, not null or a missing key, so a client can loop
  // over them unchecked.
  EXPECT_EQ(json("/api/admin/works?offset=5")["items"], base::Json::array());

  // The same holds for the lists of a work's page: this film has no credits or bonuses, and both
  // keys are still arrays.
  auto page = json("/api/admin/works/" + std::to_string(film.title));
  for (const char* key : {"studios", "voice_langs", "localized", "credits", "artwork", "cuts", "bonuses"})
    EXPECT_TRUE(page[key].is_array()) << key;
  EXPECT_EQ(get("/api/admin/works/999999").status, 404);
  // An id that is not a number answers like an unknown one, with 404 rather than a bad-request
  // status.
  EXPECT_EQ(get("/api/admin/works/abc").status, 404);

  auto brief = json("/api/admin/works/" + std::to_string(film.title) + "/brief");
  EXPECT_EQ(brief["id"], film.title);
  EXPECT_EQ(brief["overview"], "A heist");
  EXPECT_EQ(brief["tagline"], "A Los Angeles crime saga");
  auto hinted = json("/api/admin/media/" + std::to_string(loose) + "/brief");
  EXPECT_EQ(hinted["id"], series.title) << "a file hinted to a series briefs that series";
  EXPECT_EQ(get("/api/admin/media/999999/brief").status, 404);
  EXPECT_EQ(get("/api/admin/works/999999/brief").status, 404);
}

}  // namespace
