// Arguments for converting a file on the fly for a player that cannot take it: always on a
// hardware encoder, in mode "speed", with rate control for a live stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ff/probe.h"
#include "norm/caps.h"
#include "norm/encoders.h"

namespace brindel::norm {

// The requested rung as converted: 8-bit SDR at CRF 23, or HEVC 10-bit HDR for an HDR output.
Rung liveRung(const Rung& r, bool hdrOut);

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
// The output size: the rung's height (at most the source's), made even, the width kept in
// proportion and made even.
Size liveSize(const Rung& rung, int srcWidth, int srcHeight);

// Whether this machine can convert the rung on the fly. The source range is "sdr", "pq",
// "hlg" or empty when unknown.
bool liveCan(const Capabilities* caps, const Rung& rung, std::string_view srcRange, bool hdrOut);

struct LivePlan {
  Args input;          // before the input
  std::string filter;  // the video filter chain
  Args encoder;        // the encoder arguments
  bool possible = false;
};
// Everything a conversion passes to ffmpeg. Not possible is no error; the one error is a
// lookup table that cannot be found or written (then possible stays true).
base::Result<LivePlan> liveArgs(const Capabilities* caps, const Rung& rung, double fps, double peak, int srcHeight,
                                int outWidth, int outHeight, std::string_view srcCodec, std::string_view scan,
                                std::string_view srcRange, const std::string& lutFolder, bool hdrOut);

// Rate control for a live stream: Quick Sync and VA-API encoders get VBR at 70 % of the
// rung's maximum rate instead of a quality target.
Args liveRate(const Args& args, const Encoder& enc, const Rung& rung);

// The filter steps of HDR-to-SDR by lookup table for still frames and trickplay.
std::vector<std::string> lutToSDR(const std::string& lutPath, const ff::ColorTags& tags);

}  // namespace brindel::norm
