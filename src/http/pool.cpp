#include "http/pool.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/logowner.h"
#include "base/queuewait.h"
#include "base/taskgroup.h"
#include "platform/metrics.h"

namespace brindel::http {

namespace asio = boost::asio;

namespace {
using Clock = std::chrono::steady_clock;

// How often the monitor looks while handlers run, and how long it goes on looking after
// the last one before it sleeps until the next.
constexpr auto kTick = std::chrono::milliseconds(1);
constexpr int kTicksBeforeSleep = 100;
// An added thread leaves once its loop has not been found held for this many longTasks
// (or idleRetire, if shorter), however busy the loop.
constexpr int kUnneededLooks = 100;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

int64_t cpuNs(clockid_t c) {
  timespec ts{};
  if (clock_gettime(c, &ts) != 0) return 0;
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Whether the thread is running or waiting for a CPU, as opposed to asleep in the kernel
// (on a socket, a lock, the disk).
bool runnable(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  auto f = platform::statFields(std::string_view(buf, size_t(n)));
  return !f.empty() && f[0] == "R";
}

// The thread's time on a CPU and waiting for one, from the scheduler's statistics
// (/proc/self/task/TID/schedstat: run time, then run-queue delay); the rest of the time that
// passed it slept. -1 when the kernel keeps none. A thread waiting on the run queue has its
// wait counted only once it runs again, so the figure is whole for a thread asleep now.
int64_t runOrQueuedNs(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", int(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  long long run = 0, queued = 0;
  if (sscanf(buf, "%lld %lld", &run, &queued) != 2) return -1;
  return run + queued;
}

size_t cpusOfThisProcess() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

struct HandlerPool::State {
  // A loop thread's mark: when the handler it runs began (0 while it runs none).
  struct Slot {
    std::atomic<int64_t> since{0};
    std::atomic<int> queued{0};  // base::QueueWait marks: waiting its turn in a queue
    pid_t tid = 0;
    clockid_t cpu{};
    bool hasCpu = false;
    // The monitor's own: the handler it first saw past longTask, when, and the thread's
    // CPU time and its time on or waiting for a CPU (runOrQueuedNs) then.
    int64_t seenSince = 0;
    int64_t seenAt = 0;
    int64_t cpuAtSeen = 0;
    int64_t busyAtSeen = -1;
  };
  struct Loop {
    asio::io_context ctx;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{ctx.get_executor()};
    std::vector<Slot*> slots;  // of the threads serving it; guarded by State::mu
    // When the monitor last found every thread of the loop held (nowNs): an added thread
    // leaves once the loop has not needed it for idleRetire, even while there is work.
    std::atomic<int64_t> heldAt{0};
  };

  Options opt;
  // The owner of the code that made the pool: its threads log as it (a handler sets its own).
  std::shared_ptr<base::LogOwner> owner;
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> turn{0};
  // The monitor waits for a handler to begin. Against a slot's since, a Dekker pair: a
  // handler marks its slot and then reads the flag, the monitor raises the flag and then
  // reads the slots, so that either it sees the handler or the handler wakes it. Handlers
  // count themselves in no line the other loops' handlers write.
  alignas(64) std::atomic<bool> asleep{false};
  alignas(64) std::atomic<uint64_t> looks{0};  // the monitor's looks at running handlers

  mutable std::mutex mu;
  std::condition_variable cv;  // wakes the monitor; a thread ended
  size_t threads = 0;
  bool monitor = false;
  bool stopping = false;

  // Whether a handler runs on one of the loops; with mu held.
  bool anyRunning() const {
    for (const auto& l : loops)
      for (const Slot* s : l->slots)
        if (s->since.load() != 0) return true;
    return false;
  }
  // Starts a thread on the loop; with mu held.
  void start(const std::shared_ptr<State>& self, Loop* l, bool added);
};

namespace {
using Slot = HandlerPool::State::Slot;
thread_local Slot* slotOfThisThread = nullptr;
thread_local HandlerPool::State* poolOfThisThread = nullptr;

void loopThread(std::shared_ptr<HandlerPool::State> st, HandlerPool::State::Loop* l, bool added) {
  Slot slot;
  slot.tid = ::gettid();
  slot.hasCpu = pthread_getcpuclockid(pthread_self(), &slot.cpu) == 0;
  {
    std::lock_guard lk(st->mu);
    l->slots.push_back(&slot);
  }
  slotOfThisThread = &slot;
  poolOfThisThread = st.get();
  base::LogOwnerScope logAs(st->owner.get());
  base::QueueWait::watch(&slot.queued);
  const int64_t retireNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::min<base::Duration>(st->opt.idleRetire, kUnneededLooks * st->opt.longTask)).count();
  for (;;) {
    try {
      // The loop's first thread serves it to the end; an added one leaves once the loop
      // has had nothing for it for idleRetire.
      if (!added) {
        l->ctx.run();
        break;
      }
      if (l->ctx.run_one_for(st->opt.idleRetire) == 0) break;
      // Under a steady load there is always work for it, but the loop's own thread serves
      // that alone as soon as no handler holds it: threads sharing a loop only wake each
      // other for its completions.
      if (nowNs() - l->heldAt.load(std::memory_order_relaxed) > retireNs) break;
    } catch (...) {
      slot.since = 0;
      base::reportPanic("http handler", base::currentExceptionText());
    }
  }
  slotOfThisThread = nullptr;
  base::QueueWait::watch(nullptr);
  std::lock_guard lk(st->mu);
  std::erase(l->slots, &slot);
  --st->threads;
  st->cv.notify_all();
}

// While handlers run, looks (at most once a millisecond) for loops whose every thread is held by a
// handler past longTask, and gives each such loop one more thread.
void poolMonitor(std::shared_ptr<HandlerPool::State> st) {
  std::unique_lock lk(st->mu);
  int quiet = 0;
  const int64_t tickNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kTick).count();
  const int64_t longNs = std::chrono::duration_cast<std::chrono::nanoseconds>(st->opt.longTask).count();
  int64_t wakeAt = 0;  // the next look's time (nowNs), at least a tick after the last
  while (!st->stopping) {
    if (quiet >= kTicksBeforeSleep) {
      st->asleep = true;
      st->cv.wait(lk, [&] { return st->stopping || st->anyRunning(); });
      st->asleep = false;
      quiet = 0;
      continue;
    }
    st->cv.wait_until(lk, Clock::time_point(std::chrono::nanoseconds(std::max(wakeAt, nowNs() + tickNs))),
                      [&] { return st->stopping; });
    wakeAt = 0;
    if (st->stopping) break;
    if (!st->anyRunning()) {
      ++quiet;
      continue;
    }
    quiet = 0;
    int64_t now = nowNs();
    st->looks.fetch_add(1, std::memory_order_relaxed);
    // No handler that runs now, nor one that begins later, can be past longTask before the
    // oldest running one is: the next look waits for that (short requests one after the
    // other cost a look per longTask, not per tick).
    int64_t oldest = now;
    for (auto& l : st->loops)
      for (Slot* s : l->slots)
        if (int64_t since = s->since.load(std::memory_order_relaxed); since != 0) oldest = std::min(oldest, since);
    wakeAt = oldest + longNs;
    for (auto& l : st->loops) {
      bool held = !l->slots.empty();
      for (Slot* s : l->slots) {
        int64_t since = s->since.load(std::memory_order_relaxed);
        // A handler waiting its turn for a database connection is not helped by another
        // thread, which would only join the queue behind it.
        if (since == 0 || now - since < longNs || s->queued.load(std::memory_order_relaxed) > 0) {
          held = false;
          break;
        }
      }
      // Only a handler that waits on something holds its loop: asleep in the kernel for
      // longTask since the first look, or computing for longTask since then. One that is
      // merely waiting for a CPU (all of them busy) is not helped by another thread, which
      // would only wait too and take CPU time from the loops' own threads; nor is one
      // caught in a short sleep between its waits for a CPU (a page fault, a brief read).
      for (Slot* s : l->slots) {
        if (!held) break;
        int64_t since = s->since.load(std::memory_order_relaxed);
        if (s->seenSince != since) {
          s->seenSince = since;
          s->cpuAtSeen = s->hasCpu ? cpuNs(s->cpu) : 0;
          // The clock is read beside the scheduler's figure, not at the look's start: a
          // monitor held up in between (a busy machine) would count the thread's time
          // on a CPU meanwhile as sleep.
          s->busyAtSeen = runOrQueuedNs(s->tid);
          s->seenAt = nowNs();
        }
        bool asleep = !runnable(s->tid);
        // The handler may have ended between the two looks, its thread now asleep on the
        // loop's own lock: that is no blocked handler.
        if (s->since.load(std::memory_order_relaxed) != since) {
          held = false;
          break;
        }
        if (asleep) {
          // Without the scheduler's figures, being asleep at a look is all there is to go by.
          if (s->busyAtSeen < 0) continue;
          int64_t busy = runOrQueuedNs(s->tid);
          if (busy >= 0 && (nowNs() - s->seenAt) - (busy - s->busyAtSeen) < longNs) held = false;
          continue;
        }
        if (!s->hasCpu || cpuNs(s->cpu) - s->cpuAtSeen < longNs) held = false;
      }
      if (!held) continue;
      l->heldAt.store(now, std::memory_order_relaxed);
      if (st->threads < st->opt.maxThreads + st->loops.size()) st->start(st, l.get(), true);
    }
  }
  st->monitor = false;
  st->cv.notify_all();
}
}  // namespace

void HandlerPool::State::start(const std::shared_ptr<State>& self, Loop* l, bool added) {
  ++threads;
  std::thread(loopThread, self, l, added).detach();
}

HandlerPool::HandlerPool() : HandlerPool(Options{}) {}

HandlerPool::HandlerPool(Options o) : st_(std::make_shared<State>()) {
  if (o.loops == 0) o.loops = cpusOfThisProcess();
  st_->opt = o;
  st_->owner = base::heldLogOwner();
  for (size_t i = 0; i < o.loops; ++i) st_->loops.push_back(std::make_unique<State::Loop>());
  std::lock_guard lk(st_->mu);
  for (auto& l : st_->loops) st_->start(st_, l.get(), false);
  st_->monitor = true;
  std::thread(poolMonitor, st_).detach();
}

HandlerPool::~HandlerPool() {
  std::unique_lock lk(st_->mu);
  st_->stopping = true;
  for (auto& l : st_->loops) l->guard.reset();
  st_->cv.notify_all();
  // Ended from one of its own threads: the others end on their own, and the state they
  // share outlives this object.
  if (poolOfThisThread == st_.get()) return;
  st_->cv.wait(lk, [&] { return st_->threads == 0 && !st_->monitor; });
}

asio::io_context& HandlerPool::next() {
  return st_->loops[st_->turn.fetch_add(1, std::memory_order_relaxed) % st_->loops.size()]->ctx;
}

HandlerPool::Busy::Busy() : slot_(slotOfThisThread) {
  if (!slot_) return;
  auto* slot = static_cast<Slot*>(slot_);
  auto* st = poolOfThisThread;
  slot->since.store(nowNs());
  if (st->asleep.load()) {
    {
      std::lock_guard lk(st->mu);
      st->cv.notify_all();
    }
    // Marked again: a thread waiting here for the monitor's lock is not blocked in its
    // handler.
    slot->since.store(nowNs(), std::memory_order_relaxed);
  }
}

HandlerPool::Busy::~Busy() {
  if (!slot_) return;
  static_cast<Slot*>(slot_)->since.store(0, std::memory_order_relaxed);
}

bool HandlerPool::ownThread() const { return poolOfThisThread == st_.get(); }

size_t HandlerPool::loops() const { return st_->loops.size(); }

uint64_t HandlerPool::monitorLooks() const { return st_->looks.load(std::memory_order_relaxed); }

size_t HandlerPool::threads() const {
  std::lock_guard lk(st_->mu);
  return st_->threads;
}

}  // namespace brindel::http
