#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ff/cmd.h"
#include "fixtures.h"
#include "platform/process.h"

namespace base = brindel::base;

// The server dies without a chance to clean up: its ffmpeg must not outlive it.
TEST(ServerDeath, KillingTheServerLeavesNoFFmpeg) {
  brindel::ff::Cmd server(base::background(), FF_SERVER_HELPER, {});
  auto out = server.stdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(server.start());
  std::string line;
  char buf[64];
  while (line.find('\n') == std::string::npos) {
    auto n = (*out)->read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "the helper ended early";
    line.append(buf, *n);
  }
  pid_t ffmpeg = std::stoi(line);
  ASSERT_GT(ffmpeg, 0);
  EXPECT_TRUE(fftest::running(ffmpeg));
  // The pid is known from the fork on; the program follows at its exec.
  bool isFFmpeg = false;
  for (int i = 0; i < 200 && !isFFmpeg; ++i) {
    isFFmpeg = fftest::readText("/proc/" + std::to_string(ffmpeg) + "/cmdline").find("bin/ffmpeg") != std::string::npos;
    if (!isFFmpeg) usleep(10000);
  }
  EXPECT_TRUE(isFFmpeg);

  ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
  auto r = server.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal: killed");
  EXPECT_TRUE(fftest::stopsRunning(ffmpeg));
}
