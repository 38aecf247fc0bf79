// Usage reports over the real server on 127.0.0.1, with the maker's endpoint faked through
// BRINDEL_CONNECT_API: switched on by the administrator, a viewer's post and a played film
// reach the endpoint once the server stops, under pseudonyms; switched off, the endpoint sees
// nothing over a start, an hour of the fake clock and a stop; an endpoint that never answers
// does not hold the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "ff/cmd.h"
#include "play_fixture.h"
#include "support/envvar.h"
#include "support/fakeservice.h"
#include "usage/reader.h"
#include "server/assembly/server.h"

namespace {

using namespace playtest;
using brindel::testing::mk;
using namespace brindel;
using testsupport::Answer;

class UsageE2E : public PlayServer {
 protected:
  testsupport::FakeService endpoint;
  testsupport::EnvVar env{"BRINDEL_CONNECT_API", endpoint.base()};

  void SetUp() override {
    endpoint.on("POST /v1/usage", Answer::text(204, ""));
    PlayServer::SetUp();
  }
  http::testkit::Reply send(const std::string& method, const std::string& path, const std::string& body,
                            const std::string& user) {
    return call(mk(method, path, {"X-Test-User: " + user, "X-Brindel: 1"}, body));
  }
  void turn(bool on) {
    auto r = send("PUT", "/api/admin/usage", on ? R"({"on":true})" : R"({"on":false})", "1");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, on ? "{\"on\":true}\n" : "{\"on\":false}\n");
  }
  // A viewer's post with one route change and one click.
  void post() {
    auto r = send("POST", "/api/usage",
                  R"({"t":77,"a":1500,"d":1,"p":1,"l":"en","s":["/title/:","Play"],"e":[0,1,1,0,0,0,15,2,1,2,0,0]})",
                  "2");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
  }
  // The film played for 10 s of the fake clock with three progress reports, the last its end,
  // and its pieces fetched by ffmpeg.
  void playFilm() {
    auto [s, tok] = play();
    ASSERT_EQ(get("/hls/" + tok + "/master.m3u8").status, 200);
    const std::string url = base_ + "/hls/" + tok + "/v/" + std::to_string(video) + ".m3u8";
    ff::Cmd cmd(base::background(), fftest::realFFmpeg(),
                {"-hide_banner", "-nostdin", "-v", "error", "-i", url, "-c", "copy", "-f", "null", "-"});
    auto out = cmd.combinedOutput();
    ASSERT_TRUE(out.status) << out.text;
    auto report = [&](double position, bool end) {
      base::Json b{{"media_id", kFilm}, {"position", position}, {"token", tok}, {"paused", false},
                   {"end", end},        {"dev", 1},            {"app", 1},     {"link", 4000},
                   {"first", 500},      {"rtt", 20},           {"drive", "cautious"}};
      auto r = send("POST", "/api/progress", b.dump(), "2");
      EXPECT_EQ(r.status, 200) << r.body;
    };
    report(0, false);
    advance(5s);
    report(5, false);
    advance(5s);
    report(10, true);
  }
  // Stops the server as a shutdown does; how long it took.
  std::chrono::steady_clock::duration stop() {
    auto t0 = std::chrono::steady_clock::now();
    server::shutdown(*app_, *srv_);
    auto took = std::chrono::steady_clock::now() - t0;
    serving_.join();
    srv_.reset();
    return took;
  }
};

TEST_F(UsageE2E, SwitchedOnAStopDeliversOneBatchUnderPseudonyms) {
  EXPECT_FALSE(base::parseJSON(get("/api/status", {"X-Test-User: 2"}).body).value().contains("usage"));
  turn(true);
  // The setting holds the secrets; the route answers the switch alone.
  base::Json stored;
  ASSERT_TRUE(db::getSetting(*app_->db, "usage", stored));
  const std::string id = stored.value("id", ""), salt = stored.value("salt", "");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(salt.size(), 43u);
  EXPECT_EQ(get("/api/admin/usage", {"X-Test-User: 1"}).body, "{\"on\":true}\n");
  EXPECT_EQ(base::parseJSON(get("/api/status", {"X-Test-User: 2"}).body).value()["usage"], true);
  EXPECT_FALSE(base::parseJSON(get("/api/status").body).value().contains("usage")) << "signed in only";
  // Bad posts are answered 204 and gather nothing.
  for (const char* bad : {R"({"t":1,"a":0,"d":1,"p":1,"l":"en","s":[],"e":[1,2,3,4,5,6,7]})", "not json", "[]"})
    EXPECT_EQ(send("POST", "/api/usage", bad, "2").status, 204) << bad;
  EXPECT_EQ(send("POST", "/api/usage", "{\"s\":[\"" + std::string(300000, 'x') + "\"]}", "2").status, 204);
  post();
  playFilm();
  EXPECT_EQ(endpoint.count("/v1/usage"), 0u) << "nothing before the hour or the stop";
  stop();

  auto seen = endpoint.log();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/usage");
  EXPECT_EQ(seen[0].header("Brindel-Usage-Server"), id);
  const std::string body = usagetest::gunzip(seen[0].body);
  ASSERT_TRUE(body.starts_with("BRD1"));
  auto b = usagetest::read(body);
  const auto facts = usagetest::facts(b);
  EXPECT_NE(std::find(facts.begin(), facts.end(),
                      std::string("docker=") + (std::filesystem::exists("/.dockerenv") ? "yes" : "no")),
            facts.end());
  ASSERT_EQ(b.sessions.size(), 1u);
  EXPECT_EQ(b.sessions[0].tab, 77u);
  EXPECT_EQ(b.sessions[0].events.size(), 2u);
  EXPECT_EQ(usagetest::text(b, b.sessions[0].events[1].ctl), "Play");
  ASSERT_EQ(b.plays.size(), 1u);
  const auto& p = b.plays[0];
  EXPECT_GT(p.watched, 0u);
  EXPECT_GT(p.kbps, 0u);
  EXPECT_EQ(p.drive, 1);
  EXPECT_EQ(p.link, 4000u);
  EXPECT_EQ(p.height, 180u);
  EXPECT_EQ(p.best, 180u);
  EXPECT_EQ(p.can, 1u);
  EXPECT_EQ(usagetest::text(b, p.codec), "h264");
  // Pseudonyms only: the same for the viewer's post and play, never the user's id; no name,
  // no title, no file name, no secret.
  EXPECT_EQ(b.sessions[0].user, p.user);
  EXPECT_NE(p.user, 2u);
  for (const char* word : {"bob", "ann", "Ann", "11.mkv", "Films"})
    EXPECT_EQ(body.find(word), std::string::npos) << word;
  EXPECT_EQ(body.find(salt), std::string::npos);
  EXPECT_EQ(body.find(id), std::string::npos);
  // The secrets are in no journal line.
  std::string journal;
  for (auto& f : std::filesystem::recursive_directory_iterator(dir_ / "logs")) {
    std::ifstream in(f.path(), std::ios::binary);
    journal += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(journal.find(id), std::string::npos);
  EXPECT_EQ(journal.find(salt), std::string::npos);
}

TEST_F(UsageE2E, SwitchedOffNothingLeavesTheMachine) {
  post();
  playFilm();
  advance(std::chrono::hours(1));  // the hour of the loop "usage"
  advance(std::chrono::hours(1));
  stop();
  EXPECT_EQ(endpoint.log().size(), 0u);
}

TEST_F(UsageE2E, TheHourlyRunSendsWhatWasGathered) {
  turn(true);
  post();
  advance(std::chrono::hours(1));
  ASSERT_TRUE(endpoint.waitForRequests(1, std::chrono::seconds(60)));
  // The run ends once the answer is taken in: a stop before would cancel the send, and the
  // batch would wait for the final one.
  auto running = [&] {
    std::lock_guard lk(app_->busyMu);
    for (auto& [n, b] : app_->busy)
      if (b.what == "background task usage") return true;
    return false;
  };
  brindel::testsupport::eventually([&] { return !running(); });
  auto b = usagetest::read(usagetest::gunzip(endpoint.log()[0].body));
  EXPECT_EQ(b.sessions.size(), 1u);
  EXPECT_EQ(b.plays.size(), 0u);
  stop();
  EXPECT_EQ(endpoint.log().size(), 1u) << "nothing gathered since";
}

TEST_F(UsageE2E, AnEndpointThatNeverAnswersDoesNotHoldTheStop) {
  endpoint.delay("POST /v1/usage", std::chrono::minutes(5));
  turn(true);
  post();
  const auto took = stop();
  EXPECT_EQ(endpoint.log().size(), 1u);
  EXPECT_LT(took, std::chrono::seconds(10)) << "the final send has 2 s";
}

}  // namespace
