// Three small tools around the database: a cache that keeps one decoded setting until any
// write may have changed it, named locks that serialise work on one title, series or media
// across tasks, and once-markers that record that a one-time repair has been done.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/readmostly.h"
#include "db/db.h"

namespace brindel::db {

// One decoded setting, kept while the settings version counter of its handle stands still. The loader
// belongs to the setting's owner (it reads the key with GetSetting and fills the defaults).
template <class T>
class SettingCache {
 public:
  T get(DB& db, const std::function<T(DB&)>& loader) {
    uint64_t ver = db.settingsVersion();  // read before the load: a write during it is not missed
    {
      std::shared_lock lk(mu_);
      if (ok_ && db_ == db.id() && ver_ == ver) return v_;
    }
    T v = loader(db);  // outside the lock: readers never wait for a load
    std::lock_guard lk(mu_);
    db_ = db.id();
    ver_ = ver;
    v_ = v;
    ok_ = true;
    return v;
  }

 private:
  // Read by requests on every thread: readers write no line in common (a plain mutex put the
  // loop threads to sleep on each other).
  base::ReadMostlyMutex mu_;
  uint64_t db_ = 0;
  uint64_t ver_ = 0;
  T v_{};
  bool ok_ = false;
};

// Values read from the database, one per key, each kept while no write through its handle
// has ended since the read began (DB::writeGeneration). The caller reads the generation
// before it loads and keeps what it loaded under that generation, so a write that ends during
// the load is not missed. Past `max` keys the whole map starts over. Thread-safe.
template <class K, class T, class Hash = std::hash<K>>
class WriteKept {
 public:
  explicit WriteKept(size_t max = 1024) : max_(max) {}
  // What was kept for the key under this generation of the handle, or none.
  std::optional<T> find(const DB& db, uint64_t gen, const K& key) const {
    std::shared_lock lk(mu_);
    if (db_ != db.id() || gen_ != gen) return std::nullopt;
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  // Keeps what a load begun at this generation made; a load older than what is kept is dropped.
  void keep(const DB& db, uint64_t gen, const K& key, T v) {
    std::lock_guard lk(mu_);
    if (db_ != db.id() || gen_ < gen) {
      m_.clear();
      db_ = db.id();
      gen_ = gen;
    } else if (gen_ > gen) {
      return;
    }
    if (m_.size() >= max_ && !m_.contains(key)) m_.clear();
    m_.insert_or_assign(key, std::move(v));
  }

 private:
  size_t max_;
  mutable base::ReadMostlyMutex mu_;  // read by requests on every thread, as SettingCache's
  uint64_t db_ = 0, gen_ = 0;
  std::unordered_map<K, T, Hash> m_;
};

// Named locks: lock(key) waits until no other task holds that key. Not re-entrant.
class KeyLocks {
 public:
  // Unlocks the key once (when called, or at the end of its life if never called).
  class Release {
   public:
    Release() = default;
    Release(Release&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)), lock_(std::move(o.lock_)) { o.owner_ = nullptr; }
    Release& operator=(Release&& o) noexcept {
      if (this != &o) {
        (*this)();
        owner_ = o.owner_;
        key_ = std::move(o.key_);
        lock_ = std::move(o.lock_);
        o.owner_ = nullptr;
      }
      return *this;
    }
    ~Release() { (*this)(); }
    void operator()();

   private:
    friend class KeyLocks;
    struct Entry;
    Release(KeyLocks* o, std::string k, std::shared_ptr<Entry> l) : owner_(o), key_(std::move(k)), lock_(std::move(l)) {}
    KeyLocks* owner_ = nullptr;
    std::string key_;
    std::shared_ptr<Entry> lock_;
  };

  [[nodiscard]] Release lock(std::string key);
  // Keys held or waited for (for tests and diagnostics).
  size_t size() const;

 private:
  friend class Release;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Release::Entry>> m_;
};

struct KeyLocks::Release::Entry {
  std::mutex m;
  int n = 0;  // tasks holding or waiting for the key
};

// Runs the repair unless the setting key already holds value; when the repair succeeds the
// value is stored (a failed store is logged and the repair runs again next time).
void onceFor(DB& db, std::string_view key, std::string_view value, const std::function<bool()>& repair);

}  // namespace brindel::db
