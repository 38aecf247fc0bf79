// The filter steps every ffmpeg run over a source's video shares, and the run of a video
// plan with its fallback to decoding on the processor.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ff/probe.h"
#include "norm/analysis.h"

namespace brindel::norm {

// A chunk's stretch of film in seconds: from Start (kept) to End (not kept).
struct Range {
  double start = 0;
  double end = 0;
  bool operator==(const Range&) const = default;
};

// The first filter steps that turn the decoded source into the clean, constant-rate picture
// the analysis describes: timestamps from zero, crop, inverse telecine or deinterlacing,
// constant frame rate (with trimming to the chunk), full-range fix, and the pixel format
// when one is given. The caller joins them with ",".
std::vector<std::string> prepFilters(const Analysis& a, const ff::Stream& s, const std::string& format,
                                     const std::optional<Range>& span);

// A "setparams" step that tags an untagged SDR stream the way the scaler reads it anyway;
// empty when every colour property is tagged.
std::vector<std::string> untaggedAsSwscale(const ff::Stream& s);

struct VideoPlan;

// Fraction done (0 to 1) and ffmpeg's speed factor.
using VideoProgress = std::function<void(double fraction, double speed)>;

// Runs the plan, blocking until ffmpeg ends (a cancelled context stops it). Progress is
// reported when a callback is given and duration (seconds the plan covers) is above 0. When
// the run fails and the plan has arguments without hardware decoding, the warning
// "Hardware decoding failed (…), decoding on the processor instead" is logged and the
// whole run starts again on the processor, once; a cancelled run is not retried.
base::Result<void> runVideo(const base::Context& ctx, const VideoPlan& plan, VideoProgress progress = {},
                            double duration = 0);

}  // namespace brindel::norm
