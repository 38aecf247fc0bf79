// The engine's one-file key-value store (the session's resume file): buckets that nest, each
// holding keys and values of raw bytes, kept in one SQLite file. Write transactions commit
// atomically (a process killed in the middle leaves the last committed state); read
// transactions run beside them. Every value carries a checksum, so that a damaged file gives
// an error where it is read instead of wrong bytes.
//
// The file is held by one opener at a time: openKvDB takes an exclusive lock on it (flock, so a
// second opener in the same process is refused too) and waits for it at most the lock
// time-out.
//
// Threads: a KvDB may be used from any thread; write transactions are serialised (one writer
// connection), read transactions each take a connection of their own. A KvTx and its Buckets
// belong to the function they were handed to and must not escape it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/error.h"

struct sqlite3;

namespace kelvo::detail {

struct KvOptions {
  // Mode of a file made new (the umask applies), and of its companion files.
  uint32_t mode = 0640;
  // How long openKvDB waits for another opener to let go of the file.
  std::chrono::nanoseconds lockTimeout = std::chrono::seconds(1);
};

class KvConn;
class KvTx;

// A bucket within a transaction. Keys and values are bytes (std::string as a byte string).
class KvBucket {
 public:
  // The value under key; none when absent.
  Result<std::optional<std::string>> get(std::string_view key) const;
  Result<void> put(std::string_view key, std::string_view value);
  // Deleting an absent key succeeds.
  Result<void> remove(std::string_view key);

  // The nested bucket of that name; none when absent.
  Result<std::optional<KvBucket>> bucket(std::string_view name) const;
  Result<KvBucket> createBucketIfNotExists(std::string_view name);
  // Deletes the nested bucket with everything in it; none there is no error.
  Result<void> deleteBucket(std::string_view name);
  // The names of the nested buckets in byte order.
  Result<std::vector<std::string>> bucketNames() const;
  // The keys of the values in byte order.
  Result<std::vector<std::string>> keys() const;
  // Every key and value in byte order of the keys, in one pass.
  Result<std::vector<std::pair<std::string, std::string>>> items() const;

 private:
  friend class KvTx;
  KvBucket(KvTx* tx, int64_t id) : tx_(tx), id_(id) {}
  KvTx* tx_;
  int64_t id_;
};

class KvTx {
 public:
  bool writable() const { return writable_; }
  // Top-level buckets, as KvBucket's.
  Result<std::optional<KvBucket>> bucket(std::string_view name) const { return root().bucket(name); }
  Result<KvBucket> createBucketIfNotExists(std::string_view name) { return root().createBucketIfNotExists(name); }
  Result<void> deleteBucket(std::string_view name) { return root().deleteBucket(name); }

 private:
  friend class KvDB;
  friend class KvBucket;
  KvTx(KvConn& c, bool writable) : conn_(c), writable_(writable) {}
  KvBucket root() const { return KvBucket(const_cast<KvTx*>(this), 0); }
  KvConn& conn_;
  bool writable_;
};

class KvDB {
 public:
  ~KvDB();
  KvDB(const KvDB&) = delete;
  KvDB& operator=(const KvDB&) = delete;

  // One write transaction: committed when fn succeeds, rolled back when it fails (its error
  // is returned) or throws (rethrown after the rollback).
  Result<void> update(const std::function<Result<void>(KvTx&)>& fn);
  // One read transaction.
  Result<void> view(const std::function<Result<void>(KvTx&)>& fn);

  // SQLite's own check of the whole file: "ok" when sound.
  Result<std::string> integrityCheck();
  // Closes the connections and lets go of the lock. Later transactions fail with
  // "database not open".
  Result<void> close();
  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<KvDB>> openKvDB(const std::string&, const KvOptions&);
  KvDB() = default;
  std::unique_ptr<KvConn> takeReader();
  void giveBack(std::unique_ptr<KvConn> c);

  std::string path_;
  int lockFd_ = -1;
  std::mutex writeMu_;             // one write transaction at a time
  std::unique_ptr<KvConn> writer_;   // under writeMu_
  std::mutex readMu_;
  std::vector<std::unique_ptr<KvConn>> readers_;  // idle read connections, under readMu_
  bool closed_ = false;            // under both locks
};
using KvDBPtr = std::shared_ptr<KvDB>;

// Opens (or makes) the store at path. Errors: Errc::Timeout when the lock was not had in time,
// the system's and SQLite's errors otherwise.
Result<KvDBPtr> openKvDB(const std::string& path, const KvOptions& options = {});

}  // namespace kelvo::detail
