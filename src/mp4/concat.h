// Rewriting fragmented MP4: joining chunks encoded apart into one continuous track,
// renumbering and retiming single fragments, and the HDR boxes of a video sample entry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindel::mp4 {

// Writes dest: the first chunk's init part (its video sample entry ending with exactly
// the given HDR boxes), then every fragment of every chunk in order, numbered from 1
// and timed so that each chunk starts where the chunks before it end. Every chunk must
// carry the first chunk's decoder configuration. On an error dest is left partly
// written for the caller to remove.
base::Result<void> concat(const std::string& dest, const std::vector<std::string>& chunks,
                          std::span<const uint8_t> hdr);

// Sets, in place, the sequence number (mfhd) and the base media decode time (tfdt of
// every traf) of one fragment's bytes. Changes made before an error stay.
base::Result<void> retime(std::span<uint8_t> fragment, uint32_t sequence, uint64_t time);

// The mdcv box from "G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)" followed by the clli box from
// "maxCLL,maxFALL"; a text that does not parse only leaves its box out.
std::vector<uint8_t> hdrBoxes(std::string_view mastering, std::string_view lightLevel);

// The init part rebuilt along moov/trak/mdia/minf/stbl/stsd to its first sample entry,
// whose body is replaced by entryWithHDR; rebuilt boxes get 8-byte headers.
base::Result<std::vector<uint8_t>> withHDR(std::span<const uint8_t> init, std::span<const uint8_t> hdr);

// A video sample entry body without its mdcv and clli boxes and with `hdr` appended;
// any other entry, or one whose boxes cannot be listed, is returned unchanged.
std::vector<uint8_t> entryWithHDR(std::string_view type, std::span<const uint8_t> body,
                                  std::span<const uint8_t> hdr);

}  // namespace brindel::mp4
