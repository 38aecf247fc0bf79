// The quality check of a media's encodes, and the two ways the administration asks for
// encodes again. The job "qa" scores each SDR video rendition against the source with VMAF,
// at its own size (stems.vmaf) and at display size (stems.vmaf_display); a score under 85 is
// reported in the console. renormalize encodes from scratch; retryEncode tries a failed
// encode again, putting its very job back in the queue.
//
// Threads: jobQA runs in the "qa" lane (one at a time); the others from any task.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;

// A score below it is insufficient.
inline constexpr int kQualityThreshold = 85;
// The clips a media is scored on: 5 over 1800 s, else 3.
int qaSamples(double duration);

// The handler of "qa".
base::Result<void> jobQA(App& app, const base::Context& ctx, Job& job);
// renormalize and retryEncode: server/pipeline/normalize.h.

}  // namespace brindel::server
