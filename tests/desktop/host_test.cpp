// Hosting a server in the shell: the checks before the start, its states, the console file.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/atomicfile.h"
#include "console/console.h"
#include "kit.h"

namespace brindel::desktop {
namespace {

using testkit::EnvVar;
using testkit::Rig;

// A hosted server that serves its status on the listen address, as the real one does,
// optionally only after a delay, or failing to serve at all.
class FakeHosted : public HostedServer {
 public:
  // The delay counts from construction, not from serve(). Until it has passed each request gets a
  // 503, so the port is open while the server does not yet count as answering. The handler holds
  // copies and reads no member.
  FakeHosted(std::string listen, std::chrono::milliseconds delay, bool failServing)
      : listen_(std::move(listen)), delay_(delay), fail_(failServing) {
    io_ = std::make_unique<http::IoRuntime>(1);
    auto ready = std::make_shared<std::atomic<bool>>(false);
    auto start = std::chrono::steady_clock::now();
    auto inner = testkit::statusHandler("Brindel");
    srv_ = std::make_unique<http::Server>(*io_, [=](http::ResponseWriter& w, http::Request& r) {
      if (std::chrono::steady_clock::now() - start < delay) {
        w.writeHeader(503);
        return;
      }
      inner(w, r);
    });
  }
  // Blocks while the server runs. Closed is what a shutdown makes of the listen call, so it is
  // turned into success; any other error goes back to the desktop as the reason hosting failed.
  Result<void> serve() override {
    ++serves;
    if (fail_) return base::fail(base::ErrorKind::IO, "listen tcp: the sky fell");
    auto r = srv_->listenAndServe(listen_);
    if (!r && r.error().is(base::ErrorKind::Closed)) return {};
    return r;
  }
  void shutdown() override {
    ++shutdowns;
    (void)srv_->shutdown(std::chrono::seconds(2));
  }
  // Static because the desktop owns each fake and a test has no pointer to it. They run on across
  // tests, so compare with a value read beforehand, never with a fixed number.
  static inline std::atomic<int> serves{0}, shutdowns{0};

 private:
  std::string listen_;
  std::chrono::milliseconds delay_;
  bool fail_;
  std::unique_ptr<http::IoRuntime> io_;
  std::unique_ptr<http::Server> srv_;
};

// The member order matters. Members are destroyed from the last to the first, so the rig goes
// while "made", which its server factory writes to, and the listen variable are still there.
struct HostRig {
  int port = testkit::freePort();
  std::unique_ptr<EnvVar> listen;
  std::vector<HostConfig> made;
  std::unique_ptr<Rig> rig;
  HostRig(std::function<void(Deps&)> more = {}, std::chrono::milliseconds delay = {}, bool failServing = false,
          std::string settingsJSON = "{\"host\":true,\"shown\":\"local\"}") {
    // Set before the rig is built and bound to loop-back on a free port, so the tests do not
    // depend on 7575 being free.
    listen = std::make_unique<EnvVar>("BRINDEL_LISTEN", "127.0.0.1:" + std::to_string(port));
    rig = std::make_unique<Rig>(
        [&, delay, failServing, more](Deps& d) {
          // Each configuration is recorded before the fake is built, so made.size() counts the
          // starts that got past all the checks.
          d.newServer = [this, delay, failServing](const HostConfig& c) -> Result<std::unique_ptr<HostedServer>> {
            made.push_back(c);
            return std::unique_ptr<HostedServer>(new FakeHosted(c.listen, delay, failServing));
          };
          // Short enough for the slow-server test, which has to wait the whole of it.
          d.hostDeadline = std::chrono::seconds(2);
          // Runs last, so a test can replace anything set above, the server factory included.
          if (more) more(d);
        },
        settingsJSON);
  }
  Desktop& desk() { return *rig->desk; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST(ListenAddress, FromThePortOrTheEnvironment) {
  struct Case {
    std::string env;
    int port;
    std::string listen, portText;
  };
  // The environment wins over the stored port: ":9000" with 8080 stored gives 9000. An empty
  // variable counts as unset, and a stored 0 means 7575. "localhost" has no port, so it is kept as
  // it stands for listening while the port text falls back to 7575.
  std::vector<Case> cases = {
      {"", 0, ":7575", "7575"},
      {"", 8080, ":8080", "8080"},
      {":9000", 8080, ":9000", "9000"},
      {"127.0.0.1:9100", 0, "127.0.0.1:9100", "9100"},
      {"[::1]:9200", 0, "[::1]:9200", "9200"},
      {"localhost", 0, "localhost", "7575"},
  };
  for (auto& c : cases) {
    EnvVar env("BRINDEL_LISTEN", c.env);
    Settings s;
    s.port = c.port;
    EXPECT_EQ(Desktop::listenOf(s), c.listen) << c.env;
    EXPECT_EQ(Desktop::portOf(s), c.portText) << c.env;
  }
}

TEST(Hosting, StartsServesAndStops) {
  HostRig h;
  h.desk().startHost();
  // Checked without waiting: startHost returns only once the state is settled.
  EXPECT_EQ(h.desk().hostState().name, "on");
  EXPECT_TRUE(h.desk().hosting());
  ASSERT_EQ(h.made.size(), 1u);
  EXPECT_EQ(h.made[0].listen, "127.0.0.1:" + std::to_string(h.port));
  EXPECT_EQ(h.made[0].dataDir, h.rig->dataDir());
  EXPECT_TRUE(h.desk().status(h.base()).has_value());
  // Shown is "local": setHost redisplayed, and the web view went to the hosted server.
  ASSERT_TRUE(testkit::eventually([&] { return !h.rig->win->navigated().empty(); }));
  // The stored "local" is a marker, not an address; the web view gets the real loop-back URL.
  EXPECT_EQ(h.rig->win->navigated().back(), h.base() + "?app=desktop");
  // A second start while on does nothing.
  h.desk().startHost();
  EXPECT_EQ(h.made.size(), 1u);
  h.desk().stopHost();
  // An empty view is the state of hosting that is off, so nothing of the earlier "on" may be left.
  EXPECT_EQ(h.desk().hostState(), View{});
  EXPECT_FALSE(h.desk().hosting());
  EXPECT_FALSE(h.desk().status(h.base()).has_value());
}

TEST(Hosting, NoFFmpeg) {
  // The search for ffmpeg is made to fail. It comes before the data folder and the server are
  // touched, so the start must leave no trace but its state.
  HostRig h([](Deps& d) { d.locateFFmpeg = [] { return base::Result<void>(base::fail("ffmpeg: not found")); }; });
  h.desk().startHost();
  EXPECT_EQ(h.desk().hostState().name, "ffmpeg");
  EXPECT_TRUE(h.made.empty());
  EXPECT_FALSE(std::filesystem::exists(h.rig->dataDir() + "/brindel.log"));  // the console file is not touched
  // The reason is not only kept as the host state; the chooser page shows it too.
  EXPECT_EQ(h.desk().pageView().name, "ffmpeg");
}

TEST(Hosting, ADataFolderHeldElsewhereIsLeftAsItIs) {
  HostRig h([](Deps& d) {
    d.holdData = [](const std::string& dir) -> Result<std::shared_ptr<void>> {
      return base::fail(base::ErrorKind::Busy, "the data folder " + dir + " is in use by another Brindel server (pid 4242)");
    };
  });
  // The folder and a console file are made first, as the holder would have them. A start that
  // rotated the log before taking hold of the folder would move that file away under the running
  // server.
  std::filesystem::create_directories(h.rig->dataDir());
  { std::ofstream(h.rig->dataDir() + "/brindel.log") << "the holder's console\n"; }
  h.desk().startHost();
  EXPECT_EQ(h.desk().hostState().name, "failed");
  // The error's text reaches the page unchanged, folder and process number included.
  EXPECT_EQ(h.desk().hostState().detail, "the data folder " + h.rig->dataDir() + " is in use by another Brindel server (pid 4242)");
  EXPECT_TRUE(h.made.empty());
  std::ifstream log(h.rig->dataDir() + "/brindel.log");
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(line, "the holder's console") << "the holder's console file was rotated";
  EXPECT_FALSE(std::filesystem::exists(h.rig->dataDir() + "/brindel.log.1"));
}

TEST(Hosting, PortTakenByAnotherProgram) {
  HostRig h;
  // A bare socket that listens but is never accepted from: connections open, yet no status ever
  // comes. That is what tells a foreign program from another Brindel server, which would be taken
  // as it is.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(h.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // accepts connections but answers nothing
  h.desk().startHost();
  EXPECT_EQ(h.desk().hostState().name, "port");
  {
    // Every address (":port") collides with the loop-back one as well.
    EnvVar every("BRINDEL_LISTEN", ":" + std::to_string(h.port));
    // The same desktop is started again. It reads the variable afresh at each start, so the new
    // value replaces the rig's own.
    h.desk().startHost();
    EXPECT_EQ(h.desk().hostState().name, "port");
  }
  ::close(fd);
  // The port is tried before the server is made, so neither start got as far as the factory.
  EXPECT_TRUE(h.made.empty());
}

TEST(Hosting, AnAddressWithoutPortCannotBeBound) {
  HostRig h;
  EnvVar env("BRINDEL_LISTEN", "127.0.0.1");
  h.desk().startHost();
  // A listen address that cannot be bound is reported as a port problem, like a taken one, and not
  // as "failed".
  EXPECT_EQ(h.desk().hostState().name, "port");
}

TEST(Hosting, AServerOfAnotherProcessIsTakenAsItIs) {
  HostRig h;
  http::IoRuntime io(1);
  http::Server other(io, testkit::statusHandler("Elsewhere"));
  // listen() has bound the port before the thread starts, so startHost cannot arrive too early and
  // find it free.
  ASSERT_TRUE(other.listen("127.0.0.1:" + std::to_string(h.port)).has_value());
  std::thread t([&] { (void)other.serve(); });
  h.desk().startHost();
  EXPECT_EQ(h.desk().hostState().name, "on");
  // "on" only says that a server answers at the address. hosting() is about owning it, and this
  // one belongs to someone else, which is why stopHost must leave it running.
  EXPECT_FALSE(h.desk().hosting());
  EXPECT_TRUE(h.made.empty());
  h.desk().stopHost();  // does not stop the other server
  EXPECT_TRUE(h.desk().status(h.base()).has_value());
  (void)other.shutdown(std::chrono::seconds(1));
  // serve() returns once the shutdown above has closed the server, so the join comes after it.
  t.join();
}

TEST(Hosting, NewFails) {
  HostRig h([](Deps& d) {
    // Takes the place of the rig's factory, so the failure comes from making the server, before
    // there is anything to serve or shut down.
    d.newServer = [](const HostConfig&) -> Result<std::unique_ptr<HostedServer>> {
      return base::fail("open brindel.db: disk I/O error");
    };
  });
  h.desk().startHost();
  EXPECT_EQ(h.desk().hostState(), (View{"failed", "", "open brindel.db: disk I/O error"}));
  EXPECT_EQ(h.desk().pageView(), (View{"failed", "", "open brindel.db: disk I/O error"}));
}

TEST(Hosting, ServingFailsBeforeTheServerAnswers) {
  // The counter is shared by all the tests in the process, so only the difference counts.
  int before = FakeHosted::shutdowns;
  HostRig h({}, std::chrono::milliseconds(0), true);
  h.desk().startHost();
  // The error of serve() ends the wait for the first answer and becomes the detail, instead of
  // being lost behind the deadline.
  EXPECT_EQ(h.desk().hostState(), (View{"failed", "", "listen tcp: the sky fell"}));
  EXPECT_FALSE(h.desk().hosting());
  EXPECT_EQ(FakeHosted::shutdowns, before + 1);  // the half-started server was shut down
}

TEST(Hosting, ASlowServerIsTakenAsOnAtTheDeadline) {
  // The fake answers 503 for a minute against a deadline of two seconds, so the deadline is bound
  // to pass first. A server that is merely slow is kept, not shut down.
  HostRig h({}, std::chrono::milliseconds(60000));
  auto start = std::chrono::steady_clock::now();
  h.desk().startHost();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(h.desk().hostState().name, "on");
  EXPECT_TRUE(h.desk().hosting());
  // A tenth of a second under the deadline, as slack for the clocks. The upper bound is wide for
  // busy machines but still well below the fake's minute.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(30)) << "not the server's own minute";
}

TEST(Hosting, TheConsoleFileAndThePreviousRun) {
  HostRig h;
  std::filesystem::create_directories(h.rig->dataDir());
  ASSERT_TRUE(base::writeFileAtomic(h.rig->dataDir() + "/brindel.log", "the run before\n").has_value());
  ASSERT_TRUE(base::writeFileAtomic(h.rig->dataDir() + "/brindel.log.1", "older\n").has_value());
  ::chmod((h.rig->dataDir() + "/brindel.log").c_str(), 0644);  // as an older build made it
  // The last run's file becomes brindel.log.1 and a new one is begun. Just one earlier run is
  // kept: "older" is overwritten by "the run before".
  h.desk().logTo();
  console::infof("a line of this run");
  // Needed before reading the file, since a logged line may still be on its way to it.
  console::flush();
  EXPECT_EQ(*base::readFile(h.rig->dataDir() + "/brindel.log.1"), "the run before\n");
  auto now = base::readFile(h.rig->dataDir() + "/brindel.log");
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(now->find("a line of this run"), std::string::npos);
  EXPECT_EQ(now->find("\x1b["), std::string::npos);  // no colours in the file
  // Both hold what the server logged: the owner's alone.
  for (const char* name : {"/brindel.log", "/brindel.log.1"}) {
    struct stat st {};
    ASSERT_EQ(::stat((h.rig->dataDir() + name).c_str(), &st), 0);
    // The old log was seeded as 0644, so this also proves that the moved file is narrowed and not
    // only the new one created so.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(Hosting, SwitchingAndPorts) {
  HostRig h;
  h.desk().setHosting(true);
  EXPECT_EQ(h.desk().hostState().name, "on");
  // Turning hosting off while the hosted server is shown: stopped, shown emptied, the chooser.
  h.desk().setHosting(false);
  EXPECT_FALSE(h.desk().hosting());
  auto s = h.desk().liveSettings();
  EXPECT_FALSE(s.host);
  // "local" cannot stay shown once hosting is off, or the next display would lead to a stopped
  // server.
  EXPECT_EQ(s.shown, "");
  EXPECT_EQ(h.desk().pageView().name, "choose");
  auto text = base::readFile(h.rig->configDir() + "/desktop.json");
  // Empty values are left out of the file: no port, servers or shown, only the switch itself.
  EXPECT_EQ(*text, "{\n  \"host\": false\n}");

  // setPort with 7575 while the stored port is 0: nothing at all (no save).
  std::filesystem::remove(h.rig->configDir() + "/desktop.json");
  // 7575 and a stored 0 mean the same port, so nothing has changed. The file was removed just
  // above, so a needless save would show by bringing it back.
  h.desk().setPort(7575);
  EXPECT_FALSE(std::filesystem::exists(h.rig->configDir() + "/desktop.json"));
  h.desk().setPort(8088);
  EXPECT_EQ(h.desk().liveSettings().port, 8088);
  EXPECT_TRUE(std::filesystem::exists(h.rig->configDir() + "/desktop.json"));
}

TEST(Hosting, ChangingThePortRestartsTheHostedServer) {
  HostRig h;
  h.desk().startHost();
  ASSERT_EQ(h.made.size(), 1u);
  h.desk().setPort(8089);  // BRINDEL_LISTEN is set: the stored port changes, the address does not
  // Counted without waiting: setPort has stopped the old server and started the new one by the
  // time it returns. The restart happens even though the address stays the same.
  EXPECT_EQ(h.made.size(), 2u);
  EXPECT_EQ(h.made[1].listen, h.made[0].listen);
  EXPECT_EQ(h.desk().hostState().name, "on");
}

TEST(Hosting, ShowingLocalSwitchesHostingOn) {
  // Starts from empty settings, with hosting off and nothing shown, so both changes below come
  // from the one call.
  HostRig h({}, {}, false, "{}");
  h.desk().showServer("local");
  EXPECT_TRUE(h.desk().liveSettings().host);
  // The switch is stored at once, but the start may still be under way when showServer returns, so
  // the state and the navigation are polled.
  EXPECT_TRUE(testkit::eventually([&] { return h.desk().hostState().name == "on"; }));
  ASSERT_TRUE(testkit::eventually([&] {
    auto n = h.rig->win->navigated();
    return !n.empty() && n.back() == h.base() + "?app=desktop";
  }));
}

}  // namespace
}  // namespace brindel::desktop
