// The watch matches on a real database: the guarded moves between their states.
#include "server/acquire/watch.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "db/db.h"
#include "db/read.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;

class WatchMatches : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"watch"};
  server::App& app = *t.app;
  int64_t now() { return base::unixSeconds(t.clock.now()); }

  void SetUp() override {
    ASSERT_TRUE(app.db->exec("INSERT INTO watch_rules(id, name, created_at) VALUES (1, 'Sea', 0), (2, 'Sky', 0)"));
  }
  void match(int64_t rule, int64_t tmdb, const std::string& state, std::optional<int64_t> wantedAt = std::nullopt,
             int byRule = 0, const std::string& kind = "movie") {
    auto r = app.db->exec(
        "INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at, wanted_at, by_rule) "
        "VALUES (?, ?, ?, 'T', ?, 0, ?, ?)",
        rule, kind, tmdb, state, wantedAt, byRule);
    ASSERT_TRUE(r) << r.error().message();
  }
  struct Stored {
    std::string state;
    std::optional<int64_t> wantedAt;
    int64_t byRule = -1;
  };
  Stored row(int64_t rule, int64_t tmdb) {
    Stored s;
    EXPECT_TRUE(app.db
                    ->queryRow("SELECT state, wanted_at, by_rule FROM watch_matches WHERE rule_id = ? AND tmdb_id = ?",
                               rule, tmdb)
                    .scan(s.state, s.wantedAt, s.byRule));
    return s;
  }
};

// Each of the four states moved to each target, from a list that names only some states: only
// the listed ones move, and a move writes wanted_at and by_rule as its target says.
TEST_F(WatchMatches, MovesOnlyFromTheListedStatesAndWritesTheWantedMarks) {
  struct Case {
    std::string target;
    bool byRule;
    std::initializer_list<server::MatchState> from;
  };
  const Case cases[] = {
      {"wanted", true, {"proposed"}},
      {"wanted", false, {"proposed", "waiting", "ignored"}},
      {"ignored", false, {"wanted"}},
      {"ignored", true, {"proposed", "waiting"}},
      {"proposed", false, {"ignored"}},
  };
  const std::string states[] = {"proposed", "waiting", "wanted", "ignored"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.byRule ? " by rule" : " by hand"));
    ASSERT_TRUE(app.db->exec("DELETE FROM watch_matches"));
    for (int i = 0; i < 4; ++i) match(1, 100 + i, states[i], int64_t{50}, 1);
    auto moved = server::matchesTo(app, c.target, c.byRule, c.from, "");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, int64_t(c.from.size()));
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(states[i]);
      Stored s = row(1, 100 + i);
      const bool listed = std::find(c.from.begin(), c.from.end(), states[i]) != c.from.end();
      if (!listed) {
        EXPECT_EQ(s.state, states[i]);
        EXPECT_EQ(s.wantedAt, 50);
        EXPECT_EQ(s.byRule, 1);
        continue;
      }
      EXPECT_EQ(s.state, c.target);
      EXPECT_EQ(s.wantedAt, c.target == "wanted" ? now() : 50);
      EXPECT_EQ(s.byRule, c.target == "wanted" && c.byRule ? 1 : 0);
    }
  }
}

// The caller's condition picks the matches, its parameters numbered from ?5; a state the
// database does not know is refused with its error, and no match changes.
TEST_F(WatchMatches, TheConditionPicksTheMatchesAndAnUnknownStateIsRefused) {
  match(1, 7, "proposed");
  match(2, 7, "proposed");
  match(1, 8, "proposed");
  match(1, 7, "proposed", std::nullopt, 0, "series");
  auto moved = server::matchesTo(app, "wanted", true, {"proposed"}, "rule_id = ?5 AND kind = ?6 AND tmdb_id = ?7",
                                 int64_t{1}, "movie", int64_t{7});
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(row(1, 7).state, "wanted");
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_matches WHERE state = 'proposed'"), 3);

  // Every rule's match of one title, as the administrator's want moves them.
  moved = server::matchesTo(app, "wanted", false, {"proposed", "waiting", "ignored"}, "kind = ?5 AND tmdb_id = ?6",
                            "movie", int64_t{7});
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 1);
  EXPECT_EQ(row(2, 7).byRule, 0);
  EXPECT_EQ(row(1, 7).byRule, 1);  // already wanted: not listed, kept

  auto bad = server::matchesTo(app, "Wanted", true, {"proposed"}, "");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("watch_matches: no such state"), std::string::npos) << bad.error().message();
  EXPECT_EQ(t.count("SELECT count(*) FROM watch_matches WHERE state = 'proposed'"), 2);
}

}  // namespace
