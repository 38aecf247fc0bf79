// The plan of one ffmpeg run that makes every video rendition of a pass (or of one time
// chunk of it) from one input and one filter graph: the picture is decoded and prepared
// once, scaled by halves through a tree of shared intermediate pictures, tone-mapped only
// where no SDR picture is large enough, and written as one fragmented MP4 per rendition,
// with the seek-thumbnail frames of the same stretch when asked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "ff/probe.h"
#include "norm/analysis.h"
#include "norm/caps.h"
#include "norm/encoders.h"
#include "norm/videorun.h"

namespace brindel::norm {

// One rendition file. Stored in pass results and checkpoints as
// {"rung","w","h","dynamic","encoder","file"}.
struct VideoTarget {
  norm::Rung rung;      // as planned: Bits raised to 10 for an HDR rendition
  int64_t W = 0;        // even, at least 2
  int64_t H = 0;        // even, at least 2
  std::string dynamic;  // "sdr", "pq" or "hlg"
  norm::Encoder encoder;
  std::string file;  // full path of the output file
  bool operator==(const VideoTarget&) const = default;
};
void to_json(nlohmann::ordered_json& j, const VideoTarget& t);
void from_json(const nlohmann::ordered_json& j, VideoTarget& t);

struct VideoPlan {
  norm::Args args;                   // ffmpeg's arguments, without Run's leading options
  std::string graph;                 // the "-filter_complex" text
  std::vector<VideoTarget> targets;  // tallest first
  std::string trickDir;              // folder of the seek-thumbnail frames; empty for none
  norm::Args soft;                   // Args without hardware decoding; empty when Args has none
};

// Whether a file name is one of a video plan's output files ("video_….mp4").
bool isVideoOutput(std::string_view fileName);

// The bit depth a rung is encoded at from a source of that dynamic range: 10 for an HDR
// rung of a source that is not "sdr", else the rung's own.
int64_t encodeBits(const Rung& rung, std::string_view sourceDynamic);

// Plans the run; runs nothing. Creates dir/trick when thumbnails are taken (and the lookup
// table in lutDir for an HDR source). `trick` is the seconds between thumbnails (0 for
// none), `span` the chunk (none for the whole file), `forced` the encoders fixed for the
// pass by "codec/bits", `inputArgs` options before "-i", `hwDecode` the chip's decoder
// (empty to decode on the processor). No target and no thumbnails give an empty plan.
base::Result<VideoPlan> planVideo(const std::string& source, const ff::Probe& probe, const Analysis& analysis,
                                  const std::vector<Rung>& rungs, const Capabilities* caps, const std::string& mode,
                                  const std::string& lutDir, const std::string& dir, int64_t trick,
                                  const std::optional<Range>& span, const std::map<std::string, std::string>& forced,
                                  const norm::Args& inputArgs, const std::string& hwDecode);

}  // namespace brindel::norm
