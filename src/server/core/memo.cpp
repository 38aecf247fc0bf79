/*
 * Keeps computed values by key in one Store per App, and settles whether a reader gets the stored
 * value, waits for a computation or starts one. Registered computations run with the store's mutex
 * free, then store through madeStore, which checks the flag that forgetKept may have set
 * meanwhile. keptForAny and keptRemakeAny compute on the caller's thread, keptFreshAny on a
 * counted task that concurrent readers share. A registration is made before compute starts and
 * released only after the result is stored.
 */
#include "server/core/memo.h"

#include <map>
#include <shared_mutex>
#include <thread>

#include "base/crash.h"
#include "base/jsonvalue.h"
#include "db/tx.h"
#include "http/events.h"
#include "server/core/app.h"
#include "server/core/detail/memo.h"

namespace brindel::server {

namespace memo {

namespace memo_detail {

Store& of(App& app) { return *app.memo; }

bool hasPrefix(const std::string& key, const std::vector<std::string>& prefixes) {
  for (auto& p : prefixes)
    if (key.starts_with(p)) return true;
  return false;
}

// The stored value when fresh for maxAge (lock held).
Any freshLocked(Store& s, base::Clock& clock, const std::string& k, base::Duration maxAge) {
  auto it = s.values.find(k);
  if (it == s.values.end() || it->second.stale) return nullptr;
  // The reader's maxAge decides, not the ttl stored with the value. An age equal to maxAge is
  // already too old: stored at 10 s and read with 5 s, a value is fresh at 14 s but not at 15 s.
  if (clock.mono() - it->second.at >= maxAge) return nullptr;
  return it->second.v;
}

Any fresh(Store& s, base::Clock& clock, const std::string& k, base::Duration maxAge) {
  std::shared_lock lk(s.mu);
  return freshLocked(s, clock, k, maxAge);
}

constexpr auto kForever = std::chrono::hours(24 * 365);

void publishReport(http::Hub& hub, const std::string& key) { hub.publish("report", base::Json{{"key", key}}); }

// The registration every computation goes through: the shared forgot flag and its release.
std::pair<std::shared_ptr<std::atomic<bool>>, std::function<void()>> keptBusy(const std::shared_ptr<Store>& sp,
                                                                              const std::string& key) {
  Store& s = *sp;
  std::shared_ptr<Made> m;
  {
    std::lock_guard lk(s.mu);
    auto it = s.making.find(key);
    // A flagged registration is replaced, not joined, so a computation that starts after a forget
    // gets a clear flag even while an older one still runs.
    if (it != s.making.end() && it->second->n >= 1 && !it->second->forgot->load()) {
      m = it->second;
      m->n++;
    } else {
      m = std::make_shared<Made>();
      s.making[key] = m;
    }
  }
  // Shared by the copies of the release, so n falls once however many of them are called.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return {m->forgot, [sp, key, m, released] {
            if (released->exchange(true)) return;
            std::lock_guard lk(sp->mu);
            if (--m->n <= 0) {
              auto it = sp->making.find(key);
              // After a forget the key may belong to a newer registration, which must stay.
              if (it != sp->making.end() && it->second == m) sp->making.erase(it);
            }
          }};
}

void storeValue(Store& s, base::Clock& clock, const std::string& key, Any v, base::Duration maxAge) {
  auto now = clock.mono();
  std::lock_guard lk(s.mu);
  s.values[key] = Value{std::move(v), now, maxAge, false};
  int64_t sec = base::unixSeconds(clock.now());
  int64_t last = s.swept.load();
  if (sec >= last + 60 && s.swept.compare_exchange_strong(last, sec)) {
    for (auto it = s.values.begin(); it != s.values.end();) {
      // With a ttl of 60 s the 600 s win over 240 s; with 300 s an entry stays 1200 s. Until then
      // an aged or stale value remains for keptFreshAny to answer.
      auto keep = std::max<base::Duration>(4 * it->second.ttl, std::chrono::seconds(600));
      if (now - it->second.at > keep) it = s.values.erase(it);
      else ++it;
    }
  }
}

// Stores what a computation made, unless a forget came while it ran (then the value is
// stored as stale, or not at all when the forget came first).
void madeStore(Store& s, base::Clock& clock, const std::string& key, Any v, base::Duration maxAge,
               const std::shared_ptr<std::atomic<bool>>& forgot) {
  if (forgot->load()) return;
  storeValue(s, clock, key, v, maxAge);
  // A forget between the first check and the store marked only the entry that storeValue then
  // replaced, so the flag is read again. A forget after this check finds the new value and marks
  // it itself.
  if (forgot->load()) {
    std::lock_guard lk(s.mu);
    auto it = s.values.find(key);
    if (it != s.values.end()) it->second.stale = true;
  }
}

// The key's background computation: the one under way, else a new one on a task of its own.
std::shared_ptr<KeptCall> keptMake(App& app, const std::string& key, base::Duration maxAge, Compute compute) {
  std::shared_ptr<Store> sp = app.memo;
  base::Clock* clock = app.clock;
  {
    // Every request that finds the value aged asks until the computation has stored it.
    std::shared_lock lk(sp->mu);
    if (auto it = sp->calls.find(key); it != sp->calls.end()) return it->second;
  }
  auto call = std::make_shared<KeptCall>();
  {
    std::lock_guard lk(sp->mu);
    // Another caller may have added its call between the two locks.
    auto it = sp->calls.find(key);
    if (it != sp->calls.end()) return it->second;
    sp->calls.emplace(key, call);
  }
  auto [forgot, release] = keptBusy(sp, key);
  // Counted: a stop waits for the computation to let go of what it reads. The computation
  // uses the App: its destruction waits for the lease, and a computation that starts once it
  // has begun does not run (its waiters get no value).
  app.wg.go("the memo computation of " + key, [sp, life = app.life, clock, key, call, maxAge, compute = std::move(compute),
                                                forgot = forgot, release = release] {
    if (AppLease lease(life); lease) {
      try {
        call->v = compute();
        madeStore(*sp, *clock, key, call->v, maxAge, forgot);
      } catch (...) {
        // Waiters get no value; the next reader computes again.
        base::logCrash("The memo computation of \"" + key + "\"");
      }
    }
    {
      // Removed only after the store: sooner, a reader still finding the old value would see no
      // call and start a second computation. The comparison spares a newer call added after a
      // forget.
      std::lock_guard lk(sp->mu);
      auto it = sp->calls.find(key);
      if (it != sp->calls.end() && it->second == call) sp->calls.erase(it);
    }
    release();
    // Fired last, since waiters then read call->v; it is null when compute threw or the lease was
    // refused.
    call->done.fire();
  });
  return call;
}

}  // namespace memo_detail

std::pair<std::shared_ptr<std::atomic<bool>>, std::function<void()>> keptBusy(App& app, const std::string& key) {
  return memo_detail::keptBusy(app.memo, key);
}

void keptMadeStore(App& app, const std::string& key, Any v, base::Duration maxAge,
                   const std::shared_ptr<std::atomic<bool>>& forgot) {
  memo_detail::madeStore(*app.memo, *app.clock, key, std::move(v), maxAge, forgot);
}

size_t storedCount(App& app) {
  auto& s = memo_detail::of(app);
  std::shared_lock lk(s.mu);
  return s.values.size();
}

// Checks no forgot flag and replaces even a stale entry with a fresh one. A value whose making may
// overlap a forget goes through keptBusy and keptMadeStore instead.
void keptStoreAny(App& app, const std::string& key, Any v, base::Duration maxAge) {
  memo_detail::storeValue(memo_detail::of(app), *app.clock, key, std::move(v), maxAge);
}

// Judges by age alone: unlike freshLocked, it also answers an entry marked stale.
Any keptAny(App& app, const std::string& key, base::Duration maxAge) {
  auto& s = memo_detail::of(app);
  std::shared_lock lk(s.mu);
  auto it = s.values.find(key);
  if (it == s.values.end()) return nullptr;
  if (app.clock->mono() - it->second.at >= maxAge) return nullptr;
  return it->second.v;
}

Any keptRemakeAny(App& app, const std::string& key, base::Duration maxAge, const Compute& compute) {
  auto [forgot, release] = memo_detail::keptBusy(app.memo, key);
  Any v;
  try {
    v = compute();
  } catch (...) {
    release();
    throw;
  }
  memo_detail::madeStore(*app.memo, *app.clock, key, v, maxAge, forgot);
  // Released before the store, the registration would be missing for a forget arriving in between,
  // and the outdated value would be stored as fresh.
  release();
  return v;
}

Any keptForAny(App& app, const std::string& key, base::Duration maxAge, const Compute& compute) {
  std::shared_ptr<Store> sp = app.memo;
  if (auto v = memo_detail::fresh(*sp, *app.clock, key, maxAge)) return v;
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard lk(sp->mu);
    auto& slot = sp->locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  std::unique_lock keyLock(*lock);
  // Declared after keyLock, so it is destroyed first and drops the slot while the key is still
  // held. The comparison keeps a slot that a later caller made after forgetKept dropped this one.
  struct Out {
    Store& s;
    const std::string& key;
    std::shared_ptr<std::mutex> lock;
    ~Out() {
      std::lock_guard lk(s.mu);
      auto it = s.locks.find(key);
      if (it != s.locks.end() && it->second == lock) s.locks.erase(it);
    }
  } out{*sp, key, lock};
  // Of three callers arriving together, the first computes and the other two normally find its
  // value here.
  if (auto v = memo_detail::fresh(*sp, *app.clock, key, maxAge)) return v;
  return keptRemakeAny(app, key, maxAge, compute);
}

Any keptFreshAny(App& app, const std::string& key, base::Duration maxAge, const Compute& compute) {
  auto& s = memo_detail::of(app);
  // A copy, so the store is not locked during the waits below.
  std::optional<memo_detail::Value> stored;
  {
    std::shared_lock lk(s.mu);
    auto it = s.values.find(key);
    if (it != s.values.end()) stored = it->second;
  }
  if (!stored) {
    auto call = memo_detail::keptMake(app, key, maxAge, compute);
    call->done.wait(base::background(), memo_detail::kForever);
    return call->v;
  }
  if (stored->stale) {
    auto call = memo_detail::keptMake(app, key, maxAge, compute);
    // A stale value is answered only if the new one takes too long: a key starting with "jobs "
    // waits up to 20 s, one outside slowKept 500 ms. The task below then publishes a report once
    // the computation ends.
    base::Duration wait = memo_detail::hasPrefix(key, slowKept) ? base::Duration(std::chrono::seconds(20))
                                                                : base::Duration(std::chrono::milliseconds(500));
    if (call->done.wait(base::background(), wait)) return call->v;
    // The announcement may come after the App is gone: it holds the hub, not the App.
    std::weak_ptr<http::Hub> hub = app.events;
    app.wg.go("the memo report of " + key, [hub, call, key] {
      call->done.wait(base::background(), memo_detail::kForever);
      if (auto h = hub.lock()) memo_detail::publishReport(*h, key);
    });
    return stored->v;
  }
  // Merely aged, not forgotten: at 70 s with a maxAge of 60 s, the old value is returned at once
  // while the refresh runs.
  if (app.clock->mono() - stored->at >= maxAge) memo_detail::keptMake(app, key, maxAge, compute);
  return stored->v;
}

}  // namespace memo

// Call it once the change can be read, because a computation registered afterwards counts as up to
// date. One exclusive lock covers all the maps, so no registration or store slips in between the
// steps.
void forgetKept(App& app, const std::vector<std::string>& prefixes) {
  auto& s = memo::memo_detail::of(app);
  std::lock_guard lk(s.mu);
  auto matches = [&](const std::string& k) { return memo::memo_detail::hasPrefix(k, prefixes); };
  for (auto& [k, m] : s.making)
    if (matches(k)) m->forgot->store(true);
  for (auto& [k, v] : s.values)
    if (matches(k)) v.stale = true;
  // Dropping calls and locks lets later readers start anew rather than join outdated work; those
  // already waiting hold their own pointers.
  std::erase_if(s.calls, [&](auto& e) { return matches(e.first); });
  std::erase_if(s.locks, [&](auto& e) { return matches(e.first); });
  for (auto& [k, n] : s.forgets)
    if (matches(k)) ++n;
}

uint64_t forgetsOf(App& app, const std::string& key) {
  auto& s = memo::memo_detail::of(app);
  {
    std::shared_lock lk(s.mu);
    if (auto it = s.forgets.find(key); it != s.forgets.end()) return it->second;
  }
  // The first call creates the entry, from which forgetKept starts counting; if another thread
  // created it meanwhile, its count is returned.
  std::lock_guard lk(s.mu);
  return s.forgets[key];
}

}  // namespace brindel::server
