// Pictures for the image tests, made at test time: RGBA patterns encoded by libvips, and
// the hostile files the images job must refuse without decoding them.
#pragma once

#include <cstdint>
#include <string>

#include "norm/colors.h"

namespace imagetest {

// A w × h opaque picture: a horizontal ramp from one colour to another with a darker band
// across the middle (so that scaling and cropping show).
brindel::norm::Image ramp(int64_t w, int64_t h, uint32_t from = 0xd04020, uint32_t to = 0x2040d0);
// The picture in a format: "jpeg", "png" or "webp".
std::string encode(const brindel::norm::Image& img, const std::string& format);
// A PNG whose header says w × h and whose data stop after a few rows: a few hundred bytes.
std::string hugePNG(uint32_t w, uint32_t h);
// A 1 × 1 GIF.
std::string gif();
// An SVG that would read a file of this machine and an address of its network.
std::string hostileSVG();

}  // namespace imagetest
