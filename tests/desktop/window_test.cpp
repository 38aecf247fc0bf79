// The program itself under a virtual display (Xvfb), inside a network namespace of its own
// with only a loopback interface, so that nothing it does reaches a network: it opens on the
// chooser page, a start with "--background" stays hidden, a second start brings the window
// forward and "--quit" ends the running instance.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sched.h>

#include <future>

#include "base/atomicfile.h"
#include "base/httpclient.h"
#include "kit.h"
#include "platform/process.h"
#include "support/netns.h"

namespace brindel::desktop {
namespace {

using testkit::TempDir;

int quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string readAllFd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs a program to its end and gives its standard output.
std::string capture(std::vector<std::string> argv, std::vector<std::string> env) {
  auto p = platform::makePipe();
  if (!p) return "";
  platform::SpawnSpec s;
  s.program = argv[0];
  s.argv = std::move(argv);
  s.env = std::move(env);
  s.stdoutFd = p->write.get();
  auto c = platform::spawn(s);
  p->write.reset();
  if (!c) return "";
  auto out = readAllFd(p->read.get());
  (*c)->wait();
  return out;
}

// A display number for a virtual server of this test, claimed across network namespaces.
// Xvfb's own choice (-displayfd alone) only skips numbers whose abstract socket exists in
// its network namespace, so a server started beside one in another namespace takes the same
// number, rebinds its socket file (/tmp/.X11-unix/X<n>, through which the program in its
// namespace connects) and races it for the keymap file named after the number: one of the
// two dies. The claim is a lock on a file of /tmp, held while the fd stays open; numbers
// from 200 up stay clear of servers that choose for themselves (they take the lowest free),
// and a number with a socket file or an X lock file of another server is skipped.
struct DisplayClaim {
  int number = -1;
  platform::Fd lock;
};
DisplayClaim claimDisplay(int after) {
  constexpr int kLow = 200, kCount = 1000;
  (void)::mkdir("/tmp/brindel-displays", 01777);
  (void)::chmod("/tmp/brindel-displays", 01777);
  for (int i = 1; i <= kCount; ++i) {
    const int n = kLow + (after - kLow + i + kCount) % kCount;
    const std::string x = std::to_string(n);
    if (::access(("/tmp/.X11-unix/X" + x).c_str(), F_OK) == 0 || ::access(("/tmp/.X" + x + "-lock").c_str(), F_OK) == 0)
      continue;
    platform::Fd fd(::open(("/tmp/brindel-displays/" + x + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    return {n, std::move(fd)};
  }
  return {};
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || quiet("ip netns list") != 0) GTEST_SKIP() << "needs root for a network namespace";
    auto xvfb = platform::lookPath("Xvfb");
    ASSERT_TRUE(xvfb.has_value()) << "Xvfb is missing (scripts/deps.sh installs xvfb)";
    ASSERT_TRUE(platform::lookPath("xwininfo").has_value()) << "xwininfo is missing (x11-utils)";
    ns_ = testsupport::netnsName("bw");
    ASSERT_TRUE(testsupport::addNetns(ns_));
    ASSERT_EQ(quiet("ip -n " + ns_ + " link set lo up"), 0);

    display_ = startXvfb(*xvfb);
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";

    std::filesystem::create_directories(dir_ / "home");
    env_ = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + (dir_ / "home"),
            "XDG_CONFIG_HOME=" + (dir_ / "home/.config"),
            "XDG_RUNTIME_DIR=" + dir_.path(),
            "BRINDEL_DATA=" + (dir_ / "data"),
            "BRINDEL_CONNECT_API=http://127.0.0.1:9",
            "BRINDEL_LISTEN=127.0.0.1:" + std::to_string(testkit::freePort()),
            "DISPLAY=" + display_,
            "LANG=C.UTF-8",
            "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
  }

  void TearDown() override {
    for (auto& c : apps_) c->kill();
    apps_.clear();
    if (xvfb_) xvfb_->kill();
    if (!ns_.empty()) testsupport::removeNetns(ns_);
  }

  // Starts Xvfb on a display of the test's own (claimDisplay) and gives its name once the
  // server is ready (it writes the number to -displayfd then); empty when none started. A
  // server that ends before it is ready (a foreign one took the number meanwhile) is tried
  // on the next number.
  std::string startXvfb(const std::string& xvfb) {
    int last = 200 + int(::getpid()) % 1000;
    for (int attempt = 0; attempt < 5; ++attempt) {
      DisplayClaim claim = claimDisplay(last);
      if (claim.number < 0) return "";
      last = claim.number;
      auto p = platform::makePipe();
      if (!p) return "";
      platform::SpawnSpec s;
      s.program = xvfb;
      s.argv = {xvfb, ":" + std::to_string(claim.number), "-displayfd", "1", "-screen", "0", "1280x1024x24",
                "-nolisten", "tcp"};
      s.stdoutFd = p->write.get();
      auto c = platform::spawn(s);
      if (!c) return "";
      p->write.reset();
      std::string num;
      char ch;
      while (::read(p->read.get(), &ch, 1) == 1 && ch != '\n') num += ch;
      if (num == std::to_string(claim.number)) {
        xvfb_ = std::move(*c);
        displayClaim_ = std::move(claim);
        return ":" + num;
      }
      (*c)->kill();
    }
    return "";
  }

  // Starts the program in the namespace.
  platform::Child* start(std::vector<std::string> extra) {
    platform::SpawnSpec s;
    s.program = "ip";
    s.argv = {"ip", "netns", "exec", ns_, BRINDEL_DESKTOP_BIN};
    for (auto& a : extra) s.argv.push_back(a);
    s.env = env_;
    s.dir = dir_.path();
    auto log = dir_ / ("run" + std::to_string(apps_.size()) + ".log");
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    s.stdoutFd = fd;
    s.stderrFd = fd;
    auto c = platform::spawn(s);
    ::close(fd);
    EXPECT_TRUE(c.has_value());
    if (!c) return nullptr;
    apps_.push_back(std::move(*c));
    return apps_.back().get();
  }

  // Waits for the end of a child; its status, or none after the time.
  static std::optional<platform::ExitStatus> ended(platform::Child* c, std::chrono::seconds limit) {
    std::optional<platform::ExitStatus> got;
    testkit::eventually(
        [&] {
          if ((got = c->status())) return true;
          // status() is set by wait(); a child that has ended is reaped at once by waitpid.
          int wst = 0;
          if (::waitpid(c->pid(), &wst, WNOHANG) != c->pid()) return false;
          platform::ExitStatus e;
          e.exited = WIFEXITED(wst);
          e.code = e.exited ? WEXITSTATUS(wst) : 0;
          e.signal = WIFSIGNALED(wst) ? WTERMSIG(wst) : 0;
          got = e;
          return true;
        },
        limit, std::chrono::milliseconds(50));
    return got;
  }

  // The main window's id ("0x20000e"): the program's top-level window.
  std::string mainWindow() {
    auto tree = capture({"xwininfo", "-root", "-tree"}, env_);
    std::istringstream in(tree);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("\"Brindel\": (\"brindel-desktop\"") == std::string::npos) continue;
      if (line.find(" 10x10+") != std::string::npos) continue;  // the toolkit's group leader
      auto a = line.find("0x");
      return line.substr(a, line.find(' ', a) - a);
    }
    return "";
  }
  std::string mapState(const std::string& id) {
    auto info = capture({"xwininfo", "-id", id}, env_);
    auto p = info.find("Map State: ");
    if (p == std::string::npos) return "";
    return info.substr(p + 11, info.find('\n', p) - p - 11);
  }

  // The screen as RGB bytes (ImageMagick's import).
  std::string screen() {
    auto file = dir_ / "shot.rgb";
    capture({"import", "-window", "root", "-depth", "8", "rgb:" + file}, env_);
    auto data = base::readFile(file);
    return data ? *data : "";
  }

  // GET of a path on the hosted server, from inside the namespace.
  base::Result<base::HttpResponse> getInside(const std::string& path) {
    std::string url;
    for (auto& e : env_)
      if (e.starts_with("BRINDEL_LISTEN=")) url = "http://" + e.substr(15) + path;
    std::promise<base::Result<base::HttpResponse>> pr;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        pr.set_value(base::fail("setns"));
        return;
      }
      ::close(fd);
      pr.set_value(base::httpGet(url, std::chrono::seconds(3)));
    });
    t.join();
    return pr.get_future().get();
  }

  // The chooser page has drawn: its dark background, the red of the logo and the button,
  // light text (the title).
  bool pageDrawn() {
    size_t bg = 0, red = 0, light = 0;
    bool ok = testkit::eventually(
        [&] {
          bg = red = light = 0;
          auto px = screen();
          for (size_t i = 0; i + 2 < px.size(); i += 3) {
            auto r = static_cast<uint8_t>(px[i]), g = static_cast<uint8_t>(px[i + 1]), b = static_cast<uint8_t>(px[i + 2]);
            if (r == 10 && g == 10 && b == 13) ++bg;
            if (r > 200 && g < 40 && b < 50) ++red;
            if (r > 225 && g > 225 && b > 225) ++light;
          }
          return bg > 1280 * 800 / 3 && red > 2000 && light > 300;
        },
        std::chrono::seconds(30));
    if (!ok) ADD_FAILURE() << "background " << bg << ", red " << red << ", light " << light;
    return ok;
  }

  std::string log(size_t i) {
    auto t = base::readFile(dir_ / ("run" + std::to_string(i) + ".log"));
    return t ? *t : "";
  }

  TempDir dir_;
  std::string ns_, display_;
  std::vector<std::string> env_;
  std::unique_ptr<platform::Child> xvfb_;
  DisplayClaim displayClaim_;  // held while the server runs
  std::vector<std::unique_ptr<platform::Child>> apps_;
};

TEST_F(Window, OpensOnTheChooserPage) {
  auto* app = start({});
  ASSERT_TRUE(app);
  ASSERT_TRUE(testkit::eventually([&] { return !mainWindow().empty(); }, std::chrono::seconds(20))) << log(0);
  EXPECT_TRUE(testkit::eventually([&] { return mapState(mainWindow()) == "IsViewable"; }, std::chrono::seconds(10)));

  EXPECT_TRUE(pageDrawn()) << log(0);

  // A second start without arguments hands over and ends at once, saying so: its own
  // BRINDEL_DATA and BRINDEL_LISTEN are not used.
  auto* second = start({});
  auto st = ended(second, std::chrono::seconds(10));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited && st->code == 0);
  EXPECT_NE(log(1).find("Brindel already runs for this user: it was asked to bring its window forward. It keeps its "
                        "own data folder and address: BRINDEL_DATA and BRINDEL_LISTEN of this start are not used."),
            std::string::npos)
      << log(1);

  // "--quit" ends the running instance, which ends with status 0.
  auto* quit = start({"--quit"});
  auto qs = ended(quit, std::chrono::seconds(10));
  ASSERT_TRUE(qs.has_value());
  EXPECT_EQ(qs->code, 0);
  EXPECT_NE(log(2).find("Brindel already runs for this user: it was asked to quit."), std::string::npos) << log(2);
  auto fs = ended(app, std::chrono::seconds(15));
  ASSERT_TRUE(fs.has_value()) << "the running instance did not quit";
  EXPECT_TRUE(fs->exited && fs->code == 0) << fs->text();
}

TEST_F(Window, HiddenInTheBackgroundUntilASecondStart) {
  auto* app = start({"--background"});
  ASSERT_TRUE(app);
  ASSERT_TRUE(testkit::eventually([&] { return !mainWindow().empty(); }, std::chrono::seconds(20))) << log(0);
  // The program is another process under the display: nothing it does marks that it will not
  // map the window later, so the check gives a wrong showing a second to come.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // xwininfo may find no window while the program is still making it.
  std::string state;
  ASSERT_TRUE(testkit::eventually([&] { return !(state = mapState(mainWindow())).empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(state, "IsUnMapped");
  auto* second = start({"--background"});  // a second start's --background changes nothing
  ASSERT_TRUE(ended(second, std::chrono::seconds(10)).has_value());
  EXPECT_TRUE(testkit::eventually([&] { return mapState(mainWindow()) == "IsViewable"; }, std::chrono::seconds(10)));
  auto* quit = start({"--quit"});
  ASSERT_TRUE(ended(quit, std::chrono::seconds(10)).has_value());
  auto fs = ended(app, std::chrono::seconds(15));
  ASSERT_TRUE(fs.has_value());
  EXPECT_EQ(fs->code, 0);
}

TEST_F(Window, QuitWithNoInstanceRunningEndsAtOnce) {
  auto* quit = start({"--quit"});
  auto st = ended(quit, std::chrono::seconds(10));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited && st->code == 0);
  EXPECT_TRUE(mainWindow().empty());
}

TEST_F(Window, HostingStartsTheServerAndQuittingStopsIt) {
  std::filesystem::create_directories(dir_ / "home/.config/Brindel");
  ASSERT_TRUE(base::writeFileAtomic(dir_ / "home/.config/Brindel/desktop.json", "{\"host\":true,\"shown\":\"local\"}")
                  .has_value());
  auto* app = start({});
  ASSERT_TRUE(app);
  ASSERT_TRUE(testkit::eventually(
      [&] {
        auto r = getInside("/api/status");
        return r && r->status == 200 && r->body.find("\"version\"") != std::string::npos;
      },
      std::chrono::seconds(40)))
      << log(0);
  // The console went to the log file in the data folder.
  EXPECT_TRUE(testkit::eventually([&] {
    auto t = base::readFile(dir_ / "data/brindel.log");
    return t && t->find("Brindel ") != std::string::npos;
  }));
  auto* quit = start({"--quit"});
  ASSERT_TRUE(ended(quit, std::chrono::seconds(10)).has_value());
  auto fs = ended(app, std::chrono::seconds(20));
  ASSERT_TRUE(fs.has_value()) << "the running instance did not quit";
  EXPECT_EQ(fs->code, 0);
  EXPECT_FALSE(getInside("/api/status").has_value());  // the hosted server stopped with it
}

TEST_F(Window, TheHostingSwitchOfThePageStartsTheServer) {
  ASSERT_TRUE(platform::lookPath("xdotool").has_value()) << "xdotool is missing (scripts/deps.sh installs it)";
  auto* app = start({});
  ASSERT_TRUE(app);
  ASSERT_TRUE(testkit::eventually([&] { return !mainWindow().empty(); }, std::chrono::seconds(20))) << log(0);
  ASSERT_TRUE(pageDrawn()) << log(0);
  // With the port fixed by BRINDEL_LISTEN the switch is the page's first control: the
  // keyboard reaches it, and the page posts the change to its own API.
  capture({"xdotool", "windowfocus", "--sync", std::to_string(std::stoul(mainWindow(), nullptr, 16))}, env_);
  capture({"xdotool", "key", "--delay", "150", "Tab", "space"}, env_);
  EXPECT_TRUE(testkit::eventually(
      [&] {
        auto r = getInside("/api/status");
        return r && r->status == 200;
      },
      std::chrono::seconds(40)))
      << log(0);
  auto saved = base::readFile(dir_ / "home/.config/Brindel/desktop.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_NE(saved->find("\"host\": true"), std::string::npos) << *saved;
  auto* quit = start({"--quit"});
  ASSERT_TRUE(ended(quit, std::chrono::seconds(10)).has_value());
  ASSERT_TRUE(ended(app, std::chrono::seconds(20)).has_value());
}

TEST_F(Window, WithoutADisplayTheServerIsHostedAloneWithItsConsoleOnStandardOutput) {
  std::erase_if(env_, [](const std::string& e) { return e.starts_with("DISPLAY="); });
  auto* app = start({});
  ASSERT_TRUE(app);
  ASSERT_TRUE(testkit::eventually(
      [&] {
        auto r = getInside("/api/status");
        return r && r->status == 200;
      },
      std::chrono::seconds(40)))
      << log(0);
  // The web client is served when the build embedded it (the web build ran first).
  const char* src = std::getenv("BRINDEL_TEST_SOURCE");
  if (src && std::filesystem::exists(std::filesystem::path(src) / "src/server/dist/index.html")) {
    auto page = getInside("/");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<html"), std::string::npos);
  }
  EXPECT_TRUE(testkit::eventually([&] { return log(0).find("Brindel ") != std::string::npos; })) << log(0);
  EXPECT_TRUE(mainWindow().empty());  // no window
  auto* quit = start({"--quit"});
  ASSERT_TRUE(ended(quit, std::chrono::seconds(10)).has_value());
  auto fs = ended(app, std::chrono::seconds(20));
  ASSERT_TRUE(fs.has_value()) << "the headless instance did not quit";
  EXPECT_EQ(fs->code, 0);
  EXPECT_NE(log(0).find("Stopped"), std::string::npos) << log(0);
}

}  // namespace
}  // namespace brindel::desktop
