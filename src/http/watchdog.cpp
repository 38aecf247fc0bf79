#include "http/watchdog.h"

#include <poll.h>

#include <chrono>
#include <thread>
#include <vector>

#include "http/conn.h"

namespace brindel::http {

Watchdog& Watchdog::get() {
  static Watchdog* w = new Watchdog;  // never destroyed: a server may outlive main's end
  return *w;
}

std::shared_ptr<Watchdog> newWatchdog() { return std::make_shared<Watchdog>(); }

Watchdog::Watchdog() : thread_([st = st_] { loop(st); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lk(st_->mu);
    st_->stopping = true;
  }
  st_->cv.notify_all();
  // Freed on its own thread (its last connection let go there): the thread ends on its own.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

void Watchdog::add(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(st_->mu);
  st_->live[c.get()] = c;
}

void Watchdog::remove(Conn* c) {
  std::lock_guard lk(st_->mu);
  st_->live.erase(c);
}

void Watchdog::loop(const std::shared_ptr<State>& st) {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Conn>> conns, others;
  for (;;) {
    // The connections of the last round are let go here, outside the lock: the last
    // owner of one may be this loop, and ~Conn takes the lock (remove).
    conns.clear();
    others.clear();
    std::unique_lock lk(st->mu);
    if (st->cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return st->stopping; })) return;
    fds.clear();
    for (auto& [p, w] : st->live) {
      auto c = w.lock();
      if (!c) continue;
      if (!c->watchable()) {
        others.push_back(std::move(c));
        continue;
      }
      fds.push_back(pollfd{c->fd(), short(POLLRDHUP), 0});
      conns.push_back(std::move(c));
    }
    if (fds.empty()) continue;
    if (::poll(fds.data(), fds.size(), 0) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) conns[i]->peerClosed();
  }
}

}  // namespace brindel::http
