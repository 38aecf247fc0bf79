// HDR-to-SDR 3D lookup tables (".cube", 65 points a side) that the server computes itself:
// ffmpeg's lut3d filter maps HDR frames through them on the processor.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindel::norm {

using RGB = std::array<double, 3>;

// The table for a dynamic range ("pq" or "hlg"), primaries ("bt709" or anything else for
// BT.2020) and peak in nits, written into the folder the first time it is asked for.
base::Result<std::string> lutPathFor(const std::string& folder, std::string_view dynRange, std::string_view primaries,
                                     double peak);

// The table's file name ("pq_1000_sdr.cube", "hlg_1000_p709_sdr.cube") and the peak it is
// computed for (rounded to 100 nits, at least 200).
double lutPeak(double peak);
std::string lutName(std::string_view dynRange, bool bt709, double roundedPeak);

// One entry of a table: non-linear HDR RGB in, SDR BT.709 RGB coded with a 1/2.4 power out.
RGB toneMapPixel(std::string_view dynRange, bool bt709, double peak, RGB in);

// SMPTE ST 2084: signal to nits and back.
double pqEOTF(double e);
double pqInv(double nits);
// ITU-R BT.2100 HLG signal to display nits at a 1000-nit peak.
RGB hlgToNits(RGB signal);
// The ITU-R BT.2390 roll-off in the PQ domain: nits in and out, source peak, target peak.
double bt2390(double x, double srcPeak, double dstPeak);

}  // namespace brindel::norm
