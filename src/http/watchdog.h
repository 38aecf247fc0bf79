// Notices clients that close their side while their handler runs (the handler may be
// waiting on its context rather than writing). One thread per watchdog looks at the
// connections of running handlers a few times a second, without reading from them. A
// server hands its connections to the watchdog of its options (the runtime's of the program
// that made it), else to the process's own, started on first use and never stopped.
// Internal to src/http.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace brindel::http {

class Conn;

class Watchdog {
 public:
  // Starts the watchdog's thread; the destructor stops it and waits for it.
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The process's watchdog, for servers made without one.
  static Watchdog& get();
  // Once per connection, at its first request, and at its end: a connection is looked at
  // only while a handler runs with its whole request read (Conn::watchable), so that a
  // request itself takes no lock here.
  void add(const std::shared_ptr<Conn>& c);
  void remove(Conn* c);

 private:
  // Shared with the thread: a connection let go on it may free the watchdog there.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    std::unordered_map<Conn*, std::weak_ptr<Conn>> live;
  };
  static void loop(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace brindel::http
