// Queueing and moving jobs, the server's write transactions and the start summary of the queue.
#include "server/jobs/queue.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "console/console.h"
#include "db/read.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"

namespace brindel::server {

// ---- Queueing -----------------------------------------------------------------------------------

namespace jobs_queue {
// The states in which a twin absorbs a new request.
const char* pendingSet(std::string_view kind) {
  // For a queued-only kind, a request made while its twin runs gets a row of its own, to run after
  // or beside it.
  return queuedOnlyKind(kind) ? "('queued')" : "('queued', 'running')";
}

// Three outcomes: the twin's id, an empty optional when there is none, or the error of a failed
// read. "No rows" is therefore not an error to the callers.
base::Result<std::optional<int64_t>> pendingTwin(db::Dbtx& tx, std::string_view kind, int64_t ref, std::string_view arg) {
  int64_t id = 0;
  std::string sql = fmt::format("SELECT id FROM jobs WHERE kind = ? AND ref = ? AND arg = ? AND state IN {} LIMIT 1",
                                pendingSet(kind));
  auto r = tx.queryRow(sql, kind, ref, arg).scan(id);
  if (r) return std::optional<int64_t>(id);
  if (db::isNoRows(r.error())) return std::optional<int64_t>();
  return std::unexpected(r.error());
}
}  // namespace jobs_queue

// Looks for a twin, clears failed rows of the same kind, ref and arg, then inserts under a guard
// that repeats the twin test. An absorbed request leaves the twin as it is: asking with priority 1
// for a job already queued at 100 gives back its id, and it stays at 100.
base::Result<int64_t> enqueueIn(db::Dbtx& tx, std::string_view kind, int64_t ref, std::string_view arg, int priority) {
  auto twin = jobs_queue::pendingTwin(tx, kind, ref, arg);
  if (!twin) return std::unexpected(twin.error());
  if (*twin) return **twin;
  // Only failed rows make way for the new one; done and cancelled rows of the same request stay in
  // the table.
  if (auto d = tx.exec("DELETE FROM jobs WHERE kind = ? AND ref = ? AND arg = ? AND state = 'failed'", kind, ref, arg); !d)
    return std::unexpected(d.error());
  // The guard decides: of two requests at once only one row is written.
  std::string ins = fmt::format(
      "INSERT INTO jobs (kind, ref, arg, priority, created_at) SELECT ?, ?, ?, ?, ? WHERE NOT EXISTS "
      "(SELECT 1 FROM jobs WHERE kind = ? AND ref = ? AND arg = ? AND state IN {})",
      jobs_queue::pendingSet(kind));
  // The first five values fill the new row, the last three the guard's test.
  auto r = tx.exec(ins, kind, ref, arg, priority, db::now(), kind, ref, arg);
  if (!r) return std::unexpected(r.error());
  if (r->rowsAffected > 0) return r->lastInsertId;
  // Nothing was inserted, so the guard met a twin that appeared after the first look. If that one
  // has left the pending states by now too, the caller gets the no-rows error instead of an id.
  auto again = jobs_queue::pendingTwin(tx, kind, ref, arg);
  if (!again) return std::unexpected(again.error());
  if (!*again) return std::unexpected(db::noRows());
  return **again;
}

base::Result<int64_t> enqueue(App& a, std::string_view kind, int64_t ref, std::string_view arg, int priority) {
  // A refusal returns before anything is written. enqueueIn does not ask this guard, so code that
  // queues inside a transaction gets no such check from it.
  if (auto& guard = jobs::seams(a).checkAIQueue; guard)
    if (auto g = guard(a, kind, arg); !g) return std::unexpected(g.error());
  auto id = enqueueIn(*a.db, kind, ref, arg, priority);
  // Wakes the lane also when a pending twin absorbed the request; without a runner the row simply
  // stays queued.
  if (id && a.jobs) a.jobs->pokeKind(kind);
  return id;
}

base::Result<std::vector<MovedJob>> moveJobsArgs(db::Dbtx& tx, std::string_view to, std::string_view from,
                                                 std::string_view extra, std::string_view cond, db::Args args) {
  // The parentheses around the condition keep an OR inside it from escaping the state test.
  // Cancelling with the condition "ref = ?" gives: UPDATE jobs SET state = 'cancelled',
  // finished_at = ?, lease_until = NULL WHERE state IN ('queued') AND (ref = ?) RETURNING id,
  // kind.
  std::string sql = fmt::format("UPDATE jobs SET state = '{}'{} WHERE state IN {} AND ({}) RETURNING id, kind", to, extra,
                                from, cond);
  auto rows = tx.queryArgs(sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<MovedJob> out;
  while (rows->next()) {
    MovedJob m;
    if (auto s = rows->scan(m.id, m.kind); !s) return std::unexpected(s.error());
    out.push_back(std::move(m));
  }
  // The loop ends the same way on a failed read as after the last row; only this check tells a
  // full list from a cut one.
  if (auto e = rows->err()) return std::unexpected(*e);
  return out;
}

base::Result<std::vector<MovedJob>> cancelQueuedArgs(db::Dbtx& tx, std::string_view cond, db::Args args) {
  std::vector<db::Value> all;
  int64_t now = db::now();
  // The time goes first because the placeholder of finished_at stands before those of the
  // condition.
  all.emplace_back(now);
  all.insert(all.end(), args.begin(), args.end());
  return moveJobsArgs(tx, "cancelled", "('queued')", ", finished_at = ?, lease_until = NULL", cond, db::Args(all));
}

base::Result<std::vector<MovedJob>> dueNowArgs(App& a, std::string_view cond, db::Args args) {
  const int64_t now = jobNow(a);
  std::vector<db::Value> all{db::Value(now)};
  all.insert(all.end(), args.begin(), args.end());
  // The state stays queued and only the wait is cleared. With the clock at 900, a job with
  // not_before 1000 is set to 0 and listed, while one with 800 is already due and is neither
  // changed nor returned.
  auto moved = moveJobsArgs(*a.db, "queued", "('queued')", ", not_before = 0",
                            fmt::format("not_before > ? AND ({})", cond), db::Args(all));
  if (moved && !moved->empty() && a.jobs) a.jobs->poke();
  return moved;
}

void hurry(App& a, std::string_view kind, int64_t ref) {
  // A lower number comes first. The last test leaves jobs at priority 1 or below alone, so this
  // never pushes a job back.
  db::bestEffort(a.db->exec(
      "UPDATE jobs SET priority = ? WHERE kind = ? AND ref = ? AND arg = '' AND state = 'queued' AND priority > ?", 1, kind,
      ref, 1));
}

int activeJobs(App& a, std::string_view kind, std::optional<int64_t> ref) {
  int64_t n = 0;
  base::Result<void> r;
  // Tests whether a ref was given, not its value: ref 0 counts the jobs of ref 0, no ref counts
  // the whole kind.
  if (ref)
    r = a.db->queryRow("SELECT COUNT(*) FROM jobs WHERE kind = ? AND ref = ? AND state IN ('queued', 'running')", kind, *ref)
            .scan(n);
  else
    r = a.db->queryRow("SELECT COUNT(*) FROM jobs WHERE kind = ? AND state IN ('queued', 'running')", kind).scan(n);
  return r ? static_cast<int>(n) : 0;
}

// ---- The server's write transactions --------------------------------------------------------

namespace jobs_queue {
db::TxHooks wakeOnCommit(App& a) {
  db::TxHooks h;
  // The hook holds the runner weakly: it does not keep it alive, and a commit without a runner
  // wakes nothing.
  std::weak_ptr<JobRunner> weak = a.jobs;
  h.onCommit = [weak] {
    if (auto r = weak.lock()) r->poke();
  };
  return h;
}

}  // namespace jobs_queue

base::Result<void> inTx(App& a, const db::TxWork& work) { return db::inTx(*a.db, work, jobs_queue::wakeOnCommit(a)); }

base::Result<void> enqueueMany(App& a, std::string_view kind, const std::vector<int64_t>& ids, std::string_view arg,
                               int priority, const std::vector<db::TxWork>& callbacks) {
  constexpr size_t kBatch = 500;
  size_t from = 0;
  // The body runs at least once, so with no ids the callbacks still run, in a transaction of their
  // own. 1200 ids make batches of 500, 500 and 200, with the callbacks in the third.
  do {
    size_t to = std::min(ids.size(), from + kBatch);
    bool last = to == ids.size();
    // May run again for the same batch, so it changes nothing outside the transaction; the
    // callbacks have to bear a repeat as well.
    auto r = inTx(a, [&](db::Tx& tx) -> base::Result<void> {
      for (size_t i = from; i < to; ++i)
        if (auto j = enqueueIn(tx, kind, ids[i], arg, priority); !j) return std::unexpected(j.error());
      if (last)
        for (const auto& cb : callbacks)
          if (auto c = cb(tx); !c) return c;
      return {};
    });
    if (!r) return r;
    // Moves on only after the commit, so a repeated attempt starts from the same id.
    from = to;
  } while (from < ids.size());
  return {};
}

base::Result<int64_t> withPictureJob(App& a, int priority, const std::function<base::Result<int64_t>(db::Dbtx&)>& work) {
  int64_t id = 0;
  auto r = inTx(a, [&](db::Tx& tx) -> base::Result<void> {
    auto w = work(tx);
    if (!w) return std::unexpected(w.error());
    // Overwritten on each attempt, so the id belongs to the row that was committed; the job refers
    // to that same row.
    id = *w;
    if (auto j = enqueueIn(tx, "images", id, "", priority); !j) return std::unexpected(j.error());
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return id;
}

void logQueue(App& a) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"probe", "probe"},     {"identify", "identification"}, {"normalize", "normalization"},
      {"images", "image"},    {"qa", "quality check"},        {"trash", "inbox cleanup"},
      {"hash", "fingerprint"}, {"backup", "backup"},          {"mediadb", "mediadb"},
  };
  int64_t total = 0;
  std::vector<std::string> parts;
  for (db::Rows& r : db::rowsOf(*a.db,
                                "SELECT kind, COUNT(*) AS n FROM jobs WHERE state IN ('queued', 'running') "
                                "GROUP BY kind ORDER BY n DESC, kind")) {
    std::string kind;
    int64_t n = 0;
    // A row that cannot be read is left out of both the total and the list, which keeps the two in
    // step.
    if (!r.scan(kind, n)) continue;
    total += n;
    // A kind without an entry appears under its own name.
    auto it = names.find(kind);
    parts.push_back(fmt::format("{} {}", n, it == names.end() ? kind : it->second));
  }
  if (total < 1) return;
  jobsLog().infof("Resuming {} {}", console::plural(total, "pending job", "pending jobs"),
                          console::dim("(" + base::join(parts, ", ") + ")"));
}

}  // namespace brindel::server
