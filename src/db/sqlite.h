// A thin RAII layer over the SQLite C API: statement arguments, connections with a
// statement cache and statement timing, result sets and their conversions, and the
// errors SQLite reports (with their result codes kept for retry decisions).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brindel::db {

using base::Error;
using base::Result;

// ---- Errors ---------------------------------------------------------------------------

// An error reported by SQLite: its message and its extended result code. The code is
// carried in the error's own text as " (sqlite <code>)" so that it survives wrapping.
Error sqliteError(int extendedCode, std::string_view msg);
// The extended result code of the first SQLite error in the error or its causes; 0 when
// there is none.
int sqliteCode(const Error& e);

// The error of a row that was asked for and not found.
Error noRows();
bool isNoRows(const Error& e);

// ---- Statement timing -----------------------------------------------------------------

// The statement timing of a database handle, shared by its connections: while `on`, every
// statement run on one of them is reported with the time it took. `on` is read atomically on
// every statement and may be switched from any thread; the report is fixed at construction
// and called on the thread that ran the statement.
struct StatementTiming {
  using Report = std::function<void(std::string_view statement, std::chrono::nanoseconds took)>;
  explicit StatementTiming(Report r) : report(std::move(r)) {}
  std::atomic<bool> on{false};
  const Report report;

  // Reports a statement that started at start.
  void timed(std::string_view statement, std::chrono::steady_clock::time_point start) const {
    if (report) report(statement, std::chrono::steady_clock::now() - start);
  }
};

// ---- Arguments ------------------------------------------------------------------------

// Bytes to bind as a blob (a plain string binds as text).
struct Blob {
  std::string_view data;
};

// One statement argument. Texts and blobs are views: arguments are read during the call
// that takes them and never kept.
class Value {
 public:
  enum class Type { Null, Int, Real, Text, Blob };
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : t_(Type::Int), i_(b ? 1 : 0) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I v) : t_(Type::Int), i_(static_cast<int64_t>(v)) {}
  Value(double v) : t_(Type::Real), d_(v) {}
  Value(float v) : t_(Type::Real), d_(v) {}
  // Texts given by reference are viewed, not copied: the text must outlive the Value, as it
  // does in a call's argument list. A text given as a temporary is kept by the Value (and its
  // copies), so that a Value stored for later, e.g. in a vector of arguments, stays whole.
  Value(const char* s) : t_(Type::Text), s_(s) {}
  Value(std::string_view s) : t_(Type::Text), s_(s) {}
  Value(const std::string& s) : t_(Type::Text), s_(s) {}
  Value(std::string&& s) : t_(Type::Text), own_(std::make_shared<const std::string>(std::move(s))), s_(*own_) {}
  Value(Blob b) : t_(Type::Blob), s_(b.data) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }
  template <class T>
  Value(std::optional<T>&& o) {
    if (o) *this = Value(std::move(*o));
  }

  Type type() const { return t_; }
  int64_t i() const { return i_; }
  double d() const { return d_; }
  std::string_view s() const { return s_; }

 private:
  Type t_ = Type::Null;
  int64_t i_ = 0;
  double d_ = 0;
  std::shared_ptr<const std::string> own_;  // the text of a temporary; s_ views it
  std::string_view s_;
};

using Args = std::span<const Value>;

// What a statement that changes rows reports.
struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

// ---- Connections ----------------------------------------------------------------------

class Conn;

// What statements prepared on a connection may write, as SQLite's authorizer tells it when
// each is prepared (triggers and foreign-key actions included): for each table its name
// ("works", any write), its name and "*" ("works*", rows added or removed) and its name, a dot
// and a column ("works.rating", that column set). `all`: a statement that may change anything
// (a schema change, an attachment, anything the authorizer reports that is not a row write).
//
// `rows`: the rowids SQLite's update hook reported as each row was inserted, updated or deleted
// (rowid tables only; none for rows a DELETE without WHERE empties at once, nor for rows that an
// OR REPLACE removes), by table, while they number at most kMaxRows; `rowsLost` once more were.
struct TableRows {
  std::string table;
  std::vector<int64_t> ids;
  bool removed = false;  // one of them was deleted
};
struct Written {
  static constexpr size_t kMaxRows = 512;
  bool all = false;
  std::vector<std::string> keys;  // distinct
  std::vector<TableRows> rows;
  bool rowsLost = false;

  bool empty() const { return !all && keys.empty() && rows.empty() && !rowsLost; }
  void add(std::string key);
  void merge(const Written& o);
};

// A prepared statement of a connection, handed back to it when done.
struct StmtRef {
  sqlite3_stmt* stmt = nullptr;
  bool cached = false;  // belongs to the connection's cache (reset, not finalized)
};

class Conn {
 public:
  // Opens the database named by the URI (e.g. "file:/data/brindel.db"). With a timing, the
  // connection reports its statements while the timing is on; the connection keeps it.
  static Result<std::unique_ptr<Conn>> open(const std::string& uri, bool readWrite,
                                            std::shared_ptr<const StatementTiming> timing = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* raw() const { return db_; }
  // The timing, when it is on now; else nullptr.
  const StatementTiming* timing() const {
    return timing_ && timing_->on.load(std::memory_order_relaxed) ? timing_.get() : nullptr;
  }

  // Runs every statement of the text (each with the arguments its parameters ask for) and
  // reports the changes of the last one. Timed.
  Result<ExecResult> exec(std::string_view sql, Args args);
  // Runs a statement without timing (transaction control and connection settings).
  Result<void> execUntimed(std::string_view sql);
  // Prepares one statement and binds its arguments.
  Result<StmtRef> prepare(std::string_view sql, Args args);
  void done(StmtRef s);

  bool inTransaction() const;
  // From now on the connection records what the statements it prepares or runs from its cache
  // may write (an authorizer on the connection); writtenSince hands it over and starts afresh.
  void recordWrites();
  Written writtenSince();
  // Records a change to anything (for work the authorizer does not see, such as VACUUM).
  void wroteAll() { written_.all = true; }

  // Closes the connection; the error of sqlite3_close when it refused.
  Result<void> close();

  // The error of the connection's last failure with the given code.
  Error lastError(int rc) const;

 private:
  Conn(sqlite3* db, std::shared_ptr<const StatementTiming> timing) : db_(db), timing_(std::move(timing)) {}
  Result<void> bindAll(sqlite3_stmt* st, Args args);
  static int authorize(void* self, int action, const char* a, const char* b, const char* dbName, const char* trigger);
  static void rowWritten(void* self, int op, const char* dbName, const char* table, int64_t rowid);
  size_t rowCount_ = 0;  // rowids in written_.rows

  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
    bool busy;
    uint64_t used;
    Written writes;        // what the statement may write, while recording
    int reprepared = 0;    // SQLite's count of its preparations again when it was prepared
    uint64_t schema = 0;   // schema_ when it was prepared
    uint64_t merged = 0;   // the handover (handovers_) into whose record writes went last
  };
  sqlite3* db_ = nullptr;
  std::shared_ptr<const StatementTiming> timing_;
  std::vector<Cached> cache_;
  uint64_t tick_ = 0;
  bool recording_ = false;
  uint64_t schema_ = 0;  // moves at every statement that may change the schema
  uint64_t handovers_ = 1;  // writtenSince's calls, plus one
  Written preparing_;  // what the statement being prepared may write
  Written written_;    // since writtenSince last handed it over
};

// ---- Result sets ----------------------------------------------------------------------

// What keeps a result set's connection: a pool lease or an open transaction.
class ConnHolder {
 public:
  virtual ~ConnHolder() = default;
  virtual Conn& conn() = 0;
};

// The rows of a query. The statement has run up to its first row when the rows are handed
// out; next() moves to each row in turn (the first call to the first row). The rows keep
// their connection until closed or destroyed, so close them before the next write of the
// same thread when they came from the writer. One thread at a time uses a Rows.
class Rows {
 public:
  Rows() = default;
  Rows(std::shared_ptr<ConnHolder> holder, StmtRef stmt, int firstRc);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  bool next();
  // The error that ended the iteration, if any.
  std::optional<Error> err() const { return err_; }
  void close();

  int columns() const;
  std::string columnName(int i) const;
  bool isNull(int i) const;
  int64_t int64(int i) const;
  double real(int i) const;
  // The column as text (a blob's bytes, a number's digits). The view points into SQLite's
  // copy of the row: it stays valid until next(), close() or the destruction of the rows
  // (reading other columns, or this one again, leaves it valid). Copy it (str) to keep it.
  std::string_view text(int i) const;
  std::string str(int i) const { return std::string(text(i)); }

  // Converts column i into the target: integers, floats, texts, booleans and their
  // optionals (NULL gives none). A NULL into anything else, or a text that is not a number
  // into a number, fails and leaves the target as it was.
  Result<void> get(int i, int64_t& out) const;
  Result<void> get(int i, int& out) const;
  Result<void> get(int i, double& out) const;
  Result<void> get(int i, bool& out) const;
  Result<void> get(int i, std::string& out) const;
  template <class T>
  Result<void> get(int i, std::optional<T>& out) const {
    if (isNull(i)) {
      out.reset();
      return {};
    }
    T v{};
    auto r = get(i, v);
    if (!r) return r;
    out = std::move(v);
    return {};
  }

  // Converts the first columns of the current row into the targets, in order.
  template <class... T>
  Result<void> scan(T&... out) const {
    if (!stmt_.stmt) return std::unexpected(Error(base::ErrorKind::Invalid, "sql: scan without a row"));
    if (static_cast<int>(sizeof...(T)) > columns())
      return std::unexpected(Error(base::ErrorKind::Invalid, "sql: more targets than columns"));
    Result<void> res;
    int i = 0;
    ((res ? (res = get(i++, out), 0) : 0), ...);
    return res;
  }

 private:
  std::shared_ptr<ConnHolder> holder_;
  StmtRef stmt_;
  int pending_ = 0;  // result of the step done before the rows were handed out; 0 once used
  bool onRow_ = false;
  std::optional<Error> err_;
};

// The result of a query for one row; its error shows when it is scanned.
class Row {
 public:
  Row(Result<Rows> rows) : rows_(std::move(rows)) {}
  // Scans the first row into the targets and closes the rows; no row gives noRows().
  template <class... T>
  Result<void> scan(T&... out) {
    if (!rows_) return std::unexpected(rows_.error());
    Rows& r = *rows_;
    if (!r.next()) {
      auto e = r.err();
      r.close();
      if (e) return std::unexpected(*e);
      return std::unexpected(noRows());
    }
    auto res = r.scan(out...);
    r.close();
    return res;
  }
  // The error of the query itself, before any scan.
  std::optional<Error> err() const {
    if (!rows_) return rows_.error();
    return std::nullopt;
  }

 private:
  Result<Rows> rows_;
};

// Runs a query on the holder's connection up to its first row (timed) and hands out the rows.
Result<Rows> runQuery(const std::shared_ptr<ConnHolder>& holder, std::string_view sql, Args args);
// The first column of the first row as an integer (0 for NULL).
Result<int64_t> queryInt(Conn& c, std::string_view sql);

// Registers the "UNICODE" collation (and the other functions every connection carries) for
// every connection the process opens from now on. Idempotent; aborts the process when
// SQLite refuses the registration.
void registerExtensions();

}  // namespace brindel::db
