// Video runs for real: ffmpeg converts a small MPEG-2 file (a software encoder stands in
// for the video chip through the planner seam), the reading task cuts its output into
// pieces, and requests wait for them. The process, pipe, boxes, retiming, cache and waits
// all run as they do in the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ff/cmd.h"
#include "ff/fixtures.h"
#include "ff/tools.h"
#include "norm/caps.h"
#include "server/core/app.h"
#include "server/direct/info.h"
#include "server/direct/ladder.h"
#include "server/live/detail/output.h"
#include "server/live/state.h"
#include "server/live/detail/video.h"
#include "support/eventually.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The ffmpeg children of this process (they carry BRINDEL_PID) still running.
std::vector<pid_t> ffmpegChildren() {
  std::vector<pid_t> out;
  const std::string mark = "BRINDEL_PID=" + std::to_string(::getpid());
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream env(e.path() / "environ", std::ios::binary);
    std::stringstream ss;
    ss << env.rdbuf();
    const std::string text = ss.str();
    if (text.find(mark + '\0') == std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string c;
    std::getline(comm, c);
    std::ifstream stat(e.path() / "stat");
    std::string st;
    std::getline(stat, st);
    const auto close = st.rfind(')');
    if (c == "ffmpeg" && close != std::string::npos && st.size() > close + 2 && st[close + 2] != 'Z')
      out.push_back(std::stoi(name));
  }
  return out;
}

class LiveVideo : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir = new fftest::TempDir();
    src = dir->file("film.mkv");
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=60", "-c:v", "mpeg2video", "-g", "25",
                         "-b:v", "800k", src});
  }
  static void TearDownTestSuite() { delete dir; }
  void SetUp() override {
    norm::Capabilities c;
    c.encoders = {{"h264_nvenc", true}};
    t.app->caps.store(std::make_shared<const norm::Capabilities>(c));
    liveOf(*t.app).encoderArgs = [](const norm::Args&) {
      return norm::Args{"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency"};
    };
    DirectInfo d;
    for (int i = 0; i < 10; ++i) d.starts.push_back(i * 6.0);
    d.duration = 60;
    d.fps = 25;
    d.delay = 0.08;
    d.video.stream = 0;
    d.video.W = 320;
    d.video.H = 180;
    d.video.source = "mpeg2video";
    d.video.kbps = 800;
    cut = std::make_shared<const DirectInfo>(liveCut(d));
  }
  base::Result<PieceBytes> init(int64_t p, const norm::Rung& r, int64_t s = 0) {
    return videoInit(base::background(), *t.app, p, "Film", src, cut, r, false, keysOf(r), s);
  }
  base::Result<std::string> segment(int64_t p, int64_t s) {
    std::string out;
    auto r = videoSegmentTo(base::background(), *t.app, p, "Film", src, cut, rung, false, keysOf(rung), s,
                            [&](std::string_view b) -> base::Result<void> {
                              out += b;
                              return {};
                            });
    if (!r) return base::fail(r.error());
    return out;
  }
  static PieceKeyFn keysOf(const norm::Rung& r) { return livePieceKeys(1, -1002, r); }
  size_t runsListed() {
    auto& st = liveOf(*t.app);
    std::lock_guard lk(st.runsMu);
    size_t n = 0;
    for (auto& [k, runs] : st.videoRuns) n += runs.size();
    return n;
  }

  static inline fftest::TempDir* dir = nullptr;
  static inline std::string src;
  testing::TempApp t{"live-video"};
  std::shared_ptr<const DirectInfo> cut;
  norm::Rung rung{.height = 720, .codec = "h264", .bits = 8, .crf = 23, .maxKbps = 4500};
};

// Segments from several runs (a seek far ahead starts another) joined with their init read
// as one continuous track on the file's timeline.
TEST_F(LiveVideo, SegmentsOfTwoRunsJoinOnOneTimeline) {
  ASSERT_EQ(cut->starts.size(), 20u);
  auto head = init(7, rung);
  ASSERT_TRUE(head) << head.error().message();
  std::vector<std::string> segs(20);
  auto fetch = [&](int64_t s) {
    auto b = segment(7, s);
    ASSERT_TRUE(b) << s << ": " << b.error().message();
    segs[s] = *b;
  };
  for (int64_t s : {0, 1, 2}) fetch(s);
  fetch(15);  // 45 s: far beyond the first run's reach
  EXPECT_GE(runsListed(), 2u);
  for (int64_t s = 16; s < 20; ++s) fetch(s);
  for (int64_t s = 3; s < 15; ++s) fetch(s);
  const std::string out = dir->file("joined.mp4");
  {
    std::ofstream f(out, std::ios::binary);
    f << **head;
    for (auto& s : segs) f << s;
  }
  auto probe = ff::command(base::background(), fftest::realFFprobe(),
                           {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=dts_time", "-of",
                            "csv=p=0", out})
                   .output();
  ASSERT_TRUE(probe.status) << probe.text;
  std::vector<double> dts;
  std::istringstream lines(probe.text);
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) dts.push_back(std::stod(l));
  ASSERT_EQ(dts.size(), 1500u);
  EXPECT_NEAR(dts.front(), 0.08, 0.001) << "the direct pieces' delay";
  for (size_t i = 1; i < dts.size(); ++i) ASSERT_NEAR(dts[i] - dts[i - 1], 0.04, 0.001) << "packet " << i;
  // A cached segment is answered again without a run.
  auto again = segment(7, 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, segs[3]);
}

// Stopping the App while three runs go leaves no ffmpeg behind; the runs end.
TEST_F(LiveVideo, StopLeavesNoChild) {
  std::vector<std::shared_ptr<VideoRun>> runs;
  for (int64_t h : {720, 480, 360}) {
    norm::Rung r = rung;
    r.height = h;
    auto got = init(0, r, 0);
    ASSERT_TRUE(got) << got.error().message();
  }
  {
    auto& st = liveOf(*t.app);
    std::lock_guard lk(st.runsMu);
    for (auto& [k, list] : st.videoRuns) runs.insert(runs.end(), list.begin(), list.end());
  }
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(ffmpegChildren().size(), 3u) << "each run waits, held back by its reader";
  t.close();
  EXPECT_TRUE(brindel::testsupport::eventually([] { return ffmpegChildren().empty(); }));
  for (auto& r : runs) {
    std::lock_guard lk(r->mu);
    EXPECT_TRUE(r->done);
  }
}

}  // namespace
}  // namespace brindel::server
