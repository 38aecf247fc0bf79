// What each viewer may see, on a real database made by the migrations: the viewer × title
// table (list condition, title by id, each episode's slot, the poster), the refusals of a
// title by id, the picture answers kept per world, the owners of pictures, values that only
// ever reach SQL as arguments, and the plans of the list conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "http/api.h"
#include "server/accounts/ages.h"
#include "server/accounts/groups.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/playback/incidents.h"
#include "support/tempapp.h"
#include "support/catalog_seed.h"

namespace {

using namespace brindel;
using std::nullopt;

constexpr int64_t kWorldA = 501;  // holds the title W
constexpr int64_t kWorldB = 502;  // holds the title B; apart unless a row says otherwise

// A viewer as a row of the table describes it.
struct Viewer {
  bool none = false;  // no user
  std::optional<int> age;  // from the birth date
  int allowed = 0;         // Limits.ageAllowed
  bool kids = false;
  bool junior = false;
  int64_t world = 0;
  server::User user() const {
    server::User u;
    u.id = 7;
    u.age = age;
    u.limits.ageAllowed = allowed;
    u.kids = kids;
    u.junior = junior && !kids;
    if (world) u.world = server::WorldRef{world, "World", ""};
    return u;
  }
};

class Visibility : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{std::string("vis-") + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  server::App& app = *t.app;
  cattest::Seed seed{*t.app->db};

  // The collections: world A, and world B kept apart or not.
  void worlds(bool apart, const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    auto g = std::make_shared<cattest::FakeGroups>();
    g->add({.id = kWorldA, .name = "A"}, a);
    g->add({.id = kWorldB, .name = "B", .apart = apart}, b);
    server::setGroupSource(app, g);
    server::forgetWorlds(app);
  }
  // Whether the title passes the condition built on "w.id".
  bool passes(const db::Clause& c, int64_t id) {
    std::vector<db::Value> args{db::Value(id)};
    c.appendTo(args);
    int64_t n = -1;
    db::Row row(app.db->queryArgs("SELECT COUNT(*) FROM works w WHERE w.id = ?" + (c.empty() ? "" : " AND " + c.sql),
                                  db::Args(args)));
    EXPECT_TRUE(row.scan(n)) << c.sql;
    return n == 1;
  }
};

// One cell: "LIP/S…": listed, opens by id, poster served, then each episode's slot.
std::string cell(bool listed, bool byId, bool poster, const std::vector<bool>& slots) {
  std::string s = {listed ? '1' : '0', byId ? '1' : '0', poster ? '1' : '0', '/'};
  for (bool b : slots) s += b ? '1' : '0';
  return s;
}

TEST_F(Visibility, ViewerByTitleTable) {
  // Titles: K kids 0; A7 all 7; AD adults 12; UN all unrated; S12 a series of 12 whose
  // second episode is 16; W all 0 in world A; B all 0 in world B.
  auto K = seed.film(0, std::string("kids"));
  auto a7 = seed.film(7, std::string("all"));
  auto ad = seed.film(12, std::string("adults"));
  auto un = seed.film(nullopt, std::string("all"));
  auto s12 = seed.series(1, 2, 12, std::string("all"), {{1, 16}});
  auto W = seed.film(0, std::string("all"));
  auto B = seed.film(0, std::string("all"));
  server::refreshAges(app);
  struct TitleRef {
    int64_t id, poster;
    std::vector<int64_t> slots;
  };
  const std::vector<TitleRef> titles = {{K.title, K.poster, {K.slot}},    {a7.title, a7.poster, {a7.slot}},
                                        {ad.title, ad.poster, {ad.slot}}, {un.title, un.poster, {un.slot}},
                                        {s12.title, s12.poster, s12.slots}, {W.title, W.poster, {W.slot}},
                                        {B.title, B.poster, {B.slot}}};

  const char* const names[] = {"K", "A7", "AD", "UN", "S12", "W", "B"};
  struct {
    const char* who;
    Viewer v;
    bool apart;  // world B is kept apart
    std::vector<std::string> want;  // K, A7, AD, UN, S12, W, B
  } rows[] = {
      {"no user", {.none = true}, true, {"111/1", "111/1", "111/1", "111/1", "111/11", "111/1", "111/1"}},
      {"adult without limit, nothing apart", {.age = 30}, false,
       {"011/1", "111/1", "111/1", "111/1", "111/11", "111/1", "111/1"}},
      {"adult outside worlds while an apart world exists", {.age = 30}, true,
       // The poster of an apart title is still served: no limit, no Kids profile, nothing read.
       {"011/1", "111/1", "111/1", "111/1", "111/11", "111/1", "001/1"}},
      {"adult with age limit 12", {.age = 30, .allowed = 12}, true,
       {"011/1", "111/1", "111/1", "000/0", "111/10", "111/1", "000/1"}},
      {"age limit 0 is unset: the birth date's 12 applies", {.age = 12, .allowed = 0}, true,
       {"011/1", "111/1", "111/1", "000/0", "111/10", "111/1", "000/1"}},
      {"age limit 18 is no limit", {.age = 12, .allowed = 18}, true,
       {"011/1", "111/1", "111/1", "111/1", "111/11", "111/1", "001/1"}},
      {"junior mode", {.age = 30, .junior = true}, true,
       {"111/1", "011/1", "011/1", "011/1", "011/11", "111/1", "001/1"}},
      {"Kids profile without limit", {.kids = true}, true,
       {"111/1", "111/1", "000/0", "111/1", "111/11", "111/1", "000/1"}},
      {"Kids profile with age 7", {.allowed = 7, .kids = true}, true,
       {"111/1", "111/1", "000/0", "000/0", "000/00", "111/1", "000/1"}},
      {"Kids profile born 7 years ago", {.age = 7, .kids = true}, true,
       {"111/1", "111/1", "000/0", "000/0", "000/00", "111/1", "000/1"}},
      {"adult in world A", {.age = 30, .world = kWorldA}, true,
       {"011/1", "011/1", "011/1", "011/1", "011/11", "111/1", "001/1"}},
      {"adult in world A, nothing apart", {.age = 30, .world = kWorldA}, false,
       {"011/1", "011/1", "011/1", "011/1", "011/11", "111/1", "011/1"}},
      {"adult of 12 in world A", {.age = 12, .world = kWorldA}, true,
       {"011/1", "011/1", "011/1", "000/0", "011/10", "111/1", "000/1"}},
  };
  for (const auto& r : rows) {
    worlds(r.apart, {W.title}, {B.title});
    const server::User u = r.v.user();
    const server::User* up = r.v.none ? nullptr : &u;
    for (size_t i = 0; i < titles.size(); ++i) {
      const auto& ti = titles[i];
      std::vector<bool> slots;
      for (int64_t s : ti.slots) slots.push_back(server::slotAllowed(app, s, up));
      std::string got = cell(passes(server::visibleClause(app, up, "w.id"), ti.id),
                             server::workVisible(app, ti.id, up), server::imageAllowed(app, ti.poster, up), slots);
      EXPECT_EQ(got, r.want[i]) << r.who << ", title " << names[i];
      EXPECT_EQ(server::worldTest(app, up).passes(ti.id), passes(server::worldScope(app, up, "w.id"), ti.id))
          << r.who << ", title " << names[i] << ": the world part in memory";
    }
  }
}

// The list condition worked out in memory agrees with the SQL one for every viewer over every
// audience (none among them) and every age_any (none, 0 and ages each side of a limit).
TEST_F(Visibility, AudienceWorkedOutInMemoryMatchesTheListCondition) {
  const std::vector<std::optional<std::string>> audiences = {nullopt, "kids", "all", "adults"};
  const std::vector<std::optional<int64_t>> ages = {nullopt, 0, 6, 7, 12, 16};
  struct Work {
    int64_t id;
    std::optional<std::string> audience;
    std::optional<int64_t> ageAny;
  };
  std::vector<Work> works;
  for (const auto& a : audiences)
    for (const auto& g : ages) {
      const int64_t id = seed.exec("INSERT INTO works(kind, audience, age_any, created_at, updated_at) "
                                   "VALUES ('movie', ?, ?, 0, 0)",
                                   a, g);
      works.push_back({id, a, g});
    }
  const std::pair<const char*, Viewer> viewers[] = {
      {"no user", {.none = true}},
      {"adult without limit", {.age = 30}},
      {"adult limited to 12", {.age = 30, .allowed = 12}},
      {"junior mode", {.age = 30, .junior = true}},
      {"Kids profile without limit", {.kids = true}},
      {"Kids profile of 7", {.allowed = 7, .kids = true}},
  };
  for (const auto& [who, v] : viewers) {
    const server::User u = v.user();
    const server::User* up = v.none ? nullptr : &u;
    const db::Clause c = server::audienceClause(app, up, "w.id");
    for (const Work& w : works)
      EXPECT_EQ(server::audienceAllows(up, w.audience, w.ageAny), passes(c, w.id))
          << who << ", audience " << w.audience.value_or("NULL") << ", age_any "
          << (w.ageAny ? std::to_string(*w.ageAny) : "NULL");
  }
}

// The answer after a refusal by id, and the titles that cannot be opened at all.
TEST_F(Visibility, RefusedTitleByIdAnswers403OrNotFound) {
  auto shown = seed.film(12, std::string("all"));
  auto sixteen = seed.film(16, std::string("all"));
  int64_t unplayable = seed.title("movie", 0, std::string("all"));
  seed.cut(unplayable);
  server::refreshAges(app);
  server::User kids;
  kids.kids = true;
  kids.limits.ageAllowed = 12;

  EXPECT_TRUE(server::workVisible(app, shown.title, &kids));
  EXPECT_TRUE(server::workVisible(app, shown.episode, &kids)) << "an episode by id";
  ASSERT_FALSE(server::workVisible(app, sixteen.title, &kids));
  auto e = http::asApiError(server::workHidden(app, sixteen.title, &kids));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 403);
  EXPECT_EQ(e->msg, "This title is not shown to this profile.");

  for (int64_t id : {unplayable, int64_t{999999}}) {
    EXPECT_FALSE(server::workVisible(app, id, nullptr)) << id;
    auto nf = http::asApiError(server::workHidden(app, id, &kids));
    ASSERT_TRUE(nf) << id;
    EXPECT_EQ(nf->status, 404) << id;
    EXPECT_EQ(nf->msg, "not found");
  }
}

// Media and pictures by what they belong to.
TEST_F(Visibility, MediaAndPicturesFollowTheirOwners) {
  auto film = seed.film(16, std::string("all"));
  auto kidsFilm = seed.film(0, std::string("kids"));
  int64_t lone = seed.media();  // placed nowhere
  int64_t v2 = seed.version(film.cut);
  server::refreshAges(app);
  server::User twelve;
  twelve.age = 12;
  server::User adult;
  adult.age = 40;

  // A file placed in no slot is refused to everyone; one placed in an allowed slot too passes.
  EXPECT_FALSE(server::mediaAllowed(app, lone, nullptr));
  EXPECT_FALSE(server::mediaAllowed(app, lone, &adult));
  EXPECT_FALSE(server::mediaAllowed(app, film.media, &twelve));
  // Playback (its play, incident and download routes) asks the same rule.
  EXPECT_FALSE(server::incidentMediaAllowed(app, adult, lone)) << "a file of no title: even an adult";
  EXPECT_FALSE(server::incidentMediaAllowed(app, twelve, film.media));
  seed.place(film.media, kidsFilm.slot);
  EXPECT_TRUE(server::mediaAllowed(app, film.media, &twelve));
  EXPECT_TRUE(server::incidentMediaAllowed(app, twelve, film.media)) << "also placed in a title open to 12";
  EXPECT_EQ(server::versionCut(app, v2), film.cut);
  EXPECT_EQ(server::versionCut(app, 424242), 0);

  struct {
    const char* what;
    int64_t art;
    bool twelveSees, adultSees;
  } rows[] = {
      {"work", film.poster, false, true},
      {"episode row of the work: its title decides", seed.art("work", film.episode), false, true},
      {"cut", seed.art("cut", film.cut), false, true},
      {"version", seed.art("version", v2), false, true},
      {"version gone", seed.art("version", 424242), false, false},
      {"media", seed.art("media", lone, "still"), false, false},
      {"person", seed.art("person", 3, "photo"), true, true},
      {"collection", seed.art("group", 4, "cover"), true, true},
      {"kids film for an adult by id", kidsFilm.poster, true, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(server::imageAllowedNow(app, r.art, &twelve), r.twelveSees) << r.what;
    EXPECT_EQ(server::imageAllowedNow(app, r.art, &adult), r.adultSees) << r.what;
  }
  EXPECT_FALSE(server::imageAllowedNow(app, 777777, &adult)) << "a picture whose row is gone";
  EXPECT_FALSE(server::imageAllowed(app, 777777, &twelve));
  EXPECT_TRUE(server::imageAllowed(app, 777777, &adult)) << "no limit: nothing read";
}

// Two Kids profiles of one age, one in world A and one outside worlds, ask for the poster
// of apart world B: the one inside A may not see it; outside every world, no apart title is
// shown either; an answer kept for one world is never given in another.
TEST_F(Visibility, ImageAnswersAreKeptPerWorld) {
  auto a = seed.film(0, std::string("kids"));
  auto b = seed.film(0, std::string("kids"));
  auto shared = seed.film(0, std::string("kids"));
  server::refreshAges(app);
  auto g = std::make_shared<cattest::FakeGroups>();
  g->add({.id = kWorldA, .name = "A"}, {a.title, shared.title});
  g->add({.id = kWorldB, .name = "B", .apart = true}, {b.title, shared.title});
  server::setGroupSource(app, g);

  server::User inA = Viewer{.allowed = 7, .kids = true, .world = kWorldA}.user();
  server::User outside = Viewer{.allowed = 7, .kids = true}.user();
  EXPECT_FALSE(server::imageAllowed(app, b.poster, &inA));
  EXPECT_FALSE(server::imageAllowed(app, b.poster, &outside));
  EXPECT_TRUE(server::imageAllowed(app, shared.poster, &inA)) << "held by A, so it opens in A";
  EXPECT_FALSE(server::imageAllowed(app, shared.poster, &outside)) << "kept apart outside worlds";
  EXPECT_TRUE(server::imageAllowed(app, a.poster, &outside));

  // Kept answers come back while the rows change; the world still tells them apart.
  ASSERT_TRUE(app.db->exec("DELETE FROM artwork WHERE id = ?", shared.poster));
  EXPECT_TRUE(server::imageAllowed(app, shared.poster, &inA)) << "kept 120 s";
  EXPECT_FALSE(server::imageAllowed(app, shared.poster, &outside));
  server::User inB = Viewer{.allowed = 7, .kids = true, .world = kWorldB}.user();
  EXPECT_FALSE(server::imageAllowed(app, shared.poster, &inB)) << "computed for world B: the row is gone";
  t.clock.advance(std::chrono::seconds(121));
  EXPECT_FALSE(server::imageAllowed(app, shared.poster, &inA)) << "older than 120 s: computed again";

  // A change of the worlds forgets every kept answer at once.
  EXPECT_TRUE(server::imageAllowed(app, a.poster, &outside));
  ASSERT_TRUE(app.db->exec("DELETE FROM artwork WHERE id = ?", a.poster));
  EXPECT_TRUE(server::imageAllowed(app, a.poster, &outside)) << "kept";
  server::forgetWorlds(app);
  EXPECT_FALSE(server::imageAllowed(app, a.poster, &outside)) << "forgotten with the worlds";
}

// The world set: kept 30 s, dropped by forgetWorlds; the apart list without duplicates; a
// collection whose rules do not compile holds nothing.
TEST_F(Visibility, WorldSetFromTheCollections) {
  auto f1 = seed.film(0), f2 = seed.film(0), f3 = seed.film(0);
  auto ser = seed.series(1, 1);
  auto g = std::make_shared<cattest::FakeGroups>();
  g->add({.id = 1, .name = "one", .apart = true}, {f1.title, f2.title, ser.title, ser.episodes[0]});
  g->add({.id = 2, .name = "two", .apart = true}, {f2.title, f3.title});
  g->add({.id = 3, .name = "open"}, {f3.title});
  g->addBroken({.id = 4, .name = "broken", .apart = true});
  server::setGroupSource(app, g);

  auto ws = server::worldsOf(app);
  auto list = [](const std::string& json) {
    std::vector<int64_t> v = base::parseJSON(json).value().get<std::vector<int64_t>>();
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(list(ws->titles.at(1)), (std::vector<int64_t>{f1.title, f2.title, ser.title})) << "films and series only";
  EXPECT_EQ(ws->titles.at(4), "[]");
  EXPECT_EQ(list(ws->apart), (std::vector<int64_t>{f1.title, f2.title, f3.title, ser.title}));
  EXPECT_EQ(base::parseJSON(ws->apart).value().size(), 4u) << "no duplicates";

  int loads = g->loads;
  (void)server::worldsOf(app);
  t.clock.advance(std::chrono::seconds(20));
  (void)server::worldsOf(app);
  EXPECT_EQ(g->loads, loads) << "kept 30 s";
  server::forgetWorlds(app);
  (void)server::worldsOf(app);
  EXPECT_EQ(g->loads, loads + 1);

  // No collection source: no world, nothing apart, no world scope.
  server::setGroupSource(app, nullptr);
  server::User adult;
  EXPECT_TRUE(server::worldScope(app, &adult, "w.id").empty());
  EXPECT_TRUE(server::worldsOf(app)->apart.empty());
}

// Values reach SQL only as arguments: a title whose texts hold quotes and SQL is read as the
// unknown audience it is, and the conditions still work on every other title.
TEST_F(Visibility, TextsNeverBecomeSQL) {
  auto hostile = seed.film(0, std::string("kids') OR 1=1 --"), "it's \"x'); DROP TABLE works; --");
  auto kidsFilm = seed.film(0, std::string("kids"));
  server::refreshAges(app);
  auto g = std::make_shared<cattest::FakeGroups>();
  g->add({.id = kWorldA, .name = "'); DELETE FROM works; --", .style = "x' OR '1'='1"}, {kidsFilm.title});
  server::setGroupSource(app, g);

  server::User kids = Viewer{.kids = true}.user();
  server::User adult = Viewer{.age = 30}.user();
  server::User inWorld = Viewer{.age = 30, .world = kWorldA}.user();
  inWorld.world->name = "'); DELETE FROM works; --";
  EXPECT_FALSE(passes(server::visibleClause(app, &kids, "w.id"), hostile.title));
  EXPECT_TRUE(passes(server::visibleClause(app, &kids, "w.id"), kidsFilm.title));
  EXPECT_TRUE(passes(server::visibleClause(app, &adult, "w.id"), hostile.title)) << "not 'kids'";
  EXPECT_FALSE(passes(server::visibleClause(app, &adult, "w.id"), kidsFilm.title));
  EXPECT_FALSE(passes(server::visibleClause(app, &inWorld, "w.id"), hostile.title));
  EXPECT_FALSE(server::slotAllowed(app, hostile.slot, &kids));
  EXPECT_FALSE(server::workVisible(app, hostile.title, &kids));
  for (const db::Clause& c : {server::audienceClause(app, &kids, "w.id"), server::explicitClause(app, &adult, "w.id"),
                              server::namedScope(app, &inWorld, "w.id"), server::visibleClause(app, &inWorld, "w.id")}) {
    std::string fixed = c.sql;  // the condition's own literals removed, no quote may remain
    for (const char* lit : {"'kids'", "'all'"})
      for (size_t at; (at = fixed.find(lit)) != std::string::npos;) fixed.erase(at, std::strlen(lit));
    EXPECT_EQ(fixed.find('\''), std::string::npos) << c.sql;
    EXPECT_EQ(c.sql.find("DELETE"), std::string::npos) << c.sql;
    EXPECT_EQ(c.sql.find("--"), std::string::npos) << c.sql;
  }
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM works WHERE kind = 'movie'"), 2);
}

// The list conditions look works up by their primary key; no condition scans works itself.
TEST_F(Visibility, ListConditionsUseIndexes) {
  cattest::makeCatalogLibrary(*app.db, 200, 50);
  server::refreshAges(app);
  auto g = std::make_shared<cattest::FakeGroups>();
  g->add({.id = kWorldA, .name = "A"}, {1, 2, 3});
  g->add({.id = kWorldB, .name = "B", .apart = true}, {4, 5});
  server::setGroupSource(app, g);
  struct {
    const char* who;
    Viewer v;
  } rows[] = {{"Kids 7", {.allowed = 7, .kids = true}},
              {"junior", {.age = 30, .junior = true}},
              {"no limit, outside worlds", {.age = 30}},
              {"age 12", {.allowed = 12}},
              {"in a world", {.age = 30, .world = kWorldA}}};
  for (const auto& r : rows) {
    server::User u = r.v.user();
    db::Clause c = server::visibleClause(app, &u, "w.id");
    std::vector<db::Value> args;
    c.appendTo(args);
    std::string plan;
    for (db::Rows& row : db::rowsOf(*app.db, "EXPLAIN QUERY PLAN SELECT w.id FROM works w WHERE w.kind = 'movie' AND " +
                                                 c.sql + " ORDER BY w.id", db::Args(args))) {
      std::string detail;
      if (row.get(3, detail)) plan += detail + "\n";
    }
    EXPECT_EQ(plan.find("SCAN vis_w"), std::string::npos) << r.who << "\n" << plan;
    if (c.sql.find("vis_w") != std::string::npos) {
      EXPECT_NE(plan.find("SEARCH vis_w USING INTEGER PRIMARY KEY"), std::string::npos) << r.who << "\n" << plan;
    }
  }
}

}  // namespace
