// Play records: batching of the reports, the end written at once, who wrote what after a
// failed batch, the two readers' labels and pages, and the cut and version labels of files.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/library/titles.h"
#include "server/playback/plays.h"
#include "server/playback/records.h"
#include "support/tempapp.h"

using namespace brindel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace records_test {
namespace {

// Checks how play reports travel from memory to the plays table and back out as labelled lists. A
// report made with keepPlay waits in the server's queue until flushPlays writes the batch in one
// transaction; a report marked as the end triggers that write itself. The fixture holds one
// server, a second where a test needs it, and a hand-moved clock, so times can be compared to the
// second. Its helpers insert users, files and films directly, and the later tests use them to
// check the titles and version names the readers show.
class Records : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(open(one, "one")); }
  // Both servers run on the fixture's clock.
  server::App* open(std::optional<brindel::testing::TempApp>& o, const std::string& name) {
    // The server keeps a pointer to the fixture's clock, so it must be gone before the clock is.
    o.emplace("records-" + name, brindel::testing::TempAppOptions{.clock = &clock});
    return o->app.get();
  }
  void TearDown() override {
    two.reset();
    one.reset();
  }
  // The first server. The row helpers below go through it, so they never touch the second one's
  // database.
  server::App& A() { return *one->app; }
  template <class... T>
  int64_t exec(std::string_view sql, const T&... args) {
    auto r = A().db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  int64_t user(const std::string& username, const std::string& name = "", std::optional<int64_t> parent = {}) {
    return exec("INSERT INTO users (username, name, role, parent_id, created_at) VALUES (?, ?, 'user', ?, 0)", username,
                name, parent);
  }
  int64_t media() {
    // The counter gives each file its own fp, so a test can add as many as it likes.
    std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files (fp, size, first_seen) VALUES (?, 1, 0)", fp);
    return exec("INSERT INTO media (fp, passes_done, ident_state, created_at, updated_at) VALUES (?, 1, 'matched', 0, 0)",
                fp);
  }
  // A film titled so, with its main cut and version; gives (title, cut, version, episode).
  struct Film {
    int64_t title = 0, cut = 0, version = 0, episode = 0;
  };
  Film film(const std::string& name) {
    Film f;
    f.title = exec("INSERT INTO works (kind, original_title, created_at, updated_at) VALUES ('movie', ?, 0, 0)", name);
    auto c = server::newCut(*A().db, f.title, "tmdb", true, "");
    EXPECT_TRUE(c);
    // After a failure the remaining ids stay 0, with the failure already recorded.
    if (!c) return f;
    f.cut = c->cut;
    f.version = c->version;
    f.episode = server::cutEpisode(*A().db, f.cut);
    return f;
  }
  // The file plays the version's slot of the episode.
  void place(int64_t file, int64_t version, int64_t episode) {
    auto s = server::ensureSlot(*A().db, version, episode);
    ASSERT_TRUE(s);
    // The file's own id serves as the copy number, in the slot and in the placement alike, so the
    // two agree on which copy the slot plays.
    exec("UPDATE slots SET copy = ? WHERE id = ?", file, *s);
    exec("INSERT INTO placements (media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", file, *s, file);
  }
  std::shared_ptr<server::PlaySession> session(server::App& a, int64_t u, int64_t m) {
    return server::newSession(a, u, m, "stream", {server::withAgent("Firefox"), server::withDevice("")});
  }
  int64_t count(const char* sql) {
    // A failed query leaves -1, which no COUNT can give.
    int64_t n = -1;
    EXPECT_TRUE(A().db->queryRow(sql).scan(n));
    return n;
  }

  // Begins on a whole second, so nothing is lost when times are stored as seconds. It is declared
  // before the servers because members are destroyed in reverse order, and the clock must outlive
  // them.
  base::FakeClock clock{base::fromUnixSeconds(base::nowUnix())};
  std::optional<brindel::testing::TempApp> one, two;
  int files = 0;
};

TEST_F(Records, ReportsBetweenFlushesMakeOneRowAndLaterFlushesUpdateIt) {
  int64_t u = user("ann"), m = media();
  auto s = session(A(), u, m);
  server::keepPlay(A(), s, false);
  clock.advance(5s);
  s->bytes.store(1000);
  server::keepPlay(A(), s, false);
  // Time of the second report. The row must show this one, as both reports came before the flush
  // and the later replaces the earlier.
  int64_t second = base::unixSeconds(clock.now());
  EXPECT_EQ(count("SELECT COUNT(*) FROM plays"), 0) << "reports only touch memory";

  // Another server in the same process never writes this one's plays.
  ASSERT_TRUE(open(two, "two"));
  // If the queue were shared, this flush would empty it and the first server's own flush below
  // would find nothing to write.
  server::flushPlays(*two->app);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plays"), 0);

  server::flushPlays(A());
  int64_t last = 0, bytes = 0;
  std::string agent;
  ASSERT_TRUE(A().db->queryRow("SELECT last, bytes, agent FROM plays WHERE session = ?", s->id).scan(last, bytes, agent));
  EXPECT_EQ(last, second);
  EXPECT_EQ(bytes, 1000);
  EXPECT_EQ(agent, "Firefox");

  clock.advance(5s);
  s->bytes.store(5000);
  s->local.store(true);
  // The first position only sets the starting point. The next one comes 4 seconds later and 4
  // further on, from 10 to 14, so 4 is watched, not 14.
  s->setHead(false, false, 10, 3);
  clock.advance(4s);
  s->setHead(false, false, 14, 3);
  server::keepPlay(A(), s, false);
  server::flushPlays(A());
  double watched = 0;
  bool local = false;
  ASSERT_TRUE(A().db->queryRow("SELECT last, bytes, watched, local FROM plays WHERE session = ?", s->id)
                  .scan(last, bytes, watched, local));
  // The clock moved 5 and then 4 seconds since the earlier report, hence 9.
  EXPECT_EQ(last, second + 9);
  EXPECT_EQ(bytes, 5000);
  EXPECT_DOUBLE_EQ(watched, 4);
  EXPECT_TRUE(local);
  // The session identifies the row, so the second flush updates it instead of adding another.
  EXPECT_EQ(count("SELECT COUNT(*) FROM plays"), 1);
}

TEST_F(Records, TheEndIsWrittenAtOnceAndShownInRecentWithItsLabels) {
  int64_t account = user("ann", "Ann"), kid = user("ann-kid", "Kid", account);
  Film f = film("Arrival");
  int64_t m = media();
  place(m, f.version, f.episode);
  auto mine = session(A(), account, m);
  auto theirs = session(A(), kid, m);
  server::keepPlay(A(), mine, false);
  clock.advance(1s);
  // Reported as ended, which writes the whole queue: the other session's play goes out with it
  // although it has not ended.
  server::keepPlay(A(), theirs, true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plays"), 2) << "the end flushed the queue";

  auto recent = server::recentPlays(A());
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].user, "ann/Kid") << "account/profile, newest first";
  EXPECT_EQ(recent[1].user, "ann");
  EXPECT_EQ(recent[0].title, "Arrival");
  EXPECT_FALSE(recent[0].version) << "one copy: no version";
  // This play was reported before the clock moved, so last equals started. The file is the title's
  // single copy, so the text has no version member at all.
  EXPECT_EQ(base::dumpJSON(base::Json(recent[1])),
            fmt::format("{{\"id\":{},\"user\":\"ann\",\"media\":{},\"title\":\"Arrival\",\"agent\":\"Firefox\","
                        "\"started\":{},\"last\":{},\"watched\":0,\"cuts\":0,\"cut_s\":0,\"bytes\":0}}",
                        mine->id, m, base::unixSeconds(mine->started), base::unixSeconds(mine->started)));

  // The activity page names the profile by its own name, the account by its username when
  // its name is empty.
  int64_t bob = user("bob");
  server::keepPlay(A(), session(A(), bob, m), true);
  // The account's page takes in its profiles' plays, but not the one bob has just made of the same
  // file.
  auto page = server::accountPlays(A(), account, 0);
  ASSERT_EQ(page.plays.size(), 2u);
  EXPECT_EQ(page.plays[0].user, "Kid");
  EXPECT_EQ(page.plays[1].user, "Ann");
  EXPECT_EQ(server::accountPlays(A(), bob, 0).plays.at(0).user, "bob");

  for (int i = 0; i < 6; ++i) server::keepPlay(A(), session(A(), bob, m), true);
  // By now there are 2 + 1 + 6 = 9 plays, and the recent list stops at 5.
  EXPECT_EQ(server::recentPlays(A()).size(), 5u);
}

TEST_F(Records, ActivityPagesOfAHundred) {
  int64_t u = user("ann"), other = user("bob"), m = media();
  // None of these is an end and the test never flushes, so the reader must bring in the queued
  // plays for them to appear on the page.
  for (int i = 0; i < 101; ++i) server::keepPlay(A(), session(A(), u, m), false);
  server::keepPlay(A(), session(A(), other, m), false);
  auto first = server::accountPlays(A(), u, 0);
  EXPECT_EQ(first.plays.size(), 100u);
  EXPECT_TRUE(first.more);
  EXPECT_GT(first.plays.front().id, first.plays.back().id) << "highest session first";
  // The last id of a page is the key of the next, which goes on with lower ids: 101 plays give 100
  // and then 1.
  auto next = server::accountPlays(A(), u, first.plays.back().id);
  EXPECT_EQ(next.plays.size(), 1u);
  EXPECT_FALSE(next.more);
  // Leaves exactly 100, the border case: a full page with nothing after it must not announce more.
  exec("DELETE FROM plays WHERE session = ?", next.plays[0].id);
  auto exact = server::accountPlays(A(), u, -5);
  EXPECT_EQ(exact.plays.size(), 100u) << "a key of 0 or less: no bound";
  EXPECT_FALSE(exact.more);
  // The page key is a parameter, never SQL.
  EXPECT_TRUE(server::playsOf(A(), server::kUserNameLabel, server::kActivityTail, u, u, "1 OR 1=1", "0").empty());
}

TEST_F(Records, FailedBatchPutsBackOnlyWhatWasNotReportedAgain) {
  int64_t u = user("ann"), m = media();
  auto a = session(A(), u, m), b = session(A(), u, m);
  server::keepPlay(A(), a, false);
  server::keepPlay(A(), b, false);
  int64_t older = base::unixSeconds(clock.now());
  clock.advance(7s);
  int64_t newer = base::unixSeconds(clock.now());

  // The flush takes both and waits for the write turn, which the test holds while it reports
  // a again and makes the batch's insert of a fail.
  std::thread flusher;
  // Holding the write transaction stops the flush between taking the queue and writing it, the one
  // moment when a new report can cross a batch under way.
  auto held = server::inTx(A(), [&](db::Tx& tx) -> base::Result<void> {
    flusher = std::thread([&] { server::flushPlays(A()); });
    // An empty queue shows that the flush has taken both reports. The lock is given up on each
    // turn, or the flush could never get at the queue.
    for (;;) {
      {
        std::lock_guard lk(A().playRecords->mu);
        if (A().playRecords->q.empty()) break;
      }
      std::this_thread::yield();
    }
    server::keepPlay(A(), a, false);
    // The trigger refuses a's row alone and is committed with this transaction, so it is in force
    // when the waiting flush gets its turn.
    return db::asVoid(tx.exec(fmt::format("CREATE TRIGGER plays_refused BEFORE INSERT ON plays WHEN NEW.session = {} "
                                          "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                          a->id)));
  });
  ASSERT_TRUE(held);
  // Joined out here because the flush waits for the transaction above to end; joining inside it
  // would block both for good.
  flusher.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM plays"), 0) << "one transaction: nothing of the batch stays";
  {
    std::lock_guard lk(A().playRecords->mu);
    auto& q = A().playRecords->q;
    ASSERT_EQ(q.size(), 2u) << "both queued again";
    // Putting the batch back must not overwrite what came in meanwhile: a keeps the report made 7
    // seconds later, while b, not reported again, gets its old one back.
    EXPECT_EQ(q.at(a->id).last, newer) << "the newer report stays";
    EXPECT_EQ(q.at(b->id).last, older);
  }
  exec("DROP TRIGGER plays_refused");
  server::flushPlays(A());
  int64_t last = 0;
  ASSERT_TRUE(A().db->queryRow("SELECT last FROM plays WHERE session = ?", a->id).scan(last));
  EXPECT_EQ(last, newer);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plays"), 2);
}

TEST_F(Records, PlaysOfDeletedUsersOrMediaLeaveNoRow) {
  int64_t u = user("ann"), gone = user("gone"), m = media(), lost = media();
  auto kept = session(A(), u, m);
  server::keepPlay(A(), kept, false);
  server::keepPlay(A(), session(A(), gone, m), false);
  server::keepPlay(A(), session(A(), u, lost), false);
  // Both deletions come after the reports were queued, so the flush meets plays whose user or
  // media no longer exists.
  exec("DELETE FROM users WHERE id = ?", gone);
  exec("DELETE FROM media WHERE id = ?", lost);
  server::flushPlays(A());
  // A batch is one transaction, so had the two orphans made it fail, the valid play would be
  // absent as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM plays"), 1);
  std::lock_guard lk(A().playRecords->mu);
  EXPECT_TRUE(A().playRecords->q.empty()) << "not an error: nothing is queued again";
}

TEST_F(Records, VersionLabelsOnlyWhereATitleHasSeveralCopies) {
  Film single = film("Alone");
  // The locals "one" and "two" hide the fixture's servers of the same name in this test; A() still
  // reaches the first server.
  int64_t one = media();
  place(one, single.version, single.episode);

  // Two versions of one cut: the main one's file is {"main":true}, the other's is named.
  Film two = film("Heat");
  int64_t mainFile = media(), remaster = media();
  place(mainFile, two.version, two.episode);
  int64_t v2 = exec("INSERT INTO versions (cut_id, main, name, position, created_at) VALUES (?, 0, 'Remaster', 1, 0)",
                    two.cut);
  // Same episode, other version: the title now has two copies, and that is what makes both files
  // get a label.
  place(remaster, v2, two.episode);

  // A second cut named by its overrides in the display language, its version by its name.
  Film cuts = film("Brazil");
  int64_t theatrical = media(), directors = media();
  place(theatrical, cuts.version, cuts.episode);
  auto dc = server::newCut(*A().db, cuts.title, "own", false, "Director");
  ASSERT_TRUE(dc);
  // The English name must win over both the general one here and the "Director" given to newCut.
  exec("UPDATE cuts SET overrides = ? WHERE id = ?",
       R"({"name":"General","langs":{"en":{"name":"Director's Cut"},"fr":{"name":"Version du réalisateur"}}})", dc->cut);
  // With main cleared, the version's own name joins the cut's in the label, as "Director's Cut ·
  // 4K".
  exec("UPDATE versions SET main = 0, name = '4K' WHERE id = ?", dc->version);
  place(directors, dc->version, server::cutEpisode(*A().db, dc->cut));

  auto v = server::mediaVersions(A(), {one, mainFile, remaster, theatrical, directors, 999});
  EXPECT_FALSE(v.contains(one));
  EXPECT_FALSE(v.contains(999));
  EXPECT_EQ(base::dumpJSON(base::Json(v.at(mainFile))), R"({"main":true})");
  EXPECT_EQ(base::dumpJSON(base::Json(v.at(remaster))), R"({"name":"Remaster"})");
  // The main version of the main cut has no name to show, just the main flag.
  EXPECT_EQ(v.at(theatrical), (server::SessionVersion{"", true}));
  EXPECT_EQ(v.at(directors).name, "Director's Cut · 4K");

  // An unknown id is left out of the map without an error; asked for alone, it gives an empty
  // title.
  auto t = server::mediaTitles(A(), {one, remaster, 999});
  EXPECT_EQ(t, (std::map<int64_t, std::string>{{one, "Alone"}, {remaster, "Heat"}}));
  EXPECT_EQ(server::mediaTitle(A(), 999), "");
}

TEST(OverrideName, FirstLanguageThenItsBaseThenTheGeneralName) {
  struct C {
    const char* doc;
    const char* lang;
    const char* want;
  } cases[] = {
      {R"({"name":"G","langs":{"fr":{"name":"F"}}})", "fr-CA", "F"},
      {R"({"name":"G","langs":{"pt-BR":{"name":"B"},"pt":{"name":"P"}}})", "pt-BR", "B"},
      {R"({"name":"G","langs":{"pt-BR":{"name":"B"},"pt":{"name":"P"}}})", "pt-PT", "P"},
      {R"({"name":"G","langs":{"fr":{"title":"T"}}})", "fr", "G"},
      {R"({"langs":{"fr":{"name":"F"}}})", "en", ""},
      {"not json", "en", ""},
      {"", "en", ""},
  };
  // For "pt-PT" there is no exact entry, so the base "pt" gives "P"; the sibling "pt-BR" is not
  // considered. A language entry without a name counts as absent, hence "G" for the one that holds
  // just a title. Text that is empty or not JSON gives an empty name rather than an error.
  for (const C& c : cases) EXPECT_EQ(server::overrideName(c.doc, c.lang), c.want) << c.doc << " " << c.lang;
}

}  // namespace
}  // namespace records_test
