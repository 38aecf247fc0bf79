/*
 * Runs the loops declared in the header. RowSeq::begin issues the query and moves to the first
 * row, each increment calls advance, and live_ alone tells the loop whether a row is there. A
 * failure goes to the log through readFailed and ends the loop as if the rows had run out.
 */
#include "db/read.h"

#include "console/console.h"
#include "db/tx.h"

namespace brindel::db {

void readFailed(const Error& e, const std::source_location& loc) {
  static const console::Logger log{"db"};
  log.errorf("A read failed, {}: {}", callPlace(loc, false), e.message());
}

void HeldArgs::push(const Value& v) {
  if (v.type() == Value::Type::Text || v.type() == Value::Type::Blob) {
    texts_.emplace_back(v.s());
    std::string_view held = texts_.back();
    vals_.push_back(v.type() == Value::Type::Text ? Value(held) : Value(Blob{held}));
  } else {
    vals_.push_back(v);
  }
}

HeldArgs::HeldArgs(Args a) {
  // Room for all texts up front: were texts_ to grow during push, short strings would move and the
  // views in vals_ would dangle.
  texts_.reserve(a.size());
  for (const Value& v : a) push(v);
}

void Clause::appendTo(std::vector<Value>& out) const {
  for (const Arg& a : args) {
    if (const auto* i = std::get_if<int64_t>(&a))
      out.emplace_back(*i);
    else if (const auto* d = std::get_if<double>(&a))
      out.emplace_back(*d);
    else
      out.emplace_back(std::string_view(std::get<std::string>(a)));
  }
}

Clause Clause::operator&&(const Clause& o) const {
  if (o.empty()) return *this;
  if (empty()) return o;
  Clause c{sql + " AND " + o.sql, args};
  c.args.insert(c.args.end(), o.args.begin(), o.args.end());
  return c;
}

RowSeq::Iterator RowSeq::begin() {
  rows_.close();
  live_ = false;
  auto r = db_.queryArgs(sql_, args_.args());
  if (!r) {
    readFailed(r.error(), loc_);
    return Iterator(this);
  }
  rows_ = std::move(*r);
  live_ = true;
  advance();
  return Iterator(this);
}

void RowSeq::advance() {
  if (!live_) return;
  if (rows_.next()) return;
  live_ = false;
  // The error is logged here, where the row count gives no hint of it.
  if (auto e = rows_.err()) readFailed(*e, loc_);
  rows_.close();
}

}  // namespace brindel::db
