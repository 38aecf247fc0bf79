/*
 * Wraps SQLite's C interface in connections, result rows and errors that carry SQLite's code. Conn
 * prepares and binds statements and keeps them in a cache; runQuery steps one once and hands it to
 * Rows, which returns it through Conn::done at the end or on close. After recordWrites, the
 * authorizer notes tables and columns while statements are prepared and the update hook notes row
 * ids while they run; both gather in written_ until writtenSince takes it. Bound texts and blobs
 * are not copied, so arguments must stay alive until their statement is done.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/text.h"
#include "db/collate.h"
#include "db/zdoc.h"

namespace brindel::db {

namespace sqlite_detail {

// sqliteError writes this mark and codeOf looks for it, so that the code travels inside the
// message text.
constexpr std::string_view kCodeMark = " (sqlite ";

// The code in an own message ending " (sqlite <code>)", or 0.
int codeOf(std::string_view own) {
  if (own.empty() || own.back() != ')') return 0;
  // The last mark counts, in case the message quotes another. In "busy (sqlite 261)" the mark
  // stands at 4, and the 3 characters from 13 on give 261.
  auto at = own.rfind(kCodeMark);
  if (at == std::string_view::npos) return 0;
  auto digits = own.substr(at + kCodeMark.size(), own.size() - 1 - at - kCodeMark.size());
  int code = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || p != digits.data() + digits.size() || code <= 0) return 0;
  return code;
}

base::ErrorKind kindOfCode(int code) {
  // The low byte of an extended code is the primary code: 261 & 0xff is 5, SQLITE_BUSY, so it maps
  // to Busy.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return base::ErrorKind::Busy;
    case SQLITE_IOERR:
    case SQLITE_FULL: return base::ErrorKind::IO;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return base::ErrorKind::Denied;
    case SQLITE_NOTFOUND: return base::ErrorKind::NotFound;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE: return base::ErrorKind::Invalid;
    default: return base::ErrorKind::Other;
  }
}

// True when what is left of a statement text holds no further statement.
bool blankTail(sqlite3* db, const char* tail, const char* end) {
  for (const char* p = tail; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';') continue;
    // Something other than space: comments prepare to no statement.
    sqlite3_stmt* st = nullptr;
    const char* t2 = nullptr;
    // With only comments left, this succeeds and gives no statement. Text that does not compile
    // counts as a further statement, so it is not passed over in silence.
    int rc = sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &st, &t2);
    if (st) {
      sqlite3_finalize(st);
      return false;
    }
    return rc == SQLITE_OK;
  }
  return true;
}

// Statements kept per connection; when full, prepare replaces the idle one used longest ago.
constexpr size_t kCacheSize = 48;

// Pragmas that change no row: the connection's settings, checkpoints, and reads (a pragma
// without an argument). Not foreign_keys: without them a DELETE without WHERE may empty a table
// at once, which the update hook does not see (DB::rowsWrittenSince).
bool leavesRows(const char* pragma, const char* arg) {
  if (!arg) return true;
  for (std::string_view p : {"busy_timeout", "cache_size", "journal_mode", "journal_size_limit",
                             "mmap_size", "query_only", "synchronous", "temp_store", "wal_autocheckpoint",
                             "wal_checkpoint", "analysis_limit", "optimize"})
    if (base::equalFold(pragma, p)) return true;
  return false;
}

}  // namespace sqlite_detail

// Keeps each key once, in the order first seen.
void Written::add(std::string key) {
  for (const std::string& k : keys)
    if (k == key) return;
  keys.push_back(std::move(key));
}

// Takes over the keys and the flag but not the row ids: those come from the update hook at each
// run and are no part of what a prepared statement is known to write.
void Written::merge(const Written& o) {
  all = all || o.all;
  for (const std::string& k : o.keys) add(k);
}

// Code 5 with "database is locked" gives "database is locked (sqlite 5)" of kind Busy.
Error sqliteError(int extendedCode, std::string_view msg) {
  return Error(sqlite_detail::kindOfCode(extendedCode), fmt::format("{}{}{})", msg, sqlite_detail::kCodeMark, extendedCode));
}

// Goes from the outermost error down its causes; the first one with a code wins, and 0 means none
// has one.
int sqliteCode(const Error& e) {
  for (const Error* x = &e; x; x = x->cause())
    if (int c = sqlite_detail::codeOf(x->own())) return c;
  return 0;
}

// isNoRows compares the exact text, so the two literals must change together.
Error noRows() { return Error(base::ErrorKind::NotFound, "sql: no rows in result set"); }
bool isNoRows(const Error& e) { return e.kind() == base::ErrorKind::NotFound && e.own() == "sql: no rows in result set"; }

// ---- Conn -----------------------------------------------------------------------------

Result<std::unique_ptr<Conn>> Conn::open(const std::string& uri, bool readWrite,
                                        std::shared_ptr<const StatementTiming> timing) {
  // Must come before the open: SQLite runs automatic extensions only on connections opened after
  // they are registered.
  registerExtensions();
  sqlite3* db = nullptr;
  // NOMUTEX means SQLite does not serialize calls on this connection, so two threads must not use
  // it at the same time.
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | (readWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle, which holds the message and must be closed.
    // Message and code are therefore read first.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return std::unexpected(sqliteError(code, fmt::format("open {}: {}", uri, msg)));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db, std::move(timing)));
}

Conn::~Conn() { (void)close(); }

Result<void> Conn::close() {
  if (!db_) return {};
  // sqlite3_close refuses while statements are open, so the cached ones go first. Busy ones are
  // finalized too: Rows reading from the cache must be closed before this.
  for (auto& c : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // Read while db_ is still set, since lastError asks the handle for the message.
    Error e = lastError(rc);
    sqlite3_close_v2(db_);  // closes once the last statement is finalized
    db_ = nullptr;
    return std::unexpected(e);
  }
  db_ = nullptr;
  return {};
}

Error Conn::lastError(int rc) const {
  if (!db_) return sqliteError(rc, sqlite3_errstr(rc));
  int code = sqlite3_extended_errcode(db_);
  // The handle's code is used only when it belongs to the same failure. For rc 19 an extended 2067
  // fits, as its low byte is 19; with any other low byte, rc itself is kept.
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  return sqliteError(code, sqlite3_errmsg(db_));
}

// SQLite turns autocommit off from BEGIN until the commit or rollback; a closed connection counts
// as outside.
bool Conn::inTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// SQLite calls this while it compiles a statement, not while it runs. It allows everything and
// just takes notes, so a statement prepared but not run is noted as well.
int Conn::authorize(void* self, int action, const char* a, const char* b, const char*, const char*) {
  auto* c = static_cast<Conn*>(self);
  auto note = [c](std::string key) {
    // preparing_ describes the one statement being compiled and is stored with its cache entry;
    // written_ gathers for the whole connection.
    c->preparing_.add(key);
    c->written_.add(std::move(key));
  };
  auto table = [&] { return base::toLower(a); };
  switch (action) {
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    case SQLITE_PRAGMA:
      if (a && sqlite_detail::leavesRows(a, b)) return SQLITE_OK;
      break;
    case SQLITE_INSERT:
    case SQLITE_DELETE:
      // Writes to SQLite's own tables, as a CREATE TABLE makes to its schema table, fall through
      // to the case where anything may have changed.
      if (a && !std::string_view(a).starts_with("sqlite_")) {
        const std::string t = table();
        note(t);
        // An insert or delete on Users notes "users" and "users*"; an update of its column Name
        // notes "users" and "users.name".
        note(t + "*");
        return SQLITE_OK;
      }
      break;
    case SQLITE_UPDATE:
      if (a && b && !std::string_view(a).starts_with("sqlite_")) {
        const std::string t = table();
        note(t);
        note(t + "." + base::toLower(b));
        return SQLITE_OK;
      }
      break;
    default: break;
  }
  // Anything else may change anything, the schema included: every statement in the cache is
  // prepared afresh before it runs again, so that what it may write is known anew.
  c->preparing_.all = true;
  c->written_.all = true;
  ++c->schema_;
  return SQLITE_OK;
}

void Conn::rowWritten(void* self, int op, const char*, const char* table, int64_t rowid) {
  auto* c = static_cast<Conn*>(self);
  Written& w = c->written_;
  if (w.rowsLost) return;
  // The limit counts ids over all tables together, and a row written twice counts twice. Past it
  // the whole list is dropped, since a partial one would pass for complete; rowsLost then stays
  // set until writtenSince.
  if (c->rowCount_ >= Written::kMaxRows) {
    w.rows.clear();
    w.rowsLost = true;
    return;
  }
  ++c->rowCount_;
  // Table names stay as the hook gives them, not lowercased like the keys from authorize.
  for (TableRows& t : w.rows)
    if (t.table == table) {
      t.ids.push_back(rowid);
      // One deleted row marks the whole table entry, and later inserts do not unmark it.
      t.removed = t.removed || op == SQLITE_DELETE;
      return;
    }
  w.rows.push_back({std::string(table), {rowid}, op == SQLITE_DELETE});
}

void Conn::recordWrites() {
  // Further calls change nothing, and recording is not switched off again.
  if (!db_ || recording_) return;
  recording_ = true;
  sqlite3_set_authorizer(db_, &Conn::authorize, this);
  sqlite3_update_hook(
      db_, [](void* self, int op, const char* dbName, const char* table, sqlite3_int64 rowid) {
        rowWritten(self, op, dbName, table, rowid);
      }, this);
}

Written Conn::writtenSince() {
  Written out = std::move(written_);
  written_ = {};
  rowCount_ = 0;
  // Tells prepare that the writes of cached statements, which skip the authorizer when reused,
  // must be merged into the new record.
  ++handovers_;
  return out;
}

Result<void> Conn::bindAll(sqlite3_stmt* st, Args args) {
  int n = sqlite3_bind_parameter_count(st);
  // Binds as many as both sides have and leaves other parameters NULL. prepare checks the counts
  // beforehand; a script in exec relies on this leniency, as its statements may take fewer
  // arguments than were passed.
  for (int i = 0; i < n && i < static_cast<int>(args.size()); ++i) {
    const Value& v = args[i];
    int rc = SQLITE_OK;
    switch (v.type()) {
      // SQLite numbers parameters from 1, the argument list from 0.
      case Value::Type::Null: rc = sqlite3_bind_null(st, i + 1); break;
      case Value::Type::Int: rc = sqlite3_bind_int64(st, i + 1, v.i()); break;
      case Value::Type::Real: rc = sqlite3_bind_double(st, i + 1, v.d()); break;
      case Value::Type::Text:
        // An empty view may have no data pointer, which SQLite would bind as NULL.
        rc = sqlite3_bind_text64(st, i + 1, v.s().data() ? v.s().data() : "", v.s().size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
      case Value::Type::Blob:
        // A zero-length blob with a null pointer would be bound as NULL, so an empty one is bound
        // as a zeroblob.
        rc = v.s().empty() ? sqlite3_bind_zeroblob(st, i + 1, 0)
                           : sqlite3_bind_blob64(st, i + 1, v.s().data(), v.s().size(), SQLITE_STATIC);
        break;
    }
    if (rc != SQLITE_OK) return std::unexpected(lastError(rc));
  }
  return {};
}

// Returns a bound statement ready for its first step; the caller must hand it back through done.
// On an error nothing is left to hand back.
Result<StmtRef> Conn::prepare(std::string_view sql, Args args) {
  if (!db_) return std::unexpected(Error(base::ErrorKind::Closed, "sql: database is closed"));
  ++tick_;
  for (size_t i = 0; i < cache_.size(); ++i) {
    Cached& c = cache_[i];
    // A busy entry is passed over, so a query started inside a loop over the same text gets a
    // statement of its own.
    if (!c.busy && c.sql == sql) {
      if (recording_) {
        // schema_ counts changes seen by this connection's authorizer. SQLite's own counter shows
        // recompilations inside a step, for instance after another connection changed the schema.
        if (c.schema != schema_ || sqlite3_stmt_status(c.stmt, SQLITE_STMTSTATUS_REPREPARE, 0) != c.reprepared) {
          // Prepared again by SQLite since (a schema change): what it writes is learnt afresh.
          sqlite3_finalize(c.stmt);
          cache_.erase(cache_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
        // A statement run again before the record is handed over adds nothing new.
        if (c.merged != handovers_) written_.merge(c.writes);
        c.merged = handovers_;
      }
      c.busy = true;
      c.used = tick_;
      if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(c.stmt)) {
        c.busy = false;
        return std::unexpected(Error(base::ErrorKind::Invalid,
            fmt::format("sql: expected {} arguments, got {}", sqlite3_bind_parameter_count(c.stmt), args.size())));
      }
      if (auto b = bindAll(c.stmt, args); !b) {
        // Arguments bound before the failure still point into the caller's memory and must not
        // stay on a cached statement.
        sqlite3_clear_bindings(c.stmt);
        c.busy = false;
        return std::unexpected(b.error());
      }
      return StmtRef{c.stmt, true};
    }
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  // Emptied first because recompiling during a step, or trying a tail in blankTail, also leaves
  // notes here.
  preparing_ = {};
  const uint64_t schema = schema_;
  // The length is passed, so the text needs no terminating zero. PERSISTENT tells SQLite that the
  // statement will be kept for long.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  Written writes = std::move(preparing_);
  preparing_ = {};
  if (rc != SQLITE_OK) return std::unexpected(lastError(rc));
  // An empty text or one of comments alone compiles without error but gives no statement.
  if (!st) return std::unexpected(Error(base::ErrorKind::Invalid, "sql: no statement in the text"));
  if (!sqlite_detail::blankTail(db_, tail, sql.data() + sql.size())) {
    sqlite3_finalize(st);
    return std::unexpected(Error(base::ErrorKind::Invalid, "sql: a query takes one statement"));
  }
  if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(st)) {
    // Read before the finalize, after which the statement may not be asked.
    int want = sqlite3_bind_parameter_count(st);
    sqlite3_finalize(st);
    return std::unexpected(Error(base::ErrorKind::Invalid, fmt::format("sql: expected {} arguments, got {}", want, args.size())));
  }
  if (auto b = bindAll(st, args); !b) {
    sqlite3_finalize(st);
    return std::unexpected(b.error());
  }
  // Keep it for the next time, dropping the statement used longest ago when full.
  // A statement that changes the schema (a DROP TABLE) is kept as prepared before that change:
  // it is prepared afresh next time.
  Cached made{std::string(sql), st, true, tick_, std::move(writes), sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0),
              schema, handovers_};
  if (cache_.size() < sqlite_detail::kCacheSize) {
    cache_.push_back(std::move(made));
    return StmtRef{st, true};
  }
  Cached* old = nullptr;
  // With a busy entry last used at tick 7 and idle ones at 9 and 12, the one from 9 is replaced.
  for (auto& c : cache_)
    if (!c.busy && (!old || c.used < old->used)) old = &c;
  // All entries are in use: the statement is handed out uncached, and done finalizes it.
  if (!old) return StmtRef{st, false};
  sqlite3_finalize(old->stmt);
  *old = std::move(made);
  return StmtRef{st, true};
}

void Conn::done(StmtRef s) {
  if (!s.stmt) return;
  if (!s.cached) {
    sqlite3_finalize(s.stmt);
    return;
  }
  // Ends the statement's read and makes it ready to run again. Callers take lastError before this
  // point, while the handle still describes their own failure.
  sqlite3_reset(s.stmt);
  // The bindings view the caller's memory, which may be gone once done returns.
  sqlite3_clear_bindings(s.stmt);
  for (auto& c : cache_)
    if (c.stmt == s.stmt) c.busy = false;
}

// Runs one statement through the cache or a script piece by piece. Rows that come back are stepped
// over and dropped.
Result<ExecResult> Conn::exec(std::string_view sql, Args args) {
  if (!db_) return std::unexpected(Error(base::ErrorKind::Closed, "sql: database is closed"));
  const StatementTiming* timing = this->timing();
  std::chrono::steady_clock::time_point start;
  if (timing) start = std::chrono::steady_clock::now();
  auto run = [&]() -> Result<ExecResult> {
    // One statement: through the cache.
    for (auto& c : cache_) {
      // A cached text is known to hold a single statement, since prepare refuses others, so the
      // script parsing below is skipped.
      if (!c.busy && c.sql == sql) {
        auto st = prepare(sql, args);
        if (!st) return std::unexpected(st.error());
        int rc;
        while ((rc = sqlite3_step(st->stmt)) == SQLITE_ROW) {
        }
        // After a statement other than an INSERT, UPDATE or DELETE, the change count is still that
        // of the latest such statement.
        Result<ExecResult> res;
        if (rc != SQLITE_DONE) res = std::unexpected(lastError(rc));
        else res = ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
        done(*st);
        return res;
      }
    }
    // A script: every statement in turn.
    const char* p = sql.data();
    const char* end = p + sql.size();
    bool first = true;
    // Each statement is compiled after the one before it has run, so a script can create a table
    // and then fill it.
    while (p < end) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail);
      if (rc != SQLITE_OK) return std::unexpected(lastError(rc));
      if (!st) break;  // only comments or space remained
      // Asked for the first statement alone: "DELETE FROM t;" leaves a blank tail and goes to the
      // cache, while "CREATE TABLE t(x); INSERT INTO t VALUES (1)" runs as a script.
      if (first && sqlite_detail::blankTail(db_, tail, end)) {
        // A single statement: prepare it for the cache instead.
        sqlite3_finalize(st);
        auto ref = prepare(sql, args);
        if (!ref) return std::unexpected(ref.error());
        while ((rc = sqlite3_step(ref->stmt)) == SQLITE_ROW) {
        }
        Result<ExecResult> res;
        if (rc != SQLITE_DONE) res = std::unexpected(lastError(rc));
        else res = ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
        done(*ref);
        return res;
      }
      first = false;
      // Every statement of a script takes the arguments from the first one on: with (a, b), one
      // with a single parameter gets a, and a next one with two gets a and b.
      if (auto b = bindAll(st, args); !b) {
        sqlite3_finalize(st);
        return std::unexpected(b.error());
      }
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      // A failure stops the script, but the statements before it have already run; undoing them
      // takes a transaction around the call.
      if (rc != SQLITE_DONE) {
        Error e = lastError(rc);
        sqlite3_finalize(st);
        return std::unexpected(e);
      }
      sqlite3_finalize(st);
      p = tail;
    }
    // Describes the last write, not the sum over the script.
    return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  };
  auto res = run();
  // Failed runs are timed too.
  if (timing) timing->timed(sql, start);
  return res;
}

Result<void> Conn::execUntimed(std::string_view sql) {
  if (!db_) return std::unexpected(Error(base::ErrorKind::Closed, "sql: database is closed"));
  // sqlite3_exec needs a terminated string, which a view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  // The text is freed unused, because lastError reads the message from the handle.
  if (msg) sqlite3_free(msg);
  if (rc != SQLITE_OK) return std::unexpected(lastError(rc));
  return {};
}

// ---- Rows -----------------------------------------------------------------------------

Rows::Rows(std::shared_ptr<ConnHolder> holder, StmtRef stmt, int firstRc)
    : holder_(std::move(holder)), stmt_(stmt), pending_(firstRc) {}

Rows::Rows(Rows&& o) noexcept
    : holder_(std::move(o.holder_)), stmt_(o.stmt_), pending_(o.pending_), onRow_(o.onRow_), err_(std::move(o.err_)) {
  // Without its statement the moved-from object has nothing to give back, so the statement is not
  // returned twice.
  o.stmt_ = {};
  o.onRow_ = false;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // Gives back the statement held so far before it is overwritten.
    close();
    holder_ = std::move(o.holder_);
    stmt_ = o.stmt_;
    pending_ = o.pending_;
    onRow_ = o.onRow_;
    err_ = std::move(o.err_);
    o.stmt_ = {};
    o.onRow_ = false;
  }
  return *this;
}

Rows::~Rows() { close(); }

void Rows::close() {
  // The statement goes back before the holder is let go, as this may be the last reference to the
  // connection. err_ is kept, so a failure can still be asked for after the close.
  if (stmt_.stmt && holder_) holder_->conn().done(stmt_);
  stmt_ = {};
  onRow_ = false;
  holder_.reset();
}

bool Rows::next() {
  if (!stmt_.stmt) return false;
  // The first call uses the result of the step runQuery already made; 0 then marks it as used, and
  // later calls step for themselves.
  int rc = pending_;
  pending_ = 0;
  if (rc == 0) rc = sqlite3_step(stmt_.stmt);
  if (rc == SQLITE_ROW) {
    onRow_ = true;
    return true;
  }
  // Must precede close, which lets go of the holder needed here.
  if (rc != SQLITE_DONE) err_ = holder_->conn().lastError(rc);
  close();
  return false;
}

int Rows::columns() const { return stmt_.stmt ? sqlite3_column_count(stmt_.stmt) : 0; }
std::string Rows::columnName(int i) const {
  const char* n = stmt_.stmt ? sqlite3_column_name(stmt_.stmt, i) : nullptr;
  return n ? n : "";
}
// Without a current row this is true, and the plain readers below give 0 or an empty view.
bool Rows::isNull(int i) const { return !onRow_ || sqlite3_column_type(stmt_.stmt, i) == SQLITE_NULL; }
int64_t Rows::int64(int i) const { return onRow_ ? sqlite3_column_int64(stmt_.stmt, i) : 0; }
double Rows::real(int i) const { return onRow_ ? sqlite3_column_double(stmt_.stmt, i) : 0; }
// The view points into SQLite's memory and holds until the next step, the close or a conversion of
// the same column.
std::string_view Rows::text(int i) const {
  if (!onRow_) return {};
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.stmt, i));
  // Asked after the text, since reading the text may convert the value and change its length.
  int n = sqlite3_column_bytes(stmt_.stmt, i);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

namespace sqlite_detail {
Error convertError(std::string_view from, std::string_view to, int col) {
  return Error(base::ErrorKind::Invalid, fmt::format("sql: converting column {} ({}) to {} is unsupported", col, from, to));
}
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  // from_chars takes a minus sign but no plus, so "+12" is read from the 1 on.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}
bool parseReal(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be a number: "1.5" converts, "1.5 kg" does not. A leading plus is refused
  // here, unlike in parseInt.
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace sqlite_detail

Result<void> Rows::get(int i, int64_t& out) const {
  if (!onRow_) return std::unexpected(Error(base::ErrorKind::Invalid, "sql: no current row"));
  switch (sqlite3_column_type(stmt_.stmt, i)) {
    case SQLITE_INTEGER: out = sqlite3_column_int64(stmt_.stmt, i); return {};
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_.stmt, i);
      // 3.0 gives 3, while 3.5 is refused. The bounds lie just inside the int64 range, so the cast
      // cannot overflow.
      if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return std::unexpected(sqlite_detail::convertError("float", "int64", i));
      out = static_cast<int64_t>(d);
      return {};
    }
    case SQLITE_NULL: return std::unexpected(sqlite_detail::convertError("NULL", "int64", i));
    default: {
      int64_t v;
      // Parsed into a local, so the target keeps its value when the text is no number. Blobs take
      // this path too.
      if (!sqlite_detail::parseInt(text(i), v)) return std::unexpected(sqlite_detail::convertError("text", "int64", i));
      out = v;
      return {};
    }
  }
}

Result<void> Rows::get(int i, int& out) const {
  int64_t v;
  auto r = get(i, v);
  if (!r) return r;
  // Refused rather than cut off: 3000000000 fits int64 but not int.
  if (v < INT32_MIN || v > INT32_MAX) return std::unexpected(sqlite_detail::convertError("int64", "int", i));
  out = static_cast<int>(v);
  return {};
}

Result<void> Rows::get(int i, double& out) const {
  if (!onRow_) return std::unexpected(Error(base::ErrorKind::Invalid, "sql: no current row"));
  switch (sqlite3_column_type(stmt_.stmt, i)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: out = sqlite3_column_double(stmt_.stmt, i); return {};
    case SQLITE_NULL: return std::unexpected(sqlite_detail::convertError("NULL", "float64", i));
    default: {
      double v;
      if (!sqlite_detail::parseReal(text(i), v)) return std::unexpected(sqlite_detail::convertError("text", "float64", i));
      out = v;
      return {};
    }
  }
}

Result<void> Rows::get(int i, bool& out) const {
  if (!onRow_) return std::unexpected(Error(base::ErrorKind::Invalid, "sql: no current row"));
  switch (sqlite3_column_type(stmt_.stmt, i)) {
    case SQLITE_INTEGER:
    // Any number other than zero is true, 0.5 included.
    case SQLITE_FLOAT: out = sqlite3_column_double(stmt_.stmt, i) != 0; return {};
    case SQLITE_NULL: return std::unexpected(sqlite_detail::convertError("NULL", "bool", i));
    default: {
      auto t = text(i);
      // Only these spellings convert; "yes" or an empty text is an error, not false.
      if (t == "1" || base::equalFold(t, "true") || t == "t") out = true;
      else if (t == "0" || base::equalFold(t, "false") || t == "f") out = false;
      else return std::unexpected(sqlite_detail::convertError("text", "bool", i));
      return {};
    }
  }
}

Result<void> Rows::get(int i, std::string& out) const {
  if (!onRow_) return std::unexpected(Error(base::ErrorKind::Invalid, "sql: no current row"));
  switch (sqlite3_column_type(stmt_.stmt, i)) {
    case SQLITE_INTEGER: out = std::to_string(sqlite3_column_int64(stmt_.stmt, i)); return {};
    case SQLITE_FLOAT: out = base::floatG(sqlite3_column_double(stmt_.stmt, i)); return {};
    case SQLITE_NULL: return std::unexpected(sqlite_detail::convertError("NULL", "string", i));
    case SQLITE_BLOB: {
      auto p = static_cast<const char*>(sqlite3_column_blob(stmt_.stmt, i));
      int n = sqlite3_column_bytes(stmt_.stmt, i);
      // Bytes are taken as they are, zeros included. An empty blob has a null pointer, hence the
      // "".
      out.assign(p ? p : "", static_cast<size_t>(n));
      return {};
    }
    default: out = text(i); return {};
  }
}

Result<Rows> runQuery(const std::shared_ptr<ConnHolder>& holder, std::string_view sql, Args args) {
  Conn& c = holder->conn();
  const StatementTiming* timing = c.timing();
  std::chrono::steady_clock::time_point start;
  if (timing) start = std::chrono::steady_clock::now();
  auto st = c.prepare(sql, args);
  if (!st) {
    if (timing) timing->timed(sql, start);
    return std::unexpected(st.error());
  }
  // The first step is made here so that a statement failing at once is reported by this call and
  // not in the caller's loop.
  int rc = sqlite3_step(st->stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    Error e = c.lastError(rc);
    c.done(*st);
    if (timing) timing->timed(sql, start);
    return std::unexpected(e);
  }
  // Covers the prepare and the first step; the time spent on later rows is not in it.
  if (timing) timing->timed(sql, start);
  // A query without rows also gives a Rows; its first next sees the pending SQLITE_DONE and closes
  // it.
  return Rows(holder, *st, rc);
}

// Gives the first column of the first row and ignores further rows. A NULL reads as 0, and no row
// at all is the noRows error.
Result<int64_t> queryInt(Conn& c, std::string_view sql) {
  auto st = c.prepare(sql, {});
  if (!st) return std::unexpected(st.error());
  int rc = sqlite3_step(st->stmt);
  Result<int64_t> res;
  if (rc == SQLITE_ROW) res = sqlite3_column_int64(st->stmt, 0);
  else if (rc == SQLITE_DONE) res = std::unexpected(noRows());
  else res = std::unexpected(c.lastError(rc));
  c.done(*st);
  return res;
}

// ---- Process-wide registrations -------------------------------------------------------

namespace sqlite_detail {
// SQLite runs this on each new connection, and a code other than SQLITE_OK makes the open fail. It
// frees the error text itself, so that must come from sqlite3_mprintf.
int autoExtension(sqlite3* db, char** err, const sqlite3_api_routines*) {
  int rc = registerCollation(db);
  if (rc != SQLITE_OK) {
    if (err) *err = sqlite3_mprintf("the UNICODE collation could not be registered");
    return rc;
  }
  if (auto r = registerDocFunctions(db); !r) {
    if (err) *err = sqlite3_mprintf("%s", r.error().message().c_str());
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}
}  // namespace sqlite_detail

void registerExtensions() {
  static std::once_flag once;
  // Threads opening connections at the same time wait here until the first has finished.
  std::call_once(once, [] {
    // No allocation statistics: they take a process-wide lock on every allocation, which
    // the readers would contend for. Refused (harmlessly) when SQLite already started.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Follows the configuration because this call starts SQLite. The cast is needed as SQLite
    // declares the parameter as a function without arguments.
    int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(&sqlite_detail::autoExtension));
    if (rc != SQLITE_OK) {
      std::fprintf(stderr, "database: the SQL extensions could not be registered: %s\n", sqlite3_errstr(rc));
      std::abort();
    }
    buildFoldTable();
  });
}

}  // namespace brindel::db
