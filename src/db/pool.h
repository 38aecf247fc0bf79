// A small pool of connections to one database file: at most maxOpen open at once, up to
// maxIdle kept between uses, each new connection given the pool's settings in order.
//
// Waiters are served in arrival order, each on a semaphore of its own: a connection handed
// back goes straight to the oldest waiter (or, when it had to be closed, the room to open
// one), which alone is woken, after the pool's mutex is let go, so that it never wakes only
// to wait for that mutex. The mutex is held only for these few fields, never while a
// connection is opened or closed, nor while a waiter is woken. A waiting thread carries a
// base::QueueWait mark, so that a thread pool that grows for blocked threads does not grow
// for it (more threads would only wait here too). docs/write-turn.md has the rules.
#pragma once

#include <atomic>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"

namespace brindel::db {

// The writes through one writer pool, counted by table and column (the keys of db::Written)
// as its connections come back (Pool::giveBack): a count moves once what the write did,
// committed or rolled back, is what readers see. Thread-safe.
class WriteCounts {
 public:
  void add(const Written& w);
  // The sum of the counts of the names, each a table ("works": any write to it) or a table and
  // a column ("works.rating": rows added or removed, or that column set), and of the writes
  // that may have changed anything: it moves whenever one of them may have changed.
  uint64_t of(std::initializer_list<std::string_view> names) const;
  // The count of one column's sets ("works.id") and of the writes that may have changed anything.
  uint64_t setsOf(std::string_view column) const;
  // The count of connections handed back so far: what rowsSince takes.
  uint64_t mark() const;
  // The rowids of the table written (Written::rows) by the connections handed back after the
  // mark, in no order and perhaps repeated, and whether one was deleted; none when they are not
  // all known (more than Written::kMaxRows in one hand-back, a write to anything, or a log grown
  // past its bound).
  std::optional<TableRows> rowsSince(std::string_view table, uint64_t mark) const;

 private:
  struct Logged {
    uint64_t seq;
    bool lost;
    std::vector<TableRows> rows;
  };
  static constexpr size_t kLogged = 1024;
  mutable std::mutex mu_;
  uint64_t all_ = 0, seq_ = 0, lostUpTo_ = 0;
  std::unordered_map<std::string, uint64_t> n_;
  std::deque<Logged> log_;  // oldest first; the hand-backs that wrote rows
};

struct PoolConfig {
  std::string uri;                    // "file:" and the path
  int maxOpen = 1;
  int maxIdle = 1;
  bool readWrite = true;
  std::shared_ptr<const StatementTiming> timing;  // the handle's statement timing; none: untimed
  std::vector<std::string> settings;  // statements run on every new connection, in order
  // Where the connections' writes are counted (each records them from its opening); none:
  // not counted.
  std::shared_ptr<WriteCounts> counts;
};

class Pool;

// A connection taken from a pool; handed back when the lease ends.
class Lease : public ConnHolder {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~Lease() override;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Conn& conn() override { return *conn_; }
  // The connection is not fit for reuse (it is closed when handed back).
  void discard() { broken_ = true; }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  bool broken_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> make(PoolConfig cfg);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Takes a connection, opening one when none is idle and there is room, else waiting for
  // one to come back. Fails once the pool is closed.
  Result<std::shared_ptr<Lease>> acquire();
  // Makes a connection (with its settings) and hands it back.
  Result<void> ping();
  // Refuses further use and closes the idle connections; connections in use are closed as
  // they come back. The first close error.
  Result<void> close();
  bool closed() const;
  const PoolConfig& config() const { return cfg_; }
  int openCount() const;
  // How many times a waiter woke from its wait (spurious wake-ups included): with one wake
  // per hand-off it stays at the number of acquires that had to wait.
  uint64_t wakeups() const;
  // The callers waiting now.
  int waiting() const;
  // How many times a connection has come back to the pool. On the writer's pool it moves
  // after every write has ended (a statement, a transaction's commit or rollback).
  uint64_t handBacks() const { return handBacks_.load(std::memory_order_acquire); }

 private:
  friend class Lease;
  // One caller waiting in acquire: what it was handed (a connection, the room to open one,
  // or the close), set under the mutex, and its own semaphore, released once the mutex is
  // let go (its fields are the waiter's from then on).
  struct Waiter {
    std::binary_semaphore ready{0};
    std::unique_ptr<Conn> conn;
    bool mayOpen = false;
  };
  explicit Pool(PoolConfig cfg) : cfg_(std::move(cfg)) {}
  void giveBack(std::unique_ptr<Conn> c, bool broken);
  Result<std::unique_ptr<Conn>> dial();
  Result<std::shared_ptr<Lease>> opened();
  // With mu_ held: hands the room to open a connection to the oldest waiter, if any, and
  // gives the waiter to wake once mu_ is let go.
  Waiter* offerRoom();

  PoolConfig cfg_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::deque<Waiter*> waiters_;  // oldest first
  int open_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> wakeups_{0};
  std::atomic<uint64_t> handBacks_{0};
};

}  // namespace brindel::db
