// Offline copies: the qualities a picture size is offered, the offline pass a quality is
// encoded with (the sound by lightness), the job's argument, the sweep by the days of
// offline_keep (a playback open now is skipped), the uses noted, the held list, the queued
// jobs taken back by height and the administrator's figures and deletion.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "norm/profile.h"
#include "play_fixture.h"
#include "server/downloads/offline.h"
#include "server/playback/plays.h"
#include "support/catalog_seed.h"

namespace {

using namespace playtest;

norm::Profile ladder(std::vector<int64_t> heights, std::vector<std::string> codecs = {"h264"}) {
  norm::Profile p;
  p.name = "test";
  for (int64_t h : heights) p.ladder.push_back({h, h * 4});
  p.codecs = std::move(codecs);
  p.sound = norm::Sound{.low = 96, .stereo = 160, .multi = 384, .below = 480};
  p.trick = 10;
  return p;
}

TEST(Offline, QualitiesOfAPictureSize) {
  const std::vector<int64_t> five = {2160, 1080, 720, 480, 360};
  struct {
    int64_t w, h;
    std::vector<int64_t> ladder, want;
  } rows[] = {
      {1920, 800, five, {1080, 720, 480, 360}},  // fitted 1080
      {960, 540, five, {720, 480, 360}},         // 480 is below 540 − 8: the rung above comes first
      {1436, 1076, five, {1080, 720, 480, 360}},  // fitted 1076 (not 807): 1080 is within 8
      {320, 180, {1080, 720, 240}, {240}},        // none within 188: the smallest alone
      {3840, 2160, five, five},
  };
  for (const auto& r : rows) {
    const int64_t fitted = std::max(r.h, r.w * 9 / 16);
    EXPECT_EQ(server::offlineHeights(r.ladder, fitted), r.want) << r.w << "×" << r.h;
  }
}

TEST(Offline, TheOfflinePass) {
  const norm::Profile p = ladder({1080, 720, 480}, {"h264", "hevc"});
  struct {
    const char* codec;
    int64_t height;
    bool sound;
    bool found;
    std::vector<std::pair<int64_t, bool>> audio;  // channels, light
  } rows[] = {
      {"h264", 480, true, true, {{2, true}}},
      {"h264", 720, true, true, {{2, false}, {6, false}}},
      {"hevc", 1080, true, true, {{2, false}, {6, false}}},
      {"h264", 720, false, true, {}},
      {"h264", 540, true, false, {}},
      {"av1", 720, true, false, {}},
  };
  for (const auto& r : rows) {
    auto op = server::offlineProfile(p, r.codec, r.height, r.sound);
    ASSERT_EQ(op.has_value(), r.found) << r.codec << r.height;
    if (!op) continue;
    EXPECT_EQ(op->trick, 0);
    const auto passes = norm::passes(*op);
    ASSERT_FALSE(passes.empty());
    ASSERT_EQ(passes[0].video.size(), 1u);
    EXPECT_EQ(passes[0].video[0].height, r.height);
    EXPECT_EQ(passes[0].video[0].codec, r.codec);
    EXPECT_FALSE(passes[0].extras);
    EXPECT_FALSE(passes[0].original);
    std::vector<std::pair<int64_t, bool>> audio;
    for (const auto& a : passes[0].audio) audio.emplace_back(a.channels, a.light);
    EXPECT_EQ(audio, r.audio) << r.codec << r.height;
  }
  // Without 5.1 in the profile a tall quality gets the stereo alone.
  norm::Profile noMulti = p;
  noMulti.sound.multi = 0;
  EXPECT_EQ(norm::passes(*server::offlineProfile(noMulti, "h264", 720, true))[0].audio.size(), 1u);

  EXPECT_EQ(server::offlineArg("hevc:1080"), (std::pair<std::string, int64_t>{"hevc", 1080}));
  EXPECT_EQ(server::offlineArg("h264:abc"), (std::pair<std::string, int64_t>{"h264", 0}));
  EXPECT_EQ(server::offlineArg("h264"), (std::pair<std::string, int64_t>{"h264", 0}));
}

class OfflineServer : public PlayServer {
 protected:
  void SetUp() override {
    PlayServer::SetUp();
    cattest::Seed(*app_->db).filmOf(kFilm, "Film");  // viewers see only files placed in titles
  }
  // An offline stem of the film made `age` ago, with a file in the store.
  int64_t offline(int64_t media, const std::string& kind, const std::string& name, std::chrono::seconds age,
                  int64_t size = 1000) {
    fftest::writeFile(store + "/media/fp/" + name, std::string(static_cast<size_t>(size), 'x'));
    return exec(
        "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, height, origin, created_at) "
        "VALUES (?, ?, 9, ?, ?, ?, 'avc1.64001f', 720, 'offline', ?)",
        media, kind, storeId, "media/fp/" + name, size, kNow - age.count());
  }
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(app_->db->queryRow(sql).scan(n)) << sql;
    return n;
  }
  base::Json json(const http::testkit::Reply& r) { return base::parseJSON(r.body).value_or(base::Json()); }
};

// The sweep deletes the offline encodes of media unused for offline_keep days: by the last
// use when one is noted, else by when the newest was made; a media watched now waits; 0 or a
// negative number keeps them for ever.
TEST_F(OfflineServer, SweepByDaysUnused) {
  using Days = std::chrono::duration<int64_t, std::ratio<86400>>;
  const int64_t old = offline(kFilm, "video", "old.mp4", Days(31));
  const int64_t oldSound = offline(kFilm, "audio", "old.m4a", Days(31));
  const int64_t fresh = offline(kOther, "video", "fresh.mp4", Days(29));
  const std::string oldFile = store + "/media/fp/old.mp4";

  for (int keep : {0, -3}) {
    ASSERT_TRUE(db::setSetting(*app_->db, "offline_keep", base::Json{{"days", keep}}));
    server::sweepOffline(*app_);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stems WHERE origin = 'offline'"), 3) << keep;
  }
  ASSERT_TRUE(app_->db->exec("DELETE FROM settings WHERE key = 'offline_keep'"));
  EXPECT_EQ(server::offlineDays(*app_), 30);

  // Watched now: skipped this hour.
  auto [s, tok] = play("p", kFilm);
  server::sweepOffline(*app_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stems WHERE origin = 'offline'"), 3);
  server::endSession(*app_, s->id);

  // A use 29 days ago keeps a media made 31 days ago.
  ASSERT_TRUE(app_->db->exec("INSERT INTO offline_use(media_id, used) VALUES (?, ?)", kFilm, kNow - 29 * 86400));
  server::sweepOffline(*app_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stems WHERE origin = 'offline'"), 3);
  ASSERT_TRUE(app_->db->exec("UPDATE offline_use SET used = ?", kNow - 31 * 86400));
  server::sweepOffline(*app_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stems WHERE origin = 'offline'"), 1);
  EXPECT_EQ(count("SELECT id FROM stems WHERE origin = 'offline'"), fresh);
  EXPECT_FALSE(fs::exists(oldFile));
  EXPECT_EQ(count("SELECT COUNT(*) FROM offline_use"), 1) << "the use stays";
  (void)old;
  (void)oldSound;
}

// Uses noted by the held list only for what the user may see; the administrator's figures
// count video stems and every byte; the keeping time refuses a negative number; the deletion
// by hand answers what was there.
TEST_F(OfflineServer, HeldListFiguresAndDeletion) {
  offline(kFilm, "video", "a.mp4", std::chrono::seconds(0), 3000);
  offline(kFilm, "audio", "a.m4a", std::chrono::seconds(0), 500);
  offline(kFilm, "audio", "b.m4a", std::chrono::seconds(0), 500);
  auto r = call(mk("POST", "/api/offline/held", {"X-Test-User: 2", "X-Brindel: 1"}, R"({"media":[11, 999]})"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r), (base::Json{{"ok", true}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM offline_use"), 1) << "999 is no media anyone may see";
  EXPECT_EQ(count("SELECT used FROM offline_use WHERE media_id = 11"), kNow);

  EXPECT_EQ(json(get("/api/admin/offline", {"X-Test-User: 1"})).dump(), R"({"days":30,"count":1,"size":4000})");
  // Only days 0 keeps for ever: a negative number and a body without days change nothing.
  for (const char* body : {R"({"days":-1})", "{}", R"({"days":null})"}) {
    auto bad = call(mk("PUT", "/api/admin/offline", {"X-Test-User: 1", "X-Brindel: 1"}, body));
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(json(bad).value("error", ""), "days: 0 (always) or more") << body;
  }
  EXPECT_EQ(json(get("/api/admin/offline", {"X-Test-User: 1"})).value("days", -1), 30);
  auto zero = call(mk("PUT", "/api/admin/offline", {"X-Test-User: 1", "X-Brindel: 1"}, R"({"days":0})"));
  EXPECT_EQ(json(zero).value("days", -1), 0);
  EXPECT_EQ(call(mk("PUT", "/api/admin/offline", {"X-Test-User: 2", "X-Brindel: 1"}, R"({"days":5})")).status, 403);

  auto del = call(mk("POST", "/api/admin/offline/delete", {"X-Test-User: 1", "X-Brindel: 1"}, "{}"));
  EXPECT_EQ(json(del).dump(), R"({"count":1,"size":4000})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM stems WHERE origin = 'offline'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM offline_use"), 0);
  EXPECT_FALSE(fs::exists(store + "/media/fp/a.mp4"));
}

// The options of a probed film and the asks: the profile's H.264 rungs fitted to the picture,
// a quality ready once its video exists (offline or regular, the client's codecs deciding),
// estimates otherwise; asking for a missing quality twice queues one job at priority 1; an
// unknown height is refused; the source file is issued under its own extension.
TEST_F(OfflineServer, OptionsAndAsks) {
  const std::string probe = R"({"streams":[{"index":0,"codec_type":"video","codec_name":"h264","width":1920,)"
                            R"("height":800,"disposition":{"attached_pic":0}},{"index":1,"codec_type":"audio",)"
                            R"("codec_name":"dts","channels":8}],"format":{"duration":"2"}})";
  exec("INSERT INTO source_probes(fp, zprobe) VALUES ('fp11', zprobe(?))", probe);
  exec("UPDATE media SET analysis = ? WHERE id = ?",
       R"({"scan":"progressive","fps":"25","disp_w":1920,"disp_h":800,"dynamic":"sdr"})", kFilm);
  const std::string lib = work.file("lib");
  fs::create_directories(lib);
  fftest::writeFile(lib + "/Film.M2TS", std::string(1234, 'x'));
  const int64_t source = exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", lib);
  exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, 'fp11', 1234, 0, 0)", source,
       lib + "/Film.M2TS");

  auto options = [&](const std::string& codecs) {
    auto r = get("/api/offline/11" + codecs, {"X-Test-User: 2"});
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  };
  base::Json o = options("");
  EXPECT_EQ(o["original"].dump(), R"({"height":800,"dynamic":"sdr","sounds":["DTS 7.1"],"codecs":["dts"],"size":1234})");
  std::vector<int64_t> heights;
  for (const auto& q : o["qualities"]) {
    heights.push_back(q["height"]);
    EXPECT_FALSE(q["ready"].get<bool>());
    EXPECT_EQ(q["codec"], "h264");
    EXPECT_GT(q["size"].get<int64_t>(), 0) << "an estimate";
    EXPECT_LE(q["shows"].get<int64_t>(), 1080);
  }
  ASSERT_GE(heights.size(), 2u);
  EXPECT_LE(heights.front(), 1088) << "nothing taller than the picture fitted into 16:9 (1080)";
  EXPECT_EQ(o["qualities"][0]["channels"], 6) << "7.1 gives at most 6";
  const int64_t want = heights[1];

  // An offline H.264 video of that height makes it ready, in h264 for a client of hevc too.
  fftest::writeFile(store + "/media/fp/q.mp4", std::string(5000, 'v'));
  exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, height, info, origin, created_at) "
       "VALUES (11, 'video', 9, ?, 'media/fp/q.mp4', 5000, 'avc1.64001f', ?, ?, 'offline', 0)",
       storeId, want, base::dumpJSON(base::Json{{"rung", {{"height", want}}}}));
  for (const std::string& q : {std::string(""), std::string("?codecs=hevc,h264")}) {
    bool ready = false;
    const base::Json listed = options(q);
    for (const auto& x : listed["qualities"])
      if (x["height"] == want) {
        ready = x["ready"];
        EXPECT_EQ(x["codec"], "h264") << q;
        EXPECT_GE(x["size"].get<int64_t>(), 5000) << q;
      }
    EXPECT_TRUE(ready) << q << listed.dump();
  }
  auto ask = [&](int64_t height, const std::string& kind = "quality") {
    return call(mk("POST", "/api/offline/11", {"X-Test-User: 2", "X-Brindel: 1", "Content-Type: application/json"},
                   base::dumpJSON(base::Json{{"kind", kind}, {"height", height}, {"codecs", {"h264"}}})));
  };
  auto ready = ask(want);
  ASSERT_EQ(ready.status, 200) << ready.body;
  EXPECT_TRUE(json(ready)["url"].get<std::string>().starts_with("/dl/"));
  EXPECT_TRUE(json(ready)["name"].get<std::string>().ends_with(std::to_string(want) + "p.mkv")) << ready.body;

  // A missing one asked twice: one job.
  for (int i = 0; i < 2; ++i) {
    auto r = ask(heights[0]);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(json(r)["making"].get<bool>());
    EXPECT_GT(json(r)["size"].get<int64_t>(), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'offline' AND ref = 11 AND priority = 1 AND arg = 'h264:" +
                  std::to_string(heights[0]) + "'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'offline'"), 1);
  EXPECT_EQ(ask(1234).status, 409);
  // A height that is no whole number of 64 bits is refused before it is converted.
  for (const char* height : {"1e19", "-1e19", "1e300", "720.5", "18446744073709551615"}) {
    auto r = call(mk("POST", "/api/offline/11", {"X-Test-User: 2", "X-Brindel: 1", "Content-Type: application/json"},
                     std::string(R"({"kind":"quality","codecs":["h264"],"height":)") + height + "}"));
    EXPECT_EQ(r.status, 400) << height << ": " << r.body;
    EXPECT_EQ(json(r).value("error", ""), "invalid request: height must be a whole number") << height;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'offline'"), 1);
  EXPECT_EQ(count("SELECT used FROM offline_use WHERE media_id = 11"), kNow) << "every ask is a use";

  auto original = ask(0, "original");
  ASSERT_EQ(original.status, 200) << original.body;
  EXPECT_TRUE(json(original)["name"].get<std::string>().ends_with("original.m2ts")) << original.body;
  EXPECT_EQ(json(original)["size"], 1234);
}

// DELETE with a height takes back only that height's queued job; running ones stay.
TEST_F(OfflineServer, QueuedJobsTakenBack) {
  // Queued for later, so that no lane takes them meanwhile.
  for (const char* arg : {"h264:720", "h264:1080", "hevc:720"})
    exec("INSERT INTO jobs(kind, ref, arg, state, priority, created_at, not_before) VALUES ('offline', 11, ?, 'queued', 1, "
         "0, 4000000000)",
         arg);
  exec("INSERT INTO jobs(kind, ref, arg, state, priority, created_at, not_before) VALUES ('offline', 11, 'h264:480', "
       "'running', 1, 0, 0)");
  auto r = call(mk("DELETE", "/api/offline/11?height=720", {"X-Test-User: 2", "X-Brindel: 1"}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'offline' AND arg LIKE '%:720'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'offline'"), 2);
  call(mk("DELETE", "/api/offline/11", {"X-Test-User: 2", "X-Brindel: 1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'offline'"), 1) << "the running one stays";
  EXPECT_EQ(call(mk("DELETE", "/api/offline/999", {"X-Test-User: 2", "X-Brindel: 1"})).status, 404);
}

}  // namespace
