// The seek-thumbnail pack: frames taken at a fixed spacing, cropped to the picture without
// black bars, encoded as WebP (JPEG when ffmpeg has no WebP encoder) and stored one picture
// per item of a pack container, behind a header that also carries the crop and the film's
// colour statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "norm/bars.h"
#include "norm/colors.h"

namespace brindel::norm {

// The pack's meta. JSON {"kind","interval","w","h","cols","rows","count","times","sdr",
// "format","crop","colors"}: times, sdr, format, crop and colors left out when empty.
struct TrickMeta {
  std::string kind = "trickplay";
  double interval = 0;   // seconds between two pictures
  int64_t W = 0, H = 0;  // size of the pictures
  int64_t cols = 1, rows = 1;
  int64_t count = 0;
  std::vector<double> times;  // one per picture, or none
  bool sdr = false;           // SDR pictures of an HDR source (set by callers)
  std::string format;         // "webp" or "jpeg"
  norm::Crop crop;
  std::optional<ColorStats> colors;
  bool operator==(const TrickMeta&) const = default;
};
void to_json(base::Json& j, const TrickMeta& m);
void from_json(const base::Json& j, TrickMeta& m);

// Builds the pack at `out` from the "*.png" frames of the folders (each in name order, the
// folders in the order given). Interval = step ÷ scale. The work folder `out` + ".tiles"
// is removed on every way out; the frames are hard-linked there, never changed.
base::Result<TrickMeta> buildTrickplay(const base::Context& ctx, const std::vector<std::string>& folders,
                                       int64_t step, const std::vector<double>& times, double scale,
                                       const std::string& out);

// The pictures "%06d.png" numbered one above each given number, decoded in order onto one
// reused canvas the size of the first. A picture without a PNG header or over 2048 pixels
// a side fails with "thumbnail <n>: not a thumbnail". Stops with the context's error once it
// ends, so that a stop of the server does not wait for every picture to be decoded.
EachFrame pngTiles(const base::Context& ctx, const std::string& folder, std::vector<int64_t> numbers);
// The colour statistics of up to 60 of the n pictures (5 % kept off each end of a long
// film) inside the crop; none when no picture counted.
base::Result<std::optional<ColorStats>> trickColors(const base::Context& ctx, const std::string& folder, int64_t n,
                                                    const Crop& crop);

// The "*.png" files of the folders: each folder's in name order, the folders in the order given.
std::vector<std::string> trickFrames(const std::vector<std::string>& folders);
// The picture numbers (from 0) judged for black bars (at most 150) and for colours.
std::vector<int64_t> barSample(int64_t n);
std::vector<int64_t> colorSample(int64_t n);

// The encoding run's arguments for a build with or without libwebp, and the extension.
std::pair<std::vector<std::string>, std::string> trickEncodeArgs(const std::string& tiles, const Crop& crop,
                                                                 bool webp);

}  // namespace brindel::norm
