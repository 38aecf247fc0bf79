/*
 * Checks the trickplay pack builder, from its pure helpers up to whole packs made from real ffmpeg
 * frames. The helpers for sampling, frame order and encoder arguments are compared with literal
 * values first. Full builds then take a list of frame folders and an output path, and the written
 * file is read back through the pack reader, so that header, JSON and items must agree with the
 * returned metadata. A build works in a folder named after the output plus ".tiles", which must be
 * gone after success and after failure.
 */
#include "norm/trick.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/jsonvalue.h"
#include "fakeff.h"
#include "ff/tools.h"
#include "fixtures.h"
#include "pack/pack.h"

namespace norm = brindel::norm;
namespace base = brindel::base;
namespace ff = brindel::ff;
namespace pack = brindel::pack;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace tricktest {

// n letterboxed frames (160×90 picture in 160×120) as <prefix>NNN.png in the folder.
void frames(const std::string& folder, const std::string& prefix, int n, bool bars = true) {
  // The folder has to exist first, because ffmpeg's image writer does not create it.
  fs::create_directories(folder);
  std::string src = "testsrc2=s=160x90:r=10";
  // The picture starts 15 rows down, which leaves 120 - 90 - 15 = 15 rows below it: each bar is
  // 15/120 = 0.125 of the height.
  if (bars) src += ",pad=160:120:0:15:black";
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", src, "-frames:v", std::to_string(n), folder + "/" + prefix + "%03d.png"});
}

// Half-open: "to" itself is left out, so range(10, 190, 3) ends at 187. The step must be positive
// or the loop does not end properly.
std::vector<int64_t> range(int64_t from, int64_t to, int64_t step = 1) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; i += step) v.push_back(i);
  return v;
}

}  // namespace tricktest

TEST(TrickPack, SamplesAndFrameOrder) {
  // 150 frames are all looked at; 300 are thinned with step 2, which gives 150 samples again.
  EXPECT_EQ(norm::barSample(150), tricktest::range(0, 150));
  EXPECT_EQ(norm::barSample(7), tricktest::range(0, 7));
  EXPECT_EQ(norm::barSample(300), tricktest::range(0, 300, 2));
  // Sixty frames are all used, without a margin. With 200, ten are skipped at each end and step 3
  // over the remaining 180 gives 60 samples.
  EXPECT_EQ(norm::colorSample(60), tricktest::range(0, 60));
  EXPECT_EQ(norm::colorSample(200), tricktest::range(10, 190, 3));  // margin 10, span 180
  EXPECT_EQ(norm::colorSample(1), tricktest::range(0, 1));

  fftest::TempDir dir;
  // The folder names sort the other way round from the order they are passed in, so sorting whole
  // paths would fail the check below.
  const std::string a = dir.file("b-first"), b = dir.file("a-second");
  fs::create_directories(a);
  fs::create_directories(b);
  // Written out of order and empty: only the names count here, and the text file must be passed
  // over.
  for (auto name : {"3.png", "1.png", "2.png", "notes.txt"}) fftest::writeFile(a + "/" + name, "");
  for (auto name : {"z.png", "y.png"}) fftest::writeFile(b + "/" + name, "");
  // Folders keep the caller's order, names are sorted within each, and a missing folder adds
  // nothing instead of failing.
  EXPECT_THAT(norm::trickFrames({a, b, dir.file("missing")}),
              ElementsAre(a + "/1.png", a + "/2.png", a + "/3.png", b + "/y.png", b + "/z.png"));
}

TEST(TrickPack, EncodingArguments) {
  // A default crop means no cropping, so no -vf may appear in the arguments.
  norm::Crop none;
  auto [webp, ext] = norm::trickEncodeArgs("/w/t.tiles", none, true);
  EXPECT_THAT(webp, ElementsAre("-hide_banner", "-nostdin", "-v", "error", "-i", "/w/t.tiles/%06d.png", "-c:v",
                                "libwebp", "-quality", "82", "-f", "image2", "/w/t.tiles/%06d.webp"));
  EXPECT_EQ(ext, "webp");
  norm::Crop crop{.T = 0.125, .B = 0.125};
  // JPEG takes the full-range pixel format. The file extension is "jpg", while the format name in
  // the metadata is "jpeg".
  auto [jpeg, ext2] = norm::trickEncodeArgs("/w/t.tiles", crop, false);
  EXPECT_THAT(jpeg, ElementsAre("-hide_banner", "-nostdin", "-v", "error", "-i", "/w/t.tiles/%06d.png", "-vf",
                                crop.filter(), "-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p", "-f", "image2",
                                "/w/t.tiles/%06d.jpg"));
  EXPECT_EQ(ext2, "jpg");
}

TEST(TrickPack, BuiltFromLetterboxedFrames) {
  fftest::TempDir dir;
  tricktest::frames(dir.file("p1/trick"), "f", 15);
  tricktest::frames(dir.file("p2/trick"), "f", 10);
  const std::string out = dir.file("trickplay.pack");
  std::vector<double> times;
  for (int i = 0; i < 25; ++i) times.push_back(2.0 * i);
  // 48 over 24 gives the interval of 2 s expected below, and the 15 and 10 frames of the two
  // folders become one run of 25 that matches the 25 times.
  auto meta = norm::buildTrickplay(base::background(), {dir.file("p1/trick"), dir.file("p2/trick")}, 48, times, 24, out);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_FALSE(fs::exists(out + ".tiles"));

  const std::string bytes = fftest::readText(out);
  EXPECT_EQ(bytes.substr(0, 8), "BRDLPK01");
  pack::BytesReader r(bytes);
  auto h = pack::readHeader(r);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_EQ(h->items.size(), 25u);
  auto j = base::parseJSON(h->meta);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["kind"], "trickplay");
  EXPECT_EQ((*j)["interval"], 2);
  EXPECT_EQ((*j)["cols"], 1);
  EXPECT_EQ((*j)["rows"], 1);
  EXPECT_EQ((*j)["count"], 25);
  EXPECT_EQ((*j)["times"].size(), 25u);
  EXPECT_FALSE(j->contains("sdr"));
  EXPECT_EQ((*j)["format"], "webp");
  ASSERT_TRUE(j->contains("crop"));
  // The bars of 15 lines top and bottom of 120 are found and cut away.
  EXPECT_NEAR((*j)["crop"]["t"].get<double>(), 0.125, 0.02);
  EXPECT_NEAR((*j)["crop"]["b"].get<double>(), 0.125, 0.02);
  // The padding adds no side bars, and a side without a cut has no key in the JSON.
  EXPECT_FALSE((*j)["crop"].contains("l"));
  ASSERT_TRUE(j->contains("colors"));
  EXPECT_EQ((*j)["colors"]["n"], 25);
  // The JSON in the pack must read back to exactly what the builder returned, so a field missing
  // from either direction shows up here.
  EXPECT_EQ(j->get<norm::TrickMeta>(), *meta);
  EXPECT_EQ(meta->W, 160);
  // 120 rows less a quarter are 90; the tolerance allows for bars found a few rows off.
  EXPECT_NEAR(double(meta->H), 90, 4);
  // Inside the crop the picture's black is not measured as the bars' black.
  EXPECT_GT(meta->colors->mid, 0.1);

  // Every item is a picture of that size.
  auto part = pack::readPart(r, *h, 24);
  ASSERT_TRUE(part);
  auto size = norm::imageSize(*part);
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_EQ(*size, std::make_pair(meta->W, meta->H));
}

TEST(TrickPack, JPEGWithoutWebPAndNoCrop) {
  fftest::TempDir dir;
  tricktest::frames(dir.file("trick"), "f", 4, false);
  // An ffmpeg whose build lists no libwebp encoder.
  const std::string real = fftest::realFFmpeg();
  // The script passes everything on to the real ffmpeg, except that a call with -encoders has its
  // libwebp lines filtered out. The encoder query thus finds no WebP while the encoding itself
  // still runs.
  fftest::fakeTool(dir.path, "ffmpeg",
                   "for a in \"$@\"; do [ \"$a\" = -encoders ] && { \"" + real +
                       "\" \"$@\" | grep -v libwebp; exit $?; }; done\nexec \"" + real + "\" \"$@\"\n");
  fftest::fakeTool(dir.path, "ffprobe", "exec \"" + fftest::realFFprobe() + "\" \"$@\"\n");
  fftest::OwnTools own;
  ASSERT_TRUE(own.tools->locate(dir.path));
  const std::string out = dir.file("trick.pack");
  // The wrong number of times does not fail the build: the list is dropped, and its key must then
  // be missing from the JSON too.
  auto meta = norm::buildTrickplay(own.ctx, {dir.file("trick")}, 10, {1, 2, 3}, 1, out);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->format, "jpeg");
  EXPECT_TRUE(meta->crop.none());
  EXPECT_TRUE(meta->times.empty());  // three times for four pictures
  const std::string bytes = fftest::readText(out);
  pack::BytesReader r(bytes);
  auto h = pack::readHeader(r);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_THAT(h->meta, HasSubstr(R"("format":"jpeg")"));
  EXPECT_THAT(h->meta, ::testing::Not(HasSubstr("crop")));
  EXPECT_THAT(h->meta, ::testing::Not(HasSubstr("times")));
  EXPECT_THAT(h->meta, HasSubstr(R"("interval":10)"));
  auto first = pack::readPart(r, *h, 0);
  ASSERT_TRUE(first);
  // FF D8 is the marker that opens a JPEG stream.
  EXPECT_EQ(first->substr(0, 2), "\xff\xd8");
  // Four frames are too few for black bars but are measured for colours.
  ASSERT_TRUE(meta->colors);
  EXPECT_EQ(meta->colors->tiles, 4);
}

TEST(TrickPack, Failures) {
  fftest::TempDir dir;
  fs::create_directories(dir.file("empty"));
  auto none = norm::buildTrickplay(base::background(), {dir.file("empty")}, 1, {}, 1, dir.file("a.pack"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no thumbnails");

  // A frame over 2048 pixels wide among the sampled ones.
  tricktest::frames(dir.file("wide"), "a", 3);
  // "b.png" sorts after a001 to a003, so it is the fourth picture; the error message counts from
  // 1.
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "color=red:s=2100x8", "-frames:v", "1", dir.file("wide") + "/b.png"});
  auto wide = norm::buildTrickplay(base::background(), {dir.file("wide")}, 1, {}, 1, dir.file("w.pack"));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "thumbnail 4: not a thumbnail");
  EXPECT_FALSE(fs::exists(dir.file("w.pack")));
  EXPECT_FALSE(fs::exists(dir.file("w.pack.tiles")));
  // The caller's frames stay.
  EXPECT_TRUE(fs::exists(dir.file("wide") + "/b.png"));

  // A file named .png that is no PNG.
  fs::create_directories(dir.file("fake"));
  // The extension is enough to get the file into the list, so the refusal has to come from its
  // content.
  fftest::writeFile(dir.file("fake") + "/1.png", "not a picture at all, just text");
  auto fake = norm::buildTrickplay(base::background(), {dir.file("fake")}, 1, {}, 1, dir.file("f.pack"));
  ASSERT_FALSE(fake);
  EXPECT_EQ(fake.error().message(), "thumbnail 1: not a thumbnail");
}
