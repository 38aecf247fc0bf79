// What the server knows of a source's video before encoding it: the black border to crop,
// progressive, interlaced or telecined film, the constant frame rate to encode at, the
// display size with the sample aspect applied, the dynamic range and peak, and how much
// later the video starts than the file. Stored with the media as JSON and read by every
// later video run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "ff/probe.h"

namespace brindel::norm {

// A picture rectangle in source pixels. JSON {"W","H","X","Y"}.
struct Rect {
  int64_t W = 0, H = 0, X = 0, Y = 0;
  bool operator==(const Rect&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Rect& r);
void from_json(const nlohmann::ordered_json& j, Rect& r);

struct Analysis {
  std::optional<Rect> crop;          // crop, left out when absent
  std::string scan = "progressive";  // scan: "progressive", "interlaced" or "telecine"
  std::string fps;                   // fps: one of the standard rates, as text
  int64_t dispW = 0;                 // disp_w
  int64_t dispH = 0;                 // disp_h
  std::string dynamic;               // dynamic: "sdr", "pq" or "hlg"
  double peakNits = 0;               // peak
  double videoLead = 0;              // lead: seconds the video starts after the file
  bool operator==(const Analysis&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Analysis& a);
void from_json(const nlohmann::ordered_json& j, Analysis& a);
std::string analysisJSON(const Analysis& a);
base::Result<Analysis> parseAnalysis(std::string_view json);

// The analysis the probe alone gives (no frame decoded): progressive, no crop.
base::Result<Analysis> describe(const ff::Probe& probe);
// Describe plus the scan type and crop measured on frames sampled across the film. Sample
// runs that fail count for what they printed; only a cancelled context fails the analysis.
base::Result<Analysis> analyze(const base::Context& ctx, const std::string& path, const ff::Probe& probe);
// The scan type alone, measured the same way.
base::Result<std::string> detectScan(const base::Context& ctx, const std::string& path, const ff::Probe& probe);

// ---- the pieces, exposed for tests and the developer tool ----

// The nine standard rates, in the order ties are settled.
const std::vector<std::string>& standardRates();
// The standard rate nearest to x; the earlier of two equally near.
std::string snapRate(double x);
// Fills FPS, DispW and DispH from the stream, the scan type and the crop.
void setFrame(Analysis& a, const ff::Stream& s);
// The seconds at which frames are sampled: 3 points under 60 s, else 6, from 10 % to 90 %.
std::vector<double> samplePoints(double duration);

// Interlaced share and field-order agreement read from idet's log lines.
struct IdetStats {
  double share = 0;
  double agreement = 0;
};
IdetStats idetTotals(std::string_view log);
// The last "crop=W:H:X:Y" of cropdetect's log; none without one.
std::optional<Rect> lastCrop(std::string_view log);
// The crop kept of the largest rectangle found, for a stream of that size.
std::optional<Rect> keepCrop(std::optional<Rect> widest, int64_t streamW, int64_t streamH, bool interlaced);

}  // namespace brindel::norm
