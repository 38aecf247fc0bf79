/*
 * Keeps nested buckets of key-value pairs in one SQLite file. openKvDB() takes a file lock, opens
 * the writing connection and makes the tables. update() runs its callback on that one connection
 * under writeMu_, while view() borrows a reading connection from a pool guarded by readMu_; both
 * go through inTransaction(), which commits on success and rolls back on an error or exception. A
 * KvBucket is a transaction and a bucket id, and its methods use cached statements of the
 * transaction's connection, so it must not be used after the callback returns.
 */
#include "kelvo/kvdb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include <sqlite3.h>
#include <zlib.h>

namespace kelvo::detail {


namespace {

// The layout: buckets by parent (0 for the top level) and name; values by bucket and key,
// each with the CRC-32 of its key and value.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS bucket(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name BLOB NOT NULL,"
    " UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS kv(bucket INTEGER NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
    " sum INTEGER NOT NULL, PRIMARY KEY(bucket, key)) WITHOUT ROWID;";

constexpr const char* kGet = "SELECT value, sum FROM kv WHERE bucket = ?1 AND key = ?2";
constexpr const char* kPut =
    "INSERT INTO kv(bucket, key, value, sum) VALUES(?1, ?2, ?3, ?4)"
    " ON CONFLICT(bucket, key) DO UPDATE SET value = excluded.value, sum = excluded.sum";
constexpr const char* kRemove = "DELETE FROM kv WHERE bucket = ?1 AND key = ?2";
constexpr const char* kFindBucket = "SELECT id FROM bucket WHERE parent = ?1 AND name = ?2";
constexpr const char* kAddBucket = "INSERT INTO bucket(parent, name) VALUES(?1, ?2)";
// sub starts at the given bucket and gathers its descendants through their parent ids. A bucket 5
// holding 8, which holds 9, gives 5, 8 and 9, and the values of all three go.
constexpr const char* kDropValues =
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT b.id FROM bucket b JOIN sub ON b.parent = sub.id)"
    " DELETE FROM kv WHERE bucket IN sub";
constexpr const char* kDropBuckets =
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT b.id FROM bucket b JOIN sub ON b.parent = sub.id)"
    " DELETE FROM bucket WHERE id IN sub";
constexpr const char* kBucketNames = "SELECT name FROM bucket WHERE parent = ?1 ORDER BY name";
constexpr const char* kKeys = "SELECT key FROM kv WHERE bucket = ?1 ORDER BY key";
constexpr const char* kItems = "SELECT key, value, sum FROM kv WHERE bucket = ?1 ORDER BY key";

// The sum runs over the key and then the value, so a value that turns up under another key is
// noticed too. The 32-bit result is never negative in the 64-bit column.
int64_t checksum(std::string_view key, std::string_view value) {
  uLong c = crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size()));
  c = crc32(c, reinterpret_cast<const Bytef*>(value.data()), static_cast<uInt>(value.size()));
  return static_cast<int64_t>(c);
}

Error sqliteError(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // Extended codes hold the primary code in their low byte: 267 & 0xff is 11, SQLITE_CORRUPT, so
  // the variants of corruption map to Errc::Corrupt as well.
  int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return wrapError(msg, Error(Errc::Corrupt));
  return errorf("{} (sqlite {})", msg, rc);
}

std::string columnBytes(sqlite3_stmt* st, int i) {
  // SQLite gives a null pointer for an empty blob. The bytes are copied because its pointer ends
  // with the next step or reset.
  auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
  int n = sqlite3_column_bytes(st, i);
  return p ? std::string(p, size_t(n)) : std::string();
}

}  // namespace

// One SQLite connection with its prepared statements. Used by one transaction at a time.
class KvConn {
 public:
  ~KvConn() {
    // Statements are finalized first: sqlite3_close_v2 would keep the connection alive as long as
    // one remained.
    for (auto& [_, st] : stmts_) sqlite3_finalize(st);
    if (db_) sqlite3_close_v2(db_);
  }

  static Result<std::unique_ptr<KvConn>> open(const std::string& path) {
    auto c = std::unique_ptr<KvConn>(new KvConn);
    // Without SQLITE_OPEN_CREATE the file must already exist; openKvDB() makes it. NOMUTEX leaves
    // out SQLite's own locking, so a connection must stay with one thread at a time.
    int rc = sqlite3_open_v2(path.c_str(), &c->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return fail(sqliteError(c->db_, rc));
    sqlite3_extended_result_codes(c->db_, 1);
    sqlite3_busy_timeout(c->db_, 5000);
    // The write-ahead log lets read transactions run beside the writer; a commit is
    // durable once it is in the log, which a killed process cannot undo.
    if (auto r = c->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"); !r) return fail(r.error());
    return c;
  }

  Result<void> exec(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (err) sqlite3_free(err);
    if (rc != SQLITE_OK) return fail(sqliteError(db_, rc));
    return {};
  }

  // The cached statement of a constant text, reset and ready for binding.
  Result<sqlite3_stmt*> stmt(const char* sql) {
    // The cache is keyed by the pointer, not the characters, so sql must be a constant that
    // outlives the connection. Callers passing the same constant share one statement, and asking
    // for it again ends any walk still in progress on it.
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) return fail(sqliteError(db_, rc));
    stmts_.emplace(sql, st);
    return st;
  }

  // Steps a statement that gives no rows.
  Result<void> run(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(sqliteError(db_, rc));
    return {};
  }
  // Steps once: true for a row, false at the end.
  Result<bool> step(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqliteError(db_, rc));
  }
  // Every row's first column, as bytes.
  Result<std::vector<std::string>> firstColumn(sqlite3_stmt* st) {
    std::vector<std::string> out;
    for (;;) {
      auto row = step(st);
      if (!row) return fail(row.error());
      if (!*row) return out;
      out.push_back(columnBytes(st, 0));
    }
  }

  sqlite3* db() const { return db_; }

 private:
  KvConn() = default;
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;
};

namespace {

// A null pointer would be bound as NULL, which the NOT NULL columns refuse, so an empty view is
// bound as a blob of length zero instead.
void bindBytes(sqlite3_stmt* st, int i, std::string_view b) {
  // Bound without a copy: every statement is stepped before its arguments go.
  sqlite3_bind_blob64(st, i, b.empty() ? "" : b.data(), b.size(), SQLITE_STATIC);
}

}  // namespace

// ---- KvBucket ----

Result<std::optional<std::string>> KvBucket::get(std::string_view key) const {
  // An absent key is a success holding an empty optional, which sets it apart from a stored empty
  // value; a failed checksum is an error.
  KvConn& c = tx_->conn_;
  auto st = c.stmt(kGet);
  if (!st) return fail(st.error());
  sqlite3_bind_int64(*st, 1, id_);
  bindBytes(*st, 2, key);
  auto row = c.step(*st);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  std::string v = columnBytes(*st, 0);
  int64_t sum = sqlite3_column_int64(*st, 1);
  sqlite3_reset(*st);
  if (sum != checksum(key, v)) return fail(errorf("{}: checksum mismatch of key {:?}", Error(Errc::Corrupt).message(), key));
  return std::optional<std::string>(std::move(v));
}

Result<void> KvBucket::put(std::string_view key, std::string_view value) {
  if (!tx_->writable_) return fail(Errc::TxNotWritable);
  KvConn& c = tx_->conn_;
  auto st = c.stmt(kPut);
  if (!st) return fail(st.error());
  sqlite3_bind_int64(*st, 1, id_);
  bindBytes(*st, 2, key);
  bindBytes(*st, 3, value);
  sqlite3_bind_int64(*st, 4, checksum(key, value));
  return c.run(*st);
}

Result<void> KvBucket::remove(std::string_view key) {
  if (!tx_->writable_) return fail(Errc::TxNotWritable);
  KvConn& c = tx_->conn_;
  auto st = c.stmt(kRemove);
  if (!st) return fail(st.error());
  sqlite3_bind_int64(*st, 1, id_);
  bindBytes(*st, 2, key);
  return c.run(*st);
}

Result<std::optional<KvBucket>> KvBucket::bucket(std::string_view name) const {
  KvConn& c = tx_->conn_;
  auto st = c.stmt(kFindBucket);
  if (!st) return fail(st.error());
  sqlite3_bind_int64(*st, 1, id_);
  bindBytes(*st, 2, name);
  auto row = c.step(*st);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<KvBucket>();
  int64_t id = sqlite3_column_int64(*st, 0);
  sqlite3_reset(*st);
  return std::optional<KvBucket>(KvBucket(tx_, id));
}

Result<KvBucket> KvBucket::createBucketIfNotExists(std::string_view name) {
  // An existing bucket is returned in a read-only transaction too; Errc::TxNotWritable comes only
  // when one would have to be made.
  auto have = bucket(name);
  if (!have) return fail(have.error());
  if (*have) return **have;
  if (!tx_->writable_) return fail(Errc::TxNotWritable);
  KvConn& c = tx_->conn_;
  auto st = c.stmt(kAddBucket);
  if (!st) return fail(st.error());
  sqlite3_bind_int64(*st, 1, id_);
  bindBytes(*st, 2, name);
  if (auto r = c.run(*st); !r) return fail(r.error());
  // id is the table's INTEGER PRIMARY KEY and so the rowid itself, which makes the last inserted
  // rowid the new bucket's id.
  return KvBucket(tx_, sqlite3_last_insert_rowid(c.db()));
}

Result<void> KvBucket::deleteBucket(std::string_view name) {
  auto have = bucket(name);
  if (!have) return fail(have.error());
  if (!*have) return {};
  if (!tx_->writable_) return fail(Errc::TxNotWritable);
  KvConn& c = tx_->conn_;
  // Values go first: kDropValues finds the nested buckets through the rows that kDropBuckets
  // removes.
  for (const char* sql : {kDropValues, kDropBuckets}) {
    auto st = c.stmt(sql);
    if (!st) return fail(st.error());
    sqlite3_bind_int64(*st, 1, (*have)->id_);
    if (auto r = c.run(*st); !r) return fail(r.error());
  }
  return {};
}

Result<std::vector<std::string>> KvBucket::bucketNames() const {
  KvConn& c = tx_->conn_;
  auto st = c.stmt(kBucketNames);
  if (!st) return fail(st.error());
  sqlite3_bind_int64(*st, 1, id_);
  auto out = c.firstColumn(*st);
  sqlite3_reset(*st);
  return out;
}

Result<std::vector<std::string>> KvBucket::keys() const {
  KvConn& c = tx_->conn_;
  auto st = c.stmt(kKeys);
  if (!st) return fail(st.error());
  sqlite3_bind_int64(*st, 1, id_);
  auto out = c.firstColumn(*st);
  sqlite3_reset(*st);
  return out;
}

// One bad checksum fails the whole call, so the caller gets every pair of the bucket or none.
Result<std::vector<std::pair<std::string, std::string>>> KvBucket::items() const {
  KvConn& c = tx_->conn_;
  auto st = c.stmt(kItems);
  if (!st) return fail(st.error());
  sqlite3_bind_int64(*st, 1, id_);
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto row = c.step(*st);
    if (!row) return fail(row.error());
    if (!*row) break;
    std::string k = columnBytes(*st, 0), v = columnBytes(*st, 1);
    if (sqlite3_column_int64(*st, 2) != checksum(k, v)) {
      sqlite3_reset(*st);
      return fail(errorf("{}: checksum mismatch of key {:?}", Error(Errc::Corrupt).message(), k));
    }
    out.emplace_back(std::move(k), std::move(v));
  }
  sqlite3_reset(*st);
  return out;
}

// ---- KvDB ----

namespace {


// Runs fn in a transaction begun on c; the commit or the rollback ends it.
Result<void> inTransaction(KvConn& c, bool writable, const std::function<Result<void>(KvTx&)>& fn, KvTx& tx) {
  // BEGIN IMMEDIATE takes the write lock at the start, so a wait or refusal comes before fn has
  // run and not at its first write. A plain BEGIN takes its snapshot at the first read.
  if (auto r = c.exec(writable ? "BEGIN IMMEDIATE" : "BEGIN"); !r) return r;
  Result<void> out;
  try {
    out = fn(tx);
  } catch (...) {
    (void)c.exec("ROLLBACK");
    throw;
  }
  if (!out) {
    (void)c.exec("ROLLBACK");
    return out;
  }
  // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
  // then fail; the rollback ends it.
  if (auto r = c.exec("COMMIT"); !r) {
    (void)c.exec("ROLLBACK");
    return r;
  }
  return {};
}

}  // namespace

KvDB::~KvDB() { (void)close(); }

// writeMu_ is held while fn runs, so updates follow one another and close() waits for the one in
// progress.
Result<void> KvDB::update(const std::function<Result<void>(KvTx&)>& fn) {
  std::lock_guard lk(writeMu_);
  if (closed_ || !writer_) return fail(Errc::NotOpen);
  KvTx tx(*writer_, true);
  return inTransaction(*writer_, true, fn, tx);
}

// Opens a connection only when the pool is empty, so the pool grows with the number of views
// running at once. Null means closed or failed to open; view() reports either as Errc::NotOpen.
std::unique_ptr<KvConn> KvDB::takeReader() {
  std::lock_guard lk(readMu_);
  if (closed_) return nullptr;
  if (!readers_.empty()) {
    auto c = std::move(readers_.back());
    readers_.pop_back();
    return c;
  }
  auto c = KvConn::open(path_);
  return c ? std::move(*c) : nullptr;
}

void KvDB::giveBack(std::unique_ptr<KvConn> c) {
  std::lock_guard lk(readMu_);
  if (!closed_) readers_.push_back(std::move(c));
}

Result<void> KvDB::view(const std::function<Result<void>(KvTx&)>& fn) {
  auto c = takeReader();
  if (!c) return fail(Errc::NotOpen);
  KvTx tx(*c, false);
  Result<void> out;
  try {
    out = inTransaction(*c, false, fn, tx);
  } catch (...) {
    giveBack(std::move(c));
    throw;
  }
  giveBack(std::move(c));
  return out;
}

Result<std::string> KvDB::integrityCheck() {
  std::lock_guard lk(writeMu_);
  if (closed_ || !writer_) return fail(Errc::NotOpen);
  auto st = writer_->stmt("PRAGMA integrity_check");
  if (!st) return fail(st.error());
  auto rows = writer_->firstColumn(*st);
  sqlite3_reset(*st);
  if (!rows) return fail(rows.error());
  std::string out;
  // SQLite answers a single row "ok" for a sound file and otherwise a row per problem, joined here
  // with newlines.
  for (auto& r : *rows) out += (out.empty() ? "" : "\n") + r;
  return out;
}

Result<void> KvDB::close() {
  // Taking both mutexes together avoids a deadlock over their order. closed_ makes a second call,
  // such as the destructor's after an explicit close(), do nothing.
  std::scoped_lock lk(writeMu_, readMu_);
  if (closed_) return {};
  closed_ = true;
  readers_.clear();
  writer_.reset();
  // The lock goes last, once no connection of ours is left on the file.
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
  return {};
}

Result<KvDBPtr> openKvDB(const std::string& path, const KvOptions& options) {
  // The mask drops execute bits: 0755 becomes 0644.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, options.mode & 0666);
  if (fd < 0) return fail(errorf("open {}: {}", path, std::strerror(errno)));
  auto deadline = std::chrono::steady_clock::now() + options.lockTimeout;
  // Tries every 10 ms until the deadline; a zero lockTimeout still makes one attempt. An
  // interrupted call is repeated at once.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      if (e == EWOULDBLOCK) return fail(Errc::Timeout);
      return fail(errorf("lock {}: {}", path, std::strerror(e)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto db = KvDBPtr(new KvDB);
  db->path_ = path;
  // From here db owns the descriptor, so a failure below releases the lock when db is destroyed.
  db->lockFd_ = fd;
  auto w = KvConn::open(path);
  if (!w) return fail(w.error());
  if (auto r = (*w)->exec(kSchema); !r) return fail(r.error());
  db->writer_ = std::move(*w);
  return db;
}

}  // namespace kelvo::detail
