// The job "images": fetches or reads an artwork row's source, makes its sizes into a new
// cache folder, swaps that folder in, and records the result in the row, moving its state
// (pending or stale to ready; a permanent failure makes a pending row failed and puts a stale
// one back to ready with its old files). docs/images.md describes the job, the folder swap
// and what readers of the cache see meanwhile.
//
// Threads: jobs of different pictures run at once in the "images" lane; the job system never
// runs two jobs of one picture together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace brindel::server {

class App;
struct Job;
class ImageListings;
struct FansState;

// The App's images state (installImages makes it); set the seams before Start.
struct ImagesState {
  // BRINDEL_TMDB_BASE was set when the server started: the fetch may reach any address.
  bool anyAddress = false;
  // Whether ffmpeg lists an encoder (default ff::hasEncoder); the AVIF choice follows the
  // App's capabilities instead.
  std::function<bool(std::string_view)> hasEncoder;
  // The renames of the folder swap (default std::filesystem::rename).
  std::function<base::Result<void>(const std::string& from, const std::string& to)> rename;
  // The cache folders as the picture route last listed them (server/images/serve.h).
  std::shared_ptr<ImageListings> listings;
  // The collection fans' limiter, key locks, drawing turn and loop (server/images/fans.h).
  std::shared_ptr<FansState> fans;
};
ImagesState& imagesOf(App& app);

// Registers "images" with its handler and its stop hook (a row still pending becomes failed),
// and makes the collection fans' state with their hourly prune.
void installImages(App& app);

base::Result<void> jobImages(App& app, const base::Context& ctx, Job& job);

// Puts <dir>.new in place of dir: dir moves aside to <dir>.old (no dir is fine), <dir>.new
// becomes dir, <dir>.old goes. When the second rename fails the first is undone and the error
// returned.
base::Result<void> swapIn(const std::string& dir,
                          const std::function<base::Result<void>(const std::string&, const std::string&)>& rename);

// Whether an HTTP status of a picture source may change by itself (408, 425, 429, 5xx), so
// that the job is tried again rather than given up.
bool transientStatus(long status);

}  // namespace brindel::server
