// The colour issue of each media: the tiles the job measures, the word noted from a pack's
// statistics and the stream's facts, the job "colorstats" over a pack stripped of its
// statistics, and the Maintenance page's group "colors".
#include <gtest/gtest.h>

#include "colors/fixture.h"
#include "server/library/duplicates.h"

namespace {

using namespace brindel;
using colortest::ColorFilms;
using colortest::Films;

TEST(ColorTiles, FivePercentOffEachEndOfALongPackAndSixtyAtMost) {
  struct Row {
    int64_t count;
    std::vector<int64_t> first;
    size_t n;
    int64_t last;
  } rows[] = {
      {50, {0, 1, 2, 3}, 50, 49},      // 50 − 2·2 ≤ 60: every tile
      {64, {0, 1, 2}, 60, 62},         // 64 − 2·3 = 58 ≤ 60: no margin, 60 of the 64 spread
      {100, {5, 6, 8, 9, 11}, 60, 93},  // 5 + ⌊90·i / 60⌋
      {1000, {50, 65, 80, 95}, 60, 935},  // 15 apart
      {1, {0}, 1, 0},
      {0, {}, 0, 0},
  };
  for (const Row& r : rows) {
    const auto tiles = server::colorTiles(r.count);
    ASSERT_EQ(tiles.size(), r.n) << r.count;
    if (r.n == 0) continue;
    EXPECT_EQ(std::vector<int64_t>(tiles.begin(), tiles.begin() + int64_t(r.first.size())), r.first) << r.count;
    EXPECT_EQ(tiles.back(), r.last) << r.count;
  }
}

TEST_F(ColorFilms, ThePackOfEachFilmNamesItsWord) {
  struct Row {
    const char* rel;
    std::vector<std::string> args;
    const char* word;
  } rows[] = {
      {"hdr8.mkv", Films::hdr8(), "hdr_8bit"},
      {"washed.mkv", Films::washed(), "washed"},
      {"grey.mkv", Films::grey(), "grey_blacks"},
      {"clean.mkv", Films::clean(), ""},
  };
  for (const Row& r : rows) {
    const int64_t id = filmAt(r.rel, r.args);
    const norm::TrickMeta meta = packOf(id, r.rel);
    ASSERT_TRUE(meta.colors) << r.rel;
    EXPECT_GE(meta.colors->tiles, 20) << r.rel;
    EXPECT_EQ(colorsOf(id), std::nullopt) << r.rel << ": not measured yet";
    server::noteColors(*app, id, meta.colors);
    EXPECT_EQ(colorsOf(id), r.word) << r.rel;
    server::noteColors(*app, id, std::nullopt);
    EXPECT_EQ(colorsOf(id), std::nullopt) << r.rel << ": without statistics";
  }
}

TEST_F(ColorFilms, NothingIsWrittenForAMediaWithoutAProbe) {
  const int64_t id = filmAt("clean.mkv", Films::clean());
  exec("UPDATE media SET colors = 'blown' WHERE id = ?", id);
  exec("DELETE FROM source_probes");
  server::noteColors(*app, id, norm::ColorStats{.tiles = 30});
  EXPECT_EQ(colorsOf(id), "blown");
  server::noteColors(*app, 999999, norm::ColorStats{.tiles = 30});  // no such media: nothing at all
}

TEST_F(ColorFilms, TheJobMeasuresAPackWithoutStatisticsOnce) {
  const int64_t id = filmAt("washed.mkv", Films::washed());
  norm::TrickMeta meta = packOf(id, "washed.mkv");
  ASSERT_TRUE(meta.colors);
  const norm::ColorStats made = *meta.colors;
  const int64_t stem = value("SELECT id FROM stems WHERE media_id = ? AND kind = 'trick'", id);

  // A pack without a format is left alone (made before packs named it).
  meta.colors.reset();
  meta.format.clear();
  ASSERT_TRUE(server::setStemIdx(*app->db, stem, db::jsonString(meta)));
  ASSERT_TRUE(run("colorstats", id));
  EXPECT_FALSE(storedMeta(id).colors);
  EXPECT_EQ(colorsOf(id), std::nullopt);

  // Stripped of its statistics: measured again over its tiles, stored in its header, noted.
  meta.format = "webp";
  ASSERT_TRUE(server::setStemIdx(*app->db, stem, db::jsonString(meta)));
  auto r = run("colorstats", id);
  ASSERT_TRUE(r) << r.error().message();
  const auto stored = storedMeta(id);
  ASSERT_TRUE(stored.colors);
  EXPECT_EQ(stored.colors->tiles, made.tiles);
  EXPECT_NEAR(stored.colors->top, made.top, 0.02);
  EXPECT_NEAR(stored.colors->black, made.black, 0.02);
  EXPECT_EQ(colorsOf(id), "washed");

  // With statistics present nothing is measured again.
  exec("UPDATE media SET colors = NULL WHERE id = ?", id);
  ASSERT_TRUE(run("colorstats", id));
  EXPECT_EQ(colorsOf(id), std::nullopt);

  // No pack at all: done.
  exec("DELETE FROM stems WHERE media_id = ?", id);
  EXPECT_TRUE(run("colorstats", id));
}

TEST_F(ColorFilms, ACancelledJobEndsWithItsContextsError) {
  const int64_t id = filmAt("clean.mkv", Films::clean());
  norm::TrickMeta meta = packOf(id, "clean.mkv");
  meta.colors.reset();
  ASSERT_TRUE(server::setStemIdx(*app->db, value("SELECT id FROM stems WHERE media_id = ?", id), db::jsonString(meta)));
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  server::Job j;
  j.kind = "colorstats";
  j.ref = id;
  auto r = server::jobColorStats(*app, ctx, j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), ctx.err()->message());
  EXPECT_FALSE(storedMeta(id).colors);
}

TEST_F(ColorFilms, TheMaintenanceGroupListsTheIssuesNotAccepted) {
  const int64_t washed = filmAt("a/washed.mkv", Films::washed());
  const int64_t grey = filmAt("a/grey.mkv", Films::grey());
  const int64_t clean = filmAt("a/clean.mkv", Films::clean());
  const norm::TrickMeta meta = packOf(washed, "a/washed.mkv");
  exec("UPDATE media SET colors = 'washed' WHERE id = ?", washed);
  exec("UPDATE media SET colors = 'grey_blacks' WHERE id = ?", grey);
  exec("UPDATE media SET colors = '' WHERE id = ?", clean);
  auto items = server::colorIssues(*app);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].mediaID, washed);
  EXPECT_EQ(items[0].relPath, "a/washed.mkv");
  EXPECT_EQ(items[0].detail, "washed");
  EXPECT_EQ(items[0].thumbs, meta.count);
  EXPECT_EQ(items[0].thumbsV, value("SELECT size FROM stems WHERE media_id = ? AND kind = 'trick'", washed));
  EXPECT_EQ(base::Json(items[1]).dump(),
            base::Json({{"media_id", grey}, {"rel_path", "a/grey.mkv"}, {"detail", "grey_blacks"}}).dump())
      << "a media without a pack has no thumbs";

  // Accepted: gone from the list. A fix resets both, and it returns only once measured again.
  exec("UPDATE media SET colors_ok = 1 WHERE id = ?", washed);
  ASSERT_EQ(server::colorIssues(*app).size(), 1u);
  exec("UPDATE media SET colors = NULL, colors_ok = 0 WHERE id = ?", washed);
  ASSERT_EQ(server::colorIssues(*app).size(), 1u);
  server::noteColors(*app, washed, meta.colors);
  EXPECT_EQ(server::colorIssues(*app).size(), 2u);
}

}  // namespace
