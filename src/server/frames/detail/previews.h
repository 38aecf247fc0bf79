// The preview runs of the process's App: at most one preview picture of a key (a media) is
// made at a time; a newer one cancels the older, which answers 409.
//
// Threads: any request task; the mutex guards only the map.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.h"

namespace brindel::server {

struct PreviewRun {
  base::CancelFunc cancel;
};

struct PreviewRuns {
  std::mutex mu;
  std::map<int64_t, std::shared_ptr<PreviewRun>> at;
  // The run's context (ctx limited to 30 s) and its done, which cancels it and removes its
  // entry while the entry is still this run's. A run already under the key is cancelled.
  std::pair<base::Context, std::function<void()>> start(const base::Context& ctx, int64_t key);
};

}  // namespace brindel::server
