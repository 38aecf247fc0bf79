/*
 * Checks how a picture's colours are measured, how the numbers are judged, and how image bytes
 * become pixels. The measuring tests paint small frames with known values and hand them over
 * through a visitor callback, so each expected percentile can be worked out by hand. The judging
 * tests need no frames: they pair ready statistics with facts about the stream. The decoding tests
 * cover the step from video-range YCbCr to RGB, real pictures made by ffmpeg, and a forged header
 * that must be refused for its size.
 */
#include "norm/colors.h"

#include <cmath>

#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "fixtures.h"

namespace norm = brindel::norm;
namespace base = brindel::base;
namespace ff = brindel::ff;
using ::testing::HasSubstr;

namespace colorstest {

struct RGB {
  uint8_t r, g, b;
};

// Pixels are four bytes each, red, green, blue and alpha, row after row without padding. A size of
// 0 by 0 gives an empty buffer, which one test uses as a frame without samples.
norm::Image filled(int64_t w, int64_t h, RGB c) {
  norm::Image im;
  im.W = w;
  im.H = h;
  im.pix.resize(size_t(w * h * 4));
  for (int64_t i = 0; i < w * h; ++i) {
    im.pix[i * 4] = c.r, im.pix[i * 4 + 1] = c.g, im.pix[i * 4 + 2] = c.b, im.pix[i * 4 + 3] = 255;
  }
  return im;
}
// Leaves the alpha byte alone and does not check the position, so x and y must lie inside the
// picture.
void put(norm::Image& im, int64_t x, int64_t y, RGB c) {
  uint8_t* p = im.pix.data() + (y * im.W + x) * 4;
  p[0] = c.r, p[1] = c.g, p[2] = c.b;
}
// A grey picture whose sampled half (even rows) is `low`, the other sampled half `high`.
norm::Image twoGreys(uint8_t low, uint8_t high) {
  // Rows 0 to 3 stay low and 4 to 7 become high. Every second row is sampled, so rows 0 and 2 give
  // one grey and rows 4 and 6 the other.
  auto im = filled(8, 8, {low, low, low});
  for (int64_t y = 4; y < 8; ++y)
    for (int64_t x = 0; x < 8; ++x) put(im, x, y, {high, high, high});
  return im;
}

// The returned function holds a reference to the vector, not a copy, so the frames must outlive
// it.
norm::EachFrame source(const std::vector<norm::Image>& frames) {
  return [&frames](const norm::FrameVisitor& visit) -> base::Result<void> {
    for (const auto& f : frames) visit(f.frame());
    return {};
  };
}

}  // namespace colorstest

TEST(Colors, PercentilesOverCountedFrames) {
  using colorstest::twoGreys;
  // Ten frames in shuffled order: lows 20 … 29, highs 200 … 209.
  std::vector<norm::Image> frames;
  // The shuffled order makes the result depend on sorting the values, not on the order in which
  // frames arrive.
  for (int i : {3, 7, 0, 9, 1, 5, 8, 2, 6, 4}) frames.push_back(twoGreys(uint8_t(20 + i), uint8_t(200 + i)));
  norm::ColorStats st;
  auto ok = norm::colors(colorstest::source(frames), 0, 0, 0, 0, st);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_EQ(st.tiles, 10);
  EXPECT_DOUBLE_EQ(st.black, 21 / 255.0);  // index 1 of the sorted lows
  EXPECT_DOUBLE_EQ(st.white, 209 / 255.0);  // index 9 of the sorted highs
  EXPECT_DOUBLE_EQ(st.top, 209 / 255.0);

  // Twenty frames: White is index 18, Top the largest; black and flat frames do not count.
  for (int i = 10; i < 20; ++i) frames.push_back(twoGreys(uint8_t(20 + i), uint8_t(200 + i)));
  frames.push_back(colorstest::filled(8, 8, {12, 12, 12}));  // mean below 13
  frames.push_back(colorstest::filled(8, 8, {128, 128, 128}));  // flat
  // Each of these four frames misses the count for its own reason, so the tile count stays at 20.
  // The gap here is 7, just too small to be a picture with contrast.
  frames.push_back(twoGreys(100, 107));                        // high − low of 7
  frames.push_back(colorstest::filled(0, 0, {0, 0, 0}));       // no sample
  // With twenty counted frames black moves to index 2 of the sorted lows, 22. Each frame gives 4
  // rows of 4 samples, 320 in all: 160 lows, then 160 highs. The median is taken at index 160, the
  // first high, which is 200. Samples from the four uncounted frames would shift it.
  ASSERT_TRUE(norm::colors(colorstest::source(frames), 0, 0, 0, 0, st));
  EXPECT_EQ(st.tiles, 20);
  EXPECT_DOUBLE_EQ(st.black, 22 / 255.0);
  EXPECT_DOUBLE_EQ(st.white, 218 / 255.0);
  EXPECT_DOUBLE_EQ(st.top, 219 / 255.0);
  // The median of all samples: half the samples are lows (20 … 39), half highs.
  EXPECT_DOUBLE_EQ(st.mid, 200 / 255.0);
}

TEST(Colors, SampledRowsAndColumnsInsideTheCrop) {
  // Row y (of 100) is grey 2y: with 0.1 off top and bottom, rows 10, 12 … 88 are read.
  auto rows = colorstest::filled(2, 100, {0, 0, 0});
  // A row is 2 pixels or 8 bytes, so y * 8 is the first pixel of row y. The second column stays
  // black and would pull the black level to 0 if it were sampled.
  for (int64_t y = 0; y < 100; ++y) rows.pix[y * 8] = rows.pix[y * 8 + 1] = rows.pix[y * 8 + 2] = uint8_t(2 * y);
  std::vector<norm::Image> frames = {rows};
  norm::ColorStats st;
  // The four fractions are top, bottom, left and right. Row 10 gives 20 and row 88 gives 176, the
  // darkest and brightest values read.
  ASSERT_TRUE(*norm::colors(colorstest::source(frames), 0.1, 0.1, 0, 0, st));
  EXPECT_DOUBLE_EQ(st.black, 20 / 255.0);
  EXPECT_DOUBLE_EQ(st.top, 176 / 255.0);

  // Column x (of 10) is grey 20x + 10: with 0.25 off each side, columns 2, 4 and 6.
  auto cols = colorstest::filled(10, 2, {0, 0, 0});
  // Only row 0 is painted, as row 1 is not sampled.
  for (int64_t x = 0; x < 10; ++x) colorstest::put(cols, x, 0, {uint8_t(20 * x + 10), uint8_t(20 * x + 10), uint8_t(20 * x + 10)});
  frames = {cols};
  // A quarter of 10 columns is 2.5, so reading starts at column 2 and stops before 7. The greys
  // are 50, 90 and 130; column 8 with 170 is cut off.
  ASSERT_TRUE(*norm::colors(colorstest::source(frames), 0, 0, 0.25, 0.25, st));
  EXPECT_DOUBLE_EQ(st.black, 50 / 255.0);
  EXPECT_DOUBLE_EQ(st.top, 130 / 255.0);
}

TEST(Colors, ClipChromaGreyCastAndTint) {
  // Four sampled pixels (even rows and columns): clipped white, a nearly grey mid-tone, a
  // coloured mid-tone and black.
  auto im = colorstest::filled(4, 4, {0, 0, 0});
  colorstest::put(im, 0, 0, {255, 255, 255});
  // Channels differ by at most 4, so this pixel counts as nearly grey; the next one spans 40 and
  // does not.
  colorstest::put(im, 2, 0, {104, 100, 102});
  colorstest::put(im, 0, 2, {120, 100, 80});
  std::vector<norm::Image> frames = {im};
  norm::ColorStats st;
  ASSERT_TRUE(*norm::colors(colorstest::source(frames), 0, 0, 0, 0, st));
  EXPECT_EQ(st.tiles, 1);
  EXPECT_DOUBLE_EQ(st.clip, 0.25);
  // Chroma is the largest minus the smallest channel, averaged over all four samples; white and
  // black add 0.
  EXPECT_DOUBLE_EQ(st.chroma, (4 / 255.0 + 40 / 255.0) / 4);
  EXPECT_DOUBLE_EQ(st.mid, 102 / 255.0);
  // The share is taken among the two mid-tones only, of which one is nearly grey. White and black
  // are left out, or it would not be a half.
  EXPECT_DOUBLE_EQ(st.grey, 0.5);
  // Cast holds red minus green and blue minus green of the nearly grey pixels: 104 - 100 = 4 and
  // 102 - 100 = 2.
  EXPECT_EQ(st.cast, (std::array<double, 2>{4, 2}));
  // Tint is the same pair averaged over both mid-tones: (4 + 20) / 2 = 12 and (2 - 20) / 2 = -9.
  EXPECT_EQ(st.tint, (std::array<double, 2>{12, -9}));

  // The tile count is stored under the short key n. Fractions are written with enough digits for
  // the record read back to compare equal.
  base::Json j = st;
  EXPECT_EQ(base::dumpJSON(j),
            R"({"n":1,"black":0,"white":1,"top":1,"mid":0.4,"clip":0.25,"chroma":0.043137254901960784,)"
            R"("grey":0.5,"cast":[4,2],"tint":[12,-9]})");
  EXPECT_EQ(j.get<norm::ColorStats>(), st);
}

TEST(Colors, NothingCountedOrASourceError) {
  std::vector<norm::Image> black(5, colorstest::filled(8, 8, {0, 0, 0}));
  norm::ColorStats st;
  st.black = 0.5;  // left from an earlier measure
  auto ok = norm::colors(colorstest::source(black), 0, 0, 0, 0, st);
  ASSERT_TRUE(ok);
  // Finding no usable frame is an ordinary answer, false without an error, and the old values are
  // cleared so that they cannot pass for a new measure.
  EXPECT_FALSE(*ok);
  EXPECT_EQ(st, norm::ColorStats{});

  // Delivers one good frame before failing, to show what remains of a measure that was cut short.
  auto failing = [](const norm::FrameVisitor& visit) -> base::Result<void> {
    auto im = colorstest::twoGreys(20, 200);
    visit(im.frame());
    return base::fail("thumbnail 2: not a thumbnail");
  };
  auto bad = norm::colors(failing, 0, 0, 0, 0, st);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "thumbnail 2: not a thumbnail");
  // The frame already counted stays in the tally, but the levels are not worked out. After an
  // error the statistics must not be used.
  EXPECT_EQ(st, (norm::ColorStats{.tiles = 1}));
}

TEST(Suspicious, IssuesInOrder) {
  // These four differ in the values that matter: washed never gets bright (top 0.75), grey has
  // raised blacks (0.06 against 0.03), and blown has 3 percent of its samples clipped.
  norm::ColorStats normal{.tiles = 20, .black = 0.03, .white = 0.9, .top = 0.95, .mid = 0.4, .clip = 0.001};
  norm::ColorStats washed{.tiles = 20, .black = 0.01, .white = 0.7, .top = 0.75, .mid = 0.4, .clip = 0};
  norm::ColorStats grey{.tiles = 20, .black = 0.06, .white = 0.9, .top = 0.95, .mid = 0.4, .clip = 0.001};
  norm::ColorStats blown{.tiles = 20, .black = 0, .white = 1, .top = 1, .mid = 0.05, .clip = 0.03};
  // Copies the statistics with one frame fewer than the 20 that a verdict on pictures needs.
  auto few = [](norm::ColorStats s) {
    s.tiles = 19;
    return s;
  };
  // The fields are dynamic range, bit depth, height, primaries and colour range.
  norm::ColorFacts sdr4k{"sdr", 8, 2160, "bt709", "tv"}, sdrHD{"sdr", 8, 1080, "bt709", "tv"},
      sdr2020{"sdr", 10, 1080, "bt2020", "tv"}, pq{"pq", 10, 2160, "bt2020", "tv"},
      pqFull{"pq", 10, 2160, "bt2020", "pc"}, hlg8{"hlg", 8, 1080, "bt2020", "tv"};
  // Named variables, because the cases below store pointers to the statistics.
  auto fewWashed = few(washed), fewBlown = few(blown);
  // Findings from the facts alone, full-range or 8-bit HDR, need no statistics. The others need
  // enough frames and the right kind of source: washed is named at 2160 lines or in BT.2020 but
  // not at 1080 in BT.709, and blown for HDR only.
  struct Case {
    const char* name;
    const norm::ColorStats* stats;
    norm::ColorFacts facts;
    std::string want;
  } cases[] = {
      {"HDR in full range whatever its pictures", &normal, pqFull, "hdr_full_range"},
      {"HDR in full range without statistics", nullptr, pqFull, "hdr_full_range"},
      {"8-bit HDR", nullptr, hlg8, "hdr_8bit"},
      {"no statistics", nullptr, sdr4k, ""},
      {"19 frames", &fewWashed, sdr4k, ""},
      {"19 frames of HDR", &fewBlown, pq, ""},
      {"washed at 2160 lines", &washed, sdr4k, "washed"},
      {"washed in BT.2020 primaries", &washed, sdr2020, "washed"},
      {"the same at 1080 lines in BT.709", &washed, sdrHD, ""},
      {"grey blacks", &grey, sdrHD, "grey_blacks"},
      {"normal SDR", &normal, sdr4k, ""},
      {"blown HDR", &blown, pq, "blown"},
      {"blown pictures of SDR are not named", &blown, sdrHD, ""},
      {"normal HDR", &normal, pq, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(norm::suspicious(c.stats, c.facts), c.want) << c.name;
  // A black-only source names nothing beyond the facts.
  EXPECT_EQ(norm::suspicious(nullptr, norm::ColorFacts{}), "");
}

TEST(FactsOf, FromTheStream) {
  EXPECT_EQ(norm::factsOf(nullptr), norm::ColorFacts{});
  ff::Stream s;
  s.height = 2160;
  s.colorPrimaries = "bt2020";
  s.colorRange = "tv";
  s.pixFmt = "yuv420p10le";
  // No transfer is set here; BT.2020 primaries with 10 bits are enough to read it as PQ. The depth
  // comes from the pixel format name.
  EXPECT_EQ(norm::factsOf(&s), (norm::ColorFacts{"pq", 10, 2160, "bt2020", "tv"}));  // untagged PQ
  s.colorTransfer = "arib-std-b67";
  EXPECT_EQ(norm::factsOf(&s).dynamic, "hlg");
  // An explicit transfer wins over that guess: with bt709 the stream is SDR although its primaries
  // are still BT.2020.
  s.colorTransfer = "bt709";
  s.pixFmt = "yuv420p";
  EXPECT_EQ(norm::factsOf(&s), (norm::ColorFacts{"sdr", 8, 2160, "bt2020", "tv"}));
}

TEST(VideoRange, LimitedRangeBT601) {
  // Two rows of four pixels in 4:2:0 with an alpha plane.
  const uint8_t Y[] = {126, 16, 235, 81, 126, 16, 235, 81};
  const uint8_t cb[] = {128, 90};
  const uint8_t cr[] = {128, 240};
  const uint8_t A[] = {255, 0, 128, 7, 1, 2, 3, 4};
  // After the size and the four planes come the strides of luma, chroma and alpha, then the chroma
  // subsampling. Each chroma sample covers 2 by 2 pixels, so both rows share the same two samples.
  norm::YCbCr in{4, 2, Y, cb, cr, A, 4, 2, 4, 2, 2};
  auto im = norm::videoRange(in);
  auto px = [&](int x, int y) {
    const uint8_t* p = im.pix.data() + (y * 4 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // Limited range is stretched to full: 76309 * (126 - 16) >> 16 = 128.
  EXPECT_EQ(px(0, 0), (std::array<int, 4>{128, 128, 128, 255}));  // mid-grey Y 126, not 126
  EXPECT_EQ(px(1, 0), (std::array<int, 4>{0, 0, 0, 0}));          // video black
  // Alpha is copied as it is and the colour is not multiplied by it: the grey stays 128 with an
  // alpha of 1.
  EXPECT_EQ(px(0, 1), (std::array<int, 4>{128, 128, 128, 1}));
  EXPECT_EQ(px(2, 0)[0], 255);  // second chroma sample: red, clamped
  EXPECT_EQ(px(2, 0)[2], 178);  // (76309·235 + 132201·90 − 18109904) >> 16
  // Without an alpha plane every pixel is opaque; video white reads 255.
  const uint8_t yw[] = {235};
  const uint8_t C[] = {128};
  // The alpha stride is 0, as there is no plane to step through.
  auto w = norm::videoRange(norm::YCbCr{1, 1, yw, C, C, nullptr, 1, 1, 0, 1, 1});
  EXPECT_EQ(w.pix, (std::vector<uint8_t>{255, 255, 255, 255}));
}

TEST(DecodeImage, PictureFormats) {
  fftest::TempDir dir;
  // A WebP picture of mid grey Y 126 (video range): 128 on every channel.
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "color=black:s=16x16,format=yuv420p,geq=lum=126:cb=128:cr=128", "-frames:v",
                       "1", "-c:v", "libwebp", "-lossless", "0", "-quality", "100", dir.file("grey.webp")});
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "color=0x204060:s=12x10", "-frames:v", "1", dir.file("blue.png")});
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "color=white:s=8x8", "-frames:v", "1", dir.file("white.jpg")});
  // The last member is the top-left pixel as red, green, blue and alpha. The grey WebP would read
  // 126 instead of 128 if its video range were ignored.
  struct Case {
    std::string file, format;
    int64_t w, h;
    std::array<int, 4> first;
  } cases[] = {
      {"grey.webp", "webp", 16, 16, {128, 128, 128, 255}},
      {"blue.png", "png", 12, 10, {0x20, 0x40, 0x60, 255}},
      {"white.jpg", "jpeg", 8, 8, {255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    auto d = norm::decodeImage(fftest::readText(dir.file(c.file)));
    ASSERT_TRUE(d) << c.file << ": " << d.error().message();
    EXPECT_EQ(d->format, c.format);
    EXPECT_EQ(d->image.W, c.w);
    EXPECT_EQ(d->image.H, c.h);
    ASSERT_EQ(d->image.pix.size(), size_t(c.w * c.h * 4));
    const auto& p = d->image.pix;
    // One step of tolerance per channel allows for rounding in colour conversion and lossy coding.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(p[i], c.first[i], 1) << c.file << " channel " << i;
  }

  // Other formats and damaged pictures fail.
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "color=red:s=8x8", "-frames:v", "1", dir.file("red.bmp")});
  auto bmp = norm::decodeImage(fftest::readText(dir.file("red.bmp")));
  ASSERT_FALSE(bmp);
  EXPECT_EQ(bmp.error().message(), "image: unknown format");
  EXPECT_FALSE(norm::decodeImage(""));
  auto png = fftest::readText(dir.file("blue.png"));
  // The first half still has a valid signature and header, so the failure has to come from the
  // missing data.
  EXPECT_FALSE(norm::decodeImage(png.substr(0, png.size() / 2)));
}

TEST(DecodeImage, HugePicturesAreRefusedBeforeDecoding) {
  // A small PNG whose header is made to claim 20000 × 20000 pixels (with a sound checksum).
  fftest::TempDir dir;
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "color=red:s=8x8", "-frames:v", "1", dir.file("small.png")});
  std::string png = fftest::readText(dir.file("small.png"));
  // A PNG starts with an 8-byte signature and a 4-byte length, so the type of the first chunk is
  // at 12, the width at 16, the height at 20 and the checksum at 29.
  ASSERT_EQ(png.substr(12, 4), "IHDR");
  // Sizes are big-endian, and 0x4e20 is 20000. The explicit length of 4 is needed because the
  // literal begins with zero bytes, where a plain C string would end.
  for (int at : {16, 20}) png.replace(size_t(at), 4, std::string("\0\0\x4e\x20", 4));
  // The checksum covers the chunk type and its 13 data bytes, 17 in all, but not the length. Left
  // stale, it could make the picture fail as damaged instead of too large.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[size_t(29 + i)] = char((crc >> (24 - 8 * i)) & 0xff);
  auto size = norm::imageSize(png);
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, std::make_pair(int64_t(20000), int64_t(20000)));
  // At four bytes per pixel the claimed size would need 1.6 GB, so the limit has to apply before
  // the pixel buffer is allocated.
  auto d = norm::decodeImage(png);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "image: picture too large");
}
