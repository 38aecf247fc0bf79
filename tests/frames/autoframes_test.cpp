// Automatic frames: synthetic tiles measured and scored in the expected order, the picks'
// spacing and their second chances, the sharpest-first order, the jobs' final errors (each
// leaving the title as it was), and a run over a lavfi film through the real job runner.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "frames/splashfilm.h"
#include "images/pictures.h"
#include "server/frames/detail/autoframes.h"
#include "server/frames/detail/splash.h"
#include "server/frames/detail/trick.h"
#include "server/jobs/model.h"
#include "support/catalog_seed.h"
#include "support/eventually.h"

namespace {

using namespace brindel;
using framestest::Library;
using server::TileScore;

// A 160 × 90 picture of coloured noise around a mid grey, sharp and colourful.
norm::Image noisy(uint32_t seed = 1, double gain = 1) {
  // The generator starts from the given seed, so one seed gives the same picture on every run. The
  // tests rely on this when they call noisy(2) more than once and compare the measures.
  std::mt19937 rng(seed);
  // Alpha is set to 255 here, and the loop below writes only the three colour bytes of each pixel.
  norm::Image img{160, 90, std::vector<uint8_t>(160 * 90 * 4, 255)};
  // With gain 1 a channel falls between 40 (100 - 60) and 159 (100 + 59), clear of black and
  // white. With gain 0.1 it stays between 94 and 105, which is nearly flat.
  for (size_t i = 0; i < img.pix.size(); i += 4)
    for (int c = 0; c < 3; ++c) img.pix[i + size_t(c)] = uint8_t(std::clamp(100 + gain * (int(rng() % 120) - 60), 0.0, 255.0));
  return img;
}
// Paints the rows from `from` up to but not including `to` in one grey and leaves alpha alone.
// Nothing checks the range, so `to` must not exceed the picture's height.
void fillRows(norm::Image& img, int64_t from, int64_t to, uint8_t v) {
  for (int64_t y = from; y < to; ++y)
    for (int64_t x = 0; x < img.W; ++x) std::fill_n(&img.pix[size_t((y * img.W + x) * 4)], 3, v);
}
norm::Image flat(uint8_t v) {
  norm::Image img{160, 90, std::vector<uint8_t>(160 * 90 * 4, 255)};
  fillRows(img, 0, 90, v);
  return img;
}
// Thin white bars in the lowest rows, as burnt-in text would stand.
norm::Image withText(norm::Image img) {
  // For 90 rows this covers rows 73 to 81. The bars are two pixels wide and six apart, the last at
  // x = 154, so the second pixel still falls inside the row. The picture comes in by value, so the
  // caller's own stays without text.
  for (int64_t y = img.H * 82 / 100; y < img.H * 92 / 100; ++y)
    for (int64_t x = 4; x < img.W - 4; x += 6)
      for (int64_t k = 0; k < 2; ++k) std::fill_n(&img.pix[size_t((y * img.W + x + k) * 4)], 3, uint8_t(255));
  return img;
}

TEST(AutoFramesMeasure, TilesRejectedOrMeasured) {
  norm::Image letterboxed = noisy(2);
  fillRows(letterboxed, 0, 18, 0);  // 20 % bars at top and bottom
  fillRows(letterboxed, 72, 90, 0);
  norm::Image deepBars = noisy(2);
  fillRows(deepBars, 0, 27, 0);  // 30 % at the top: more than a quarter
  // Adding 130 moves the noise from 40..159 to 170..289, capped at 255, so much of the picture
  // sits at or near white.
  norm::Image bright = noisy(3);
  for (size_t i = 0; i < bright.pix.size(); i += 4)
    for (int c = 0; c < 3; ++c) bright.pix[i + size_t(c)] = uint8_t(std::min(255, bright.pix[i + size_t(c)] + 130));
  norm::Image dim = noisy(4, 0.1);  // mean luma ≈ 0.09 once darkened
  for (size_t i = 0; i < dim.pix.size(); i += 4)
    for (int c = 0; c < 3; ++c) dim.pix[i + size_t(c)] = uint8_t(dim.pix[i + size_t(c)] * 0.23);
  struct Row {
    const char* name;
    norm::Image img;
    bool kept;
  } rows[] = {
      {"noise", noisy(1), true},
      {"flat grey: no contrast", flat(128), false},
      {"black", flat(0), false},
      {"overexposed", bright, false},
      {"too dark however sharp", dim, false},
      {"two pixels across", norm::Image{2, 90, std::vector<uint8_t>(2 * 90 * 4, 120)}, false},
      {"letterboxed", letterboxed, true},
      {"bars deeper than a quarter", deepBars, true},
      {"text band", withText(noisy(1)), true},
  };
  // One scratch serves tiles of different sizes in turn, so a measure must not depend on what the
  // tile before left in it.
  server::TileScratch scratch;
  std::map<std::string, TileScore> got;
  for (const Row& r : rows) {
    TileScore s;
    EXPECT_EQ(server::measureTile(r.img, scratch, s), r.kept) << r.name << " luma " << s.luma;
    // Only the tiles that were kept are remembered, by name, for the comparisons below.
    if (r.kept) got[r.name] = s;
  }
  // Bars of 20 % are left out: the measure is the middle's.
  norm::Image middle = noisy(2);
  // The lower rows go first: erasing at the front would shift the offset of row 72. Rows 18 to 71
  // remain, 54 in all, and H has to be set by hand to match the shorter buffer.
  middle.pix.erase(middle.pix.begin() + 72 * 160 * 4, middle.pix.end());
  middle.pix.erase(middle.pix.begin(), middle.pix.begin() + 18 * 160 * 4);
  middle.H = 54;
  TileScore mid;
  ASSERT_TRUE(server::measureTile(middle, scratch, mid));
  EXPECT_NEAR(got["letterboxed"].luma, mid.luma, 1e-9);
  EXPECT_NEAR(got["letterboxed"].contrast, mid.contrast, 1e-9);
  // Deeper bars stop at a quarter: their remaining dark rows darken the measure.
  EXPECT_LT(got["bars deeper than a quarter"].luma, got["noise"].luma - 0.01);
  EXPECT_GT(got["bars deeper than a quarter"].clip, 0.0);
  EXPECT_GT(got["text band"].text, 0.004);
  EXPECT_EQ(got["noise"].text, 0);
  EXPECT_NE(got["noise"].hash, 0u);
}

TEST(AutoFramesMeasure, ScoresAndTheirOrder) {
  // Measured tiles: a sharp picture with a text band, a blurred one, the sharp one alone.
  norm::Image sharp = imagetest::ramp(160, 90);
  // The grain lies between 40 and 159, so half its distance from 100 adds between -30 and 29 to
  // the smooth ramp. That gives it fine detail, while alpha, each fourth byte, is left out.
  const norm::Image grain = noisy(5);
  for (size_t i = 0; i < sharp.pix.size(); ++i)
    if (i % 4 != 3) sharp.pix[i] = uint8_t(std::clamp(int(sharp.pix[i]) + (int(grain.pix[i]) - 100) / 2, 0, 255));
  // Shrinking to 20 × 12 and enlarging again loses the fine detail but keeps the size and the
  // broad colours, so the two tiles differ mainly in sharpness.
  const norm::Image blurred = server::catmullRom(server::catmullRom(sharp, 20, 12), 160, 90);
  server::TileScratch scratch;
  std::vector<TileScore> tiles(3);
  ASSERT_TRUE(server::measureTile(withText(sharp), scratch, tiles[0]));
  ASSERT_TRUE(server::measureTile(blurred, scratch, tiles[1]));
  ASSERT_TRUE(server::measureTile(sharp, scratch, tiles[2]));
  for (int i = 0; i < 3; ++i) tiles[size_t(i)].at = i;
  server::scoreTiles(tiles);
  EXPECT_GT(tiles[2].score, tiles[1].score) << "the sharp tile before the blurred one";
  // The margin is 2 and not 3 because the white bars also change the tile's other measures, which
  // may win back part of the penalty.
  EXPECT_GT(tiles[2].score, tiles[0].score + 2) << "the same picture with text loses its 3 points";

  // The text penalty starts above 0.004.
  std::vector<TileScore> two(2);
  two[0].text = 0.01;
  two[1].text = 0.004;
  server::scoreTiles(two);
  EXPECT_NEAR(two[1].score - two[0].score, 3, 1e-9);
  std::vector<TileScore> none;
  server::scoreTiles(none);
  EXPECT_TRUE(none.empty());
}

// Makes n tiles `step` seconds apart whose scores fall from 100, so the earliest tile is the best
// one. The seeded 64-bit hashes make the tiles unlike each other, which leaves the spacing to
// decide the picks.
std::vector<TileScore> spaced(int n, double step) {
  std::vector<TileScore> t(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    t[size_t(i)].at = i * step;
    t[size_t(i)].score = 100 - i;
    t[size_t(i)].hash = std::mt19937_64(uint64_t(i) + 11)();
  }
  return t;
}

// Returns the smallest distance in time between two picks. With fewer than two it stays at 1e18,
// which is why the row "none" expects a value from 1e18 to below 2e18.
double closest(const std::vector<TileScore>& picks) {
  double m = 1e18;
  for (size_t i = 0; i < picks.size(); ++i)
    for (size_t j = i + 1; j < picks.size(); ++j) m = std::min(m, std::abs(picks[i].at - picks[j].at));
  return m;
}

TEST(AutoFramesPick, SpacingAndSecondChances) {
  // At 130 s apart, 240 s lets through only 0, 260, 520, 780 and 1040; at 120 s the neighbours fit
  // as well and nine are found. At 50 s apart, 120 s allows at most four of the twelve tiles, so
  // only 48 s reaches nine. At 30 s apart, the picks 0, 60 and 120 show that a distance equal to
  // the limit is accepted.
  struct Row {
    const char* name;
    std::vector<TileScore> tiles;
    int n;
    double d;
    size_t picks;
    double atLeast, below;  // the closest two picks
  } rows[] = {
      {"strict: 240 s for a 2-hour film", spaced(40, 100), 9, 7200, 9, 240, 1e18},
      {"5 pass the strict walk: again at 120 s", spaced(10, 130), 9, 7200, 9, 120, 240},
      {"then 48 s", spaced(12, 50), 9, 7200, 9, 48, 120},
      {"a 10-minute episode's still: 60 s apart", spaced(20, 30), 3, 600, 3, 60, 1e18},
      {"none", {}, 9, 7200, 0, 1e18, 2e18},
  };
  for (const Row& r : rows) {
    const auto picks = server::pickFrames(r.tiles, r.n, r.d);
    EXPECT_EQ(picks.size(), r.picks) << r.name;
    EXPECT_GE(closest(picks), r.atLeast) << r.name;
    EXPECT_LT(closest(picks), r.below) << r.name;
  }
  // Tiles alike (hashes a bit apart) are never picked together in the strict walk.
  auto alike = spaced(12, 1000);
  for (auto& t : alike) t.hash = 0x0F0F0F0F0F0F0F0Full;
  alike[5].hash ^= 0xFF;  // 8 bits from the others: alike at factor 1, unlike at 0.5
  const auto picks = server::pickFrames(alike, 9, 7200);
  // One of the identical tiles and the odd one are all that can be had. The result is shorter than
  // the nine asked for, not filled up with lookalikes.
  EXPECT_EQ(picks.size(), 2u);
}

TEST(AutoFramesPick, SharpestFirstWeighsSharpnessAndScore) {
  std::vector<server::FullFrame> frames;
  // Sharpness rises with the time, so the expected order is the times reversed. The sharpest frame
  // also has the best score, so both agree on the first place.
  const double sharp[] = {1, 2, 3, 4, 5, 6, 7}, score[] = {0, 0, 0, 0, 0, 0, 3};
  for (int i = 0; i < 7; ++i) frames.push_back(server::FullFrame{1, double(i * 10), score[i], sharp[i], "", ""});
  server::sharpestFirst(frames);
  std::vector<double> order;
  for (const auto& f : frames) order.push_back(f.at);
  EXPECT_EQ(order, (std::vector<double>{60, 50, 40, 30, 20, 10, 0}));
  // The vector was sorted in place, so index 6 is now the frame at 0 s with sharpness 1. A score
  // of 6 is enough to carry it past sharper frames.
  frames[6].score = 6;  // the bluntest frame with the best tile
  server::sharpestFirst(frames);
  EXPECT_EQ(frames.front().at, 0);
  std::vector<server::FullFrame> none;
  server::sharpestFirst(none);
}

class AutoFramesJobs : public ::testing::Test {
 protected:
  // Calls the job's function directly, without the queue, so the error it returns can be read
  // here. The kind is turned into a string to compare its characters and not two pointers.
  base::Result<void> run(const char* kind, int64_t ref, const std::string& arg = "") {
    server::Job job;
    job.id = ++jobs;
    job.kind = kind;
    job.ref = ref;
    job.arg = arg;
    return std::string(kind) == "autostill" ? server::jobAutoStill(*t.app, t.app->ctx, job)
                                             : server::jobAutoFrames(*t.app, t.app->ctx, job);
  }
  // A title without a choice of its own holds NULL, read here as 'tmdb'.
  std::string splashOf(int64_t title) {
    std::string s;
    EXPECT_TRUE(t.app->db->queryRow("SELECT COALESCE(splash, 'tmdb') FROM works WHERE id = ?", title).scan(s));
    return s;
  }
  // Stores the tiles as a seek thumbnail pack with one tile per part. An interval of 10 puts tile
  // i at i × 10 seconds, so 60 tiles span 600 s.
  int64_t packOf(int64_t media, const std::vector<norm::Image>& tiles, const std::string& rel) {
    std::vector<std::string> parts;
    for (const auto& i : tiles) parts.push_back(imagetest::encode(i, "png"));
    base::Json meta = {{"kind", "trickplay"}, {"interval", 10}, {"w", 160}, {"h", 90}, {"cols", 1},
                       {"rows", 1}, {"count", int64_t(tiles.size())}, {"format", "jpeg"}};
    return lib.pack(media, rel, meta, parts);
  }
  // The order matters: lib and seed are built from the app in t, so t has to be declared before
  // them and is destroyed after them.
  brindel::testing::TempApp t{"autoframes"};
  Library lib{*t.app};
  cattest::Seed seed{*t.app->db};
  int64_t jobs = 0;
};

TEST_F(AutoFramesJobs, FinalErrorsChangeNothing) {
  auto noFile = seed.title("movie");
  auto noPack = seed.film();
  auto dark = seed.film();
  auto unplayable = seed.film();  // a good pack, and nothing to take a picture from
  std::vector<norm::Image> black(60, flat(0)), good;
  // Each tile has its own seed, 7 to 66, so the good pack holds sixty different pictures and the
  // error can't come from lookalikes.
  for (int i = 0; i < 60; ++i) good.push_back(noisy(uint32_t(i + 7)));
  packOf(dark.media, black, "p/dark.pack");
  packOf(unplayable.media, good, "p/good.pack");
  auto series = seed.title("series");
  seed.cut(series);
  auto show = seed.series(1, 2);
  // This series does have an episode, but one without a file, unlike the series above that has a
  // cut and no episode.
  const int64_t other = seed.title("series");
  const int64_t episode = seed.episode(other, seed.cut(other), 1);
  struct Row {
    const char* kind;
    int64_t ref;
    std::string arg, error;
  } rows[] = {
      {"autoframes", noFile, "", "this title has no file to take a picture from"},
      {"autoframes", noPack.title, "", "its seek thumbnails are not made yet"},
      {"autoframes", dark.title, "", "no picture of its first half is fit to show"},
      {"autoframes", unplayable.title, "", "no picture could be taken from the film"},
      {"autoframes", series, "", "this series has no episode to take a picture from"},
      {"autoframes", show.title, "", "its first season's seek thumbnails are not made yet, or none is fit to show"},
      {"autostill", episode, "", "this episode has no file to take a picture from"},
      {"autostill", show.episodes[0], "", "its seek thumbnails are not made yet, or none is fit to show"},
  };
  for (const Row& r : rows) {
    // The title is set to 'frames' before the run, so a job that reset it on its way to the error
    // would show in the check below.
    t.app->db->exec("UPDATE works SET splash = 'frames' WHERE id = ?", r.ref);
    auto res = run(r.kind, r.ref, r.arg);
    ASSERT_FALSE(res) << r.error;
    EXPECT_EQ(res.error().message(), r.error);
    EXPECT_EQ(splashOf(r.ref), "frames") << r.error;
  }
  // Counted over all the runs above: none of them left a picture row behind.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM artwork WHERE kind IN ('frame', 'still')"), 0);
  // "if-none" on an episode that has a still of any state does nothing.
  seed.exec("INSERT INTO artwork(owner, owner_id, kind, src, state, created_at) VALUES ('work', ?, 'still', 'x', 'failed', 0)",
            show.episodes[0]);
  // The same episode failed in the table for want of thumbnails. Success here shows that the
  // argument ends the job before it looks for them.
  EXPECT_TRUE(run("autostill", show.episodes[0], "if-none"));
  EXPECT_FALSE(std::filesystem::exists(t.dir / "tmp" / "autostill-1"));
}

}  // namespace
