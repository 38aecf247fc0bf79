// Inbox clean-up and the full hash of a source. Once a media's passes are all committed,
// measured and given their subtitle files, the job "trash" deletes its source files that lie
// in inbox folders (removeSourceFile) and marks the media inbox_done; a media played as it
// is, or one whose tracks failed or whose original tracks could not be copied
// (media.track_errors), keeps its source. The job "hash" records the SHA-256 of the whole
// source file.
//
// Threads: the handlers run in their jobs' tasks.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;

// The handler of "trash".
base::Result<void> jobTrash(App& app, const base::Context& ctx, Job& job);
// The handler of "hash".
base::Result<void> jobHash(App& app, const base::Context& ctx, Job& job);

// Why "trash" must wait now, and for how long: a "subs" job of the media queued or running
// (60 s), else a "qa" job (the larger of 60 s and the time until the latest not_before of
// its queued "qa" jobs). None when it may go on.
std::optional<base::Error> trashWait(App& app, int64_t media);

}  // namespace brindel::server
