#include "server/acquire/watch.h"

#include <vector>

#include "base/jsonvalue.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/jobs/model.h"

namespace brindel::server {

base::Result<int64_t> matchesTo(db::Execer& ex, int64_t now, MatchState target, bool byRule,
                                std::span<const MatchState> from, std::string_view where, db::Args args) {
  std::string sql =
      "UPDATE watch_matches SET state = ?1, "
      "wanted_at = CASE WHEN ?1 = 'wanted' THEN ?2 ELSE wanted_at END, "
      "by_rule = CASE WHEN ?1 = 'wanted' AND ?3 THEN 1 ELSE 0 END "
      "WHERE EXISTS (SELECT 1 FROM json_each(?4) WHERE value = state)";
  if (!where.empty()) {
    sql += " AND (";
    sql += where;
    sql += ")";
  }
  const std::string sources = db::jsonString(std::vector<std::string>(from.begin(), from.end()));
  std::vector<db::Value> all = {db::Value(target), db::Value(now), db::Value(byRule), db::Value(sources)};
  all.insert(all.end(), args.begin(), args.end());
  auto r = ex.execArgs(sql, db::Args(all.data(), all.size()));
  if (!r) return std::unexpected(r.error());
  return r->rowsAffected;
}

base::Result<int64_t> matchesToArgs(App& app, MatchState target, bool byRule, std::span<const MatchState> from,
                                    std::string_view where, db::Args args) {
  return matchesTo(*app.db, jobNow(app), target, byRule, from, where, args);
}

}  // namespace brindel::server
