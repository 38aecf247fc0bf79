/*
 * Runs periodic background work and keeps the list of what is under way. A loop lives on its own
 * detached thread, sleeps until its Ticker wakes it, and is listed in app.busy through hold while
 * its function runs; ReportWaits logs that list at intervals until cancelled. app.busyMu guards
 * the list, and the App must outlive these threads, which hold it by reference.
 */
#include "server/loops.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/taskgroup.h"
#include "console/console.h"
#include "server/app.h"

namespace brindel::server {

namespace {
// Ticks every period on the application's clock; ticks that fall while nobody waits
// coalesce into one (runs never overlap, and missed ticks are not made up).
struct Ticker {
  base::Clock* clock;
  base::Duration period;
  base::MonoTime next;
  base::Wake wake;
  // Guards next, timer and stopped, which the timer's callback and stop touch from different
  // threads.
  std::mutex mu;
  std::shared_ptr<base::Timer> timer;
  bool stopped = false;

  static std::shared_ptr<Ticker> start(base::Clock* c, base::Duration period) {
    auto t = std::make_shared<Ticker>();
    t->clock = c;
    t->period = period;
    t->next = c->mono() + period;
    // The callback holds the Ticker weakly: the Ticker owns the timer, so a strong pointer would
    // keep both alive in a cycle.
    std::weak_ptr<Ticker> weak = t;
    std::lock_guard lk(t->mu);
    t->timer = c->afterFunc(period, [weak] {
      if (auto s = weak.lock()) s->tick();
    });
    return t;
  }
  void tick() {
    wake.notify();
    std::lock_guard lk(mu);
    if (stopped) return;
    // next moves in whole periods, so late ticks keep the original phase: with a period of 10 s
    // and next at 10, a tick at 35 moves next to 40 and sets the timer to 5 s. The period must be
    // above zero or this never ends.
    auto now = clock->mono();
    while (next <= now) next += period;
    timer->reset(next - now);
  }
  void stop() {
    std::lock_guard lk(mu);
    stopped = true;
    if (timer) timer->stop();
  }
};
}  // namespace

void every(App& app, base::Duration period, std::string name, std::function<void()> fn) {
  uint64_t id = app.wg.add("loop " + name);
  auto ticker = Ticker::start(app.clock, period);
  std::thread([&app, id, ticker, name = std::move(name), fn = std::move(fn)] {
    for (;;) {
      // The first run comes one period after the start. A wait that times out just waits again;
      // the break leaves only this inner loop, and the check below ends the thread.
      while (!ticker->wake.wait(app.ctx, std::chrono::hours(24)))
        if (app.ctx.done()) break;
      if (app.ctx.done()) break;
      auto release = hold(app, "background task " + name);
      try {
        fn();
      } catch (...) {
        console::Errorf("Background task {} crashed: {}", name, base::currentExceptionText());
      }
      release();
    }
    ticker->stop();
    app.wg.done(id);
  }).detach();
}

void timed(const std::string& name, const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  auto took = std::chrono::steady_clock::now() - t0;
  if (took > std::chrono::seconds(1)) console::Infof("Start: {} took {}", name, console::Duration(took));
}

std::function<void()> hold(App& app, std::string what) {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = ++counter;
  {
    std::lock_guard lk(app.busyMu);
    app.busy.emplace(n, busyItem{std::move(what), base::realClock().now()});
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [&app, n, done] {
    // Copies of the returned function share this flag, so only the first call erases the entry.
    if (done->exchange(true)) return;
    std::lock_guard lk(app.busyMu);
    app.busy.erase(n);
  };
}

std::vector<busyItem> busyItems(App& app) {
  std::vector<busyItem> items;
  {
    std::lock_guard lk(app.busyMu);
    for (auto& [n, b] : app.busy) items.push_back(b);
  }
  std::stable_sort(items.begin(), items.end(), [](const busyItem& a, const busyItem& b) { return a.since < b.since; });
  return items;
}

std::function<void()> ReportWaits(App& app, base::Duration first) {
  auto [ctx, stop] = base::withCancel(base::background());
  std::thread([&app, ctx = ctx, first] {
    base::Duration wait = first;
    for (;;) {
      // A cancelled sleep returns false and ends the thread; an empty list only skips this round.
      if (!base::sleep(ctx, wait)) return;
      wait = std::chrono::seconds(5);
      auto items = busyItems(app);
      if (items.empty()) continue;
      std::string msg = "Still waiting for:";
      auto now = base::realClock().now();
      for (auto& b : items) msg += "\n" + console::Row(b.what, console::Duration(now - b.since));
      console::Infof("{}", msg);
    }
  }).detach();
  return [stop] { stop(); };
}

}  // namespace brindel::server
