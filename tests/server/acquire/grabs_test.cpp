// The grabs' guarded moves against a real database: every target from every state, what a
// move writes and journals, the retry of a torrent's grabs on the caller's transaction, the
// state words the database itself refuses, and two writers racing on one grab.
#include "server/acquire/grabs.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "server/acquire/acquire.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;

// The allowed moves as the grabs' life asks for them: target → the states it is reached from.
const std::map<std::string, std::set<std::string>> kAllowed = {
    {"downloading", {"failed"}},
    {"checking", {"downloading", "checking", "review"}},
    {"review", {"downloading", "checking"}},
    {"done", {"downloading", "checking", "review"}},
    {"rejected", {"downloading", "checking", "review"}},
    {"failed", {"downloading", "checking", "review"}},
};
// The targets that stamp done_at and write one 'grab_end' entry; "downloading" and "checking" are
// not ends and journal nothing.
const std::set<std::string> kEnds = {"review", "done", "rejected", "failed"};

// The tests insert grabs directly in a chosen state, call the server's move, then compare the row
// and the 'grab_end' entries of acq_log with what was there before.
class GrabStates : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"grabstates"};
  server::App& app = *t.app;
  // Taken from the TempApp's clock, so that it can be compared with the done_at a move writes.
  int64_t now() { return base::unixSeconds(t.clock.now()); }

  void SetUp() override {
    // The ids are fixed because the tests name works by number: 1 is a film, 2 a series.
    ASSERT_TRUE(app.db->exec("INSERT INTO works(id, kind, original_title, created_at, updated_at) VALUES "
                             "(1, 'movie', 'Tidewater', 0, 0), (2, 'series', 'Harbour Lights', 0, 0)"));
    ASSERT_TRUE(app.db->exec("INSERT INTO torrents(id, state, added_at) VALUES ('t1', 'failed', 0), ('t2', 'failed', 0)"));
  }
  // Columns a move may or may not touch get recognisable values: detail 'old', done_at 100, and a
  // hand, root, verdict and why. Even a "downloading" grab starts with done_at 100, so a test can
  // tell a value kept from one cleared or rewritten.
  int64_t grab(const std::string& state, int64_t work = 1, std::optional<int64_t> season = std::nullopt,
               const std::string& episodes = "[]", const std::string& torrent = "t1", int automatic = 1) {
    auto r = app.db->exec(
        "INSERT INTO grabs(torrent_id, work_id, season, episodes, reason, title, auto, state, detail, added_at, done_at, "
        "hand, root, verdict, why) VALUES (?, ?, ?, ?, 'new', 'Tidewater.2019.1080p', ?, ?, 'old', 0, 100, "
        "'pack_hand:x', '/r', '{}', 'source')",
        torrent, work, season, episodes, automatic, state);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // Optional fields keep NULL apart from an empty text or a zero time, a difference the tests
  // check.
  struct Row {
    std::string state;
    std::optional<std::string> detail;
    std::optional<int64_t> doneAt;
  };
  Row row(int64_t id) {
    Row r;
    EXPECT_TRUE(app.db->queryRow("SELECT state, detail, done_at FROM grabs WHERE id = ?", id).scan(r.state, r.detail, r.doneAt));
    return r;
  }
  std::vector<std::string> entries() {
    return db::queryCol<std::string>(*app.db, "SELECT data FROM acq_log WHERE kind = 'grab_end' ORDER BY id");
  }
};

TEST_F(GrabStates, EveryTargetFromEveryState) {
  for (const auto& [target, from] : kAllowed) {
    for (server::GrabState source : server::kGrabStates) {
      const std::string what = std::string(source) + " → " + target;
      // A new grab for each pair, so no move starts from what an earlier one left behind.
      const int64_t id = grab(std::string(source));
      const size_t before = entries().size();
      const bool allowed = from.contains(std::string(source));
      EXPECT_EQ(server::grabTo(app, id, target, "why"), allowed) << what;
      Row r = row(id);
      // A refused move must leave no trace: state, detail and done_at stay as inserted and the
      // journal does not grow.
      if (!allowed) {
        EXPECT_EQ(r.state, source) << what;
        EXPECT_EQ(r.detail, "old") << what;
        EXPECT_EQ(r.doneAt, 100) << what;
        EXPECT_EQ(entries().size(), before) << what;
        continue;
      }
      EXPECT_EQ(r.state, target) << what;
      EXPECT_EQ(r.detail, "why") << what;
      // The three rules for done_at: going back to "downloading" clears it, "checking" keeps the
      // old 100, and an end writes the current time.
      if (target == "downloading") EXPECT_FALSE(r.doneAt) << what;
      else if (target == "checking") EXPECT_EQ(r.doneAt, 100) << what;
      else EXPECT_EQ(r.doneAt, now()) << what;
      EXPECT_EQ(entries().size(), before + (kEnds.contains(target) ? 1 : 0)) << what;
    }
  }
  // No such target, no such grab: nothing moves.
  EXPECT_FALSE(server::grabTo(app, grab("downloading"), "paused", ""));
  EXPECT_FALSE(server::grabTo(app, 999999, "done", ""));
}

// The entry's data is compared as exact text, so the order of its keys counts. A season with one
// listed episode gives "S02E05", while an empty list or several episodes give the season alone,
// "S02" or "S12". A film has no "se" at all.
TEST_F(GrabStates, AnEndIsJournalledWithTheTitleAndItsCode) {
  struct Case {
    const char* what;
    int64_t work;
    std::optional<int64_t> season;
    const char* episodes;
    const char* detail;
    int automatic;
    const char* want;
  } cases[] = {
      {"a film, an empty detail", 1, std::nullopt, "[]", "", 1,
       R"({"title":"Tidewater","release":"Tidewater.2019.1080p","state":"done"})"},
      {"one listed episode", 2, 2, "[5]", "not_better", 1,
       R"({"title":"Harbour Lights","se":"S02E05","release":"Tidewater.2019.1080p","state":"done","detail":"not_better"})"},
      {"a whole season", 2, 2, "[]", "", 0,
       R"({"title":"Harbour Lights","se":"S02","release":"Tidewater.2019.1080p","state":"done"})"},
      {"several episodes", 2, 12, "[104,105]", "", 1,
       R"({"title":"Harbour Lights","se":"S12","release":"Tidewater.2019.1080p","state":"done"})"},
  };
  for (const Case& c : cases) {
    const int64_t id = grab("checking", c.work, c.season, c.episodes, "t1", c.automatic);
    ASSERT_TRUE(server::grabTo(app, id, "done", c.detail)) << c.what;
    // The same empty detail also leaves the "detail" key out of the expected JSON.
    if (!*c.detail) {
      EXPECT_FALSE(row(id).detail) << c.what << ": an empty detail is stored as NULL";
    }
    std::string data;
    int64_t work = 0, automatic = -1;
    // The cases share one log, so the newest entry is the one this case wrote. Whether the grab
    // was automatic is kept in the auto column, not in the data.
    ASSERT_TRUE(app.db->queryRow("SELECT data, work_id, auto FROM acq_log WHERE kind = 'grab_end' ORDER BY id DESC LIMIT 1")
                    .scan(data, work, automatic));
    EXPECT_EQ(data, c.want) << c.what;
    EXPECT_EQ(work, c.work) << c.what;
    EXPECT_EQ(automatic, c.automatic) << c.what;
  }
  // "checking" again only rewrites the detail: done_at kept, nothing journalled.
  const int64_t id = grab("checking");
  // Counted after the cases above, whose own entries are already in the log.
  const size_t before = entries().size();
  ASSERT_TRUE(server::grabTo(app, id, "checking", ""));
  EXPECT_EQ(row(id).detail, std::nullopt);
  EXPECT_EQ(row(id).doneAt, 100);
  EXPECT_EQ(entries().size(), before);
}

TEST_F(GrabStates, ATorrentTriedAgainTakesBackOnlyItsFailedGrabs) {
  std::map<std::string, int64_t> ids;
  // One grab for each state, all on torrent t1; the failed one on t2 shows that another torrent's
  // grabs are left alone.
  for (server::GrabState s : server::kGrabStates) ids[std::string(s)] = grab(std::string(s));
  const int64_t other = grab("failed", 1, std::nullopt, "[]", "t2");
  // On a transaction that rolls back, nothing stays.
  {
    // The rollback undoes the change only if the function writes through the handle it is given.
    // Had it used a connection of its own, the grab would no longer be "failed" below.
    auto tx = app.db->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(server::torrentGrabsAgain(*tx, "t1"));
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_EQ(row(ids["failed"]).state, "failed");
  ASSERT_TRUE(server::torrentGrabsAgain(*app.db, "t1"));
  for (const auto& [state, id] : ids) {
    Row r = row(id);
    // Only the failed grab moves, and both its detail and done_at are cleared; the others keep
    // their state and the 'old' detail.
    if (state == "failed") {
      EXPECT_EQ(r.state, "downloading");
      EXPECT_FALSE(r.detail);
      EXPECT_FALSE(r.doneAt);
    } else {
      EXPECT_EQ(r.state, state);
      EXPECT_EQ(r.detail, "old") << state;
    }
    std::string hand, root, verdict, why;
    // These four columns must survive in every grab, including the one taken back to
    // "downloading".
    ASSERT_TRUE(app.db->queryRow("SELECT hand, root, verdict, why FROM grabs WHERE id = ?", id).scan(hand, root, verdict, why));
    EXPECT_EQ(hand + "|" + root + "|" + verdict + "|" + why, "pack_hand:x|/r|{}|source") << state;
  }
  EXPECT_EQ(row(other).state, "failed");
  // The retry changes a state without writing any 'grab_end' entry.
  EXPECT_TRUE(entries().empty());
}

// The words are matched by case and in full: 'Done' and 'PACK_SHORT:1:2' are refused, and so is
// 'pack_handx', while 'pack_hand:grab_other' passes with its colon. The updates run in turn on the
// same grab.
TEST_F(GrabStates, TheDatabaseRefusesOtherStatesAndHands) {
  const int64_t id = grab("downloading");
  struct Case {
    const char* sql;
    bool refused;
  } cases[] = {
      {"INSERT INTO grabs(work_id, reason, title, state, added_at) VALUES (1, 'new', 'x', 'paused', 0)", true},
      {"INSERT INTO grabs(work_id, reason, title, hand, added_at) VALUES (1, 'new', 'x', 'pack_other:1', 0)", true},
      {"INSERT INTO grabs(work_id, reason, title, hand, added_at) VALUES (1, 'new', 'x', 'PACK_SHORT:1:2', 0)", true},
      {"INSERT INTO grabs(work_id, reason, title, hand, added_at) VALUES (1, 'new', 'x', 'pack_short:3:8', 0)", false},
      {"UPDATE grabs SET state = 'Done' WHERE id = ?", true},
      {"UPDATE grabs SET hand = 'pack_handx' WHERE id = ?", true},
      {"UPDATE grabs SET hand = 'pack_hand:grab_other' WHERE id = ?", false},
      {"UPDATE grabs SET state = 'review' WHERE id = ?", false},
  };
  for (const Case& c : cases) {
    // Only the UPDATE statements have a placeholder for the id; the INSERT statements are run
    // without arguments.
    auto r = std::string_view(c.sql).starts_with("UPDATE") ? app.db->exec(c.sql, id) : app.db->exec(c.sql);
    EXPECT_EQ(!r, c.refused) << c.sql;
    if (!r) {
      // A bad hand is refused with the same message as a bad state.
      EXPECT_NE(r.error().message().find("grabs: no such state"), std::string::npos) << r.error().message();
    }
  }
}

// Both targets can be reached from "downloading", but neither from the other, so whichever move
// comes second must be refused. Both threads walk the 40 grabs in the same order to meet on the
// same rows.
TEST_F(GrabStates, OfTwoRacingMovesOneWins) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(grab("downloading"));
  std::vector<int> wins(ids.size(), 0);
  std::mutex mu;
  auto race = [&](server::GrabState target) {
    for (size_t i = 0; i < ids.size(); ++i)
      if (server::grabTo(app, ids[i], target, "")) {
        // The lock covers only the count, not the move, so the two calls of grabTo can still
        // overlap. Without it, two wins on one grab could be lost in an unguarded increment and
        // hide the failure.
        std::lock_guard lk(mu);
        ++wins[i];
      }
  };
  std::thread a(race, "done"), b(race, "failed");
  a.join();
  b.join();
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(wins[i], 1) << "grab " << ids[i];
  // One entry for each grab: the losing move must not journal an end either.
  EXPECT_EQ(entries().size(), ids.size());
}

TEST(SeCode, SeasonsAndEpisodes) {
  struct Case {
    int64_t season, episode;
    const char* want;
  } cases[] = {{0, 3, ""}, {-1, 2, ""}, {1, 0, "S01"}, {3, -1, "S03"}, {1, 2, "S01E02"}, {2, 5, "S02E05"}, {12, 105, "S12E105"}};
  // A season of 0 or less gives an empty code, and an episode of 0 or less gives the season alone.
  // Numbers are padded to two digits but not cut, so 12 and 105 give "S12E105".
  for (const Case& c : cases) EXPECT_EQ(server::seCode(c.season, c.episode), c.want) << c.season << "," << c.episode;
}

// A name is added to the data as "by", and an empty name adds no key. The query appends the auto
// column to the data, so the 0 after each closing brace says that the entry is not automatic.
TEST_F(GrabStates, AnEntryByTheAdministratorNamesThem) {
  server::acqBy(app, "Ann", "torrent", 0, base::Json{{"name", "x"}});
  server::acqBy(app, "", "torrent", 0, base::Json{{"name", "y"}});
  EXPECT_EQ(db::queryCol<std::string>(*app.db, "SELECT data || auto FROM acq_log WHERE kind = 'torrent' ORDER BY id"),
            (std::vector<std::string>{R"({"name":"x","by":"Ann"}0)", R"({"name":"y"}0)"}));
}

}  // namespace
