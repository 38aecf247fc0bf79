// Black bars on synthetic RGBA frames: whole-set borders, the per-frame record and its
// answers for a moment and for the film, and the crop filter.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "norm/bars.h"

using namespace brindel;
using norm::Crop;

namespace {

// A grey picture with black borders of the given depths.
struct Picture {
  int64_t w, h;
  std::vector<uint8_t> px;
  // The borders are painted at level 4 rather than 0, so near black has to count as dark. A pixel
  // belongs to the border if any one side claims it, and alpha is opaque throughout.
  Picture(int64_t w_, int64_t h_, int64_t top, int64_t bottom, int64_t left = 0, int64_t right = 0, uint8_t grey = 128)
      : w(w_), h(h_), px(size_t(w_ * h_ * 4)) {
    for (int64_t i = 0; i < h; ++i) {
      for (int64_t j = 0; j < w; ++j) {
        bool dark = i < top || i >= h - bottom || j < left || j >= w - right;
        uint8_t* p = &px[size_t((i * w + j) * 4)];
        p[0] = p[1] = p[2] = dark ? 4 : grey;
        p[3] = 255;
      }
    }
  }
  // The frame points into px and copies nothing, so the picture must outlive it. The stride is in
  // bytes, four for each pixel.
  norm::Frame frame() const { return {px.data(), w * 4, w, h}; }
};

// The pictures are captured by reference, so the vector must live as long as the returned
// function.
norm::EachFrame framesOf(const std::vector<Picture>& pics) {
  return [&pics](const norm::FrameVisitor& visit) -> base::Result<void> {
    for (auto& p : pics) visit(p.frame());
    return {};
  };
}

std::vector<Picture> repeat(int n, const Picture& p) { return std::vector<Picture>(size_t(n), p); }

}  // namespace

TEST(Bars, BordersThatHoldOverTheSet) {
  struct Case {
    const char* what;
    std::vector<Picture> frames;
    Crop want;
  };
  std::vector<Picture> mostly = repeat(18, Picture(768, 432, 56, 56));
  for (int k = 0; k < 2; ++k) mostly.emplace_back(768, 432, 0, 0);
  std::vector<Picture> tooFew = repeat(17, Picture(768, 432, 56, 56));
  for (int k = 0; k < 3; ++k) tooFew.emplace_back(768, 432, 0, 0);
  // A found border gets one pixel of margin: 56 rows become 57 / 432, while a side without a
  // border stays at 0. Two sides of 110 make 220 dark rows, more than half of 432, which is 216.
  // Of 20 frames, 18 with a border are enough and 17 are not.
  std::vector<Case> cases = {
      {"2.39:1 in 16:9", repeat(20, Picture(768, 432, 56, 56)), Crop{57.0 / 432, 57.0 / 432, 0, 0}},
      {"19 frames are not enough", repeat(19, Picture(768, 432, 56, 56)), Crop{}},
      {"each side on its own", repeat(20, Picture(768, 432, 40, 0, 0, 90)), Crop{41.0 / 432, 0, 0, 91.0 / 768}},
      {"pillarbox", repeat(20, Picture(768, 432, 0, 0, 96, 96)), Crop{0, 0, 97.0 / 768, 97.0 / 768}},
      {"3 rows a side are none", repeat(20, Picture(768, 432, 3, 3)), Crop{}},
      {"over half the height dark: not trusted", repeat(20, Picture(768, 432, 110, 110)), Crop{}},
      {"dark in 90 % of the frames is a border", mostly, Crop{57.0 / 432, 57.0 / 432, 0, 0}},
      {"dark in 85 % is not", tooFew, Crop{}},
  };
  for (auto& k : cases) {
    auto got = norm::bars(framesOf(k.frames));
    ASSERT_TRUE(got) << k.what;
    EXPECT_EQ(*got, k.want) << k.what;
  }
  // An error from the frame source is passed on unchanged and does not turn into an empty crop.
  auto failing = norm::bars([](const norm::FrameVisitor&) -> base::Result<void> { return base::fail("unreadable"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "unreadable");
}

// The record takes its size from the first frame, 64x48. A later frame of 32x24 holds a quarter of
// those pixels, so scanning it at the first size would read past its buffer.
TEST(Bars, FramesSmallerThanTheFirstAreReadWithinTheirBounds) {
  std::vector<Picture> frames = repeat(10, Picture(64, 48, 6, 6));
  for (int k = 0; k < 10; ++k) frames.emplace_back(32, 24, 0, 0);
  auto got = norm::bars(framesOf(frames));
  ASSERT_TRUE(got);
  auto edges = norm::measureEdges(framesOf(frames));
  ASSERT_TRUE(edges);
  EXPECT_EQ(edges->W, 64);
  EXPECT_EQ(edges->rows.size(), 20u);
}

TEST(Edges, RecordAroundAMomentAndOverTheFilm) {
  std::vector<Picture> frames = {Picture(768, 432, 56, 60, 10, 12), Picture(768, 432, 0, 0), Picture(768, 432, 100, 100)};
  auto e = norm::measureEdges(framesOf(frames));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->W, 768);
  EXPECT_EQ(e->H, 432);
  // Each frame is recorded by its thinner side: 56 of 56 and 60 for the rows, 10 of 10 and 12 for
  // the columns.
  EXPECT_EQ(e->rows, (std::vector<uint16_t>{56, 0, 100}));
  EXPECT_EQ(e->cols, (std::vector<uint16_t>{10, 0, 0}));
  EXPECT_FALSE(norm::measureEdges([](const norm::FrameVisitor&) -> base::Result<void> { return base::fail("gone"); }));

  // 100 frames of 56 rows, one dark frame of 100, one of 109.
  norm::Edges film;
  film.W = 768;
  film.H = 432;
  film.rows.assign(100, 56);
  film.cols.assign(100, 0);
  film.rows[40] = 100;
  film.rows[70] = 109;
  struct Case {
    const char* what;
    int64_t from, to;
    std::optional<Crop> want;
  };
  // Ranges exclude their end. The 98 ordinary frames back 55, 56 and 57 alike, and the deepest
  // that the asked frame allows wins: 56 for a frame of 56, 57 for the one of 100. The margin
  // makes them 57 and 58. A quarter of the height is 108, so the frame of 109 finds nothing.
  std::vector<Case> cases = {
      {"an ordinary frame: 56 wins the tie with 55, plus the margin", 10, 11, Crop{57.0 / 432, 57.0 / 432, 0, 0}},
      {"the dark frame: 57 wins the three-way tie, never 100", 40, 41, Crop{58.0 / 432, 58.0 / 432, 0, 0}},
      {"over a quarter of the height finds nothing", 70, 71, std::nullopt},
      {"a range takes its thinnest frame", 39, 42, Crop{57.0 / 432, 57.0 / 432, 0, 0}},
      {"the range is clipped to the film", -5, 3, Crop{57.0 / 432, 57.0 / 432, 0, 0}},
      {"an empty range finds nothing", 50, 50, std::nullopt},
      {"a range past the end finds nothing", 100, 120, std::nullopt},
  };
  for (auto& k : cases) EXPECT_EQ(film.around(k.from, k.to), k.want) << k.what;

  // A depth shared by under a tenth of the film is a dark scene, not a border.
  norm::Edges scene = film;
  scene.rows.assign(100, 0);
  for (int k = 0; k < 9; ++k) scene.rows[size_t(k)] = 80;
  // The answer is a crop of zeros and not an empty optional: it says that there is no border,
  // where an empty optional says that nothing could be told.
  EXPECT_EQ(scene.around(0, 1), (Crop{}));

  EXPECT_EQ(film.film(), (Crop{57.0 / 432, 57.0 / 432, 0, 0}));
  norm::Edges few = film;
  few.rows.resize(19);
  few.cols.resize(19);
  EXPECT_EQ(few.film(), Crop{});
  few.rows.push_back(56);
  few.cols.push_back(0);
  EXPECT_EQ(few.film(), (Crop{57.0 / 432, 57.0 / 432, 0, 0})) << "20 frames are enough";
  // Nine frames in ten: the third smallest of 20.
  norm::Edges mixed = few;
  // Two frames without bars are a tenth of 20 and are tolerated, giving 30 + 1 rows. A third one
  // makes the third smallest value 0, and the border is gone.
  mixed.rows = {0, 0, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30};
  EXPECT_EQ(mixed.film(), (Crop{31.0 / 432, 31.0 / 432, 0, 0}));
  mixed.rows[2] = 0;
  EXPECT_EQ(mixed.film(), Crop{});
}

TEST(Crop, NoneJSONAndFilter) {
  Crop none;
  EXPECT_TRUE(none.none());
  // Sides of zero are left out of the JSON, and a missing key reads back as zero.
  EXPECT_EQ(base::dumpJSON(base::Json(none)), "{}");
  Crop c{0.1316, 0.1316, 0, 0};
  EXPECT_FALSE(c.none());
  EXPECT_EQ(base::dumpJSON(base::Json(c)), R"({"t":0.1316,"b":0.1316})");
  EXPECT_EQ(base::Json::parse(R"({"t":0.1316,"b":0.1316})").get<Crop>(), c);
  // The height kept is 1 - 2 * 0.1316 = 0.7368. For 1080 rows that is 795.7, cut to the even 794,
  // starting at row 142. The even size suits 4:2:0 chroma.
  EXPECT_EQ(c.filter(), "crop=w='trunc(iw*1.0000/2)*2':h='trunc(ih*0.7368/2)*2':x='trunc(iw*0.0000)':y='trunc(ih*0.1316)'");
  // The last two fields are left and right. The width is 1 - 0.125 - 0.0625 = 0.8125, and only the
  // left one moves x.
  Crop side{0, 0, 0.125, 0.0625};
  EXPECT_EQ(side.filter(), "crop=w='trunc(iw*0.8125/2)*2':h='trunc(ih*1.0000/2)*2':x='trunc(iw*0.1250)':y='trunc(ih*0.0000)'");
}
