// The limits on cutting, seen by a counting ffmpeg placed first: the cuts it starts wait
// for the test's go, so the number started at once is the number the limits let through.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "ff/fixtures.h"
#include "ff/tools.h"
#include "server/core/app.h"
#include "server/direct/info.h"
#include "server/direct/turns.h"
#include "server/direct/serve.h"
#include "support/eventually.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs real cuts behind a gate so that the limits can be counted. The ffmpeg given to the App
// leaves one file for each cut it begins and then waits for the file "go"; started() counts those
// files, so it tells cuts begun, not cuts ended. A test sends its requests from threads, waits
// until the expected cuts have begun and the others are seen waiting, then calls go() and collects
// the results. The gate does not close again: a cut begun after go() runs straight through.
class DirectLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    src = tools.file("src.mkv");
    // One keyframe every 25 frames, or 1 s, to match the starts 0 to 19 written by hand below.
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=25:d=20", "-c:v", "libx264", "-preset", "ultrafast",
                         "-g", "25", src});
    fs::create_directories(tools.file("bin"));
    fs::create_directories(tools.file("cuts"));
    // The file is named after the shell's process id, so each cut has its own, and it is made
    // before the wait, so a held cut already counts. Other runs of ffmpeg go straight to the real
    // one.
    fftest::fakeTool(tools.file("bin"), "ffmpeg",
                     // Only cuts (written to the standard output) are counted and held.
                     "case \"$*\" in *pipe:1*) touch " + tools.file("cuts") + "/$$\n  while [ ! -e " +
                         tools.file("go") + " ]; do sleep 0.02; done;;\nesac\nexec " + fftest::realFFmpeg() +
                         " \"$@\"\n");
    fs::create_symlink(fftest::realFFprobe(), tools.file("bin") + "/ffprobe");
    ASSERT_TRUE(t.app->tools->locate(tools.file("bin")));
    d.duration = 20;
    for (int i = 0; i < 20; i++) d.starts.push_back(i);
    v.stream = 0;
    v.codec = "avc1.64000a";
  }
  void TearDown() override { go(); }
  size_t started() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(tools.file("cuts"))) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  // True for more than n as well, so tests that need an exact number check started() again.
  bool startedReaches(size_t n) {
    brindel::testsupport::eventually([&] { return started() >= n; });
    return started() >= n;
  }
  void go() { fftest::writeFile(tools.file("go"), ""); }
  // One piece request of a session: its turn, the segment, the turn back.
  // Under the App's context by default, so that its cuts run the App's ffmpeg.
  std::future<base::Result<PieceBytes>> request(int64_t session, size_t n, std::optional<base::Context> under = {}) {
    // A thread for each request: a deferred call would not begin before get(). The context is
    // copied into it, as the parameter is gone once request() returns.
    return std::async(std::launch::async, [this, session, n, ctx = under.value_or(t.app->ctx)] {
      auto& st = directOfApp(*t.app);
      PieceTurn turn(st.places, ctx, session);
      // A request whose context ends while it waits leaves here, before any cut.
      if (auto r = turn.take(); !r) return base::Result<PieceBytes>(base::fail(r.error()));
      auto b = directSegmentOf(*t.app, ctx, src, d, "1/-1", n, v);
      turn.done();
      return b;
    });
  }

  // Declared before the App, so the folder with its tools is removed after the App is gone.
  fftest::TempDir tools;
  testing::TempApp t{"direct-limits"};
  std::string src;
  DirectInfo d;
  DirectTrack v;
};

TEST_F(DirectLimits, ThreeCutsOfOnePlaybackAtOnce) {
  std::vector<std::future<base::Result<PieceBytes>>> reqs;
  for (size_t n = 0; n < 3; n++) reqs.push_back(request(7, n));
  ASSERT_TRUE(startedReaches(3));
  // Derived from the App's context, so that the fourth request can be ended without touching the
  // other three.
  auto [ctx, cancel] = base::withCancel(t.app->ctx);
  auto fourth = request(7, 3, ctx);
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return directOfApp(*t.app).places.turnWaiting(7) == 1; }));
  EXPECT_EQ(fourth.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(started(), 3u) << "the fourth waits for a turn";
  // Its player goes away: it leaves holding nothing.
  cancel();
  // Returns while the gate is still closed: the cancel ends the wait, not a freed turn.
  EXPECT_FALSE(fourth.get());
  go();
  for (auto& r : reqs) EXPECT_TRUE(r.get());
  EXPECT_EQ(started(), 3u);
  EXPECT_EQ(directOfApp(*t.app).places.turnEntries(), 0u) << "the turn entry goes with the last request";
}

TEST_F(DirectLimits, SixteenCutsInTheServer) {
  std::vector<std::future<base::Result<PieceBytes>>> reqs;
  // One request per playback, so the limit of three does not come in, and 17 different segments,
  // so no cut is shared.
  for (size_t n = 0; n < 17; n++) reqs.push_back(request(100 + static_cast<int64_t>(n), n));
  ASSERT_TRUE(startedReaches(16));
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return directOfApp(*t.app).places.copyWaiting() == 1; }));
  EXPECT_EQ(directOfApp(*t.app).places.copying(), 16u);
  EXPECT_EQ(started(), 16u) << "the seventeenth waits for a copy place";
  go();
  for (auto& r : reqs) EXPECT_TRUE(r.get());
  EXPECT_EQ(started(), 17u);
  EXPECT_EQ(directOfApp(*t.app).places.copying(), 0u);
}

TEST_F(DirectLimits, TheSameSegmentAskedByTwoPlayersIsCutOnce) {
  auto a = request(1, 4);
  ASSERT_TRUE(startedReaches(1));
  auto b = request(2, 4);
  // Both requests count as waiting, the one that began the cut and the one that joined it.
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return directOfApp(*t.app).pieces->waiting() == 2; }));
  go();
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  // The addresses are compared: both players get the same bytes in memory, not equal copies.
  EXPECT_EQ(ra->get(), rb->get());
  EXPECT_FALSE((*ra)->empty());
  EXPECT_EQ(started(), 1u);
}

}  // namespace
}  // namespace brindel::server
