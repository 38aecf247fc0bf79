// The administrator's view of a viewer's suggestions over a real database and a fake clock:
// profiling's switch, the profiles and rows with their values, the hero candidates' chances,
// and that looking records nothing and leaves the viewer's visit as it was.
#include <gtest/gtest.h>

#include <cmath>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "http/api.h"
#include "http/request.h"
#include "server/accounts/users.h"
#include "server/admin/profiling.h"
#include "server/catalog/catalog_fixture.h"
#include "server/collections/suggest_rows.h"
#include "server/collections/visits.h"
#include "server/core/memo.h"

namespace {

using namespace brindel;

// Every time in these tests is an offset from this fixed moment, so a title's age or a visit's
// length is exact and doesn't depend on when the tests run.
constexpr int64_t kViewNow = 1781500000;
constexpr int64_t kViewDay = 86400;

// Gives each test an administrator who asks, films whose rating and arrival are chosen, and a way
// to read the visit book behind the view's back.
class SuggestView : public cattest::CatalogTest {
 protected:
  // The role is set twice because `admin` was filled before the UPDATE: the row serves what reads
  // the database, the copy is what `look` attaches to its requests.
  SuggestView() {
    t.clock.set(base::fromUnixSeconds(kViewNow));
    admin = user("zed-admin");
    exec("UPDATE users SET role = 'admin' WHERE id = ?", admin.id);
    admin.role = "admin";
  }
  // Storing the setting and applying it to the running app are separate steps; the tests that need
  // profiling call this before their first look.
  void profiling(bool on) {
    ASSERT_TRUE(db::setSetting(*app.db, "profiling", base::Json{{"on", on}}));
    server::applyProfiling(app);
  }
  // Rating and arrival are written after seeding, the rating on the title and the arrival on its
  // episode. Each film also gets a backdrop.
  cattest::Film film(const std::string& name, double stars, int64_t arrived) {
    cattest::Film f = seed.film(std::nullopt, std::string("all"), name);
    exec("UPDATE works SET rating = ? WHERE id = ?", stars, f.title);
    seed.arrived(f.episode, arrived);
    seed.art("work", f.title, "backdrop");
    return f;
  }
  // Calls the handler directly, without routing, with the administrator as the request's user.
  // `query` brings its own question mark, or is empty.
  base::Result<base::Json> look(const std::string& query) {
    auto r = http::Request::make("GET", "/api/admin/profile/suggestions" + query, "");
    auto p = std::make_shared<server::User>(admin);
    server::setRequestUser(r, {p, p, false});
    return server::suggestView(app, r);
  }
  // Copies the visit while holding the book's lock, so a test can keep it and compare it with a
  // later state. No entry gives nullopt.
  std::optional<server::Visit> visitOf(int64_t user) {
    auto& book = server::suggestOf(app).visits;
    std::lock_guard lk(book.mu);
    auto it = book.visits.find(user);
    if (it == book.visits.end()) return std::nullopt;
    return it->second;
  }
  int64_t count(const std::string& sql) {
    int64_t n = 0;
    (void)app.db->queryRow(sql).scan(n);
    return n;
  }
  server::User admin;
};

TEST_F(SuggestView, ProfilingOffRefusesWhateverIsAsked) {
  // Missing, malformed and unknown users all get the same 409, so the switch must be checked
  // before the query is.
  for (const char* q : {"", "?user=abc", "?user=999999", "?user=1"}) {
    auto r = look(q);
    ASSERT_FALSE(r) << q;
    auto a = http::asApiError(r.error());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 409);
    EXPECT_EQ(a->msg, "Profiling is off.");
  }
}

TEST_F(SuggestView, ProfilesAloneWithoutAViewerOrALibrary) {
  profiling(true);
  auto bea = user("bea");
  // With an empty name the list must still show "bea". She is also created before amy, so the
  // expected order is by name, not by id.
  exec("UPDATE users SET name = '' WHERE id = ?", bea.id);
  auto amy = user("amy");
  // An unknown id is no error: the answer is exactly the profiles, with neither a user nor rows.
  auto r = look("?user=999999");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (base::Json{{"profiles", {{{"id", amy.id}, {"name", "amy"}}, {{"id", bea.id}, {"name", "bea"}},
                                           {{"id", admin.id}, {"name", "zed-admin"}}}}}));
  r = look("?user=" + std::to_string(bea.id));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["user"], bea.id);
  EXPECT_FALSE(r->contains("rows")) << "an empty library has no plan";
  EXPECT_EQ(look("?user=abc")->value("user", int64_t{0}), admin.id) << "not a number: the acting user";
}

TEST_F(SuggestView, RowsCarryTheirValuesAndHeroCandidatesTheirChances) {
  profiling(true);
  auto u = user("vic");
  // Ratings alternate between 3 and 4, and arrivals lie 400 to 407 days back, far from the new
  // titles below.
  for (int i = 0; i < 8; ++i) film("Old " + std::to_string(i), 3 + i % 2, kViewNow - (400 + i) * kViewDay);
  auto opened = film("Opened", 5, kViewNow - 3 * kViewDay);
  auto enough = film("Enough", 5, kViewNow - 4 * kViewDay);
  auto last = film("Last", 5, kViewNow - 5 * kViewDay);
  // Each new film gets its own bar from the hero: one opened, one already hero three times, and
  // one whose hero time, two days ago, is the latest.
  exec("INSERT INTO impressions(user_id, work_id, opened) VALUES (?, ?, 1)", u.id, opened.title);
  exec("INSERT INTO impressions(user_id, work_id, heroes, hero_at) VALUES (?, ?, 3, ?)", u.id, enough.title,
       kViewNow - 3 * kViewDay);
  exec("INSERT INTO impressions(user_id, work_id, heroes, hero_at) VALUES (?, ?, 1, ?)", u.id, last.title,
       kViewNow - 2 * kViewDay);
  // One number covers added rows, raised hero counts and moved hero times, so a single comparison
  // at the end notices each of them.
  const int64_t impressions = count("SELECT COUNT(*) + SUM(heroes) + SUM(hero_at) FROM impressions");
  auto r = look("?user=" + std::to_string(u.id));
  ASSERT_TRUE(r) << r.error().message();
  const base::Json& v = *r;
  ASSERT_TRUE(v.contains("rows")) << v.dump();
  std::vector<std::string> rowIDs;
  for (auto& row : v["rows"]) rowIDs.push_back(row["id"]);
  EXPECT_EQ(rowIDs, (std::vector<std::string>{"for_you", "new", "best", "discover"}));
  for (auto& row : v["rows"]) {
    for (auto& item : row["items"]) {
      SCOPED_TRACE(row["id"].get<std::string>() + " " + item.dump());
      for (const char* k : {"id", "score", "quality", "taste", "cast", "language", "collection", "fresh", "boost",
                            "rewatch", "title", "chose", "order"})
        EXPECT_TRUE(item.contains(k)) << k;
      EXPECT_FALSE(item["title"].get<std::string>().empty());
      // The bound of 60 days separates the films: the new ones are at most 5 days old, while an
      // old one would be at least 400 and fail here.
      if (row["id"] == "new") {
        EXPECT_GT(item["chose"].get<double>(), double(kViewNow - 60 * kViewDay)) << "a time in Unix seconds";
      }
      if (row["id"] == "best") {
        EXPECT_DOUBLE_EQ(item["chose"].get<double>(), item["quality"].get<double>() + item["boost"].get<double>());
      }
    }
  }
  const base::Json& hero = v["hero"];
  for (const char* g : {"seasons", "news", "left", "best"}) ASSERT_TRUE(hero[g].is_array()) << g;
  // Every new title is excluded: each shows its reason and a chance of 0.
  ASSERT_EQ(hero["news"].size(), 3u) << hero.dump();
  for (auto& c : hero["news"]) {
    EXPECT_EQ(c["chance"], 0.0);
    EXPECT_TRUE(c.contains("why"));
    if (c["id"] == enough.title) {
      EXPECT_EQ(c["why"], "enough");
      EXPECT_EQ(c["heroes"], 3);
      EXPECT_EQ(c["title"], "Enough");
    }
  }
  // The drawable best candidates' chances add up to 1, highest first.
  double sum = 0, before = 2;
  // `before` starts at 2, above any chance, so the first candidate passes. Excluded candidates
  // take part in the order but not in the sum.
  for (auto& c : hero["best"]) {
    double ch = c["chance"];
    EXPECT_LE(ch, before);
    before = ch;
    if (!c.contains("why")) sum += ch;
  }
  EXPECT_NEAR(sum, 1.0, 1e-9);
  // No new title can be drawn, so the pick has to come from the best candidates.
  EXPECT_EQ(hero["from"], "best");
  EXPECT_NE(hero["id"], 0);
  EXPECT_FALSE(hero["title"].get<std::string>().empty());
  EXPECT_EQ(count("SELECT COUNT(*) + SUM(heroes) + SUM(hero_at) FROM impressions"), impressions)
      << "looking records no hero";
}

TEST_F(SuggestView, LookingLeavesTheVisitAsItWas) {
  profiling(true);
  auto u = user("vic");
  for (int i = 0; i < 5; ++i) film("Film " + std::to_string(i), 3 + i % 3, kViewNow - (400 + i) * kViewDay);
  const std::string q = "?user=" + std::to_string(u.id);
  // Without a visit: looking starts none, and the viewer's own page then gets one.
  ASSERT_TRUE(look(q));
  ASSERT_TRUE(look(q));
  EXPECT_FALSE(visitOf(u.id));
  // This is the viewer's own page, which does start a visit; its seed and last time are the
  // reference for the rest of the test.
  ASSERT_TRUE(server::planSuggestions(app, u, false));
  auto own = visitOf(u.id);
  ASSERT_TRUE(own);
  // SUM over no rows is NULL and would make the whole expression NULL, hence the COALESCE.
  const int64_t impressions = count("SELECT COUNT(*) + COALESCE(SUM(heroes), 0) FROM impressions");
  // Within the visit: looking neither extends it nor changes its seed.
  t.clock.set(base::fromUnixSeconds(kViewNow + 1500));
  ASSERT_TRUE(look(q));
  ASSERT_TRUE(look(q));
  auto after = visitOf(u.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->seed, own->seed);
  EXPECT_EQ(after->last, own->last);
  EXPECT_EQ(count("SELECT COUNT(*) + COALESCE(SUM(heroes), 0) FROM impressions"), impressions);
  // 1900 seconds after the own page is past the half hour of 1800, but only 400 after the looks.
  // Had a look extended the visit, the old seed would still hold.
  t.clock.set(base::fromUnixSeconds(kViewNow + 1500 + 400));
  auto next = server::planSuggestions(app, u, false);
  ASSERT_TRUE(next);
  EXPECT_NE(next->visit.seed, own->seed) << "more than half an hour after the viewer's own page";
}

TEST(SuggestViewChances, ExcludedCandidatesHaveNone) {
  // Only the score and the reason matter here; an empty reason marks a candidate that can be
  // drawn.
  auto cand = [](double score, std::string why) {
    server::HeroCand c;
    c.s.score = score;
    c.why = std::move(why);
    return c;
  };
  // With nobody left to draw, the result is zeros, not a division by an empty total.
  auto all = server::heroChances({cand(1, "opened"), cand(2, "last")});
  EXPECT_EQ(all, (std::vector<double>{0, 0}));
  // Chances go by the exponential of the score: e to 1 and e to (1 + ln 3) stand 1 to 3, giving
  // 0.25 and 0.75. The excluded score of 5 would outweigh both if it counted.
  auto some = server::heroChances({cand(1, ""), cand(5, "enough"), cand(1 + std::log(3.0), "")});
  EXPECT_NEAR(some[0], 0.25, 1e-12);
  EXPECT_EQ(some[1], 0);
  EXPECT_NEAR(some[2], 0.75, 1e-12);
}

}  // namespace
