// The title model on a real database: cuts and their rows, slots, placements and copies,
// and what the schema's triggers keep (playable, arrival, the identification target).
#include <gtest/gtest.h>

#include "http/api.h"
#include "server/library/titlerows.h"
#include "server/library/titles.h"
#include "server/titles_fixture.h"

using namespace brindel;
using libtest::Library;

namespace {

using Titles = Library;

// Each kind goes through newCut directly, not the title builder, which would give a bonus an "own"
// cut. With "tmdb" passed for all three, tmdbCut must find the new cut whatever the kind.
TEST_F(Titles, NewCutMakesItsMainVersionAndEpisodeRow) {
  struct Case {
    std::string kind;
    bool episodeRow;
  };
  for (const Case& c : {Case{"movie", true}, Case{"bonus", true}, Case{"series", false}}) {
    SCOPED_TRACE(c.kind);
    int64_t t = work(c.kind);
    // Filled in before the cut is made, because newCut is expected to carry these values onto the
    // episode row. A column that it fails to carry shows up in the query on the episode row below.
    exec("UPDATE works SET runtime = 97, air_date = '2001-02-03', year = 2001, eff_age = 12, age_any = 1, "
         "audience = 'teen' WHERE id = ?",
         t);
    auto made = server::newCut(*app.db, t, "tmdb", true, "");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(integer("SELECT COUNT(*) FROM versions WHERE cut_id = ? AND main = 1 AND name = ''", made->cut), 1);
    EXPECT_EQ(server::mainVersion(*app.db, made->cut), made->version);
    EXPECT_EQ(server::mainCut(*app.db, t), made->cut);
    EXPECT_EQ(server::tmdbCut(*app.db, t), made->cut);
    EXPECT_EQ(integer("SELECT position FROM cuts WHERE id = ?", made->cut), 0);
    int64_t ep = server::cutEpisode(*app.db, made->cut);
    // A series gets no episode row with its cut: its seasons and episodes are rows added
    // separately. cutEpisode answers 0 for it, and no row of works names the cut.
    if (!c.episodeRow) {
      EXPECT_EQ(ep, 0);
      EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE cut_id = ?", made->cut), 0);
      continue;
    }
    ASSERT_NE(ep, 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE cut_id = ?", made->cut), 1);
    // One query checks the whole row: any column that differs leaves no row, and integer then
    // gives -1 instead of the title's id. The season must be NULL, not 0, while the episode number
    // is 1.
    EXPECT_EQ(integer("SELECT parent_id FROM works WHERE id = ? AND kind = 'episode' AND season IS NULL AND episode = 1 "
                      "AND runtime = 97 AND air_date = '2001-02-03' AND year = 2001 AND eff_age = 12 AND age_any = 1 "
                      "AND audience = 'teen'",
                      ep),
              t);
    auto of = server::cutOf(*app.db, ep);
    EXPECT_EQ(of.cut, made->cut);
    EXPECT_EQ(of.title, t);
    EXPECT_EQ(server::cutOf(*app.db, t).cut, 0);  // a title has no cut of its own
  }
}

TEST_F(Titles, FurtherCutsFollowAndTheUniqueIndexesHoldOneMainAndOneTMDBCut) {
  auto film = title("movie");
  auto own = server::newCut(*app.db, film.title, "own", false, "Director's Cut");
  ASSERT_TRUE(own);
  // Positions count from 0 in the order the cuts are made, so the cut after the main one gets 1.
  EXPECT_EQ(integer("SELECT position FROM cuts WHERE id = ?", own->cut), 1);
  // The film's first cut is both its main and its TMDB cut. Each of these two calls clashes with
  // it on one point alone: the first is main but "own", the second is "tmdb" but not main.
  EXPECT_FALSE(server::newCut(*app.db, film.title, "own", true, "second main"));
  EXPECT_FALSE(server::newCut(*app.db, film.title, "tmdb", false, "second tmdb"));
  // Still the film's first cut and the Director's Cut: a refused newCut leaves no row behind.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM cuts WHERE title_id = ?", film.title), 2);

  // Not a title: a missing row and an episode row are refused.
  EXPECT_FALSE(server::newCut(*app.db, 999999, "own", true, ""));
  EXPECT_FALSE(server::newCut(*app.db, film.episode, "own", true, ""));
  // A cut's deletion takes its versions, episode rows and slots.
  int64_t f = media();
  // The slot gets a playing copy so that it can still be looked up by that file once its version
  // and episode row are gone.
  slot(own->version, server::cutEpisode(*app.db, own->cut), f);
  exec("DELETE FROM cuts WHERE id = ?", own->cut);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM versions WHERE cut_id = ?", own->cut), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE cut_id = ?", own->cut), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM slots WHERE copy = ?", f), 0);
}

TEST_F(Titles, EnsureSlotFindsOrMakesAndRefusesAnEpisodeOfAnotherCut) {
  auto film = title("movie");
  auto other = title("movie");
  auto s1 = server::ensureSlot(*app.db, film.version, film.episode);
  ASSERT_TRUE(s1);
  // The same version and episode again: the slot made by the first call must come back, not a
  // second one.
  auto s2 = server::ensureSlot(*app.db, film.version, film.episode);
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s1, *s2);

  // Both ids exist, but the episode belongs to the other film's cut. This is a refusal meant for
  // the caller, so it comes as an API error with a status and a message.
  auto refused = server::ensureSlot(*app.db, film.version, other.episode);
  ASSERT_FALSE(refused);
  auto api = http::asApiError(refused.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 400);
  EXPECT_EQ(api->msg, "an episode goes in a master of its own cut");
  // Only the slot made above: the refused call wrote nothing.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM slots"), 1);

  // A version or an episode that does not exist is the read's error, not a refusal.
  for (auto [v, e] : {std::pair<int64_t, int64_t>{999, film.episode}, {film.version, 999}}) {
    // Each pair joins one real id with 999, an id no row has here. The call must fail, but with an
    // error that asApiError does not recognise, which keeps a failed read apart from the 400
    // above.
    auto r = server::ensureSlot(*app.db, v, e);
    ASSERT_FALSE(r);
    EXPECT_FALSE(http::asApiError(r.error()));
  }
}

TEST_F(Titles, PlaceFileWritesCopiesAndCopyZeroMakesTheFileACopyByItself) {
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  int64_t a = media(), b = media();
  // Part 7 is given on purpose: with copy 0 the file heads a copy of its own, and the number is
  // not kept. It reads back below as copy a, part 1.
  ASSERT_TRUE(server::placeFile(*app.db, a, {{.slot = s, .copy = 0, .part = 7}}));
  // This file joins the copy headed by a, so the copy and part given are kept, and so is the
  // stretch from 10.0 to 20.5.
  ASSERT_TRUE(server::placeFile(*app.db, b, {{.slot = s, .copy = a, .part = 2, .from = 10.0, .to = 20.5}}));
  auto parts = server::copyParts(app, s, a);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (server::Placement{a, s, a, 1, std::nullopt, std::nullopt}));
  EXPECT_EQ(parts[1], (server::Placement{b, s, a, 2, 10.0, 20.5}));

  // Placing again replaces; an empty list takes the file out of every slot.
  ASSERT_TRUE(server::placeFile(*app.db, b, {}));
  // The empty list removes b's row only. The copy goes on with its head, which is why one part is
  // left.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ?", b), 0);
  EXPECT_EQ(server::copyParts(app, s, a).size(), 1u);
}

TEST_F(Titles, LeaveCopiesRenumbersPartsAndNamesTheCopyAfterItsNewHead) {
  // A copy of A (part 1), B (part 2), C (part 3) in one slot.
  struct Case {
    std::string name;
    int leaving;  // 0 A, 1 B, 2 C
    // The first number is an index into f below, not a file id. For "head leaves", {1, 1}, {2, 2}
    // means B is now part 1 and C part 2, and both name B as their copy.
    std::vector<std::pair<int, int>> left;  // (file, part), all with the copy named after the first
  };
  const std::vector<Case> cases = {
      {"head leaves", 0, {{1, 1}, {2, 2}}},
      {"middle leaves", 1, {{0, 1}, {2, 2}}},
      {"last leaves", 2, {{0, 1}, {1, 2}}},
  };
  // Every case gets its own film and slot, so that the counts by slot are not disturbed by the
  // cases before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto film = title("movie");
    int64_t s = slot(film.version, film.episode);
    int64_t f[3] = {media(), media(), media()};
    // The first file goes in with copy 0 and so heads the copy. The other two name it as their
    // copy, with parts 2 and 3.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(server::placeFile(*app.db, f[i], {{.slot = s, .copy = i ? f[0] : 0, .part = i + 1}}));
    ASSERT_TRUE(server::leaveCopies(*app.db, f[c.leaving], s));
    // The file expected as part 1 must also be the copy's name. When A leaves, left[0].first is 1,
    // so the copy is looked up under B; when B or C leaves, it is still found under A.
    int64_t head = f[c.left[0].first];
    auto parts = server::copyParts(app, s, head);
    ASSERT_EQ(parts.size(), c.left.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].media, f[c.left[i].first]);
      EXPECT_EQ(parts[i].part, c.left[i].second);
      EXPECT_EQ(parts[i].copy, head);
    }
    // Counted by slot and not by copy, so that a row still naming the old head would be noticed:
    // three files less the one that left.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE slot_id = ?", s), 2);
  }

  // A copy of one file that loses it disappears; a slot given leaves the file's other slots.
  auto series = title("series");
  int64_t se = season(series.title, series.cut, 1);
  int64_t e1 = episode(se, series.cut, 1, 1), e2 = episode(se, series.cut, 1, 2);
  int64_t s1 = slot(series.version, e1), s2 = slot(series.version, e2);
  int64_t both = media();
  // One file on two episodes is a copy by itself in each slot, so it can leave one without
  // touching the other.
  ASSERT_TRUE(server::placeFile(*app.db, both, {{.slot = s1}, {.slot = s2}}));
  ASSERT_TRUE(server::leaveCopies(*app.db, both, s1));
  EXPECT_TRUE(server::copyParts(app, s1, both).empty());
  EXPECT_EQ(server::copyParts(app, s2, both).size(), 1u);
  // Slot 0 stands for every slot of the file, so the placement left in s2 goes as well.
  ASSERT_TRUE(server::leaveCopies(*app.db, both, 0));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM placements WHERE media_id = ?", both), 0);
}

TEST_F(Titles, SlotsOfMediaFoldsPlacedHeadedAndPlayingSlots) {
  auto series = title("series");
  int64_t se = season(series.title, series.cut, 1);
  int64_t e[3] = {episode(se, series.cut, 1, 1), episode(se, series.cut, 1, 2), episode(se, series.cut, 1, 3)};
  int64_t a = media(), b = media(), c = media();
  // Only the third slot has a playing copy, set straight on the slot with no placement. It can be
  // found through that column alone.
  int64_t s0 = slot(series.version, e[0]), s1 = slot(series.version, e[1]), s2 = slot(series.version, e[2], c);
  ASSERT_TRUE(server::placeFile(*app.db, a, {{.slot = s0}, {.slot = s1}}));
  // This makes b the second part of a's copy in s1. It must not make b a file of s0, although a
  // heads a copy there too.
  ASSERT_TRUE(server::placeFile(*app.db, b, {{.slot = s1, .copy = a, .part = 2}}));
  // The file is passed twice, and each of its slots must still come back once. The result is
  // sorted before comparing, so the test does not depend on its order.
  auto got = server::slotsOfMedia(app, {a, a});
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int64_t>{s0, s1}));
  EXPECT_EQ(server::slotsOfMedia(app, {b}), (std::vector<int64_t>{s1}));
  EXPECT_EQ(server::slotsOfMedia(app, {c}), (std::vector<int64_t>{s2}));  // playing copy, not placed
  EXPECT_TRUE(server::slotsOfMedia(app, {}).empty());
}

TEST_F(Titles, SpanSharesSplitsTheDurationByWeight) {
  using Spans = std::vector<std::pair<double, double>>;
  struct Case {
    std::vector<double> weights;
    double duration;
    Spans want;
  };
  // Weights 30 and 60 add up to 90, so the first share of 5400 is 5400 * 30 / 90 = 1800 and the
  // second runs from there to the end. A weight of 0 does not give an empty span: 30 and 0 split
  // the time in halves, at 2700. Each span starts where the one before ends, and no weights give
  // no spans.
  const std::vector<Case> cases = {
      {{30, 60}, 5400, {{0, 1800}, {1800, 5400}}},
      {{30, 0}, 5400, {{0, 2700}, {2700, 5400}}},
      {{1, 1, 1}, 100, {{0, 100.0 / 3}, {100.0 / 3, 200.0 / 3}, {200.0 / 3, 100}}},
      {{45}, 2700, {{0, 2700}}},
      {{}, 100, {}},
  };
  for (const auto& c : cases) {
    auto got = server::spanShares(c.weights, c.duration);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Compared with a small tolerance, since thirds of 100 have no exact value as a double and
      // depend on the order of the arithmetic.
      EXPECT_DOUBLE_EQ(got[i].first, c.want[i].first);
      EXPECT_DOUBLE_EQ(got[i].second, c.want[i].second);
    }
  }
}

TEST_F(Titles, OrderMainsRefusesAnythingButTheOwnersRowsEachOnce) {
  auto film = title("movie");
  auto other = title("movie");
  int64_t c0 = film.cut;
  int64_t c1 = server::newCut(*app.db, film.title, "own", false, "b")->cut;
  int64_t c2 = server::newCut(*app.db, film.title, "own", false, "c")->cut;
  struct Case {
    std::string name;
    std::vector<int64_t> ids;
    bool done;
  };
  // The title has three cuts. The repeated list has the right length but lacks c2, so comparing
  // lengths would not be enough to refuse it.
  const std::vector<Case> refused = {
      {"repeated", {c0, c1, c1}, false},
      {"missing", {c0, c1}, false},
      {"too many", {c0, c1, c2, other.cut}, false},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Two levels of answer: the Result holds a value, as nothing failed, and that value is false,
    // as the list does not match the owner's rows.
    auto r = server::orderMains(*app.db, "cuts", "title_id", film.title, c.ids);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(server::mainCut(*app.db, film.title), c0);  // nothing written
  }

  // Another owner's id in place of one of the title's: false, and the transaction goes.
  auto tx = server::inTx(app, [&](db::Tx& t) -> base::Result<void> {
    // Right length and no repeats, so only the last id gives the list away. False alone would let
    // the transaction commit; turning it into an error makes inTx roll back whatever was written
    // for c2 and c1, and c0 is still the main cut afterwards.
    auto r = server::orderMains(t, "cuts", "title_id", film.title, {c2, c1, other.cut});
    if (!r) return std::unexpected(r.error());
    if (!*r) return base::fail("the title's cuts have changed: reload the page");
    return {};
  });
  EXPECT_FALSE(tx);
  EXPECT_EQ(server::mainCut(*app.db, film.title), c0);

  // The order of the list becomes the positions, and the first id becomes the main cut: c2 at 0,
  // c0 at 1, c1 at 2. The main mark moves from c0 to c2.
  auto ok = server::orderMains(*app.db, "cuts", "title_id", film.title, {c2, c0, c1});
  ASSERT_TRUE(ok && *ok);
  auto cuts = server::cutsOf(app, film.title);
  ASSERT_EQ(cuts.size(), 3u);
  EXPECT_EQ(cuts[0].id, c2);
  EXPECT_TRUE(cuts[0].main);
  EXPECT_EQ(cuts[1].id, c0);
  EXPECT_EQ(cuts[2].id, c1);
  EXPECT_EQ(cuts[2].position, 2);

  auto v1 = server::newCut(*app.db, other.title, "own", false, "x");  // versions follow the same rule
  // The version of the cut made just above belongs to another owner, so a list of other.cut's two
  // versions is complete without it.
  int64_t v2 = exec("INSERT INTO versions(cut_id, name, position, created_at) VALUES (?, 'restored', 1, 0)", other.cut);
  ASSERT_TRUE(v1);
  auto vok = server::orderMains(*app.db, "versions", "cut_id", other.cut, {v2, other.version});
  ASSERT_TRUE(vok && *vok);
  EXPECT_EQ(server::mainVersion(*app.db, other.cut), v2);
  // For works the Result itself is an error, unlike the false given for a list that does not
  // match.
  EXPECT_FALSE(server::orderMains(*app.db, "works", "parent_id", other.title, {other.episode}));
}

// ---- What the triggers keep ---------------------------------------------------------------

TEST_F(Titles, ACopyWithAFinishedPassMakesTheEpisodeAndItsFilmPlayable) {
  auto film = title("movie");
  // The creation time 4242 is easy to recognise: it must reappear in the playable row and as the
  // arrival of both the episode and the film.
  int64_t f = media(1, "matched", 4242);
  int64_t s = slot(film.version, film.episode);
  EXPECT_EQ(playable(film.episode), 0);
  exec("UPDATE slots SET copy = ? WHERE id = ?", f, s);
  EXPECT_EQ(playable(film.episode), 1);
  EXPECT_EQ(playable(film.title), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM playable WHERE media_id = ? AND slot_id = ? AND work_id = ? AND "
                    "created_at = 4242",
                    f, s, film.episode),
            1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM visible_works WHERE id IN (?, ?)", film.title, film.episode), 2);
  EXPECT_EQ(integer("SELECT arrived_at FROM works WHERE id = ?", film.episode), 4242);
  EXPECT_EQ(integer("SELECT arrived_at FROM works WHERE id = ?", film.title), 4242);

  // Taking the pass away takes it away; an identification lost does too.
  exec("UPDATE media SET passes_done = 0 WHERE id = ?", f);
  EXPECT_EQ(playable(film.episode), 0);
  EXPECT_EQ(playable(film.title), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM playable"), 0);
  exec("UPDATE media SET passes_done = 2 WHERE id = ?", f);
  EXPECT_EQ(playable(film.title), 1);
  exec("UPDATE media SET ident_state = 'failed' WHERE id = ?", f);
  EXPECT_EQ(playable(film.title), 0);
  exec("UPDATE media SET ident_state = 'manual' WHERE id = ?", f);
  EXPECT_EQ(playable(film.title), 1);

  // Arrival is set once: a later copy leaves it.
  int64_t g = media(1, "matched", 9999);
  exec("UPDATE slots SET copy = ? WHERE id = ?", g, s);
  EXPECT_EQ(integer("SELECT arrived_at FROM works WHERE id = ?", film.title), 4242);
  EXPECT_EQ(drifted(), 0);
}

TEST_F(Titles, PlayableFollowsSlotsFilesAndTheTreeOfWorks) {
  // A series (season 1, episodes 1 and 2) with a bonus title, and a second film.
  auto series = title("series");
  int64_t se = season(series.title, series.cut, 1);
  int64_t e1 = episode(se, series.cut, 1, 1), e2 = episode(se, series.cut, 1, 2);
  // The bonus is a title whose parent is the series. That link must not carry playable upwards,
  // unlike the one from an episode to its season and series.
  auto bonus = title("bonus", series.title);
  auto film = title("movie");
  // Of the three files only the first can play at once. The second lacks a finished pass, and the
  // third has three passes but no identification yet.
  int64_t ready = media(1, "matched"), unready = media(0, "matched"), unknown = media(3, "pending");

  struct Step {
    std::string name;
    std::function<void()> change;
    std::vector<std::pair<int64_t, int>> want;  // work, playable
  };
  // Filled in by the steps that insert the slots and used by later ones, hence the capture by
  // reference.
  int64_t s1 = 0, sb = 0;
  // The steps build on each other and must run in this order. When e1 is deleted, for instance,
  // the season drops to 0 only because the slot on e2 has held the unidentified file since the
  // fourth step. The wanted values name the works that a step should change or leave alone.
  const std::vector<Step> steps = {
      {"a slot inserted with an unready copy",
       [&] { s1 = exec("INSERT INTO slots(version_id, episode_id, copy) VALUES (?, ?, ?)", series.version, e1, unready); },
       {{e1, 0}, {se, 0}, {series.title, 0}}},
      {"its file gets a pass", [&] { exec("UPDATE media SET passes_done = 1 WHERE id = ?", unready); },
       {{e1, 1}, {se, 1}, {series.title, 1}}},
      {"the slot moves to another episode", [&] { exec("UPDATE slots SET episode_id = ? WHERE id = ?", e2, s1); },
       {{e1, 0}, {e2, 1}, {se, 1}, {series.title, 1}}},
      {"a file not identified plays nothing", [&] { exec("UPDATE slots SET copy = ? WHERE id = ?", unknown, s1); },
       {{e2, 0}, {se, 0}, {series.title, 0}}},
      {"the bonus plays, not its owner",
       [&] { sb = exec("INSERT INTO slots(version_id, episode_id, copy) VALUES (?, ?, ?)", bonus.version, bonus.episode, ready); },
       {{bonus.episode, 1}, {bonus.title, 1}, {series.title, 0}}},
      {"the bonus's episode row moves under the season",
       [&] { exec("UPDATE works SET parent_id = ? WHERE id = ?", se, bonus.episode); },
       {{bonus.title, 0}, {se, 1}, {series.title, 1}}},
      {"the bonus title becomes a film of its own",
       [&] {
         // The episode row goes back under its title first, which takes playable from the season
         // and the series. The title then leaves the series and plays as a film through the same
         // slot.
         exec("UPDATE works SET parent_id = ? WHERE id = ?", bonus.title, bonus.episode);
         exec("UPDATE works SET parent_id = NULL, kind = 'movie' WHERE id = ?", bonus.title);
       },
       {{bonus.title, 1}, {se, 0}, {series.title, 0}}},
      {"the slot is deleted", [&] { exec("DELETE FROM slots WHERE id = ?", sb); }, {{bonus.title, 0}, {bonus.episode, 0}}},
      {"a playing episode row is deleted",
       [&] {
         // The row is made to play just before it is deleted, so that the deletion has something
         // to take away from the season and the series.
         exec("INSERT INTO slots(version_id, episode_id, copy) VALUES (?, ?, ?)", series.version, e1, ready);
         exec("DELETE FROM works WHERE id = ?", e1);
       },
       {{se, 0}, {series.title, 0}}},
      {"the playing copy's file is deleted",
       [&] {
         exec("INSERT INTO slots(version_id, episode_id, copy) VALUES (?, ?, ?)", film.version, film.episode, ready);
         exec("DELETE FROM media WHERE id = ?", ready);
       },
       {{film.title, 0}, {film.episode, 0}}},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    for (auto [w, want] : st.want) EXPECT_EQ(playable(w), want) << "work " << w;
    // Checked after every step and over all works, so a stale value on a work the step does not
    // list is caught too.
    EXPECT_EQ(drifted(), 0);
  }
}

TEST_F(Titles, TheIdentificationTargetIsACutAndVersionOfTheSeriesItself) {
  const std::string refusal = "works.ident_cut, ident_version: not a cut or a master of this title";
  auto series = title("series");
  auto other = title("series");
  auto own = server::newCut(*app.db, series.title, "own", false, "regrouped");
  ASSERT_TRUE(own);

  struct Case {
    std::string name, sql;
    // The values for the question marks of the statement, in order.
    std::vector<int64_t> args;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a foreign cut", "UPDATE works SET ident_cut = ? WHERE id = ?", {other.cut, series.title}, true},
      {"a foreign version", "UPDATE works SET ident_version = ? WHERE id = ?", {other.version, series.title}, true},
      {"a new row naming a cut",
       "INSERT INTO works(kind, ident_cut, created_at, updated_at) VALUES ('series', ?, 0, 0)", {other.cut}, true},
      {"its own cut and version", "UPDATE works SET ident_cut = ?, ident_version = ? WHERE id = ?",
       {own->cut, own->version, series.title}, false},
      {"back to the default", "UPDATE works SET ident_cut = 0, ident_version = 0 WHERE id = ?", {series.title}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<db::ExecResult> r;
    // exec takes its values as separate arguments, so the list is spread out by its length: one,
    // two or three.
    if (c.args.size() == 1) r = app.db->exec(c.sql, c.args[0]);
    else if (c.args.size() == 2) r = app.db->exec(c.sql, c.args[0], c.args[1]);
    else r = app.db->exec(c.sql, c.args[0], c.args[1], c.args[2]);
    EXPECT_EQ(!r, c.refused);
    if (!r) {
      // The refusal is looked for inside the message, which may carry more text around it.
      EXPECT_NE(r.error().message().find(refusal), std::string::npos) << r.error().message();
    }
  }

  // Deleting the cut named clears the target, its versions first (left unchecked meanwhile).
  exec("UPDATE works SET ident_cut = ?, ident_version = ? WHERE id = ?", own->cut, own->version, series.title);
  exec("DELETE FROM cuts WHERE id = ?", own->cut);
  // Adding the two columns checks both at once: the ids are positive, so the sum is 0 only when
  // both are cleared.
  EXPECT_EQ(integer("SELECT ident_cut + ident_version FROM works WHERE id = ?", series.title), 0);
  int64_t v = exec("INSERT INTO versions(cut_id, created_at) VALUES (?, 0)", series.cut);
  exec("UPDATE works SET ident_cut = ?, ident_version = ? WHERE id = ?", series.cut, v, series.title);
  // Only the version goes this time, so only that half of the target is cleared and the cut stays
  // named.
  exec("DELETE FROM versions WHERE id = ?", v);
  EXPECT_EQ(integer("SELECT ident_cut FROM works WHERE id = ?", series.title), series.cut);
  EXPECT_EQ(integer("SELECT ident_version FROM works WHERE id = ?", series.title), 0);
}

TEST_F(Titles, AChosenCopyLosesItsPinWithItsFile) {
  auto film = title("movie");
  int64_t f = media();
  int64_t s = slot(film.version, film.episode, f);
  exec("UPDATE slots SET chosen = 1 WHERE id = ?", s);
  // The slot outlives its file: its copy becomes NULL and chosen falls back to 0, so a copy set
  // later does not inherit the pin.
  exec("DELETE FROM media WHERE id = ?", f);
  EXPECT_EQ(integer("SELECT chosen FROM slots WHERE id = ?", s), 0);
  // Asked as a condition because integer gives -1 for a NULL and for a missing row alike. A result
  // of 1 shows that the slot is still there and has no copy.
  EXPECT_EQ(integer("SELECT copy IS NULL FROM slots WHERE id = ?", s), 1);
}

}  // namespace
