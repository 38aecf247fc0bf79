#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "ff/tools.h"
#include "base/jsonvalue.h"
#include "norm/caps.h"
#include "server/assembly/assembly.h"
#include "server/core/app.h"
#include "server/core/encodercaps.h"
#include "support/eventually.h"
#include "support/tempapp.h"

using namespace brindel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace caps_test {
namespace {

struct Dir {
  fs::path p;
  Dir() {
    static std::atomic<int> n{0};
    p = fs::temp_directory_path() / ("brindel-caps-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(p);
    fs::create_directories(p);
  }
  ~Dir() { fs::remove_all(p); }
};

// Replaces the App's detection and records each call. What it records lives as long as the
// App may still call it (a detection that runs late finds it intact).
struct Detector {
  struct Record {
    std::mutex mu;
    int calls = 0;
    std::vector<std::optional<norm::Capabilities>> prevs;
    std::vector<std::string> workDirs;
    std::vector<std::vector<std::string>> unsureByCall;  // what each call answers as inconclusive
    base::Duration delay{};
  };
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  std::vector<std::optional<norm::Capabilities>>& prevs = rec->prevs;
  std::vector<std::string>& workDirs = rec->workDirs;
  std::vector<std::vector<std::string>>& unsureByCall = rec->unsureByCall;
  base::Duration& delay = rec->delay;

  explicit Detector(server::App& a) {
    a.capsDetector = [r = rec](server::App& app, const std::string& work, const norm::Capabilities* prev) {
      if (r->delay.count()) std::this_thread::sleep_for(r->delay);  // a detection that takes time
      std::lock_guard lk(r->mu);
      int n = r->calls++;
      r->prevs.push_back(prev ? std::optional(*prev) : std::nullopt);
      r->workDirs.push_back(work);
      norm::Capabilities c;
      c.ffmpeg = ff::version(app.ctx);
      c.rev = 5;
      c.encoders = {{"libx264", true}};
      c.cpus = n + 1;  // tells the results apart
      c.tested = norm::localTime(app.clock->now());
      if (size_t(n) < r->unsureByCall.size()) c.unsure = r->unsureByCall[n];
      return c;
    };
  }
  int count() {
    std::lock_guard lk(rec->mu);
    return rec->calls;
  }
  bool waitFor(int n) {
    return brindel::testsupport::eventually([&] { return count() >= n; });
  }
};

// A server's App on a data folder of its own, its fake clock at a fixed time.
struct Fixture : brindel::testing::TempApp {
  explicit Fixture(std::string ffmpegDir = "")
      : TempApp("caps", {.configure = [ffmpegDir](server::Config& c) { c.ffmpegDir = ffmpegDir; },
                         .clockAt = base::fromUnixSeconds(1700000000)}) {}
  void store(const norm::Capabilities& c) { ASSERT_TRUE(db::setSetting(*app->db, "caps", c)); }
  norm::Capabilities stored() {
    norm::Capabilities c;
    EXPECT_TRUE(db::getSetting(*app->db, "caps", c));
    return c;
  }
};

norm::Capabilities record(base::SysTime tested) {
  norm::Capabilities c;
  c.ffmpeg = ff::version(base::background());
  c.rev = 5;
  c.encoders = {{"libx264", true}, {"libx265", true}};
  c.cpus = 99;
  c.tested = norm::localTime(tested);
  return c;
}

TEST(ServerCaps, StoredCapabilitiesAreReusedWhileTheyHold) {
  struct Case {
    const char* name;
    std::function<void(norm::Capabilities&, base::SysTime now)> change;
    bool detects;
  };
  const Case cases[] = {
      {"tested 6 days ago", [](norm::Capabilities& c, base::SysTime now) { c.tested = norm::localTime(now - 144h); },
       false},
      {"tested 8 days ago", [](norm::Capabilities& c, base::SysTime now) { c.tested = norm::localTime(now - 192h); },
       true},
      {"exactly 7 days ago", [](norm::Capabilities& c, base::SysTime now) { c.tested = norm::localTime(now - 168h); },
       true},
      {"one unsure entry", [](norm::Capabilities& c, base::SysTime) { c.unsure = {"hevc_nvenc"}; }, true},
      {"another ffmpeg", [](norm::Capabilities& c, base::SysTime) { c.ffmpeg = "4.4.2"; }, true},
      {"revision 4", [](norm::Capabilities& c, base::SysTime) { c.rev = 4; }, true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    ASSERT_TRUE(f.app);
    Detector d(*f.app);
    auto c = record(f.clock.now() - 24h);
    k.change(c, f.clock.now());
    f.store(c);
    auto got = server::detectCaps(*f.app, false);
    ASSERT_TRUE(got);
    EXPECT_EQ(d.count(), k.detects ? 1 : 0);
    EXPECT_EQ(f.app->caps.load(), got);
    if (k.detects) {
      EXPECT_EQ(got->cpus, 1);  // the new result
      ASSERT_TRUE(d.prevs[0]);  // handed the stored record to keep what it proved
      EXPECT_EQ(*d.prevs[0], c);
      EXPECT_EQ(d.workDirs[0], (f.dir / "tmp").string());
      EXPECT_EQ(f.stored(), *got);
    } else {
      EXPECT_EQ(*got, c);
    }
  }
}

TEST(ServerCaps, MissingOrDamagedSettingDetectsWithoutPrevious) {
  for (const char* stored : {"", "{\"tested\":\"yesterday\"}"}) {
    Fixture f;
    ASSERT_TRUE(f.app);
    if (*stored) {
      ASSERT_TRUE(db::setSetting(*f.app->db, "caps", *base::parseJSON(stored)));
    }
    Detector d(*f.app);
    auto got = server::detectCaps(*f.app, false);
    EXPECT_EQ(d.count(), 1);
    EXPECT_FALSE(d.prevs.at(0));
    EXPECT_EQ(f.stored(), *got);
  }
}

TEST(ServerCaps, InForceAreReturnedAndForceDetectsWithThem) {
  Fixture f;
  ASSERT_TRUE(f.app);
  Detector d(*f.app);
  auto first = server::caps(*f.app);
  EXPECT_EQ(d.count(), 1);
  EXPECT_EQ(server::caps(*f.app), first);
  EXPECT_EQ(server::detectCaps(*f.app, false), first);
  EXPECT_EQ(d.count(), 1);
  // Forced, even over fresh stored ones, with those in force as the previous record.
  auto again = server::detectCaps(*f.app, true);
  EXPECT_EQ(d.count(), 2);
  ASSERT_TRUE(d.prevs[1]);
  EXPECT_EQ(*d.prevs[1], *first);
  EXPECT_EQ(f.app->caps.load(), again);
}

TEST(ServerCaps, ConcurrentFirstCallersShareOneDetection) {
  Fixture f;
  ASSERT_TRUE(f.app);
  Detector d(*f.app);
  d.delay = 100ms;
  std::vector<server::CapsPtr> got(6);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = server::caps(*f.app); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(d.count(), 1);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(ServerCaps, InconclusiveResultIsDetectedAgainTenMinutesLater) {
  Fixture f;
  ASSERT_TRUE(f.app);
  Detector d(*f.app);
  d.unsureByCall = {{"libx265"}, {}};
  auto first = server::detectCaps(*f.app, false);
  EXPECT_EQ(first->unsure, std::vector<std::string>{"libx265"});
  // The fake clock fires a due timer inside advance: one still pending has not fired.
  f.clock.advance(9min + 59s);
  EXPECT_EQ(f.clock.pendingTimers(), 1u) << "not due before ten minutes";
  EXPECT_EQ(d.count(), 1);
  f.clock.advance(1s);
  ASSERT_TRUE(d.waitFor(2));
  // The forced detection had the inconclusive record in force as its previous one.
  ASSERT_TRUE(d.prevs[1]);
  EXPECT_EQ(d.prevs[1]->unsure, std::vector<std::string>{"libx265"});
  brindel::testsupport::eventually([&] { return f.app->caps.load() != first; });
  EXPECT_EQ(f.app->caps.load()->cpus, 2);
  // A conclusive result plans nothing more: once the forced detection's task has ended, no
  // timer waits.
  ASSERT_TRUE(brindel::testsupport::eventually([&] {
    auto names = f.app->wg.names();
    return std::find(names.begin(), names.end(), "encoder detection again") == names.end();
  }));
  EXPECT_EQ(f.clock.pendingTimers(), 0u);
  EXPECT_EQ(d.count(), 2);
}

TEST(ServerCaps, ReDetectionEndsWithTheRootContext) {
  Fixture f;
  ASSERT_TRUE(f.app);
  Detector d(*f.app);
  d.unsureByCall = {{"hwdecode"}};
  server::detectCaps(*f.app, false);
  EXPECT_EQ(f.clock.pendingTimers(), 1u);
  server::stop(*f.app);
  EXPECT_EQ(f.clock.pendingTimers(), 0u) << "the stop ended the wait";
  f.clock.advance(11min);
  EXPECT_EQ(d.count(), 1);
}

TEST(ServerCaps, StartDetectsInTheBackgroundAndFiresCapsDone) {
  Fixture f;
  ASSERT_TRUE(f.app);
  Detector d(*f.app);
  server::installCaps(*f.app);
  server::start(*f.app);
  ASSERT_TRUE(f.app->capsDone.wait(base::background(), 10s));
  EXPECT_EQ(d.count(), 1);
  EXPECT_TRUE(f.app->caps.load());
}

// The whole path without stand-ins for the detection: a stand-in ffmpeg that lists nothing.
// Each start is a New as a new process makes it; between them the process forgets the
// version word it read (another ffmpeg is asked), as a new process would not know it.
TEST(ServerCaps, RealDetectionIsStoredAndReusedByTheNextStart) {
  Dir tools;
  auto write = [&](const char* name, const std::string& body) {
    auto p = tools.p / name;
    std::ofstream(p) << body;
    ::chmod(p.c_str(), 0755);
  };
  std::string calls = (tools.p / "calls").string();
  auto fakeFFmpeg = [&](const std::string& version) {
    write("ffmpeg", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\ncase \" $* \" in *\" -version \"*) echo 'ffmpeg version " +
                        version + " Copyright';; esac\nexit 0\n");
  };
  auto count = [&](const char* arg) {
    std::ifstream in(calls);
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l.find(arg) != std::string::npos;
    return n;
  };
  fakeFFmpeg("fake-7");
  write("ffprobe", "#!/bin/sh\nexit 1\n");
  Dir data;
  server::Config cfg;
  cfg.dataDir = (data.p / "data").string();
  cfg.ffmpegDir = tools.p.string();
  auto startOnce = [&](const std::string& want) {
    auto app = server::makeNew(cfg);
    ASSERT_TRUE(app) << app.error().message();
    auto c = server::caps(**app);
    EXPECT_EQ(c->ffmpeg, want);
    EXPECT_TRUE(c->encoders.empty());
    EXPECT_EQ(c->rev, 5);
    norm::Capabilities stored;
    EXPECT_TRUE(db::getSetting(*(*app)->db, "caps", stored));
    EXPECT_EQ(stored, *c);
    server::close(**app);
  };

  startOnce("fake-7");
  EXPECT_EQ(count("-encoders"), 1);
  int versions = count("-version");
  EXPECT_GE(versions, 1);

  // The same file: the stored record and the stored version word are used; ffmpeg is not run.
  startOnce("fake-7");
  EXPECT_EQ(count("-encoders"), 1);
  EXPECT_EQ(count("-version"), versions);

  // Another ffmpeg in its place: its version is read, and it is detected afresh.
  fakeFFmpeg("fake-8");
  startOnce("fake-8");
  EXPECT_EQ(count("-encoders"), 2);
  EXPECT_GT(count("-version"), versions);
}

}  // namespace
}  // namespace caps_test

namespace caps_test {
namespace {

// A stop while ffmpeg is asked for its version (a slow start of ffmpeg on a busy machine)
// ends the question: the detection task does not outlast the server's wait for its tasks.
TEST(ServerCaps, AStopEndsTheVersionQuestionOfTheReuseCheck) {
  Dir tools;
  auto asked = tools.p / "asked";
  auto write = [&](const char* name, const std::string& body) {
    auto p = tools.p / name;
    std::ofstream(p) << body;
    ::chmod(p.c_str(), 0755);
  };
  write("ffmpeg", "#!/bin/sh\ncase \" $* \" in *\" -version \"*) : > '" + asked.string() +
                      "'; sleep 600;; esac\nexit 0\n");
  write("ffprobe", "#!/bin/sh\nexit 1\n");
  Dir data;
  server::Config cfg;
  cfg.dataDir = (data.p / "data").string();
  cfg.ffmpegDir = tools.p.string();
  auto app = server::makeNew(cfg);
  ASSERT_TRUE(app) << app.error().message();
  norm::Capabilities stored;
  stored.ffmpeg = "fake-7";
  stored.rev = 5;
  stored.tested.at = (*app)->clock->now();
  ASSERT_TRUE(db::setSetting(*(*app)->db, "caps", stored));
  (*app)->capsDetector = [](server::App&, const std::string&, const norm::Capabilities*) { return norm::Capabilities{}; };

  base::Signal done;
  std::thread t([&] {
    (void)server::detectCaps(**app, false);
    done.fire();
  });
  brindel::testsupport::eventually([&] { return fs::exists(asked); });
  server::stop(**app);
  // Without the stop reaching it the question ends only at the listings' limit of 60 s.
  EXPECT_TRUE(done.wait(base::background(), 30s));
  t.join();
  server::close(**app);
}

TEST(ServerCaps, DetectionCutShortByAStopIsNotStored) {
  Fixture f;
  ASSERT_TRUE(f.app);
  f.app->capsDetector = [](server::App& app, const std::string&, const norm::Capabilities*) {
    app.cancel();  // the server stops while the test encodes run
    norm::Capabilities c;
    c.ffmpeg = ff::version(app.ctx);
    c.rev = 5;
    c.encoders = {{"libx264", false}};
    return c;
  };
  auto c = server::detectCaps(*f.app, false);
  ASSERT_TRUE(c);
  norm::Capabilities stored;
  EXPECT_FALSE(db::getSetting(*f.app->db, "caps", stored));
}

}  // namespace
}  // namespace caps_test
