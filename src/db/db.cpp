/*
 * Opens an SQLite database in WAL mode and works on it through a writer pool and a pool of
 * query-only readers. A write on the handle joins the watch for slow writes, waits for its turn in
 * a first-come queue and then leases the writer; a read leases a reader directly. begin() keeps
 * its turn only until the transaction has started, and the Tx then holds the writer's lease until
 * it ends. A settings version and the writer pool's write counts tell caches when to load again.
 * Checkpoints and backups use pools of their own.
 */
#include "db/db.h"

#include <thread>

#include "base/taskgroup.h"
#include "base/text.h"
#include "db/migrate.h"

namespace brindel::db {

namespace db_detail {

constexpr auto kSlowWrite = std::chrono::seconds(20);
// 64 MiB, or 67108864 bytes; compact() leaves a smaller database alone.
constexpr int64_t kCompactAt = 64ll << 20;

Error closedError() { return Error(base::ErrorKind::Closed, "sql: database is closed"); }
Error txDone() { return Error(base::ErrorKind::Closed, "sql: transaction has already been committed or rolled back"); }

// With wal_autocheckpoint at 0, commits on this connection do not checkpoint, so the log is moved
// into the database by explicit calls such as DB::checkpoint(). A negative cache_size counts KiB,
// not pages.
std::vector<std::string> writerSettings(int busyMs) {
  return {
      "PRAGMA journal_mode = WAL",
      fmt::format("PRAGMA busy_timeout = {}", busyMs),
      "PRAGMA foreign_keys = 1",
      "PRAGMA synchronous = NORMAL",
      "PRAGMA mmap_size = 2147418112",
      "PRAGMA temp_store = 2",
      "PRAGMA wal_autocheckpoint = 0",
      "PRAGMA journal_size_limit = 67108864",
      "PRAGMA cache_size = -16000",
  };
}

// query_only makes SQLite refuse changes here, so a writing statement that writes() does not
// recognise fails instead of bypassing the queue.
std::vector<std::string> readerSettings(int busyMs) {
  return {
      "PRAGMA journal_mode = WAL",
      fmt::format("PRAGMA busy_timeout = {}", busyMs),
      "PRAGMA foreign_keys = 1",
      "PRAGMA synchronous = NORMAL",
      "PRAGMA mmap_size = 2147418112",
      "PRAGMA temp_store = 2",
      "PRAGMA query_only = 1",
      "PRAGMA cache_size = -4000",
  };
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace db_detail

// Judges by the first word, past spaces and opening brackets. A WITH query counts as a write if
// RETURNING appears anywhere in it; a read that merely mentions the word therefore goes to the
// writer and waits its turn.
bool writes(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (db_detail::isSpace(sql[i]) || sql[i] == '(')) ++i;
  size_t j = i;
  while (j < sql.size() && !db_detail::isSpace(sql[j]) && sql[j] != '(') ++j;
  std::string_view word = sql.substr(i, j - i);
  if (base::equalFold(word, "WITH")) return base::toUpper(sql.substr(i)).find("RETURNING") != std::string::npos;
  for (std::string_view w : {"INSERT", "UPDATE", "DELETE", "REPLACE", "CREATE", "DROP", "ALTER", "VACUUM"})
    if (base::equalFold(word, w)) return true;
  return false;
}

std::string fileURI(std::string_view path) {
  std::string out = "file:";
  for (char c : path) {
    // These characters have a meaning of their own in a URI: the path a?b% becomes file:a%3Fb%25.
    if (c == '%' || c == '?' || c == '#') out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

int64_t now() { return base::nowUnix(); }

// ---- The write turn and the slow-write watch ------------------------------------------

class DB::TurnHold {
 public:
  // Tickets serve writers in the order they arrive, which a plain mutex does not promise. With
  // next at 5 and serving at 3, this caller draws 5 and waits until 3 and 4 have finished. A null
  // turn means no queue.
  explicit TurnHold(Turn* t) : t_(t) {
    if (!t_) return;
    std::unique_lock lk(t_->mu);
    uint64_t ticket = t_->next++;
    t_->cv.wait(lk, [&] { return t_->serving == ticket; });
  }
  ~TurnHold() {
    if (!t_) return;
    std::lock_guard lk(t_->mu);
    ++t_->serving;
    // Wakes all waiters, because only the one holding the next ticket can go on and notify_one
    // might pick another.
    t_->cv.notify_all();
  }
  TurnHold(const TurnHold&) = delete;
  TurnHold& operator=(const TurnHold&) = delete;

 private:
  Turn* t_;
};

// Writes in progress, in the order they were handed in, and one timer for the oldest of
// them: a write costs two short locks, not a timer of its own.
struct DB::WatchState : std::enable_shared_from_this<DB::WatchState> {
  // Sits inside its Watch, so linking a write allocates nothing. sql only views the caller's text,
  // so the node must be unlinked before that text goes.
  struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    base::MonoTime start{};
    std::string_view sql;
    bool linked = false;
  };
  using Hook = std::function<void(std::string_view, base::Duration)>;
  WatchState(base::Clock* c, Hook h) : clock(c), hook(std::move(h)) { head.prev = head.next = &head; }

  base::Clock* clock;
  const Hook hook;  // set: writes are watched
  std::mutex mu;
  Node head;  // sentinel of the list, oldest first
  bool timerPending = false;
  size_t count = 0;
  base::TaskGroup reports;  // the hook's calls, waited for as the database closes

  void arm(base::MonoTime due) {
    // The timer's callback shares ownership, so one that fires after the handle is gone still
    // finds this state alive.
    auto self = shared_from_this();
    auto wait = due - clock->mono();
    if (wait < base::Duration::zero()) wait = base::Duration::zero();
    clock->afterFunc(std::chrono::duration_cast<base::Duration>(wait), [self] { self->fire(); });
  }

  void add(Node& n) {
    n.start = clock->mono();
    bool schedule = false;
    {
      std::lock_guard lk(mu);
      n.prev = head.prev;
      n.next = &head;
      head.prev->next = &n;
      head.prev = &n;
      n.linked = true;
      ++count;
      // Set under the lock, so that of several writes added at once only one arms the timer.
      if (!timerPending) schedule = timerPending = true;
    }
    if (schedule) arm(n.start + db_detail::kSlowWrite);
  }

  // Leaves the timer running; fire() looks at what is still linked, then arms it again or lets it
  // rest.
  void remove(Node& n) {
    std::lock_guard lk(mu);
    unlink(n);
  }

  void unlink(Node& n) {
    // A write that fire() has reported is already unlinked when its Watch ends and calls this
    // again.
    if (!n.linked) return;
    n.prev->next = n.next;
    n.next->prev = n.prev;
    n.linked = false;
    --count;
  }

  void fire() {
    std::vector<std::pair<std::string, base::Duration>> due;
    std::optional<base::MonoTime> next;
    {
      std::lock_guard lk(mu);
      auto now = clock->mono();
      // The list is oldest first, so the loop can stop at the first write not yet due. With writes
      // begun at 0 s and 5 s, the timer at 20 s reports the first and is set again for 25 s.
      while (head.next != &head && head.next->start + db_detail::kSlowWrite <= now) {
        Node* n = head.next;
        // The text is copied because the write may end, and its SQL go away, as soon as the lock
        // is released.
        due.emplace_back(std::string(n->sql), std::chrono::duration_cast<base::Duration>(now - n->start));
        unlink(*n);  // reported once
      }
      if (head.next != &head) next = head.next->start + db_detail::kSlowWrite;
      else timerPending = false;
    }
    if (next) arm(*next);
    if (due.empty() || !hook) return;
    // Reported on a counted task of its own: the timer task is never held up by the hook.
    reports.go("the slow writes' report", [self = shared_from_this(), due = std::move(due)] {
      for (const auto& [sql, took] : due) self->hook(sql, took);
    });
  }
};

class DB::Watch {
 public:
  Watch(const std::shared_ptr<WatchState>& st, std::string_view sql) {
    if (!st || !st->hook) return;
    st_ = st.get();
    node_.sql = sql;
    st_->add(node_);
  }
  ~Watch() {
    if (st_) st_->remove(node_);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  // Borrowed from the handle, which must stay alive while the write runs; null when nothing is
  // watched.
  WatchState* st_ = nullptr;
  WatchState::Node node_;
};

size_t DB::watchedWrites() const {
  if (!watch_) return 0;
  std::lock_guard lk(watch_->mu);
  return watch_->count;
}

size_t DB::writesInTurn() const {
  if (!turn) return 0;
  std::lock_guard lk(turn->mu);
  // Counts the write being served and those queued behind it. An open transaction is not included,
  // as begin() gives up its turn on returning.
  return static_cast<size_t>(turn->next - turn->serving);
}

// ---- Transactions ---------------------------------------------------------------------

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    (void)rollback();
    lease_ = std::move(o.lease_);
    settings_ = std::move(o.settings_);
    wroteSettings_ = o.wroteSettings_;
  }
  return *this;
}

void Tx::settingsChanged() {
  wroteSettings_ = true;
  if (settings_) settings_->fetch_add(1, std::memory_order_acq_rel);
}

void DB::settingsChanged() { settings_->fetch_add(1, std::memory_order_acq_rel); }
uint64_t DB::settingsVersion() const { return settings_->load(std::memory_order_acquire); }

// After a successful commit the lease is gone and this changes nothing; a transaction left
// unfinished is rolled back.
Tx::~Tx() { (void)rollback(); }

// A plain text search: any statement containing the word counts, at the price of a needless
// reload. It is case-sensitive, so SQL that changes settings must write the name in lower case.
bool mentionsSettings(std::string_view sql) { return sql.find("settings") != std::string_view::npos; }

Result<ExecResult> Tx::execArgs(std::string_view sql, Args args) {
  if (mentionsSettings(sql)) settingsChanged();
  if (!lease_) return std::unexpected(db_detail::txDone());
  return lease_->conn().exec(sql, args);
}

Result<Rows> Tx::queryArgs(std::string_view sql, Args args) {
  if (!lease_) return std::unexpected(db_detail::txDone());
  if (mentionsSettings(sql) && writes(sql)) settingsChanged();
  std::shared_ptr<ConnHolder> h = lease_;
  return runQuery(h, sql, args);
}

Result<void> Tx::commit() {
  if (!lease_) return std::unexpected(db_detail::txDone());
  auto r = lease_->conn().execUntimed("COMMIT");
  // A failed COMMIT can leave the transaction open. The lease is then kept, so that the caller can
  // try again or roll back.
  if (r || !lease_->conn().inTransaction()) lease_.reset();
  // The earlier raise came while other connections still read the old rows, and a cache may have
  // kept those under the new number. Raising it again once the commit is visible makes such a
  // cache reload.
  if (r && wroteSettings_ && settings_) settings_->fetch_add(1, std::memory_order_acq_rel);
  return r;
}

Result<void> Tx::rollback() {
  if (!lease_) return std::unexpected(db_detail::txDone());
  Result<void> r;
  // SQLite ends a transaction itself on some errors, and a ROLLBACK would then fail for want of
  // one.
  if (lease_->conn().inTransaction()) r = lease_->conn().execUntimed("ROLLBACK");
  // A connection that would not roll back is given up, since its next user could find itself
  // inside the old transaction.
  if (!r) lease_->discard();
  lease_.reset();
  return r;
}

// ---- The handle -----------------------------------------------------------------------

DB::~DB() = default;

uint64_t DB::setsOf(std::string_view column) const {
  if (!W) return 0;
  const auto& counts = W->config().counts;
  // Without counts the pool's handBacks() stands in, which does not tell one column from another.
  return counts ? counts->setsOf(column) : W->handBacks();
}

uint64_t DB::writeMark() const {
  const WriteCounts* counts = W ? W->config().counts.get() : nullptr;
  return counts ? counts->mark() : 0;
}

std::optional<TableRows> DB::rowsWrittenSince(std::string_view table, uint64_t mark) const {
  const WriteCounts* counts = W ? W->config().counts.get() : nullptr;
  // None means that nothing is known, not that no rows were written.
  if (!counts) return std::nullopt;
  return counts->rowsSince(table, mark);
}

uint64_t DB::changesOf(std::initializer_list<std::string_view> names) const {
  if (!W) return 0;
  const auto& counts = W->config().counts;
  return counts ? counts->of(names) : W->handBacks();
}

uint64_t DB::nextId() {
  static std::atomic<uint64_t> n{0};
  // The first number is 1, so 0, with which the caches' db_ fields start, is not given out.
  return ++n;
}

Result<ExecResult> DB::execArgs(std::string_view sql, Args args) {
  // The watch starts first, so time spent waiting for the turn counts towards a slow write. The
  // locals end in reverse order: the lease goes before the turn passes on.
  Watch w(watch_, sql);
  TurnHold t(turn.get());
  auto lease = W->acquire();
  if (!lease) return std::unexpected(lease.error());
  auto r = (*lease)->conn().exec(sql, args);
  // Raised after the statement: a reader that loaded before it loads again.
  if (mentionsSettings(sql)) settingsChanged();
  return r;
}

Result<Rows> DB::queryArgs(std::string_view sql, Args args) {
  if (writes(sql)) {
    Watch w(watch_, sql);
    TurnHold t(turn.get());
    auto lease = W->acquire();
    if (!lease) return std::unexpected(lease.error());
    std::shared_ptr<ConnHolder> h = std::move(*lease);
    auto r = runQuery(h, sql, args);
    if (mentionsSettings(sql)) settingsChanged();
    return r;
  }
  // Reads neither queue nor are watched, as WAL mode lets them run beside a write.
  auto lease = R->acquire();
  if (!lease) return std::unexpected(lease.error());
  std::shared_ptr<ConnHolder> h = std::move(*lease);
  return runQuery(h, sql, args);
}

Result<Tx> DB::begin() {
  Watch w(watch_, "BEGIN");
  TurnHold t(turn.get());
  auto lease = W->acquire();
  if (!lease) return std::unexpected(lease.error());
  // IMMEDIATE takes SQLite's write lock now, so a conflict shows here and not at the first write
  // inside the transaction.
  if (auto r = (*lease)->conn().execUntimed("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  // The turn and the watch end on return while the lease moves into the Tx, so statements run
  // through the Tx are neither queued nor watched.
  return Tx(std::move(*lease), settings_);
}

Result<void> DB::checkpoint(bool truncate) {
  // Held for the whole call: it guards cp and keeps checkpoints on this handle from overlapping.
  std::lock_guard lk(cpMu);
  if (W->closed()) return std::unexpected(db_detail::closedError());
  if (!cp) {
    // Opened on first use and then kept. A pool whose ping fails is not stored, so the next call
    // tries again.
    auto p = Pool::make({fileURI(path_), 1, 1, true, W->config().timing, {"PRAGMA busy_timeout = 1000"}});
    if (auto r = p->ping(); !r) return std::unexpected(r.error());
    cp = std::move(p);
  }
  auto lease = cp->acquire();
  if (!lease) return std::unexpected(lease.error());
  auto r = (*lease)->conn().exec(truncate ? "PRAGMA wal_checkpoint(TRUNCATE)" : "PRAGMA wal_checkpoint(PASSIVE)", {});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> DB::backup(const std::string& target) {
  if (W->closed()) return std::unexpected(db_detail::closedError());
  auto p = Pool::make({fileURI(path_), 1, 1, true, W->config().timing, {"PRAGMA busy_timeout = 10000"}});
  Result<void> res;
  {
    auto lease = p->acquire();
    if (!lease) {
      (void)p->close();
      return std::unexpected(lease.error());
    }
    // Reads one snapshot over a separate connection, so the writer's lease stays free for others.
    // SQLite refuses a target file that already holds data.
    auto r = (*lease)->conn().exec("VACUUM INTO ?", std::array<Value, 1>{Value(target)});
    if (!r) res = std::unexpected(r.error());
  }
  (void)p->close();
  return res;
}

Result<void> compact(Pool& writer, const std::function<void(int64_t)>& onCompact) {
  auto lease = writer.acquire();
  if (!lease) return std::unexpected(lease.error());
  Conn& c = (*lease)->conn();
  int64_t pages = queryInt(c, "PRAGMA page_count").value_or(0);
  int64_t size = queryInt(c, "PRAGMA page_size").value_or(0);
  int64_t bytes = pages * size;
  if (bytes < db_detail::kCompactAt) return {};
  if (onCompact) onCompact(bytes / (1 << 20));
  c.wroteAll();  // VACUUM may number rows anew; counted when the writer comes back
  // The log is emptied first, because in WAL mode VACUUM writes the rebuilt pages into it.
  if (auto r = c.exec("PRAGMA wal_checkpoint(TRUNCATE)", {}); !r) return std::unexpected(r.error());
  if (auto r = c.exec("VACUUM", {}); !r) return std::unexpected(r.error());
  return {};
}

Result<void> DB::compact() { return db::compact(*W, onCompact_); }

Result<void> DB::close() {
  // A report of slow writes under way ends before the database goes (it only logs).
  if (watch_) watch_->reports.waitFor(std::chrono::seconds(2));
  (void)checkpoint(true);
  {
    // The final checkpoint has to come before this: it needs the writer's pool open and may itself
    // create cp.
    std::lock_guard lk(cpMu);
    if (cp) (void)cp->close();
    cp.reset();
  }
  auto ew = W->close();
  auto er = R->close();
  // Both pools are closed before either result is looked at; if both fail, the writer's error is
  // returned.
  if (!ew) return ew;
  return er;
}

std::shared_ptr<DB> temporaryHandle(std::shared_ptr<Pool> writer, const std::string& path, base::Clock* clock) {
  auto d = std::shared_ptr<DB>(new DB());
  d->W = writer;
  // Reads use the writer's pool too. With turn and watch_ left null, writes through this handle
  // neither queue nor are reported as slow.
  d->R = writer;
  d->path_ = path;
  d->clock_ = clock ? clock : &base::realClock();
  return d;
}

Result<std::shared_ptr<DB>> open(const std::string& path, const OpenOptions& opts) {
  registerExtensions();
  const std::string uri = fileURI(path);
  auto w = Pool::make({uri, 1, 1, true, opts.timing, db_detail::writerSettings(opts.busyTimeoutMs),
                       std::make_shared<WriteCounts>()});
  if (auto r = w->ping(); !r) {
    (void)w->close();
    return std::unexpected(r.error());
  }
  base::Clock* clock = opts.clock ? opts.clock : &base::realClock();
  const base::EmbeddedFS& files = opts.migrations ? *opts.migrations : migrationFiles();
  OpenOptions mo = opts;
  // The copy carries the clock chosen above, so migrate() gets a real one even when opts.clock is
  // null.
  mo.clock = clock;
  if (auto r = migrate(w, path, files, mo); !r) {
    (void)w->close();
    return std::unexpected(r.error());
  }
  // Readers are opened only after the migrations have succeeded, so they start on the finished
  // schema.
  auto rd = Pool::make({uri, 8, 8, true, opts.timing, db_detail::readerSettings(opts.busyTimeoutMs)});
  if (auto r = rd->ping(); !r) {
    (void)w->close();
    (void)rd->close();
    return std::unexpected(r.error());
  }
  auto d = std::shared_ptr<DB>(new DB());
  d->W = std::move(w);
  d->R = std::move(rd);
  d->path_ = path;
  d->turn = std::make_unique<DB::Turn>();
  d->clock_ = clock;
  d->watch_ = std::make_shared<DB::WatchState>(clock, opts.onSlowWrite);
  d->onCompact_ = opts.onCompact;
  d->busyTimeoutMs_ = opts.busyTimeoutMs;
  return d;
}

}  // namespace brindel::db
