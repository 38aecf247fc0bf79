/*
 * Builds and runs guarded updates of identification states, and cancels queued identify jobs.
 * setIdent and identAgain give a condition and its arguments to setIdentWhere, which passes them
 * to setIdentWhereArgs, where the statement is put together and run on the caller's handle. No
 * function here opens a transaction, so a caller that needs several steps to hold together must
 * bring one.
 */
#include "server/library/mediaident.h"

#include <fmt/format.h>

#include "base/text.h"
#include "db/tx.h"
#include "server/jobs/queue.h"

namespace brindel::server {

base::Result<int64_t> setIdentWhereArgs(db::Execer& ex, std::string_view cond, db::Args args, std::string_view state,
                                        std::string_view code, States allowed) {
  // The allowed states are written into the statement; only the four words can be.
  std::string from;
  for (auto s : allowed) {
    if (s != identState::pending && s != identState::matched && s != identState::manual && s != identState::failed)
      return base::failf(base::ErrorKind::Invalid, "setIdent: {} is not a state", base::quote(s));
    if (!from.empty()) from += ", ";
    from += "'" + std::string(s) + "'";
  }
  if (from.empty()) return int64_t(0);

  // The values must follow the order of the question marks: state, the code for failed only, the
  // time, then the condition's own arguments. With one argument that makes four values for failed
  // and three for pending.
  std::vector<db::Value> v;
  v.emplace_back(state);
  std::string error = "ident_error";
  if (state == identState::failed) {
    error = "?";
    v.emplace_back(code);
  } else if (state == identState::matched || state == identState::manual) {
    error = "NULL";
  }
  v.emplace_back(db::now());
  v.insert(v.end(), args.begin(), args.end());
  // The parentheses keep an OR inside the condition from slipping past the test on the allowed
  // states.
  std::string sql = fmt::format(
      "UPDATE media SET ident_state = ?, ident_error = {}, updated_at = ? WHERE ({}) AND ident_state IN ({})", error,
      cond, from);
  auto r = ex.execArgs(sql, db::Args(v.data(), v.size()));
  if (!r) return base::fail(r.error());
  return r->rowsAffected;
}

base::Result<int64_t> setIdent(db::Execer& ex, const std::vector<int64_t>& ids, std::string_view state,
                               std::string_view code, States allowed) {
  return setIdentWhere(ex, "id IN (SELECT value FROM json_each(?))", state, code, allowed, db::jsonString(ids));
}

// The two conditions exclude each other, so no file is changed by both steps. A placed file in a
// state other than manual stays as it is.
base::Result<void> identAgain(db::Execer& tx, const std::vector<int64_t>& ids) {
  const std::string list = db::jsonString(ids);
  auto unplaced = setIdentWhere(
      tx, "id IN (SELECT value FROM json_each(?)) AND NOT EXISTS (SELECT 1 FROM placements p WHERE p.media_id = media.id)",
      identState::pending, "", kFromAny, list);
  if (!unplaced) return base::fail(unplaced.error());
  auto placed = setIdentWhere(
      tx, "id IN (SELECT value FROM json_each(?)) AND EXISTS (SELECT 1 FROM placements p WHERE p.media_id = media.id)",
      identState::matched, "", kFromManual, list);
  if (!placed) return base::fail(placed.error());
  return {};
}

base::Result<void> cancelIdentify(db::Dbtx& tx, const std::vector<int64_t>& media) {
  if (media.empty()) return {};
  return db::asVoid(
      cancelQueued(tx, "kind = 'identify' AND ref IN (SELECT value FROM json_each(?))", db::jsonString(media)));
}

}  // namespace brindel::server
