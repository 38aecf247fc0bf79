// The scanner inside a running server: a watched folder in a temporary directory followed by
// real change notifications, the watch loop's handling of an overflow on a fake clock, and a
// server killed in the middle of a scan.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/fixture.h"
#include "db/settings.h"
#include "platform/notify_kit.h"
#include "server/assembly/assembly.h"
#include "server/child.h"
#include "server/e2e.h"
#include "server/jobs/runner.h"
#include "server/library/scanner.h"
#include "server/library/sources.h"
#include "support/eventually.h"

using namespace brindel;
using namespace brindel::testing;

namespace scanner_e2e_test {

const std::vector<std::string> kAdmin = {"X-Test-User: admin", "X-Brindel: 1"};

using brindel::testsupport::eventually;

class ScannerE2E : public ServerE2E {
 protected:
  void SetUp() override {
    lib = fs::temp_directory_path() / ("brindel-scan-e2e-" + std::to_string(::getpid()));
    fs::remove_all(lib);
    fs::create_directories(lib / "films");
    ServerE2E::SetUp();
  }
  void TearDown() override {
    ServerE2E::TearDown();
    console::setSink(nullptr);
    fs::remove_all(lib);
  }
  int64_t addSource(const fs::path& p) {
    auto r = call(mk("POST", "/api/admin/sources", kAdmin, base::dumpJSON({{"path", p.string()}, {"mode", "watch"}})));
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = base::parseJSON(r.body);
    return j ? (*j)["id"].get<int64_t>() : 0;
  }
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(app_->db->queryRow(sql).scan(n)) << sql;
    return n;
  }
  uint64_t passes() {
    auto& st = server::scannerOf(*app_);
    std::lock_guard lk(st.mu);
    return st.passes;
  }
  // The passes ended, once the one under way (if any) has ended.
  uint64_t passesAfterThisOne() {
    auto& st = server::scannerOf(*app_);
    std::lock_guard pass(st.busy);
    return passes();
  }
  fs::path lib;
  std::mutex mu;  // lines, filled by the console's sink while a test sets it
  std::vector<std::string> lines;
};

TEST_F(ScannerE2E, ACopiedFileBecomesAMedia) {
  ::setenv("BRINDEL_STABLE_SECONDS", "2", 1);
  console::setSink([this](const console::Record& r) {
    std::lock_guard lk(mu);
    lines.push_back(console::plain(r.msg));
  });
  int64_t id = addSource(lib / "films");
  ASSERT_TRUE(eventually([&] { return server::state(*app_, id).first == "events"; }));

  // Copied in pieces into a folder made after the source was first walked.
  fs::create_directories(lib / "films" / "Heat (1995)");
  {
    std::ofstream out(lib / "films" / "Heat (1995)" / "Heat.1995.mkv", std::ios::binary);
    for (int i = 0; i < 4; ++i) {
      out << std::string(64 << 10, char('a' + i));
      out.flush();
      // A slow writer: the file grows while the scanner looks at it.
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM media") == 1; }));
  EXPECT_EQ(count("SELECT size FROM source_paths"), 4 * (64 << 10));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return std::count(lines.begin(), lines.end(), "New file: Heat.1995.mkv") == 1;
  }));
  // A sample is passed over by its rule.
  fs::path sample = lib / "films" / "Heat (1995)" / "heat-sample.mkv";
  std::ofstream(sample) << "a short cut of the film";
  std::ofstream(lib / "films" / "Other.mkv") << "other";
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM media") == 2; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_paths WHERE path LIKE '%sample%'"), 0);

  // A deleted file's row goes at the walk its removal causes.
  fs::remove(lib / "films" / "Other.mkv");
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM source_paths") == 1; }));

  // A scan asked through the API answers at once and runs.
  uint64_t before = passes();
  auto r = call(mk("POST", "/api/admin/sources/scan", kAdmin));
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_TRUE(eventually([&] { return passes() > before; }));
  auto listed = base::parseJSON(call(mk("GET", "/api/admin/sources", {"X-Test-User: admin"})).body);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0]["watch"], "events");
  EXPECT_EQ((*listed)[0]["files"], 1);
  EXPECT_GT((*listed)[0]["last_scan"].get<int64_t>(), 0);
  ::unsetenv("BRINDEL_STABLE_SECONDS");
}

// The kernel's records come through a pipe the test writes; time is a fake clock's.
class WatchLoopE2E : public ScannerE2E {
 protected:
  void beforeStart() override {
    server::App& a = *app_;
    a.clock = &clock;
    server::scannerOf(a).seams.makeWatcher = [this]() { return platform::newWatcher(kernel.calls()); };
  }
  void record(int wd, uint32_t mask, const std::string& name) { kernel.record(wd, mask, name); }
  base::SysTime scanned(int64_t id) {
    auto& st = server::scannerOf(*app_);
    std::lock_guard lk(st.mu);
    auto it = st.srcs.find(id);
    return it == st.srcs.end() ? base::SysTime{} : it->second.scanned;
  }
  base::FakeClock clock{base::realClock().now()};
  brindel::testing::FakeNotify kernel;
};

TEST_F(WatchLoopE2E, AnOverflowStartsOneFullScanAndChangesOnePassLater) {
  int64_t id = addSource(lib / "films");
  ASSERT_TRUE(eventually([&] { return scanned(id) == clock.now(); }));
  EXPECT_EQ(server::state(*app_, id).first, "events");

  clock.advance(1s);
  uint64_t before = passesAfterThisOne();
  record(-1, IN_Q_OVERFLOW, "");
  ASSERT_TRUE(eventually([&] { return scanned(id) == clock.now(); }));
  EXPECT_EQ(passesAfterThisOne(), before + 1);

  // A creation under the source marks it dirty; the pass comes 2 s after the first change.
  clock.advance(1s);
  record(1, IN_CREATE, "New.mkv");
  record(1, IN_CREATE, "Second.mkv");
  record(1, IN_MODIFY, "Ignored.mkv");
  ASSERT_TRUE(eventually([&] {
    auto& st = server::scannerOf(*app_);
    std::lock_guard lk(st.mu);
    return st.debouncing && st.srcs.at(id).dirty;
  }));
  EXPECT_EQ(passes(), before + 1);
  clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return scanned(id) == clock.now(); }));
  EXPECT_EQ(passesAfterThisOne(), before + 2);
}

// ---- Killed in the middle of a scan -------------------------------------------------------------

constexpr const char* kChildDir = "BRINDEL_SCAN_CHILD_DIR";
constexpr int kFiles = 5000;

// The probes the imports queue end at once: what is counted here are rows.
void quietProbes(server::App& app) {
  server::jobs::handle(app, "probe", [](server::App&, const base::Context&, server::Job&) -> base::Result<void> { return {}; });
}

// The server that gets killed: scans its one source with a stability time of 0.
TEST(ScanKilled, Child) {
  const char* dir = std::getenv(kChildDir);
  if (!dir) GTEST_SKIP() << "started by ScanKilled.NoPathLostNoFileTwice";
  ::setenv("BRINDEL_STABLE_SECONDS", "0", 1);
  server::Config cfg;
  cfg.dataDir = dir;
  auto app = server::makeNew(cfg);
  ASSERT_TRUE(app) << app.error().message();
  (*app)->detectCaps = nullptr;
  quietProbes(**app);
  server::start(**app);
  for (;;) ::pause();  // until the test kills this process
}

TEST(ScanKilled, NoPathLostNoFileTwice) {
  fs::path root = fs::temp_directory_path() / ("brindel-scan-kill-" + std::to_string(::getpid()));
  fs::remove_all(root);
  struct RemovedAtEnd {
    fs::path p;
    ~RemovedAtEnd() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } removed{root};
  fs::path films = root / "films";
  for (int i = 0; i < kFiles; ++i) {
    fs::path p = films / ("d" + std::to_string(i / 100)) / ("File " + std::to_string(i) + ".mkv");
    if (i % 100 == 0) fs::create_directories(p.parent_path());
    std::ofstream(p) << "content of file " << i;
  }
  std::string dataDir = (root / "data").string();
  server::Config cfg;
  cfg.dataDir = dataDir;
  {
    auto app = server::makeNew(cfg);
    ASSERT_TRUE(app) << app.error().message();
    ASSERT_TRUE(server::newSource(**app, films.string(), "watch"));
    // The scanner scans once the first-run setup is over.
    ASSERT_TRUE(db::setSetting(*(*app)->db, "onboarding", base::Json{{"step", "done"}, {"completed", true}}));
    server::close(**app);
  }

  pid_t pid = startSelf("ScanKilled.Child", kChildDir, dataDir);
  ASSERT_GT(pid, 0);

  // Killed once a good part of the files, not all of them, are imported.
  int64_t atKill = 0;
  {
    dbtest::RawConn watch((fs::path(dataDir) / "brindel.db").string(), SQLITE_OPEN_READONLY);
    brindel::testsupport::eventually(
        [&] {
          atKill = watch.integer("SELECT COUNT(*) FROM source_paths");
          return atKill >= 1000;
        },
        300s, 2ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(atKill, 1000);

  ::setenv("BRINDEL_STABLE_SECONDS", "0", 1);
  auto app = server::makeNew(cfg);
  ASSERT_TRUE(app) << app.error().message();
  db::DB& d = *(*app)->db;
  int64_t paths = 0, media = 0;
  ASSERT_TRUE(d.queryRow("SELECT COUNT(*) FROM source_paths").scan(paths));
  ASSERT_LT(paths, kFiles) << "killed too late to interrupt the scan";
  ASSERT_TRUE(d.queryRow("SELECT COUNT(*) FROM media").scan(media));
  EXPECT_EQ(media, paths) << "each path recorded came with its media, in one transaction";
  (*app)->detectCaps = nullptr;
  quietProbes(**app);
  server::start(**app);
  EXPECT_TRUE(eventually(
      [&] {
        int64_t n = 0;
        return d.queryRow("SELECT COUNT(*) FROM source_paths").scan(n) && n == kFiles;
      },
      180s));
  int64_t distinctPaths = 0, fps = 0, jobs = 0;
  ASSERT_TRUE(d.queryRow("SELECT COUNT(*), COUNT(DISTINCT path) FROM source_paths").scan(paths, distinctPaths));
  ASSERT_TRUE(d.queryRow("SELECT COUNT(*), COUNT(DISTINCT fp) FROM media").scan(media, fps));
  ASSERT_TRUE(d.queryRow("SELECT COUNT(*) FROM jobs WHERE kind = 'probe'").scan(jobs));
  EXPECT_EQ(paths, kFiles);
  EXPECT_EQ(distinctPaths, kFiles);
  EXPECT_EQ(media, kFiles) << "no file imported twice";
  EXPECT_EQ(fps, kFiles);
  EXPECT_EQ(jobs, kFiles);
  server::close(**app);
  ::unsetenv("BRINDEL_STABLE_SECONDS");
}

}  // namespace scanner_e2e_test
