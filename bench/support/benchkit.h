// What the benches share: an App on a fresh temporary data folder that goes with it, the
// holder that builds a bench's data on first use, and the timings of a reader beside the
// bare query it stands on.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "db/db.h"
#include "http/server.h"
#include "server/core/app.h"

namespace brindel::benchkit {

// One statement of a bench's setup: its row id, or the bench ends there with the statement's
// error (a setup that half ran would measure something else).
template <class... A>
int64_t mustExec(server::App& app, std::string_view sql, const A&... a) {
  auto r = app.db->exec(sql, a...);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", std::string(sql).c_str(), r.error().message().c_str());
    std::exit(1);
  }
  return r->lastInsertId;
}

// The calling thread's processor time, in milliseconds.
double threadCPUMillis();

// What a shell command printed on its standard output (empty when it could not start).
std::string shell(const std::string& cmd);
// The least processor time of the calling thread over `runs` runs of fn, in milliseconds
// (the machine may be busy with others).
template <class F>
double bestCPU(int runs, F&& fn) {
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    const double t0 = threadCPUMillis();
    fn();
    best = std::min(best, threadCPUMillis() - t0);
  }
  return best;
}

// The least wall time over `runs` runs of fn, in milliseconds; `between` (when set) runs
// before each run, untimed.
template <class F>
double bestWall(int runs, F&& fn, const std::function<void()>& between = {}) {
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    if (between) between();
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// A fresh, empty folder named brindel-<name>-<pid> in the temporary folder.
std::filesystem::path freshDir(std::string_view name);

// A bare App over its own database (brindel.db) in a fresh folder that is also its data
// folder, with the memo installed and nothing else: the bench installs what it measures.
// Going, it closes the database and removes the folder.
struct TempApp {
  explicit TempApp(std::string_view name);
  ~TempApp();
  TempApp(const TempApp&) = delete;
  TempApp& operator=(const TempApp&) = delete;
  std::filesystem::path dir;
  server::App app;
};

// The App server::makeNew makes on a fresh data folder (cfg's other fields kept). Going, it
// closes the App and removes the folder.
struct NewApp {
  explicit NewApp(std::string_view name, server::Config cfg = {});
  ~NewApp();
  NewApp(const NewApp&) = delete;
  NewApp& operator=(const NewApp&) = delete;
  std::filesystem::path dir;
  std::unique_ptr<server::App> app;
};

// Puts the session lookup aside: a request with the header X-Test-User (any value) comes in as
// user 1 with the role given (a viewer, "user", unless "admin" is asked), one without it as
// nobody. Set before the App is served.
void admitTestViewer(server::App& app, std::string role = "user");

// A server on a data folder of its own, listening on a free loopback port once served, with the
// setup finished and the encoder detection off; throws when it cannot start.
// With timing, every statement of the App's database is reported to it.
std::unique_ptr<server::App> benchApp(const std::filesystem::path& dataDir,
                                      std::shared_ptr<const db::StatementTiming> timing = nullptr);

// An App started and served on a free loopback port (base: "http://127.0.0.1:<port>") by a
// thread of its own; stop (or going) shuts the server down the App's way and joins it.
struct Served {
  std::string base;
  void start(server::App& app);
  void stop();
  ~Served() { stop(); }

 private:
  server::App* app_ = nullptr;
  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
};

// A bench's data, built on first use and kept until the program ends.
template <class T>
T& shared() {
  static T t;
  return t;
}

// Every row of a query stepped through, nothing converted: the bare cost of a read.
size_t drain(db::Result<db::Rows> rows);

template <class... A>
size_t readAll(db::DB& d, std::string_view sql, const A&... args) {
  return drain(d.query(sql, args...));
}

// The middle of the sorted values (for the drivers that print their figures); 0 for none.
double median(std::vector<double> v);

// A steady-clock span in milliseconds.
inline double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The median of `runs` timed runs of fn, in seconds.
double medianTime(int runs, const std::function<void()>& fn);

// The mean time per iteration of each side of a pair timed alternately, in seconds.
struct Pair {
  double first = 0, second = 0;
};

namespace detail {
template <class F>
void run(F& f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>)
    f();
  else
    benchmark::DoNotOptimize(f());
}
}  // namespace detail

// Runs first and second in turn once per iteration (before, untimed, ahead of each round), so
// that both see the same state of the caches and the machine.
template <class First, class Second>
Pair alternate(benchmark::State& state, First first, Second second, const std::function<void()>& before = nullptr) {
  using Clock = std::chrono::steady_clock;
  Clock::duration a{}, b{};
  for (auto _ : state) {
    if (before) before();
    const auto t0 = Clock::now();
    detail::run(first);
    const auto t1 = Clock::now();
    detail::run(second);
    const auto t2 = Clock::now();
    a += t1 - t0;
    b += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  return {std::chrono::duration<double>(a).count() / n, std::chrono::duration<double>(b).count() / n};
}

// Reports a pair as the counters firstName and secondName, in units of 1/scale s (1e3 for
// ms, 1e6 for µs), and "ratio", first over second.
void report(benchmark::State& state, const Pair& p, const char* firstName, const char* secondName, double scale);

}  // namespace brindel::benchkit
