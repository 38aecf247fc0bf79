// Inside the memo cache: an App's store of values (App::memo) and what it keeps for each key.
// The store's functions are those of server/core/memo.h; installMemo makes the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/readmostly.h"
#include "server/core/memo.h"

namespace brindel::server {

// A computation under way: done fires when it ends, v is set before.
struct KeptCall {
  base::Signal done;
  memo::Any v;
};

namespace memo {

namespace memo_detail {

struct Value {
  Any v;
  base::MonoTime at;
  base::Duration ttl;
  bool stale = false;
};

// The computations of one key under way: a forget sets the shared flag, so that none of
// them stores what it computed from the data before the change.
struct Made {
  std::shared_ptr<std::atomic<bool>> forgot = std::make_shared<std::atomic<bool>>(false);
  int n = 1;
};

}  // namespace memo_detail

// One App's values. mu guards the maps and is never held while computing. Every request
// reads it several times (the home page's models, the worlds), from every loop thread: the
// reads share it without writing a line in common, where a plain mutex put the loops to sleep
// on each other many times a second and woke each on another's CPU.
struct Store : std::enable_shared_from_this<Store> {
  base::ReadMostlyMutex mu;
  std::map<std::string, uint64_t> forgets;  // the counted keys (forgetsOf) and their forgets
  std::map<std::string, memo_detail::Value> values;
  std::map<std::string, std::shared_ptr<memo_detail::Made>> making;
  std::map<std::string, std::shared_ptr<KeptCall>> calls;      // background computations (keptMake)
  std::map<std::string, std::shared_ptr<std::mutex>> locks;    // one caller at a time per key (keptFor)
  std::atomic<int64_t> swept{0};  // the clock's second of the last sweep
};

}  // namespace memo

}  // namespace brindel::server
