/*
 * Lends database connections to threads and counts what they wrote. acquire takes an idle
 * connection, opens one or queues the caller; the Lease it returns calls giveBack when destroyed,
 * which passes the connection to the oldest waiter, keeps it idle or closes it. open_ counts rooms
 * taken, including those of connections still being opened, and changes only under mu_. When the
 * pool has counts, giveBack feeds WriteCounts before the connection can be taken again.
 */
#include "db/pool.h"

#include "base/queuewait.h"

namespace brindel::db {

namespace {
Error closedError() { return Error(base::ErrorKind::Closed, "sql: database is closed"); }
}  // namespace

void WriteCounts::add(const Written& w) {
  std::lock_guard lk(mu_);
  ++seq_;
  if (w.empty()) return;
  if (w.all) ++all_;
  for (const std::string& k : w.keys) ++n_[k];
  if (w.all || w.rowsLost || !w.rows.empty()) {
    if (log_.size() >= kLogged) {
      // Remembers how far the log has forgotten. After entry 7 is dropped, a mark of 6 gets no
      // answer from rowsSince, while a mark of 7 still does, since it needs only later entries.
      lostUpTo_ = log_.front().seq;
      log_.pop_front();
    }
    log_.push_back({seq_, w.all || w.rowsLost, w.rows});
  }
}

uint64_t WriteCounts::setsOf(std::string_view column) const {
  std::lock_guard lk(mu_);
  auto it = n_.find(std::string(column));
  return all_ + (it == n_.end() ? 0 : it->second);
}

uint64_t WriteCounts::mark() const {
  std::lock_guard lk(mu_);
  return seq_;
}

std::optional<TableRows> WriteCounts::rowsSince(std::string_view table, uint64_t mark) const {
  std::lock_guard lk(mu_);
  if (mark < lostUpTo_) return std::nullopt;
  TableRows out{std::string(table), {}, false};
  // Entries are in rising seq order, so the walk from the newest can stop at the first one not
  // after the mark.
  for (auto it = log_.rbegin(); it != log_.rend() && it->seq > mark; ++it) {
    if (it->lost) return std::nullopt;
    for (const TableRows& t : it->rows)
      if (t.table == table) {
        out.ids.insert(out.ids.end(), t.ids.begin(), t.ids.end());
        out.removed = out.removed || t.removed;
      }
  }
  return out;
}

uint64_t WriteCounts::of(std::initializer_list<std::string_view> names) const {
  std::lock_guard lk(mu_);
  uint64_t sum = all_;
  auto count = [&](const std::string& k) {
    auto it = n_.find(k);
    return it == n_.end() ? uint64_t{0} : it->second;
  };
  for (std::string_view name : names) {
    const size_t dot = name.find('.');
    sum += count(std::string(name));
    // A column also moves when rows come or go, which is counted under the table's name with "*":
    // "works.rating" adds the counts of "works.rating" and "works*".
    if (dot != std::string_view::npos) sum += count(std::string(name.substr(0, dot)) + "*");
  }
  return sum;
}

Lease::~Lease() {
  // pool_ keeps the pool alive through this call, so a pool is not destroyed while a lease on it
  // exists.
  if (conn_ && pool_) pool_->giveBack(std::move(conn_), broken_);
}

std::shared_ptr<Pool> Pool::make(PoolConfig cfg) { return std::shared_ptr<Pool>(new Pool(std::move(cfg))); }

Pool::~Pool() { (void)close(); }

Result<std::unique_ptr<Conn>> Pool::dial() {
  auto c = Conn::open(cfg_.uri, cfg_.readWrite, cfg_.timing);
  if (!c) return std::unexpected(c.error());
  if (cfg_.counts) (*c)->recordWrites();
  for (const auto& s : cfg_.settings) {
    if (auto r = (*c)->execUntimed(s); !r) {
      (void)(*c)->close();
      return std::unexpected(r.error());
    }
  }
  return std::move(*c);
}

Pool::Waiter* Pool::offerRoom() {
  if (waiters_.empty() || open_ >= cfg_.maxOpen) return nullptr;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  // The room is counted before the waiter wakes, so no other caller can take it in between; opened
  // relies on this.
  ++open_;
  w->mayOpen = true;
  return w;
}

// Opens a connection in the room counted for the caller (open_ already holds it).
Result<std::shared_ptr<Lease>> Pool::opened() {
  auto c = dial();
  if (!c) {
    Waiter* next = nullptr;
    {
      std::lock_guard lk(mu_);
      // A failed opening frees its room, which must go to the next waiter: no connection will come
      // back from this attempt to wake it.
      --open_;
      if (!closed_) next = offerRoom();
    }
    if (next) next->ready.release();
    return std::unexpected(c.error());
  }
  return std::make_shared<Lease>(shared_from_this(), std::move(*c));
}

Result<std::shared_ptr<Lease>> Pool::acquire() {
  std::unique_lock lk(mu_);
  if (closed_) return std::unexpected(closedError());
  // Someone waiting already goes first: whatever comes back is theirs.
  if (waiters_.empty()) {
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      lk.unlock();
      return std::make_shared<Lease>(shared_from_this(), std::move(c));
    }
    if (open_ < cfg_.maxOpen) {
      // Counted before the mutex is released: with maxOpen 1, a second caller then sees 1 < 1 fail
      // and waits instead of opening another.
      ++open_;
      lk.unlock();
      return opened();
    }
  }
  // Lives on this thread's stack while the queue holds a bare pointer to it. Whoever releases the
  // semaphore has removed it from the queue first, so the pointer does not outlive this call.
  Waiter me;
  waiters_.push_back(&me);
  lk.unlock();
  {
    base::QueueWait mark;
    me.ready.acquire();
    wakeups_.fetch_add(1, std::memory_order_relaxed);
  }
  if (me.conn) return std::make_shared<Lease>(shared_from_this(), std::move(me.conn));
  if (me.mayOpen) return opened();
  return std::unexpected(closedError());
}

void Pool::giveBack(std::unique_ptr<Conn> c, bool broken) {
  if (c->inTransaction()) {
    // A transaction left open by its holder is rolled back before anyone else sees it.
    if (!c->execUntimed("ROLLBACK")) broken = true;
  }
  // Counted before anyone can take the connection again: whatever it wrote is committed or
  // rolled back by now.
  if (cfg_.counts) cfg_.counts->add(c->writtenSince());
  handBacks_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock lk(mu_);
  if (!closed_ && !broken && !waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    // Handed over without passing through idle_, so a newcomer cannot overtake the waiter; open_
    // stays the same.
    w->conn = std::move(c);
    lk.unlock();
    w->ready.release();
    return;
  }
  if (closed_ || broken || static_cast<int>(idle_.size()) >= cfg_.maxIdle) {
    --open_;
    Waiter* next = closed_ ? nullptr : offerRoom();
    lk.unlock();
    if (next) next->ready.release();
    (void)c->close();
    return;
  }
  idle_.push_back(std::move(c));
}

Result<void> Pool::ping() {
  auto l = acquire();
  if (!l) return std::unexpected(l.error());
  return {};
}

Result<void> Pool::close() {
  std::vector<std::unique_ptr<Conn>> idle;
  std::vector<Waiter*> waiting;
  {
    std::lock_guard lk(mu_);
    if (closed_ && idle_.empty()) return {};
    closed_ = true;
    idle.swap(idle_);
    // Leased connections stay counted until giveBack closes them: with 3 open and 2 idle, 1
    // remains.
    open_ -= static_cast<int>(idle.size());
    // Every waiter wakes to the close.
    waiting.assign(waiters_.begin(), waiters_.end());
    waiters_.clear();
  }
  // Woken with neither a connection nor room to open one, which acquire reports as the closed
  // error.
  for (Waiter* w : waiting) w->ready.release();
  Result<void> first;
  for (auto& c : idle) {
    auto r = c->close();
    if (!r && first) first = r;
  }
  return first;
}

bool Pool::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

int Pool::openCount() const {
  std::lock_guard lk(mu_);
  return open_;
}

uint64_t Pool::wakeups() const { return wakeups_.load(); }

int Pool::waiting() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(waiters_.size());
}

}  // namespace brindel::db
