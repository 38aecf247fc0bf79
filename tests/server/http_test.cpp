#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/core/memo.h"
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
  EXPECT_NE(r.body.find("\"version\":\"" BRINDEL_PROJECT_VERSION "\""), std::string::npos);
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

// The route table owns what begins "/api/", "/hls/", "/s/" or "/dl/" as received; every other
// path, escaped look-alikes included, is the web client's.
TEST_F(ServerE2E, DispatchByThePathAsReceived) {
  struct Case {
    const char* path;
    int status;        // 0: the web client's
    const char* body;  // the route table's answer
  } cases[] = {
      {"/api/nothing-here", 404, "404 page not found\n"},
      {"/hls/1/master.m3u8", 403, "invalid token\n"},
      {"/s/tok/1/levels", 403, "invalid token\n"},
      {"/dl/tok", 404, "404 page not found\n"},
      {"/api", 0, ""},
      {"/apix", 0, ""},
      {"/api%2Fstatus", 0, ""},
      {"/%61pi/status", 0, ""},
      {"/hlsx/1", 0, ""},
  };
  for (auto& c : cases) {
    auto r = call(mk("GET", c.path));
    SCOPED_TRACE(c.path);
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_NE(r.body, "404 page not found\n");
      EXPECT_EQ(r.header("content-type").find("application/json"), std::string::npos);
    }
  }
  auto ping = call(mk("GET", "/api/ping"));
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "{}\n");
}

TEST(WebBuild, FirstEntryScriptOfTheDevelopmentPage) {
  auto dir = fs::temp_directory_path() / ("brindel-webbuild-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  server::App app;
  app.cfg.devWeb = dir.string();
  EXPECT_EQ(server::webBuild(app), "");  // no index.html
  std::ofstream(dir / "index.html") << R"(<link rel="stylesheet" href="/assets/index-Ab_c.css">)"
                                       R"(<script type="module" src="/assets/index-Zz9-1_x.js"></script>)";
  EXPECT_EQ(server::webBuild(app), "index-Zz9-1_x.js");
  std::ofstream(dir / "index.html") << "<p>no script</p>";
  EXPECT_EQ(server::webBuild(app), "");
  fs::remove_all(dir);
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
    auto r = c.call(base_, mk("GET", "/api/admin/events", {"X-Test-User: admin"}, std::nullopt, 1000));
    got = r.body;
  });
  // Published once the stream has subscribed: an event before that is not the stream's.
  brindel::testsupport::eventually([&] { return app_->events->subscribers() != 0; });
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


#include "journal/journal.h"
#include "support/eventually.h"

namespace {

struct Hosted {
  fs::path dir;
  std::unique_ptr<server::App> app;
  std::unique_ptr<http::Server> srv;
  std::shared_ptr<journal::Journal> jr;
  explicit Hosted(const std::string& listen, std::function<void(server::App&)> detect, base::Clock* clock = nullptr) {
    dir = fs::temp_directory_path() / ("brindel-listen-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    server::Config cfg;
    cfg.dataDir = dir.string();
    cfg.listen = listen;
    auto a = server::makeNew(cfg);
    EXPECT_TRUE(a);
    app = std::move(*a);
    app->detectCaps = std::move(detect);
    if (clock) app->clock = clock;
    jr = app->journal;
    server::start(*app);
    srv = server::httpServer(*app);
  }
  ~Hosted() { fs::remove_all(dir); }
  // The banner's line for the port the listener got, once it got one.
  std::string listening() {
    brindel::testsupport::eventually([&] { return srv->port() != 0; });
    return "Listening on http://127.0.0.1:" + std::to_string(srv->port());
  }
  bool said(const std::string& plain) {
    for (auto& r : jr->find(journal::Query{}).records)
      if (console::plain(r.msg) == plain) return true;
    return false;
  }
};

TEST(Listening, BannerFollowsTheEncoderDetection) {
  std::atomic<bool> release{false};
  Hosted h("127.0.0.1:0", [&](server::App&) {
    brindel::testsupport::eventually([&] { return release.load(); });
  });
  base::Result<void> served;
  std::thread serving([&] { served = server::listenAndServe(*h.app, *h.srv); });
  auto line = h.listening();  // started on port 0: the line names the port it got
  EXPECT_NE(line, "Listening on http://127.0.0.1:0");
  // The banner's own thread is the one that waits for the detection's end.
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return h.app->capsDone.waiters() == 1; }));
  EXPECT_FALSE(h.said(line));
  release = true;
  EXPECT_TRUE(brindel::testsupport::eventually([&] { return h.said(line); }));
  EXPECT_FALSE(h.said("Listening on http://127.0.0.1:0"));
  server::shutdown(*h.app, *h.srv);
  serving.join();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().is(base::ErrorKind::Closed)) << served.error().message();
}

// The fake clock, noting the first timer asked for by the thread that marked itself: the
// banner's limit, set by ListenAndServe before anything else there asks for a timer (the
// loops Start began set theirs from threads of their own, at any time).
class BannerClock : public base::Clock {
 public:
  base::SysTime now() const override { return fake.now(); }
  base::MonoTime mono() const override { return fake.mono(); }
  std::shared_ptr<base::Timer> afterFunc(base::Duration d, std::function<void()> fn) override {
    if (std::this_thread::get_id() == marked.load() && !limit.load()) {
      limitAfter = d;
      auto t = fake.afterFunc(d, [this, fn = std::move(fn)] {
        limitFired = true;
        fn();
      });
      limit = true;
      return t;
    }
    return fake.afterFunc(d, std::move(fn));
  }
  void mark() { marked = std::this_thread::get_id(); }
  base::FakeClock fake;
  std::atomic<std::thread::id> marked{};
  std::atomic<bool> limit{false};
  base::Duration limitAfter{};  // written before limit is set
  std::atomic<bool> limitFired{false};
};

TEST(Listening, BannerWaitsAtMostAMinuteForTheDetection) {
  BannerClock clock;
  std::atomic<bool> release{false};
  Hosted h(
      "127.0.0.1:0",
      [&](server::App&) {
        brindel::testsupport::eventually([&] { return release.load(); });
      },
      &clock);
  std::thread serving([&] {
    clock.mark();
    (void)server::listenAndServe(*h.app, *h.srv);
  });
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return clock.limit.load(); }));  // the banner's limit is set
  EXPECT_EQ(clock.limitAfter, 60s);
  auto line = h.listening();
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return h.app->capsDone.waiters() == 1; }));
  // The fake clock runs a due timer inside advance: after 59 s the limit has not ended the wait.
  clock.fake.advance(59s);
  EXPECT_FALSE(clock.limitFired.load());
  EXPECT_EQ(h.app->capsDone.waiters(), 1u);
  EXPECT_FALSE(h.said(line));
  clock.fake.advance(1s);
  EXPECT_TRUE(clock.limitFired.load());
  // Decided by the journal alone: the bound only ends a test that failed.
  EXPECT_TRUE(brindel::testsupport::eventually([&] { return h.said(line); }));  // the detection still runs
  release = true;
  server::shutdown(*h.app, *h.srv);
  serving.join();
}

TEST(Listening, AddressInUseIsReturnedWithoutABanner) {
  http::testkit::TestServer taken([](http::ResponseWriter& w, http::Request&) { http::writeText(w, 200, "ok"); });
  Hosted h("127.0.0.1:" + std::to_string(taken.port()), nullptr);
  ASSERT_TRUE(h.app->capsDone.wait(base::background(), 5s));
  auto served = server::listenAndServe(*h.app, *h.srv);
  EXPECT_FALSE(served);
  // A refused listen returns before the banner's task is started: nothing says the line later.
  EXPECT_FALSE(h.said("Listening on http://127.0.0.1:" + std::to_string(taken.port())));
  server::shutdown(*h.app, *h.srv);
}

}  // namespace
