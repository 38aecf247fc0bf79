// Starts "sleep 600" from a thread that ends at once, prints the sleeper's pid, and waits
// to be killed.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "platform/process.h"

int main() {
  std::unique_ptr<brindel::platform::Child> child;
  std::thread t([&] {
    brindel::platform::SpawnSpec spec;
    spec.program = "sleep";
    spec.argv = {"sleep", "600"};
    auto c = brindel::platform::spawn(spec);
    if (c) child = std::move(*c);
  });
  t.join();
  if (!child) return 2;
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) pause();
}
