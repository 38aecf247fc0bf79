// The video run on sources made by ffmpeg: renditions read back with the fMP4 index, chunks
// that meet without a gap, the fallback when decoding on the chip fails, and runs that are
// not retried.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "../ff/fixtures.h"
#include "console/console.h"
#include "fakeff.h"
#include "mp4/index.h"
#include "norm/videoplan.h"
#include "norm/videorun.h"

using namespace brindel;
using norm::Rung;
using ::testing::HasSubstr;

namespace {

norm::Capabilities x264() {
  norm::Capabilities c;
  c.encoders = {{"libx264", true}};
  c.scaler = "swscale";
  return c;
}

struct Source {
  std::string path;
  ff::Probe probe;
  norm::Analysis analysis;
};

// Uses EXPECT_TRUE because the ASSERT macros do not compile in a function that returns a value.
// After a failed probe the caller gets a Source with only its path set, and its test goes on,
// already marked as failed.
Source hd() {
  Source s;
  s.path = fftest::sources().hd;
  auto p = ff::probeFile(base::background(), s.path);
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return s;
  s.probe = p->probe;
  s.analysis = *norm::describe(s.probe);
  return s;
}

// expectRenditions lists the file names and sizes for these two rungs in this order, so the two
// must change together.
const std::vector<Rung> kLadder = {{480, "h264", 8, false, 30, 1200, 0}, {240, "h264", 8, false, 30, 400, 0}};

// Warnings logged while the object lives.
struct Warnings {
  // Guards got, which the sink fills and matching reads. Being a mutex, it also stops the struct
  // from being copied or moved, so the pointer captured by the sink stays valid.
  std::mutex mu;
  std::vector<std::string> got;
  Warnings() {
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(mu);
      if (r.level != "warn") return;
      // Joins the message and its further lines into one entry, so that counting entries counts
      // warnings and a search finds text from any line.
      std::string all = r.msg;
      for (auto& m : r.more) all += "\n" + m;
      got.push_back(console::plain(all));
    });
  }
  ~Warnings() { console::setSink(nullptr); }
  std::vector<std::string> matching(const std::string& s) {
    // Flushes before taking the lock: the sink locks mu too, so waiting for it with mu held could
    // block forever.
    console::flush();
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& g : got)
      if (g.find(s) != std::string::npos) out.push_back(g);
    return out;
  }
};

// Restores an environment variable at the end of a test.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(std::string n, const std::string& v) : name(std::move(n)) {
    // Copied at once, since setenv may invalidate the pointer from getenv. An empty optional means
    // the variable was unset, which differs from set but empty.
    if (const char* o = std::getenv(name.c_str())) old = o;
    ::setenv(name.c_str(), v.c_str(), 1);
  }
  ~EnvGuard() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

void expectRenditions(const norm::VideoPlan& plan, const std::string& dir, double seconds) {
  struct Want {
    const char* file;
    int w, h;
  };
  // Widths are even: at 16:9 a height of 480 gives 853.33 and 240 gives 426.67, and the nearest
  // even numbers are 854 and 426.
  std::vector<Want> want = {{"video_480p_h264_8b_sdr.mp4", 854, 480}, {"video_240p_h264_8b_sdr.mp4", 426, 240}};
  ASSERT_EQ(plan.targets.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(want[k].file);
    EXPECT_EQ(plan.targets[k].file, dir + "/" + want[k].file);
    auto idx = mp4::indexFile(plan.targets[k].file);
    ASSERT_TRUE(idx) << idx.error().message();
    EXPECT_EQ(idx->kind, "vide");
    EXPECT_EQ(idx->width, want[k].w);
    EXPECT_EQ(idx->height, want[k].h);
    EXPECT_THAT(idx->codec, ::testing::StartsWith("avc1."));
    EXPECT_FALSE(idx->segments.empty());
    // At 25 frames a second one frame lasts 0.04 s, so a single lost or extra frame fails this.
    EXPECT_NEAR(idx->seconds(idx->duration), seconds, 1e-6);
  }
}

}  // namespace

TEST(RunVideo, ATwoRungLadderWithThumbnailsFromOneRun) {
  auto src = hd();
  normtest::TempDir dir;
  auto caps = x264();
  auto plan = norm::planVideo(src.path, src.probe, src.analysis, kLadder, &caps, "speed", dir.path + "/luts", dir.path,
                              1, std::nullopt, {}, {}, "");
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<std::pair<double, double>> progress;
  auto r = norm::runVideo(base::background(), *plan, [&](double f, double s) { progress.emplace_back(f, s); }, 2);
  ASSERT_TRUE(r) << r.error().message();
  expectRenditions(*plan, dir.path, 2.0);
  for (auto& [f, s] : progress) {
    EXPECT_GE(f, 0);
    EXPECT_LE(f, 1);
  }
  // One thumbnail a second: frames 0 and 25.
  std::vector<std::string> pngs;
  // Directory order is unspecified, hence the sort. Comparing the whole list also catches a third
  // picture at the end of the 2 s source.
  for (auto& e : std::filesystem::directory_iterator(plan->trickDir)) pngs.push_back(e.path().filename().string());
  std::sort(pngs.begin(), pngs.end());
  EXPECT_EQ(pngs, (std::vector<std::string>{"000001.png", "000002.png"}));
}

// Each one-second span must yield exactly 1.0 s. If the frame at 1 s went to both chunks, the
// first would last 1.04 s; if it went to neither, the second would last 0.96 s.
TEST(RunVideo, NeighbouringChunksShareNoFrameAndMissNone) {
  auto src = hd();
  auto caps = x264();
  for (auto span : {norm::Range{0, 1}, norm::Range{1, 2}}) {
    SCOPED_TRACE(span.start);
    normtest::TempDir dir;
    auto plan = norm::planVideo(src.path, src.probe, src.analysis, kLadder, &caps, "speed", dir.path + "/luts",
                                dir.path, 0, span, {}, {}, "");
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_TRUE(norm::runVideo(base::background(), *plan, {}, span.end - span.start));
    expectRenditions(*plan, dir.path, 1.0);
  }
}

TEST(RunVideo, HardwareDecodingThatFailsFallsBackToTheProcessorOnce) {
  auto src = hd();
  normtest::TempDir dir;
  // Names a device that does not exist, so opening it fails even on a machine with working VAAPI
  // hardware.
  EnvGuard device("BRINDEL_VAAPI_DEVICE", dir.path + "/no-such-device");
  auto caps = x264();
  caps.hwDecode = "vaapi";
  auto plan = norm::planVideo(src.path, src.probe, src.analysis, kLadder, &caps, "speed", dir.path + "/luts", dir.path,
                              0, std::nullopt, {}, {}, caps.hwDecode);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_FALSE(plan->soft.empty());
  Warnings w;
  auto r = norm::runVideo(base::background(), *plan);
  ASSERT_TRUE(r) << r.error().message();
  auto warned = w.matching("Hardware decoding failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("decoding on the processor instead"));
  EXPECT_THAT(warned[0], HasSubstr("ffmpeg: exit status"));
  expectRenditions(*plan, dir.path, 2.0);
}

// The probe and analysis are filled in by hand because the source need not exist: the fake ffmpeg
// records its arguments and fails.
TEST(RunVideo, NoThirdAttemptAndNoRetryOfACancelledRun) {
  normtest::FakeFFmpeg fake;
  fake.install();
  normtest::TempDir dir;
  ff::Probe probe;
  ff::Stream s;
  s.codecType = "video";
  s.codecName = "h264";
  s.width = 1280;
  s.height = 720;
  probe.streams.push_back(s);
  norm::Analysis a;
  a.fps = "25";
  a.dispW = 1280;
  a.dispH = 720;
  a.dynamic = "sdr";
  auto caps = x264();
  auto plan = norm::planVideo("/m/src.mkv", probe, a, kLadder, &caps, "speed", dir.path + "/luts", dir.path, 0,
                              std::nullopt, {}, {}, "cuda");
  ASSERT_TRUE(plan);
  {
    Warnings w;
    auto r = norm::runVideo(fake.ctx, *plan);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("fake failure for libx264"));
    EXPECT_EQ(w.matching("Hardware decoding failed").size(), 1u);
    auto calls = fake.calls();
    // Two calls: the hardware attempt, then the one without -hwaccel. The second failure is
    // returned as the error instead of leading to another try.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0], HasSubstr("-hwaccel cuda"));
    EXPECT_THAT(calls[1], ::testing::Not(HasSubstr("-hwaccel")));
  }
  {
    Warnings w;
    auto [ctx, cancel] = base::withCancel(fake.ctx);
    // Cancelled before the run starts, so a plan that has a fallback must still return Canceled
    // without using it.
    cancel();
    auto r = norm::runVideo(ctx, *plan);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrorKind::Canceled)) << r.error().message();
    EXPECT_TRUE(w.matching("Hardware decoding failed").empty());
    EXPECT_EQ(fake.calls().size(), 2u) << "nothing more ran";
  }
}
