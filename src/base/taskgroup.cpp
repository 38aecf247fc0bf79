/*
 * Runs tasks on detached threads and keeps a map of those not yet ended, so that a caller can
 * wait, with a time limit, for the map to empty. go() enters the task through add() before its
 * thread starts, and the thread takes the entry out under the group's mutex once the function has
 * returned or thrown. Work that runs elsewhere uses add() and done() on the same map.
 */
#include "base/taskgroup.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace brindel::base {

namespace {
std::mutex panicMu;
// The group whose task runs on this thread.
thread_local const void* groupOfThisThread = nullptr;
PanicHandler& panicHandler() {
  // Never deleted, so a detached thread that reports while the process exits still finds the
  // object.
  static PanicHandler* h = new PanicHandler;
  return *h;
}
}  // namespace

void setPanicHandler(PanicHandler h) {
  std::lock_guard lk(panicMu);
  panicHandler() = std::move(h);
}

void reportPanic(const std::string& task, const std::string& what) {
  PanicHandler h;
  {
    // Copied under the lock and called outside it, so a handler may itself call setPanicHandler.
    std::lock_guard lk(panicMu);
    h = panicHandler();
  }
  if (h) {
    h(task, what);
    return;
  }
  std::fprintf(stderr, "%s crashed: %s\n", task.c_str(), what.c_str());
}

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void TaskGroup::go(std::string name, std::function<void()> fn) {
  uint64_t id = add(name);
  // The captures are evaluated on the caller's thread, so heldLogOwner() gives the caller's owner
  // and not the new thread's.
  std::thread([im = im_, id, owner = owner_ ? owner_ : heldLogOwner(), name = std::move(name), fn = std::move(fn)] {
    groupOfThisThread = im.get();
    LogOwnerScope scope(owner.get());
    try {
      fn();
    } catch (...) {
      reportPanic(name, currentExceptionText());
    }
    std::lock_guard lk(im->mu);
    im->live.erase(id);
    if (im->live.empty()) im->cv.notify_all();
  }).detach();
}

uint64_t TaskGroup::add(std::string name) {
  std::lock_guard lk(im_->mu);
  uint64_t id = im_->next++;
  im_->live.emplace(id, std::move(name));
  return id;
}

void TaskGroup::done(uint64_t id) {
  std::lock_guard lk(im_->mu);
  im_->live.erase(id);
  if (im_->live.empty()) im_->cv.notify_all();
}

bool TaskGroup::waitFor(Duration d) {
  std::unique_lock lk(im_->mu);
  return im_->cv.wait_for(lk, d, [&] { return im_->live.empty(); });
}

bool TaskGroup::ownThread() const { return groupOfThisThread == im_.get(); }

size_t TaskGroup::count() const {
  std::lock_guard lk(im_->mu);
  return im_->live.size();
}

std::vector<std::string> TaskGroup::names() const {
  std::lock_guard lk(im_->mu);
  std::vector<std::string> out;
  for (auto& [id, n] : im_->live) out.push_back(n);
  return out;
}

}  // namespace brindel::base
