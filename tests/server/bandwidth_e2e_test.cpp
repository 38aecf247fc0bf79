// The upload sharing over the real server: remote players behind the trusted loopback proxy
// and a local one read through wrap, the bandwidth page's shares and sums, a download that
// lowers the streams and one that is queued, the budget routes and the measurement against
// loopback sinks (never the address a request names outside a test run).
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "e2e.h"
#include "http/api.h"
#include "http/origin.h"
#include "server/playback/bandwidth.h"
#include "server/playback/plays.h"
#include "support/envvar.h"
#include "support/fakeservice.h"
#include "db/settings.h"

namespace bandwidth_e2e {
namespace {

using namespace brindel;
using namespace brindel::testing;
using testsupport::Answer;
using testsupport::EnvVar;
using testsupport::FakeService;
using testsupport::Seen;

// The first header names the user the request acts as. The calls to the admin routes below that
// must succeed send both headers.
const std::vector<std::string> kAdmin = {"X-Test-User: admin", "X-Brindel: 1"};

// The server and the tests share one fake clock, so a rate is the bytes sent over the seconds a
// test advances, however long the transfer really took.
class BandwidthE2E : public ServerE2E {
 protected:
  void beforeStart() override {
    // Set before the server starts, so that sessions and buckets are timed by the test's clock
    // from the beginning.
    app_->clock = &clock;
    // Test-only routes: a blob of n bytes for a play session, through wrap; an admission.
    auto user = server::chainHooks(*app_).withUser;
    // The hook in place is kept and still wraps the server's own handler. The two test routes are
    // answered ahead of it, so they need no user header, and other paths pass through unchanged.
    server::chainHooks(*app_).withUser = [this, user](http::Handler next) {
      http::Handler inner = user(std::move(next));
      return [this, inner](http::ResponseWriter& w, http::Request& r) {
        bool local = http::isLocal(http::clientIP(r, app_->origin->proxies));
        if (r.path == "/test/blob") {
          auto s = server::getSession(*app_, std::stoll(r.query("s").value_or("0")));
          if (!s) return http::writeText(w, 404, "no session");
          // The tests create their sessions without saying whether they are local, so each read
          // settles it here, before wrap sees the session.
          s->local.store(local);
          s->touch();
          // The bytes must go through out, not w, or the session would neither count nor measure
          // them.
          auto out = app_->bw->wrap(w, r, s);
          out->header().set("Content-Type", "application/octet-stream");
          int64_t n = std::stoll(r.query("n").value_or("0"));
          std::string chunk(65536, 'b');
          while (n > 0) {
            // The last piece is cut to what remains: 600,000 bytes go as nine pieces of 65,536 and
            // one of 10,176.
            size_t k = size_t(std::min<int64_t>(n, int64_t(chunk.size())));
            // A failed write means the response cannot go on, so the rest of the blob is dropped.
            if (!out->write(std::string_view(chunk).substr(0, k))) return;
            n -= int64_t(k);
          }
          return;
        }
        if (r.path == "/test/admit") {
          auto cap = app_->bw->admit(r.query("kind").value_or("stream"), local);
          if (!cap) return http::writeErr(w, cap.error());
          return http::writeJSON(w, 200, base::Json{{"cap", *cap}});
        }
        inner(w, r);
      };
    };
  }
  // Inserts the row directly and returns its id, the owner that newSession takes. A failed insert
  // marks the test failed and gives 0.
  int64_t user(const std::string& name) {
    auto r = app_->db->exec("INSERT INTO users (username, role, created_at) VALUES (?, 'user', 0)", name);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  // Reads n bytes of the session's blob from the address (empty: the loopback peer itself).
  void read(const std::shared_ptr<server::PlaySession>& s, int64_t n, const std::string& from) {
    std::vector<std::string> h;
    if (!from.empty()) h.push_back("X-Forwarded-For: " + from);
    auto r = call(mk("GET", "/test/blob?s=" + std::to_string(s->id) + "&n=" + std::to_string(n), h));
    // In a helper, ASSERT only leaves the helper: the calling test is marked failed but runs on.
    ASSERT_EQ(r.status, 200) << r.error;
    ASSERT_EQ(r.body.size(), size_t(n));
  }
  base::Json page() {
    auto r = call(mk("GET", "/api/admin/bandwidth", kAdmin));
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = base::parseJSON(r.body);
    return j ? *j : base::Json();
  }
  // Keyed by session id so that the checks do not depend on the order of the page's list.
  std::map<int64_t, base::Json> byId(const base::Json& p) {
    std::map<int64_t, base::Json> out;
    for (auto& s : p["sessions"]) out[s["id"].get<int64_t>()] = s;
    return out;
  }
  // Returns the parsed answer for refusals too, so a caller can pass the status it expects and
  // then look at the error text. A body that is not JSON gives a null value.
  base::Json put(const std::string& body, long want = 200) {
    auto r = call(mk("PUT", "/api/admin/bandwidth", kAdmin, body));
    EXPECT_EQ(r.status, want) << r.body;
    auto j = base::parseJSON(r.body);
    return j ? *j : base::Json();
  }

  base::FakeClock clock{base::fromUnixSeconds(base::nowUnix())};
};

TEST_F(BandwidthE2E, SixRemotePlayersShareTheBudgetAndADownloadTakesTheRest) {
  put(R"({"upload_kbps":10000})");
  int64_t alice = user("alice"), bob = user("bob"), carol = user("carol");
  std::vector<int64_t> owners = {alice, bob, carol};
  std::vector<std::shared_ptr<server::PlaySession>> remote;
  // Owners go round by i % 3, so each user has two remote streams. Alice's local one below makes
  // three for her, which the sums by user rely on.
  for (int i = 0; i < 6; ++i) remote.push_back(server::newSession(*app_, owners[size_t(i % 3)], 9, "stream", {}));
  auto local = server::newSession(*app_, alice, 9, "stream", {});

  // Greedy players: 600,000 bytes each in their first second (nothing is limited yet).
  for (int i = 0; i < 6; ++i) read(remote[size_t(i)], 600'000, "198.51.100." + std::to_string(i + 1));
  read(local, 600'000, "");
  clock.advance(std::chrono::seconds(1));
  app_->bw->rebalance();
  // The next piece of each ends the first second's measure.
  for (int i = 0; i < 6; ++i) read(remote[size_t(i)], 32768, "198.51.100." + std::to_string(i + 1));
  read(local, 32768, "");
  // Each stream has now measured 600,000 B/s, far above its share of about 197,917 B/s, so all
  // still count as greedy and the split stays equal.
  app_->bw->rebalance();

  auto p = page();
  auto all = byId(p);
  ASSERT_EQ(all.size(), 7u);
  for (auto& s : remote) {
    EXPECT_NEAR(all[s->id]["limit_kbps"].get<double>(), 1583.333, 0.001) << "0.95 × 1,250,000 / 6 B/s";
    EXPECT_EQ(all[s->id]["kbps"].get<double>(), 4800);
    // A remote session's record leaves the key out instead of holding false.
    EXPECT_FALSE(all[s->id].contains("local"));
    // 600,000 + 32,768. The second piece only closed the window, so it is in the total but not in
    // the 4,800 kb/s.
    EXPECT_EQ(all[s->id]["bytes"].get<int64_t>(), 632'768);
  }
  // Zero stands for no limit, not for a stopped stream.
  EXPECT_EQ(all[local->id]["limit_kbps"].get<double>(), 0);
  EXPECT_EQ(all[local->id]["local"], true);
  EXPECT_EQ(p["budget_kbps"], 10000);
  // The sum includes the local player and may exceed the budget, as here with 33,600 kb/s, because
  // the first second ran before any limit was set.
  EXPECT_EQ(p["used_kbps"].get<double>(), 7 * 4800);
  EXPECT_EQ(p["by_user"], (base::Json{{"alice", 3 * 4800.0}, {"bob", 2 * 4800.0}, {"carol", 2 * 4800.0}}));
  EXPECT_EQ(p["settings"], (base::Json{{"upload_kbps", 10000}, {"measured_kbps", 0}, {"measured_at", 0}}));
  EXPECT_EQ(p["recent"], base::Json::array());

  // A download: the streams keep 0.85 of the pool, the download the rest.
  auto dl = server::newSession(*app_, bob, 9, "download", {});
  read(dl, 1000, "198.51.100.7");
  app_->bw->rebalance();
  all = byId(page());
  // 0.85 × 1,250,000 / 6 = 177,083.33 B/s, which is 1,416.667 kb/s.
  for (auto& s : remote) EXPECT_NEAR(all[s->id]["limit_kbps"].get<double>(), 1416.667, 0.001);
  // The streams' demand fills their whole part, so the download gets only 1,250,000 − 1,062,500
  // B/s.
  EXPECT_EQ(all[dl->id]["limit_kbps"].get<double>(), 1500) << "187,500 B/s";

  // Eight remote playbacks: the next remote download waits; a local one does not.
  for (int i = 0; i < 2; ++i) server::newSession(*app_, carol, 9, "stream", {});
  // The two streams just added never read a byte, yet count with the six. Alice's local stream and
  // Bob's download do not.
  auto queued = call(mk("GET", "/test/admit?kind=download", {"X-Forwarded-For: 198.51.100.9"}));
  EXPECT_EQ(queued.status, 429);
  EXPECT_EQ(queued.header("retry-after"), "30");
  EXPECT_EQ(queued.body, "{\"error\":\"bandwidth saturated: download queued\",\"queued\":true,\"retry_after\":30}\n");
  // Without the forwarded header the request is local, so it is admitted with cap 0, meaning no
  // cap.
  EXPECT_EQ(call(mk("GET", "/test/admit?kind=download", {})).body, "{\"cap\":0}\n");
}

TEST_F(BandwidthE2E, PuttingTheBudgetKeepsTheMeasureAndANegativeOneLiftsEveryLimit) {
  // Written straight to the settings, so that a measurement exists for the PUT to preserve.
  ASSERT_TRUE(db::setSetting(*app_->db, "bandwidth", base::Json{{"upload_kbps", 1}, {"measured_kbps", 42000}, {"measured_at", 1700000000}}));
  EXPECT_EQ(put(R"({"upload_kbps":8000})"),
            (base::Json{{"upload_kbps", 8000}, {"measured_kbps", 42000}, {"measured_at", 1700000000}}));
  auto s = server::newSession(*app_, user("ann"), 9, "stream", {});
  read(s, 1000, "198.51.100.1");
  app_->bw->rebalance();
  // A single stream gets the whole pool: 0.95 × 8,000.
  EXPECT_EQ(byId(page())[s->id]["limit_kbps"].get<double>(), 7600);

  // A negative budget is stored as 0, which means no budget.
  EXPECT_EQ(put(R"({"upload_kbps":-5})"),
            (base::Json{{"upload_kbps", 0}, {"measured_kbps", 42000}, {"measured_at", 1700000000}}));
  // No rebalance is called between the PUT and this read, so the PUT itself must have lifted the
  // limit.
  EXPECT_EQ(byId(page())[s->id]["limit_kbps"].get<double>(), 0) << "the PUT shared the new budget at once";
  EXPECT_EQ(app_->bw->budgetKbps(), 0);

  EXPECT_EQ(put(R"({"upload_kbps":"many"})", 400)["error"], "invalid request: upload_kbps must be a whole number");
  // Only the start of the message is compared, leaving the parser's wording free to change.
  EXPECT_EQ(put("[1", 400)["error"].get<std::string>().rfind("invalid request: ", 0), 0u);
  // A known user who is no admin gets 403, a request without a user 401.
  EXPECT_EQ(call(mk("PUT", "/api/admin/bandwidth", {"X-Test-User: viewer", "X-Brindel: 1"}, "{}")).status, 403);
  EXPECT_EQ(call(mk("GET", "/api/admin/bandwidth", {})).status, 401);
}

// A sink that reads the whole body, then answers the status; it takes `takes` of the
// server's clock.
std::unique_ptr<FakeService> sink(base::FakeClock& clock, int status, base::Duration takes) {
  auto f = std::make_unique<FakeService>();
  // The handler keeps a reference to the clock, so the clock must outlive the service.
  f->on("POST /__up", [&clock, status, takes](const Seen&) {
    // Moving the clock inside the handler puts exactly this time between the start and end of the
    // upload, whatever the real transfer takes.
    clock.advance(takes);
    return Answer::text(status, "ok");
  });
  return f;
}

TEST_F(BandwidthE2E, MeasuringOnlyTheTestRunsAddressAndKeepingTheBudget) {
  put(R"({"upload_kbps":3000})");
  auto reading = sink(clock, 200, std::chrono::seconds(8));
  auto failing = sink(clock, 500, std::chrono::seconds(1));
  {
    EnvVar test("BRINDEL_TEST", "1");
    // The failing sink goes first, while measured_kbps is still 0, so the check below can tell
    // that a failure stored nothing.
    auto r = call(mk("POST", "/api/admin/bandwidth/measure?url=" + failing->base() + "/__up", kAdmin, "", 60000));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "{\"error\":\"measurement failed: HTTP 500\"}\n");
    EXPECT_EQ(server::bandwidthSettings(*app_).measured_kbps, 0) << "a failure leaves the setting";

    r = call(mk("POST", "/api/admin/bandwidth/measure?url=" + reading->base() + "/__up", kAdmin, "", 60000));
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = base::parseJSON(r.body);
    ASSERT_TRUE(j);
    // 201,326,592 bits in 8 s of the server's clock.
    EXPECT_EQ(*j, (base::Json{{"upload_kbps", 3000}, {"measured_kbps", 25165},
                              {"measured_at", base::unixSeconds(clock.now())}}));
    // A measurement is only recorded. The budget stays what the admin set.
    EXPECT_EQ(app_->bw->budgetKbps(), 3000);
    auto seen = reading->last("/__up");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->body.size(), 25165824u);
    EXPECT_EQ(seen->header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen->header("Content-Length"), "25165824");
    // The body must not be a run of zero bytes.
    EXPECT_NE(seen->body.substr(0, 262144), std::string(262144, '\0'));
    EXPECT_EQ(seen->body.substr(262144, 262144), seen->body.substr(0, 262144)) << "one buffer written again";
  }
  {
    // Outside a test run the address in the request is ignored: the speed-test base is used.
    EnvVar test("BRINDEL_TEST", "");
    auto fallback = sink(clock, 200, std::chrono::seconds(4));
    EnvVar base("BRINDEL_SPEEDTEST_BASE", fallback->base());
    // The failing sink already has a request from the first block, so the count is compared with
    // this one, not with zero.
    size_t before = failing->count("/__up");
    auto r = call(mk("POST", "/api/admin/bandwidth/measure?url=" + failing->base() + "/__up", kAdmin, "", 60000));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(failing->count("/__up"), before) << "never the given address";
    EXPECT_EQ(fallback->count("/__up"), 1u);
    // The same body in 4 s: 50,331,648 b/s, cut down to 50,331 kb/s. The earlier result is
    // replaced.
    EXPECT_EQ(server::bandwidthSettings(*app_).measured_kbps, 50331);
  }
}

TEST(MeasureUpload, CutByItsTimeLimit) {
  FakeService slow;
  slow.on("POST /__up", Answer::text(200, "late"));
  slow.delay("POST /__up", std::chrono::seconds(30));
  // This runs on the real clock: the 300 ms limit must end the upload long before the sink's 30 s
  // delay.
  auto r = server::measureUpload(base::background(), slow.base() + "/__up", base::realClock(), std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("measurement failed: ", 0), 0u) << r.error().message();

  // Relies on nothing listening on this loopback port. A failed connection must carry the same
  // prefix as a timeout.
  auto gone = server::measureUpload(base::background(), "http://127.0.0.1:9/__up", base::realClock());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message().rfind("measurement failed: ", 0), 0u) << gone.error().message();
}

}  // namespace
}  // namespace bandwidth_e2e
