// A small pool of connections to one database file: at most maxOpen open at once, up to
// maxIdle kept between uses, each new connection given the pool's settings in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <thread>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/sqlite.h"

namespace brindel::db {

struct PoolConfig {
  std::string uri;                    // "file:" and the path
  int maxOpen = 1;
  int maxIdle = 1;
  bool readWrite = true;
  std::shared_ptr<const StatementTiming> timing;  // the handle's statement timing; none: untimed
  std::vector<std::string> settings;  // statements run on every new connection, in order
};

class Pool;

// A lock for the pool's few fields: held for a handful of instructions by up to eight
// readers at once, where a sleeping mutex would send each of them through the kernel.
class SpinMutex {
 public:
  void lock() {
    for (int spins = 0;;) {
      if (!flag_.exchange(true, std::memory_order_acquire)) return;
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins < 100) pause();
        else std::this_thread::yield();
      }
    }
  }
  bool try_lock() { return !flag_.load(std::memory_order_relaxed) && !flag_.exchange(true, std::memory_order_acquire); }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<bool> flag_{false};
};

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

 private:
  friend class Lease;
  explicit Pool(PoolConfig cfg) : cfg_(std::move(cfg)) {}
  void giveBack(std::unique_ptr<Conn> c, bool broken);
  Result<std::unique_ptr<Conn>> dial();

  PoolConfig cfg_;
  mutable SpinMutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
  uint64_t nextTicket_ = 0, serving_ = 0;  // waiters served in arrival order
  int waiting_ = 0;
};

}  // namespace brindel::db
