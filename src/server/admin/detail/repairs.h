// The Maintenance page's repairs on a selection (POST /api/admin/maintenance/batch), the
// deletion of source files from the disk, and the edition name of a file.
//
// deleteSources is the one way a source file leaves the disk: removeCopies reaches it through
// CopySeams::deleteSources, the files left on the disk through deleteLeft. A file goes only
// when mayDelete allows its path as text, it is a regular file (not a link, folder or device)
// and the real path of its folder (links resolved) lies inside the real path of the source
// folder that holds it; afterwards its own folder goes when that is left empty and is not a
// source folder, never a folder further up.
//
// Threads: every function runs on the caller's task (a request's); the jobs an action queues
// run elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// Deletes the paths from the disk under the rules above; a path whose file does not exist is
// passed over (neither deleted nor answered, its row kept). A deleted file's source_paths row
// goes. The paths not deleted, in the order given.
std::vector<std::string> deleteSources(App& app, const std::vector<std::string>& paths);

struct LeftOutcome {
  int64_t deleted = 0;
  int64_t left = 0;
};
// The files left on the disk given (each once): only known source paths whose content no
// media has, that mayDelete allows, go through deleteSources; then the "maintenance" keys
// are forgotten. deleted counts the kept paths not refused (one already gone included), left
// the other distinct paths given.
LeftOutcome deleteLeft(App& app, const std::vector<std::string>& paths);

// The task actions by name → the job kinds their task collects (empty: the jobs about the
// selected media, whatever their kind).
const std::map<std::string, std::vector<std::string>, std::less<>>& batchJobKinds();

// Carries out an action of the repairs table on the ids: what it counts, or its error (400
// "unknown action", the model refusals, "OpenSubtitles is not set up", pre_encode's refusal,
// a database error).
base::Result<int64_t> maintenanceBatch(App& app, std::string_view action, const std::vector<int64_t>& ids);

// POST /api/admin/maintenance/batch.
void apiMaintenanceBatch(App& app, http::Mux& mux);

}  // namespace brindel::server
