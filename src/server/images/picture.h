// Small pictures that other rooms make from decoded images with the image cache's own tools:
// a copy scaled by bilinear resampling and the ThumbHash placeholder of a picture.
#pragma once

#include <cstdint>
#include <string>

#include "norm/colors.h"

namespace brindel::server {

// The picture scaled into a w × h canvas (each at least 1) by bilinear resampling.
norm::Image scaledPicture(const norm::Image& img, int64_t w, int64_t h);
// The ThumbHash of the picture (straight RGBA) in standard base64 with padding; "" for a
// picture without pixels.
std::string placeholderHash(const norm::Image& img);

}  // namespace brindel::server
