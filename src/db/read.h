// Read helpers: a loop over the rows of one query, one column as a list, two columns as a
// map. A read that fails does not stop its caller: it is logged ("A read failed, <place>:
// <error>", system "db") and the helper gives what it has.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/db.h"

namespace brindel::db {

// A statement text that remembers where it was written, for the log line of a failed read.
struct At {
  std::string_view sql;
  std::source_location loc;
  At(const char* s, std::source_location l = std::source_location::current()) : sql(s), loc(l) {}
  At(std::string_view s, std::source_location l = std::source_location::current()) : sql(s), loc(l) {}
  At(const std::string& s, std::source_location l = std::source_location::current()) : sql(s), loc(l) {}
};

// Logs a failed read at the given place.
void readFailed(const Error& e, const std::source_location& loc);

// Arguments kept by value (texts copied), so that a sequence can outlive the expression
// that made it.
class HeldArgs {
 public:
  HeldArgs() = default;
  template <class... A>
  explicit HeldArgs(const A&... a) {
    texts_.reserve(sizeof...(A));
    (push(Value(a)), ...);
  }
  // The values of an argument list made elsewhere (a Clause's beside the caller's own).
  explicit HeldArgs(Args a);
  HeldArgs(const HeldArgs&) = delete;
  HeldArgs& operator=(const HeldArgs&) = delete;
  Args args() const { return Args(vals_.data(), vals_.size()); }

 private:
  void push(const Value& v);
  std::vector<std::string> texts_;
  std::vector<Value> vals_;
};

// An SQL condition with the arguments of its "?" parameters, in the order they stand in the
// text. The caller puts `sql` into its WHERE clause and `args` at the same place in its own
// argument list; an empty condition has neither.
struct Clause {
  using Arg = std::variant<int64_t, std::string, double>;
  std::string sql;
  std::vector<Arg> args;
  bool empty() const { return sql.empty(); }
  // Appends the arguments as Values, which view this clause's texts (keep it alive).
  void appendTo(std::vector<Value>& out) const;
  // The two conditions joined with " AND " (either may be empty).
  Clause operator&&(const Clause& o) const;
};

// The rows of one query, run anew by each loop over it:
//   for (Rows& r : rowsOf(db, "SELECT id FROM t WHERE x = ?", x)) { ...; if (enough) break; }
// A failed query logs and gives no row; an error while iterating is logged after the last
// row; leaving the loop early closes the rows without any check.
class RowSeq {
 public:
  template <class... A>
  RowSeq(Dbtx& db, At sql, const A&... a) : db_(db), sql_(sql.sql), loc_(sql.loc), args_(a...) {}
  RowSeq(const RowSeq&) = delete;
  RowSeq& operator=(const RowSeq&) = delete;

  struct End {};
  class Iterator {
   public:
    Rows& operator*() const { return seq_->rows_; }
    Iterator& operator++() {
      seq_->advance();
      return *this;
    }
    bool operator==(End) const { return !seq_->live_; }

   private:
    friend class RowSeq;
    explicit Iterator(RowSeq* s) : seq_(s) {}
    RowSeq* seq_;
  };
  Iterator begin();
  End end() const { return {}; }

 private:
  void advance();
  Dbtx& db_;
  std::string sql_;
  std::source_location loc_;
  HeldArgs args_;
  Rows rows_;
  bool live_ = false;
};

template <class... A>
RowSeq rowsOf(Dbtx& db, At sql, const A&... args) {
  return RowSeq(db, sql, args...);
}

// The first column of every row, converted to T (int64_t or std::string); rows that do not
// convert (NULL, a text that is not a number) are skipped.
template <class T, class... A>
std::vector<T> queryCol(Dbtx& db, At sql, const A&... args) {
  std::vector<T> out;
  for (Rows& r : RowSeq(db, sql, args...)) {
    T v{};
    if (r.get(0, v)) out.push_back(std::move(v));
  }
  return out;
}

// The first two columns of every row as key and value; a later row with the same key
// replaces the earlier value; rows that do not convert are skipped. A NULL converts only
// into an optional value (as absent).
template <class K, class V, class... A>
std::map<K, V> queryMap(Dbtx& db, At sql, const A&... args) {
  std::map<K, V> out;
  for (Rows& r : RowSeq(db, sql, args...)) {
    K k{};
    V v{};
    if (r.get(0, k) && r.get(1, v)) out.insert_or_assign(std::move(k), std::move(v));
  }
  return out;
}

}  // namespace brindel::db
