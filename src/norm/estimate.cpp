// What a profile's renditions cost in bytes: a video rendition is taken to average 55 % of its
// peak rate, scaled by the square of the height ratio when the source is smaller than the rung;
// audio runs at its nominal rate. Nothing is probed or encoded.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "norm/profile.h"

namespace brindel::norm {

int64_t estimatePasses(const std::vector<Pass>& passes, int64_t dispW, int64_t dispH, int64_t audioTracks,
                       int64_t srcChannels, bool addSource, int64_t sourceBytes, double seconds) {
  double kbps = 0;
  std::set<std::string> seen;  // rungs that come out alike once fitted to the source count once
  for (const Pass& p : passes) {
    for (const Rung& r : p.video) {
      const double w = 2.0 * std::round(double(r.height) * 16 / 9 / 2);  // the rung's even 16:9 width
      const bool fits = double(dispW) >= 0.9 * w || double(dispH) >= 0.9 * double(r.height);
      const int64_t e = fits ? r.height : dispH;
      if (!seen.insert(fmt::format("{}/{}/{}/{}", r.codec, r.bits, e, r.hdr)).second) continue;
      const double m = r.height > 0 ? std::min(1.0, double(e) / double(r.height)) : 1.0;
      kbps += double(r.maxKbps) * 0.55 * m * m;
    }
    for (const AudioRung& a : p.audio)
      if (srcChannels >= a.minSource) kbps += double(audioTracks) * double(a.kbps);
  }
  auto bytes = static_cast<int64_t>(seconds * kbps * 1000 * 0.125);
  return addSource ? bytes + sourceBytes : bytes;
}

int64_t estimateBytes(const Profile& p, int64_t dispW, int64_t dispH, int64_t srcChannels, bool addSource,
                      int64_t sourceBytes, double seconds) {
  return estimatePasses(passes(p), dispW, dispH, 1, srcChannels, addSource, sourceBytes, seconds);
}

}  // namespace brindel::norm
