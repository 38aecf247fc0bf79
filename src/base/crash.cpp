#include "base/crash.h"

#include <boost/stacktrace.hpp>

#include <cstdio>
#include <mutex>
#include <sstream>

#include "base/taskgroup.h"

namespace brindel::base {

namespace crash_detail {

std::mutex handlerMu;
CrashHandler& handler() {
  static CrashHandler* h = new CrashHandler;
  return *h;
}

}  // namespace crash_detail

std::vector<std::string> stackLines(size_t max) {
  boost::stacktrace::stacktrace st;
  std::vector<std::string> lines;
  for (const auto& f : st) {
    if (lines.size() >= max) break;
    std::ostringstream o;
    o << f;
    lines.push_back(o.str());
  }
  return lines;
}

void setCrashHandler(CrashHandler h) {
  std::lock_guard lk(crash_detail::handlerMu);
  crash_detail::handler() = std::move(h);
}

void logCrash(std::string_view name, std::source_location loc) {
  std::string what = currentExceptionText();
  auto lines = stackLines(256);
  // Drop the frames of the report itself: everything up to the last frame of the report's
  // functions or of the stack capture.
  size_t from = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.find("logCrash") != std::string::npos || l.find("logPanic") != std::string::npos ||
        l.find("boost::stacktrace") != std::string::npos || l.find("stackLines") != std::string::npos)
      from = i + 1;
  }
  if (from >= lines.size()) from = 0;
  std::string report = std::string(name) + " crashed: " + what;
  for (size_t i = from, n = 0; i < lines.size() && n < 12; ++i, ++n) report += "\n" + lines[i];
  CrashHandler h;
  {
    std::lock_guard lk(crash_detail::handlerMu);
    h = crash_detail::handler();
  }
  if (h) {
    h(report, loc);
    return;
  }
  std::fprintf(stderr, "%s\n", report.c_str());
}

void logPanic(std::string_view name, const std::function<void()>& body, std::source_location loc) {
  try {
    body();
  } catch (...) {
    logCrash(name, loc);
  }
}

}  // namespace brindel::base
