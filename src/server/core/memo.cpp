#include "server/core/memo.h"

#include <map>
#include <thread>

#include "base/crash.h"
#include "base/json.h"
#include "db/tx.h"
#include "http/events.h"
#include "server/core/app.h"

namespace brindel::server {

const std::vector<std::string> adminKept = {"maintenance", "wanted", "jobs ", "catalog ", "episode titles "};
const std::vector<std::string> slowKept = {"series ",  "upgrades ", "maintenance",    "wanted",
                                           "jobs ",    "catalog ",  "episode titles "};

namespace memo {

namespace {

struct Key {
  Owner db;
  std::string key;
  bool operator<(const Key& o) const { return db != o.db ? db < o.db : key < o.key; }
};

struct Value {
  Any v;
  base::MonoTime at;
  base::Duration ttl;
  bool stale = false;
};

struct Made {
  std::shared_ptr<std::atomic<bool>> forgot = std::make_shared<std::atomic<bool>>(false);
  int n = 1;
};

struct State {
  std::mutex mu;  // guards the maps; never held while computing
  std::map<Key, Value> values;
  std::map<Key, std::shared_ptr<Made>> making;
  std::map<Key, std::shared_ptr<keptCall>> calls;
  std::map<Key, std::shared_ptr<std::mutex>> locks;
  std::atomic<int64_t> swept{0};
  std::atomic<base::Clock*> clock{&base::realClock()};
};

State& S() {
  static State* s = new State;
  return *s;
}

bool hasPrefix(const std::string& key, const std::vector<std::string>& prefixes) {
  for (auto& p : prefixes)
    if (key.starts_with(p)) return true;
  return false;
}

// The stored value when fresh for maxAge.
Any freshLocked(State& s, const Key& k, base::Duration maxAge) {
  auto it = s.values.find(k);
  if (it == s.values.end() || it->second.stale) return nullptr;
  if (s.clock.load()->mono() - it->second.at >= maxAge) return nullptr;
  return it->second.v;
}

Any fresh(const Key& k, base::Duration maxAge) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  return freshLocked(s, k, maxAge);
}

constexpr auto kForever = std::chrono::hours(24 * 365);

void publishReport(http::Hub& hub, const std::string& key) { hub.publish("report", base::Json{{"key", key}}); }

}  // namespace

Owner ownerOf(App& app) { return app.memoOwner; }

void setClockForTest(base::Clock* c) {
  S().clock = c ? c : &base::realClock();
  S().swept = 0;  // sweeps follow the new clock's seconds
}

size_t storedCount() {
  auto& s = S();
  std::lock_guard lk(s.mu);
  return s.values.size();
}

std::pair<std::shared_ptr<std::atomic<bool>>, std::function<void()>> keptBusy(Owner db, const std::string& key) {
  auto& s = S();
  Key k{db, key};
  std::shared_ptr<Made> m;
  {
    std::lock_guard lk(s.mu);
    auto it = s.making.find(k);
    if (it != s.making.end() && it->second->n >= 1 && !it->second->forgot->load()) {
      m = it->second;
      m->n++;
    } else {
      m = std::make_shared<Made>();
      s.making[k] = m;
    }
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  return {m->forgot, [k, m, released] {
            if (released->exchange(true)) return;
            auto& s = S();
            std::lock_guard lk(s.mu);
            if (--m->n <= 0) {
              auto it = s.making.find(k);
              if (it != s.making.end() && it->second == m) s.making.erase(it);
            }
          }};
}

void keptStoreAny(Owner db, const std::string& key, Any v, base::Duration maxAge) {
  auto& s = S();
  auto* clock = s.clock.load();
  auto now = clock->mono();
  std::lock_guard lk(s.mu);
  s.values[Key{db, key}] = Value{std::move(v), now, maxAge, false};
  int64_t sec = base::unixSeconds(clock->now());
  int64_t last = s.swept.load();
  if (sec >= last + 60 && s.swept.compare_exchange_strong(last, sec)) {
    for (auto it = s.values.begin(); it != s.values.end();) {
      auto keep = std::max<base::Duration>(4 * it->second.ttl, std::chrono::seconds(600));
      if (now - it->second.at > keep) it = s.values.erase(it);
      else ++it;
    }
  }
}

void keptMadeStore(Owner db, const std::string& key, Any v, base::Duration maxAge,
                   const std::shared_ptr<std::atomic<bool>>& forgot) {
  if (forgot->load()) return;
  keptStoreAny(db, key, v, maxAge);
  if (forgot->load()) {
    auto& s = S();
    std::lock_guard lk(s.mu);
    auto it = s.values.find(Key{db, key});
    if (it != s.values.end()) it->second.stale = true;
  }
}

Any keptAny(Owner db, const std::string& key, base::Duration maxAge) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.values.find(Key{db, key});
  if (it == s.values.end()) return nullptr;
  if (s.clock.load()->mono() - it->second.at >= maxAge) return nullptr;
  return it->second.v;
}

Any keptRemakeAny(App& app, const std::string& key, base::Duration maxAge, const Compute& compute) {
  Owner db = ownerOf(app);
  auto [forgot, release] = keptBusy(db, key);
  Any v;
  try {
    v = compute();
  } catch (...) {
    release();
    throw;
  }
  keptMadeStore(db, key, v, maxAge, forgot);
  release();
  return v;
}

Any keptForAny(App& app, const std::string& key, base::Duration maxAge, const Compute& compute) {
  Key k{ownerOf(app), key};
  if (auto v = fresh(k, maxAge)) return v;
  auto& s = S();
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard lk(s.mu);
    auto& slot = s.locks[k];
    if (!slot) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  std::unique_lock keyLock(*lock);
  struct Out {
    Key k;
    std::shared_ptr<std::mutex> lock;
    ~Out() {
      auto& s = S();
      std::lock_guard lk(s.mu);
      auto it = s.locks.find(k);
      if (it != s.locks.end() && it->second == lock) s.locks.erase(it);
    }
  } out{k, lock};
  if (auto v = fresh(k, maxAge)) return v;
  return keptRemakeAny(app, key, maxAge, compute);
}

std::shared_ptr<keptCall> keptMake(Owner db, const std::string& key, base::Duration maxAge, Compute compute) {
  auto& s = S();
  Key k{db, key};
  auto call = std::make_shared<keptCall>();
  {
    std::lock_guard lk(s.mu);
    auto it = s.calls.find(k);
    if (it != s.calls.end()) return it->second;
    s.calls.emplace(k, call);
  }
  auto [forgot, release] = keptBusy(db, key);
  std::thread([k, call, maxAge, compute = std::move(compute), forgot = forgot, release = release] {
    try {
      call->v = compute();
      keptMadeStore(k.db, k.key, call->v, maxAge, forgot);
    } catch (...) {
      // Waiters get no value; the next reader computes again.
      base::logCrash("The memo computation of \"" + k.key + "\"");
    }
    {
      auto& s = S();
      std::lock_guard lk(s.mu);
      auto it = s.calls.find(k);
      if (it != s.calls.end() && it->second == call) s.calls.erase(it);
    }
    release();
    call->done.fire();
  }).detach();
  return call;
}

Any keptFreshAny(App& app, const std::string& key, base::Duration maxAge, const Compute& compute) {
  Owner db = ownerOf(app);
  auto& s = S();
  Key k{db, key};
  std::optional<Value> stored;
  {
    std::lock_guard lk(s.mu);
    auto it = s.values.find(k);
    if (it != s.values.end()) stored = it->second;
  }
  if (!stored) {
    auto call = keptMake(db, key, maxAge, compute);
    call->done.wait(base::background(), kForever);
    return call->v;
  }
  if (stored->stale) {
    auto call = keptMake(db, key, maxAge, compute);
    base::Duration wait = hasPrefix(key, slowKept) ? base::Duration(std::chrono::seconds(20))
                                                   : base::Duration(std::chrono::milliseconds(500));
    if (call->done.wait(base::background(), wait)) return call->v;
    // The announcement may come after the App is gone: it holds the hub, not the App.
    std::weak_ptr<http::Hub> hub = app.events;
    std::thread([hub, call, key] {
      call->done.wait(base::background(), kForever);
      if (auto h = hub.lock()) publishReport(*h, key);
    }).detach();
    return stored->v;
  }
  if (s.clock.load()->mono() - stored->at >= maxAge) keptMake(db, key, maxAge, compute);
  return stored->v;
}

}  // namespace memo

void forgetKept(App& app, const std::vector<std::string>& prefixes) {
  memo::Owner db = memo::ownerOf(app);
  auto& s = memo::S();
  std::lock_guard lk(s.mu);
  auto matches = [&](const memo::Key& k) { return k.db == db && memo::hasPrefix(k.key, prefixes); };
  for (auto& [k, m] : s.making)
    if (matches(k)) m->forgot->store(true);
  for (auto& [k, v] : s.values)
    if (matches(k)) v.stale = true;
  std::erase_if(s.calls, [&](auto& e) { return matches(e.first); });
  std::erase_if(s.locks, [&](auto& e) { return matches(e.first); });
}

}  // namespace brindel::server
