// Title tiles: the cards of a list in the order asked, their texts and pictures in the
// viewer's languages, season counts through the viewer's cut and layout, the exact JSON, and
// the same statements whatever the length of the list.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "server/catalog/cards.h"
#include "server/catalog/catalog_fixture.h"
#include "server/library/titlerows.h"

namespace {

using namespace brindel;

// Adds direct writers for pictures and texts to the catalog fixture. googletest builds a new
// fixture for each test, so rows written by one test are not seen by the next.
class Cards : public cattest::CatalogTest {
 protected:
  // Returns the new row's id, which is what the cards name their pictures by. An empty lang or
  // color is stored as NULL through NULLIF, so the defaults make a ready picture with neither.
  int64_t art(int64_t work, const std::string& kind, const std::string& lang = "", const std::string& color = "",
              int position = 0, const std::string& state = "ready") {
    // The arguments follow the columns, not the parameters: state is bound before color. kind is
    // bound a second time to build the hash, so a poster gets "hposter".
    return exec("INSERT INTO artwork(owner, owner_id, kind, lang, src, state, color, position, hash, made_at, "
                "created_at) VALUES ('work', ?, ?, NULLIF(?, ''), 'x', ?, NULLIF(?, ''), ?, 'h' || ?, 100, 0)",
                work, kind, lang, state, color, position, kind);
  }
  // Unlike art, this stores empty strings as they are: the language test needs a row that exists
  // but has an empty title.
  void text(int64_t work, const std::string& lang, const std::string& title, const std::string& overview = "") {
    exec("INSERT INTO localized(work_id, lang, title, overview) VALUES (?, ?, ?, ?)", work, lang, title, overview);
  }
  // Keeps order and repeats, so comparing the result checks both.
  std::vector<int64_t> idsOf(const std::vector<server::Card>& cards) {
    std::vector<int64_t> out;
    for (const auto& c : cards) out.push_back(c.id);
    return out;
  }
};

TEST_F(Cards, TheOrderAskedUnknownIdsLeftOutRepeatsKept) {
  cattest::Film a = seed.film(), b = seed.film();
  // The unknown id leaves no gap or placeholder, and the id asked twice gives two cards.
  EXPECT_EQ(idsOf(server::loadCards(app, {999999, a.title, a.title}, nullptr)),
            (std::vector<int64_t>{a.title, a.title}));
  // b is seeded after a, so asking for it first tells the order asked from the order of creation.
  EXPECT_EQ(idsOf(server::loadCards(app, {b.title, 999999, a.title}, nullptr)),
            (std::vector<int64_t>{b.title, a.title}));
  EXPECT_TRUE(server::loadCards(app, {}, nullptr).empty());
  EXPECT_TRUE(server::loadCards(app, {999999}, nullptr).empty());
}

TEST_F(Cards, ACardsJSONInItsOrderWithItsOmissions) {
  cattest::Film f = seed.film(std::nullopt, "kids", "Original");
  // An age of 0 is a known age: it must appear as "min_age":0 and not be dropped as empty.
  exec("UPDATE works SET year = 1999, rating = 4.5, eff_age = 0 WHERE id = ?", f.title);
  // Clears the table so that the card can pick only the two pictures inserted next.
  exec("DELETE FROM artwork");
  const int64_t poster = art(f.title, "poster", "", "#112233");
  const int64_t logo = art(f.title, "logo");
  // A ready picture without a hash still gets a key, with nothing before the tilde. The expected
  // "2s" equals the made_at of 100 written in base 36: 2 * 36 + 28, where s is the digit 28.
  exec("UPDATE artwork SET hash = NULL WHERE id = ?", logo);
  text(f.title, "fr", "Le titre");
  server::User fr = user("fr");
  // Set on the User in memory only; loadCards is handed this object.
  fr.uiLang = "fr";
  auto cards = server::loadCards(app, {f.title}, &fr);
  ASSERT_EQ(cards.size(), 1u);
  // Compares the whole string, so the order of the members counts as well as their values. Doubled
  // braces are fmt's escape for a single one.
  EXPECT_EQ(base::dumpJSON(base::Json(cards[0])),
            fmt::format(R"({{"id":{},"kind":"movie","title":"Le titre","year":1999,"poster":{},"logo":{},)"
                        R"("color":"#112233","rating":4.5,"min_age":0,"kids":true,"hashes":{{"{}":"hposter~2s",)"
                        R"("{}":"~2s"}}}})",
                        f.title, poster, logo, poster, logo));
  // Unknown rating and age are left out; so is everything empty.
  cattest::Film bare = seed.film();
  exec("DELETE FROM artwork WHERE owner_id = ?", bare.title);
  EXPECT_EQ(base::dumpJSON(base::Json(server::loadCards(app, {bare.title}, nullptr).at(0))),
            fmt::format(R"({{"id":{},"kind":"movie","title":"movie 1"}})", bare.title));

  // An empty list of items is still written as [], unlike the empty members of a card.
  server::Row row{.id = "new", .title = "New", .kind = "recent", .items = {}};
  EXPECT_EQ(base::dumpJSON(base::Json(row)), R"({"id":"new","title":"New","kind":"recent","items":[]})");
}

TEST_F(Cards, TextsAndPicturesInTheViewersLanguages) {
  cattest::Film f = seed.film(std::nullopt, std::nullopt, "Original");
  exec("DELETE FROM artwork");
  // The German row has an overview but no title, so the title has to come from the English row.
  text(f.title, "de", "", "Überblick");
  text(f.title, "en", "English title", "An overview");
  const int64_t backdrop = art(f.title, "backdrop", "", "#abcdef");
  const int64_t frame = art(f.title, "frame", "", "", 1);
  server::User de = user("de");
  de.uiLang = "de";
  auto c = server::loadCards(app, {f.title}, &de).at(0);
  EXPECT_EQ(c.title, "English title") << "an empty German title does not win over a later language";
  EXPECT_EQ(c.poster, 0);
  EXPECT_EQ(c.backdrop, backdrop);
  EXPECT_EQ(c.color, "#abcdef") << "no poster: the backdrop's colour";

  struct Row {
    const char* what;
    const char* splash;
    int lead;
    int64_t backdrop;
  };
  // The same film is loaded under three settings. Only "frames" with a lead of 0 gives the frame;
  // a lead of 1 or a NULL splash gives the backdrop.
  for (const Row& r : std::vector<Row>{{"pictures from the film without a lead", "frames", 0, frame},
                                       {"with a lead the backdrop stays", "frames", 1, backdrop},
                                       {"TMDB's backdrops", nullptr, 0, backdrop}}) {
    // A null splash must become nullopt, and so SQL NULL: building a std::string from a null
    // pointer is undefined.
    exec("UPDATE works SET splash = ?, splash_lead = ? WHERE id = ?", r.splash ? std::optional<std::string>(r.splash)
                                                                                : std::nullopt,
         r.lead, f.title);
    EXPECT_EQ(server::loadCards(app, {f.title}, nullptr).at(0).backdrop, r.backdrop) << r.what;
  }

  // No localized row in the viewer's languages: the original title.
  server::User ja = user("ja");
  ja.uiLang = "ja";
  // The German row remains, but its title is empty, so no localized title is left for this film.
  exec("DELETE FROM localized WHERE lang = 'en'");
  EXPECT_EQ(server::loadCards(app, {f.title}, &ja).at(0).title, "Original");
  // A picture neither ready nor stale has no key.
  exec("UPDATE artwork SET state = 'pending' WHERE id = ?", backdrop);
  // The loop above ended with splash NULL, so the card shows the backdrop. The frame is still
  // ready but adds no key, since the card does not show it.
  EXPECT_TRUE(server::loadCards(app, {f.title}, nullptr).at(0).hashes.empty());
}

TEST_F(Cards, SeasonCountsThroughTheViewersCutAndLayout) {
  cattest::Series plain = seed.series(3, 2);
  cattest::Series specials = seed.series(1, 2);
  // Both the season and its episodes move to season 0; specials do not count as a season, so 0 is
  // expected.
  exec("UPDATE works SET season = 0 WHERE cut_id = ? AND kind IN ('season', 'episode')", specials.cut);
  cattest::Series unplaced = seed.series(2, 2);
  cattest::Series regrouped = seed.series(2, 2);
  // A layout placing no episode of its cut, and one putting four episodes in two parts.
  exec("INSERT INTO layouts(cut_id, origin, name, type, parts) VALUES (?, 'own', 'Empty', 3, '{}')", unplaced.cut);
  const int64_t other = exec("INSERT INTO layouts(cut_id, origin, name, type, parts) VALUES (?, 'own', 'Other', 3, '{}')",
                             unplaced.cut);
  exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) VALUES (?, 1, 1, ?)", other,
       seed.episode(unplaced.title, unplaced.cut, 9, std::nullopt, 7));  // an episode nobody plays
  // cuts.layout holds the layout's id as text. The cut points to Other, while Empty merely exists
  // beside it.
  exec("UPDATE cuts SET layout = ? WHERE id = ?", std::to_string(other), unplaced.cut);
  const int64_t one =
      exec("INSERT INTO layouts(cut_id, origin, name, type, parts) VALUES (?, 'own', 'One', 3, '{}')", regrouped.cut);
  // All four episodes go to part 1 at positions 1 to 4, so the two aired seasons count as one.
  for (size_t i = 0; i < regrouped.episodes.size(); ++i)
    exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) VALUES (?, 1, ?, ?)", one,
         static_cast<int>(i + 1), regrouped.episodes[i]);
  exec("UPDATE cuts SET layout = ? WHERE id = ?", std::to_string(one), regrouped.cut);
  struct Row {
    const char* what;
    int64_t title;
    int count;
  };
  const std::vector<Row> rows = {{"three seasons as aired", plain.title, 3},
                                 {"only specials", specials.title, 0},
                                 {"a layout that places none of the playable episodes", unplaced.title, 0},
                                 {"a layout of one part", regrouped.title, 1}};
  std::vector<int64_t> ids;
  for (const Row& r : rows) ids.push_back(r.title);
  // One call loads all four titles, so a count credited to the wrong title would show.
  auto cards = server::loadCards(app, ids, nullptr);
  ASSERT_EQ(cards.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(cards[i].season_count, rows[i].count) << rows[i].what;

  // A viewer whose chosen cut has fewer seasons sees its count.
  const int64_t own = seed.cut(plain.title, std::nullopt, false);
  const int64_t s1 = seed.season(plain.title, own, 1);
  // The slot with a file gives the new cut something to play.
  seed.slot(seed.mainVersion(own), seed.episode(s1, own, 1, std::nullopt, 1), seed.media());
  server::User ann = user("ann");
  exec("INSERT INTO user_titles(user_id, title_id, cut_id) VALUES (?, ?, ?)", ann.id, plain.title, own);
  EXPECT_EQ(server::loadCards(app, {plain.title}, &ann).at(0).season_count, 1);
  EXPECT_EQ(server::loadCards(app, {plain.title}, nullptr).at(0).season_count, 3);
}

TEST_F(Cards, OneOrSixtyIdsCostTheSameStatements) {
  // Atomic because the callback may run on whichever thread executes a statement. It is declared
  // before the handle whose callback refers to it, so it outlives that handle's local owner.
  std::atomic<int> statements{0};
  auto timing = std::make_shared<db::StatementTiming>([&](std::string_view, std::chrono::nanoseconds) { ++statements; });
  auto counted = db::open(app.db->path(), db::OpenOptions{.timing = timing});
  ASSERT_TRUE(counted) << counted.error().message();
  // Holds the original handle, on which the fixture's seed was built, while app.db is the counting
  // one. Between the swap and the last line use EXPECT, not ASSERT: a failed ASSERT returns at
  // once and skips putting the handle back.
  auto kept = app.db;
  app.db = *counted;
  std::vector<int64_t> sixty;
  for (int i = 0; i < 30; ++i) sixty.push_back(seed.film().title);
  for (int i = 0; i < 30; ++i) sixty.push_back(seed.series(2, 1).title);
  // A series, like half of the sixty, so that both runs have seasons to count.
  const int64_t single = seed.series(2, 1).title;
  server::User ann = user("ann");
  (void)server::loadCards(app, {seed.film().title}, &ann);  // the metadata settings, read once per App
  // Resets the counter and switches timing on just around the load, so seeding and the warming
  // call above are not counted.
  auto count = [&](const std::vector<int64_t>& ids) {
    statements = 0;
    timing->on = true;
    auto cards = server::loadCards(app, ids, &ann);
    timing->on = false;
    EXPECT_EQ(cards.size(), ids.size());
    return statements.load();
  };
  const int one = count({single});
  const int many = count(sixty);
  // Without this, a callback that never fires would pass the comparison below as 0 == 0.
  EXPECT_GT(one, 0);
  EXPECT_EQ(one, many);
  app.db = kept;
}

TEST(CardsLanguages, PickTextsAndBases) {
  const std::vector<server::LocRow> rows = {
      {"en", "", "English overview"}, {"fr", "Titre", ""}, {"fr-CA", "Titre québécois", "Résumé"}};
  // Title and overview are picked separately: English comes first but has no title, so the title
  // is French while the overview stays English.
  EXPECT_EQ(server::pickTexts(rows, {"en", "fr"}), (std::pair<std::string, std::string>{"Titre", "English overview"}));
  // The fr row answers for fr-CA, and its empty overview is not filled from the fr-CA row's
  // "Résumé".
  EXPECT_EQ(server::pickTexts(rows, {"fr-CA"}), (std::pair<std::string, std::string>{"Titre", ""}))
      << "rows are matched by the base language";
  EXPECT_EQ(server::pickTexts(rows, {"de"}), (std::pair<std::string, std::string>{}));
  // Regions are cut off, case is folded, and empty or repeated languages are dropped, with the
  // first occurrence setting the order: the later "fr" and "EN" add nothing.
  EXPECT_EQ(server::bases({"fr-CA", "en", "fr", "", "pt-BR", "EN"}), (std::vector<std::string>{"fr", "en", "pt"}));
}

}  // namespace
