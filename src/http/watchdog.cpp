#include "http/watchdog.h"

#include <poll.h>

#include <chrono>
#include <thread>
#include <vector>

#include "http/conn.h"

namespace brindel::http {

Watchdog& Watchdog::get() {
  static Watchdog* w = new Watchdog;
  return *w;
}

void Watchdog::add(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu_);
  live_[c.get()] = c;
}

void Watchdog::remove(Conn* c) {
  std::lock_guard lk(mu_);
  live_.erase(c);
}

Watchdog::Watchdog() {
  std::thread([this] { loop(); }).detach();
}

void Watchdog::loop() {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Conn>> conns, others;
  for (;;) {
    // The connections of the last round are let go here, outside the lock: the last
    // owner of one may be this loop, and ~Conn takes the lock (remove).
    conns.clear();
    others.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lk(mu_);
    fds.clear();
    for (auto& [p, w] : live_) {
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
