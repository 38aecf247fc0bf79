// Filter chains that keep frames on a VA-API or Quick Sync chip from decoding through
// deinterlacing, scaling and tone mapping to the encoder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "norm/caps.h"
#include "norm/encoders.h"

namespace brindel::norm {

struct Chain {
  Args input;          // devices and decoding, placed before the input
  std::string filter;  // filters joined by ","
};

// The chip path. `tonemap` is the record's tone-mapping kind ("vaapi", "opencl" or empty);
// `upload` means frames are decoded in memory and uploaded; `scan` is "telecine",
// "interlaced" or anything else for progressive.
Chain intelChain(const Capabilities* caps, const Encoder& enc, std::string_view tonemap, int srcHeight, int outWidth,
                 int outHeight, std::string_view dynRange, bool hdrOut, bool upload, std::string_view scan);

// scale_vaapi filters that halve the height while the target is under half of it, then
// scale to the target in the chip frame format.
std::vector<std::string> vaapiScale(const Capabilities* caps, int srcHeight, int outWidth, int outHeight,
                                    std::string_view format);

// The colour declaration of HDR frames and the OpenCL tone map.
std::vector<std::string> openclTonemap(const Capabilities* caps, std::string_view dynRange);

}  // namespace brindel::norm
