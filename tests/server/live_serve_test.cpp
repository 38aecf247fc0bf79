// A file whose video no browser plays (MPEG-2) delivered as it is, over the real server: its
// play plan offers qualities converted on the fly, their playlists list the conversion cut,
// and their pieces come from real conversion runs (a software encoder stands in for the
// video chip through the planner seam). Then the answers of the piece route for bad rungs,
// bad pieces, a playback without a place, where a new run starts, and a progress report
// keeping a place.
#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "base/url.h"
#include "direct_fixture.h"
#include "e2e.h"
#include "ff/cmd.h"
#include "ff/fixtures.h"
#include "ff/probe.h"
#include "norm/caps.h"
#include "server/assembly/assembly.h"
#include "server/direct/prepare.h"
#include "server/direct/serve.h"
#include "server/live/places.h"
#include "server/live/detail/run.h"
#include "server/live/state.h"
#include "server/live/detail/video.h"
#include "server/playback/plays.h"
#include "support/catalog_seed.h"
#include "support/eventually.h"

namespace live_serve_test {
namespace {

using namespace brindel;
using brindel::testing::mk;

const std::string kFP = "d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4";
const std::string kAvc = R"({"video":["avc1"],"audio":["mp4a"]})";

class LiveServe : public brindel::testing::ServerE2E {
 protected:
  void beforeStart() override {
    exec("INSERT OR IGNORE INTO users(id, username, name, role, created_at) VALUES (1, 'viewer', 'Viewer', 'user', 0)");
    // A machine with a video chip for H.264 only; its encoder is libx264 in this test.
    norm::Capabilities c;
    c.encoders = {{"h264_nvenc", true}, {"libx264", true}};
    app_->caps.store(std::make_shared<const norm::Capabilities>(c));
    server::liveOf(*app_).encoderArgs = [](const norm::Args&) {
      return norm::Args{"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency"};
    };
  }
  void SetUp() override {
    ServerE2E::SetUp();
    fx = std::make_unique<brindel::testing::DirectMedia>(*app_);
    // The running scanner leaves the fixture's folder alone: its rows are made by hand, under
    // a made-up fingerprint that a scan would replace.
    exec("UPDATE sources SET enabled = 0");
    // 24 s of MPEG-2 with a keyframe every second, and AAC sound.
    media = fx->add("Film.mkv",
                    {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=24", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=24", "-map", "0", "-map", "1", "-c:v", "mpeg2video", "-g", "25",
                     "-b:v", "600k", "-c:a", "aac", "-ac", "2"},
                    kFP);
    ASSERT_GT(media, 0);
    auto r = fx->run("direct", media, server::jobDirect);
    ASSERT_TRUE(r) << r.error().message();
    cattest::Seed(*app_->db).filmOf(media, "Film", false);
  }
  void TearDown() override {
    fx.reset();
    ServerE2E::TearDown();
  }
  template <class... A>
  void exec(std::string_view sql, const A&... a) {
    auto r = app_->db->exec(sql, a...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
  }
  http::testkit::Reply get(const std::string& path, std::vector<std::string> headers = {}) {
    return call(mk("GET", path, std::move(headers), std::nullopt, 60000));
  }
  // Admits a playback with an H.264-only player: its token and its session.
  std::pair<std::string, std::shared_ptr<server::PlaySession>> admit(const std::string& query = "") {
    auto a = get("/api/play/file/" + std::to_string(media) + "?" + base::encodeQuery({{"caps", kAvc}}) + query,
                 {"X-Test-User: viewer"});
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.status != 200) return {};
    const std::string tok = base::parseJSON(a.body).value()["token"];
    auto& play = *app_->play;
    std::lock_guard lk(play.mu);
    for (auto& [id, s] : play.sessions)
      if (s->media == media && !sessions.contains(id)) {
        sessions.insert(id);
        return {tok, s};
      }
    ADD_FAILURE() << "no session";
    return {};
  }
  // The converted video ids the master playlist lists.
  std::vector<int64_t> liveIds(const std::string& tok) {
    auto m = get("/hls/" + tok + "/master.m3u8");
    EXPECT_EQ(m.status, 200);
    std::vector<int64_t> out;
    static const std::regex id("/v/(-[0-9]+)\\.m3u8");
    for (std::sregex_iterator it(m.body.begin(), m.body.end(), id), end; it != end; ++it) {
      const int64_t v = std::stoll((*it)[1]);
      if (v <= -1000 && v >= -2999) out.push_back(v);
    }
    return out;
  }
  // The first segment of each video run listed (going or over), in the order they started.
  std::vector<int64_t> runStarts() {
    auto& st = server::liveOf(*app_);
    std::lock_guard lk(st.runsMu);
    std::vector<int64_t> out;
    for (auto& [key, runs] : st.videoRuns)
      for (auto& r : runs) out.push_back(r->from);
    return out;
  }
  // Stops every run, waits until each has ended and sweeps them away.
  void dropRuns() {
    auto& st = server::liveOf(*app_);
    std::vector<std::shared_ptr<server::VideoRun>> runs;
    {
      std::lock_guard lk(st.runsMu);
      for (auto& [key, list] : st.videoRuns)
        for (auto& r : list) {
          std::lock_guard rl(r->mu);
          server::stop(*r, "the test moves on");
          runs.push_back(r);
        }
    }
    for (auto& r : runs)
      brindel::testsupport::eventually(
          [&] {
            std::lock_guard rl(r->mu);
            return r->done;
          },
          std::chrono::seconds(30), std::chrono::milliseconds(10));
    server::videoSweep(*app_);
  }

  std::unique_ptr<brindel::testing::DirectMedia> fx;
  int64_t media = 0;
  std::set<int64_t> sessions;
};

// The plan offers converted H.264 qualities and no copy of the file's video; ffmpeg as an HLS
// client reads the whole master, and the converted playlist gives the whole film; a second request of a piece
// is answered from the cache, and ranges are served.
TEST_F(LiveServe, AFileWhoseVideoMustBeConvertedPlaysConverted) {
  auto d = server::directOf(*app_, media);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->video.codec.empty()) << "MPEG-2 is not copied";
  auto [tok, s] = admit();
  ASSERT_TRUE(s);
  const auto ids = liveIds(tok);
  ASSERT_FALSE(ids.empty()) << "the plan offers converted qualities";
  auto own = get("/hls/" + tok + "/master.m3u8");
  EXPECT_EQ(own.body.find("/v/-1.m3u8"), std::string::npos) << "no player here takes the file's own video";
  {
    auto& st = server::liveOf(*app_);
    std::lock_guard lk(st.placesMu);
    EXPECT_TRUE(st.places.contains(s->id)) << "admission took a place for the converted-only playback";
  }

  const int64_t id = ids.front();
  auto pl = get("/hls/" + tok + "/v/" + std::to_string(id) + ".m3u8");
  ASSERT_EQ(pl.status, 200) << pl.body;
  auto info = server::readPieces(*app_, media);
  ASSERT_TRUE(info);
  const size_t segments = (*info)->live->starts.size();
  EXPECT_GT(segments, d->starts.size()) << "the conversion cut is finer than the file's own";
  EXPECT_NE(pl.body.find("#EXT-X-MAP:URI=\"/s/" + tok + "/" + std::to_string(id) + "/init.mp4\""), std::string::npos);
  EXPECT_NE(pl.body.find("/s/" + tok + "/" + std::to_string(id) + "/" + std::to_string(segments - 1) + ".m4s\n"),
            std::string::npos)
      << pl.body;

  // ffmpeg as an HLS client, with its default options, reads every stream of the master.
  ff::Cmd whole(base::background(), fftest::realFFmpeg(),
                {"-hide_banner", "-nostdin", "-v", "error", "-i", base_ + "/hls/" + tok + "/master.m3u8", "-map", "0",
                 "-c", "copy", "-f", "null", "-"});
  auto all = whole.combinedOutput();
  EXPECT_TRUE(all.status) << all.text;
  EXPECT_TRUE(all.text.empty()) << all.text;

  const std::string url = base_ + "/hls/" + tok + "/v/" + std::to_string(id) + ".m3u8";
  const std::string out = fx->dir.file("converted.mp4");
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error"};
  args.insert(args.end(), {"-i", url, "-map", "0:v", "-c", "copy", "-y", out});
  ff::Cmd copy(base::background(), fftest::realFFmpeg(), args);
  auto copied = copy.combinedOutput();
  ASSERT_TRUE(copied.status) << copied.text;
  auto probed = ff::probeFile(base::background(), out);
  ASSERT_TRUE(probed);
  EXPECT_NEAR(probed->probe.duration(), 24.0, 0.1);
  ASSERT_FALSE(probed->probe.streams.empty());
  EXPECT_EQ(probed->probe.streams[0].codecName, "h264");
  auto served = s->servedTop(1).first;
  ASSERT_EQ(served.size(), 1u) << "the segments count as served at the rung's height";

  auto again = get("/s/" + tok + "/" + std::to_string(id) + "/3");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.header("x-brindel-kept"), "1");
  EXPECT_EQ(again.header("content-type"), "video/mp4");
  EXPECT_EQ(again.header("cache-control"), "no-store");
  auto part = get("/s/" + tok + "/" + std::to_string(id) + "/3", {"Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, again.body.substr(0, 100));
  EXPECT_EQ(s->lastAt.load(), std::llround((*info)->live->starts[3] * 1000) + 1);

  // (path, status, body)
  const std::string base = "/s/" + tok + "/";
  const std::vector<std::tuple<std::string, int, std::string>> refused = {
      {base + "-1999/init", 404, "404 page not found"},  // SDR rung 999: beyond the ladder
      {base + std::to_string(id) + "/x", 404, "404 page not found"},
      {base + std::to_string(id) + "/" + std::to_string(segments), 404, "404 page not found"},
      {base + std::to_string(id) + "/-1", 404, "404 page not found"},
      {"/hls/" + tok + "/v/-1999.m3u8", 404, ""},
  };
  for (const auto& [path, status, body] : refused) {
    auto r = get(path);
    EXPECT_EQ(r.status, status) << path;
    if (!body.empty()) { EXPECT_EQ(r.body, body) << path; }
  }
}

// A progress report renews the place of a converted-only playback; a playback whose place
// was given away meanwhile is refused converted pieces while every place is held; one that
// asked for piece 7 starts its next run at segment 7.
TEST_F(LiveServe, PlacesAndWhereARunStarts) {
  auto [tok, s] = admit();
  ASSERT_TRUE(s);
  const auto ids = liveIds(tok);
  ASSERT_FALSE(ids.empty());
  const std::string at = "/s/" + tok + "/" + std::to_string(ids.front()) + "/";

  // A progress report of the paused playback keeps its place alive.
  {
    auto& st = server::liveOf(*app_);
    std::lock_guard lk(st.placesMu);
    ASSERT_TRUE(st.places.contains(s->id));
    st.places[s->id].at = app_->clock->mono() - std::chrono::seconds(30);
  }
  const base::MonoTime before = app_->clock->mono() - std::chrono::seconds(1);
  auto told = call(mk("POST", "/api/progress", {"X-Test-User: viewer", "X-Brindel: 1", "Content-Type: application/json"},
                      base::dumpJSON({{"media_id", media}, {"position", 1}, {"token", tok}, {"paused", true}})));
  EXPECT_EQ(told.status, 200) << told.body;
  {
    auto& st = server::liveOf(*app_);
    std::lock_guard lk(st.placesMu);
    ASSERT_TRUE(st.places.contains(s->id));
    EXPECT_GT(st.places[s->id].at, before) << "renewed by the report";
  }
  // Playing again: the sweep stops a run whose readers have all been paused for 2 s, which
  // would take the runs below away between two requests on a slow machine.
  auto playing = call(mk("POST", "/api/progress", {"X-Test-User: viewer", "X-Brindel: 1", "Content-Type: application/json"},
                         base::dumpJSON({{"media_id", media}, {"position", 1}, {"token", tok}, {"paused", false}})));
  EXPECT_EQ(playing.status, 200) << playing.body;

  // Its place freed (as after 45 s of silence) and both places taken by others.
  {
    auto& st = server::liveOf(*app_);
    std::lock_guard lk(st.placesMu);
    st.places.erase(s->id);
  }
  ASSERT_TRUE(server::liveTake(*app_, 900001, true));
  ASSERT_TRUE(server::liveTake(*app_, 900002, true));
  auto busy = get(at + "init");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "the server is converting as many videos as it can");
  EXPECT_TRUE(runStarts().empty()) << "no run for a refused playback";
  server::endPlayer(*app_, 900002);

  // Segment 7 asked first: its run starts there; the init that follows joins that run.
  auto seven = get(at + "7");
  ASSERT_EQ(seven.status, 200) << seven.body;
  EXPECT_EQ(seven.header("x-brindel-kept"), "");
  auto init = get(at + "init");
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(runStarts(), std::vector<int64_t>{7});
  dropRuns();
  ASSERT_TRUE(runStarts().empty());
  // With no run and the init no longer kept, a new init request starts a run at the last
  // asked piece.
  server::liveForget(*app_, media);
  auto again = get(at + "init");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(runStarts(), std::vector<int64_t>{7});
}

}  // namespace
}  // namespace live_serve_test
