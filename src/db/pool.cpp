#include "db/pool.h"

namespace brindel::db {

Lease::~Lease() {
  if (conn_ && pool_) pool_->giveBack(std::move(conn_), broken_);
}

std::shared_ptr<Pool> Pool::make(PoolConfig cfg) { return std::shared_ptr<Pool>(new Pool(std::move(cfg))); }

Pool::~Pool() { (void)close(); }

Result<std::unique_ptr<Conn>> Pool::dial() {
  auto c = Conn::open(cfg_.uri, cfg_.readWrite, cfg_.timing);
  if (!c) return std::unexpected(c.error());
  for (const auto& s : cfg_.settings) {
    if (auto r = (*c)->execUntimed(s); !r) {
      (void)(*c)->close();
      return std::unexpected(r.error());
    }
  }
  return std::move(*c);
}

Result<std::shared_ptr<Lease>> Pool::acquire() {
  std::unique_lock lk(mu_);
  if (closed_) return std::unexpected(Error(base::ErrorKind::Closed, "sql: database is closed"));
  uint64_t ticket = nextTicket_++;
  auto ready = [&] { return closed_ || (serving_ == ticket && (!idle_.empty() || open_ < cfg_.maxOpen)); };
  if (!ready()) {
    ++waiting_;
    cv_.wait(lk, ready);
    --waiting_;
  }
  if (closed_) {
    // Let the waiters behind us see the close as well.
    if (serving_ == ticket) ++serving_;
    cv_.notify_all();
    return std::unexpected(Error(base::ErrorKind::Closed, "sql: database is closed"));
  }
  ++serving_;
  if (waiting_) cv_.notify_all();  // the next in line may go now
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return std::make_shared<Lease>(shared_from_this(), std::move(c));
  }
  ++open_;
  lk.unlock();
  auto c = dial();
  if (!c) {
    lk.lock();
    --open_;
    cv_.notify_all();
    return std::unexpected(c.error());
  }
  return std::make_shared<Lease>(shared_from_this(), std::move(*c));
}

void Pool::giveBack(std::unique_ptr<Conn> c, bool broken) {
  if (c->inTransaction()) {
    // A transaction left open by its holder is rolled back before anyone else sees it.
    if (!c->execUntimed("ROLLBACK")) broken = true;
  }
  std::unique_lock lk(mu_);
  if (closed_ || broken || static_cast<int>(idle_.size()) >= cfg_.maxIdle) {
    --open_;
    cv_.notify_all();
    lk.unlock();
    (void)c->close();
    return;
  }
  idle_.push_back(std::move(c));
  if (waiting_) cv_.notify_all();
}

Result<void> Pool::ping() {
  auto l = acquire();
  if (!l) return std::unexpected(l.error());
  return {};
}

Result<void> Pool::close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_ && idle_.empty()) return {};
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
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

}  // namespace brindel::db
