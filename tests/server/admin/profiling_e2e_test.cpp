// Request profiling over the real server on 127.0.0.1: the administrator's switch and the
// public status, the profile and the day statistics of real requests, a playback read by
// ffmpeg through /hls/ and /s/ giving served rows and requests per play session, and the
// client reports.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "ff/cmd.h"
#include "play_fixture.h"
#include "server/admin/detail/profiling.h"
#include "server/admin/profiling.h"

namespace {

using namespace playtest;
using brindel::testing::mk;
using namespace brindel;

class ProfilingE2E : public PlayServer {
 protected:
  base::Json json(const http::testkit::Reply& r) { return base::parseJSON(r.body).value_or(base::Json()); }
  http::testkit::Reply send(const std::string& method, const std::string& path, const std::string& body,
                            const std::string& user = "1") {
    return call(mk(method, path, {"X-Test-User: " + user, "X-Brindel: 1"}, body));
  }
  void turn(bool on) {
    auto r = send("PUT", "/api/admin/profile/settings", on ? R"({"on":true})" : R"({"on":false})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json(r), (base::Json{{"on", on}}));
  }
  base::Json routeOf(const base::Json& routes, const std::string& name) {
    for (auto& r : routes)
      if (r["route"] == name) return r;
    return nullptr;
  }
};

TEST_F(ProfilingE2E, TheSwitchTheProfileAndTheDays) {
  auto first = json(get("/api/admin/profile", {"X-Test-User: 1"}));
  EXPECT_EQ(first["routes"], base::Json::array());
  EXPECT_TRUE(first["recent"].is_null());
  EXPECT_TRUE(first["clients"].is_null());
  EXPECT_FALSE(json(get("/api/status")).contains("profiling"));
  turn(true);
  for (int i = 0; i < 10; ++i) {
    auto st = get("/api/status");
    ASSERT_EQ(st.status, 200);
    EXPECT_EQ(json(st)["profiling"], true);
  }
  auto profile = json(get("/api/admin/profile", {"X-Test-User: 1"}));
  EXPECT_EQ(profile["on"], true);
  auto status = routeOf(profile["routes"], "GET /api/status");
  ASSERT_FALSE(status.is_null()) << profile.dump();
  EXPECT_EQ(status["n"], 10);
  EXPECT_GT(status["p95"].get<double>(), 0);
  EXPECT_EQ(profile["recent"].size(), 10u) << "the write that turned profiling on began while it was off";
  auto days = json(get("/api/admin/profile/days?days=1", {"X-Test-User: 1"}));
  auto day = routeOf(days, "GET /api/status");
  ASSERT_FALSE(day.is_null()) << days.dump();
  EXPECT_EQ(day["n"], 10);
  // Turning on while on clears nothing; the reset clears everything.
  turn(true);
  EXPECT_EQ(json(get("/api/admin/profile", {"X-Test-User: 1"}))["recent"].size(), 11u);
  EXPECT_EQ(json(send("POST", "/api/admin/profile/reset", "")), (base::Json{{"ok", true}}));
  auto cleared = json(get("/api/admin/profile", {"X-Test-User: 1"}));
  ASSERT_EQ(cleared["routes"].size(), 1u) << cleared.dump();  // the reset itself, recorded after it cleared
  EXPECT_EQ(cleared["routes"][0]["route"], "POST /api/admin/profile/reset");
  // The day statistics go on: they are stored.
  EXPECT_EQ(routeOf(json(get("/api/admin/profile/days?days=abc", {"X-Test-User: 1"})), "GET /api/status")["n"], 10);
  turn(false);
  EXPECT_FALSE(json(get("/api/status")).contains("profiling"));
  EXPECT_EQ(json(get("/api/admin/profile", {"X-Test-User: 1"}))["on"], false);
}

TEST_F(ProfilingE2E, APlaybackIsLoggedAndShownPerPlaySession) {
  turn(true);
  auto [s, tok] = play();
  const std::string url = base_ + "/hls/" + tok + "/v/" + std::to_string(video) + ".m3u8";
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error", "-i", url, "-c", "copy", "-f", "null", "-"};
  ff::Cmd cmd(base::background(), fftest::realFFmpeg(), args);
  auto out = cmd.combinedOutput();
  ASSERT_TRUE(out.status) << out.text;
  // The Status page's requests: the last picture fetch of the session.
  auto asked = server::askedOfSessions(*app_, {s->id});
  ASSERT_TRUE(asked.contains(s->id));
  auto& pic = asked[s->id][0];
  ASSERT_TRUE(pic.contains("last")) << asked[s->id].dump();
  EXPECT_EQ(pic["last"]["stem"], video);
  EXPECT_GT(pic["last"]["bytes"].get<int64_t>(), 0);
  EXPECT_FALSE(pic.contains("going"));
  // The served rows are written by the flush 2 s after the first.
  advance(3s);
  auto d = server::traces(*app_);
  ASSERT_TRUE(d);
  int64_t playlists = 0, pieces = 0;
  brindel::testsupport::eventually([&] {
    return (*d)->queryRow("SELECT COUNT(*) FROM served WHERE session = ? AND track = 0 AND stem = ?", s->id, video)
               .scan(pieces) &&
           pieces > 0;
  });
  ASSERT_TRUE((*d)->queryRow("SELECT COUNT(*) FROM served WHERE session = ? AND track = 2 AND stem = ?", s->id, video)
                  .scan(playlists));
  EXPECT_EQ(playlists, 1);
  EXPECT_GT(pieces, 0);
  // The profile names the playback routes by pattern, never by token.
  auto profile = json(get("/api/admin/profile", {"X-Test-User: 1"}));
  for (auto& e : profile["recent"]) EXPECT_EQ(e["path"].get<std::string>().find(tok), std::string::npos) << e.dump();
}

TEST_F(ProfilingE2E, ClientReports) {
  auto off = send("POST", "/api/profile/client", R"({"kind":"load","path":"/","end":12})", "2");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(json(off)["error"], "profiling is off");
  turn(true);
  EXPECT_EQ(send("POST", "/api/profile/client", "{}", "").status, 401);
  for (const char* bad : {"[1]", "{\"a\":", "7"}) {
    auto r = send("POST", "/api/profile/client", bad, "2");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json(r)["error"], "invalid report") << bad;
  }
  // Cut by the limit: no report.
  EXPECT_EQ(send("POST", "/api/profile/client", R"({"x":")" + std::string(300000, 'a') + "\"}", "2").status, 400);
  // What follows the first value is ignored; the server's members replace the client's; no secret is kept.
  auto ok = send("POST", "/api/profile/client",
                 R"({"id":"p1","kind":"play","user":"mallory","url":"/pair?secret=s3cr3t","n":1} trailing)", "2");
  ASSERT_EQ(ok.status, 200) << ok.body;
  send("POST", "/api/profile/client", R"({"id":"p2","kind":"play"})", "2");
  send("POST", "/api/profile/client", R"({"id":"p1","kind":"play","n":2})", "2");
  send("POST", "/api/profile/client", R"({"kind":"load","path":"/work/12","end":90000})", "2");
  auto clients = json(get("/api/admin/profile", {"X-Test-User: 1"}))["clients"];
  ASSERT_EQ(clients.size(), 3u) << clients.dump();
  EXPECT_EQ(clients[0]["id"], "p2");
  EXPECT_EQ(clients[1]["id"], "p1");
  EXPECT_EQ(clients[1]["n"], 2);
  EXPECT_EQ(clients[1]["user"], "Bob");
  EXPECT_EQ(clients[1]["remote"], false);
  EXPECT_TRUE(clients[1].contains("agent"));
  EXPECT_EQ(clients.dump().find("s3cr3t"), std::string::npos);
  auto days = json(get("/api/admin/profile/days?days=1", {"X-Test-User: 1"}));
  auto page = routeOf(days, "load /work/{id}");
  ASSERT_FALSE(page.is_null()) << days.dump();
  EXPECT_EQ(page["max"], 60000.0);
  // Large reports are held up to a total: the oldest go first.
  const std::string big(200000, 'b');
  for (int i = 0; i < 60; ++i)
    ASSERT_EQ(send("POST", "/api/profile/client", R"({"big":")" + big + "\"}", "2").status, 200);
  auto many = json(get("/api/admin/profile", {"X-Test-User: 1"}))["clients"];
  EXPECT_LT(many.size(), 60u);
  EXPECT_GT(many.size(), 30u);
  EXPECT_TRUE(many.back().contains("big"));
}

}  // namespace
