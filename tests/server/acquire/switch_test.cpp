// The acquisitions switch on a real server on port 0: its default at start, the terms asked
// once, the torrents paused under the torrents lock when turned off, the gate in front of the
// route table in both states, and changes racing on four threads.
#include "server/acquire/switch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "server/accounts/users.h"
#include "server/acquire/seams.h"
#include "server/e2e.h"
#include "server/torrents/detail/state.h"

namespace {

using namespace brindel;
using brindel::testing::mk;

// Compared byte for byte, newline included, so the gate's 404 can be told from the 404 of a route
// that does not exist.
constexpr const char* kOff = "{\"error\":\"The acquisitions are turned off in the settings.\"}\n";

// Requests go over HTTP to a running server, while two of its hooks only count their calls: soon
// for the tracking pass that follows turning on, closes for the engine's closing.
class AcqSwitchServer : public brindel::testing::ServerE2E {
 protected:
  // Atomic because the hooks may run on the server's threads while the test reads them.
  std::atomic<int> soon{0}, closes{0};
  std::atomic<bool> lockedWhileClosing{false};

  // The hooks are set before the server starts, so a call made during the start would be counted
  // too.
  void beforeStart() override {
    server::acqSeams(*app_).trackingSoon = [this](server::App&) { ++soon; };
    server::torrentsOf(*app_).close = [this](server::App& a) {
      // Another thread cannot take the torrents lock while the engine closes.
      auto& mu = server::torrentsOf(a).torrentsMu;
      // The try must come from another thread: a thread that holds a std::mutex may not try to
      // lock it again. launch::async forces that thread, and get() waits for its answer while the
      // closing is still going on.
      bool free = std::async(std::launch::async, [&] {
                    if (!mu.try_lock()) return false;
                    mu.unlock();
                    return true;
                  }).get();
      // Written before closes goes up, so a test that has seen the count also sees this result.
      lockedWhileClosing = !free;
      ++closes;
    };
  }
  http::testkit::Reply put(const std::string& body, const char* who = "admin") {
    return call(mk("PUT", "/api/admin/acquisitions",
                   {std::string("X-Test-User: ") + who, "X-Brindel: 1", "Content-Type: application/json"}, body));
  }
  // Any method but GET is sent with an empty JSON object as its body. Without signedIn the user's
  // header is left out and the request has no session.
  http::testkit::Reply get(const std::string& path, const char* method = "GET", bool signedIn = true) {
    std::vector<std::string> headers{"X-Brindel: 1"};
    if (signedIn) headers.push_back("X-Test-User: admin");
    std::optional<std::string> body;
    if (std::string_view(method) != "GET") body = "{}";
    return call(mk(method, path, headers, body));
  }
  // The raw text of the setting, so the tests also check the order of its keys and which are
  // absent. "(none)" stands for no setting.
  std::string stored() { return db::settingJSON(*app_->db, "acquisitions").value_or("(none)"); }
};

// The setting is written at the first start, not merely assumed: the row is there before anyone
// touches the switch.
TEST_F(AcqSwitchServer, AFreshServerStartsOffAndHidesTheAcquisitionRoutes) {
  EXPECT_EQ(stored(), R"({"on":false})");
  EXPECT_FALSE(server::acqOn(*app_));
  for (const char* p : {"/api/admin/tracking", "/api/admin/acquisitions/activity"}) {
    auto r = get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, kOff) << p;
  }
  auto st = base::parseJSON(get("/api/status").body).value();
  EXPECT_FALSE(st.contains("acquisitions"));
}

TEST_F(AcqSwitchServer, ADatabaseWithAnIndexerStartsOnWithoutTerms) {
  ASSERT_TRUE(app_->db->exec("INSERT INTO indexers(name, url, created_at) VALUES ('one', 'http://127.0.0.1:9', 0)"));
  // The first start stored "off". Only without that row does the next start decide from what the
  // database holds, here one indexer.
  ASSERT_TRUE(app_->db->exec("DELETE FROM settings WHERE key = 'acquisitions'"));
  restart();
  EXPECT_TRUE(server::acqOn(*app_));
  EXPECT_EQ(stored(), R"({"on":true})");
  auto st = base::parseJSON(get("/api/status").body).value();
  // The switch is on but no terms are stored, and the status says so with accept.
  EXPECT_EQ(st["acquisitions"], (base::Json{{"accept", true}}));
  // A setting that does not decode is made again from the rows.
  ASSERT_TRUE(app_->db->exec("UPDATE settings SET value = '{\"on\":\"yes\"}' WHERE key = 'acquisitions'"));
  restart();
  EXPECT_EQ(stored(), R"({"on":true})");
}

TEST_F(AcqSwitchServer, TheTermsAreAskedOnceAndTurningOffPausesTheTorrents) {
  auto refused = put(R"({"on":true})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"Accept the terms first.\"}\n");
  EXPECT_EQ(stored(), R"({"on":false})");
  EXPECT_FALSE(server::acqOn(*app_));

  // The keys are written in another case than above and still count.
  auto on = put(R"({"ON":true,"Accept":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  auto body = base::parseJSON(on.body).value();
  const int64_t at = body["accepted_at"].get<int64_t>();
  // The time is the server's own, so it is checked within 300 seconds and then put into the
  // expected text, which leaves the rest to be compared exactly.
  EXPECT_NEAR(double(at), double(base::nowUnix()), 300);
  EXPECT_EQ(on.body, R"({"on":true,"terms":1,"accepted_at":)" + std::to_string(at) + R"(,"accepted_by":"admin"})" "\n");
  EXPECT_EQ(stored() + "\n", on.body);
  EXPECT_TRUE(server::acqOn(*app_));
  EXPECT_EQ(soon, 1);
  // Only that the gate let it through matters here, not what the route answers.
  EXPECT_NE(get("/api/admin/torrents").body, kOff);

  // accept is sent along with off, yet the time and the name of the first acceptance stay as they
  // were.
  auto off = put(R"({"on":false,"accept":true})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body, R"({"on":false,"terms":1,"accepted_at":)" + std::to_string(at) + R"(,"accepted_by":"admin"})" "\n");
  // The engine may close after the reply is sent, so the test waits for it.
  brindel::testsupport::eventually([&] { return closes.load() == 1; });
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(lockedWhileClosing);
  EXPECT_EQ(get("/api/admin/torrents").body, kOff);

  // Accepted once: on again without accept; on to on starts no second pass.
  ASSERT_EQ(put(R"({"on":true})").status, 200);
  ASSERT_EQ(put(R"({"on":true})").status, 200);
  // One for the first turning on and one for off to on; the on to on adds none.
  EXPECT_EQ(soon, 2);
  EXPECT_EQ(closes, 1);
  // A value of the wrong type and a body that is no object are both refused as bad requests, and a
  // user who is not an administrator is refused with 403.
  EXPECT_EQ(put(R"({"on":"yes"})").status, 400);
  EXPECT_EQ(put(R"([true])").status, 400);
  EXPECT_EQ(put(R"({"on":false})", "viewer").status, 403);
}

TEST_F(AcqSwitchServer, AFailedSaveChangesNothing) {
  // The row exists since the start, so a save is an update and the trigger makes it fail. The
  // switch in memory and the tracking pass must therefore follow the save: done first, they would
  // be out of step with the database.
  ASSERT_TRUE(app_->db->exec("CREATE TRIGGER refuse_acq BEFORE UPDATE ON settings WHEN NEW.key = 'acquisitions' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  EXPECT_EQ(put(R"({"on":true,"accept":true})").status, 500);
  EXPECT_FALSE(server::acqOn(*app_));
  EXPECT_EQ(stored(), R"({"on":false})");
  EXPECT_EQ(soon, 0);
}

// With tab given twice the first one decides, and only GET gets the exception for collections.
// Doubled slashes, dot segments and %69 for i are resolved before the match, so they reach the
// same refusal. A name must match as a whole segment and in its case: trackingx and /API pass.
TEST_F(AcqSwitchServer, TheGateBeforeTheRouteTable) {
  struct Case {
    const char* method;
    const char* path;
    bool refused;  // while off
  } cases[] = {
      {"GET", "/api/admin/tracking/films?tab=collections", false},
      {"GET", "/api/admin/tracking/films?tab=collections&tab=wanted", false},
      {"GET", "/api/admin/tracking/films?tab=wanted&tab=collections", true},
      {"GET", "/api/admin/tracking/films", true},
      {"POST", "/api/admin/tracking/films?tab=collections", true},
      {"POST", "/api/admin/tracking/batch", true},
      {"GET", "/api/admin/torrents", true},
      {"GET", "/api/admin/torrents/settings", true},
      {"DELETE", "/api/admin/indexers/3", true},
      {"GET", "/api/admin/watch", true},
      {"GET", "/api/admin/acquisitions/activity?before=3", true},
      {"GET", "/api/admin/upgrades", true},
      {"GET", "/api/admin/releases/1", true},
      {"GET", "/api/admin/quality", true},
      {"GET", "//api/admin/torrents", true},
      {"GET", "/api/admin/./torrents", true},
      {"GET", "/api/admin//tracking", true},
      {"GET", "/api/admin/track%69ng", true},
      {"GET", "/api/admin/x/../indexers", true},
      {"GET", "/api/admin/trackingx", false},
      {"GET", "/API/admin/tracking", false},
      {"GET", "/api/admin/acquisitions", false},
      {"GET", "/api/admin/acquisitionsx/activity", false},
      {"GET", "/api/admin/wanted", false},
      {"GET", "/api/ping", false},
  };
  // Off comes first because a fresh server starts off; the terms are accepted on the way to the
  // second round.
  for (bool on : {false, true}) {
    if (on) {
      ASSERT_EQ(put(R"({"on":true,"accept":true})").status, 200);
    }
    for (const Case& c : cases) {
      // The gate comes before the sign-in: a request without a session gets the same 404.
      for (bool signedIn : {true, false}) {
        auto r = get(c.path, c.method, signedIn);
        // The status alone would not do, since a path that passes the gate may be unknown to the
        // route table and give a 404 of its own.
        const bool gated = r.status == 404 && r.body == kOff;
        EXPECT_EQ(gated, !on && c.refused) << c.method << " " << c.path << (on ? " while on" : " while off")
                                           << (signedIn ? "" : " without a session") << ": " << r.status << " " << r.body;
      }
    }
  }
  // The switch's own route answers in both states.
  EXPECT_EQ(put(R"({"on":false})").status, 200);
  EXPECT_EQ(put(R"({"on":true})").status, 200);
}

TEST_F(AcqSwitchServer, ChangesAtOnceLeaveTheSettingAsTheSwitch) {
  server::User admin;
  admin.id = 1;
  admin.username = "root";
  admin.role = "admin";
  // The terms are accepted once here; the threads then pass false for accept and rely on it.
  ASSERT_TRUE(server::setAcq(*app_, admin, true, true));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Threads with neighbouring numbers ask for opposite states at the same step: at i = 0
      // thread 0 turns it on and thread 1 off. Each call must succeed whatever the others do.
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(server::setAcq(*app_, admin, (i + t) % 2 == 0, false));
    });
  for (auto& th : threads) th.join();
  auto s = base::parseJSON(stored()).value();
  // Which change comes last is left open. The rule is that the stored setting and the switch in
  // memory agree, which fails if two changes save in one order and apply in the other.
  EXPECT_EQ(s["on"].get<bool>(), server::acqOn(*app_));
  EXPECT_EQ(s["terms"], 1);
}

}  // namespace
