// Pieces of the golden argument vectors shared by the encoder and conversion tests.
#pragma once

#include <initializer_list>
#include <string>

#include "norm/encoders.h"

namespace normtest {

using brindel::norm::Args;

// Keeps order and repeats, which matters where a vector names an option such as "-preset" twice.
inline Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline const Args kSDRTags = {"-color_primaries", "bt709", "-color_trc", "bt709",
                              "-colorspace",      "bt709", "-color_range", "tv"};
// Differs from the HLG tags in the transfer alone.
inline const Args kPQTags = {"-color_primaries", "bt2020",   "-color_trc",   "smpte2084",
                             "-colorspace",      "bt2020nc", "-color_range", "tv"};
inline const Args kHLGTags = {"-color_primaries", "bt2020",   "-color_trc",   "arib-std-b67",
                              "-colorspace",      "bt2020nc", "-color_range", "tv"};
// Forces a key frame where the frame number divides by g, which must not be zero: 75 gives frames
// 0, 75, 150.
inline Args keys(int g) { return {"-force_key_frames", "expr:eq(mod(n," + std::to_string(g) + "),0)"}; }

}  // namespace normtest
