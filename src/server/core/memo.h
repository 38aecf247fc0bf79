// The memo cache: values computed from the database, kept in memory under a text key
// for a maximum age. keptFor answers a fresh value (computing it, one caller at a time
// per key); keptFresh answers what is stored at once and refreshes it in the background.
// forgetKept marks every key under a prefix out of date after a change.
//
// Each App has its own store (App::memo, made by installMemo); ages are measured on the App's
// clock. Every function may be called from any thread; computations run without the store's
// lock held, on the caller's thread or on a task of their own that holds the store (not the
// App) by shared ownership. See docs/memo.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/readmostly.h"
#include "base/threadcopy.h"

namespace brindel::server {

class App;

// Families forgotten after an administrator's change, and the families whose computation is slow.
inline const std::vector<std::string> adminKept = {"maintenance", "wanted", "jobs ", "catalog ", "episode titles "};
inline const std::vector<std::string> slowKept = {"series ", "upgrades ", "maintenance", "wanted",
                                                  "jobs ",   "catalog ",  "episode titles "};

namespace memo {

using Any = std::shared_ptr<const void>;
using Compute = std::function<Any()>;

Any keptForAny(App& app, const std::string& key, base::Duration maxAge, const Compute& compute);
Any keptFreshAny(App& app, const std::string& key, base::Duration maxAge, const Compute& compute);
Any keptRemakeAny(App& app, const std::string& key, base::Duration maxAge, const Compute& compute);
void keptStoreAny(App& app, const std::string& key, Any v, base::Duration maxAge);
Any keptAny(App& app, const std::string& key, base::Duration maxAge);

// The number of stored entries, fresh or not.
size_t storedCount(App& app);

// The registration of a computation of the key made outside keptFor (for values computed in a
// batch): `forgot` is set by a forget of the key that comes while it runs; the release (safe
// to call more than once) ends the registration.
std::pair<std::shared_ptr<std::atomic<bool>>, std::function<void()>> keptBusy(App& app, const std::string& key);
// Stores what a registered computation made, unless a forget came while it ran (then it is
// not stored, or stored as stale).
void keptMadeStore(App& app, const std::string& key, Any v, base::Duration maxAge,
                   const std::shared_ptr<std::atomic<bool>>& forgot);

template <class T>
Compute erase(std::function<T()> f) {
  return [f = std::move(f)]() -> Any { return std::make_shared<const T>(f()); };
}
template <class T>
std::shared_ptr<const T> cast(const Any& a) {
  if (!a) return std::make_shared<const T>();
  return std::static_pointer_cast<const T>(a);
}

}  // namespace memo

// Fresh-or-recompute. Values are shared: never change what you get.
template <class T>
std::shared_ptr<const T> keptFor(App& app, const std::string& key, base::Duration maxAge, std::function<T()> compute) {
  return memo::cast<T>(memo::keptForAny(app, key, maxAge, memo::erase<T>(std::move(compute))));
}
// Serve-stored-and-refresh.
template <class T>
std::shared_ptr<const T> keptFresh(App& app, const std::string& key, base::Duration maxAge, std::function<T()> compute) {
  return memo::cast<T>(memo::keptFreshAny(app, key, maxAge, memo::erase<T>(std::move(compute))));
}
// Computes now, stores and answers, whatever is stored.
template <class T>
std::shared_ptr<const T> keptRemake(App& app, const std::string& key, base::Duration maxAge, std::function<T()> compute) {
  return memo::cast<T>(memo::keptRemakeAny(app, key, maxAge, memo::erase<T>(std::move(compute))));
}
template <class T>
void keptStore(App& app, const std::string& key, T v, base::Duration maxAge) {
  memo::keptStoreAny(app, key, std::make_shared<const T>(std::move(v)), maxAge);
}
// A stored value younger than maxAge, or none; never computes or waits.
template <class T>
std::shared_ptr<const T> kept(App& app, const std::string& key, base::Duration maxAge) {
  auto a = memo::keptAny(app, key, maxAge);
  if (!a) return nullptr;
  return std::static_pointer_cast<const T>(a);
}
// Forgets this application's keys that begin with any of the prefixes.
void forgetKept(App& app, const std::vector<std::string>& prefixes);
// How many forgets have matched the key (named it or a prefix of it), counted from the first
// call for that key: a value kept beside the memo (not in it) tells by the count whether
// anything dropped the key since it last looked.
uint64_t forgetsOf(App& app, const std::string& key);

// Makes the App's store (New calls it; a test that builds an App by hand calls it too).
void installMemo(App& app);

// A small bounded map for caches: when a store passes the bound, the whole map starts over.
// Safe from any thread: reads share the map's lock, stores and clears take it alone.
template <class K, class V, class Hash = std::hash<K>>
class Capped {
 public:
  explicit Capped(size_t max) : max_(max) {}
  void store(const K& k, V v) {
    std::unique_lock lk(mu_);
    if (++n_ > max_) {
      m_.clear();
      n_ = 1;
    }
    m_[k] = std::move(v);
  }
  std::optional<V> load(const K& k) const {
    std::shared_lock lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  // As load, for a map of shared pointers to what holds memory only: the calling thread's
  // own copy of the value (base::threadCopy), whose copies write no count other threads write.
  std::optional<V> loadThreadCopy(const K& k) const {
    std::shared_lock lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return base::threadCopy(it->second);
  }
  void remove(const K& k) {
    std::unique_lock lk(mu_);
    m_.erase(k);
  }
  void clear() {
    std::unique_lock lk(mu_);
    m_.clear();
    n_ = 0;
  }
  // Deletes the entries whose key the predicate accepts.
  template <class F>
  void deleteIf(F pred) {
    std::lock_guard lk(mu_);
    std::erase_if(m_, [&](const auto& kv) { return pred(kv.first); });
  }
  size_t size() const {
    std::shared_lock lk(mu_);
    return m_.size();
  }

 private:
  // Read by requests on every thread, written when an entry is made or forgotten.
  mutable base::ReadMostlyMutex mu_;
  std::unordered_map<K, V, Hash> m_;
  size_t n_ = 0;
  const size_t max_;
};

}  // namespace brindel::server
