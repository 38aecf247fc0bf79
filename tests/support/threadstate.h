// What another thread of this process is doing, as the kernel sees it: a test waits until a
// thread sleeps in a blocking call before it sends what is meant to end that call.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace brindel::testsupport {

// True while thread tid of this process sleeps in the kernel (a blocking read, poll or wait).
inline bool sleepingInKernel(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "tid (name) S …": the state follows the name, which may itself hold ") ".
  auto close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

}  // namespace brindel::testsupport
