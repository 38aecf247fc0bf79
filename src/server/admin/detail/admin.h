// The administration room's state beyond the setup's (held by SetupState::admin, made by
// installAdmin).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/cache.h"
#include "server/admin/seams.h"
#include "server/library/titlelabels.h"

namespace brindel::server {

class App;
struct ProfilingState;
struct QueueCount;

struct AdminState {
  std::string version;    // the build's version the release check compares (tests put others)
  std::mutex lookTurn;    // one release check at a time
  std::mutex backupTurn;  // one backup of the App's database at a time
  std::shared_ptr<ProfilingState> profiling;  // installProfiling: the profiler's switch and store, profiling.db
  // The Maintenance page's title of each file (none when it has no work), while no write has
  // ended since it was read (withRefs).
  db::WriteKept<int64_t, std::optional<TitleRef>> refs{8192};
  // The job queue's counts by kind (queueCounts), while no write has ended since they were read.
  db::WriteKept<int, std::shared_ptr<const std::vector<QueueCount>>> queues{1};
};
AdminState& adminOf(App& app);

}  // namespace brindel::server
