// The seek thumbnails of a media as pictures: which pack is usable, the tile at a time, the
// walk over the tiles of sheets, and the picture area measured on them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "frames/fixture.h"
#include "images/pictures.h"
#include "server/frames/detail/trick.h"

namespace {

using namespace brindel;
using framestest::Library;

// A w × h picture with black bars of `bar` rows at top and bottom; each picture differs by
// its colours so that tiles can be told apart.
norm::Image barred(int64_t w, int64_t h, int64_t bar, uint32_t from = 0xd04020) {
  norm::Image img = imagetest::ramp(w, h, from);
  for (int64_t y = 0; y < h; ++y)
    if (y < bar || y >= h - bar)
      for (int64_t x = 0; x < w; ++x) std::fill_n(&img.pix[size_t((y * w + x) * 4)], 3, uint8_t(0));
  return img;
}

norm::TrickMeta meta(double interval, int64_t count, std::vector<double> times = {}) {
  norm::TrickMeta m;
  m.interval = interval;
  m.count = count;
  m.times = std::move(times);
  return m;
}

TEST(Trick, TheTileAtATime) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Row {
    norm::TrickMeta m;
    double t;
    int64_t tile;
  } rows[] = {
      {meta(10, 360), 125.4, 12},
      {meta(10, 360), 4000, 359},
      {meta(10, 360), 0, 0},
      {meta(10, 360), -5, 0},
      {meta(10, 360), nan, 0},
      {meta(10, 360), inf, 0},  // no finite quotient: as below 0
      {meta(10, 360), -inf, 0},
      {meta(0, 360), 125.4, 0},  // an interval of 0: the quotient is no number in range
      {meta(0, 360), 0, 0},
      {meta(10, 0), 50, 0},
      {meta(0, 4, {0, 4.2, 9.9, 15}), 9.8995, 2},
      {meta(0, 4, {0, 4.2, 9.9, 15}), 9.8, 1},
      {meta(0, 4, {0, 4.2, 9.9, 15}), 100, 3},
      {meta(0, 3, {0, 10, 20}), 9.9995, 1},
      {meta(0, 3, {0, 10, 20}), 9.998, 0},
      {meta(0, 3, {1, 10, 20}), 0.5, 0},
      {meta(0, 3, {0, 10, 20}), nan, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(server::tileAt(r.m, r.t), r.tile) << r.t << " interval " << r.m.interval;
}

class TrickPacks : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"trick"};
  Library lib{*t.app};
  server::App& app = *t.app;
};

TEST_F(TrickPacks, TheFirstUsablePackByPassAndId) {
  const int64_t m = lib.media();
  EXPECT_FALSE(server::trickOf(app, m));
  EXPECT_EQ(server::frameCrop(app, m, 10), norm::Crop{});
  const std::string tile = imagetest::encode(imagetest::ramp(16, 9), "png");
  lib.pack(m, "a/zero.pack", {{"count", 0}, {"cols", 1}, {"w", 16}, {"h", 9}}, {tile});
  lib.pack(m, "a/narrow.pack", {{"count", 1}, {"cols", 1}, {"w", 0}, {"h", 9}}, {tile});
  const int64_t bad = lib.stem(m, "trick", "a/bad.pack");
  ASSERT_TRUE(server::setStemIdx(*app.db, bad, "{not json"));
  EXPECT_FALSE(server::trickOf(app, m)) << "no pack with a positive count, cols, w and h";
  EXPECT_EQ(server::frameCrop(app, m, 10), norm::Crop{});

  const int64_t later = lib.pack(m, "a/later.pack", {{"count", 1}, {"cols", 1}, {"w", 16}, {"h", 9}}, {tile}, 1);
  const int64_t first = lib.pack(m, "a/first.pack", {{"count", 1}, {"cols", 1}, {"w", 16}, {"h", 9}}, {tile}, 0);
  auto got = server::trickOf(app, m);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->row.id, first) << "pass 0 before pass 1, " << later;
  EXPECT_EQ(got->meta.count, 1);
}

TEST_F(TrickPacks, SheetsAreWalkedTileByTileAndOnlyWhenWanted) {
  const int64_t m = lib.media();
  // Two sheets of 2 × 2 tiles of 8 × 6 (tiles 0–3, then 4–6 of 7), the second sheet one column
  // short, so that tile 5 lies outside it; a third item is not a picture.
  norm::Image one = imagetest::ramp(16, 12, 0x102030, 0x102030), two = imagetest::ramp(8, 12, 0x405060, 0x405060);
  for (int64_t y = 0; y < 12; ++y)
    for (int64_t x = 0; x < 16; ++x) one.pix[size_t((y * 16 + x) * 4)] = uint8_t((y / 6) * 2 + x / 8);  // tile number in red
  lib.pack(m, "b/sheets.pack", {{"count", 7}, {"cols", 2}, {"rows", 2}, {"w", 8}, {"h", 6}, {"format", "png"}},
           {imagetest::encode(one, "png"), imagetest::encode(two, "png")});
  auto ts = server::trickOf(app, m);
  ASSERT_TRUE(ts);
  const server::Trick tr = server::trickFrom(ts->row, ts->meta);
  std::vector<int64_t> seen;
  std::vector<int> reds;
  const norm::Image* buffer = nullptr;
  bool oneBuffer = true;
  auto walked = server::eachTrickTile(
      app, tr, [](int64_t) { return true; },
      [&](int64_t k, const norm::Image& tile) {
        if (buffer && buffer != &tile) oneBuffer = false;
        buffer = &tile;
        seen.push_back(k);
        EXPECT_EQ(tile.W, 8);
        EXPECT_EQ(tile.H, 6);
        reds.push_back(tile.pix[0]);
      });
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2, 3, 4, 6})) << "tile 5 lies outside the narrow sheet";
  EXPECT_EQ(std::vector<int>(reds.begin(), reds.begin() + 4), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(oneBuffer);

  // Tiles of the second sheet only: the first is neither read nor delivered.
  seen.clear();
  ASSERT_TRUE(server::eachTrickTile(app, tr, [](int64_t k) { return k == 6; },
                                    [&](int64_t k, const norm::Image&) { seen.push_back(k); }));
  EXPECT_EQ(seen, (std::vector<int64_t>{6}));

  // A file that is not a pack fails before anything is delivered.
  lib.exec("UPDATE stems SET path = 'b/none.pack' WHERE id = ?", ts->row.id);
  EXPECT_FALSE(server::eachTrickTile(app, server::trickFrom(server::trickOf(app, m)->row, ts->meta),
                                     [](int64_t) { return true; }, [&](int64_t, const norm::Image&) { FAIL(); }));
}

TEST_F(TrickPacks, ThePictureAreaIsFoldedWithThePacksOwnCrop) {
  // 24 tiles 64 × 40 each with a black row at top and bottom, measured with its line of
  // margin as 2 rows (0.05), in a pack that had 0.1 cut away at top and bottom: the frame's
  // bars are 0.05 × 0.8 + 0.1 = 0.14.
  std::vector<std::string> tiles;
  for (int i = 0; i < 24; ++i) tiles.push_back(imagetest::encode(barred(64, 40, 1, 0x204080 + uint32_t(i) * 0x10203), "png"));
  const int64_t m = lib.media();
  const base::Json crop = {{"t", 0.1}, {"b", 0.1}};
  lib.pack(m, "c/barred.pack",
           {{"count", 24}, {"cols", 1}, {"w", 64}, {"h", 40}, {"interval", 10}, {"format", "webp"}, {"crop", crop}}, tiles);
  const norm::Crop c = server::frameCrop(app, m, 61.25);
  EXPECT_NEAR(c.T, 0.14, 1e-9);
  EXPECT_NEAR(c.B, 0.14, 1e-9);
  EXPECT_EQ(c.L, 0);
  EXPECT_EQ(c.R, 0);

  // Tiles without bars near t: exactly the pack's own crop.
  std::vector<std::string> clean;
  for (int i = 0; i < 24; ++i) clean.push_back(imagetest::encode(barred(64, 40, 0, 0x204080 + uint32_t(i) * 0x10203), "png"));
  const int64_t plain = lib.media();
  lib.pack(plain, "c/plain.pack",
           {{"count", 24}, {"cols", 1}, {"w", 64}, {"h", 40}, {"interval", 10}, {"format", "webp"}, {"crop", crop}}, clean);
  EXPECT_EQ(server::frameCrop(app, plain, 61.25), (norm::Crop{0.1, 0.1, 0, 0}));

  // The measurement is kept per stem and size: the pack replaced by one of another size is
  // measured again.
  const std::string file = lib.path("c/barred.pack");
  std::filesystem::copy_file(lib.path("c/plain.pack"), file, std::filesystem::copy_options::overwrite_existing);
  lib.exec("UPDATE stems SET size = ? WHERE path = 'c/barred.pack'", int64_t(std::filesystem::file_size(file)));
  EXPECT_EQ(server::frameCrop(app, m, 61.25), (norm::Crop{0.1, 0.1, 0, 0})) << "measured again under the new size";

  // Tiles that cannot be read: the pack's own crop, nothing kept.
  const int64_t gone = lib.media();
  const int64_t s = lib.pack(gone, "c/gone.pack",
                             {{"count", 24}, {"cols", 1}, {"w", 64}, {"h", 40}, {"interval", 10}, {"crop", crop}}, tiles);
  std::filesystem::remove(lib.path("c/gone.pack"));
  EXPECT_EQ(server::frameCrop(app, gone, 61.25), (norm::Crop{0.1, 0.1, 0, 0})) << s;
}

}  // namespace
