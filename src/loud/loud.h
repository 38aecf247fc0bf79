// Loudness curves packed for storage: one level byte per measuring step (0 silence,
// otherwise twice the momentary loudness plus 160, half-LU steps from -80 LUFS).
//
// The blob: byte 0 the format version (1), byte 1 the step (input levels per packed
// value, 1 in this format), byte 2 the usual level (median of the non-zero levels),
// then the packed values compressed with raw DEFLATE at level 9. Each packed value is
// the level halved (rounding up, capped at 127), delta-coded modulo 256, so a curve
// comes back in steps of 2.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindel::loud {

struct Unpacked {
  std::vector<uint8_t> levels;
  uint8_t step = 0;
  uint8_t usual = 0;
};

// The blob of a curve. Never fails.
std::string pack(std::span<const uint8_t> levels);
inline std::string pack(std::string_view levels) {
  return pack(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(levels.data()), levels.size()));
}

// The curve of a blob: "loudness: not a blob of levels" for a blob that is too short,
// of another version or with a zero step; a damaged stream gives the inflater's error.
base::Result<Unpacked> unpack(std::string_view blob);

// The median of the non-zero levels, the lower middle for an even count; 0 when none.
uint8_t usual(std::span<const uint8_t> levels);

}  // namespace brindel::loud
