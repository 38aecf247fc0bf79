// The "subs" job: every external subtitle row of a media's fingerprint that no stem comes
// from yet becomes subtitle stems of the media, converted by the normaliser's side-car
// conversion in the job's work folder, moved into a store beside the renditions and recorded
// as stems of origin "external" pointing back to their row. Stems whose row was deleted and
// recreated (same external key in their file name) are attached again instead of converted.
// Also: the start-up chore that queues the job for media whose rows lack their stems, and
// the OpenSubtitles movie hash of source files.
//
// Threads: jobSubs runs in the job runner's probe lane; the runner never runs two "subs"
// jobs of one media at once. Moving stems to their names takes the media's key lock
// (canonicalize).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;

// The handler of "subs" (the job's ref is the media id).
base::Result<void> jobSubs(App& app, const base::Context& ctx, Job& job);

// Queues "subs" for every encoded media with an external row no stem points to.
void scheduleExternalSubs(App& app);

// The bytes a new batch of subtitle stems asks of a store.
constexpr int64_t kSubsRoom = 67108864;

// The OpenSubtitles hash of a file: its size plus every little-endian 64-bit word of its
// first and last 64 KiB (which overlap for files under 128 KiB), modulo 2^64, as 16
// lower-case hexadecimal digits. A file under 64 KiB fails with "too small for a movie hash".
base::Result<std::string> movieHash(const std::string& path);
// Stores the hash of the file in source_files.moviehash of the fingerprint unless one is
// stored already (then the file is not opened). A failed hash leaves the column NULL for the
// next call; a failed write is logged.
void rememberMovieHash(App& app, std::string_view fp, std::string_view path);

}  // namespace brindel::server
