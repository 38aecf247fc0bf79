// A server killed outright (SIGKILL) while jobs run, then started again on the same data
// folder: no job is lost, none is run twice at once, interrupted runs go back to the queue
// with their attempt given back (model work is failed), and nothing that ended runs again.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "base/fdio.h"
#include "console/console.h"
#include "db/db.h"
#include "server/assembly/assembly.h"
#include "server/child.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "support/eventually.h"


using namespace brindel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace jobs_restart_test {

constexpr const char* kChildDir = "BRINDEL_JOBS_CHILD_DIR";
constexpr int kJobs = 60;
// The images runs the child ends before the kill; every later run waits for the kill, so
// the kill always interrupts work however late it comes.
constexpr int kEndsBeforeKill = 12;

void appendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)base::writeAll(fd, l);
  ::close(fd);
}

struct Runs {
  std::map<int64_t, int> starts, ends;
  std::set<int64_t> aiStarted;
};

Runs readRuns(const std::string& path) {
  Runs r;
  std::ifstream in(path);
  std::string what;
  int64_t id;
  while (in >> what >> id) {
    if (what == "start") ++r.starts[id];
    else if (what == "end") ++r.ends[id];
    else if (what == "ai") r.aiStarted.insert(id);
  }
  return r;
}

// The server that gets killed: runs images jobs for 30 ms each until kEndsBeforeKill have
// ended, later ones and model jobs until stopped.
TEST(JobsRestart, Child) {
  const char* dir = std::getenv(kChildDir);
  if (!dir) GTEST_SKIP() << "started by JobsRestart.KilledMidRunResumes";
  server::Config cfg;
  cfg.dataDir = dir;
  auto app = server::makeNew(cfg);
  ASSERT_TRUE(app) << app.error().message();
  std::string log = std::string(dir) + "/runs.log";
  auto ended = std::make_shared<std::atomic<int>>(0);
  server::jobs::handle(**app, "images", [log, ended](server::App&, const base::Context& ctx, server::Job& j) -> base::Result<void> {
    appendLine(log, "start " + std::to_string(j.id));
    if (ended->load() >= kEndsBeforeKill) {
      ctx.wait();
      return base::fail(*ctx.err());
    }
    if (ctx.waitFor(30ms)) return base::fail(*ctx.err());
    appendLine(log, "end " + std::to_string(j.id));
    ++*ended;
    return {};
  });
  server::jobs::handle(**app, "sublang", [log](server::App&, const base::Context& ctx, server::Job& j) -> base::Result<void> {
    appendLine(log, "ai " + std::to_string(j.id));
    ctx.wait();
    return base::fail(*ctx.err());
  });
  server::jobs::start(*(*app)->jobs);
  for (;;) ::pause();  // until the test kills this process
}

TEST(JobsRestart, KilledMidRunResumes) {
  fs::path root = fs::temp_directory_path() / ("brindel-jobs-kill-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  struct RemovedAtEnd {  // also when an assertion ends the test early
    fs::path p;
    ~RemovedAtEnd() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } removed{root};
  std::string dataDir = (root / "data").string();
  std::string log = (root / "data" / "runs.log").string();
  server::Config cfg;
  cfg.dataDir = dataDir;
  std::vector<int64_t> aiIds;
  {
    auto app = server::makeNew(cfg);
    ASSERT_TRUE(app) << app.error().message();
    std::vector<int64_t> refs;
    for (int i = 1; i <= kJobs; ++i) refs.push_back(i);
    ASSERT_TRUE(server::enqueueMany(**app, "images", refs, "", 30));
    for (int i = 1; i <= 2; ++i) {
      auto id = server::enqueueIn(*(*app)->db, "sublang", i, "", 40);
      ASSERT_TRUE(id);
      aiIds.push_back(*id);
    }
    server::close(**app);
  }

  // Start the child and kill it once a good part of the work has ended.
  pid_t pid = brindel::testing::startSelf("JobsRestart.Child", kChildDir, dataDir);
  ASSERT_GT(pid, 0);
  Runs before;
  brindel::testsupport::eventually(
      [&] {
        before = readRuns(log);
        return before.ends.size() >= kEndsBeforeKill && before.aiStarted.size() == 2;
      },
      30s, 2ms);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  before = readRuns(log);
  ASSERT_GE(before.ends.size(), static_cast<size_t>(kEndsBeforeKill));
  ASSERT_LT(before.ends.size(), static_cast<size_t>(kJobs)) << "killed too late to interrupt anything";
  ASSERT_EQ(before.aiStarted.size(), 2u);

  // Start again on the same folder.
  auto app = server::makeNew(cfg);
  ASSERT_TRUE(app) << app.error().message();
  db::DB& d = *(*app)->db;
  std::map<int64_t, std::string> stateAtStart;
  for (int64_t id = 1; id <= kJobs + 2; ++id) {
    std::string s;
    if (d.queryRow("SELECT state FROM jobs WHERE id = ?", id).scan(s)) stateAtStart[id] = s;
  }
  int running = 0;
  for (auto& [id, s] : stateAtStart) running += s == "running";
  EXPECT_GE(running, 1) << "the kill came while jobs ran";

  std::mutex mu;
  std::set<int64_t> inside;
  std::map<int64_t, int> parentRuns;
  std::atomic<int> overlaps{0};
  server::jobs::handle(**app, "images", [&](server::App&, const base::Context&, server::Job& j) -> base::Result<void> {
    {
      std::lock_guard lk(mu);
      if (!inside.insert(j.id).second) ++overlaps;
      ++parentRuns[j.id];
    }
    // The run lasts a while, so that a second run of the same job would overlap it.
    std::this_thread::sleep_for(5ms);
    std::lock_guard lk(mu);
    inside.erase(j.id);
    return {};
  });
  server::jobs::start(*(*app)->jobs);
  EXPECT_TRUE([&] {
    return brindel::testsupport::eventually([&] { return server::activeJobs(**app, "images") == 0; }, 30s, 10ms);
  }());

  int64_t rows = 0, done = 0, once = 0;
  ASSERT_TRUE(d.queryRow("SELECT COUNT(*), SUM(state = 'done'), SUM(attempts = 1) FROM jobs WHERE kind = 'images'")
                  .scan(rows, done, once));
  EXPECT_EQ(rows, kJobs) << "none lost, none doubled";
  EXPECT_EQ(done, kJobs);
  EXPECT_EQ(once, kJobs) << "an interrupted run gave its attempt back";
  EXPECT_EQ(overlaps.load(), 0);
  for (auto& [id, s] : stateAtStart) {
    if (id > kJobs) continue;
    if (s == "done") EXPECT_EQ(parentRuns.count(id), 0u) << "job " << id << " ended before the kill and ran again";
    else EXPECT_EQ(parentRuns[id], 1) << "job " << id << " (" << s << " at the kill)";
  }
  for (int64_t id : aiIds) {
    std::string s, e;
    ASSERT_TRUE(d.queryRow("SELECT state, error FROM jobs WHERE id = ?", id).scan(s, e));
    EXPECT_EQ(s, "failed");
    EXPECT_EQ(e, "interrupted by a stop of the server");
  }
  server::close(**app);
}

}  // namespace jobs_restart_test
