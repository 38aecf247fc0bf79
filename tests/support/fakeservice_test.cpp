/*
 * Exercises FakeService over loopback HTTP with the program's own client, comparing what the
 * client receives with what the log holds. Each test builds its own service, so routes, scripts
 * and logs do not carry over. Requests that should succeed mostly go through get(), while those
 * meant to fail call base::httpDo directly so that the failed result can be examined.
 */
#include "support/fakeservice.h"

#include <gtest/gtest.h>

#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "http/writer.h"

namespace brindel::testsupport {
namespace {

// A failed exchange is recorded as a test failure and gives an empty response, so the caller can
// go on. The timeout keeps a service that never answers from hanging the run.
base::HttpResponse get(const FakeService& s, const std::string& target, std::vector<std::string> headers = {}) {
  base::HttpRequest r;
  r.url = s.base() + target;
  r.headers = std::move(headers);
  r.timeout = std::chrono::seconds(10);
  auto resp = base::httpDo(r);
  EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
  return resp ? *resp : base::HttpResponse{};
}

TEST(FakeService, LogsEveryRequestWithWhatItCarried) {
  FakeService s;
  s.on("GET /3/movie/{id}", [](const Seen& r) { return Answer::json({{"id", std::stoi(r.var("id"))}}); });

  auto a = get(s, "/3/movie/603?language=fr&query=a+b%2Cc", {"Authorization: Bearer tok"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"id":603})");
  EXPECT_EQ(a.headers["content-type"], "application/json");

  base::HttpRequest post;
  post.method = "POST";
  post.url = s.base() + "/nowhere";
  post.body = R"({"x":1})";
  post.headers = {"Content-Type: application/json"};
  auto b = base::httpDo(post);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 404) << "a path no route takes is the table's 404";

  auto log = s.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/3/movie/603");
  EXPECT_EQ(log[0].pattern, "GET /3/movie/{id}");
  EXPECT_EQ(log[0].var("id"), "603");
  // Sent as a+b%2Cc: the plus has to come back as a space and %2C as a comma.
  EXPECT_EQ(log[0].param("query"), "a b,c");
  EXPECT_EQ(log[0].param("missing"), std::nullopt);
  // The client sent "Authorization"; the lower-case lookup shows that case does not matter in
  // header names.
  EXPECT_EQ(log[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(log[1].method, "POST");
  // A request no route took is still logged, with an empty pattern, so a search by its path is
  // what finds it.
  EXPECT_EQ(log[1].pattern, "");
  EXPECT_EQ(log[1].json()["x"], 1);

  EXPECT_EQ(s.count("GET /3/movie/{id}"), 1u);
  EXPECT_EQ(s.count("/nowhere"), 1u);
  EXPECT_EQ(s.last("/nowhere")->body, R"({"x":1})");
  s.clearLog();
  EXPECT_TRUE(s.log().empty());
}

TEST(FakeService, StatusSequenceThenTheRoutesOwnAnswer) {
  FakeService s;
  s.on("GET /a", Answer::json({{"ok", true}}));
  // Four steps for five requests, so the fifth finds the script used up. 429 and 500 become bare
  // {} answers, the built step brings its own body and header, and 200 hands over to the route.
  s.script("GET /a", {429, Step(Answer::json({{"message", "slow down"}}, 503).header("Retry-After", "7")), 200, 500});

  std::vector<long> statuses;
  std::vector<std::string> bodies;
  for (int i = 0; i < 5; ++i) {
    auto r = get(s, "/a");
    statuses.push_back(r.status);
    bodies.push_back(r.body);
    if (i == 1) {
      EXPECT_EQ(r.headers["retry-after"], "7");
    }
  }
  EXPECT_EQ(statuses, (std::vector<long>{429, 503, 200, 500, 200}));
  EXPECT_EQ(bodies[0], "{}");
  EXPECT_EQ(bodies[1], R"({"message":"slow down"})");
  EXPECT_EQ(bodies[2], R"({"ok":true})") << "a status below 300 serves the route's own answer";
  EXPECT_EQ(bodies[4], R"({"ok":true})");
}

TEST(FakeService, CutConnectionAndOversizedBodyReachTheClientAsSuch) {
  FakeService s;
  s.on("GET /a", Answer::json({{"ok", true}}));
  s.script("GET /a", {Step::cut(), Step::oversize(300000)});

  base::HttpRequest r;
  r.url = s.base() + "/a";
  auto cut = base::httpDo(r);
  ASSERT_FALSE(cut) << "a cut answer is a failed exchange, not a short body";
  EXPECT_TRUE(cut.error().is(base::ErrorKind::IO)) << cut.error().message();

  // 1 << 20 is 1048576 bytes, well above the 300000 to come, so the client's own size limit does
  // not interfere.
  r.maxBody = 1 << 20;
  auto big = base::httpDo(r);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), 300000u);
  EXPECT_TRUE(base::parseJSON(big->body).has_value()) << "the padding is valid JSON";

  EXPECT_EQ(get(s, "/a").body, R"({"ok":true})") << "the service goes on serving after a cut";
  // The cut, the oversized and the plain request; the cut one counts because logging comes before
  // answering.
  EXPECT_EQ(s.count("/a"), 3u);
}

TEST(FakeService, DelayOutlastsAShortClientTimeout) {
  FakeService s;
  s.on("GET /slow", Answer::json({{"ok", true}}));
  // Far longer than the client's 200 ms, so a slow machine does not change the outcome. The test
  // does not last 30 s, because the wait ends when the client leaves.
  s.delay("GET /slow", std::chrono::seconds(30));
  base::HttpRequest r;
  r.url = s.base() + "/slow";
  r.timeout = std::chrono::milliseconds(200);
  auto resp = base::httpDo(r);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(base::ErrorKind::Deadline)) << resp.error().message();
}

TEST(FakeService, FallbackTakesWhatNoRouteTakesAndStopFreesThePort) {
  FakeService s;
  s.on("GET /known", Answer::text(200, "known"));
  s.fallback([](http::ResponseWriter& w, http::Request& r) { http::writeText(w, 200, "fallback " + r.path); });
  // With a fallback set, a path that has a route still gets the route's answer.
  EXPECT_EQ(get(s, "/known").body, "known");
  EXPECT_EQ(get(s, "/other/x").body, "fallback /other/x");

  // Kept to show that base() reports the same address after stop(), and to aim the last request at
  // the port that was in use.
  std::string base = s.base();
  s.stop();
  EXPECT_EQ(s.base(), base);
  base::HttpRequest r;
  r.url = base + "/known";
  r.timeout = std::chrono::seconds(5);
  EXPECT_FALSE(base::httpDo(r)) << "nothing listens after stop";
}

}  // namespace
}  // namespace brindel::testsupport
