// Black bars (letterbox and pillarbox borders) measured on decoded pictures, the
// seek-thumbnail frames of a media: the borders that stay dark over a whole set of frames,
// and a frame-by-frame record of border depths that answers for one moment of the film or
// for the whole of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace brindel::norm {

// One RGBA picture (8 bits per channel), rows Stride bytes apart, read from the top-left
// corner. The pixels belong to the caller and need only live during the visit.
struct Frame {
  const uint8_t* pix = nullptr;
  int64_t stride = 0;
  int64_t W = 0;
  int64_t H = 0;
};
using FrameVisitor = std::function<void(const Frame&)>;
// Calls the visitor once for every frame, in time order; an error when the frames cannot
// be read.
using EachFrame = std::function<base::Result<void>(const FrameVisitor&)>;

// The fractions of the picture covered by the top, bottom, left and right borders.
// JSON {"t","b","l","r"}, each left out when 0.
struct Crop {
  double T = 0, B = 0, L = 0, R = 0;
  bool none() const;
  // The ffmpeg crop filter keeping the inner part of a picture of any size.
  std::string filter() const;
  bool operator==(const Crop&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Crop& c);
void from_json(const nlohmann::ordered_json& j, Crop& c);

// The borders dark in at least 90 % of the frames, each side on its own, with one line of
// margin. Fewer than 20 frames, or borders over half the picture, give none.
base::Result<Crop> bars(const EachFrame& each);

// Per frame, the depth of the thinner of the top and bottom borders and of the thinner of
// the left and right borders.
struct Edges {
  int64_t W = 0, H = 0;
  std::vector<uint16_t> rows, cols;

  // The borders for frames [from, to): never deeper than the frames' own plus one pixel,
  // and only a depth a tenth of the film shares. None when a border would pass a quarter of
  // the picture or the range is empty.
  std::optional<Crop> around(int64_t from, int64_t to) const;
  // The borders that about nine frames in ten reach.
  Crop film() const;
  bool operator==(const Edges&) const = default;
};
// The error of `each` when it fails.
base::Result<Edges> measureEdges(const EachFrame& each);

// ---- the pieces ----

// Light of a pixel: (54 R + 183 G + 19 B) >> 8.
int lightOf(const uint8_t* rgba);
// Sets the sums to 0, then adds the light of pixel (i, j) to rows[i] and cols[j] for each
// row below rows.size() and column below cols.size() (inside the frame).
void lineLight(const Frame& f, std::vector<int64_t>& rows, std::vector<int64_t>& cols);
// The depth of one axis for frames [from, to) (with the margin), or −1 when a border over a
// quarter of the picture would be needed.
int64_t frameBars(const std::vector<uint16_t>& bars, int64_t from, int64_t to, int64_t size);

}  // namespace brindel::norm
