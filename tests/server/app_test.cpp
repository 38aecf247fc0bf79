#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "http/origin.h"
#include "journal/journal.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/core/app.h"
#include "server/core/backups.h"
#include "server/core/chain.h"
#include "server/core/datahold.h"
#include "server/core/hourly.h"
#include "server/web/http.h"
#include "server/core/loops.h"
#include "server/core/runtime.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "http/testkit.h"
#include "support/eventually.h"

using namespace brindel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path p;
  TempDir() {
    p = fs::temp_directory_path() / ("brindel-app-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(p);
  }
  ~TempDir() { fs::remove_all(p); }
};

TEST(AppNew, MakesFoldersAndKeepsOneSecret) {
  TempDir d;
  server::Config cfg;
  cfg.dataDir = (d.p / "data").string();
  std::string first;
  {
    auto app = server::makeNew(cfg);
    ASSERT_TRUE(app) << app.error().message();
    for (auto sub : {"tmp", "images", "luts", "backups", "logs"}) EXPECT_TRUE(fs::is_directory(d.p / "data" / sub)) << sub;
    EXPECT_TRUE(fs::exists(d.p / "data" / "brindel.db"));
    ASSERT_EQ((*app)->secret.size(), 32u);
    std::string text;
    ASSERT_TRUE(db::getSetting(*(*app)->db, "secret", text));
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    first = (*app)->secret;
    server::close(**app);
  }
  auto again = server::makeNew(cfg);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->secret, first);
  server::close(**again);
}

TEST(AppNew, MissingFFmpegFailsAndLeavesNothingOpen) {
  TempDir d;
  server::Config cfg;
  cfg.dataDir = (d.p / "data").string();
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (d.p / "nothing").c_str(), 1);
  cfg.ffmpegDir = (d.p / "nothing").string();
  auto app = server::makeNew(cfg);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(app);
  // The console has no sink left: records collect as early ones instead of reaching a closed journal.
  std::vector<console::Record> got;
  console::setSink([&](const console::Record& r) { got.push_back(r); });
  console::setSink(nullptr);
}

// The journal's records of the stop, oldest first.
std::vector<journal::Record> oldestFirst(journal::Journal& jr) {
  auto recs = jr.find(journal::Query{}).records;
  std::reverse(recs.begin(), recs.end());
  return recs;
}
size_t indexOf(const std::vector<journal::Record>& recs, const std::function<bool(const journal::Record&)>& f) {
  for (size_t i = 0; i < recs.size(); ++i)
    if (f(recs[i])) return i;
  return recs.size();
}

// Every file under the folder with its size and modification time.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> folderState(const fs::path& dir) {
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    out[e.path().string()] = {e.is_regular_file() ? e.file_size() : 0, e.last_write_time()};
  return out;
}

TEST(AppNew, ASecondServerOnTheDataFolderIsRefusedAndChangesNothing) {
  TempDir d;
  server::Config cfg;
  cfg.dataDir = (d.p / "data").string();
  {
    // One process is one server: its Apps share the folder (a test's second App, a restart).
    auto first = server::makeNew(cfg);
    ASSERT_TRUE(first) << first.error().message();
    auto second = server::makeNew(cfg);
    ASSERT_TRUE(second) << second.error().message();
    server::close(**second);
    second->reset();
    server::close(**first);
  }

  // Another process holds it, as a server started with another home would.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto held = server::holdDataFolder(cfg.dataDir);
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  auto before = folderState(d.p / "data");

  auto refused = server::makeNew(cfg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrorKind::Busy));
  EXPECT_EQ(refused.error().message(),
            "the data folder " + cfg.dataDir + " is in use by another Brindel server (pid " + std::to_string(holder) +
                "): stop that one, or give this one a data folder of its own (BRINDEL_DATA)");
  EXPECT_EQ(folderState(d.p / "data"), before) << "the refused start wrote to the folder";

  // The holder gone (however it ended), the folder is free again.
  ::kill(holder, SIGKILL);
  int st;
  ::waitpid(holder, &st, 0);
  auto after = server::makeNew(cfg);
  ASSERT_TRUE(after) << after.error().message();
  server::close(**after);
}

TEST(AppShutdown, IdleStopSaysShuttingDownThenStopped) {
  TempDir d;
  server::Config cfg;
  cfg.dataDir = (d.p / "data").string();
  auto app = server::makeNew(cfg);
  ASSERT_TRUE(app);
  (*app)->detectCaps = nullptr;  // no real encoder detection in these tests
  server::start(**app);
  ASSERT_TRUE((*app)->capsDone.wait(base::background(), 5s));
  auto jr = (*app)->journal;
  auto srv = server::httpServer(**app);
  server::shutdown(**app, *srv);
  auto recs = oldestFirst(*jr);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().msg, "Stopped");
  size_t down = indexOf(recs, [](auto& r) { return r.msg == "Shutting down…"; });
  EXPECT_LT(down, recs.size() - 1);
  EXPECT_EQ(indexOf(recs, [](auto& r) { return r.msg == "Still waiting for:"; }), recs.size());
  EXPECT_EQ(fs::directory_iterator(d.p / "data" / "tmp") == fs::directory_iterator(), true);  // no dump
  EXPECT_EQ((*app)->wg.count(), 0u);
}

TEST(AppShutdown, LoopThatWillNotStopIsListedDumpedAndNamed) {
  TempDir d;
  server::Config cfg;
  cfg.dataDir = (d.p / "data").string();
  auto app = server::makeNew(cfg);
  ASSERT_TRUE(app);
  auto& a = **app;
  std::atomic<bool> started{false}, release{false};
  server::every(a, 10ms, "stubborn", [&] {
    started = true;
    brindel::testsupport::eventually([&] { return release.load(); });
  });
  brindel::testsupport::eventually([&] { return started.load(); });
  auto jr = a.journal;
  auto srv = server::httpServer(a);
  server::shutdown(a, *srv);
  release = true;

  auto recs = oldestFirst(*jr);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().msg, "Stopped");
  size_t down = indexOf(recs, [](auto& r) { return r.msg == "Shutting down…"; });
  size_t listed = indexOf(recs, [](auto& r) {
    return r.msg == "Still waiting for:" && r.more.size() == 1 &&
           console::plain(r.more[0]).starts_with("background task stubborn ");
  });
  std::string dumpPath;
  size_t warned = indexOf(recs, [&](auto& r) {
    static const std::string head = "Stopping without waiting any longer for: background task stubborn (what they were doing: ";
    if (!r.msg.starts_with(head) || !r.msg.ends_with(")")) return false;
    dumpPath = r.msg.substr(head.size(), r.msg.size() - head.size() - 1);
    return true;
  });
  ASSERT_LT(warned, recs.size());
  EXPECT_LT(down, listed);  // the listing 1 s into the stop
  EXPECT_LT(listed, warned);
  EXPECT_LT(warned, recs.size() - 1);

  // The dump named by the warning: shutdown-YYYYMMDD-HHMMSS.txt in tmp, a block per thread.
  fs::path dump(dumpPath);
  EXPECT_EQ(dump.parent_path(), d.p / "data" / "tmp");
  static const RE2 name(R"(shutdown-\d{8}-\d{6}\.txt)");
  EXPECT_TRUE(RE2::FullMatch(dump.filename().string(), name)) << dump;
  std::ifstream in(dump);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("thread "), std::string::npos);
  a.wg.waitFor(5s);
}

// A job handler that outlives Close's wait: the App is not freed under its lane, which still
// records the job's end and checks the App's context when the handler returns.
TEST(AppShutdown, TheAppWaitsForAJobLaneThatOutlivedTheStop) {
  TempDir d;
  server::Config cfg;
  cfg.dataDir = (d.p / "data").string();
  auto made = server::makeNew(cfg);
  ASSERT_TRUE(made);
  std::unique_ptr<server::App> app = std::move(*made);
  app->detectCaps = nullptr;
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  server::jobs::handle(*app, "trash", [&started, released](server::App&, const base::Context&, server::Job&) {
    started.set_value();
    released.wait();  // deaf to the stop
    return base::Result<void>();
  });
  ASSERT_TRUE(db::setSetting(*app->db, "onboarding", base::Json{{"step", "done"}, {"completed", true}}));
  ASSERT_TRUE(server::enqueue(*app, "trash", 1, "", 1));
  server::start(*app);
  ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
  auto srv = server::httpServer(*app);
  server::shutdown(*app, *srv);  // gives up on the lane after its wait
  srv.reset();

  auto freed = std::async(std::launch::async, [&app] { app.reset(); });
  EXPECT_EQ(freed.wait_for(300ms), std::future_status::timeout) << "the App was freed under a running lane";
  release.set_value();
  EXPECT_EQ(freed.wait_for(30s), std::future_status::ready);
}

TEST(Backups, WritesPrunesAndNamesTheUpgradeCopy) {
  TempDir d;
  auto database = db::open((d.p / "brindel.db").string());
  ASSERT_TRUE(database);
  auto& dbh = **database;
  ASSERT_TRUE(db::setSetting(dbh, "backups", base::Json{{"keep", 2}}));
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    auto p = server::backupDB(dbh, d.p.string(), "");
    ASSERT_TRUE(p) << p.error().message();
    made.push_back(*p);
  }
  auto up = server::migrationBackup(dbh, d.p.string(), 150, 183);
  ASSERT_TRUE(up);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(d.p / "backups")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[1].ends_with("-before-v183.db") || left[0].ends_with("-before-v183.db"));
  int64_t last = 0;
  EXPECT_TRUE(db::getSetting(dbh, "backup_last", last));
  EXPECT_GT(last, 0);
  (void)dbh.close();
}

std::string stampAt(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

void touch(const fs::path& p, fs::file_time_type when = fs::file_time_type::clock::now()) {
  std::ofstream(p) << "x";
  fs::last_write_time(p, when);
}

TEST(Backups, SameSecondNamesPruningOrderAndOldPieces) {
  TempDir d;
  auto database = db::open((d.p / "brindel.db").string());
  ASSERT_TRUE(database);
  auto& dbh = **database;
  fs::path dir = d.p / "backups";
  fs::create_directories(dir);

  // Every name of the next seconds is taken once and with -2: the copy gets -3.
  ASSERT_TRUE(db::setSetting(dbh, "backups", base::Json{{"keep", 100}}));
  std::time_t now = std::time(nullptr);
  for (int i = 0; i < 4; ++i) {
    touch(dir / ("brindel-" + stampAt(now + i) + ".db"));
    touch(dir / ("brindel-" + stampAt(now + i) + "-2.db"));
  }
  auto p = server::backupDB(dbh, d.p.string(), "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->ends_with("-3.db")) << *p;
  for (auto& e : fs::directory_iterator(dir)) fs::remove(e.path());

  // Within one second the plain name is the first copy and "-2" the second, though "-2" sorts
  // first by bytes (a hyphen before a full stop): the plain one goes first. Pieces older than
  // an hour go, younger ones and other files stay.
  ASSERT_TRUE(db::setSetting(dbh, "backups", base::Json{{"keep", 2}}));
  auto ago = [](auto d) { return fs::file_time_type::clock::now() - d; };
  touch(dir / "brindel-20250101-115959.db");
  touch(dir / "brindel-20250101-120000-2.db");
  touch(dir / "brindel-20250101-120000.db");
  touch(dir / "brindel-20250101-000000.db.part", ago(61min));
  touch(dir / "brindel-20250101-000001.db.part", ago(59min));
  touch(dir / "other.db");
  p = server::backupDB(dbh, d.p.string(), "");
  ASSERT_TRUE(p) << p.error().message();
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"brindel-20250101-000001.db.part", "brindel-20250101-120000-2.db",
                                            fs::path(*p).filename().string(), "other.db"}));
  (void)dbh.close();
}

}  // namespace

namespace {

TEST(AppNew, DataFolderAndDatabaseAreTheOwnersAlone) {
  TempDir d;
  server::Config cfg;
  cfg.dataDir = (d.p / "data").string();
  auto app = server::makeNew(cfg);
  ASSERT_TRUE(app);
  auto perms = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(perms(d.p / "data"), fs::perms::owner_all);
  EXPECT_EQ(perms(d.p / "data" / "backups"), fs::perms::owner_all);
  EXPECT_EQ(perms(d.p / "data" / "brindel.db"), fs::perms::owner_read | fs::perms::owner_write);
  server::close(**app);
}

TEST(AppNew, DamagedSecretRefusesToStart) {
  TempDir d;
  server::Config cfg;
  cfg.dataDir = (d.p / "data").string();
  {
    auto app = server::makeNew(cfg);
    ASSERT_TRUE(app);
    ASSERT_TRUE(db::setSetting(*(*app)->db, "secret", std::string("abc123")));
    server::close(**app);
  }
  auto app = server::makeNew(cfg);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message(), "the setting secret is not 64 hexadecimal digits");
}

// No sink is left on the console: a record logged now collects as an early one rather than
// reaching a closed journal.
void expectNoSinkLeft(const std::string& msg) {
  std::vector<console::Record> early;
  console::infof("{}", msg);
  console::setSink([&](const console::Record& r) { early.push_back(r); });
  console::setSink(nullptr);
  ASSERT_FALSE(early.empty());
  EXPECT_EQ(early.back().msg, msg);
}

TEST(AppNew, DatabaseThatWillNotOpenClosesTheJournal) {
  TempDir d;
  server::Config cfg;
  cfg.dataDir = (d.p / "data").string();
  fs::create_directories(d.p / "data" / "brindel.db");  // a folder where the file should be
  auto app = server::makeNew(cfg);
  ASSERT_FALSE(app);
  expectNoSinkLeft("after the failure");
}

// The runtime is where a test refuses what the machine would: a database that will not
// open fails New with the opener's error, leaves no sink on the closed journal and keeps the
// data folder free, so that the next New (opening for real) starts.
TEST(AppRuntime, ADatabaseOpenItRefusesFailsNewAndLeavesNothingOpen) {
  TempDir d;
  server::Config cfg;
  cfg.dataDir = (d.p / "data").string();
  cfg.runtime = std::make_shared<server::Runtime>();
  std::vector<std::string> asked;
  cfg.runtime->openDatabase = [&asked](const std::string& path,
                                       const db::OpenOptions&) -> base::Result<std::shared_ptr<db::DB>> {
    asked.push_back(path);
    return base::fail(base::ErrorKind::IO, "disk I/O error");
  };
  auto refused = server::makeNew(cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disk I/O error");
  EXPECT_EQ(asked, std::vector<std::string>{(d.p / "data" / "brindel.db").string()});
  expectNoSinkLeft("after the refusal");

  cfg.runtime = nullptr;
  auto after = server::makeNew(cfg);
  ASSERT_TRUE(after) << after.error().message();
  server::close(**after);
}

// Two servers in one process: the lines go to the journal of the one opened last, and when it
// closes the other's journal takes them again (it is not left without one).
TEST(AppRuntime, ClosingOneServerLeavesTheOtherItsJournal) {
  TempDir d;
  auto open = [&](const char* name) {
    server::Config cfg;
    cfg.dataDir = (d.p / name).string();
    auto app = server::makeNew(cfg);
    EXPECT_TRUE(app) << app.error().message();
    return app ? std::move(*app) : nullptr;
  };
  // In the journal's memory or its files.
  auto has = [](const server::App& app, const std::string& msg) {
    auto mem = app.journal->memory();
    if (std::any_of(mem.begin(), mem.end(), [&](const console::Record& r) { return r.msg == msg; })) return true;
    for (const auto& f : app.journal->files()) {
      std::ifstream in(f);
      for (std::string line; std::getline(in, line);) {
        if (auto r = journal::decodeRecord(line); r && r->msg == msg) return true;
      }
    }
    return false;
  };
  auto first = open("one");
  auto second = open("two");
  ASSERT_TRUE(first && second && first->journal && second->journal);
  console::infof("while both run");
  console::flush();
  EXPECT_TRUE(brindel::testsupport::eventually([&] { return has(*second, "while both run"); }));
  server::close(*second);
  console::infof("after the second closed");
  console::flush();
  EXPECT_TRUE(brindel::testsupport::eventually([&] { return has(*first, "after the second closed"); }));
  EXPECT_FALSE(has(*first, "while both run"));
  server::close(*first);
  expectNoSinkLeft("after both closed");
}

// Two servers in one process on one runtime and one clock, as the desktop program hosts them:
// what each logs from its request handlers (on its HTTP threads), its job lanes, its hourly
// sweep (a loop woken by the shared clock), a timer it set (fired on the thread that moves
// the clock) and a burst of repeats (folded under one key in both) lands in its own journal
// only; a line of a thread that works for neither goes to the one opened last.
TEST(AppRuntime, EachServerJournalsItsOwnLines) {
  TempDir d;
  base::FakeClock clock;
  // The bursts fold until the clock moves.
  struct BurstClock {
    explicit BurstClock(base::Clock* c) { console::setBurstClockForTest(c); }
    ~BurstClock() { console::setBurstClockForTest(nullptr); }
  } burstClock(&clock);
  auto runtime = std::make_shared<server::Runtime>();
  struct Running {
    std::string name;
    std::unique_ptr<server::App> app;
    std::unique_ptr<http::Server> srv;
    std::thread serving;
    std::string base;
    ~Running() {
      if (srv) server::shutdown(*app, *srv);
      if (serving.joinable()) serving.join();
    }
  };
  std::array<Running, 2> servers{{{"one"}, {"two"}}};
  for (auto& s : servers) {
    server::Config cfg;
    cfg.dataDir = (d.p / s.name).string();
    cfg.runtime = runtime;
    auto made = server::makeNew(cfg);
    ASSERT_TRUE(made) << made.error().message();
    s.app = std::move(*made);
    auto& app = *s.app;
    app.detectCaps = nullptr;
    app.clock = &clock;
    const std::string name = s.name;
    server::jobs::handle(app, "probe", [name](server::App&, const base::Context&, server::Job& j) -> base::Result<void> {
      console::infof("job {} of {}", j.ref, name);
      return {};
    });
    server::hourlySeams(app).lookLatest = [name](server::App&) { console::infof("hourly of {}", name); };
    server::chainHooks(app).profiler = [name, clock = &clock](http::Handler next) -> http::Handler {
      return [name, clock, next](http::ResponseWriter& w, http::Request& r) {
        console::infof("request {} of {}", r.path, name);
        console::burst("asked", "Asked by {}", "Asked {} times", name);
        clock->afterFunc(1s, [name] { console::infof("timer of {}", name); });
        next(w, r);
      };
    };
    server::start(app);
    s.srv = server::httpServer(app);
    ASSERT_TRUE(s.srv->listen("127.0.0.1:0"));
    s.serving = std::thread([srv = s.srv.get()] { (void)srv->serve(); });
    s.base = "http://" + s.srv->addr();
  }
  http::testkit::Client client;
  for (auto& s : servers) {
    for (const char* path : {"/api/one", "/api/two"}) {
      http::testkit::Call c;
      c.path = path;
      EXPECT_GT(client.call(s.base, c).status, 0) << s.name << " " << path;
    }
    for (int64_t ref : {1, 2}) ASSERT_TRUE(server::enqueue(*s.app, "probe", ref, "", 10));
  }
  console::infof("a line of neither");
  // The hour that wakes both sweeps, and the requests' timers with it.
  clock.advance(1h + 1s);

  auto lines = [](server::App& app) {
    std::vector<std::string> out;
    for (auto& r : oldestFirst(*app.journal)) out.push_back(r.msg);
    return out;
  };
  auto has = [](const std::vector<std::string>& got, const std::string& msg) {
    return std::find(got.begin(), got.end(), msg) != got.end();
  };
  for (auto& s : servers) {
    const std::vector<std::string> want = {"request /api/one of " + s.name, "request /api/two of " + s.name,
                                           "job 1 of " + s.name, "job 2 of " + s.name, "hourly of " + s.name,
                                           "timer of " + s.name};
    brindel::testsupport::eventually([&] {
      auto got = lines(*s.app);
      return std::all_of(want.begin(), want.end(), [&](const std::string& m) { return has(got, m); });
    });
    auto got = lines(*s.app);
    for (const auto& m : want) EXPECT_TRUE(has(got, m)) << s.name << " lacks " << m;
  }
  for (auto& s : servers) {
    auto jr = s.app->journal;
    server::shutdown(*s.app, *s.srv);
    s.serving.join();
    s.srv.reset();
    auto got = lines(*s.app);
    // The two requests folded into one line of this server's own.
    EXPECT_TRUE(has(got, "Asked 2 times")) << s.name;
    const std::string other = s.name == "one" ? "two" : "one";
    for (const auto& m : got) {
      EXPECT_FALSE(m.ends_with(" of " + other)) << s.name << " has " << m;
      EXPECT_FALSE(m.starts_with("Asked by")) << s.name << " has " << m;
    }
    EXPECT_EQ(has(got, "a line of neither"), s.name == "two") << s.name;
    EXPECT_EQ(std::count(got.begin(), got.end(), "Stopped"), 1) << s.name;
  }
}

// The machine's networks a server counts as local are its runtime's: two Apps with a runtime
// each do not see what the other was told.
TEST(AppRuntime, TheOwnNetworksAreTheRuntimes) {
  TempDir d;
  std::vector<std::unique_ptr<server::App>> apps;
  for (const char* name : {"one", "two"}) {
    server::Config cfg;
    cfg.dataDir = (d.p / name).string();
    cfg.runtime = std::make_shared<server::Runtime>();
    auto app = server::makeNew(cfg);
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ((*app)->origin->own, cfg.runtime->ownNetworks);
    apps.push_back(std::move(*app));
  }
  apps[0]->origin->own->setForTest({"2001:db8:aa:bb::"});
  apps[1]->origin->own->setForTest({});
  EXPECT_TRUE(http::isLocal("2001:db8:aa:bb::5", *apps[0]->origin->own));
  EXPECT_FALSE(http::isLocal("2001:db8:aa:bb::5", *apps[1]->origin->own));
  for (auto& app : apps) server::close(*app);
}

// A journal file whose writes the runtime makes fail, as a full disk would: the lines are
// dropped, and once a write goes through again after the retry (on the runtime's clock) the
// App's journal says how many were lost.
TEST(AppRuntime, JournalWritesItFailsAreCountedAndReported) {
  // The journal's file with a switch: while full, every write fails.
  struct FullDisk : journal::AppendFile {
    std::unique_ptr<journal::AppendFile> real;
    std::shared_ptr<std::atomic<bool>> full;
    int64_t size() const override { return real->size(); }
    base::Result<void> write(std::string_view data) override {
      if (full->load()) return base::fail(base::ErrorKind::IO, "no space left on device");
      return real->write(data);
    }
  };
  TempDir d;
  base::FakeClock clock;
  auto full = std::make_shared<std::atomic<bool>>(false);
  server::Config cfg;
  cfg.dataDir = (d.p / "data").string();
  cfg.runtime = std::make_shared<server::Runtime>();
  cfg.runtime->clock = &clock;
  cfg.runtime->openJournalFile = [full](const fs::path& p) -> base::Result<std::unique_ptr<journal::AppendFile>> {
    auto real = journal::openAppend(p);
    if (!real) return std::unexpected(real.error());
    auto f = std::make_unique<FullDisk>();
    f->real = std::move(*real);
    f->full = full;
    return f;
  };
  auto app = server::makeNew(cfg);
  ASSERT_TRUE(app) << app.error().message();
  auto jr = (*app)->journal;
  ASSERT_TRUE(jr);
  // A record in the journal's files (a search would also read the records kept in memory).
  auto inFile = [&](const std::string& msg) {
    static const RE2 warning(R"(Journal: \d+ events? not written \(the disk was too slow or unavailable\))");
    for (const auto& f : jr->files()) {
      std::ifstream in(f);
      for (std::string line; std::getline(in, line);) {
        auto r = journal::decodeRecord(line);
        if (r && (r->msg == msg || (msg.empty() && r->level == "warn" && RE2::FullMatch(r->msg, warning)))) return true;
      }
    }
    return false;
  };
  // Whatever New logged is written first.
  console::infof("before the full disk");
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return inFile("before the full disk"); }));
  full->store(true);
  console::infof("refused by the disk");
  ASSERT_TRUE(brindel::testsupport::eventually([&] { return jr->pendingDrops() >= 1; }));
  full->store(false);
  clock.advance(std::chrono::seconds(10));
  console::infof("written again");
  EXPECT_TRUE(brindel::testsupport::eventually([&] { return inFile("") && inFile("written again"); }));
  EXPECT_FALSE(inFile("refused by the disk"));
  server::close(**app);
}

TEST(AppStart, BannerLines) {
  TempDir d;
  server::Config cfg;
  cfg.dataDir = (d.p / "data").string();
  auto app = server::makeNew(cfg);
  ASSERT_TRUE(app);
  (*app)->detectCaps = nullptr;
  auto jr = (*app)->journal;
  server::start(**app);
  server::close(**app);
  bool found = false;
  for (auto& r : jr->find(journal::Query{}).records) {
    if (console::plain(r.msg) != "Brindel " BRINDEL_PROJECT_VERSION " · data " + cfg.dataDir) continue;
    found = true;
    ASSERT_EQ(r.more.size(), 1u);
    EXPECT_TRUE(console::plain(r.more[0]).starts_with("FFmpeg ")) << r.more[0];
    EXPECT_NE(console::plain(r.more[0]).find(" · "), std::string::npos);
  }
  EXPECT_TRUE(found);
}

}  // namespace

#include <pthread.h>
#include <signal.h>

#include "server/core/detail/dump.h"

namespace {

// A thread with every signal masked cannot answer the dump; when it unmasks later it takes
// the pending signal, which must not end the process.
TEST(Dump, MaskedThreadIsNamedAndSurvivesTheLateSignal) {
  TempDir d;
  std::atomic<bool> masked{false}, unmask{false}, after{false};
  std::thread t([&] {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    masked = true;
    brindel::testsupport::eventually([&] { return unmask.load(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    after = true;
  });
  brindel::testsupport::eventually([&] { return masked.load(); });
  fs::path dump = d.p / "shutdown-test.txt";
  ASSERT_TRUE(server::dumpThreads(dump.string()));
  unmask = true;
  t.join();
  EXPECT_TRUE(after);
  std::ifstream in(dump);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("(did not answer)"), std::string::npos);
  EXPECT_NE(text.find("(the dumping thread)"), std::string::npos);
  EXPECT_FALSE(server::dumpThreads((d.p / "missing" / "x.txt").string()));
}

}  // namespace

namespace {

TEST(AppShutdown, WithoutAJournalTheServerRunsAndStillSaysStopped) {
  TempDir d;
  server::Config cfg;
  cfg.dataDir = (d.p / "data").string();
  fs::create_directories(d.p / "data");
  std::ofstream(d.p / "data" / "logs") << "a file where the journal's folder should be";
  std::mutex mu;
  std::vector<console::Record> got;
  console::setSink([&](const console::Record& r) {
    std::lock_guard lk(mu);
    got.push_back(r);
  });
  auto app = server::makeNew(cfg);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_FALSE((*app)->journal);
  (*app)->detectCaps = nullptr;
  server::start(**app);
  auto srv = server::httpServer(**app);
  server::shutdown(**app, *srv);
  console::setSink(nullptr);
  std::lock_guard lk(mu);
  ASSERT_FALSE(got.empty());
  // The sink is the process's: a line of an earlier test's App that was still winding down may
  // come first, so the journal's line is looked for, not taken as the first.
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const console::Record& r) { return r.msg.starts_with("No journal: "); }))
      << got.front().msg;
  EXPECT_EQ(got.back().msg, "Stopped");
}

}  // namespace
