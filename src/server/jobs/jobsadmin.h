// The administrator's job routes: the listing with its filters, paging and counts, and the
// actions (cancel, retry, dismiss, the three on a selection, a retry of every failed job).
// Actions change jobs only through moveJobs, cancelWait and the pipeline's retryEncode.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "server/jobs/rows.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// The activity feed's estimates over a reference map: eta by running job id, the expected
// start by queued job id.
struct JobEstimates {
  std::map<int64_t, double> eta;
  std::map<int64_t, double> starts;
};

// What the job administration needs of other subsystems, set by their install functions.
struct JobAdminSeams {
  // Pipeline: puts each media without a pending normalize job back to its encode; how many.
  std::function<int64_t(App&, const std::vector<int64_t>& media)> retryEncode;
  // The activity feed's estimates (computed only for pages showing a waiting or running encode).
  std::function<JobEstimates(App&, MediaRefs&)> activeWithEstimates;
  // Language models and subtitles: the source track a model job works from ("" for none).
  std::function<std::string(App&, const Job&)> sourceTrack;
};

// The App's state of the job administration (App::jobsAdmin).
struct JobsAdminState {
  JobAdminSeams seams;
};
void installJobsAdmin(App& a);
JobAdminSeams& jobAdminSeams(App& a);

// The answer of the listing.
struct JobList {
  std::vector<JobRow> items;
  int64_t total = 0;
  std::map<std::string, int64_t> counts;
  std::map<std::string, int64_t> kinds;
  int64_t retriable = 0;
  int64_t dismissable = 0;
};
void to_json(nlohmann::ordered_json& j, const JobList& l);

// One page of jobs: state and kind are the raw query values.
JobList listJobs(App& a, std::string_view state, std::string_view kind, int64_t offset, int64_t limit);
// Every id the state and kind filters select.
std::vector<int64_t> jobIDs(App& a, std::string_view state, std::string_view kind);

// The SQL condition of a retriable job (on the row of `jobs` without alias).
const std::string& retriableSQL();
// The actions; each answers what the route answers.
base::Result<void> retryJob(App& a, int64_t id);
base::Result<void> dismissJob(App& a, int64_t id);
base::Result<int64_t> batchJobs(App& a, const std::vector<int64_t>& ids, std::string_view what);
base::Result<int64_t> retryFailed(App& a, std::string_view kind);

// GET /api/admin/jobs and its five changing routes.
void apiJobs(App& a, http::Mux& mux);

}  // namespace brindel::server
