// The administration room's state beyond the setup's (held by SetupState::admin, made by
// installAdmin).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "server/admin/seams.h"

namespace brindel::server {

class App;
struct ProfilingState;

struct AdminState {
  std::string version;    // the build's version the release check compares (tests put others)
  std::mutex lookTurn;    // one release check at a time
  std::mutex backupTurn;  // one backup of the App's database at a time
  std::shared_ptr<ProfilingState> profiling;  // installProfiling: the profiler's switch and store, profiling.db
};
AdminState& adminOf(App& app);

}  // namespace brindel::server
