// The job "frames": a film whose copy is replaced by one with a 12 s lead gets its pictures
// taken again at the matched times in the new copy, beside the old files that then go; a
// picture found nowhere is marked with the copy searched; an old JPEG is taken again as PNG.
#include <gtest/gtest.h>

#include <cmath>

#include "frames/splashfilm.h"
#include "server/frames/detail/splash.h"
#include "server/frames/detail/take.h"
#include "server/jobs/model.h"
#include "support/catalog_seed.h"

namespace {

using namespace brindel;
using framestest::Library;
namespace fs = std::filesystem;

// Copy A: 100 s of a zooming fractal whose colours jump every 7 s; copy B: 12 s of another
// picture, then A. 160 × 90, a fragment a second.
struct JobCopies {
  fftest::TempDir dir;
  std::string a, b;
  JobCopies() {
    a = dir.file("a.mp4");
    b = dir.file("b.mp4");
    std::vector<std::string> args = {"-f", "lavfi", "-i", "mandelbrot=size=160x90:rate=25", "-t", "100", "-vf",
                                     "hue=H=floor(t/7)*1.3:s=1.5"};
    args.insert(args.end(), splashtest::kFragmented.begin(), splashtest::kFragmented.end());
    args.push_back(a);
    fftest::ffmpegOrDie(args);
    args = {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=12", "-i", a, "-filter_complex",
            "[0:v][1:v]concat=n=2:v=1[v]", "-map", "[v]"};
    args.insert(args.end(), splashtest::kFragmented.begin(), splashtest::kFragmented.end());
    args.push_back(b);
    fftest::ffmpegOrDie(args);
  }
};

TEST(FramesJob, PicturesOfAReplacedCopyAreMatchedInTheNewOne) {
  JobCopies copies;
  brindel::testing::TempApp t{"frames-job"};
  Library lib{*t.app};
  cattest::Seed seed{*t.app->db};
  const int64_t a = lib.media(R"({"fps":"25"})"), b = lib.media(R"({"fps":"25"})");
  for (int64_t m : {a, b}) seed.exec("UPDATE media SET duration = ? WHERE id = ?", m == a ? 100.0 : 112.0, m);
  splashtest::rendition(lib, a, copies.a, "a/video.mp4", 160, 90);
  splashtest::rendition(lib, b, copies.b, "b/video.mp4", 160, 90);
  // The film was played by A; B plays it now, and A stays placed beside it.
  const cattest::Film f = seed.filmOf(b);
  seed.place(a, f.slot);

  auto picture = [&](const std::string& video, int64_t media, double at, const std::string& ext = ".png") {
    std::string out = server::framePath(*t.app, f.title, media, at);
    out = out.substr(0, out.size() - 4) + ext;
    fs::create_directories(fs::path(out).parent_path());
    fftest::ffmpegOrDie({"-ss", fmt::format("{:.3f}", at), "-i", video, "-frames:v", "1", out});
    return out;
  };
  auto row = [&](const std::string& src, int position) {
    return seed.exec("INSERT INTO artwork(owner, owner_id, kind, src, state, position, taken, created_at) VALUES "
                     "('work', ?, 'frame', ?, 'ready', ?, '160x90', 0)",
                     f.title, src, position);
  };
  const std::string matched = picture(copies.a, a, 61.25);
  const std::string lost = server::framePath(*t.app, f.title, a, 30);
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "color=black:size=160x90", "-frames:v", "1", lost});
  const std::string jpeg = picture(copies.b, b, 20, ".jpg");
  const int64_t m = row(matched, 0), l = row(lost, 1), j = row(jpeg, 2);
  EXPECT_EQ(server::framesToRetakeNow(*t.app), std::vector<int64_t>{f.title});

  server::Job job;
  job.id = 1;
  job.kind = "frames";
  job.ref = f.title;
  auto done = server::jobFrames(*t.app, t.app->ctx, job);
  ASSERT_TRUE(done) << done.error().message();

  auto read = [&](int64_t id) {
    std::string src, state;
    std::optional<int64_t> miss;
    EXPECT_TRUE(t.app->db->queryRow("SELECT src, state, frame_miss FROM artwork WHERE id = ?", id).scan(src, state, miss));
    return std::make_tuple(src, state, miss);
  };
  const auto [srcM, stateM, missM] = read(m);
  EXPECT_EQ(server::frameMedia(srcM), b);
  EXPECT_NEAR(server::frameAt(srcM), 73.25, 0.1) << srcM;
  EXPECT_EQ(stateM, "stale");
  EXPECT_FALSE(missM);
  EXPECT_TRUE(fs::exists(srcM));
  EXPECT_FALSE(fs::exists(matched)) << "the old file goes";

  const auto [srcL, stateL, missL] = read(l);
  EXPECT_EQ(srcL, lost) << "left as it was";
  EXPECT_EQ(stateL, "ready");
  EXPECT_EQ(missL, b) << "searched in vain in B";
  EXPECT_TRUE(fs::exists(lost));

  const auto [srcJ, stateJ, missJ] = read(j);
  EXPECT_EQ(srcJ, server::framePath(*t.app, f.title, b, 20));
  EXPECT_TRUE(fs::exists(srcJ));
  EXPECT_FALSE(fs::exists(jpeg));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM jobs WHERE kind = 'images' AND state = 'queued'"), 2);

  // Nothing of the film is left to take again: the lost picture was searched in B.
  EXPECT_TRUE(server::framesToRetakeNow(*t.app).empty());
}

}  // namespace
