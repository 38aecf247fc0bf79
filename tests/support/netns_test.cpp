// A test's namespaces and programs do not outlive it: a test process ended by a signal it can
// catch takes its namespaces and the programs it started along; one killed outright takes its
// programs along, and its namespaces are removed by the next process's first namespace.
#include "support/netns.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/eventually.h"

namespace brindel::testsupport {
namespace netnstest {

namespace fs = std::filesystem;

bool nsExists(const std::string& name) { return fs::exists("/run/netns/" + name); }

// Gone, or a zombie nobody has reaped yet.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(st, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

struct Held {
  pid_t test = -1;     // the process that made the namespaces
  std::string host, bridge;
  pid_t program = -1;  // what it runs in its host
};

// A process that makes a LAN of one host, starts a program inside it, tells what it made and
// waits to be ended.
Held startHolder() {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    NetnsLan lan(1);
    Child sleeper(lan.ns(0), {"sleep", "1000"}, "/dev/null");
    std::string msg = lan.ready() && sleeper.started()
                          ? lan.ns(0) + " " + lan.bridgeNs() + " " + std::to_string(sleeper.pid()) + "\n"
                          : std::string("failed\n");
    (void)!::write(p[1], msg.data(), msg.size());
    for (;;) ::pause();
  }
  ::close(p[1]);
  std::string got;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') got += c;
  ::close(p[0]);
  Held h;
  h.test = pid;
  auto a = got.find(' '), b = got.rfind(' ');
  if (a == std::string::npos || a == b) return h;
  h.host = got.substr(0, a);
  h.bridge = got.substr(a + 1, b - a - 1);
  h.program = static_cast<pid_t>(std::stol(got.substr(b + 1)));
  return h;
}

class TestNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || sh("ip netns list") != 0) GTEST_SKIP() << "network namespaces need root and iproute2";
  }
};

TEST_F(TestNamespaces, AProcessEndedByASignalRemovesWhatItMade) {
  for (int sig : {SIGTERM, SIGINT, SIGABRT}) {
    SCOPED_TRACE(::strsignal(sig));
    Held h = startHolder();
    ASSERT_FALSE(h.host.empty()) << "the holder made no LAN";
    ASSERT_TRUE(nsExists(h.host) && nsExists(h.bridge));
    ::kill(h.test, sig);
    int st = 0;
    ASSERT_EQ(::waitpid(h.test, &st, 0), h.test);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << "the signal still takes its course";
    EXPECT_FALSE(nsExists(h.host));
    EXPECT_FALSE(nsExists(h.bridge));
    EXPECT_TRUE(eventually([&] { return processGone(h.program); })) << "the program inside was not ended";
  }
}

TEST_F(TestNamespaces, AProcessKilledOutrightTakesItsProgramsAlongAndTheNextSweepsItsNamespaces) {
  NetnsLan mine(1);  // a living process's namespaces are never swept
  ASSERT_TRUE(mine.ready()) << mine.why();
  Held h = startHolder();
  ASSERT_FALSE(h.host.empty()) << "the holder made no LAN";
  ::kill(h.test, SIGKILL);
  int st = 0;
  ASSERT_EQ(::waitpid(h.test, &st, 0), h.test);
  EXPECT_TRUE(eventually([&] { return processGone(h.program); })) << "the program it started outlived it";
  ASSERT_TRUE(nsExists(h.host) && nsExists(h.bridge)) << "no handler runs on SIGKILL: the namespaces stay";

  // Whatever still runs in a namespace left behind goes with the sweep.
  Child stray(h.host, {"sleep", "1000"}, "/dev/null");
  ASSERT_TRUE(stray.started());
  EXPECT_GE(sweepStaleNetns(), 2);
  EXPECT_FALSE(nsExists(h.host));
  EXPECT_FALSE(nsExists(h.bridge));
  EXPECT_TRUE(eventually([&] { return processGone(stray.pid()); })) << "a program left running was not ended";
  EXPECT_TRUE(nsExists(mine.ns(0)));
  EXPECT_TRUE(nsExists(mine.bridgeNs()));
}

TEST_F(TestNamespaces, AProgramOutsideANamespaceEndsWithATestKilledOutright) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t test = ::fork();
  if (test == 0) {
    ::close(p[0]);
    Child sleeper("", {"sleep", "1000"}, "/dev/null");
    const std::string msg = std::to_string(sleeper.started() ? sleeper.pid() : -1) + "\n";
    (void)!::write(p[1], msg.data(), msg.size());
    for (;;) ::pause();
  }
  ::close(p[1]);
  std::string got;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') got += c;
  ::close(p[0]);
  const pid_t program = static_cast<pid_t>(std::stol(got.empty() ? "-1" : got));
  ASSERT_GT(program, 0) << "the test process started nothing";
  EXPECT_FALSE(processGone(program));
  ::kill(test, SIGKILL);
  int st = 0;
  ASSERT_EQ(::waitpid(test, &st, 0), test);
  EXPECT_TRUE(eventually([&] { return processGone(program); })) << "the program outlived its test";
}

}  // namespace netnstest
}  // namespace brindel::testsupport
