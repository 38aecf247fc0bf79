// The shared readers of jobs that the administration's pages use: jobs read with the members
// of Job (jobsWhere), who runs a job (workerLabel) and what a job about a media is about
// (MediaRef, filled in batches by mediaRefsOf).
//
// mediaRefsOf keeps what it loads at two levels besides the caller's map: the App's process
// cache of whole references (10 s, started over past 4096 stores; activity.h's state) and the
// memo entries "ref <media> <fingerprint> <work>" of the slow parts (label, poster, root,
// channels; 5 minutes).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/db.h"
#include "server/jobs/model.h"

namespace brindel::norm {
struct Profile;
}

namespace brindel::server {

class App;

// The encoding profile of one media, resolved at most once and shared by every copy of its
// reference (the feed's map and the process cache).
struct RefProfileSlot {
  std::mutex mu;
  bool resolved = false;
  std::shared_ptr<const norm::Profile> profile;  // none when it did not resolve
};

// What a job about a media is about.
struct MediaRef {
  int64_t id = 0;
  std::string label;  // the title or episode the media is placed on, else the file's name
  std::string file;   // the base name of rel_path
  std::string path;   // rel_path
  int64_t poster = 0; // the poster of the root work
  int64_t rootID = 0; // the topmost work above the placed one (at most 3 levels up)
  double duration = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string dynamic;
  int64_t channels = 0;  // the most audio channels of any source stream
  int64_t passesDone = 0;
  int64_t passesTotal = 0;
  // Not sent.
  std::string kindGuess;
  std::shared_ptr<RefProfileSlot> profile;
};
void to_json(nlohmann::ordered_json& j, const MediaRef& m);

// Media id → reference; an absent value marks a media that is not (or no longer) there.
using MediaRefs = std::map<int64_t, std::optional<MediaRef>>;

// "SELECT <the members of Job> FROM jobs WHERE " + cond + " LIMIT ?" with the limit as the
// last argument; NULL texts read empty, NULL times 0, usage decoded. A failed read: none.
std::vector<Job> jobsWhere(App& a, std::string_view cond, int64_t limit, const std::vector<db::Value>& args = {});
// "built-in" for this server's runner, else the remote worker's name, else the text.
std::string workerLabel(App& a, std::string_view worker);
// Fills the map with a reference for each id it lacks (one query for all of them).
void mediaRefsOf(App& a, const std::vector<int64_t>& ids, MediaRefs& refs);

}  // namespace brindel::server
