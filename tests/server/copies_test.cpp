// Which copy of a slot plays: the ranks and the tie rule, pins, the compare-and-set write,
// hand choices, the labels of what a removal would lose, and which paths may be deleted.
#include <gtest/gtest.h>

#include "console/console.h"
#include "http/events.h"
#include "server/jobs/runner.h"
#include "server/library/copies.h"
#include "server/library/hooks.h"
#include "server/titles_fixture.h"

using namespace brindel;
using libtest::Statements;

namespace {

class Copies : public libtest::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    server::installJobs(app);
    server::installTitleFiles(app);
    // The id of this row goes into source_paths for each present copy, so it must exist before the
    // first call of copy().
    source = exec("INSERT INTO sources(path, mode, created_at) VALUES ('/lib', 'watch', 0)");
  }
  void TearDown() override {
    // The sink set by capture() holds this fixture's address, so it is taken away before the base
    // teardown and before the fixture's members are destroyed.
    console::setSink(nullptr);
    Library::TearDown();
  }

  // A copy as the ranking sees it.
  struct Kind {
    int passes = 1;
    // "pending" and "failed" keep a copy from being a candidate at all, whatever its passes or
    // source.
    std::string state = "matched";
    bool present = true;  // its source file is on the disk
    // An "encoded" copy with a pass done can play without its source; a "direct" one needs the
    // source even when passes is above 0.
    std::string delivery = "encoded";
    bool damaged = false;
  };
  // Inserts one media row shaped by k and, unless slot is 0, places it there. Slot 0 gives a copy
  // that belongs to no slot. The returned media id is also the copy number, so tests can compare
  // it directly with slots.copy.
  int64_t copy(const Kind& k, int64_t slot, const std::string& rel = "") {
    int64_t m = media(k.passes, k.state);
    std::string fp = "fp" + std::to_string(files);
    // An undamaged copy gets NULL in source_damage, not an empty string.
    exec("UPDATE media SET delivery = ?, source_damage = ?, rel_path = ? WHERE id = ?", k.delivery,
         k.damaged ? std::optional<std::string>("12.5/3600") : std::nullopt, rel, m);
    // Absence of the source is expressed by leaving this row out; fp is what ties the row to the
    // copy.
    if (k.present)
      exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)", source,
           "/lib/" + fp + ".mkv", fp);
    if (slot) exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", m, slot, m);
    return m;
  }
  // Gives nullopt when slots.copy is NULL, which is how a slot that plays nothing is stored.
  std::optional<int64_t> playing(int64_t slot) {
    std::optional<int64_t> c;
    (void)app.db->queryRow("SELECT copy FROM slots WHERE id = ?", slot).scan(c);
    return c;
  }
  int64_t chosen(int64_t slot) { return integer("SELECT chosen FROM slots WHERE id = ?", slot); }
  void capture() {
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(logMu);
      lines.push_back(r.level + " " + r.system + " " + r.msg);
    });
    std::lock_guard lk(logMu);
    lines.clear();  // the records logged before any sink was set
  }
  // Returns matching lines as copies made under the lock, so a test can inspect them while the
  // sink goes on appending.
  std::vector<std::string> logged(std::string_view text) {
    std::lock_guard lk(logMu);
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

  int64_t source = 0;
  std::mutex logMu;
  std::vector<std::string> lines;
};

TEST_F(Copies, TheGreatestRankPlaysAndATieKeepsTheCopyPlaying) {
  enum Who { None, A, B };
  // One row of the table: two copies, the slot's state beforehand and the state expected after one
  // settle. A is inserted before B, so A has the lower id, and the tie cases depend on that.
  struct Case {
    const char* name;
    Kind a, b;
    Who playing;   // the slot's copy before settling
    bool pinned;   // the administrator pinned it
    Who want;      // the copy after settling
    bool pinAfter;
  };
  const Kind encodedGone{.passes = 1, .present = false};
  const Kind rawHere{.passes = 0, .present = true};
  // The defaults give a copy with a pass done and a whole source present; two of these tie on
  // every rank.
  const Kind ok{};
  const Kind damaged{.damaged = true};
  const Case cases[] = {
      {"a pass done ranks before a present source", encodedGone, rawHere, None, false, A, false},
      {"the same, whatever plays now", rawHere, encodedGone, A, false, B, false},
      {"a damaged source ranks below a whole one", damaged, ok, A, false, B, false},
      {"a tie keeps the copy playing, the higher id", ok, ok, B, false, B, false},
      {"a tie with nothing playing takes the lower id", ok, ok, None, false, A, false},
      {"a pinned copy keeps its place against a better one", ok, rawHere, B, true, B, true},
      {"a pinned copy that cannot serve loses place and pin", ok, {.passes = 0, .present = false}, B, true, A, false},
      {"an unidentified head never plays", {.state = "pending"}, rawHere, A, false, B, false},
      {"a failed identification neither", {.state = "failed"}, {.state = "failed"}, A, false, None, false},
      {"direct with passes and no source cannot serve", {.present = false, .delivery = "direct"}, rawHere, None, false, B,
       false},
      {"encoded with a pass and no source can", {.present = false}, {.state = "pending"}, None, false, A, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh title and slot for each case keeps the copies of earlier cases out of the choice.
    auto film = title("movie");
    int64_t s = slot(film.version, film.episode);
    int64_t a = copy(c.a, s), b = copy(c.b, s);
    auto id = [&](Who w) -> std::optional<int64_t> {
      if (w == None) return std::nullopt;
      return w == A ? a : b;
    };
    // Writes the starting state directly, so a case can begin from a slot that settling would not
    // have left that way, such as a failed copy playing.
    if (c.playing != None) exec("UPDATE slots SET copy = ?, chosen = ? WHERE id = ?", *id(c.playing), c.pinned, s);
    auto moved = server::settleSlots(app, {s}, {});
    EXPECT_EQ(playing(s), id(c.want));
    EXPECT_EQ(chosen(s), c.pinAfter ? 1 : 0);
    // The copies that started or stopped playing, and only those.
    std::vector<int64_t> want;
    if (c.playing != c.want) {
      if (c.playing != None) want.push_back(*id(c.playing));
      if (c.want != None) want.push_back(*id(c.want));
    }
    // Order matters here: the copy that stopped comes first, then the one that started. In the
    // damaged case A plays and B wins, so the result is {a, b}; from nothing to A it is {a}.
    EXPECT_EQ(moved, want);
    EXPECT_TRUE(server::settleSlots(app, {s}, {}).empty()) << "a second settle changes nothing";
    EXPECT_EQ(drifted(), 0);
  }
}

TEST_F(Copies, TheQualityRankingDecidesOnlyBetweenTwoCandidatesAndAfterTheFirstRanks) {
  std::vector<std::vector<int64_t>> asked;
  std::vector<int64_t> titles;
  // Replaces the quality measurement with a fake that records its calls. It captures this test's
  // local vectors by reference, so it must not be called after the test body ends.
  server::copiesOf(app).seams.copyRank = [&](server::App&, int64_t title, server::WantsCache& cache,
                                            const std::vector<int64_t>& ids) {
    titles.push_back(title);
    cache.try_emplace(title, 1);
    asked.push_back(ids);
    // The later file is the better release.
    std::vector<std::vector<int64_t>> out;
    // One rank key per id, in the order asked: three ids give {0}, {1}, {2}, so the last id has
    // the greatest quality.
    for (size_t i = 0; i < ids.size(); ++i) out.push_back({static_cast<int64_t>(i)});
    return out;
  };
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  int64_t a = copy({}, s);
  server::settleSlots(app, {s}, {});
  EXPECT_EQ(playing(s), a);
  EXPECT_TRUE(asked.empty()) << "one candidate is never measured";

  int64_t b = copy({}, s);
  int64_t c = copy({.passes = 0}, s);  // not ready: loses before measuring matters
  server::settleSlots(app, {s}, {});
  // The fake rates c highest with {2}, but c has no pass done and loses on an earlier rank.
  // Between a and b, which tie there, {1} beats {0}, so b takes over although a was playing.
  EXPECT_EQ(playing(s), b);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::vector<int64_t>{a, b, c}));
  EXPECT_EQ(titles, std::vector<int64_t>{film.title});
}

TEST_F(Copies, ASettleDoesNotOverwriteASlotAnotherWriterChangedMeanwhile) {
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  int64_t a = copy({}, s);
  int64_t other = copy({}, 0);
  Statements st(*this);
  bool done = false;
  // The hook sees the SQL text that the settle runs, which lets the test slip a write in between
  // its read and its update. It depends on the wording of the candidate query; the check of done
  // below fails if that text no longer appears.
  st.also = [&](std::string_view sql) {
    if (done || sql.find("m.ident_state IN") == std::string_view::npos) return;
    done = true;  // after the slot was read and its candidates chosen, a hand choice lands
    (void)app.db->exec("UPDATE slots SET copy = ?, chosen = 1 WHERE id = ?", other, s);
  };
  // Without the other write, a would start playing and be returned. The slot no longer holds what
  // was read, so nothing is written and no move is reported.
  EXPECT_TRUE(server::settleSlots(app, {s}, {}).empty());
  EXPECT_TRUE(done);
  EXPECT_EQ(playing(s), other);
  EXPECT_EQ(chosen(s), 1);
  (void)a;
}

TEST_F(Copies, TheLogTellsOfANewPlayingCopyAndOfASlotLeftWithNone) {
  capture();
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  int64_t a = copy({.passes = 0}, s, "Films/Old.mkv");
  server::settleSlots(app, {s}, {});
  // The backslash here and the slash in the other path check that the log shows the last path
  // element with either separator.
  int64_t b = copy({}, s, "Films\\New.mkv");
  server::settleSlots(app, {s}, {});
  ASSERT_EQ(playing(s), b);
  auto over = logged("plays now, over");
  // Exactly one line: the first settle, where Old.mkv started with nothing before it, does not log
  // an "over" message.
  ASSERT_EQ(over.size(), 1u);
  EXPECT_NE(over[0].find("info catalog "), std::string::npos) << over[0];
  EXPECT_NE(over[0].find(": New.mkv plays now, over Old.mkv"), std::string::npos) << over[0];

  // Left out (being removed), the copy goes without a warning; otherwise the slot's loss is told.
  exec("UPDATE media SET ident_state = 'failed' WHERE id = ?", a);
  // The third argument keeps b out of the candidates, and a has failed, so the slot ends empty.
  // The result is empty too: a copy left out is not reported as moved.
  EXPECT_EQ(server::settleSlots(app, {s}, {b}), std::vector<int64_t>{});
  EXPECT_EQ(playing(s), std::nullopt);
  EXPECT_TRUE(logged("no copy left").empty());

  exec("UPDATE media SET ident_state = 'matched' WHERE id = ?", a);
  server::settleSlots(app, {s}, {});
  ASSERT_EQ(playing(s), b);
  exec("DELETE FROM source_paths");
  // With no source rows and no passes, neither copy can serve. This time b is not left out, so it
  // is returned and the loss is logged as a warning.
  exec("UPDATE media SET passes_done = 0");
  EXPECT_EQ(server::settleSlots(app, {s}, {}), std::vector<int64_t>{b});
  auto gone = logged("no copy left that can play");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_NE(gone[0].find("warn catalog "), std::string::npos) << gone[0];
  EXPECT_NE(gone[0].find("(New.mkv cannot)"), std::string::npos) << gone[0];
}

TEST_F(Copies, AHandChoicePinsAndCopyZeroGivesTheChoiceBack) {
  app.events = std::make_shared<http::Hub>();
  auto q = app.events->subscribe();
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  int64_t a = copy({}, s), b = copy({.passes = 0}, s);
  server::settleSlots(app, {s}, {});
  ASSERT_EQ(playing(s), a);

  // b ranks below a, having no pass done, so only the pin can make it play. The slot is listed
  // twice to check that a duplicate does not send a second event.
  ASSERT_TRUE(server::chooseFor(app, {{.copy = b, .slots = {s, s}}}));
  EXPECT_EQ(playing(s), b);
  EXPECT_EQ(chosen(s), 1);
  // Nothing is taken from the queue, so this counts everything published since the subscription,
  // the first settle included.
  EXPECT_EQ(q->size(), 1u) << "the pinned copy is told once";

  ASSERT_TRUE(server::chooseFor(app, {{.copy = 0, .slots = {s}}}));
  EXPECT_EQ(playing(s), a) << "the ranking chooses again";
  EXPECT_EQ(chosen(s), 0);

  ASSERT_TRUE(server::chooseFor(app, {{.copy = 0, .slots = {s}}}));
  EXPECT_EQ(playing(s), a) << "still the best: kept";

  // A pin of a copy that cannot serve is undone at once.
  exec("UPDATE media SET ident_state = 'pending' WHERE id = ?", b);
  // The call still returns true: the pin is accepted, then the settling drops it because b cannot
  // serve, and a plays again unpinned.
  ASSERT_TRUE(server::chooseFor(app, {{.copy = b, .slots = {s}}}));
  EXPECT_EQ(playing(s), a);
  EXPECT_EQ(chosen(s), 0);
  EXPECT_EQ(drifted(), 0);
}

TEST_F(Copies, LostByNamesTheSlotsThatWouldPlayNothing) {
  auto film = title("movie");
  exec("UPDATE works SET original_title = 'Heat' WHERE id = ?", film.title);
  exec("UPDATE versions SET name = 'Theatrical' WHERE id = ?", film.version);
  int64_t v2 = exec("INSERT INTO versions(cut_id, name, position, created_at) VALUES (?, '', 1, 0)", film.cut);
  // Two versions share one episode, so a label needs the version's name to tell the slots apart.
  int64_t s1 = slot(film.version, film.episode), s2 = slot(v2, film.episode);
  int64_t a = copy({}, s1), b = copy({}, s2), spare = copy({.passes = 0}, s2);
  server::settleSlots(app, {s1, s2}, {});
  ASSERT_EQ(playing(s2), b);

  // s1 has no copy besides a. The label is the title followed by the version's name.
  EXPECT_EQ(server::lostBy(app, {a}), std::vector<std::string>{"Heat — Theatrical"});
  EXPECT_TRUE(server::lostBy(app, {b}).empty()) << "the spare copy can play";
  // Removing b alone leaves spare, which has its source; only both together empty s2. Copies given
  // in one call are therefore judged as a set, not one by one.
  EXPECT_EQ(server::lostBy(app, {b, spare}), std::vector<std::string>{"Heat"}) << "a version without a name";
  EXPECT_EQ(server::lostBy(app, {a, b, spare}), (std::vector<std::string>{"Heat — Theatrical", "Heat"}));

  // A single slot for the episode: the label alone.
  auto other = title("movie");
  exec("UPDATE works SET original_title = 'Ran' WHERE id = ?", other.title);
  exec("UPDATE versions SET name = 'Restored' WHERE id = ?", other.version);
  int64_t s3 = slot(other.version, other.episode);
  int64_t c = copy({}, s3);
  server::settleSlots(app, {s3}, {});
  // "Restored" is left out although the version has that name, since the episode has just one
  // slot.
  EXPECT_EQ(server::lostBy(app, {c}), std::vector<std::string>{"Ran"});

  // A slot that plays nothing now is never reported.
  auto idle = title("movie");
  int64_t s4 = slot(idle.version, idle.episode);
  int64_t d = copy({.state = "pending"}, s4);
  // d is pending and the slot was never settled, so slots.copy is still empty and removing d takes
  // nothing away.
  EXPECT_TRUE(server::lostBy(app, {d}).empty());
}

// Paths are compared element by element after "." and ".." are resolved, not as text prefixes.
// "/srv/films/../../etc/passwd" becomes "/etc/passwd", outside each root, while
// "/srv/films/Heat/../Ran.mkv" becomes "/srv/films/Ran.mkv" and stays inside.
TEST(MayDelete, OnlyWhatLiesStrictlyInsideARoot) {
  const std::vector<std::string> roots{"/srv/films", "/mnt/tv"};
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/srv/films", false},                 // a root itself
      {"/srv/films/Heat.mkv", true},         // inside it
      {"/srv/films/1995/Heat/Heat.mkv", true},
      {"/srv/filmsold/Heat.mkv", false},     // a sibling that only begins with the root's name
      {"/srv/films2", false},
      {"/mnt/tv/Show/S01E01.mkv", true},
      {"/elsewhere/Heat.mkv", false},
      {"", false},
      {"srv/films/Heat.mkv", false},           // relative: inside nothing
      {"/srv/films/../../etc/passwd", false},  // ".." leads out
      {"/srv/films/Heat/..", false},           // ".." leads back to the root
      {"/srv/films/./", false},
      {"/srv/films/", false},
      {"/srv//films/Heat.mkv", true},          // an empty element is no element
      {"/srv/films/Heat/../Ran.mkv", true},
      {"/mnt/tv/Show", true},                  // a folder inside a root (a file's folder)
      {"/mnt/tv/Show/", true},
  };
  for (auto& c : cases) EXPECT_EQ(server::mayDelete(c.path, roots), c.want) << c.path;
  // With no roots there is nothing to be inside of, so the answer is no.
  EXPECT_FALSE(server::mayDelete("/srv/films/Heat.mkv", {}));
  // Roots as stored may end in a separator or hold ".": they are read the same way; a root
  // inside another is a source folder itself all the same.
  EXPECT_TRUE(server::mayDelete("/srv/films/Heat.mkv", {"/srv/films/"}));
  EXPECT_TRUE(server::mayDelete("/srv/films/Heat.mkv", {"/srv/./films"}));
  // The path lies inside "/srv/films" but equals the second root once its trailing separator is
  // ignored. Being a root outweighs being inside another; the next check shows that a file below
  // it may still go.
  EXPECT_FALSE(server::mayDelete("/srv/films/tv", {"/srv/films", "/srv/films/tv/"}));
  EXPECT_TRUE(server::mayDelete("/srv/films/tv/x.mkv", {"/srv/films", "/srv/films/tv/"}));
  // The filesystem root works as a root with no elements: anything below it is inside, but "/"
  // itself is not.
  EXPECT_TRUE(server::mayDelete("/x.mkv", {"/"}));
  EXPECT_FALSE(server::mayDelete("/", {"/"}));
}

}  // namespace
