/*
 * Hands out per-key locks whose map entries live only while somebody holds or waits for the key,
 * and runs a repair guarded by a stored marker value.
 */
#include "db/cache.h"

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/tx.h"

namespace brindel::db {

KeyLocks::Release KeyLocks::lock(std::string key) {
  std::shared_ptr<Release::Entry> e;
  {
    std::lock_guard lk(mu_);
    auto& slot = m_[key];
    if (!slot) slot = std::make_shared<Release::Entry>();
    ++slot->n;
    e = slot;
  }
  e->m.lock();  // may wait, under no lock of the map
  return Release(this, std::move(key), std::move(e));
}

void KeyLocks::Release::operator()() {
  if (!owner_) return;
  KeyLocks* o = owner_;
  owner_ = nullptr;
  lock_->m.unlock();
  std::lock_guard lk(o->mu_);
  // The count drops under the map's mutex, where lock() raises it, so an entry with a waiter is
  // not erased and replaced by a second mutex for the same key.
  if (--lock_->n == 0) o->m_.erase(key_);
  lock_.reset();
}

size_t KeyLocks::size() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

void onceFor(DB& db, std::string_view key, std::string_view value, const std::function<bool()>& repair) {
  std::string have;
  if (getSetting(db, key, have) && have == value) return;
  if (!repair()) return;
  bestEffort(setSetting(db, key, std::string(value)));
}

}  // namespace brindel::db
