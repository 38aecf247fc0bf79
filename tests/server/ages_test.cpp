// The ages of titles: the certification table, the twelve updates over a real database made
// by the migrations, the scope of a recomputation, its rollback, and the ages loop read from
// the real event stream.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "db/db.h"
#include "db/read.h"
#include "http/events.h"
#include "server/accounts/ages.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "server/logcapture.h"
#include "support/eventually.h"
#include "support/tempapp.h"
#include "support/catalog_seed.h"

namespace {

using namespace brindel;
using std::nullopt;
using Opt = std::optional<int>;

struct AgeFacts {
  Opt eff, any;
  std::string audience;  // "" for NULL
  bool operator==(const AgeFacts&) const = default;
};

std::ostream& operator<<(std::ostream& o, const AgeFacts& f) {
  auto p = [&](const Opt& v) { return v ? std::to_string(*v) : std::string("NULL"); };
  return o << "{eff " << p(f.eff) << ", any " << p(f.any) << ", " << (f.audience.empty() ? "NULL" : f.audience) << "}";
}

class Ages : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{std::string("ages-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  server::App& app = *t.app;
  cattest::Seed seed{*t.app->db};

  AgeFacts facts(int64_t id) {
    std::optional<int64_t> eff, any;
    std::optional<std::string> aud;
    EXPECT_TRUE(app.db->queryRow("SELECT eff_age, age_any, audience FROM works WHERE id = ?", id).scan(eff, any, aud));
    auto narrow = [](const std::optional<int64_t>& v) { return v ? Opt(static_cast<int>(*v)) : nullopt; };
    return {narrow(eff), narrow(any), aud.value_or("")};
  }
};

TEST(AgesRating, CertificationsByCountry) {
  struct {
    const char* country;
    const char* cert;
    Opt age;
  } cases[] = {
      {"us", " pg-13 ", 13}, {"US", "R", 17},    {"CA", "R", 18},    {"us", "NR", 18},   {"kr", "19", 18},
      {"AU", "m", 15},       {"it", "14+", 14},  {"SE", "btl", 0},   {" gb ", "12a", 12}, {"XX", "PG", nullopt},
      {"US", "PG-14", nullopt}, {"", "", nullopt}, {"FR", "", nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::ratingAge(c.country, c.cert), c.age) << "'" << c.country << "' '" << c.cert << "'";
  size_t certs = 0;
  for (const auto& [country, table] : server::ratingAges()) certs += table.size();
  EXPECT_EQ(server::ratingAges().size(), 15u);
  EXPECT_EQ(certs, 91u);
}

// Every kind of work of the title tree, each column as the rules give it after one full pass.
TEST_F(Ages, OnePassGivesEveryWorkItsAges) {
  // A film without an age whose cut is 12.
  auto f12 = seed.film(nullopt, nullopt, "cut twelve", 12);
  // A film rated 16, its first cut without an age, a second cut of 12.
  auto f16 = seed.film(16, std::string("all"));
  int64_t cut2 = seed.cut(f16.title, 12, false);
  int64_t ep2 = seed.episode(f16.title, cut2, 1);
  // A series rated 12 of two seasons: the first with an unrated episode and one of 16, the
  // second without episodes; an episode right under the series on an own cut of 10.
  int64_t s12 = seed.title("series", 12, std::string("kids"));
  int64_t sc = seed.cut(s12);
  int64_t season1 = seed.season(s12, sc, 1);
  int64_t e1 = seed.episode(season1, sc, 1);
  int64_t e16 = seed.episode(season1, sc, 2, 16);
  int64_t season2 = seed.season(s12, sc, 2);
  int64_t own = seed.cut(s12, 10, false);
  int64_t eOwn = seed.episode(s12, own, 1);
  int64_t seasonOwn = seed.season(s12, own, 1);
  int64_t eOwnSeason = seed.episode(seasonOwn, own, 1);
  // A series without any age anywhere.
  auto bare = seed.series(1, 2);
  // A bonus of the 16 film without an age, its episode on a cut of 7; an orphan episode.
  int64_t bonus = seed.title("bonus", nullopt, std::string("kids"), "", f16.title);
  int64_t bcut = seed.cut(bonus, 7);
  int64_t bep = seed.episode(bonus, bcut, 1);
  int64_t orphan = seed.exec("INSERT INTO works(kind, episode, age, created_at, updated_at) VALUES ('episode', 1, 9, 0, 0)");

  ASSERT_TRUE(server::writeAges(app));

  struct {
    const char* what;
    int64_t id;
    AgeFacts want;
  } rows[] = {
      {"unrated film, cut 12", f12.title, {nullopt, 12, "adults"}},
      {"its episode", f12.episode, {12, 12, "adults"}},
      {"film 16, two cuts", f16.title, {16, 12, "all"}},
      {"its first cut's episode", f16.episode, {16, 16, "all"}},
      {"its second cut's episode", ep2, {12, 12, "all"}},
      {"series 12", s12, {12, 10, "kids"}},
      {"season with episodes", season1, {12, 12, "kids"}},
      {"unrated episode", e1, {12, 12, "kids"}},
      {"episode 16", e16, {16, 16, "kids"}},
      {"season without episodes", season2, {12, nullopt, "kids"}},
      {"episode under the series on a cut of 10", eOwn, {10, 10, "kids"}},
      {"season of the cut of 10", seasonOwn, {10, 10, "kids"}},
      {"its unrated episode", eOwnSeason, {10, 10, "kids"}},
      {"series without ages", bare.title, {nullopt, nullopt, "adults"}},
      {"its season", bare.seasons[0], {nullopt, nullopt, "adults"}},
      {"its episode", bare.episodes[1], {nullopt, nullopt, "adults"}},
      {"bonus of the film", bonus, {16, 7, "all"}},
      {"bonus episode", bep, {7, 7, "all"}},
      {"episode without parent", orphan, {nullopt, nullopt, ""}},
  };
  for (const auto& r : rows) EXPECT_EQ(facts(r.id), r.want) << r.what;

  // What the viewer rules make of it: the first cut of the 16 film stays refused at 12.
  server::User twelve;
  twelve.age = 12;
  EXPECT_FALSE(server::cutAllowed(app, f16.cut, &twelve));
  EXPECT_TRUE(server::cutAllowed(app, cut2, &twelve));
  EXPECT_FALSE(server::slotAllowed(app, seed.slot(seed.mainVersion(sc), e16, seed.media()), &twelve));

  // A second pass changes nothing, so it writes nothing.
  ASSERT_TRUE(app.db->exec("CREATE TABLE touched(id INTEGER)"));
  ASSERT_TRUE(app.db->exec("CREATE TRIGGER touch AFTER UPDATE ON works BEGIN INSERT INTO touched VALUES (NEW.id); END"));
  ASSERT_TRUE(server::writeAges(app));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM touched"), 0);
}

// The pass over every work (read once, worked out in memory) and the updates of a list of roots
// give every work of the same trees the same columns, odd trees included, from the same start.
TEST_F(Ages, TheFullPassAndTheTreesPassAgree) {
  auto f = seed.film(nullopt, std::string("kids"), "unrated", 12);
  int64_t ownCut = seed.cut(f.title, 7, false);
  seed.episode(f.title, ownCut, 2, 15);
  int64_t s = seed.title("series", 9);
  int64_t sc = seed.cut(s, 11);
  int64_t season = seed.season(s, sc, 1, 13);
  seed.episode(season, sc, 1);
  seed.episode(season, sc, 2, 4);
  seed.season(s, sc, 2);
  seed.episode(s, sc, 3);  // right under its series
  int64_t seasonCutless =
      seed.exec("INSERT INTO works(kind, parent_id, season, created_at, updated_at) VALUES ('season', ?, 3, 0, 0)", s);
  seed.exec("INSERT INTO works(kind, parent_id, episode, created_at, updated_at) VALUES ('episode', ?, 1, 0, 0)",
            seasonCutless);
  int64_t bonus = seed.title("bonus", nullopt, std::string("all"), "", s);  // a bonus of a series
  int64_t bcut = seed.cut(bonus, 5);
  seed.episode(bonus, bcut, 1);
  int64_t bonusAged = seed.title("bonus", 17, nullopt, "", f.title);
  seed.episode(bonusAged, seed.cut(bonusAged), 1, 3);
  int64_t emptySeries = seed.title("series", nullopt, std::string("teens"));
  seed.season(emptySeries, seed.cut(emptySeries), 1);
  // An episode under an episode: its CASE gives no age.
  seed.episode(f.episode, f.cut, 9, 6);

  struct Row {
    int64_t id;
    Opt eff, any;
    std::string audience;
    bool operator==(const Row&) const = default;
  };
  auto read = [&] {
    std::vector<Row> out;
    for (db::Rows& r : db::rowsOf(*app.db, "SELECT id, eff_age, age_any, COALESCE(audience, '') FROM works ORDER BY id")) {
      Row w{};
      std::optional<int64_t> eff, any;
      EXPECT_TRUE(r.scan(w.id, eff, any, w.audience));
      if (eff) w.eff = static_cast<int>(*eff);
      if (any) w.any = static_cast<int>(*any);
      out.push_back(w);
    }
    return out;
  };
  // Each pass starts from columns that are all wrong (a title's audience is its own choice).
  auto scramble = [&] {
    ASSERT_TRUE(app.db->exec("UPDATE works SET eff_age = 99, age_any = NULL, "
                             "audience = CASE WHEN kind IN ('movie', 'series') THEN audience ELSE 'x' END"));
  };
  scramble();
  ASSERT_TRUE(server::writeAges(app));
  const auto full = read();
  scramble();
  const auto all = db::queryCol<int64_t>(*app.db, "SELECT id FROM works");
  ASSERT_TRUE(server::writeAges(app, all));
  const auto trees = read();
  ASSERT_EQ(full.size(), trees.size());
  for (size_t i = 0; i < full.size(); ++i)
    EXPECT_TRUE(full[i] == trees[i]) << "work " << full[i].id << ": full {" << full[i].eff.value_or(-1) << ", "
                                     << full[i].any.value_or(-1) << ", " << full[i].audience << "}, trees {"
                                     << trees[i].eff.value_or(-1) << ", " << trees[i].any.value_or(-1) << ", "
                                     << trees[i].audience << "}";
  EXPECT_EQ(facts(bonus), (AgeFacts{9, 5, "adults"})) << "a bonus of a series reads the series";
}

// refreshAgesOf climbs from an episode to its series, but a bonus stays the bonus; a list of
// roots leaves the rest of the library as it was.
TEST_F(Ages, RefreshOfWorksRecomputesTheirTreesOnly) {
  auto series = seed.series(2, 2, 12);
  auto film = seed.film(16);
  int64_t bonus = seed.title("bonus", nullopt, nullopt, "", film.title);
  int64_t bcut = seed.cut(bonus);
  int64_t bep = seed.episode(bonus, bcut, 1);
  auto other = seed.film(7);
  server::refreshAges(app);

  ASSERT_TRUE(app.db->exec("UPDATE works SET age = 14 WHERE id IN (?, ?, ?)", series.title, film.title, other.title));
  server::refreshAgesOf(app, {series.episodes[3], 0});
  EXPECT_EQ(facts(series.title), (AgeFacts{14, 14, "adults"}));
  EXPECT_EQ(facts(series.seasons[0]), (AgeFacts{14, 14, "adults"}));
  EXPECT_EQ(facts(series.episodes[0]), (AgeFacts{14, 14, "adults"}));
  EXPECT_EQ(facts(film.title), (AgeFacts{16, 16, "adults"})) << "another tree";
  EXPECT_EQ(facts(other.title), (AgeFacts{7, 7, "adults"})) << "another tree";

  // The bonus reads its film's eff_age, which only a recomputation of the film changes.
  server::refreshAgesOf(app, {bonus});
  EXPECT_EQ(facts(bonus), (AgeFacts{16, 16, "adults"}));
  EXPECT_EQ(facts(film.title), (AgeFacts{16, 16, "adults"})) << "the bonus's parent is not recomputed";
  server::refreshAgesOf(app, {film.episode, film.title});
  server::refreshAgesOf(app, {bep});
  EXPECT_EQ(facts(film.title), (AgeFacts{14, 14, "adults"}));
  EXPECT_EQ(facts(bonus), (AgeFacts{14, 14, "adults"}));
  EXPECT_EQ(facts(bep), (AgeFacts{14, 14, "adults"}));
}

// A failing update rolls back every one before it and is logged.
TEST_F(Ages, FailedRecomputationLeavesTheColumnsAsTheyWere) {
  auto film = seed.film(12);
  ASSERT_TRUE(app.db->exec("CREATE TRIGGER no_audience BEFORE UPDATE OF audience ON works "
                           "BEGIN SELECT RAISE(ABORT, 'audience refused'); END"));
  libtest::LogCapture log;
  server::refreshAges(app);
  EXPECT_EQ(facts(film.title), (AgeFacts{nullopt, nullopt, ""})) << "the eff_age and age_any steps rolled back";
  EXPECT_EQ(log.with("Ages not recomputed: ").size(), 1u);
  EXPECT_FALSE(server::writeAges(app, {film.title}));
}

// Five requests in a row make one pass of the loop and one "catalog" event; an empty list
// among them makes the pass a full one.
TEST_F(Ages, LoopGathersRequestsIntoOnePass) {
  auto a = seed.film(12);
  auto b = seed.film(7);
  auto events = app.events->subscribe();
  server::agesLoop(app);
  using brindel::testsupport::eventually;
  ASSERT_TRUE(eventually([&] { return server::agesIdle(app); }));
  server::scheduleAges(app, {a.title});
  ASSERT_TRUE(eventually([&] { return t.clock.pendingTimers() == 1; })) << "the loop pauses";
  server::scheduleAges(app, {a.title});
  server::scheduleAges(app, {});
  server::scheduleAges(app, {a.episode});
  server::scheduleAges(app, {a.title, a.title});
  EXPECT_EQ(facts(b.title).audience, "") << "nothing before the pause ends";
  t.clock.advance(std::chrono::milliseconds(500));

  auto ev = events->next(base::MonoTime::clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(ev);
  EXPECT_NE((*ev)->find(R"("catalog")"), std::string::npos) << **ev;
  EXPECT_NE((*ev)->find(R"({"ages":true})"), std::string::npos) << **ev;
  EXPECT_EQ(facts(b.title), (AgeFacts{7, 7, "adults"})) << "a full pass";
  ASSERT_TRUE(eventually([&] { return server::agesIdle(app); })) << "no signal left for a second pass";
  EXPECT_EQ(server::agesPasses(app), 1);
  EXPECT_EQ(t.clock.pendingTimers(), 0u);
  EXPECT_EQ(events->size(), 0u);
}

}  // namespace
