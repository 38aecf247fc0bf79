#include <gtest/gtest.h>

#include "server/memo.h"
#include "server/e2e.h"

using namespace brindel;
using namespace brindel::testing;

namespace {

TEST_F(ServerE2E, StatusIsJSONWithSecurityHeaders) {
  auto r = call(mk("GET", "/api/status"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("referrer-policy"), "same-origin");
  EXPECT_NE(r.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_FALSE(r.has("strict-transport-security"));
  EXPECT_NE(r.body.find("\"version\":\"0.1.0\""), std::string::npos);
  EXPECT_NE(r.body.find("\"user\":null"), std::string::npos);
  // The web client's page carries the same headers.
  auto page = call(mk("GET", "/work/1"));
  EXPECT_NE(page.header("content-security-policy").find("default-src 'self'"), std::string::npos);
}

TEST_F(ServerE2E, UnknownAndWrongMethod) {
  auto nf = call(mk("GET", "/api/nothing-here"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.header("content-type").rfind("text/plain", 0), 0u);
  auto m = call(mk("POST", "/api/status", {"X-Brindel: 1"}, "{}"));
  EXPECT_EQ(m.status, 405);
  EXPECT_NE(m.header("allow").find("GET"), std::string::npos);
  // Not under /api/: the web client (its page, or the missing-build answer).
  auto app = call(mk("GET", "/api"));
  EXPECT_NE(app.status, 404);
}

TEST_F(ServerE2E, GuardsAnswerInTheirOrder) {
  struct Case {
    const char* path;
    std::vector<std::string> headers;
    long want;
  } cases[] = {
      {"/api/me", {}, 401},
      {"/api/me", {"X-Test-User: viewer"}, 200},
      {"/api/admin/events", {}, 401},
      {"/api/admin/events", {"X-Test-User: viewer"}, 403},
  };
  for (auto& c : cases) {
    auto r = call(mk("GET", c.path, c.headers, std::nullopt, 2000));
    EXPECT_EQ(r.status, c.want) << c.path;
  }
  auto denied = call(mk("GET", "/api/admin/events", {"X-Test-User: viewer"}));
  EXPECT_EQ(denied.body, "{\"error\":\"access denied\"}\n");
}

TEST_F(ServerE2E, GzipOnJSONWithVary) {
  auto r = call(mk("GET", "/api/status", {"Accept-Encoding: gzip"}));
  EXPECT_EQ(r.header("content-encoding"), "gzip");
  EXPECT_NE(r.header("vary").find("Accept-Encoding"), std::string::npos);
}

TEST_F(ServerE2E, EventStreamStartsWithOk) {
  std::string got;
  std::thread reader([&] {
    Client c;
    auto r = c.call(base_, mk("GET", "/api/admin/events", {"X-Test-User: admin"}, std::nullopt, 700));
    got = r.body;
  });
  std::this_thread::sleep_for(300ms);
  app_->events->publish("job", base::Json{{"id", 7}});
  reader.join();
  EXPECT_EQ(got.rfind(": ok", 0), 0u) << got;
  EXPECT_NE(got.find("data: {\"type\":\"job\",\"data\":{\"id\":7}}"), std::string::npos) << got;
}

TEST_F(ServerE2E, AdminChangesForgetReportFamilies) {
  int computed = 0;
  auto compute = [&] { return ++computed; };
  server::keptFor<int>(*app_, "maintenance", 1h, compute);
  call(mk("GET", "/api/admin/anything", {"X-Test-User: admin"}));
  server::keptFor<int>(*app_, "maintenance", 1h, compute);
  EXPECT_EQ(computed, 1);  // a GET forgets nothing
  call(mk("POST", "/api/admin/anything", {"X-Test-User: admin", "X-Brindel: 1"}, "{}"));
  server::keptFor<int>(*app_, "maintenance", 1h, compute);
  EXPECT_EQ(computed, 2);
  call(mk("POST", "/api/other", {"X-Brindel: 1"}, "{}"));
  server::keptFor<int>(*app_, "maintenance", 1h, compute);
  EXPECT_EQ(computed, 2);
}

}  // namespace

