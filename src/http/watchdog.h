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
  // From a handler's thread, around its request: the connection is watched while its
  // whole request has been read (Conn::watchable).
  void add(const std::shared_ptr<Conn>& c);
  void remove(Conn* c);

 private:
  Watchdog();
  void loop();
  std::mutex mu_;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> live_;
};

}  // namespace brindel::http
