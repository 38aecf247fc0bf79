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
  c.Encoders = {{"libx264", true}};
  c.Scaler = "swscale";
  return c;
}

struct Source {
  std::string path;
  ff::Probe probe;
  norm::Analysis analysis;
};

Source hd() {
  Source s;
  s.path = fftest::sources().hd;
  auto p = ff::ProbeFile(base::background(), s.path);
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return s;
  s.probe = p->probe;
  s.analysis = *norm::Describe(s.probe);
  return s;
}

const std::vector<Rung> kLadder = {{480, "h264", 8, false, 30, 1200, 0}, {240, "h264", 8, false, 30, 400, 0}};

// Warnings logged while the object lives.
struct Warnings {
  std::mutex mu;
  std::vector<std::string> got;
  Warnings() {
    console::SetSink([this](const console::Record& r) {
      std::lock_guard lk(mu);
      if (r.Level != "warn") return;
      std::string all = r.Msg;
      for (auto& m : r.More) all += "\n" + m;
      got.push_back(console::Plain(all));
    });
  }
  ~Warnings() { console::SetSink(nullptr); }
  std::vector<std::string> matching(const std::string& s) {
    console::Flush();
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
  std::vector<Want> want = {{"video_480p_h264_8b_sdr.mp4", 854, 480}, {"video_240p_h264_8b_sdr.mp4", 426, 240}};
  ASSERT_EQ(plan.Targets.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(want[k].file);
    EXPECT_EQ(plan.Targets[k].File, dir + "/" + want[k].file);
    auto idx = mp4::IndexFile(plan.Targets[k].File);
    ASSERT_TRUE(idx) << idx.error().message();
    EXPECT_EQ(idx->Kind, "vide");
    EXPECT_EQ(idx->Width, want[k].w);
    EXPECT_EQ(idx->Height, want[k].h);
    EXPECT_THAT(idx->Codec, ::testing::StartsWith("avc1."));
    EXPECT_FALSE(idx->Segments.empty());
    EXPECT_NEAR(idx->Seconds(idx->Duration), seconds, 1e-6);
  }
}

}  // namespace

TEST(RunVideo, ATwoRungLadderWithThumbnailsFromOneRun) {
  auto src = hd();
  normtest::TempDir dir;
  auto caps = x264();
  auto plan = norm::PlanVideo(src.path, src.probe, src.analysis, kLadder, &caps, "speed", dir.path + "/luts", dir.path,
                              1, std::nullopt, {}, {}, "");
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<std::pair<double, double>> progress;
  auto r = norm::RunVideo(base::background(), *plan, [&](double f, double s) { progress.emplace_back(f, s); }, 2);
  ASSERT_TRUE(r) << r.error().message();
  expectRenditions(*plan, dir.path, 2.0);
  for (auto& [f, s] : progress) {
    EXPECT_GE(f, 0);
    EXPECT_LE(f, 1);
  }
  // One thumbnail a second: frames 0 and 25.
  std::vector<std::string> pngs;
  for (auto& e : std::filesystem::directory_iterator(plan->TrickDir)) pngs.push_back(e.path().filename().string());
  std::sort(pngs.begin(), pngs.end());
  EXPECT_EQ(pngs, (std::vector<std::string>{"000001.png", "000002.png"}));
}

TEST(RunVideo, NeighbouringChunksShareNoFrameAndMissNone) {
  auto src = hd();
  auto caps = x264();
  for (auto span : {norm::Range{0, 1}, norm::Range{1, 2}}) {
    SCOPED_TRACE(span.Start);
    normtest::TempDir dir;
    auto plan = norm::PlanVideo(src.path, src.probe, src.analysis, kLadder, &caps, "speed", dir.path + "/luts",
                                dir.path, 0, span, {}, {}, "");
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_TRUE(norm::RunVideo(base::background(), *plan, {}, span.End - span.Start));
    expectRenditions(*plan, dir.path, 1.0);
  }
}

TEST(RunVideo, HardwareDecodingThatFailsFallsBackToTheProcessorOnce) {
  auto src = hd();
  normtest::TempDir dir;
  EnvGuard device("BRINDEL_VAAPI_DEVICE", dir.path + "/no-such-device");
  auto caps = x264();
  caps.HWDecode = "vaapi";
  auto plan = norm::PlanVideo(src.path, src.probe, src.analysis, kLadder, &caps, "speed", dir.path + "/luts", dir.path,
                              0, std::nullopt, {}, {}, caps.HWDecode);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_FALSE(plan->Soft.empty());
  Warnings w;
  auto r = norm::RunVideo(base::background(), *plan);
  ASSERT_TRUE(r) << r.error().message();
  auto warned = w.matching("Hardware decoding failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr("decoding on the processor instead"));
  EXPECT_THAT(warned[0], HasSubstr("ffmpeg: exit status"));
  expectRenditions(*plan, dir.path, 2.0);
}

TEST(RunVideo, NoThirdAttemptAndNoRetryOfACancelledRun) {
  normtest::FakeFFmpeg fake;
  fake.install();
  normtest::TempDir dir;
  ff::Probe probe;
  ff::Stream s;
  s.CodecType = "video";
  s.CodecName = "h264";
  s.Width = 1280;
  s.Height = 720;
  probe.Streams.push_back(s);
  norm::Analysis a;
  a.FPS = "25";
  a.DispW = 1280;
  a.DispH = 720;
  a.Dynamic = "sdr";
  auto caps = x264();
  auto plan = norm::PlanVideo("/m/src.mkv", probe, a, kLadder, &caps, "speed", dir.path + "/luts", dir.path, 0,
                              std::nullopt, {}, {}, "cuda");
  ASSERT_TRUE(plan);
  {
    Warnings w;
    auto r = norm::RunVideo(fake.ctx, *plan);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("fake failure for libx264"));
    EXPECT_EQ(w.matching("Hardware decoding failed").size(), 1u);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0], HasSubstr("-hwaccel cuda"));
    EXPECT_THAT(calls[1], ::testing::Not(HasSubstr("-hwaccel")));
  }
  {
    Warnings w;
    auto [ctx, cancel] = base::withCancel(fake.ctx);
    cancel();
    auto r = norm::RunVideo(ctx, *plan);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrorKind::Canceled)) << r.error().message();
    EXPECT_TRUE(w.matching("Hardware decoding failed").empty());
    EXPECT_EQ(fake.calls().size(), 2u) << "nothing more ran";
  }
}
