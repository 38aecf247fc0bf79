// Small pictures that other rooms make from decoded images with the image cache's own tools:
// a copy scaled by bilinear resampling, the ThumbHash placeholder of a picture, and a square
// photo drawn by Catmull-Rom resampling.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "norm/colors.h"

namespace brindel::server {

// The picture scaled into a w × h canvas (each at least 1) by bilinear resampling.
norm::Image scaledPicture(const norm::Image& img, int64_t w, int64_t h);
// The ThumbHash of the picture (straight RGBA) in standard base64 with padding; "" for a
// picture without pixels.
std::string placeholderHash(const norm::Image& img);
// The centred square of the picture (side min(W, H), as a portrait photo is cut) drawn at
// side × side by Catmull-Rom resampling, as JPEG bytes of the quality.
base::Result<std::string> squareJPEG(const norm::Image& img, int64_t side, int quality);

}  // namespace brindel::server
