// The job "offline" over a real imported film, its pass run by a stand-in that records what it
// was asked for: one rung committed as pass 9 with the origin 'offline', the sound made only
// when no offline sound of its lightness exists, the earlier offline video of that height
// replaced, the use noted and the event published; its final failures and its wait for a
// missing source.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/jsonvalue.h"
#include "fixture.h"
#include "norm/pass.h"
#include "norm/profile.h"
#include "server/jobs/model.h"
#include "server/pipeline/normalize.h"
#include "server/playback/plan.h"

namespace {

using namespace pipetest;

class OfflineJob : public Pipeline {
 protected:
  void SetUp() override {
    Pipeline::SetUp();
    film("f.mkv");
    mediaId = imported("f.mkv");
    exec("DELETE FROM jobs");
    storeProbe(mediaId, "f.mkv");
    exec("UPDATE media SET analysis = ?, duration = 2 WHERE id = ?",
         R"({"scan":"progressive","fps":"25","disp_w":1920,"disp_h":1080,"dynamic":"sdr"})", mediaId);
    profile = server::mediaProfile(*app, mediaId);
    for (const norm::Pass& p : norm::passes(profile))
      for (const norm::Rung& r : p.video)
        if (r.codec == "h264" && std::find(heights.begin(), heights.end(), r.height) == heights.end())
          heights.push_back(r.height);
    std::sort(heights.begin(), heights.end(), std::greater<>());
    // The stand-in makes what the pass asks for: its one video rung and its audio rungs.
    server::setPassRunner(*app, [this](server::App&, const base::Context&, server::Job&, const server::MediaRow&,
                                       const norm::Profile&, int, int64_t, double,
                                       const server::PassRecord& rec) -> base::Result<server::PassRun> {
      {
        std::lock_guard lk(mu);
        asked.push_back(rec.pass);
      }
      norm::PassResult full = passResult(rec.dir), out;
      for (const norm::Rung& r : rec.pass.video) {
        norm::VideoTarget v = full.video.front();
        v.rung = r;
        out.video.push_back(v);
      }
      for (size_t i = 0; i < rec.pass.audio.size(); ++i) {
        norm::AudioTarget a = full.audio.front();
        a.rung = rec.pass.audio[i];
        a.file = copyInto(rec.dir, made().audio, "audio_" + std::to_string(i) + ".mp4");
        out.audio.push_back(a);
      }
      return server::PassRun{out, false};
    });
  }
  // The offline stems as "kind height light", by id.
  std::vector<std::string> offline() {
    std::vector<std::string> out;
    for (db::Rows& r : db::rowsOf(*app->db,
                                  "SELECT kind, pass, COALESCE(json_extract(info, '$.rung.height'), 0), "
                                  "COALESCE(json_extract(info, '$.audio.light'), 0) FROM stems "
                                  "WHERE media_id = ? AND origin = 'offline' ORDER BY id",
                                  mediaId)) {
      std::string kind;
      int64_t pass = 0, h = 0, light = 0;
      if (r.scan(kind, pass, h, light))
        out.push_back(kind + " " + std::to_string(pass) + " " + (kind == "video" ? std::to_string(h) : light ? "light" : "full"));
    }
    return out;
  }
  std::vector<norm::Pass> seen() {
    std::lock_guard lk(mu);
    return asked;
  }

  int64_t mediaId = 0;
  norm::Profile profile;
  std::vector<int64_t> heights;  // the profile's H.264 rungs, tallest first
  std::mutex mu;
  std::vector<norm::Pass> asked;
};

TEST_F(OfflineJob, OneRungCommittedAsAnOfflinePass) {
  // Two qualities above the light limit and one at most at it.
  std::vector<int64_t> full, light;
  for (int64_t h : heights) (h > profile.sound.below ? full : light).push_back(h);
  ASSERT_GE(full.size(), 2u) << "the default profile has two H.264 rungs above its light sound";
  ASSERT_FALSE(light.empty());
  const std::string first = "h264:" + std::to_string(full[0]);

  ASSERT_TRUE(run("offline", mediaId, first));
  ASSERT_EQ(seen().size(), 1u);
  const norm::Pass p = seen()[0];
  ASSERT_EQ(p.video.size(), 1u);
  EXPECT_EQ(p.video[0].height, full[0]);
  EXPECT_FALSE(p.extras);
  EXPECT_FALSE(p.original);
  ASSERT_FALSE(p.audio.empty());
  for (const auto& a : p.audio) EXPECT_FALSE(a.light);
  std::vector<std::string> want = {"video 9 " + std::to_string(full[0])};
  for (size_t i = 0; i < p.audio.size(); ++i) want.push_back("audio 9 full");
  EXPECT_EQ(offline(), want);
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND pass = 9 AND origin <> 'offline'", mediaId), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM offline_use WHERE media_id = ?", mediaId), 1);
  int events = 0;
  while (auto e = sub->next(base::MonoTime{})) {
    auto j = base::parseJSON(**e);
    if (j && (*j)["type"] == "offline") {
      EXPECT_EQ((*j)["data"], (base::Json{{"media", mediaId}}));
      ++events;
    }
  }
  EXPECT_EQ(events, 1);

  // A second full quality finds its sound already made: video only.
  ASSERT_TRUE(run("offline", mediaId, "h264:" + std::to_string(full[1])));
  EXPECT_TRUE(seen().back().audio.empty());
  // A light one makes the light stereo alone.
  ASSERT_TRUE(run("offline", mediaId, "h264:" + std::to_string(light[0])));
  ASSERT_EQ(seen().back().audio.size(), 1u);
  EXPECT_TRUE(seen().back().audio[0].light);

  // The first height made again replaces its earlier video, and only that one.
  const int64_t before = value("SELECT MIN(id) FROM stems WHERE media_id = ? AND origin = 'offline' AND kind = 'video'",
                               mediaId);
  ASSERT_TRUE(run("offline", mediaId, first));
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE id = ?", before), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND origin = 'offline' AND kind = 'video'", mediaId), 3);
}

TEST_F(OfflineJob, FailuresAndTheMissingSource) {
  struct {
    std::string arg, message;
  } finals[] = {
      {"h264:abc", "its profile has no 0p in h264"},
      {"h264:1234", "its profile has no 1234p in h264"},
      {"vp9:" + std::to_string(heights.front()), "its profile has no " + std::to_string(heights.front()) + "p in vp9"},
  };
  for (const auto& f : finals) {
    auto r = run("offline", mediaId, f.arg);
    ASSERT_FALSE(r) << f.arg;
    EXPECT_TRUE(r.error().is(base::ErrorKind::Final)) << f.arg;
    EXPECT_EQ(r.error().message(), f.message);
  }
  EXPECT_TRUE(seen().empty());

  const std::string arg = "h264:" + std::to_string(heights.front());
  // The source gone while the library still names it: tried again in an hour.
  fs::rename(source + "/f.mkv", source + "/g.mkv");
  auto later = run("offline", mediaId, arg);
  ASSERT_FALSE(later);
  EXPECT_TRUE(server::laterOf(later.error()).has_value());
  EXPECT_NE(later.error().message().find("source unavailable"), std::string::npos) << later.error().message();
  fs::rename(source + "/g.mkv", source + "/f.mkv");

  exec("UPDATE media SET analysis = NULL WHERE id = ?", mediaId);
  auto notProbed = run("offline", mediaId, arg);
  ASSERT_FALSE(notProbed);
  EXPECT_TRUE(notProbed.error().is(base::ErrorKind::Final));
  EXPECT_EQ(notProbed.error().message(), "not probed");
  EXPECT_TRUE(seen().empty());
}

}  // namespace
