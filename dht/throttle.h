// The per-address packet limit: at most `limit` packets per address in a window of 60
// seconds, over at most `most` addresses (the least recently seen forgotten), so its memory
// is bounded whatever arrives. Has its own lock: any thread may call it.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace dht {

class ClientThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // most below 1 becomes 1; without a clock, the steady clock.
  ClientThrottle(int64_t limit, int64_t most, Clock minute = {});

  // True when a packet from the address may be handled.
  bool checkBlock(const std::string& address);
  // Allows everything from now on and forgets every address.
  void stop();
  size_t tracked() const;

 private:
  struct Host {
    std::string name;
    std::chrono::steady_clock::time_point start;
    int64_t count = 0;
  };
  mutable std::mutex mu_;
  int64_t limit_;
  size_t most_;
  std::list<Host> recent_;  // most recently seen first
  std::unordered_map<std::string, std::list<Host>::iterator> hosts_;
  Clock minute_;
  bool stopped_ = false;
};

}  // namespace dht
