#include "server/core/loops.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/taskgroup.h"
#include "console/console.h"
#include "base/url.h"
#include "http/middleware.h"
#include "server/core/app.h"
#include "server/core/detail/dump.h"

namespace brindel::server {

namespace loops_detail {
// Ticks every period on the application's clock; ticks that fall while nobody waits
// coalesce into one (runs never overlap, and missed ticks are not made up).
struct Ticker {
  base::Clock* clock;
  base::Duration period;
  base::MonoTime next;
  base::Wake wake;
  std::mutex mu;
  std::shared_ptr<base::Timer> timer;
  bool stopped = false;

  static std::shared_ptr<Ticker> start(base::Clock* c, base::Duration period) {
    auto t = std::make_shared<Ticker>();
    t->clock = c;
    t->period = period;
    t->next = c->mono() + period;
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

// The loop, the releases and the listing hold the App's shared pieces (its root context,
// its busy list) rather than the App, so that a task abandoned by a stop never reaches an
// App that is gone.
std::function<void()> holdIn(const std::shared_ptr<BusyList>& list, base::Clock& clock, std::string what) {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = ++counter;
  {
    std::lock_guard lk(list->mu);
    list->items.emplace(n, BusyItem{std::move(what), clock.now()});
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [list, n, done] {
    if (done->exchange(true)) return;
    std::lock_guard lk(list->mu);
    list->items.erase(n);
  };
}

// A request as listed: its path cut to 60 bytes (a token in the address shown cut).
std::string requestText(const RequestHold& h) {
  std::string path = http::addressShown(h.path);
  if (path.size() > 60) path = path.substr(0, 60) + "…";
  std::string_view ip = h.ip.empty() ? base::hostOf(h.peer) : std::string_view(h.ip);
  return fmt::format("request {} {} from {}", h.method, path, ip);
}

BusyList::Shard& shardOfThread(BusyList& list) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % BusyList::kShards;
  return list.requests[mine];
}

}  // namespace loops_detail

HeldRequest::HeldRequest(App& app, std::string_view method, std::string_view path, std::string_view peer, std::string ip)
    : shard_(loops_detail::shardOfThread(*app.busyItems)) {
  node_.method = method;
  node_.path = path;
  node_.peer = peer;
  node_.ip = std::move(ip);
  node_.since = app.clock->now();
  std::lock_guard lk(shard_.mu);
  node_.next = shard_.head;
  if (shard_.head) shard_.head->prev = &node_;
  shard_.head = &node_;
}

HeldRequest::~HeldRequest() {
  std::lock_guard lk(shard_.mu);
  if (node_.prev) node_.prev->next = node_.next;
  else shard_.head = node_.next;
  if (node_.next) node_.next->prev = node_.prev;
}

std::vector<BusyItem> busyNow(BusyList& list) {
  std::vector<BusyItem> items;
  {
    std::lock_guard lk(list.mu);
    for (auto& [n, b] : list.items) items.push_back(b);
  }
  for (auto& shard : list.requests) {
    std::lock_guard lk(shard.mu);
    for (const RequestHold* h = shard.head; h; h = h->next) items.push_back({loops_detail::requestText(*h), h->since});
  }
  std::stable_sort(items.begin(), items.end(), [](const BusyItem& a, const BusyItem& b) { return a.since < b.since; });
  return items;
}

void every(App& app, base::Duration period, std::string name, std::function<void()> fn) {
  // A ticker without a period would spin the process's timer task for ever.
  if (period <= base::Duration::zero()) {
    console::errorf("Background task {} not started: its period {} is not positive", name, console::duration(period));
    return;
  }
  auto ticker = loops_detail::Ticker::start(app.clock, period);
  // Counted before the task starts, so a stop that begins right after this call waits for it.
  app.wg.go("loop " + name, [ctx = app.ctx, busy = app.busyItems, clock = app.clock, ticker, name, fn = std::move(fn)] {
    for (;;) {
      while (!ticker->wake.wait(ctx, std::chrono::hours(24)))
        if (ctx.done()) break;
      if (ctx.done()) break;
      auto release = loops_detail::holdIn(busy, *clock, "background task " + name);
      try {
        fn();
      } catch (...) {
        console::errorf("Background task {} crashed: {}", name, base::currentExceptionText());
      }
      release();
    }
    ticker->stop();
  });
}

void timed(const std::string& name, const std::function<void()>& fn, base::Clock& clock) {
  auto t0 = clock.mono();
  fn();
  auto took = clock.mono() - t0;
  if (took > std::chrono::seconds(1)) console::infof("Start: {} took {}", name, console::duration(took));
}

std::function<void()> hold(App& app, std::string what) {
  return loops_detail::holdIn(app.busyItems, *app.clock, std::move(what));
}

std::function<void()> reportWaits(App& app, base::Duration first) {
  auto [ctx, stop] = base::withCancel(base::background());
  // A group of its own: the listing goes on after the App's tasks were waited for.
  auto task = std::make_shared<base::TaskGroup>();
  task->go("the listing of what a stop waits for", [busy = app.busyItems, clock = app.clock, ctx = ctx, first] {
    base::Duration wait = first;
    while (base::sleepOn(*clock, ctx, wait)) {
      wait = std::chrono::seconds(5);
      auto items = busyNow(*busy);
      if (items.empty()) continue;
      std::string msg = "Still waiting for:";
      auto now = clock->now();
      for (auto& b : items) msg += "\n" + console::row(b.what, console::duration(now - b.since));
      console::infof("{}", msg);
    }
  });
  // Once it returns, no listing is under way or to come.
  return [stop, task] {
    stop();
    task->waitFor(std::chrono::seconds(2));
  };
}

void waitLoops(App& app, base::Duration limit) {
  if (app.wg.waitFor(limit)) return;
  std::vector<std::string> what;
  for (auto& b : busyNow(*app.busyItems)) what.push_back(b.what);
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::filesystem::path dump = std::filesystem::path(app.cfg.dataDir) / "tmp" / (std::string("shutdown-") + stamp + ".txt");
  dumpThreads(dump.string());
  std::string joined;
  for (size_t i = 0; i < what.size(); ++i) joined += (i ? ", " : "") + what[i];
  console::warnf("Stopping without waiting any longer for: {} (what they were doing: {})", joined, dump.string());
}

}  // namespace brindel::server
