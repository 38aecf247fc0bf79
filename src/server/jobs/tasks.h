// Tasks: long operations an administrator asked for, followed until they end and shown for a
// minute afterwards. A batch task follows the jobs one request queued (and the jobs those
// lead to) and is rolled up from them; a self-run task is work of the server in a task of
// its own that counts its steps and can be stopped. Rows live in `tasks`; every change is
// announced with the event "task" ({"id": …}).
//
// Every function may be called from any thread. Roll-ups of one task may run at once (a job's
// end, the invariants sweep, a page): each ends the task with a statement conditioned on
// ended_at IS NULL, so exactly one of them ends it and publishes the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// A task as the administration reads it.
struct Task {
  int64_t id = 0;
  std::string kind;
  std::string title;
  int64_t titleID = 0;
  bool stoppable = false;
  int64_t total = 0;
  int64_t done = 0;
  double part = 0;
  std::vector<std::string> kinds;
  bool ended = false;
  int64_t failed = 0;
  int64_t stopped = 0;
  int64_t got = 0;
  std::string error;
  int64_t placed = 0;
  int64_t left = 0;
};
void to_json(nlohmann::ordered_json& j, const Task& t);

// A row as read: the task filled from its columns, its jobs, its refs and its end time.
struct TaskRow {
  Task task;
  int64_t titleId = 0;
  std::vector<int64_t> jobs;
  std::vector<int64_t> refs;
  std::optional<int64_t> ended;
};

// The in-process state of tasks (App::tasks): the stop functions of the self-run tasks
// running here, and the time of the last clean-up of old tasks.
struct TasksState {
  std::mutex mu;  // stops
  std::map<int64_t, base::CancelFunc> stops;
  std::atomic<int64_t> lastClean{0};
};

// Makes the App's task state and sets the job system's task seams (endJobTasks, startTask).
void installTasks(App& a);

// The job kinds whose later jobs about the same refs belong to a task of the kind.
const std::vector<std::string>& taskKindJobs(std::string_view kind);

// The highest job id now (0 without jobs): taken before a batch queues its jobs.
int64_t jobMark(App& a);
// With kinds: the jobs made after the mark of one of the kinds. Without: the jobs about the
// refs made after the mark, and the queued or running jobs about the refs of a kind that
// those have (the waiting twins an enqueue found and did not queue again).
std::vector<int64_t> taskJobs(App& a, int64_t mark, const std::vector<int64_t>& refs,
                              const std::vector<std::string>& kinds);
// A batch task following the jobs; 0 (and nothing written) without jobs. Both lists lose their
// duplicates, order kept. Publishes "task".
base::Result<int64_t> startTask(App& a, std::string_view kind, int64_t titleId, const std::vector<int64_t>& jobs,
                                const std::vector<int64_t>& refs);

struct BatchOutcome {
  int64_t count = 0;  // what the queue function returned
  int64_t task = 0;   // 0: no task
  std::optional<base::Error> err;
};
// Takes the mark, calls queue (which queues the jobs and counts what it took on), then
// starts the task over the jobs it led to. On queue's error: its count and the error, no task.
BatchOutcome batchTask(App& a, std::string_view kind, int64_t titleId, const std::vector<int64_t>& refs,
                       const std::function<base::Result<int64_t>()>& queue, const std::vector<std::string>& kinds = {});

// The step callback of a self-run task: this step failed, this step got something.
using TaskStep = std::function<void(bool failed, bool got)>;
// Starts a self-run task in a counted task of its own; its context ends with the root
// context or a stop. Returns the task's id once the row is written.
base::Result<int64_t> goTask(App& a, std::string_view kind, int64_t titleId, int64_t total,
                             std::function<void(const base::Context&, const TaskStep&)> fn);

// Start-up: ends every unended task without jobs (its process ended).
void endTasks(App& a);
// The rows matching the condition (a fixed SQL fragment), by id.
std::vector<TaskRow> taskRows(App& a, std::string_view cond, const std::vector<int64_t>& args = {});
// The tasks to show: unended ones and those ended in the last 60 s (old ones deleted first,
// at most once a minute).
std::vector<Task> tasksNow(App& a);
// A job ended: rolls up each unended task listing it that has no listed job left waiting.
void endJobTasks(App& a, int64_t jobId);
// Rolls up every unended task with jobs.
void settleTasks(App& a);
// The roll-up of a batch task at `now`, ending it when nothing is left to wait for.
Task jobsTask(App& a, int64_t now, const TaskRow& row);
// Stops a task: a self-run one through its context, a batch one by cancelling its jobs.
// 404 "no such task under way" when it is neither running here nor an unended row.
base::Result<void> stopTask(App& a, int64_t id);

// GET /api/admin/tasks and POST /api/admin/tasks/{id}/stop.
void apiTasks(App& a, http::Mux& mux);

}  // namespace brindel::server
