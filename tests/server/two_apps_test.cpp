// Two servers in one process at once, each on a data folder of its own: what one keeps (its
// jobs and their handlers, its accounts, sign-ins and their limiter, its sessions, its memo
// entries) is never seen by the other.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "console/console.h"
#include "http/testkit.h"
#include "server/accounts/auth.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/web/http.h"

using namespace brindel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace two_apps_test {
namespace {

template <class F>
bool eventually(F f, std::chrono::milliseconds within = 10000ms) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// One running server: New, Start, and its HTTP server on 127.0.0.1 port 0.
struct Running {
  fs::path dir;
  std::unique_ptr<server::App> app;
  std::unique_ptr<http::Server> srv;
  std::thread serving;
  std::string base;
  std::mutex mu;
  std::set<int64_t> ran;  // refs of the probe jobs this server's handler ran

  explicit Running(const std::string& name) {
    dir = fs::temp_directory_path() / ("brindel-two-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    server::Config cfg;
    cfg.DataDir = dir.string();
    auto a = server::New(cfg);
    if (!a) {
      ADD_FAILURE() << a.error().message();
      return;
    }
    app = std::move(*a);
    app->detectCaps = nullptr;  // no encoder detection here
    server::jobs::handle(*app, "probe", [this](server::App&, const base::Context&, server::Job& j) -> base::Result<void> {
      std::lock_guard lk(mu);
      ran.insert(j.Ref);
      return {};
    });
    server::Start(*app);
    srv = server::HTTPServer(*app);
    if (!srv->listen("127.0.0.1:0")) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    serving = std::thread([this] { (void)srv->serve(); });
    base = "http://" + srv->addr();
  }
  ~Running() {
    if (srv) server::Shutdown(*app, *srv);
    if (serving.joinable()) serving.join();
    srv.reset();
    app.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::set<int64_t> refsRan() {
    std::lock_guard lk(mu);
    return ran;
  }
  http::testkit::Reply call(http::testkit::Call c) { return client.call(base, c); }
  http::testkit::Reply login(const std::string& user, const std::string& pass) {
    http::testkit::Call c;
    c.method = "POST";
    c.path = "/api/auth/login";
    c.headers = {"X-Brindel: 1", "Content-Type: application/json"};
    c.body = base::dumpJSON(base::Json{{"username", user}, {"password", pass}});
    return call(c);
  }
  long me(const std::string& token) {
    http::testkit::Call c;
    c.path = "/api/me";
    c.headers = {"Authorization: Bearer " + token, "X-Brindel: 1"};
    return call(c).status;
  }
  http::testkit::Client client;
};

std::string tokenOf(const http::testkit::Reply& r) {
  std::string c = r.header("set-cookie");
  auto eq = c.find('='), semi = c.find(';');
  return eq == std::string::npos ? "" : c.substr(eq + 1, semi - eq - 1);
}

TEST(TwoApps, ShareNothingWhileBothRun) {
  Running a("a"), b("b");
  ASSERT_TRUE(a.app && b.app && !a.base.empty() && !b.base.empty());

  // Jobs: each runner claims only its own database's jobs, with its own handlers.
  for (int64_t ref : {1, 2, 3}) ASSERT_TRUE(server::enqueue(*a.app, "probe", ref, "", 10));
  for (int64_t ref : {11, 12}) ASSERT_TRUE(server::enqueue(*b.app, "probe", ref, "", 10));
  ASSERT_TRUE(eventually([&] { return a.refsRan().size() == 3 && b.refsRan().size() == 2; }));
  EXPECT_EQ(a.refsRan(), (std::set<int64_t>{1, 2, 3}));
  EXPECT_EQ(b.refsRan(), (std::set<int64_t>{11, 12}));
  // A kind registered in one App has no handler in the other.
  server::jobs::handle(*a.app, "only-in-a", [](server::App&, const base::Context&, server::Job&) -> base::Result<void> {
    return {};
  });
  EXPECT_TRUE(a.app->jobs->handler("only-in-a"));
  EXPECT_FALSE(b.app->jobs->handler("only-in-a"));

  // Accounts and sign-ins: the account exists only where it was made.
  ASSERT_TRUE(server::createUser(*a.app, "admin", "Admin", "admin", "correct horse battery"));
  auto inA = a.login("admin", "correct horse battery");
  ASSERT_EQ(inA.status, 200) << inA.body;
  EXPECT_EQ(b.login("admin", "correct horse battery").status, 401);
  std::string token = tokenOf(inA);
  ASSERT_FALSE(token.empty());

  // Sessions: A's token is A's alone, also once A has it in its cache.
  EXPECT_EQ(a.me(token), 200);
  EXPECT_EQ(b.me(token), 401);
  EXPECT_EQ(a.me(token), 200);

  // The limiter: a name blocked in B is still free in A.
  ASSERT_TRUE(server::createUser(*b.app, "admin", "Admin", "admin", "another long secret"));
  int blocked = 0;
  for (int i = 0; i < 12; ++i) blocked += b.login("admin", "wrong password").status == 429;
  EXPECT_GT(blocked, 0) << "B's limiter blocks the name";
  EXPECT_EQ(server::signInLimiter(*a.app).attempts("u:admin", 15min), 0);
  EXPECT_EQ(a.login("admin", "correct horse battery").status, 200);

  // Memo entries.
  server::keptStore<int>(*a.app, "catalog counts", 7, 60s);
  EXPECT_EQ(server::kept<int>(*b.app, "catalog counts", 60s), nullptr);
  ASSERT_TRUE(server::kept<int>(*a.app, "catalog counts", 60s));
  server::forgetKept(*b.app, {"catalog "});
  EXPECT_EQ(*server::keptFor<int>(*a.app, "catalog counts", 60s, [] { return 99; }), 7)
      << "a forget of B leaves A's entries fresh";
  EXPECT_EQ(server::memo::storedCount(*b.app), 0u);
}

}  // namespace
}  // namespace two_apps_test
