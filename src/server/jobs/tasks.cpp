// Tasks: batch tasks rolled up from their jobs, self-run tasks counting their steps, the
// start-up end of tasks whose process died, the listing, stops and the task routes.
#include "server/jobs/tasks.h"

#include <algorithm>
#include <set>

#include "base/crash.h"
#include "base/jsonfields.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/events.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/queue.h"
#include "server/jobs/rows.h"
#include "server/jobs/runner.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {
constexpr base::Fields kTask{
    base::field("id", &Task::id),
    base::field("kind", &Task::kind),
    base::omitEmpty("title", &Task::title),
    base::omitEmpty("title_id", &Task::titleID),
    base::omitEmpty("stoppable", &Task::stoppable),
    base::field("total", &Task::total),
    base::field("done", &Task::done),
    base::omitEmpty("part", &Task::part),
    base::omitEmpty("kinds", &Task::kinds),
    base::omitEmpty("ended", &Task::ended),
    base::field("failed", &Task::failed),
    base::field("stopped", &Task::stopped),
    base::field("got", &Task::got),
    base::omitEmpty("error", &Task::error),
    base::field("placed", &Task::placed),
    base::field("left", &Task::left)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const Task& t) { kTask.write(j, t); }

namespace tasks_detail {

// All three are in seconds. An ended task stays in the listing for a minute, while its row is kept
// for a day; kCleanEvery spaces out the deletes of older rows.
constexpr int64_t kShownAfterEnd = 60;
constexpr int64_t kKeptAfterEnd = 86400;
constexpr int64_t kCleanEvery = 60;

TasksState& stateOf(App& a) { return *a.tasks; }

// Keeps the first occurrence of each value in its place: {5, 3, 5} becomes {5, 3}.
template <class T>
std::vector<T> uniq(const std::vector<T>& in) {
  std::vector<T> out;
  std::set<T> seen;
  for (const T& v : in)
    if (seen.insert(v).second) out.push_back(v);
  return out;
}

// The event carries the id and no state, so a listener has to read the task again. Without an
// event hub nothing is sent.
void publish(App& a, int64_t id) {
  if (a.events) a.events->publish("task", base::Json{{"id", id}});
}

void forgetEnded(App& a) { forgetKept(a, adminKept); }

// Text that does not parse or is not an array gives an empty list, and elements that are not
// integers are skipped, so a damaged column does not stop the caller.
std::vector<int64_t> idList(std::string_view json) {
  std::vector<int64_t> out;
  auto j = base::parseJSON(json);
  if (!j || !j->is_array()) return out;
  for (const auto& v : *j)
    if (v.is_number_integer()) out.push_back(v.get<int64_t>());
  return out;
}

// Batch tasks have no entry in stops, so for them this is false; jobsTask works out their flag
// from the waiting jobs instead.
bool stoppableHere(App& a, int64_t id) {
  auto& s = stateOf(a);
  std::lock_guard lk(s.mu);
  return s.stops.contains(id);
}

// "stopped" at the end of a self-run task: what was left when a stop was asked, at least 1.
constexpr const char* kSelfEnd =
    "UPDATE tasks SET ended_at = ?, stopped = CASE WHEN stop_asked = 1 THEN MAX(total - done, 1) ELSE 0 END "
    "WHERE id = ? AND ended_at IS NULL";

}  // namespace tasks_detail

// An empty list means that jobsTask looks for no later jobs. The lists are static, so the returned
// reference stays valid.
const std::vector<std::string>& taskKindJobs(std::string_view kind) {
  static const std::vector<std::string> encode = {"normalize", "qa"};
  static const std::vector<std::string> speech = {"transcribe", "sttprep", "sttwrite"};
  static const std::vector<std::string> chapters = {"scenes", "chapnames"};
  static const std::vector<std::string> none;
  if (kind == "renormalize" || kind == "retry" || kind == "upgrade" || kind == "pre_encode") return encode;
  if (kind == "transcribe") return speech;
  if (kind == "name_chapters" || kind == "make_chapters") return chapters;
  return none;
}

int64_t jobMark(App& a) {
  int64_t mark = 0;
  (void)a.db->queryRow("SELECT COALESCE(MAX(id), 0) FROM jobs").scan(mark);
  return mark;
}

std::vector<int64_t> taskJobs(App& a, int64_t mark, const std::vector<int64_t>& refs,
                              const std::vector<std::string>& kinds) {
  // With kinds given, refs play no part: jobs of those kinds made after the mark are taken
  // whatever they are about.
  if (!kinds.empty())
    return db::queryCol<int64_t>(*a.db,
                                 "SELECT id FROM jobs WHERE id > ? AND kind IN (SELECT value FROM json_each(?)) ORDER BY id",
                                 mark, db::jsonString(kinds));
  std::string rs = db::jsonString(refs);
  auto made = db::queryCol<int64_t>(
      *a.db, "SELECT id FROM jobs WHERE id > ? AND ref IN (SELECT value FROM json_each(?)) ORDER BY id", mark, rs);
  if (made.empty()) return made;
  // Say the mark is 40 and a request for refs 7 and 8 made job 41, a qa job for ref 7, because ref
  // 8 already had qa job 38 waiting. Job 38 is below the mark but shares a ref and a kind with the
  // request, so the task follows both. If nothing new was made there is no kind to match, and the
  // early return above gives no jobs at all.
  auto twins = db::queryCol<int64_t>(*a.db,
                                     "SELECT id FROM jobs WHERE id <= ? AND state IN ('queued', 'running') "
                                     "AND ref IN (SELECT value FROM json_each(?)) AND kind IN (SELECT kind FROM jobs "
                                     "WHERE id IN (SELECT value FROM json_each(?))) ORDER BY id",
                                     mark, rs, db::jsonString(made));
  made.insert(made.end(), twins.begin(), twins.end());
  return made;
}

base::Result<int64_t> startTask(App& a, std::string_view kind, int64_t titleId, const std::vector<int64_t>& jobs,
                                const std::vector<int64_t>& refs) {
  // A row with an empty job list is what marks a self-run task for endTasks and tasksNow, so a
  // batch task must not be written without jobs.
  if (jobs.empty()) return int64_t(0);
  auto r = a.db->exec("INSERT INTO tasks (kind, title_id, jobs, refs, created_at) VALUES (?, ?, ?, ?, ?)", kind, titleId,
                      db::jsonString(tasks_detail::uniq(jobs)), db::jsonString(tasks_detail::uniq(refs)), jobNow(a));
  if (!r) return std::unexpected(r.error());
  tasks_detail::publish(a, r->lastInsertId);
  return r->lastInsertId;
}

BatchOutcome batchTask(App& a, std::string_view kind, int64_t titleId, const std::vector<int64_t>& refs,
                       const std::function<base::Result<int64_t>()>& queue, const std::vector<std::string>& kinds) {
  BatchOutcome out;
  // The mark has to be read before queue() runs, or the new jobs would fall below it and be
  // missed.
  int64_t mark = jobMark(a);
  auto n = queue();
  if (!n) {
    out.err = n.error();
    return out;
  }
  out.count = *n;
  auto t = startTask(a, kind, titleId, taskJobs(a, mark, refs, kinds), refs);
  // When just the task row fails, count still tells how many jobs were taken on: they are queued
  // and will run without a task to follow them.
  if (!t) out.err = t.error();
  else out.task = *t;
  return out;
}

base::Result<int64_t> goTask(App& a, std::string_view kind, int64_t titleId, int64_t total,
                             std::function<void(const base::Context&, const TaskStep&)> fn) {
  auto r = a.db->exec("INSERT INTO tasks (kind, title_id, total, created_at) VALUES (?, ?, ?, ?)", kind, titleId, total,
                      jobNow(a));
  if (!r) return std::unexpected(r.error());
  int64_t id = r->lastInsertId;
  tasks_detail::publish(a, id);
  // The context derives from the App's, so a shutdown ends the work as a stop does.
  auto [ctx, cancel] = base::withCancel(a.ctx);
  {
    auto& s = tasks_detail::stateOf(a);
    std::lock_guard lk(s.mu);
    // Registered before the work starts. Otherwise a very short task could erase its entry before
    // it was added, leaving a stop function behind for a task that is over.
    s.stops[id] = cancel;
  }
  App* app = &a;
  std::string name(kind);
  // The lambda owns what it uses: kind is a view that may not outlive this call, so its copy in
  // name is captured, and fn is moved in.
  a.wg.go("task " + name, [app, id, name, ctx, cancel, fn = std::move(fn)] {
    App& a = *app;
    // A failed step counts as done as well, so failed is a part of done and not an addition to it.
    // The sums are made in SQL, so steps reported from several threads do not overwrite each
    // other.
    TaskStep step = [app, id](bool failed, bool got) {
      db::bestEffort(app->db->exec("UPDATE tasks SET done = done + 1, failed = failed + ?, got = got + ? WHERE id = ?",
                                   failed ? 1 : 0, got ? 1 : 0, id));
      tasks_detail::publish(*app, id);
    };
    base::logPanic("A task (" + name + ")", [&] { fn(ctx, step); });
    {
      auto& s = tasks_detail::stateOf(a);
      std::lock_guard lk(s.mu);
      s.stops.erase(id);
    }
    cancel();
    // With total 10, done 7 and a stop asked, stopped becomes 3. If all 10 steps were done by then
    // it becomes 1, so the row still shows the stop. Without a stop it is 0.
    db::bestEffort(a.db->exec(tasks_detail::kSelfEnd, jobNow(a), id));
    tasks_detail::forgetEnded(a);
    tasks_detail::publish(a, id);
  });
  return id;
}

// Matches self-run rows by their empty job list. It cannot tell a dead task from a live one, so it
// has to run before this process starts any with goTask. Batch tasks are left open, because their
// jobs are still in the database and can be rolled up.
void endTasks(App& a) {
  db::bestEffort(a.db->exec(
      "UPDATE tasks SET ended_at = ?, stopped = CASE WHEN stop_asked = 1 THEN MAX(total - done, 1) ELSE 0 END "
      "WHERE ended_at IS NULL AND json_array_length(jobs) = 0",
      jobNow(a)));
}

std::vector<TaskRow> taskRows(App& a, std::string_view cond, const std::vector<int64_t>& args) {
  std::vector<TaskRow> out;
  // cond is pasted into the statement as it is, so values belong in args, bound to its question
  // marks in order.
  std::string sql = fmt::format(
      "SELECT id, kind, COALESCE(title_id, 0), jobs, refs, ended_at, total, done, failed, got, stopped, error "
      "FROM tasks WHERE {} ORDER BY id",
      cond);
  std::vector<db::Value> v(args.begin(), args.end());
  auto rows = a.db->queryArgs(sql, db::Args(v));
  if (!rows) {
    db::readFailed(rows.error(), std::source_location::current());
    return out;
  }
  while (rows->next()) {
    TaskRow r;
    std::string jobs, refs;
    Task& t = r.task;
    // A row that cannot be scanned is left out and the others are still returned.
    if (!rows->scan(t.id, t.kind, r.titleId, jobs, refs, r.ended, t.total, t.done, t.failed, t.got, t.stopped, t.error))
      continue;
    t.titleID = r.titleId;
    r.jobs = tasks_detail::idList(jobs);
    r.refs = tasks_detail::idList(refs);
    t.ended = r.ended.has_value();
    out.push_back(std::move(r));
  }
  // next() also returns false when reading breaks off, so the error is asked for after the loop.
  // The rows read until then are returned.
  if (auto e = rows->err()) db::readFailed(*e, std::source_location::current());
  return out;
}

// Counts refs, not jobs, and works from the job rows each time, so calling it again is harmless to
// the figures. While something waits, the result is just returned; once nothing does, the final
// figures are written to the task row.
Task jobsTask(App& a, int64_t now, const TaskRow& row) {
  Task t = row.task;
  if (row.titleId != 0) {
    auto titles = workTitlesOf(a, {row.titleId});
    if (auto it = titles.find(row.titleId); it != titles.end()) t.title = it->second;
  }
  std::vector<int64_t> jobs = row.jobs;
  if (const auto& follow = taskKindJobs(row.task.kind); !follow.empty() && !jobs.empty()) {
    // Only ids above the highest one listed are searched. For a transcribe task with jobs [50], a
    // waiting sttwrite job 53 about the same ref makes the list [50, 53], and the next roll-up
    // looks above 53. The longer list is saved so that endJobTasks finds the task when job 53
    // ends.
    int64_t top = *std::max_element(jobs.begin(), jobs.end());
    auto more = db::queryCol<int64_t>(
        *a.db,
        "SELECT id FROM jobs WHERE id > ? AND state IN ('queued', 'running') AND kind IN (SELECT value FROM json_each(?)) "
        "AND ref IN (SELECT ref FROM jobs WHERE id IN (SELECT value FROM json_each(?))) ORDER BY id",
        top, db::jsonString(follow), db::jsonString(jobs));
    if (!more.empty()) {
      jobs.insert(jobs.end(), more.begin(), more.end());
      db::bestEffort(a.db->exec("UPDATE tasks SET jobs = ? WHERE id = ?", db::jsonString(jobs), row.task.id));
    }
  }
  std::string js = db::jsonString(jobs);
  // T is all refs, P those with a job queued or running, F and S those with a failed or a
  // cancelled job, R the summed progress of running jobs. A ref with one job done and another
  // running counts once in T and once in P. A ref can be in both F and S.
  int64_t T = 0, P = 0, F = 0, S = 0;
  double R = 0;
  auto counted = a.db
                     ->queryRow("SELECT COUNT(DISTINCT ref), "
                                "COUNT(DISTINCT CASE WHEN state IN ('queued', 'running') THEN ref END), "
                                "COUNT(DISTINCT CASE WHEN state = 'failed' THEN ref END), "
                                "COUNT(DISTINCT CASE WHEN state = 'cancelled' THEN ref END), "
                                "COALESCE(SUM(CASE WHEN state = 'running' THEN progress END), 0) "
                                "FROM jobs WHERE id IN (SELECT value FROM json_each(?))",
                                js)
                     .scan(T, P, F, S, R);
  if (!counted) {
    db::readFailed(counted.error(), std::source_location::current());
    return t;
  }
  t.total = T;
  t.failed = F;
  t.stopped = S;
  // With four refs, one of them running at 0.5, done is 3 and part is 0.5.
  t.done = T - P;
  // One ref can have several running jobs. Two at 0.8 and 0.7 sum to 1.5, which is held to the one
  // ref still pending, so done + part does not pass total.
  t.part = std::min(R, static_cast<double>(P));
  t.stoppable = P > 0;
  if (P > 0) {
    t.kinds = db::queryCol<std::string>(*a.db,
                                        "SELECT DISTINCT kind FROM jobs WHERE id IN (SELECT value FROM json_each(?)) "
                                        "AND state IN ('queued', 'running') ORDER BY kind",
                                        js);
    return t;
  }
  t.ended = true;
  t.part = 0;
  // From here refs with a cancelled job no longer count as done, though they did while others were
  // waiting: five refs with two cancelled end as done 3, stopped 2. Failed refs stay in done
  // unless they were also cancelled.
  t.done = T - S;
  // An error text is given only when the task is about a single ref; it is that of its newest
  // failed job.
  if (t.failed > 0 && t.total == 1)
    (void)a.db
        ->queryRow("SELECT COALESCE(error, '') FROM jobs WHERE id IN (SELECT value FROM json_each(?)) AND state = 'failed' "
                   "ORDER BY id DESC LIMIT 1",
                   js)
        .scan(t.error);
  // Counts the refs that have at least one placement: five refs with three placed give placed 3
  // and left 2. The update below stores neither, so the number is also put in got, from which
  // tasksNow restores both.
  if (t.kind == "identify") {
    int64_t placed = 0;
    (void)a.db
        ->queryRow("SELECT COUNT(*) FROM media m WHERE m.id IN (SELECT value FROM json_each(?)) "
                   "AND EXISTS (SELECT 1 FROM placements p WHERE p.media_id = m.id)",
                   db::jsonString(row.refs))
        .scan(placed);
    t.placed = placed;
    t.got = placed;
    t.left = static_cast<int64_t>(row.refs.size()) - placed;
  }
  auto w = a.db->exec(
      "UPDATE tasks SET ended_at = ?, total = ?, done = ?, failed = ?, got = ?, stopped = ?, error = ? "
      "WHERE id = ? AND ended_at IS NULL",
      now, t.total, t.done, t.failed, t.got, t.stopped, t.error, t.id);
  // The row stays unended when this write fails, so a later roll-up tries again, although the task
  // returned here already says ended.
  if (!w) {
    db::bestEffort(w.error());
    return t;
  }
  // No row changed means another roll-up ended the task first and has announced it.
  if (w->rowsAffected > 0) {
    tasks_detail::forgetEnded(a);
    tasks_detail::publish(a, t.id);
  }
  return t;
}

std::vector<Task> tasksNow(App& a) {
  int64_t now = jobNow(a);
  auto& s = tasks_detail::stateOf(a);
  int64_t last = s.lastClean.load();
  // Of several threads arriving together, the exchange lets one through to delete; the others find
  // lastClean changed. It starts at 0, so the first listing after start-up cleans at once.
  if (now - last >= tasks_detail::kCleanEvery && s.lastClean.compare_exchange_strong(last, now))
    db::bestEffort(a.db->exec("DELETE FROM tasks WHERE ended_at < ?", now - tasks_detail::kKeptAfterEnd));
  auto rows = taskRows(a, "ended_at IS NULL OR ended_at > ?", {now - tasks_detail::kShownAfterEnd});
  std::vector<int64_t> titles;
  // Looks up the titles of ended and self-run tasks in one call. Unended batch tasks are left out
  // because jobsTask fetches theirs.
  for (const auto& r : rows)
    if (r.titleId != 0 && (r.ended || r.jobs.empty())) titles.push_back(r.titleId);
  auto labels = titles.empty() ? std::map<int64_t, std::string>() : workTitlesOf(a, titles);
  std::vector<Task> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    if (!r.ended && !r.jobs.empty()) {
      // The listing can itself end a task: if its last job is over, this roll-up writes the end.
      out.push_back(jobsTask(a, now, r));
      continue;
    }
    Task t = r.task;
    if (auto it = labels.find(r.titleId); it != labels.end()) t.title = it->second;
    t.stoppable = tasks_detail::stoppableHere(a, t.id);
    if (t.ended && t.kind == "identify") {
      t.placed = t.got;
      t.left = static_cast<int64_t>(r.refs.size()) - t.got;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The job's new state must already be in the database, as a row still queued or running keeps its
// task out of the query. A task found here may yet stay open, when jobsTask finds later jobs to
// follow.
void endJobTasks(App& a, int64_t jobId) {
  auto rows = taskRows(a,
                       "ended_at IS NULL AND EXISTS (SELECT 1 FROM json_each(tasks.jobs) WHERE value = ?) "
                       "AND NOT EXISTS (SELECT 1 FROM jobs j WHERE j.id IN (SELECT value FROM json_each(tasks.jobs)) "
                       "AND j.state IN ('queued', 'running'))",
                       {jobId});
  int64_t now = jobNow(a);
  for (const auto& r : rows) jobsTask(a, now, r);
}

// Needs no job id, so it also ends tasks whose last job ended without a roll-up, for example when
// the process died in between.
void settleTasks(App& a) {
  int64_t now = jobNow(a);
  for (const auto& r : taskRows(a, "ended_at IS NULL AND json_array_length(jobs) > 0")) jobsTask(a, now, r);
}

base::Result<void> stopTask(App& a, int64_t id) {
  // The stop function is copied out under the lock and called after it is released, so whatever
  // the cancel sets off can take the same mutex.
  std::optional<base::CancelFunc> stop;
  {
    auto& s = tasks_detail::stateOf(a);
    std::lock_guard lk(s.mu);
    if (auto it = s.stops.find(id); it != s.stops.end()) stop = it->second;
  }
  if (stop) {
    // Written before the cancel: the task's closing statement reads stop_asked, and a task that
    // ended first would be recorded as not stopped.
    db::bestEffort(a.db->exec("UPDATE tasks SET stop_asked = 1 WHERE id = ?", id));
    (*stop)();
    return {};
  }
  auto rows = taskRows(a, "id = ? AND ended_at IS NULL", {id});
  if (rows.empty()) return base::fail(http::errStatus(404, "no such task under way"));
  const TaskRow& row = rows.front();
  std::string js = db::jsonString(row.jobs);
  auto moved = cancelQueued(*a.db, "id IN (SELECT value FROM json_each(?))", js);
  if (!moved) return std::unexpected(moved.error());
  // Queued jobs have no run that would tidy up after them, so their chunks are released and their
  // end is reported here, one by one.
  for (const auto& m : *moved) {
    releaseChunks(a, m.id, m.kind, jobstate::kCancelled);
    jobStopped(a, m.id);
  }
  if (a.jobs)
    for (int64_t job : db::queryCol<int64_t>(
             *a.db, "SELECT id FROM jobs WHERE id IN (SELECT value FROM json_each(?)) AND state = 'running'", js))
      jobs::cancel(*a.jobs, job);
  // Read again, because the steps above may have ended the task or changed its job list. If
  // running jobs have not finished yet, jobsTask leaves the task open and endJobTasks closes it
  // when the last one ends.
  auto still = taskRows(a, "id = ? AND ended_at IS NULL", {id});
  if (!still.empty()) jobsTask(a, jobNow(a), still.front());
  tasks_detail::publish(a, id);
  return {};
}

void apiTasks(App& a, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  App* app = &a;
  // Not a pure read: tasksNow may delete old rows and end tasks on the way.
  adminRoute(mux, "GET /api/admin/tasks", [app](http::Request&) -> Out {
    base::Json list = base::Json::array();
    for (const Task& t : tasksNow(*app)) list.push_back(base::Json(t));
    return list;
  });
  adminRoute(mux, "POST /api/admin/tasks/{id}/stop", [app](http::Request& r) -> Out {
    if (auto s = stopTask(*app, http::pathID(r, "id")); !s) return std::unexpected(s.error());
    return base::Json(nullptr);
  });
}

}  // namespace brindel::server
