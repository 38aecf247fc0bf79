// Job rows as people read them: what a job is about (a title and a detail, its media, a
// picture, the title to link to), the track a model job works from, and what a failure
// leaves undone. A page of rows has its facts read first, one batch per kind of fact.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/jobs/feed.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;

// One row of the job listing: the job, then what describes it.
struct JobRow {
  Job job;
  std::string title;
  std::string detail;
  int64_t mediaID = 0;
  int64_t image = 0;
  std::string workerName;
  double starts = 0;
  double eta = 0;
  int64_t workID = 0;
  std::string from;
  bool damaged = false;
  std::string impact;
};
void to_json(nlohmann::ordered_json& j, const JobRow& r);

// The kinds whose ref is a media id.
bool mediaJobKind(std::string_view kind);

// An artwork row as a job sees it, and one place a picture fills (owner, owner id, kind).
struct JobArt {
  std::string kind, owner, state;
  int64_t oid = 0;
  std::optional<std::string> pin;
};
using ArtSlot = std::tuple<std::string, int64_t, std::string>;

// What one page of rows needs.
struct JobFacts {
  MediaRefs* refs = nullptr;  // the caller's map, shared with the feed's estimates
  std::map<int64_t, JobArt> arts;
  std::map<ArtSlot, int64_t> ready;
  std::map<int64_t, std::string> titles, people, groups, labels;
  std::map<int64_t, int64_t> main;  // work → media of its main copy
  std::set<int64_t> damaged;
};

// The labels of titles and episodes by work id (the library's batch reader when it has one).
std::map<int64_t, std::string> workTitlesOf(App& a, const std::vector<int64_t>& works);

JobFacts readJobFacts(App& a, const std::vector<Job>& page, MediaRefs& refs);
void describeJob(App& a, JobRow& row, JobFacts& facts);
std::string jobFrom(App& a, const Job& job);
std::string failureImpact(App& a, const JobRow& row, const JobFacts& facts);

}  // namespace brindel::server
