/*
 * Compares the ffmpeg arguments built for still frames, strips and previews with full literal
 * lists, then runs a real ffmpeg to see that they give pictures of the asked size. Cases start
 * from one shared spec and change just the fields under test, so a mismatch points at those
 * fields. The argument tests need no video, though the PQ case does write a lookup table to a
 * temporary folder. The extraction test needs an ffmpeg with lavfi and libx264.
 */
#include "norm/frames.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "fixtures.h"
#include "golden.h"
#include "norm/filterpath.h"

namespace norm = brindel::norm;
namespace ff = brindel::ff;
namespace base = brindel::base;
using normtest::Args;
using normtest::concat;

namespace framestest {

norm::FrameSpec spec() {
  norm::FrameSpec s;
  s.source = "/m/film.mkv";
  s.width = 320;
  s.height = 180;
  // Four decimals, so that the expected "12.346" shows the rounding to milliseconds.
  s.time = 12.3456;
  // Without effect while dynamic is "sdr"; in the PQ case it becomes the 1000 in the table's file
  // name.
  s.peak = 1000;
  s.dynamic = "sdr";
  return s;
}

const Args kPNG = {"-c:v", "png", "-f", "image2"};

// The lookup-table steps for a PQ source of 1000 nits in BT.2020, limited range.
std::string pqSteps(const std::string& lutDir) {
  // The table works on RGB, so the picture is converted with the source's matrix before it and
  // tagged for BT.709 after it. The path goes through filterPath because colons and quotes have a
  // meaning in a filter graph.
  return "format=yuv420p10le,scale=in_color_matrix=bt2020:in_range=tv,format=gbrp16le,lut3d=file=" +
         norm::filterPath(lutDir + "/pq_1000_sdr.cube") + ":interp=tetrahedral,scale=out_color_matrix=bt709:out_range=pc";
}

}  // namespace framestest

TEST(FrameArgs, GoldenVectors) {
  fftest::TempDir luts;
  // Ends with "-vf", so the next element a case adds must be the filter graph.
  const Args head = {"-ss", "12.346", "-i", "/m/film.mkv", "-map", "0:v:0", "-frames:v", "1", "-vf"};
  struct Case {
    const char* name;
    norm::FrameSpec spec;
    Args want;
  };
  auto s = framestest::spec;
  // Changes a fresh copy, so no case sees the changes of another.
  auto with = [&](auto change) {
    auto x = s();
    change(x);
    return x;
  };
  // One tag is left empty, yet the wanted filter names bt709 for both iprimaries and itrc: a
  // missing tag falls back to bt709.
  ff::ColorTags tags{"", "bt709", "bt470bg", "pc"};
  // Width 0 drops both scale and setsar, even with a height of 180. Height 0 turns into -2, which
  // ffmpeg reads as in proportion and divisible by 2. A negative time is clamped to 0.000; that
  // case skips the first two elements of head to replace the usual seek.
  Case cases[] = {
      {"width and height", s(),
       concat({head, {"scale=320:180:flags=lanczos,setsar=1,format=rgb24"}, framestest::kPNG, {"out.png"}})},
      {"width 0 keeps the size", with([](auto& x) { x.width = 0; }),
       concat({head, {"format=rgb24"}, framestest::kPNG, {"out.png"}})},
      {"640 by 0 follows the aspect", with([](auto& x) { x.width = 640, x.height = 0; }),
       concat({head, {"scale=640:-2:flags=lanczos,setsar=1,format=rgb24"}, framestest::kPNG, {"out.png"}})},
      {"negative time", with([](auto& x) { x.time = -2.5; }),
       concat({{"-ss", "0.000"}, Args(head.begin() + 2, head.end()),
               {"scale=320:180:flags=lanczos,setsar=1,format=rgb24"}, framestest::kPNG, {"out.png"}})},
      {"SDR with tags", with([&](auto& x) { x.decoding = norm::Decode{{}, "", tags}; }),
       concat({head,
               {"scale=320:180:flags=lanczos,setsar=1,"
                "colorspace=all=bt709:range=tv:iprimaries=bt709:ispace=bt470bg:itrc=bt709:irange=pc,format=rgb24"},
               framestest::kPNG,
               {"out.png"}})},
      {"PQ through the table", with([&](auto& x) { x.dynamic = "pq", x.lutDir = luts.path; }),
       concat({head, {"scale=320:180:flags=lanczos,setsar=1," + framestest::pqSteps(luts.path) + ",format=rgb24"},
               framestest::kPNG, {"out.png"}})},
      {"decoded on the chip, cropped",
       with([](auto& x) {
         // The acceleration options belong to the input, so they must stand before "-i". The
         // download step opens the graph because the crop and scale after it work on frames in
         // memory.
         x.decoding = norm::Decode{{"-hwaccel", "vaapi"}, "hwdownload,format=nv12", std::nullopt};
         x.filters = {"crop=iw:ih*0.75"};
       }),
       concat({{"-hwaccel", "vaapi"}, head,
               {"hwdownload,format=nv12,crop=iw:ih*0.75,scale=320:180:flags=lanczos,setsar=1,format=rgb24"},
               framestest::kPNG, {"out.png"}})},
  };
  for (const auto& c : cases) {
    auto got = norm::frameArgs(c.spec, "rgb24", framestest::kPNG, "out.png");
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // The table path in the PQ case is the table really written.
  EXPECT_TRUE(std::filesystem::exists(luts.path + "/pq_1000_sdr.cube"));

  // A table that cannot be written fails the arguments.
  auto bad = with([](auto& x) { x.dynamic = "hlg", x.lutDir = "/proc/none"; });
  // /proc takes no new folders, not even from root, so the write fails whoever runs the test.
  EXPECT_FALSE(norm::frameArgs(bad, "rgb24", framestest::kPNG, "out.png"));
}

TEST(FrameArgs, StripsAndPreviews) {
  auto s = framestest::spec();
  s.width = 64;
  s.height = 36;
  s.time = -1;
  // Raw RGB frames go to standard output, so the log level is kept at errors and nothing else is
  // mixed into the run's output.
  auto want = [](const std::string& graph) {
    return Args{"-hide_banner", "-nostdin", "-loglevel", "error", "-ss", "0.000", "-i", "/m/film.mkv", "-t", "2.500",
                "-map", "0:v:0", "-an", "-sn", "-vf", graph, "-f", "rawvideo", "pipe:1"};
  };
  // A rate of 0 leaves the fps step out. Otherwise it comes first, so frames it drops are not
  // cropped or scaled, and the number is written without trailing zeros: 2.5 and 24.
  EXPECT_EQ(*norm::stripArgs(s, 2.5, 0), want("scale=64:36:flags=area,setsar=1,format=rgb24"));
  s.filters = {"crop=10:10"};
  EXPECT_EQ(*norm::stripArgs(s, 2.5, 2.5), want("fps=2.5,crop=10:10,scale=64:36:flags=area,setsar=1,format=rgb24"));
  EXPECT_EQ(*norm::stripArgs(s, 2.5, 24), want("fps=24,crop=10:10,scale=64:36:flags=area,setsar=1,format=rgb24"));

  EXPECT_EQ(norm::previewEncoder(true),
            std::make_pair(Args{"-c:v", "libwebp", "-quality", "85", "-f", "webp"}, std::string("image/webp")));
  EXPECT_EQ(norm::previewEncoder(false),
            std::make_pair(Args{"-c:v", "mjpeg", "-q:v", "3", "-f", "image2"}, std::string("image/jpeg")));
}

TEST(FrameDecode, ByTheMachinesDecoder) {
  // No capabilities, or capabilities without a hardware decoder, both give the empty Decode, which
  // adds no arguments.
  EXPECT_EQ(norm::frameDecode(nullptr, "hevc", 10), norm::Decode{});
  norm::Capabilities caps;
  EXPECT_EQ(norm::frameDecode(&caps, "hevc", 10), norm::Decode{});

  caps.hwDecode = "vaapi";
  // Keys are codec and bit depth. The false entry for h264/8 still uses the acceleration, but
  // without keeping the frames on the chip.
  caps.hwDecodes = std::map<std::string, bool>{{"hevc/10", true}, {"h264/8", false}};
  ::setenv("BRINDEL_VAAPI_DEVICE", "/dev/dri/renderD130", 1);
  auto chip = norm::frameDecode(&caps, "hevc", 10);
  EXPECT_EQ(chip.args, (Args{"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD130", "-hwaccel_output_format",
                             "vaapi"}));
  // Frames that stay in VA-API memory need this step before ordinary filters; the 10-bit source
  // asks for p010le.
  EXPECT_EQ(chip.download, "hwdownload,format=p010le");
  EXPECT_FALSE(chip.tags);
  // Not on the chip: decoded by the acceleration and handed over in memory.
  auto mem = norm::frameDecode(&caps, "h264", 8);
  EXPECT_EQ(mem.args, (Args{"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD130"}));
  EXPECT_EQ(mem.download, "");
  ::unsetenv("BRINDEL_VAAPI_DEVICE");

  caps.hwDecode = "cuda";
  // The hevc/10 entry is still true here, yet with cuda no output format is set, so the frames
  // arrive in memory.
  EXPECT_EQ(norm::frameDecode(&caps, "hevc", 10).args, (Args{"-hwaccel", "cuda"}));
}

TEST(FrameExtraction, RealFramesAndStrips) {
  fftest::TempDir dir;
  const std::string src = dir.file("src.mkv");
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=10:d=2", "-c:v", "libx264", src});
  auto s = framestest::spec();
  s.source = src;
  s.time = 1;
  s.width = 160;
  // Height 0 follows the 16:9 source: 160 × 180 / 320 = 90.
  s.height = 0;
  const std::string png = dir.file("f.png");
  auto r = norm::extractFrame(base::background(), s, png);
  ASSERT_TRUE(r) << r.error().message();
  auto probe = fftest::readText(png);
  ASSERT_GT(probe.size(), 24u);
  // Byte 0 of the PNG signature is not a letter, so the name starts at 1.
  EXPECT_EQ(probe.substr(1, 3), "PNG");
  // Width and height from the IHDR chunk: 160 × 90, 8-bit RGB (colour type 2).
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(probe[at])) << 24) | (uint32_t(uint8_t(probe[at + 1])) << 16) |
           (uint32_t(uint8_t(probe[at + 2])) << 8) | uint32_t(uint8_t(probe[at + 3]));
  };
  // Offset 16 is the 8-byte signature plus the chunk's length and type, 4 bytes each.
  EXPECT_EQ(be32(16), 160u);
  EXPECT_EQ(be32(20), 90u);
  EXPECT_EQ(probe[24], 8);
  EXPECT_EQ(probe[25], 2);

  s.width = 16;
  s.height = 8;
  s.time = 0.5;
  auto strip = norm::extractStrip(base::background(), s, 1, 4);
  ASSERT_TRUE(strip) << strip.error().message();
  // One second at 4 frames a second, 16 × 8 pixels of 3 bytes: 1536 bytes.
  EXPECT_EQ(strip->size(), 4u * 16 * 8 * 3);

  s.source = dir.file("missing.mkv");
  auto bad = norm::extractStrip(base::background(), s, 1, 4);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("ffmpeg: "));
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("missing.mkv"));
  // The type comes back even when the run fails. Either one is accepted, as it depends on the
  // encoders of the ffmpeg in use.
  auto [mime, res] = norm::extractPreview(base::background(), s, dir.file("p"));
  EXPECT_FALSE(res);
  EXPECT_TRUE(mime == "image/webp" || mime == "image/jpeg");
}
