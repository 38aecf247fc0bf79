// The decoding options and filter chain of a run that takes seek thumbnails from keyframes
// only: one frame per interval, scaled to the tile width, HDR brought down to SDR, ending in
// "showinfo" so that each kept frame's time can be read from ffmpeg's log. On a VA-API chip
// that decodes the codec, decoding, scaling and (when it can) tone mapping stay on the chip;
// otherwise the processor scales and tone-maps with a lookup table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "norm/caps.h"
#include "norm/encoders.h"

namespace brindel::norm {

struct TrickRun {
  Args input;          // placed before the caller's "-i"
  std::string filter;  // the "-vf" text
};

// caps may be null. dynamic "" counts as SDR. width and height 0 when unknown. Fails only
// when the lookup table cannot be made.
base::Result<TrickRun> trickArgs(const Capabilities* caps, std::string_view codec, std::string_view dynamic,
                                 const std::string& lutDir, int64_t width, int64_t height, double peak,
                                 int64_t interval, int64_t tileW, bool hw);

}  // namespace brindel::norm
