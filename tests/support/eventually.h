// Waiting in a test for a state that another thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace brindel::testsupport {

// How long eventually() waits by default. The limit only ends a test whose awaited state never
// comes, so it stands far from how long any state takes, even on a loaded machine.
inline constexpr std::chrono::milliseconds kEventuallyLimit{60000};

// Looks at ok every `every` until it holds (true) or limit has passed (false, after one last
// look). ok runs on the calling thread; what it answers is read as a condition (a pointer or
// an optional holds when it has a value).
template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(every);
  }
  return static_cast<bool>(ok());
}

}  // namespace brindel::testsupport
