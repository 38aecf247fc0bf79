// Committing a pass: the outputs of a pass in its work folder become stem files of a store
// and `stems` rows with their fragment indexes, all at once. commitPass checks every output
// first (each video indexed whole and of its planned size, each audio indexed), moves them
// into a commit folder media/<fp>/.p<pass+1>-<ns> of the store, replaces the stems of the
// same pass in one transaction, then removes the replaced files, empties the stem-index
// cache and moves the new files to their canonical names beside source.json. afterPass
// records the pass on the media row and queues what follows.
//
// A commit is whole or absent: a failure before the transaction's commit puts the outputs
// back into the work folder; a process killed while files were being moved leaves them in
// the commit folder, unowned, and recoverCommits (run before the next attempt of the pass)
// brings them back; a process killed after the transaction's commit leaves owned files in
// the commit folder, which the start's settleLayout moves to their names.
//
// Threads: a commit runs in its normalize job's task; its transaction takes the writer
// like every write. The job system never runs two normalize jobs of one media at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "norm/colors.h"
#include "norm/pass.h"
#include "norm/profile.h"
#include "server/library/stores.h"
#include "server/pipeline/media.h"

namespace brindel::server {

// Commits the pass's outputs into the store under the pass number; the stems of that pass
// whose ids are in `keep` (a fill) stay, and so does the former rendition of an audio track
// that failed in this run. With the id of the running job that made them, the same
// transaction sets the job's stage to kPassCommitted.
base::Result<void> commitPass(App& app, const MediaRow& m, const norm::Profile& profile, int pass, const Store& store,
                              const norm::PassResult& res, const std::optional<std::set<int64_t>>& keep,
                              int64_t job = 0);
// The stage of a normalize job whose pass was committed and not yet recorded by afterPass.
constexpr const char* kPassCommitted = "committed";
// Whether the job's pass was committed by an earlier run of it (its stage says so and the
// media has stems of that pass): the run then only records it (afterPass).
bool passCommitted(App& app, int64_t job, int64_t media, int pass);
// Records the pass on the media row and queues the next pass, or the clean-up and quality
// jobs after the last one; "pass %d made, not recorded: %w" when the record fails.
base::Result<void> afterPass(App& app, int64_t media, int pass, int passes, bool fill);
// Raises the queued picture jobs of the media's title, its parent and its root to priority 25.
void promoteImages(App& app, int64_t media);

// Files of the media's commit folders of that pass in the store that no stem owns: moved
// back into the work folder where it lacks them, else removed; the folders removed.
void recoverCommits(App& app, const MediaRow& m, const Store& store, int pass, const std::string& workDir);

// Called at the steps of a commit ("moved" after each file, "written" after the
// transaction); tests stop a process there.
void setCommitProbe(App& app, std::function<void(std::string_view step)> probe);

}  // namespace brindel::server
