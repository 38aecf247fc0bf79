// The job listing and the administrator's actions on jobs.
#include "http/body.h"
#include "server/jobs/jobsadmin.h"

#include <algorithm>
#include <set>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/web/http.h"

namespace brindel::server {

// Hands out a reference, so the install functions can set seams in place. a.jobsAdmin must exist
// before the first call, as it is dereferenced unchecked.
JobAdminSeams& jobAdminSeams(App& a) { return a.jobsAdmin->seams; }

// Containers are created explicitly before they are filled, so an empty listing still answers []
// for items and {} for counts and kinds instead of null.
void to_json(nlohmann::ordered_json& j, const JobList& l) {
  j = nlohmann::ordered_json::object();
  j["items"] = nlohmann::ordered_json::array();
  for (const JobRow& r : l.items) j["items"].push_back(nlohmann::ordered_json(r));
  j["total"] = l.total;
  j["counts"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : l.counts) j["counts"][k] = v;
  j["kinds"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : l.kinds) j["kinds"][k] = v;
  j["retriable"] = l.retriable;
  j["dismissable"] = l.dismissable;
}

namespace jobs_admin {

// Lifetime handed to keptFor for the four tallies of a listing. The rows of the page are read anew
// each time, so a total and the rows beside it can disagree for that long.
constexpr base::Duration kCountsKept = std::chrono::seconds(5);
constexpr int64_t kDefaultLimit = 200;
constexpr int64_t kMaxLimit = 500;

// Names the outer row as jobs.ref, so the statement around it must read from jobs without an
// alias.
const std::string kDamagedSQL =
    "(kind = 'normalize' AND EXISTS (SELECT 1 FROM media m WHERE m.id = jobs.ref AND m.source_damage IS NOT NULL))";
// True when a twin (same kind, ref and arg) is queued or running, or is newer and failed or
// cancelled too. If jobs 5 and 9 are failed twins, 5 is superseded and 9 is not, so a bulk retry
// puts back one of them. If a third twin is queued, both are superseded. A newer twin that is done
// does not count.
const std::string kSupersededSQL =
    "EXISTS (SELECT 1 FROM jobs AS t WHERE t.kind = jobs.kind AND t.ref = jobs.ref AND t.arg = jobs.arg "
    "AND t.id <> jobs.id AND (t.state IN ('queued', 'running') OR (t.id > jobs.id AND t.state IN ('failed', 'cancelled'))))";
// Cancelled jobs of any kind may go, failed ones only for images. The outer parentheses matter:
// callers join this to other conditions with AND, which would otherwise bind to the second half
// alone.
const std::string kDismissableSQL = "(state = 'cancelled' OR (state = 'failed' AND kind = 'images'))";

// The assignments of a job put back in the queue.
constexpr const char* kBack = ", attempts = 0, not_before = 0, error = NULL, finished_at = NULL, worker = NULL, lease_until = NULL";
// The states a job may be put back from. Unlike finishedState it leaves out 'done', so a completed
// job is not queued again.
constexpr const char* kFinished = "('failed', 'cancelled')";

// The states summed for the total of the "all" listing; a state missing here would be left out of
// that total.
const char* const kStates[] = {"queued", "running", "done", "failed", "cancelled"};

// The state filter as SQL and its argument (none for the fixed forms).
struct StateFilter {
  // Holds one ? exactly when arg is set.
  std::string sql;
  std::optional<std::string> arg;
};
// An empty state means the same as "active". "all" becomes the constant 1, so callers can append "
// AND ..." without a special case. Other text is bound as a value and never spliced in: an unknown
// state matches no row instead of breaking the statement.
StateFilter stateFilterOf(std::string_view state) {
  if (state.empty() || state == "active") return {"state IN ('queued', 'running')", std::nullopt};
  if (state == "all") return {"1", std::nullopt};
  return {"state = ?", std::string(state)};
}

// Condition and arguments of both filters; the values point into the texts it holds.
struct Where {
  std::string cond;
  std::vector<std::string> texts;
  // The Where must stay alive and unchanged until the query has used these values, which is why
  // callers keep it in a named local.
  std::vector<db::Value> values() const { return {texts.begin(), texts.end()}; }
};
// Texts are added in the order of their placeholders: ("failed", "images") gives "state = ? AND
// kind = ?" with failed, then images; ("all", "") gives "1" with no argument.
Where filters(std::string_view state, std::string_view kind) {
  auto sf = stateFilterOf(state);
  Where w{sf.sql, {}};
  if (sf.arg) w.texts.push_back(*sf.arg);
  if (!kind.empty()) {
    w.cond += " AND kind = ?";
    w.texts.emplace_back(kind);
  }
  return w;
}
// For tallies that must not follow the state filter, such as the counts per state.
Where kindOnly(std::string_view kind) {
  if (kind.empty()) return {"1", {}};
  return {"kind = ?", {std::string(kind)}};
}

// The condition is spliced into the statement, so it must be built from fixed text, with request
// values passed in args. A failed read is reported and counted as 0, so the listing still answers.
int64_t countWhere(App& a, const std::string& cond, const std::vector<db::Value>& args) {
  int64_t n = 0;
  auto rows = a.db->queryArgs("SELECT COUNT(*) FROM jobs WHERE " + cond, db::Args(args));
  if (!rows) {
    db::readFailed(rows.error(), std::source_location::current());
    return 0;
  }
  if (rows->next()) (void)rows->scan(n);
  return n;
}

// Column and condition go into the SQL as they stand; the callers name "state" or "kind"
// themselves. A group without rows is absent from the map, not zero, and a failed read gives an
// empty map.
std::map<std::string, int64_t> grouped(App& a, const std::string& column, const std::string& cond,
                                       const std::vector<db::Value>& args) {
  std::map<std::string, int64_t> out;
  auto rows = a.db->queryArgs(fmt::format("SELECT {0}, COUNT(*) FROM jobs WHERE {1} GROUP BY {0}", column, cond),
                              db::Args(args));
  if (!rows) {
    db::readFailed(rows.error(), std::source_location::current());
    return out;
  }
  while (rows->next()) {
    std::string k;
    int64_t n = 0;
    if (rows->scan(k, n)) out[k] = n;
  }
  return out;
}

// Running jobs come first, then queued ones by ascending priority number and then id: a queued job
// with priority 1 and id 8 stands before one with priority 5 and id 3. For rows that are not
// queued the second key is a constant 0 and the negated time puts the newest first, with
// created_at standing in while finished_at is NULL.
constexpr const char* kActiveOrder =
    " ORDER BY CASE state WHEN 'running' THEN 0 WHEN 'queued' THEN 1 ELSE 2 END, "
    "CASE WHEN state = 'queued' THEN priority ELSE 0 END, "
    "CASE WHEN state = 'queued' THEN id ELSE -COALESCE(finished_at, created_at) END";
// The id settles ties within one second. The sort in listJobs that merges finished jobs must use
// the same order.
constexpr const char* kFinishedOrder = " ORDER BY finished_at DESC, id DESC";

bool finishedState(std::string_view s) { return s == "done" || s == "failed" || s == "cancelled"; }

// Without a runner this does nothing, and the moved rows simply stay queued in the table.
void kick(App& a) {
  if (a.jobs) a.jobs->poke();
}

// Moves back the jobs meeting the condition (on the row of `jobs`) from failed or cancelled.
base::Result<int64_t> moveBack(App& a, const std::string& cond, const std::string& idsJSON) {
  // idsJSON is bound to the single placeholder of cond, so a condition passed here must contain
  // exactly one.
  auto moved = moveJobs(*a.db, "queued", kFinished, kBack, cond, idsJSON);
  if (!moved) return std::unexpected(moved.error());
  return static_cast<int64_t>(moved->size());
}

// Takes media ids, not job ids. An empty list or an unset seam counts as nothing retried.
int64_t retryEncodes(App& a, const std::vector<int64_t>& media) {
  if (media.empty()) return 0;
  auto& retry = jobAdminSeams(a).retryEncode;
  return retry ? retry(a, media) : 0;
}

}  // namespace jobs_admin

// Takes in failed jobs only, whereas retryJob and batchJobs also accept cancelled ones. It has no
// placeholders, so callers can append conditions with their own arguments. Built on the first call
// and kept, which keeps the returned reference valid.
const std::string& retriableSQL() {
  using namespace jobs_admin;
  static const std::string s = "(state = 'failed' AND NOT " + modelWorkSQL() + " AND NOT " + kDamagedSQL + " AND NOT " +
                               kSupersededSQL + ")";
  return s;
}

// Takes the tallies from the kept values, reads the rows from the start up to the end of the page,
// cuts the page out, then enriches only those rows with live progress, facts and estimates.
JobList listJobs(App& a, std::string_view state, std::string_view kind, int64_t offset, int64_t limit) {
  using namespace jobs_admin;
  JobList out;
  // Owned copies, because the cache keys are built from them and the lambdas below capture them.
  std::string k(kind), s(state);
  // Counts per state ignore the state filter, so the key names the kind alone. A key must name
  // each input its lambda uses, or two different listings would share one tally.
  out.counts = *keptFor<std::map<std::string, int64_t>>(a, "jobs " + k, kCountsKept, [&a, k] {
    auto w = kindOnly(k);
    return grouped(a, "state", w.cond, w.values());
  });
  out.retriable = *keptFor<int64_t>(a, "jobs retriable " + k, kCountsKept, [&a, k] {
    auto w = kindOnly(k);
    return countWhere(a, retriableSQL() + " AND " + w.cond, w.values());
  });
  // The mirror of the counts: grouped by kind, following the state filter and ignoring the kind
  // filter.
  out.kinds = *keptFor<std::map<std::string, int64_t>>(a, "jobs kinds " + s, kCountsKept, [&a, s] {
    auto w = filters(s, "");
    return grouped(a, "kind", w.cond, w.values());
  });
  // Follows both filters, so both are in the key.
  out.dismissable = *keptFor<int64_t>(a, "jobs dismissable " + s + " " + k, kCountsKept, [&a, s, k] {
    auto w = filters(s, k);
    return countWhere(a, kDismissableSQL + " AND " + w.cond, w.values());
  });
  // Grouping leaves out states without jobs, hence 0 for a missing entry.
  auto count = [&](std::string_view st) {
    auto it = out.counts.find(std::string(st));
    return it == out.counts.end() ? int64_t(0) : it->second;
  };
  // Derived from the counts instead of another query. With 2 running, 3 queued and 4 failed jobs,
  // "active" gives 5, "failed" 4 and "all" 9; an unknown state gives 0.
  if (s == "all")
    for (const char* st : kStates) out.total += count(st);
  else if (s.empty() || s == "active")
    out.total = count("running") + count("queued");
  else
    out.total = count(s);

  if (offset < 0) offset = 0;
  if (limit <= 0) limit = 1;
  if (limit > kMaxLimit) limit = kMaxLimit;
  // Rows are read from the first one and the page is cut out afterwards, as "all" is merged from
  // several queries: offset 200 with limit 200 reads up to 400 rows.
  int64_t n = offset + limit;
  std::vector<Job> read;
  if (s == "all") {
    auto w = filters("active", k);
    read = jobsWhere(a, w.cond + kActiveOrder, n, w.values());
    // Finished jobs follow the active ones, so they are read only when the active ones do not
    // reach the end of the page.
    int64_t rest = n - static_cast<int64_t>(read.size());
    if (rest > 0) {
      std::vector<Job> ended;
      // Each state may supply the whole remainder, so each is read up to rest: with rest 50 at
      // most 150 rows are read, and the newest 50 survive the sort and the cut.
      for (const char* st : {"done", "failed", "cancelled"}) {
        auto w = filters(st, k);
        auto part = jobsWhere(a, w.cond + kFinishedOrder, rest, w.values());
        ended.insert(ended.end(), part.begin(), part.end());
      }
      // Repeats kFinishedOrder, so the merged rows stand as a single query would have ordered
      // them.
      std::stable_sort(ended.begin(), ended.end(), [](const Job& x, const Job& y) {
        if (x.finishedAt != y.finishedAt) return x.finishedAt > y.finishedAt;
        return x.id > y.id;
      });
      if (static_cast<int64_t>(ended.size()) > rest) ended.resize(static_cast<size_t>(rest));
      read.insert(read.end(), ended.begin(), ended.end());
    }
  } else {
    auto w = filters(s, k);
    read = jobsWhere(a, w.cond + (finishedState(s) ? kFinishedOrder : kActiveOrder), n, w.values());
  }
  int64_t got = static_cast<int64_t>(read.size());
  // An offset past the end gives an empty page: with 250 rows read and offset 400, from and to are
  // both 250.
  int64_t from = std::min(offset, got);
  int64_t to = std::min(from + limit, got);
  std::vector<Job> page(read.begin() + from, read.begin() + to);

  // The runner's progress and stage replace those read from the table for jobs it holds live. The
  // state stays as read, so the row still fits the filter that chose it.
  if (a.jobs) {
    std::map<int64_t, Job> live;
    for (Job& j : liveJobs(*a.jobs)) live.emplace(j.id, std::move(j));
    for (Job& j : page)
      if (auto it = live.find(j.id); it != live.end()) {
        j.progress = it->second.progress;
        j.stage = it->second.stage;
        // A live job without usage keeps what the table row had.
        if (it->second.usage) j.usage = it->second.usage;
      }
  }
  MediaRefs refs;
  // Facts are read once for the whole page, not per row. The refs map passes through here before
  // it goes to the estimates, so keep this order.
  JobFacts facts = readJobFacts(a, page, refs);
  JobEstimates est;
  bool encodes = std::any_of(page.begin(), page.end(), [](const Job& j) {
    return j.kind == "normalize" && (j.state == jobstate::kRunning || j.state == jobstate::kQueued);
  });
  if (encodes)
    if (auto& feed = jobAdminSeams(a).activeWithEstimates; feed) est = feed(a, refs);
  out.items.reserve(page.size());
  for (Job& j : page) {
    JobRow row;
    row.job = std::move(j);
    // j has been moved from; from here on the job is read through the row.
    const Job& job = row.job;
    if (auto it = est.eta.find(job.id); it != est.eta.end()) row.eta = it->second;
    if (auto it = est.starts.find(job.id); it != est.starts.end()) row.starts = it->second;
    if (job.state == jobstate::kRunning) row.workerName = workerLabel(a, job.worker);
    describeJob(a, row, facts);
    // Impact and damage are set for failed jobs alone; other rows keep their defaults.
    if (job.state == jobstate::kFailed) {
      row.impact = failureImpact(a, row, facts);
      row.damaged = job.kind == "normalize" && facts.damaged.contains(job.ref);
    }
    out.items.push_back(std::move(row));
  }
  return out;
}

// Neither ordered nor paged. A failed read is reported and gives an empty list, which a caller
// cannot tell from no match.
std::vector<int64_t> jobIDs(App& a, std::string_view state, std::string_view kind) {
  auto w = jobs_admin::filters(state, kind);
  auto args = w.values();
  std::vector<int64_t> out;
  auto rows = a.db->queryArgs("SELECT id FROM jobs WHERE " + w.cond, db::Args(args));
  if (!rows) {
    db::readFailed(rows.error(), std::source_location::current());
    return out;
  }
  while (rows->next()) {
    int64_t id = 0;
    if (rows->scan(id)) out.push_back(id);
  }
  return out;
}

namespace jobs_admin {

// 404 "not found" unless a job row has the id.
base::Result<void> jobExists(App& a, int64_t id) {
  int64_t n = 0;
  // COUNT(*) returns a row even for an unknown id, so an error here is a real read failure and a
  // missing job shows as 0.
  if (auto c = a.db->queryRow("SELECT COUNT(*) FROM jobs WHERE id = ?", id).scan(n); !c) return base::fail(c.error());
  if (n == 0) return base::fail(http::errNotFound());
  return {};
}

}  // namespace jobs_admin

// Tries the ways back in turn: a waiting job is made due, a normalize job goes through the encode
// seam, and the rest are moved back to queued.
base::Result<void> retryJob(App& a, int64_t id) {
  using namespace jobs_admin;
  std::string kind, arg;
  int64_t ref = 0;
  // Only the missing row becomes a 404; other database errors pass through unchanged.
  if (auto row = a.db->queryRow("SELECT kind, ref, arg FROM jobs WHERE id = ?", id).scan(kind, ref, arg); !row)
    return base::fail(db::isNoRows(row.error()) ? http::errNotFound() : row.error());
  // Asked before anything is changed, so a refusal leaves the job as it was.
  if (auto& guard = jobs::seams(a).checkAIQueue; guard)
    if (auto g = guard(a, kind, arg); !g) return g;
  // A job waiting for a later try is tried now.
  auto due = dueNow(a, "id = ?", id);
  if (!due) return std::unexpected(due.error());
  // A non-empty result means the job was waiting for its next try and has been dealt with.
  if (!due->empty()) return {};
  // The seam works on media, so it gets the job's ref and not its id.
  if (kind == "normalize" && jobAdminSeams(a).retryEncode) {
    retryEncodes(a, {ref});
    return {};
  }
  // The single id travels as a list of one, 7 as [7], to fit the form moveBack expects. Unlike
  // batchJobs, this condition bars neither model work nor damaged sources.
  auto moved = moveBack(a, "id IN (SELECT value FROM json_each(?)) AND NOT " + kSupersededSQL, db::jsonString(std::vector{id}));
  if (!moved) return std::unexpected(moved.error());
  // The row was found above, so zero moved means that its state or a twin barred it: a conflict,
  // not a 404.
  if (*moved == 0)
    return base::fail(http::errStatus(409, "the same task is already waiting or under way, or it was tried again since"));
  kick(a);
  return {};
}

// The condition sits inside the DELETE, so no state change can slip in between a check and the
// removal. Only when nothing was deleted does a second query tell an unknown id (404) from a job
// that must stay (409).
base::Result<void> dismissJob(App& a, int64_t id) {
  auto r = a.db->exec("DELETE FROM jobs WHERE id = ? AND " + jobs_admin::kDismissableSQL, id);
  if (!r) return std::unexpected(r.error());
  if (r->rowsAffected == 0) {
    if (auto known = jobs_admin::jobExists(a, id); !known) return known;
    return base::fail(http::errStatus(409, "this failure stays until its cause is fixed"));
  }
  return {};
}

// Ids that are unknown or do not qualify are passed over without an error; the answer counts what
// was acted on.
base::Result<int64_t> batchJobs(App& a, const std::vector<int64_t>& ids, std::string_view what) {
  using namespace jobs_admin;
  // The whole selection is bound as one JSON text, so the statement stays the same for any number
  // of ids.
  std::string js = db::jsonString(ids);
  const std::string among = "id IN (SELECT value FROM json_each(?))";
  if (what == "retry") {
    // Read once, because it decides both who takes the normalize jobs and whether they are
    // excluded from the move below.
    bool viaEncode = static_cast<bool>(jobAdminSeams(a).retryEncode);
    int64_t done = 0;
    if (viaEncode)
      done += retryEncodes(a, db::queryCol<int64_t>(*a.db,
                                                    "SELECT DISTINCT ref FROM jobs WHERE " + among +
                                                        " AND kind = 'normalize' AND state IN " + kFinished + " AND NOT " +
                                                        kDamagedSQL,
                                                    js));
    std::string cond = among + " AND NOT " + modelWorkSQL() + " AND NOT " + kSupersededSQL + " AND NOT " + kDamagedSQL;
    // Without this the normalize rows already handed to the seam could be moved a second time.
    if (viaEncode) cond += " AND kind <> 'normalize'";
    auto moved = moveBack(a, cond, js);
    if (!moved) return std::unexpected(moved.error());
    kick(a);
    // Adds what the seam reports for media to the number of jobs moved. Media are picked with
    // DISTINCT, so two failed normalize jobs of one media are handed over once.
    return done + *moved;
  }
  if (what == "cancel") {
    // The answer counts jobs found queued or running at this moment; finished ones in the
    // selection add nothing.
    auto active = db::queryCol<int64_t>(*a.db, "SELECT id FROM jobs WHERE " + among + " AND state IN ('queued', 'running')", js);
    if (a.jobs) cancelWait(*a.jobs, active);
    return static_cast<int64_t>(active.size());
  }
  if (what == "dismiss") {
    // Jobs that may not be dismissed stay and lower the count, where dismissJob would answer 409.
    auto r = a.db->exec("DELETE FROM jobs WHERE " + among + " AND " + kDismissableSQL, js);
    if (!r) return std::unexpected(r.error());
    return r->rowsAffected;
  }
  return base::fail(http::errStatus(400, "unknown action"));
}

// A blank kind means every kind. kFinished would admit cancelled jobs, but retriableSQL asks for
// failed ones, so cancelled jobs stay put.
base::Result<int64_t> retryFailed(App& a, std::string_view kindIn) {
  using namespace jobs_admin;
  std::string kind(base::trimSpace(kindIn));
  // A copy, since the conditions appended below must not reach the shared text.
  std::string cond = retriableSQL();
  if (!kind.empty()) cond += " AND kind = ?";
  bool viaEncode = static_cast<bool>(jobAdminSeams(a).retryEncode);
  int64_t done = 0;
  if (viaEncode) {
    std::vector<db::Value> args;
    if (!kind.empty()) args.emplace_back(kind);
    std::vector<int64_t> media;
    // With another kind, say images, the condition asks for two kinds at once and selects nothing,
    // so no encode is touched.
    auto rows = a.db->queryArgs("SELECT DISTINCT ref FROM jobs WHERE kind = 'normalize' AND " + cond, db::Args(args));
    if (rows)
      while (rows->next()) {
        int64_t ref = 0;
        if (rows->scan(ref)) media.push_back(ref);
      }
    done += retryEncodes(a, media);
    // The reverse case: with kind normalize this makes the condition impossible, and the move
    // below changes nothing.
    cond += " AND kind <> 'normalize'";
  }
  // Two calls because the bound arguments must match the placeholders: cond has one ? only when a
  // kind was given.
  base::Result<std::vector<MovedJob>> moved =
      kind.empty() ? moveJobs(*a.db, "queued", kFinished, kBack, cond) : moveJobs(*a.db, "queued", kFinished, kBack, cond, kind);
  if (!moved) return std::unexpected(moved.error());
  kick(a);
  return done + static_cast<int64_t>(moved->size());
}

void apiJobs(App& a, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  // The handlers outlive this call and hold this pointer, so the App must outlive the mux.
  App* app = &a;
  // Each changing route forgets the activity feed once it has answered.
  auto changing = [app](http::JsonFunc fn) -> http::JsonFunc {
    return [app, fn = std::move(fn)](http::Request& r) -> Out {
      auto out = fn(r);
      // Runs after a failure too, since an action may have changed some jobs before it failed.
      forgetKept(*app, {"activity feed"});
      return out;
    };
  };
  // The id list answers null when nothing matches, which the JSON adapter would turn into
  // {"ok":true}: that answer is written here.
  http::Handler list = http::handler([app](http::Request& r) -> Out {
    // Only defaults for missing values are set here; listJobs brings both numbers into range.
    int64_t offset = http::queryInt(r, "offset", 0);
    int64_t limit = http::queryInt(r, "limit", jobs_admin::kDefaultLimit);
    return base::Json(listJobs(*app, r.query("state").value_or(""), r.query("kind").value_or(""), offset, limit));
  });
  mux.route("GET /api/admin/jobs", requireUser(requireAdmin([app, list](http::ResponseWriter& w, http::Request& r) {
              // A request for everything gets bare ids under the same filters; offset and limit
              // play no part.
              if (!http::everyAsked(r)) return list(w, r);
              auto ids = jobIDs(*app, r.query("state").value_or(""), r.query("kind").value_or(""));
              http::writeJSON(w, 200, ids.empty() ? base::Json(nullptr) : base::Json(ids));
            })));
  adminRoute(mux, "POST /api/admin/jobs/{id}/cancel", changing([app](http::Request& r) -> Out {
               const int64_t id = http::pathID(r, "id");
               // Checked first so an unknown id answers 404. For a known job the route answers
               // success whatever its state.
               if (auto known = jobs_admin::jobExists(*app, id); !known) return std::unexpected(known.error());
               if (app->jobs) cancelWait(*app->jobs, {id});
               return base::Json(nullptr);
             }));
  adminRoute(mux, "POST /api/admin/jobs/{id}/retry", changing([app](http::Request& r) -> Out {
               if (auto d = retryJob(*app, http::pathID(r, "id")); !d) return std::unexpected(d.error());
               return base::Json(nullptr);
             }));
  adminRoute(mux, "DELETE /api/admin/jobs/{id}", changing([app](http::Request& r) -> Out {
               if (auto d = dismissJob(*app, http::pathID(r, "id")); !d) return std::unexpected(d.error());
               return base::Json(nullptr);
             }));
  adminRoute(mux, "POST /api/admin/jobs/batch", changing([app](http::Request& r) -> Out {
               auto body = http::readJSON(r);
               if (!body) return std::unexpected(body.error());
               auto ids = http::memberOf<std::vector<int64_t>>(*body, "ids", "a list of numbers");
               if (!ids) return std::unexpected(ids.error());
               auto what = http::memberOf<std::string>(*body, "what", "a text");
               if (!what) return std::unexpected(what.error());
               // A missing ids member acts as an empty list; a missing what becomes "" and ends in
               // the 400 of batchJobs.
               auto done = batchJobs(*app, ids->value_or(std::vector<int64_t>{}), what->value_or(""));
               if (!done) return std::unexpected(done.error());
               return base::Json{{"done", *done}};
             }));
  adminRoute(mux, "POST /api/admin/jobs/retry-failed", changing([app](http::Request& r) -> Out {
               auto body = http::readJSON(r);
               if (!body) return std::unexpected(body.error());
               auto kind = http::memberOf<std::string>(*body, "kind", "a text");
               if (!kind) return std::unexpected(kind.error());
               // A body without kind retries the failed jobs of every kind.
               auto n = retryFailed(*app, kind->value_or(""));
               if (!n) return std::unexpected(n.error());
               return base::Json{{"retried", *n}};
             }));
}

}  // namespace brindel::server
