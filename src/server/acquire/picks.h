// The administrator's actions on a title's kept releases: the list, the file list of one
// release's .torrent before it is taken, downloading chosen releases (one per target, in a task
// of its own) and excluding releases from what may be taken, or putting them back.
//
// Threads: requests. A download's takes run one after the other in the task's own thread and
// stop between two picks when the task is stopped; each take holds takeLock (take.h). A
// .torrent's paths are shown, never used on the disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "http/mux.h"
#include "server/acquire/seams.h"
#include "server/indexers/judge.h"
#include "server/indexers/wanted.h"
#include "server/jobs/tasks.h"

namespace brindel::server {

class App;

// One release chosen for download: its candidate, its target and the kept release's reason.
struct ReleasePick {
  Candidate c;
  Wanted w;
  std::string reason;
};
struct PickedReleases {
  std::vector<ReleasePick> picks;   // in the order their targets first appeared
  int left = 0;                     // releases read less picks
  std::vector<std::string> errors;  // of the ids that could not be read
};
// One pick per target: the first release of a target, replaced by a later one only when its
// rank vector compares greater.
PickedReleases pickReleases(App& app, const std::vector<int64_t>& ids);

// The body of a "download" task: each pick taken by the administrator (no busy-target test),
// stopping between picks once the context ended. "this release is already downloading" counts
// as got; any other failure is a failed step, a warning and a "grab_end" entry.
void grabPicks(const base::Context& ctx, App& app, const std::vector<ReleasePick>& picks, const TaskStep& step);

// A file of a .torrent as its page shows it: the path inside the torrent, "/" between parts.
using TorrentFile = GrabFile;
struct ReleaseFiles {
  bool magnet = false;  // left out when false: a magnet link, no list
  std::vector<TorrentFile> files;
  int videos = 0;
  int want = 0;
  std::string why;      // checkFiles' code; left out when empty
};
void to_json(base::Json& j, const ReleaseFiles& f);

// The file list of a torrent's bytes: 502 "its indexer did not give a torrent: " and the
// decoder's reason when they are no torrent.
base::Result<std::vector<TorrentFile>> torrentFiles(std::string_view bytes);

// The file list of kept release {id}, judged against the episodes it should hold, its count
// stored in the release: 404 "no such release", 404 "its indexer is gone", the fetch's error.
base::Result<ReleaseFiles> releaseFiles(const base::Context& ctx, App& app, int64_t id);

// GET /api/admin/releases/{id}/files, GET /api/admin/tracking/titles/{id}/releases and
// POST /api/admin/releases/batch.
void apiReleases(App& app, http::Mux& mux);

}  // namespace brindel::server
