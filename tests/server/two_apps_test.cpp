// Two servers in one process at once, each on a data folder of its own: what one keeps (its
// jobs and their handlers, its accounts, sign-ins and their limiter, its sessions, its memo
// entries, its ffmpeg and what it learnt of it, its key locks, its settings counter, its
// children) is never seen by the other.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/cache.h"
#include "db/db.h"
#include "db/settings.h"
#include "ff/fixtures.h"
#include "ff/tools.h"
#include "http/testkit.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/accounts/auth.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/web/http.h"
#include "support/eventually.h"
#include "support/tempapp.h"

using namespace brindel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace two_apps_test {
namespace {

using brindel::testsupport::eventually;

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
    cfg.dataDir = dir.string();
    auto a = server::makeNew(cfg);
    if (!a) {
      ADD_FAILURE() << a.error().message();
      return;
    }
    app = std::move(*a);
    app->detectCaps = nullptr;  // no encoder detection here
    server::jobs::handle(*app, "probe", [this](server::App&, const base::Context&, server::Job& j) -> base::Result<void> {
      std::lock_guard lk(mu);
      ran.insert(j.ref);
      return {};
    });
    server::start(*app);
    srv = server::httpServer(*app);
    if (!srv->listen("127.0.0.1:0")) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    serving = std::thread([this] { (void)srv->serve(); });
    base = "http://" + srv->addr();
  }
  ~Running() {
    if (srv) server::shutdown(*app, *srv);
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

  // Memo entries (B keeps entries of its own, its sessions' worlds among them).
  const size_t heldByB = server::memo::storedCount(*b.app);
  server::keptStore<int>(*a.app, "catalog counts", 7, 60s);
  EXPECT_EQ(server::memo::storedCount(*b.app), heldByB) << "A's entry is not stored in B";
  EXPECT_EQ(server::kept<int>(*b.app, "catalog counts", 60s), nullptr);
  ASSERT_TRUE(server::kept<int>(*a.app, "catalog counts", 60s));
  server::forgetKept(*b.app, {"catalog "});
  EXPECT_EQ(*server::keptFor<int>(*a.app, "catalog counts", 60s, [] { return 99; }), 7)
      << "a forget of B leaves A's entries fresh";
}


// A long child made under the context (a command of the App whose tools it carries).
std::unique_ptr<ff::Cmd> sleeper(const base::Context& ctx) {
  auto cmd = std::make_unique<ff::Cmd>(ff::command(ctx, "/bin/sleep", {"60"}));
  if (auto r = cmd->start(); !r) {
    ADD_FAILURE() << r.error().message();
    return nullptr;
  }
  return cmd;
}

TEST(TwoApps, EachKeepsItsFFmpegLocksSettingsCounterAndChildren) {
  fftest::TempDir standIn;
  fftest::fakeTool(standIn.path, "ffmpeg", "case \" $* \" in *\" -version \"*) echo 'ffmpeg version standin-1 x';; esac\nexit 0");
  fftest::fakeTool(standIn.path, "ffprobe", "exit 0");
  const std::string realDir = fs::path(fftest::realFFmpeg()).parent_path().string();
  brindel::testing::TempApp a("two-standin", {.configure = [&](server::Config& c) { c.ffmpegDir = standIn.path; }});
  // Located second: it must not move A's programs.
  brindel::testing::TempApp b("two-real", {.configure = [&](server::Config& c) { c.ffmpegDir = realDir; }});
  ASSERT_TRUE(a.app && b.app);

  // The programs and what each App learnt of them.
  EXPECT_EQ(ff::ffmpegPath(a.app->ctx), standIn.file("ffmpeg"));
  EXPECT_EQ(ff::ffprobePath(a.app->ctx), standIn.file("ffprobe"));
  EXPECT_EQ(ff::ffmpegPath(b.app->ctx), realDir + "/ffmpeg");
  EXPECT_EQ(ff::version(a.app->ctx), "standin-1");
  EXPECT_NE(ff::version(b.app->ctx), "standin-1");
  EXPECT_TRUE(ff::hasEncoder(b.app->ctx, "aac"));
  EXPECT_FALSE(ff::hasEncoder(a.app->ctx, "aac")) << "the stand-in lists nothing";
  base::Context derived = base::withTimeout(b.app->ctx, 1h).first;
  EXPECT_EQ(ff::ffmpegPath(derived), realDir + "/ffmpeg") << "every context made from the root carries its tools";

  // Key locks: a title A works on is free in B.
  {
    auto held = a.app->titleLocks->lock("movie:1");
    ASSERT_EQ(b.app->titleLocks->size(), 0u);
    auto other = b.app->titleLocks->lock("movie:1");
    EXPECT_EQ(a.app->titleLocks->size(), 1u);
  }

  // The settings counter: a write in A leaves B's cached settings standing.
  const uint64_t before = b.app->db->settingsVersion();
  ASSERT_TRUE(db::setSetting(*a.app->db, "timezone", std::string("Europe/Paris")));
  EXPECT_EQ(b.app->db->settingsVersion(), before);

  // Children: A's close ends A's children, also one whose context outlives A's root (a
  // straggler), and never B's.
  auto mine = sleeper(ff::withTools(base::background(), a.app->tools));
  auto theirs = sleeper(b.app->ctx);
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(a.app->tools->children()->live(), std::vector<pid_t>{mine->pid()});
  EXPECT_EQ(b.app->tools->children()->live(), std::vector<pid_t>{theirs->pid()});
  a.close();
  EXPECT_FALSE(mine->wait()) << "killed with its App";
  EXPECT_TRUE(fftest::running(theirs->pid())) << "another App's child goes on";
  b.close();
  EXPECT_FALSE(theirs->wait());
}


// The threads of this process at the moment (/proc/self/task).
size_t threadsNow() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// What a server starts ends with its shutdown: its loops, the job lanes, the memo's
// computations, its HTTP server's threads. The first server starts
// the threads the process keeps for its whole life (the console's writer, the real clock's
// timers, the HTTP watchdog, the children's spawner), so only the second one is counted.
TEST(TwoApps, AServerLeavesNoneOfItsThreadsOnceShutDown) {
  auto serve = [](const std::string& name) {
    Running r(name);
    ASSERT_TRUE(r.app && !r.base.empty());
    for (int64_t ref : {1, 2}) ASSERT_TRUE(server::enqueue(*r.app, "probe", ref, "", 10));
    ASSERT_TRUE(eventually([&] { return r.refsRan().size() == 2; }));
    ASSERT_TRUE(server::createUser(*r.app, "admin", "Admin", "admin", "correct horse battery"));
    auto in = r.login("admin", "correct horse battery");
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(r.me(tokenOf(in)), 200);
  };
  serve("warm");
  const size_t before = threadsNow();
  serve("counted");
  EXPECT_TRUE(eventually([&] { return threadsNow() <= before; }))
      << threadsNow() << " threads after the server's shutdown, " << before << " before it started";
}

}  // namespace
}  // namespace two_apps_test
