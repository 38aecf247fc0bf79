#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/fdio.h"

using namespace brindel::base;

namespace {

std::atomic<int> gSignals{0};
void countSignal(int) { gSignals.fetch_add(1); }

// The scheduler state of one thread of this process ('R', 'S', ...).
char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// A pipe filled to its brim is the only reliable way to make a blocking write wait with
// nothing written yet; a signal then interrupts it with EINTR.
TEST(WriteAll, GoesOnAfterShortWritesAndInterruptions) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  std::string filler;
  while (::write(p[1], "x", 1) == 1) filler += 'x';
  ASSERT_EQ(::fcntl(p[1], F_SETFL, 0), 0);

  struct sigaction sa {}, old{};
  sa.sa_handler = countSignal;  // no SA_RESTART: a blocked write returns EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);
  gSignals = 0;

  std::string data;
  for (int i = 0; data.size() < (1 << 20); ++i) data += std::to_string(i) + ',';
  std::atomic<pid_t> writerTid{0};
  Result<void> res;
  std::thread writer([&] {
    writerTid = ::gettid();
    res = writeAll(p[1], data, "write the pipe");
    ::close(p[1]);
  });
  while (writerTid == 0 || threadState(writerTid) != 'S') std::this_thread::yield();
  ::pthread_kill(writer.native_handle(), SIGUSR2);
  while (gSignals == 0) std::this_thread::yield();

  std::string got;
  char buf[1000];  // smaller than what the writer offers: every write of it is short
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  writer.join();
  ::close(p[0]);
  ::sigaction(SIGUSR2, &old, nullptr);

  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(got.size(), filler.size() + data.size());
  EXPECT_TRUE(got == filler + data) << "bytes lost or out of order";
}

TEST(WriteAll, FailuresNameWhatWasDoneAndTheCause) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);  // the peer has gone: without MSG_NOSIGNAL this would end the test program
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    const char* message;
  } cases[] = {
      {"peer gone", [&] { return sendAll(sv[0], "hello", "send to the peer"); }, "send to the peer: Broken pipe"},
      {"device full", [&] { return writeAll(full, "hello", "write /dev/full"); }, "write /dev/full: No space left on device"},
      {"no such descriptor", [&] { return writeAll(-1, "hello"); }, "write: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  EXPECT_TRUE(writeAll(full, "")) << "nothing to write is no failure";
  ::close(sv[0]);
  ::close(full);
}

}  // namespace
