// Notices clients that close their side while their handler runs (the handler may be
// waiting on its context rather than writing). One thread for the process looks at the
// connections of running handlers a few times a second, without reading from them.
// Internal to src/http.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

namespace brindel::http {

class Conn;

class Watchdog {
 public:
  // The process's one watchdog, started on first use and never stopped.
  static Watchdog& get();
  // Once per connection, at its first request, and at its end: a connection is looked at
  // only while a handler runs with its whole request read (Conn::watchable), so that a
  // request itself takes no lock here.
  void add(const std::shared_ptr<Conn>& c);
  void remove(Conn* c);

 private:
  Watchdog();
  void loop();
  std::mutex mu_;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> live_;
};

}  // namespace brindel::http
