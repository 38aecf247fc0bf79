// Runs like the server: locates ffmpeg, starts a long encode from a task thread, prints
// the child's pid, then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "ff/tools.h"
#include "platform/process.h"

int main() {
  auto tools = std::make_shared<brindel::ff::Tools>();
  if (auto r = tools->locate(""); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 2;
  }
  auto ctx = brindel::ff::withTools(brindel::base::background(), tools);
  std::thread task([ctx] {
    (void)brindel::ff::run(ctx,
                           {"-re", "-f", "lavfi", "-i", "testsrc=s=32x32:r=5:d=600", "-f", "null", "-"});
  });
  task.detach();
  for (int i = 0; i < 1000; ++i) {
    auto live = brindel::platform::liveChildren();
    if (!live.empty()) {
      std::printf("%d\n", static_cast<int>(live.front()));
      std::fflush(stdout);
      break;
    }
    usleep(5000);
  }
  for (;;) pause();
}
