// The background work of serving a file played as it is: the next segment made while one is
// sent, and the first pieces made at admission. A few workers (counted tasks of the App,
// started with the first piece of work) run it under the App's root context; a key (the
// playback and track of a next segment) is queued or running at most once, and work beyond
// the queue's room is dropped: its pieces are then made when a player asks for them.
//
// Threads: post may be called from any task; the workers end when the root context ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/taskgroup.h"

namespace brindel::server {

class SideTasks {
 public:
  static constexpr size_t kWorkers = 4;
  static constexpr size_t kQueued = 64;

  SideTasks(base::TaskGroup& wg, base::Context root) : wg_(wg), root_(std::move(root)) {}

  // Queues fn under the key; false (and nothing queued) when the key is queued or running
  // or the queue is full.
  bool post(std::string key, std::function<void()> fn);
  // The keys queued or running.
  size_t pending() const;
  // How many tasks were accepted since the start.
  size_t posted() const;

 private:
  struct Item {
    std::string key;
    std::function<void()> fn;
  };
  struct Shared {
    base::Chan<Item> q{kQueued};
    mutable std::mutex mu;
    std::set<std::string> keys;
    size_t posted = 0;
  };
  void startWorkers();

  base::TaskGroup& wg_;
  base::Context root_;
  std::once_flag started_;
  std::shared_ptr<Shared> sh_ = std::make_shared<Shared>();
};

}  // namespace brindel::server
