/*
 * Checks the path of picture subtitles from a media file to placed images: packets are cut out of
 * a raw copy by a listing, decoded, and put on the video frame as fractions of its size. The first
 * tests feed hand-written listings, probe answers and events to single steps, with expected values
 * that can be worked out by hand. The extraction test then has ffmpeg make real PGS and DVD
 * streams from one set of cues and expects the same boxes back, both straight from the file and
 * from copies made by another run. It needs a working ffmpeg and ffprobe.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/jsonvalue.h"
#include "fixtures.h"  // the media toolkit tests' folders and ffmpeg runs
#include "streams.h"
#include "subs/read.h"

using namespace brindel;
using namespace brindel::subs;
using namespace substreams;
using fftest::TempDir;

TEST(Packets, FramecrcListing) {
  const std::string bin = "abcdefghij";
  // The sizes 3 and 7 cut the ten bytes one after the other, with no offsets in the listing. The
  // checksums are made up, and the listing must read all the same.
  auto p = packetsFromListing(bin, "#format: frame checksums\n#version: 2\n0, 0, 0, 0, 3, 0x1\n0, 1500, 1500, 250, 7, 0x2\n");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->size(), 2u);
  EXPECT_DOUBLE_EQ((*p)[1].pts, 1.5);  // milliseconds without a time base line
  EXPECT_DOUBLE_EQ((*p)[1].dur, 0.25);
  EXPECT_EQ((*p)[0].data, "abc");
  EXPECT_EQ((*p)[1].data, "defghij");

  // 90000 ticks of 1/90000 s make 1 s. The empty line at the end must not count as a packet.
  p = packetsFromListing(bin, "#tb 0: 1/90000\n0, 90000, 90000, x, 10, 0x1\n\n");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_DOUBLE_EQ((*p)[0].pts, 1);
  EXPECT_DOUBLE_EQ((*p)[0].dur, 0);  // a field that does not read counts 0

  struct Bad {
    const char* listing;
    const char* error;
  };
  // The first listing asks for 4 + 7 = 11 bytes of 10. A negative size is refused with the same
  // message, although -1 is not above 10.
  for (const Bad& b : std::vector<Bad>{
           {"0, 0, 0, 0, 4, 0x1\n0, 1, 1, 0, 7, 0x1\n", "inconsistent packets (11 > 10)"},
           {"0, 0, 0, 0, -1, 0x1\n", "inconsistent packets (-1 > 10)"},
       }) {
    auto r = packetsFromListing(bin, b.listing);
    ASSERT_FALSE(r) << b.listing;
    EXPECT_EQ(r.error().message(), b.error);
  }

  TempDir dir;
  auto missing = packetsFrom(dir.file("none"));
  EXPECT_FALSE(missing);
}

TEST(Packets, ProbeListingCutsTheCopy) {
  // A packet without a time still takes its bytes: the first has 2, so the second starts at offset
  // 2 and gets "cde".
  auto p = cutPackets(R"({"packets":[{"pts_time":"0.500000","duration_time":"N/A","size":"2"},{"pts_time":"N/A","size":"3"}]})",
                      "abcde");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_DOUBLE_EQ((*p)[0].pts, 0.5);
  EXPECT_DOUBLE_EQ((*p)[0].dur, 0);
  EXPECT_EQ((*p)[1].data, "cde");
  auto bad = cutPackets(R"({"packets":[{"size":"6"}]})", "abcde");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "inconsistent packets (6 > 5)");
  EXPECT_FALSE(cutPackets("{", "abcde"));
}

TEST(Packets, DVDPaletteFromTheDescription) {
  // Wraps a description in a probe answer as the stream's extradata. dumpJSON does the escaping,
  // since the dump itself holds line breaks.
  auto answer = [](const std::string& text) {
    // ffprobe's dump of the description: 16 bytes a line, hex groups of 2 bytes.
    std::string dump = "\n";
    for (size_t at = 0; at < text.size(); at += 16) {
      std::string line = fmt::format("{:08x}: ", at);
      for (size_t i = at; i < std::min(text.size(), at + 16); i += 2) {
        line += fmt::format("{:02x}", uint8_t(text[i]));
        // With an odd number of bytes the last group has just two hex digits.
        if (i + 1 < text.size() && i + 1 < at + 16) line += fmt::format("{:02x}", uint8_t(text[i + 1]));
        line += ' ';
      }
      // The text column keeps the description's own line breaks, so the dump line for "size:
      // 720x480" is split after 13 characters. The palette has to come out right in spite of that.
      dump += line + " " + text.substr(at, 16) + "\n";
    }
    return R"({"streams":[{"index":0,"extradata":)" + base::dumpJSON(base::Json(dump)) + "}]}";
  };
  DVDPalette greys = paletteFromProbe("{}");
  // The fallback palette steps evenly from black to white: entry 3 is 3 × 17 = 51, entry 15 is
  // 255.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(greys[i], (RGBA{uint8_t(i * 17), uint8_t(i * 17), uint8_t(i * 17), 255}));

  DVDPalette p = paletteFromProbe(answer("size: 720x480\npalette: 102030, ffffff, 00ff00\n"));
  EXPECT_EQ(p[0], (RGBA{0x10, 0x20, 0x30, 255}));
  EXPECT_EQ(p[1], (RGBA{255, 255, 255, 255}));
  EXPECT_EQ(p[2], (RGBA{0, 255, 0, 255}));
  EXPECT_EQ(p[3], greys[3]);  // three entries: the rest stay grey

  // The blank entry and the one of ten digits still use up their places, so 123456 lands at index
  // 3 and not at 1.
  p = paletteFromProbe(answer("palette: 000001, , ff00000000, 123456\n"));
  EXPECT_EQ(p[0], (RGBA{0, 0, 1, 255}));
  EXPECT_EQ(p[1], greys[1]);  // entries that do not read keep their grey
  EXPECT_EQ(p[2], greys[2]);
  EXPECT_EQ(p[3], (RGBA{0x12, 0x34, 0x56, 255}));
  EXPECT_EQ(paletteFromProbe(answer("size: 720x480\n")), greys);
  EXPECT_EQ(paletteFromProbe("not json"), greys);
}

TEST(Placement, OnTheFrameAndItsCrop) {
  auto ev = [](double s, double e, double x, double y, double w, double h) {
    ImageEvent v;
    v.start = s, v.end = e, v.X = x, v.Y = y, v.W = w, v.H = h;
    return v;
  };
  const Crop crop{1920, 800, 0, 140};
  // Y and H are measured on the crop, which starts at row 140 and is 800 high: (740 − 140) / 800 =
  // 0.75 and 60 / 800 = 0.075. The second event would be at (960 − 140) / 800 = 1.025, so it moves
  // up to 1 − 0.075 = 0.925.
  auto placed = place({ev(1, 2, 960, 740, 480, 60), ev(3, 4, 960, 960, 480, 60)}, 1920, 1080, 1920, 1080, 0, crop);
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_DOUBLE_EQ(placed[0].Y, 0.75);
  EXPECT_DOUBLE_EQ(placed[0].H, 0.075);
  EXPECT_DOUBLE_EQ(placed[0].X, 0.5);
  EXPECT_DOUBLE_EQ(placed[0].W, 0.25);
  EXPECT_DOUBLE_EQ(placed[1].Y, 0.925);  // in the black bar below the crop: held at 1 − H

  // A canvas of another size than the video is its own reference; the crop is not used.
  placed = place({ev(1, 2, 360, 240, 72, 48)}, 720, 480, 1920, 1080, 0, crop);
  EXPECT_DOUBLE_EQ(placed[0].X, 0.5);
  EXPECT_DOUBLE_EQ(placed[0].Y, 0.5);
  EXPECT_DOUBLE_EQ(placed[0].W, 0.1);
  // No frame size: the video's.
  placed = place({ev(1, 2, 192, 108, 192, 108)}, 0, 0, 1920, 1080, 0, std::nullopt);
  EXPECT_DOUBLE_EQ(placed[0].X, 0.1);
  EXPECT_DOUBLE_EQ(placed[0].H, 0.1);

  // The video start: an event ending before it goes, one across it starts at 0.
  placed = place({ev(1, 2, 0, 0, 10, 10), ev(9, 10.5, 0, 0, 10, 10), ev(12, 13, -50, 0, 2000, 10)}, 1920, 1080, 1920,
                 1080, 10, std::nullopt);
  // With the video starting at 10, the event at 1 to 2 is dropped, 9 to 10.5 becomes 0 to 0.5, and
  // 12 starts at 2. The last is 2000 / 1920 wide, so 1 − W is negative and X must end at 0
  // instead.
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_DOUBLE_EQ(placed[0].start, 0);
  EXPECT_DOUBLE_EQ(placed[0].end, 0.5);
  EXPECT_DOUBLE_EQ(placed[1].start, 2);
  EXPECT_DOUBLE_EQ(placed[1].X, 0);  // wider than the frame: at the left edge, W kept
  EXPECT_GT(placed[1].W, 1);

  ff::Stream other;
  other.codecName = "subrip";
  // The codec has to be refused even with no packets and a path that cannot be opened.
  auto r = images(base::background(), "/nonexistent", {}, 1920, 1080, 0, other, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image subtitles subrip not supported");

  // A DVD stream of width 0 draws on the video's frame.
  ff::Stream dvd;
  dvd.codecName = "dvd_subtitle";
  DVDUnit u;
  // Area edges are inclusive, so 100 to 109 is 10 pixels wide, and rows 50 and 51 take one row
  // from each field.
  u.x1 = 100, u.x2 = 109, u.y1 = 50, u.y2 = 51, u.top = dvdField(1, 0, 10), u.bottom = dvdField(1, 0, 10);
  // The packet has no duration and the unit no stop command, yet one image must come out. On the
  // 200 × 100 video, 100 / 200 and 50 / 100 both give 0.5.
  std::vector<Packet> ps = {Packet{1, 0, dvdUnit(u)}};
  r = images(base::background(), "/nonexistent", ps, 200, 100, 0, dvd, std::nullopt);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_DOUBLE_EQ((*r)[0].X, 0.5);
  EXPECT_DOUBLE_EQ((*r)[0].Y, 0.5);
}

TEST(Placement, TimingLinesAndReadablePictures) {
  struct Case {
    double x, y, w, h;
    const char* want;
  };
  // A centred box low in the frame needs no settings, and one near the top gets its Y as `line`.
  // Off centre, `position` is the middle of the box and `size` its width plus 8 points: 0.7 + 0.25
  // / 2 = 0.825 rounds to 83%, and 25 + 8 gives 33%.
  for (const Case& c : std::vector<Case>{
           {0.3, 0.8, 0.4, 0.1, "00:00:01.000 --> 00:00:02.500"},
           {0.3, 0.05, 0.4, 0.1, "00:00:01.000 --> 00:00:02.500 line:5%"},
           {0.05, 0.8, 0.2, 0.1, "00:00:01.000 --> 00:00:02.500 position:15% size:28% align:center"},
           {0, 0.8, 0.02, 0.1, "00:00:01.000 --> 00:00:02.500 position:1% size:10% align:center"},
           {0.7, 0.1, 0.25, 0.1, "00:00:01.000 --> 00:00:02.500 line:10% position:83% size:33% align:center"},
       }) {
    ImageEvent e;
    e.start = 1, e.end = 2.5, e.X = c.x, e.Y = c.y, e.W = c.w, e.H = c.h;
    EXPECT_EQ(imageTiming(e), c.want);
  }

  Picture pic(100, 40);
  pic.fill({0, 0, 100, 40}, RGBA{255, 255, 255, 255});
  pic.fill({0, 0, 50, 40}, RGBA{255, 0, 0, 0});  // transparent half: the grey shows
  // A half-transparent pixel in the last corner tests the blending and the far edge of the margin
  // together.
  pic.set(99, 39, RGBA{0, 0, 0, 128});
  auto png = encodePNG(pic, pic.bounds());
  ASSERT_TRUE(png);
  auto readable = subs::readable(*png);
  ASSERT_TRUE(readable) << readable.error().message();
  auto back = decodePNG(*readable);
  ASSERT_TRUE(back);
  // A margin of 16 on each side: 100 + 32 = 132 and 40 + 32 = 72. Picture pixel (x, y) is
  // therefore found at (x + 16, y + 16) below.
  EXPECT_EQ(back->width(), 132);
  EXPECT_EQ(back->height(), 72);
  const RGBA grey{0x60, 0x60, 0x60, 255};
  EXPECT_EQ(back->at(0, 0), grey);
  EXPECT_EQ(back->at(131, 71), grey);
  EXPECT_EQ(back->at(16, 16), grey);
  EXPECT_EQ(back->at(66, 16), (RGBA{255, 255, 255, 255}));
  // This is (99, 39) of the picture: 96 × (255 − 128) / 255 = 47.8, rounded to 48.
  EXPECT_EQ(back->at(115, 55), (RGBA{48, 48, 48, 255}));  // half black over grey
  EXPECT_FALSE(subs::readable("not a picture"));
}

namespace {

// The cues don't overlap, since each one is cleared by its own display set before the next is
// shown. Positions refer to the 720 × 480 frame that supOf writes, which expectCues divides by.
const std::vector<TimedBox> kCues = {{1, 3.5, 100, 400, 200, 30}, {5, 6, 300, 50, 120, 20}, {7.25, 9, 40, 440, 640, 24}};

// Only end times get the slack; starts must match to a microsecond. The size check comes first
// because the loop indexes kCues by the events found.
void expectCues(const std::vector<ImageEvent>& ev, double timeSlack, const char* what) {
  ASSERT_EQ(ev.size(), kCues.size()) << what;
  for (size_t i = 0; i < ev.size(); ++i) {
    const TimedBox& c = kCues[i];
    EXPECT_NEAR(ev[i].start, c.start, 1e-6) << what << " " << i;
    EXPECT_NEAR(ev[i].end, c.end, timeSlack) << what << " " << i;
    EXPECT_NEAR(ev[i].X, c.x / 720.0, 1e-9) << what << " " << i;
    EXPECT_NEAR(ev[i].Y, c.y / 480.0, 1e-9) << what << " " << i;
    EXPECT_NEAR(ev[i].W, c.w / 720.0, 1e-9) << what << " " << i;
    EXPECT_NEAR(ev[i].H, c.h / 480.0, 1e-9) << what << " " << i;
    auto pic = decodePNG(ev[i].png);
    ASSERT_TRUE(pic);
    // Counting opaque pixels checks the decoded area without relying on colours, which differ
    // between the formats: the first cue must give 200 × 30 = 6000.
    int opaque = 0;
    for (int y = 0; y < pic->height(); ++y)
      for (int x = 0; x < pic->width(); ++x) opaque += pic->at(x, y).a == 255;
    EXPECT_EQ(opaque, int(c.w * c.h)) << what << " " << i;
  }
}

}  // namespace

TEST(Extraction, StreamsMadeByFFmpeg) {
  TempDir dir;
  fftest::writeFile(dir.file("cues.sup"), supOf(kCues));
  // ffmpeg reads the PGS cues, keeps them in Matroska, and also encodes them as DVD
  // subpictures (each ending where the next display set clears it).
  const std::string sup = dir.file("cues.sup");
  // -copyts keeps the first cue at 1 s, where ffmpeg would otherwise shift the input to start at
  // 0. The macro ends this test when the helper fails, as a fatal failure inside a helper leaves
  // only the helper.
  ASSERT_NO_FATAL_FAILURE(fftest::ffmpegOrDie({"-i", sup, "-copyts", "-c:s", "copy", dir.file("pgs.mkv")}));
  ASSERT_NO_FATAL_FAILURE(fftest::ffmpegOrDie(
      {"-fix_sub_duration", "-i", sup, "-copyts", "-c:s", "dvdsub", "-s", "720x480", dir.file("dvd.mkv")}));
  for (const char* name : {"pgs.mkv", "dvd.mkv"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    auto probed = ff::probeFile(base::background(), path);
    ASSERT_TRUE(probed) << probed.error().message();
    ASSERT_EQ(probed->probe.streams.size(), 1u);
    const ff::Stream& s = probed->probe.streams[0];
    const bool dvd = s.codecName == "dvd_subtitle";
    // DVD stop times are counted in ticks of 1024/90000 s.
    const double slack = dvd ? 1024.0 / 90000 : 1e-6;

    // One tick is about 0.0114 s, the most a DVD end time may be off here.
    auto direct = extractImages(base::background(), path, 720, 480, std::nullopt, 0, s);
    ASSERT_TRUE(direct) << direct.error().message();
    expectCues(*direct, slack, "straight from the file");
    // Past its bound the copy is refused, not held.
    auto whole = readPackets(base::background(), path, int(s.index));
    ASSERT_TRUE(whole) << whole.error().message();
    // The exact payload size allows a limit just one byte too small, so the refusal is tested
    // right at the bound.
    size_t bytes = 0;
    for (const auto& p : *whole) bytes += p.data.size();
    auto capped = readPackets(base::background(), path, int(s.index), bytes - 1);
    ASSERT_FALSE(capped);
    EXPECT_NE(capped.error().message().find("larger than " + std::to_string(bytes - 1) + " bytes"), std::string::npos)
        << capped.error().message();

    // The copies an encode's run makes beside its outputs.
    std::vector<std::string> args = {"-i", path, "-copyts"};
    // The prefix given here must be the one passed to imagesFrom, which finds the copies by it.
    for (auto& a : bitmapOutputs(int(s.index), dir.file(std::string(name) + "-copy"))) args.push_back(a);
    ASSERT_NO_FATAL_FAILURE(fftest::ffmpegOrDie(args));
    auto copied = imagesFrom(base::background(), dir.file(std::string(name) + "-copy"), path, 720, 480, std::nullopt, 0, s);
    ASSERT_TRUE(copied) << copied.error().message();
    expectCues(*copied, slack, "from the copies");
  }

  // The stream is described by hand because a missing file cannot be probed first. Its codec is a
  // supported one, so the error has to come from listing the packets and not from the codec check.
  auto bad = extractImages(base::background(), dir.file("missing.mkv"), 720, 480, std::nullopt, 0,
                           ff::Stream{.index = 0, .codecName = "hdmv_pgs_subtitle"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("ffprobe packets: ")) << bad.error().message();
}

TEST(Extraction, BitmapOutputs) {
  // The stream is mapped twice because each output holds half of what is needed: the bare packet
  // bytes in .bin, and their times and sizes in .crc. These are the two inputs that
  // packetsFromListing joins.
  EXPECT_EQ(bitmapOutputs(3, "/w/s3"),
            (std::vector<std::string>{"-map", "0:3", "-c", "copy", "-f", "data", "/w/s3.bin", "-map", "0:3", "-c", "copy",
                                      "-f", "framecrc", "/w/s3.crc"}));
}
