#include "base/crash.h"

#include <boost/stacktrace.hpp>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/jsonvalue.h"
#include "base/taskgroup.h"

namespace brindel::base {

namespace crash_detail {

std::mutex handlerMu;
CrashHandler& handler() {
  static CrashHandler* h = new CrashHandler;
  return *h;
}

}  // namespace crash_detail

namespace crash_detail {

// Names frames on one long-lived thread. The stack library keeps its table of the program's
// debug information per thread and builds it, from the whole binary, on a thread's first use:
// seconds in a large program, and never freed. Naming every stack here builds it once.
class Namer {
 public:
  std::vector<std::string> name(const boost::stacktrace::stacktrace& st, size_t max) {
    std::promise<std::vector<std::string>> done;
    auto got = done.get_future();
    {
      std::lock_guard lk(mu_);
      if (!started_) {
        std::thread([this] { run(); }).detach();  // lives as long as the process
        started_ = true;
      }
      queue_.push_back([&] {
        std::vector<std::string> lines;
        try {
          for (const auto& f : st) {
            if (lines.size() >= max) break;
            std::ostringstream o;
            o << f;
            lines.push_back(o.str());
          }
        } catch (...) {
          // The frames named so far.
        }
        done.set_value(std::move(lines));
      });
    }
    cv_.notify_one();
    return got.get();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
};

Namer& namer() {
  static Namer* n = new Namer;  // never destroyed: its thread may outlive static destruction
  return *n;
}

}  // namespace crash_detail

std::vector<std::string> stackLines(size_t max) {
  boost::stacktrace::stacktrace st;
  return crash_detail::namer().name(st, max);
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
