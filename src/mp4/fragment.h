// Writing one fragment (moof + mdat) of a single track whose samples all last the same and
// are all sync samples, as sound is: what a fragmented MP4 muxer writes for it with
// default-base-is-moof, so that it plays after the init part of that track.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindel::mp4 {

struct FragmentHead {
  uint32_t track = 1;     // the track ID of the init part's tkhd and trex
  uint32_t sequence = 1;  // mfhd
  uint64_t time = 0;      // tfdt (version 1), in the track's timescale
  uint32_t duration = 0;  // of every sample, in the track's timescale
};

// The fragment of the samples, in order (the views are copied into it). Fails when the
// fragment would pass 4 GiB.
base::Result<std::string> fragment(const FragmentHead& h, std::span<const std::string_view> samples);

}  // namespace brindel::mp4
