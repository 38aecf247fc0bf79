// ThumbHash: a picture's placeholder in about 25 bytes (its average colour, rough aspect
// ratio and the lowest cosine-transform frequencies of its lightness, two colour differences
// and, with transparency, its alpha), decoded by the web client (web/src/lib/thumbhash.ts).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brindel::server {

// The hash of a w × h picture of straight (not premultiplied) RGBA, 4 bytes a pixel, rows
// back to back. Any size works; the cost grows with the pixel count.
std::vector<uint8_t> thumbHash(int64_t w, int64_t h, const uint8_t* rgba);

}  // namespace brindel::server
