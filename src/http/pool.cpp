#include "http/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/taskgroup.h"

namespace brindel::http {

struct HandlerPool::State {
  Options opt;
  mutable std::mutex mu;
  std::condition_variable work;
  std::condition_variable ended;
  std::deque<std::function<void()>> tasks;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
};

namespace {
thread_local const HandlerPool::State* poolOfThisThread = nullptr;

void poolWorker(std::shared_ptr<HandlerPool::State> st) {
  poolOfThisThread = st.get();
  std::unique_lock lk(st->mu);
  for (;;) {
    if (st->tasks.empty()) {
      if (st->stopping) break;
      ++st->idle;
      bool got = st->work.wait_for(lk, st->opt.idleRetire, [&] { return !st->tasks.empty() || st->stopping; });
      --st->idle;
      if (!got && st->threads > st->opt.keepIdle) break;
      continue;
    }
    auto task = std::move(st->tasks.front());
    st->tasks.pop_front();
    lk.unlock();
    try {
      task();
    } catch (...) {
      base::reportPanic("http handler", base::currentExceptionText());
    }
    task = nullptr;
    lk.lock();
  }
  --st->threads;
  st->ended.notify_all();
}
}  // namespace

HandlerPool::HandlerPool() : HandlerPool(Options{}) {}

HandlerPool::HandlerPool(Options o) : st_(std::make_shared<State>()) { st_->opt = o; }

HandlerPool::~HandlerPool() {
  std::unique_lock lk(st_->mu);
  st_->stopping = true;
  st_->work.notify_all();
  // Ended from one of its own tasks: the others finish on their own; the state they
  // share outlives this object.
  if (poolOfThisThread == st_.get()) return;
  st_->ended.wait(lk, [&] { return st_->threads == 0; });
}

void HandlerPool::submit(std::function<void()> task) {
  std::unique_lock lk(st_->mu);
  st_->tasks.push_back(std::move(task));
  // Each idle thread takes one queued task; start another when the queue outgrows them.
  if (st_->idle >= st_->tasks.size()) {
    st_->work.notify_one();
    return;
  }
  if (st_->threads >= st_->opt.maxThreads) return;
  ++st_->threads;
  lk.unlock();
  std::thread(poolWorker, st_).detach();
}

size_t HandlerPool::threads() const {
  std::lock_guard lk(st_->mu);
  return st_->threads;
}

size_t HandlerPool::idle() const {
  std::lock_guard lk(st_->mu);
  return st_->idle;
}

}  // namespace brindel::http
