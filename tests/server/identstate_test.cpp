// Identification reasons and states: the reasons' codes and texts, what they still are
// underneath, the guarded state writes and their triggers, the hand-back to automatic
// identification, the migrations that set old rows right, and the code a failed job keeps.
#include "server/ident/identstate.h"

#include <gtest/gtest.h>

#include <thread>

#include "meta/tmdb.h"
#include "server/jobs/model.h"
#include "server/jobs/runner.h"
#include "server/library/mediaident.h"
#include "support/eventually.h"
#include "support/tempapp.h"
#include "titles_fixture.h"

namespace identtest {

using namespace brindel;
using server::identState::failed;
using server::identState::manual;
using server::identState::matched;
using server::identState::pending;

// The sentinel each error wraps is checked apart from its code and text. Reasons about the name,
// title or cut are errNoMatch, while noEpisode and notInNumbering are meta::errNotFound, so a
// caller testing with is() tells the two kinds apart without parsing the code.
TEST(IdentReasons, CodesTextsAndWhatTheyWrap) {
  struct Case {
    base::Error err;
    std::string code, text;
    // Points at the shared error object its accessor returns by reference, so the table holds no
    // copy of it.
    const base::Error* wraps;
  } cases[] = {
      {server::noTitle(), "no_title", "its name does not say what it is", &server::errNoMatch()},
      {server::noMovie("Le \"Mans\""), "no_movie", R"(no TMDB movie is called "Le \"Mans\"")", &server::errNoMatch()},
      {server::noSeries("Dark"), "no_series", R"(no TMDB series is called "Dark")", &server::errNoMatch()},
      {server::notThisTitle(), "not_this_title", "taken out of this title by hand", &server::errNoMatch()},
      {server::noNumber(), "no_number", "no episode number in its name", &server::errNoMatch()},
      {server::notInCut(1, 7), "not_in_cut:1:7", "S01E07: its cut has no such episode", &server::errNoMatch()},
      {server::noEpisode(2, 13), "no_episode:2:13", "S02E13: TMDB lists no episode 13 in season 2 of this show",
       &meta::errNotFound()},
      {server::noAbsolute(120, "Absolute"), "no_absolute:120", "episode 120: beyond the episodes of Absolute",
       &server::errNoMatch()},
      {server::noAbsolute(120, ""), "no_absolute:120", "episode 120: beyond the episodes TMDB lists",
       &server::errNoMatch()},
      {server::notInNumbering(2, 11, "DVD"), "not_in_numbering:2:11",
       "S02E11 is not in the numbering of the show's file names (DVD)", &meta::errNotFound()},
  };
  // Codes carry the bare numbers and texts pad them: notInCut(1, 7) gives "not_in_cut:1:7" but
  // "S01E07". For noAbsolute the name "Absolute" or "" changes only the text, and both rows keep
  // the code "no_absolute:120".
  for (const auto& c : cases) {
    EXPECT_EQ(server::reasonCode(c.err), c.code);
    EXPECT_EQ(c.err.message(), c.text) << c.code;
    EXPECT_TRUE(c.err.is(*c.wraps)) << c.code;
  }
  // A reason wrapped again keeps its code; an error without one gives its message.
  EXPECT_EQ(server::reasonCode(base::Error::wrap("identify", server::notInCut(3, 4))), "not_in_cut:3:4");
  // errFinal is a wrapper too, so marking a reason as final must not hide its code.
  EXPECT_EQ(server::reasonCode(server::errFinal(server::noTitle())), "no_title");
  EXPECT_EQ(server::reasonCode(base::Error("database is locked")), "database is locked");
  // The text comes before the code in reason(): "t" is the message and "bare" the code. Swapping
  // two plain strings would still compile.
  EXPECT_EQ(server::reasonCode(server::reason(server::errNoMatch(), "t", "bare")), "bare");
}

// notOnTMDB chooses by what the error wraps, not by its message. A not found from the season
// request means the season is missing, errNoSuchEpisode means the season is there without that
// episode, and anything else passes through.
TEST(IdentReasons, NotOnTMDBTellsASeasonFromAnEpisode) {
  auto seasonGone = base::Error::wrap("TMDB /tv/1/season/99", meta::errNotFound());
  auto noSuch = base::Error::wrap("season 2", server::errNoSuchEpisode());
  auto other = base::Error("TMDB /tv/1/season/2: HTTP 500");

  auto s = server::notOnTMDB(seasonGone, 99, 3);
  EXPECT_EQ(server::reasonCode(s), "no_season:99:3");
  EXPECT_EQ(s.message(), "S99E03: TMDB has no season 99 of this show");
  EXPECT_TRUE(s.is(meta::errNotFound()));  // final: it wraps TMDB's not found

  // The result must match errNotFound, as noEpisode does in the table above, although the error
  // passed in was built on errNoSuchEpisode.
  auto e = server::notOnTMDB(noSuch, 2, 30);
  EXPECT_EQ(server::reasonCode(e), "no_episode:2:30");
  EXPECT_TRUE(e.is(meta::errNotFound()));

  // An HTTP 500 says nothing about whether the episode exists, so it gets no reason code, and
  // reasonCode falls back to the message.
  auto o = server::notOnTMDB(other, 2, 3);
  EXPECT_EQ(o.message(), other.message());
  EXPECT_EQ(server::reasonCode(o), other.message());
}

class IdentStates : public libtest::Library {
 protected:
  // The error is optional so that NULL, meaning no error, stays distinct from an empty text.
  struct Row {
    std::string state;
    std::optional<std::string> error;
  };
  // A failed read is recorded as a test failure but does not stop the test; the caller still gets
  // a Row to compare.
  Row row(int64_t m) {
    Row r;
    EXPECT_TRUE(app.db->queryRow("SELECT ident_state, ident_error FROM media WHERE id = ?", m).scan(r.state, r.error));
    return r;
  }
  // A file in the state with the error, placed on a film's slot when asked.
  int64_t file(std::string_view state, std::optional<std::string> error = std::nullopt, bool placed = false) {
    // The state goes in with the insert and the error in a second statement. The triggers check
    // that update as well, so an error can be given only with a state that may carry one.
    int64_t m = media(1, std::string(state));
    if (error) exec("UPDATE media SET ident_error = ? WHERE id = ?", *error, m);
    if (placed) {
      auto film = title("movie");
      int64_t s = slot(film.version, film.episode);
      // The file's own id doubles as the copy number, which keeps it different for each file.
      exec("INSERT INTO placements(media_id, slot_id, copy) VALUES (?, ?, ?)", m, s, m);
    }
    return m;
  }
  // Returns how many rows changed. A refused write gives -1, which no expected count equals, so it
  // cannot pass for a write that matched nothing.
  int64_t set(int64_t m, std::string_view state, std::string_view code, server::States from) {
    auto n = server::setIdent(*app.db, {m}, state, code, from);
    EXPECT_TRUE(n) << n.error().message();
    return n.value_or(-1);
  }
};

TEST_F(IdentStates, WritesFollowTheAllowedStates) {
  struct Case {
    std::string from;
    std::optional<std::string> error;
    std::string to, code;
    // The states a row may be in for the write to touch it. A row in another state is skipped
    // without an error: the call succeeds and counts 0.
    server::States allowed;
    int64_t changed;
    Row after;
  } cases[] = {
      // Automatic identification leaves a manual file alone.
      {"manual", std::nullopt, "matched", "", server::kFromAuto, 0, {"manual", std::nullopt}},
      {"manual", std::nullopt, "failed", "no_title", server::kFromAuto, 0, {"manual", std::nullopt}},
      {"failed", "no_title", "matched", "", server::kFromAuto, 1, {"matched", std::nullopt}},
      {"pending", std::nullopt, "failed", "no_movie", server::kFromAuto, 1, {"failed", "no_movie"}},
      // A missing key fails only files not identified.
      {"matched", std::nullopt, "failed", "no_tmdb_key", server::kFromNoKey, 0, {"matched", std::nullopt}},
      {"failed", "no_title", "failed", "no_tmdb_key", server::kFromNoKey, 1, {"failed", "no_tmdb_key"}},
      // Pending keeps the last failure's code; a hand action moves any state.
      {"failed", "no_number", "pending", "", server::kFromAny, 1, {"pending", "no_number"}},
      {"failed", "no_number", "manual", "", server::kFromAny, 1, {"manual", std::nullopt}},
      {"manual", std::nullopt, "failed", "detached", server::kFromAny, 1, {"failed", "detached"}},
  };
  // Each case gets a fresh file, so no result depends on an earlier row. An empty code does two
  // things depending on the target: failed with "no_title" going to matched ends with NULL, while
  // failed with "no_number" going to pending keeps "no_number".
  for (const auto& c : cases) {
    int64_t m = file(c.from, c.error);
    EXPECT_EQ(set(m, c.to, c.code, c.allowed), c.changed) << c.from << " → " << c.to;
    auto r = row(m);
    EXPECT_EQ(r.state, c.after.state) << c.from << " → " << c.to;
    EXPECT_EQ(r.error, c.after.error) << c.from << " → " << c.to;
  }

  // The condition's own arguments follow the statement's.
  int64_t a = file("pending"), b = file("pending");
  // With ids 10 and 11 the condition reads id > 10 AND id <= 11 and picks only the second file.
  // Were the two arguments bound in the wrong places, the count or the rows checked below would
  // differ.
  auto n = server::setIdentWhere(*app.db, "id > ? AND id <= ?", failed, "no_title", server::kFromAuto, a, b);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(row(a).state, "pending");
  EXPECT_EQ(row(b).error, "no_title");
}

// The rule is tried through setIdent and through plain SQL, so it is shown to hold in the database
// itself, whichever code does the writing.
TEST_F(IdentStates, TriggersRefuseAStateOutsideTheFourAndAnErrorOnAnIdentifiedFile) {
  const std::string refusal = "media.ident_state: not a state, or an error on a file identified";
  int64_t m = file("pending");
  auto bad = server::setIdent(*app.db, {m}, "identified", "", server::kFromAny);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find(refusal), std::string::npos) << bad.error().message();
  EXPECT_EQ(row(m).state, "pending");

  // The first statement pairs a valid state with a forbidden error. The second leaves the error
  // NULL, so only the unknown state can cause the refusal.
  for (const char* sql : {"UPDATE media SET ident_state = 'matched', ident_error = 'no_title' WHERE id = ?",
                          "UPDATE media SET ident_state = 'lost' WHERE id = ?"}) {
    auto r = app.db->exec(sql, m);
    ASSERT_FALSE(r) << sql;
    EXPECT_NE(r.error().message().find(refusal), std::string::npos) << r.error().message();
  }
  // The source file row goes in first, so that a missing parent cannot be why the insert below
  // fails. The insert is tested by itself because an update trigger does not fire on it.
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('x', 1, 0)");
  auto ins = app.db->exec("INSERT INTO media(fp, ident_state, ident_error, created_at, updated_at) "
                          "VALUES ('x', 'manual', 'detached', 0, 0)");
  ASSERT_FALSE(ins);
  EXPECT_NE(ins.error().message().find(refusal), std::string::npos);

  // Allowed lists name only the four states.
  EXPECT_FALSE(server::setIdentWhere(*app.db, "1", pending, "", std::array<std::string_view, 1>{"x') OR ('1"}));
}

TEST_F(IdentStates, IdentAgainHandsFilesBackByWhetherTheyArePlaced) {
  int64_t placedMatched = file("matched", std::nullopt, true);
  int64_t placedManual = file("manual", std::nullopt, true);
  int64_t unplacedFailed = file("failed", "no_series");
  int64_t unplacedManual = file("manual");
  int64_t untouched = file("failed", "no_title");

  // One call takes all four files, so the choice between matched and pending must be made per
  // file: a placed one becomes matched, an unplaced one pending, whatever state it had.
  auto r = server::identAgain(*app.db, {placedMatched, placedManual, unplacedFailed, unplacedManual});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(row(placedMatched).state, "matched");
  EXPECT_EQ(row(placedManual).state, "matched");
  EXPECT_EQ(row(unplacedFailed).state, "pending");
  EXPECT_EQ(row(unplacedFailed).error, "no_series");
  EXPECT_EQ(row(unplacedManual).state, "pending");
  EXPECT_EQ(row(untouched).state, "failed");
  // Handing a file back changes its state only; the placement made by hand stays.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ?", placedManual), 1);
}

// Rows written before the state rules: the migrations set them right on the way up.
TEST(IdentMigrations, OldRowsAreSetRight) {
  // Declared outside the blocks so that the same database file lasts through all three openings.
  dbtest::TempDir dir;
  const std::string path = dir.file("brindel.db");
  {
    // Stopping at 111 lets the test write rows that the later triggers refuse, such as the state
    // 'identified' or a matched file with an error.
    dbtest::FileSet upTo(111);
    auto d = dbtest::mustOpen(path, {.migrations = upTo.fs.get()});
    ASSERT_TRUE(d);
    // ASSERT_TRUE here returns from the lambda only, so after a failed statement the test records
    // it and carries on.
    auto run = [&](const std::string& sql) { ASSERT_TRUE(d->exec(sql)) << sql; };
    // Work 7 exists for the code 'not_this_series:7' to refer to; no work 99 is made.
    run("INSERT INTO works(id, kind, created_at, updated_at) VALUES (7, 'series', 0, 0)");
    for (int i = 1; i <= 6; ++i)
      run("INSERT INTO source_files(fp, size, first_seen) VALUES ('f" + std::to_string(i) + "', 1, 0)");
    auto media = [&](int i, const char* state, const char* error) {
      // The error is pasted in as an SQL literal, so callers pass either NULL or a text with its
      // own quotes.
      run(fmt::format("INSERT INTO media(id, fp, ident_state, ident_error, created_at, updated_at) "
                      "VALUES ({0}, 'f{0}', '{1}', {2}, 0, 0)",
                      i, state, error));
    };
    media(1, "failed", "'not_this_series:7'");
    media(2, "failed", "'not_this_series:99'");  // its title is gone
    media(3, "identified", "NULL");
    media(4, "matched", "'no_title'");
    media(5, "failed", "'TMDB key not configured: manual matching available'");
    media(6, "pending", "'no_number'");
    ASSERT_TRUE(d->close());
  }
  {
    // The second stop leaves file 6 on a slot before the remaining migrations run at the last
    // opening, where it must come out matched with its old 'no_number' cleared.
    dbtest::FileSet upTo(173);
    auto d = dbtest::mustOpen(path, {.migrations = upTo.fs.get()});
    ASSERT_TRUE(d);
    // A pending file already on a slot, by the model's own rows.
    auto film = d->exec("INSERT INTO works(kind, created_at, updated_at) VALUES ('movie', 0, 0)");
    ASSERT_TRUE(film);
    auto cut = server::newCut(*d, film->lastInsertId, "tmdb", true, "");
    ASSERT_TRUE(cut) << cut.error().message();
    auto s = server::ensureSlot(*d, cut->version, server::cutEpisode(*d, cut->cut));
    ASSERT_TRUE(s);
    ASSERT_TRUE(d->exec("INSERT INTO placements(media_id, slot_id, copy) VALUES (6, ?, 6)", *s));
    ASSERT_TRUE(d->close());
  }
  auto d = dbtest::mustOpen(path);
  ASSERT_TRUE(d);
  struct Want {
    int id;
    std::string state;
    std::optional<std::string> error;
    // The title a file was taken out of, moved from the old code into its own column: 7 for file
    // 1, but 0 for file 2, whose title 99 does not exist.
    int64_t notOf;
  } want[] = {
      {1, "failed", "not_this_title", 7}, {2, "failed", "not_this_title", 0}, {3, "failed", std::nullopt, 0},
      {4, "matched", std::nullopt, 0},    {5, "failed", "no_tmdb_key", 0},    {6, "matched", std::nullopt, 0},
  };
  for (const auto& w : want) {
    std::string state;
    std::optional<std::string> error;
    // Starts at -1 so that a column left unread cannot look like the 0 that stands for no title.
    int64_t notOf = -1;
    ASSERT_TRUE(d->queryRow("SELECT ident_state, ident_error, not_of FROM media WHERE id = ?", w.id)
                    .scan(state, error, notOf));
    EXPECT_EQ(state, w.state) << w.id;
    EXPECT_EQ(error, w.error) << w.id;
    EXPECT_EQ(notOf, w.notOf) << w.id;
  }
  ASSERT_TRUE(d->close());
}

// The job runner of a server keeps a failed job's reason as its code, and logs its words.
TEST(IdentReasons, AFailedJobKeepsTheReasonCode) {
  brindel::testing::TempApp temp{"identreasons", {.clock = &base::realClock()}};
  ASSERT_TRUE(temp.app);
  auto& app = *temp.app;
  dbtest::LogCapture logs;  // after New, which points the console at the journal
  // errFinal makes the first failure the last, which is why the log is expected to say "failed
  // after 1 attempts".
  server::jobs::handle(app, "identify", [](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
    return base::fail(server::errFinal(server::notInCut(1, 7)));
  });
  auto id = server::enqueueIn(*app.db, "identify", 1, "", 20);
  ASSERT_TRUE(id);
  server::jobs::start(*app.jobs);
  app.jobs->poke();
  std::optional<std::string> error;
  std::string state;
  // The job is run by the runner, not by this call, so the row is read again until it says failed.
  // The last read also leaves the error in place for the checks below.
  brindel::testsupport::eventually([&] {
    return app.db->queryRow("SELECT state, error FROM jobs WHERE id = ?", *id).scan(state, error) && state == "failed";
  });
  EXPECT_EQ(state, "failed");
  EXPECT_EQ(error, "not_in_cut:1:7");
  // The app is closed before the log is read, so that the runner is done writing to it.
  temp.close();
  auto lines = logs.matching("failed after 1 attempts");
  ASSERT_EQ(lines.size(), 1u);
  // The row holds the code for programs to test, while the log line must end in the readable text.
  EXPECT_TRUE(lines[0].ends_with(": S01E07: its cut has no such episode")) << lines[0];
}

}  // namespace identtest
