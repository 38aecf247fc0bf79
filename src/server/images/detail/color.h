// The dominant colour of a picture, shown behind it while it loads and as its accent.
#pragma once

#include <string>

#include "norm/colors.h"

namespace brindel::server {

// "#rrggbb" of the most weighted of 13 hue buckets over a 24 × 24 sample of the whole
// picture (straight RGBA), near-black and near-white pixels left out; "#6b6b7a" when no
// pixel counts.
std::string dominantColor(const norm::Image& img);
// The HSV hue of r, g, b (each 0 to 1) as a fraction of a turn in [0, 1).
double hueOf(double r, double g, double b);
// The picture scaled into a w × h canvas by approximate bilinear resampling.
norm::Image approxBilinear(const norm::Image& img, int64_t w, int64_t h);

}  // namespace brindel::server
