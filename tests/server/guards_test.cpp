/*
 * Checks the guards that stand before the request handlers, and the wrapper that lists a request
 * as busy while it is served. No socket is involved: a request is built in memory, the wrapped
 * handler is called directly, and a recorder keeps its status and body. The guard tests wrap a
 * handler that answers 200, so another status shows that a guard stopped the request. The later
 * tests give the wrapper a bare app and look into its busy list and kept reports, during the call
 * and after it.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "http/recorder.h"
#include "server/web/http.h"
#include "server/accounts/users.h"

using namespace brindel;

namespace {

enum class Who { none, viewer, admin, adminProfile, choosing };

// The user has id 1 in every case, and choosing gives the same user as viewer; what sets those two
// apart is the flag passed in serve().
std::shared_ptr<server::User> userOf(Who who) {
  auto u = std::make_shared<server::User>();
  u->id = 1;
  u->role = who == Who::admin || who == Who::adminProfile ? "admin" : "user";
  u->profile = who == Who::adminProfile;
  return u;
}

http::Recorder serve(const http::Handler& h, Who who, const std::string& method, const std::string& path,
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = http::Request::make(method, path);
  for (auto& [k, v] : headers) r.headers.set(k, v);
  // For none the request gets no user at all, which is the state requireUser answers with 401.
  if (who != Who::none) {
    auto u = userOf(who);
    server::setRequestUser(r, {u, u, who == Who::choosing});
  }
  http::Recorder w;
  h(w, r);
  return w;
}

const http::Handler ok = [](http::ResponseWriter& w, http::Request&) { http::writeText(w, 200, "ok"); };

// Several rows break more than one rule at once, and the expected error tells which check runs
// first. A POST to /api/jobs/1/retry while choosing lacks the X-Brindel header too, yet it gets
// 409 and not 403. Once the path is one allowed while choosing, as with /api/profiles/3/select,
// the missing header does give 403.
TEST(Guards, RequireUserRefusesInItsOrder) {
  struct Case {
    Who who;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* error;
  } cases[] = {
      // No session first, whatever else is missing.
      {Who::none, "POST", "/api/jobs/1/retry", {}, 401, "authentication required"},
      {Who::none, "GET", "/api/me", {}, 401, "authentication required"},
      // A profile to choose, before the cross-site rule.
      {Who::choosing, "POST", "/api/jobs/1/retry", {}, 409, "choose a profile"},
      {Who::choosing, "GET", "/api/me", {}, 200, nullptr},
      {Who::choosing, "HEAD", "/api/me", {}, 409, "choose a profile"},
      {Who::choosing, "GET", "/api/me/", {}, 409, "choose a profile"},
      {Who::choosing, "GET", "/api/meh", {}, 409, "choose a profile"},
      {Who::choosing, "GET", "/api/profiles", {}, 200, nullptr},
      {Who::choosing, "POST", "/api/profiles/3/select", {{"X-Brindel", "1"}}, 200, nullptr},
      {Who::choosing, "POST", "/api/profiles/3/select", {}, 403, "missing X-Brindel header"},
      // The cross-site rule.
      {Who::viewer, "POST", "/api/jobs/1/retry", {}, 403, "missing X-Brindel header"},
      {Who::viewer, "POST", "/api/jobs/1/retry", {{"X-Brindel", "x"}}, 200, nullptr},
      {Who::viewer, "DELETE", "/api/jobs/1", {{"Authorization", "Bearer abc"}}, 200, nullptr},
      {Who::viewer, "DELETE", "/api/jobs/1", {{"Authorization", "bearer abc"}}, 403, "missing X-Brindel header"},
      {Who::viewer, "PUT", "/api/jobs/1", {{"X-Brindel", ""}}, 403, "missing X-Brindel header"},
      {Who::viewer, "OPTIONS", "/api/jobs/1", {}, 200, nullptr},
      {Who::viewer, "HEAD", "/api/jobs", {}, 200, nullptr},
  };
  auto h = server::requireUser(ok);
  for (auto& c : cases) {
    auto w = serve(h, c.who, c.method, c.path, c.headers);
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(w.status, c.status);
    // A null error marks a row that passes the guard; only its status is compared.
    if (c.error) {
      EXPECT_EQ(w.body, std::string("{\"error\":\"") + c.error + "\"}\n");
    }
  }
}

TEST(Guards, AdministratorAndAccountGuards) {
  // requireUser is the outer guard, so a request without a user ends at 401 before requireAdmin
  // could answer 403.
  auto admin = server::requireUser(server::requireAdmin(ok));
  auto account = server::requireUser(server::requireAccount(ok));
  EXPECT_EQ(serve(admin, Who::admin, "GET", "/api/admin/jobs").status, 200);
  // adminProfile carries the role "admin" and is still refused: the role alone does not open the
  // administration while the profile flag is set.
  for (Who who : {Who::viewer, Who::adminProfile}) {
    auto w = serve(admin, who, "GET", "/api/admin/jobs");
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "{\"error\":\"access denied\"}\n");
  }
  EXPECT_EQ(serve(admin, Who::none, "GET", "/api/admin/jobs").status, 401);
  EXPECT_EQ(serve(account, Who::viewer, "POST", "/api/me/password", {{"X-Brindel", "1"}}).status, 200);
  auto w = serve(account, Who::adminProfile, "POST", "/api/me/password", {{"X-Brindel", "1"}});
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "{\"error\":\"only the account itself does this\"}\n");
}

}  // namespace

#include "http/origin.h"
#include "server/core/app.h"
#include "server/core/loops.h"
#include "server/core/memo.h"

namespace {

std::vector<std::string> busyTexts(server::App& app) {
  std::vector<std::string> out;
  for (auto& b : server::busyNow(*app.busyItems)) out.push_back(b.what);
  return out;
}

TEST(HoldRequests, BusyItemWhileServedAndForgettingAfterAdminChanges) {
  server::App app;
  server::installMemo(app);
  app.origin = std::make_unique<http::OriginPolicy>();
  std::vector<std::string> seen;
  bool crash = false;
  // The handler reads the busy list from inside the call, the one moment at which its own request
  // must be on it; the checks after run() then see the list empty again.
  auto h = server::holdRequests(app, [&](http::ResponseWriter& w, http::Request&) {
    seen = busyTexts(app);
    if (crash) throw std::runtime_error("handler fell over");
    http::writeText(w, 200, "ok");
  });
  auto run = [&](const std::string& method, const std::string& path) {
    auto r = http::Request::make(method, path);
    r.remoteAddr = "192.0.2.7:5555";
    http::Recorder w;
    h(w, r);
  };

  // The path is 200 bytes long, the slash and 199 letters. The busy text keeps the first 60, the
  // slash and 59 letters, and marks the cut with an ellipsis. The port 5555 is dropped from the
  // address.
  run("GET", "/" + std::string(199, 'a'));
  EXPECT_EQ(seen, std::vector<std::string>{"request GET /" + std::string(59, 'a') + "… from 192.0.2.7"});
  EXPECT_TRUE(busyTexts(app).empty());
  run("GET", "/" + std::string(59, 'b'));  // exactly 60 bytes: kept whole
  EXPECT_EQ(seen, std::vector<std::string>{"request GET /" + std::string(59, 'b') + " from 192.0.2.7"});

  crash = true;
  EXPECT_THROW(run("POST", "/api/jobs"), std::runtime_error);
  EXPECT_TRUE(busyTexts(app).empty());  // released also when the handler crashes
  crash = false;

  // Which requests forget the administration reports once handled.
  struct Case {
    const char* method;
    const char* path;
    bool forgets;
  } cases[] = {
      {"GET", "/api/admin/jobs", false},   {"POST", "/api/admin/jobs", true}, {"HEAD", "/api/admin/jobs", true},
      {"DELETE", "/api/admin/x/1", true},  {"POST", "/api/jobs", false},     {"POST", "/api/adminx", false},
  };
  for (auto& c : cases) {
    // The two calls before the request bring the count to 2. If the request forgets nothing, both
    // later calls are answered from memory and it stays 2; if it forgets, exactly one of the two
    // entries is computed again and it ends at 3. The expected 3 therefore also shows that the
    // other entry was left standing.
    int computed = 0;
    auto compute = [&] { return ++computed; };
    server::keptFor<int>(app, "dashboard damaged", std::chrono::hours(1), compute);  // not an administration family
    server::keptFor<int>(app, "wanted damaged", std::chrono::hours(1), compute);  // "wanted"
    run(c.method, c.path);
    server::keptFor<int>(app, "dashboard damaged", std::chrono::hours(1), compute);
    server::keptFor<int>(app, "wanted damaged", std::chrono::hours(1), compute);
    EXPECT_EQ(computed, c.forgets ? 3 : 2) << c.method << " " << c.path;
    // Both entries would last an hour, so they are dropped here; otherwise the next row would find
    // them kept and its count would not start with two computations.
    server::forgetKept(app, {"dashboard damaged", "wanted damaged"});
  }
}

// Threads serving at once, as many as the busy list has shards: each request's record is linked
// in a shard no other of them uses, so that none waits on another's lock.
TEST(HoldRequests, ThreadsServingAtOnceShareNoShard) {
  server::App app;
  constexpr size_t kThreads = server::BusyList::kShards;
  std::latch held(kThreads), done(1);
  std::vector<std::thread> serving;
  for (size_t i = 0; i < kThreads; ++i)
    serving.emplace_back([&] {
      // The record stays linked as long as this object lives, so the thread waits on the second
      // latch before leaving the scope.
      server::HeldRequest request(app, "GET", "/api/home", "192.0.2.7:5555", "");
      held.count_down();
      done.wait();
    });
  // Reading the shards has to wait until all threads have linked their records; from then until
  // the second latch opens none of them changes a list.
  held.wait();
  for (size_t i = 0; i < kThreads; ++i) {
    // A head with no next means exactly one record in the shard. With as many threads as shards,
    // one shared shard would leave another empty, and both would fail here.
    const server::RequestHold* head = app.busyItems->requests[i].head;
    EXPECT_TRUE(head && !head->next) << "shard " << i;
  }
  EXPECT_EQ(busyTexts(app).size(), kThreads);
  // The latch must open before the joins, since the threads are blocked on it and would never end.
  done.count_down();
  for (auto& t : serving) t.join();
  EXPECT_TRUE(busyTexts(app).empty());
}

}  // namespace
