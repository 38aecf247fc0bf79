// Frame sources and takes: the names of kept pictures, which source is the sharpest and the
// cheapest, the fragments copied out of a rendition, the picture area and size of a take,
// the software retry after a failed hardware decode and takes that write nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "db/db.h"
#include "db/zdoc.h"
#include "ff/fixtures.h"
#include "ff/probe.h"
#include "frames/fixture.h"
#include "images/pictures.h"
#include "mp4/index.h"
#include "mp4/indexjson.h"
#include "norm/colors.h"
#include "server/frames/detail/take.h"
#include "support/eventually.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;
using framestest::rendition;
using framestest::Library;

// A letterboxed source of 2 s: 1920 × 1080 with black rows of 108 at top and bottom.
const std::string& letterboxed() {
  // Both statics are built on the first call and kept until the process ends, so the film is
  // encoded once however many tests ask for it. dir stands before p because the lambda that fills
  // p already needs the folder.
  static fftest::TempDir dir;
  static std::string p = [] {
    std::string f = dir.file("film.mkv");
    // The picture is 1920 × 864 and pad puts it 108 rows down in a frame of 1080: 108 + 864 + 108
    // = 1080. Those 108 rows are a tenth of the height, which is what the crop of 0.1 at top and
    // bottom in the cropping test relies on.
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=1920x864:rate=25:duration=2", "-vf",
                         "pad=1920:1080:0:108:black", "-c:v", "libx264", "-preset", "ultrafast", f});
    return f;
  }();
  return p;
}

TEST(FramesNames, CodecsRanksAndFileNames) {
  // The bit depth comes out of the codec string itself: hvc1.2 and hev1.2 give 10 and hvc1.1 gives
  // 8, while av01 tells it by its last field. avc1 and avc3 both come out as h264. A string that
  // is not recognised, or an empty one, gives no name and 8 bits rather than an error.
  struct Codec {
    const char* text;
    const char* name;
    int bits;
  } codecs[] = {{"hvc1.2.4.L153.B0", "hevc", 10}, {"hvc1.1.6.L120.90", "hevc", 8}, {"hev1.2.4.L120", "hevc", 10},
                {"av01.0.08M.10", "av1", 10},     {"av01.0.08M.08", "av1", 8},      {"avc3.640028", "h264", 8},
                {"avc1.64000d", "h264", 8},       {"vp09.00.10.08", "", 8},         {"", "", 8}};
  for (const Codec& c : codecs) EXPECT_EQ(server::stemVideo(c.text), (std::pair<std::string, int>{c.name, c.bits})) << c.text;

  // A rank is the area of the size text, 1920 × 1080 = 2073600, and "source" gets the largest
  // int64 so that no size can outrank it. Text with a side missing or without numbers ranks 0, and
  // so does a size whose sides, or their product of about 10^22, do not fit in 64 bits.
  struct Rank {
    const char* taken;
    int64_t want;
  } ranks[] = {{"source", std::numeric_limits<int64_t>::max()}, {"1920x1080", 2073600}, {"3840x2160", 8294400},
               {"", 0}, {"abc", 0}, {"1920x", 0}, {"x1080", 0}, {"99999999999x99999999999", 0}};
  for (const Rank& r : ranks) EXPECT_EQ(server::takenRank(r.taken), r.want) << r.taken;

  brindel::testing::TempApp t{"frames-names"};
  // The name holds the media and the time in whole milliseconds: 61.25 s becomes 61250. 0.0005 s
  // is half a millisecond and rounds up to 1, and a NaN is written as 0, so the name stays
  // readable.
  EXPECT_EQ(server::framePath(*t.app, 12, 345, 61.25), (t.dir / "frames" / "12" / "345-61250.png").string());
  EXPECT_EQ(server::framePath(*t.app, 1, 2, 0.0005), (t.dir / "frames" / "1" / "2-1.png").string()) << "half away from 0";
  EXPECT_EQ(server::framePath(*t.app, 1, 2, std::nan("")), (t.dir / "frames" / "1" / "2-0.png").string());
  struct Name {
    const char* path;
    int64_t media;
    double at;
  } names[] = {{"/d/frames/12/345-61250.png", 345, 61.25}, {"/d/frames/7/7-1500.jpg", 7, 1.5},
               {"x-y.png", 0, 0}, {"/a/b/12.png", 12, 0}, {"3-4-5.png", 3, 0}};
  // Both readers use the file name alone, whatever the folder or extension, and give 0 for a part
  // they cannot read. In "3-4-5.png" the media 3 still reads, but what follows the first dash is
  // no plain number, so the time is 0.
  for (const Name& n : names) {
    EXPECT_EQ(server::frameMedia(n.path), n.media) << n.path;
    EXPECT_EQ(server::frameAt(n.path), n.at) << n.path;
  }
}

TEST(FramesNames, TheFragmentsAroundATime) {
  mp4::Index idx;
  idx.timescale = 1000;
  // Starts are 2000 ticks apart at 1000 ticks a second, so fragment i covers 2i to 2i + 2 seconds
  // and the twenty of them end at 40 s.
  for (int i = 0; i < 20; ++i) idx.segments.push_back({.offset = 100 + i * 10, .size = 10, .start = uint64_t(i) * 2000});
  struct Row {
    double t, span;
    // end is one past the last fragment taken. For 21 s with a span of 6, the time falls in
    // fragment 10 (20 to 22 s) and 27 s in fragment 13 (26 to 28 s); with one more after it, that
    // makes 10 up to 15. A time past the end, such as 100 s, falls back to the last fragment.
    size_t first, end;
  } rows[] = {{21, 0, 10, 12},  // the middle of fragment 10: it and the next
              {20, 0, 10, 12}, {39, 0, 19, 20},  // the last fragment alone
              {0, 0, 0, 2},    {21, 6, 10, 15}, {100, 0, 19, 20}};
  for (const Row& r : rows)
    EXPECT_EQ(server::fragmentsAround(idx, r.t, r.span), (std::pair<size_t, size_t>{r.first, r.end})) << r.t << "+" << r.span;
}

// Each test must call open() before anything else, because the app and the library are empty until
// then; this lets a test choose its configuration first. lib holds a reference to the app inside
// t, so it is declared after t and destroyed before it.
class FramesTake : public ::testing::Test {
 protected:
  void open(std::function<void(server::Config&)> configure = {}) {
    t.emplace("frames-take", brindel::testing::TempAppOptions{.configure = std::move(configure)});
    lib.emplace(*t->app);
  }
  server::App& app() { return *t->app; }
  // A media whose one video stem is the 10 s rendition, with its fragment index.
  int64_t renditionMedia() {
    // The media has no analysis and no source file on record, so the stem is the one thing a
    // picture can be taken from. Its id goes into the file name, which keeps two such media in one
    // test from colliding in copy_file.
    const int64_t m = lib->media();
    fs::create_directories(lib->path("r"));
    fs::copy_file(rendition(), lib->path(fmt::format("r/{}.mp4", m)));
    const int64_t s = lib->stem(m, "video", fmt::format("r/{}.mp4", m), "avc1.640015", 320, 180);
    auto idx = mp4::indexFile(rendition());
    EXPECT_TRUE(idx);
    EXPECT_TRUE(server::setStemIdx(*app().db, s, mp4::indexJSON(*idx)));
    return m;
  }
  // Names what is left in the app's tmp folder. With the error code given, a folder that does not
  // exist yields an empty list instead of an exception, so a test passes whether or not tmp was
  // ever created.
  std::vector<std::string> tmpFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(t->dir / "tmp", ec)) out.push_back(e.path().filename().string());
    return out;
  }
  base::Context ctx() { return app().ctx; }
  std::optional<brindel::testing::TempApp> t;
  std::optional<Library> lib;
};

TEST_F(FramesTake, TheSharpestAndTheCheapestSource) {
  open();
  const int64_t m = lib->media(R"({"fps":"25/1","disp_w":3840,"disp_h":2160})");  // its source is nowhere
  // None of these stem files exists on disk: the choice is made from the rows. By area b and c tie
  // at 3840 × 2160 = 8294400, and d and e tie at 1280 × 720 = 921600, so each end of the order
  // also shows that the earlier row wins a tie. The trick stem must not count as a source.
  lib->stem(m, "video", "s/a.mp4", "avc1.64000d", 1920, 1080);
  lib->stem(m, "video", "s/b.mp4", "hvc1.2.4.L153.B0", 3840, 2160);
  lib->stem(m, "video", "s/c.mp4", "hvc1.2.4.L153.B0", 3840, 2160, 1);
  lib->stem(m, "video", "s/d.mp4", "avc1.64000d", 1280, 720);
  lib->stem(m, "video", "s/e.mp4", "avc1.64000d", 720, 1280);
  lib->stem(m, "trick", "s/t.pack");
  auto best = server::bestFrameSource(app(), m);
  ASSERT_TRUE(best) << best.error().message();
  EXPECT_EQ(best->taken, "3840x2160");
  EXPECT_EQ(best->file, lib->path("s/b.mp4")) << "the first of equal areas";
  EXPECT_EQ(best->codec, "hevc");
  EXPECT_EQ(best->bits, 10);
  auto quick = server::quickFrameSource(app(), m);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->file, lib->path("s/d.mp4")) << "the first of the smallest";
  EXPECT_EQ(server::frameSourceRank(app(), m), 3840 * 2160);

  const int64_t empty = lib->media();
  auto none = server::bestFrameSource(app(), empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "nothing encoded to take a picture from");
  // -1 lies below the 0 that takenRank gives to unreadable text, so "nothing to take from" stays
  // distinct from "taken at an unknown size". A media id that does not exist gets the same answer
  // as one without stems.
  EXPECT_EQ(server::frameSourceRank(app(), empty), -1);
  EXPECT_FALSE(server::bestFrameSource(app(), 999999));
  EXPECT_EQ(server::frameSourceRank(app(), 999999), -1);
}

TEST_F(FramesTake, ARenditionIsReadFromTheFragmentsAroundTheTime) {
  open();
  const int64_t m = renditionMedia();
  auto src = server::bestFrameSource(app(), m);
  ASSERT_TRUE(src) << src.error().message();
  auto idx = mp4::indexFile(rendition());
  ASSERT_TRUE(idx);
  // Fragment 5 starts at 5 s: a frame at 5.5 s copies fragments 5 and 6 and asks for 0.5 s.
  std::vector<std::pair<int64_t, double>> calls;
  // A callback in place of ffmpeg records which file and time a take would be given. The size has
  // to be read inside it, since the fragment file is gone once readFrames returns.
  auto r = server::readFrames(ctx(), app(), m, *src, 0, 0,
                              [&](const std::string& file, const std::vector<std::string>&, int64_t, int64_t, double at,
                                  const std::optional<norm::Decode>&) -> base::Result<void> {
                                EXPECT_TRUE(file.find("/tmp/frames-") != std::string::npos) << file;
                                calls.emplace_back(int64_t(fs::file_size(file)), at);
                                return {};
                              },
                              5.5, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(calls.size(), 1u);
  const auto& segs = idx->segments;
  // The copied file is the rendition's initial part followed by the two fragments, and nothing
  // else; without that initial part the fragments could not be decoded on their own.
  EXPECT_EQ(calls[0].first, idx->initSize + segs[5].size + segs[6].size);
  // The time handed on counts from the start of the first copied fragment, not from the start of
  // the film.
  EXPECT_NEAR(calls[0].second, 5.5 - idx->seconds(segs[5].start), 1e-9);
  EXPECT_TRUE(tmpFiles().empty()) << "the fragment file goes with the take";

  // The real take: a PNG of the rendition's size, and what it was taken from.
  const std::string out = (t->dir / "frame.png").string();
  // A width of 0 keeps the size of the source.
  auto taken = server::takeFrameAs(ctx(), app(), m, 0, out, norm::extractFrame, 5.5);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, "320x180");
  auto size = norm::imageSize(fftest::readText(out));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair<int64_t, int64_t>{320, 180}));
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(FramesTake, ATakeThatWritesNothingFails) {
  open();
  const int64_t m = renditionMedia();
  const std::string out = (t->dir / "late.png").string();
  // Past the end, ffmpeg exits well and writes no picture.
  auto late = server::takeFrameAs(ctx(), app(), m, 0, out, norm::extractFrame, 50);
  ASSERT_FALSE(late);
  EXPECT_FALSE(fs::exists(out));
  // A retake past the end leaves the picture it would replace.
  fftest::writeFile(out, "the old picture");
  auto again = server::retakeFrame(ctx(), app(), m, 0, out, 50);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("picture at 0:50: ")) << again.error().message();
  EXPECT_EQ(fftest::readText(out), "the old picture");
  EXPECT_FALSE(fs::exists(out + ".new.png"));
  EXPECT_TRUE(tmpFiles().empty());
  // A retake that works replaces it.
  auto ok = server::retakeFrame(ctx(), app(), m, 0, out, 2);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(norm::imageSize(fftest::readText(out)));

  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Times that are not finite or lie before 0 are refused with a message of their own, unlike a
  // time past the end, which is only noticed when no picture comes out.
  for (double bad : {nan, inf, -inf, -1.0}) {
    auto r = server::takeFrameAs(ctx(), app(), m, 0, out + ".x.png", norm::extractFrame, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("frames: no time")) << r.error().message();
  }
}

// A fake ffmpeg in FFmpegDir: logs each run's decoding to ffmpeg.log, then behaves as `body`.
std::function<void(server::Config&)> fakeFFmpeg(const std::string& dir, const std::string& body) {
  // A run with -version goes straight to the real ffmpeg, so asking for the version neither
  // reaches body nor is logged. Other runs are logged only when they have -frames:v, as one line,
  // hw or sw, depending on -hwaccel. The spaces put around $* let the patterns match whole
  // arguments, the first and last included. body must then exec the real tool or exit by itself.
  fftest::fakeTool(dir, "ffmpeg",
                   "for a in \"$@\"; do [ \"$a\" = -version ] && exec " + fftest::realFFmpeg() +
                       " \"$@\"; done\n"
                       "for a in \"$@\"; do [ \"$a\" = -frames:v ] && { case \" $* \" in *\" -hwaccel \"*) echo hw;; "
                       "*) echo sw;; esac; } >> " + dir + "/ffmpeg.log; done\n" + body);
  fftest::fakeTool(dir, "ffprobe", "exec " + fftest::realFFprobe() + " \"$@\"\n");
  // dir is captured by value because the function runs later, inside open().
  return [dir](server::Config& c) { c.ffmpegDir = dir; };
}

TEST_F(FramesTake, AFailedHardwareDecodeIsRetriedOnceInSoftware) {
  fftest::TempDir tools;
  open(fakeFFmpeg(tools.path, "case \" $* \" in *\" -hwaccel \"*) echo 'no device' >&2; exit 1;; esac\nexec " +
                                  fftest::realFFmpeg() + " \"$@\"\n"));
  // The hardware decoder is set by hand, so the test does not depend on the machine: the fake tool
  // fails each run with -hwaccel anyway. It has to come after open(), which creates the app.
  auto caps = std::make_shared<norm::Capabilities>();
  caps->hwDecode = "cuda";
  app().caps.store(caps);
  const int64_t m = renditionMedia();
  const std::string out = (t->dir / "soft.png").string();
  auto taken = server::takeFrameAs(ctx(), app(), m, 160, out, norm::extractFrame, 3.2);
  ASSERT_TRUE(taken) << taken.error().message();
  // Exactly two lines: one hardware try and one software try, with no further retry.
  EXPECT_EQ(fftest::readText(tools.path + "/ffmpeg.log"), "hw\nsw\n");
  auto size = norm::imageSize(fftest::readText(out));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 160);
}

TEST_F(FramesTake, AnFFmpegThatExitsWellWithoutAPictureFails) {
  fftest::TempDir tools;
  // Each run except -version now succeeds and does nothing, so the exit code alone cannot tell
  // that the picture is missing.
  open(fakeFFmpeg(tools.path, "exit 0\n"));
  const int64_t m = renditionMedia();
  const std::string out = (t->dir / "none.png").string();
  auto taken = server::takeFrameAs(ctx(), app(), m, 0, out, norm::extractFrame, 3.2);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("wrote no picture"), std::string::npos) << taken.error().message();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(FramesTake, ACancelledRetakeLeavesNoTemporaryFile) {
  fftest::TempDir tools;
  // The frame run marks that it started and waits to be stopped.
  open(fakeFFmpeg(tools.path, "case \" $* \" in *\" -frames:v \"*) touch " + tools.path + "/started; exec sleep 60;; esac\nexec " +
                                  fftest::realFFmpeg() + " \"$@\"\n"));
  const int64_t m = renditionMedia();
  const std::string out = (t->dir / "kept.png").string();
  fftest::writeFile(out, "the old picture");
  auto [c, cancel] = base::withCancel(ctx());
  // The cancel comes from a second thread because retakeFrame blocks this one. Waiting for the
  // mark makes sure that ffmpeg is already running, so a stop in the middle is tested and not a
  // context cancelled beforehand.
  std::thread stopper([&, cancel = cancel] {
    if (testsupport::eventually([&] { return fs::exists(tools.path + "/started"); })) cancel();
  });
  auto r = server::retakeFrame(c, app(), m, 0, out, 3.2);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::Canceled) << r.error().message();
  EXPECT_EQ(fftest::readText(out), "the old picture");
  EXPECT_FALSE(fs::exists(out + ".new.png"));
  EXPECT_TRUE(tmpFiles().empty());
}

TEST_F(FramesTake, ASourceIsCroppedToItsPictureAreaAndScaled) {
  open();
  // The source file, present, probed and analysed as 1920 × 1080, with a seek-thumbnail pack
  // that had 10 % cut away at top and bottom.
  const std::string file = letterboxed();
  const int64_t m = lib->media(R"({"fps":"25","disp_w":1920,"disp_h":1080})");
  // The fingerprint ties the rows together: media, source_paths and source_probes must all carry
  // the same one for the file to be found as this media's source. Library makes it up itself, so
  // it is read back here.
  std::string fp;
  ASSERT_TRUE(app().db->queryRow("SELECT fp FROM media WHERE id = ?", m).scan(fp));
  const int64_t source = lib->exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)",
                                   fs::path(file).parent_path().string());
  lib->exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, ?, 0, 0)", source, file,
            fp, int64_t(fs::file_size(file)));
  auto probe = ff::probeFile(base::background(), file);
  ASSERT_TRUE(probe) << probe.error().message();
  lib->exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, ?)", fp, db::Blob{db::Z(probe->json)});
  // The tiles have the shape of the cropped picture: 64 wide gives 64 × 864 / 1920 = 28.8, so 29
  // high.
  std::vector<std::string> tiles(24, imagetest::encode(imagetest::ramp(64, 29), "png"));
  lib->pack(m, "p/trick.pack",
            {{"count", 24}, {"cols", 1}, {"w", 64}, {"h", 29}, {"interval", 1}, {"format", "webp"},
             {"crop", {{"t", 0.1}, {"b", 0.1}}}},
            tiles);

  auto src = server::bestFrameSource(app(), m);
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_EQ(src->taken, "source");
  EXPECT_EQ(server::frameSourceRank(app(), m), std::numeric_limits<int64_t>::max());
  struct Row {
    // Height follows from the crop and then the width: 1080 less two times 108 is 864, and at a
    // width of 960 that halves to 432. The take still reports "source" when scaled down, not the
    // size it wrote.
    int64_t w;
    int64_t outW, outH;
  } rows[] = {{0, 1920, 864}, {960, 960, 432}};
  for (const Row& r : rows) {
    const std::string out = (t->dir / fmt::format("w{}.png", r.w)).string();
    auto taken = server::takeFrameAs(ctx(), app(), m, r.w, out, norm::extractFrame, 1);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(*taken, "source");
    auto png = norm::decodeImage(fftest::readText(out));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->image.W, r.outW);
    EXPECT_EQ(png->image.H, r.outH);
    // The black rows are cut away: the first row of the picture is not black.
    int64_t light = 0;
    // Sums the second of the four bytes of each pixel in row 0. Had the crop been skipped, this
    // row would be padding and the average would stay near 0.
    for (int64_t x = 0; x < png->image.W; ++x) light += png->image.pix[size_t(x * 4 + 1)];
    EXPECT_GT(light / png->image.W, 20) << r.w;
  }
}

}  // namespace
