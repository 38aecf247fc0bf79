// The event hub: any part of the server publishes a kind and a value; every open event
// stream gets the encoded event without the publisher ever waiting. And the
// Server-Sent Events answer that streams them.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "http/server.h"

namespace brindel::http {

// One subscriber's queue of encoded events (room for 64; a full queue misses events).
class EventQueue {
 public:
  static constexpr size_t kRoom = 64;
  bool offer(std::shared_ptr<const std::string> ev);
  // The next event, or none when the time passes or wake() was called first.
  std::optional<std::shared_ptr<const std::string>> next(base::MonoTime until);
  void wake();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const std::string>> q_;
  bool woken_ = false;
};

// Every call may come from any thread; publish never blocks on a subscriber.
class Hub {
 public:
  Hub();
  // Encodes {"type": kind, "data": value} once (data left out when null) and offers it
  // to every subscriber.
  void publish(std::string_view kind, const base::Json& value);
  // An event without data.
  void publish(std::string_view kind);
  std::shared_ptr<EventQueue> subscribe();
  void unsubscribe(const std::shared_ptr<EventQueue>& q);
  // Raises done; later calls do nothing.
  void close();
  // Done once closed.
  const base::Context& done() const { return done_; }
  size_t subscribers() const;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<EventQueue>> subs_;
  base::Context done_;
  base::CancelFunc closeFn_;
};

struct EventStreamOptions {
  base::Duration ping = std::chrono::seconds(20);
  base::Duration writeTimeout = std::chrono::seconds(30);
};

// The Server-Sent Events answer: ": ok", then "data: <event>" per event and ": ping" at
// each period, until the client goes, the root context ends or the hub closes. Holds
// its handler thread for the stream's life.
void serveEvents(Hub& hub, const base::Context& root, ResponseWriter& w, Request& r, EventStreamOptions opt = {});

}  // namespace brindel::http
