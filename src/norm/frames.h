// Still frames and raw frame strips taken from a video by one ffmpeg run each: scaled,
// HDR tone-mapped to SDR through a lookup table, optionally decoded on the graphics chip.
// No state; the images subsystem and the colour-fix preview call these.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ff/probe.h"
#include "norm/caps.h"
#include "norm/encoders.h"

namespace brindel::norm {

// How a source is decoded for frame work.
struct Decode {
  std::vector<std::string> args;                       // input arguments before "-ss" (hardware decoding, a tag-rewriting filter)
  std::string download;                  // the step that brings frames from the chip; empty when in memory
  std::optional<ff::ColorTags> tags;     // colour tags to assume; none when the stream's own hold
  bool operator==(const Decode&) const = default;
};

// What every extraction takes.
struct FrameSpec {
  std::string source;
  std::vector<std::string> filters;  // extra steps (a crop, say), before the scaling
  int64_t width = 0;                 // below 1: the source's size
  int64_t height = 0;                // 0 or less: follows the aspect, even
  double time = 0;                   // seconds; a strip's start. Negative reads as 0
  double peak = 0;                   // the source's peak in nits
  std::string dynamic;               // "sdr", "pq", "hlg" or empty (SDR)
  std::string lutDir;                // folder of the lookup tables
  std::optional<Decode> decoding;
};

// One PNG frame (RGB, 8 bits per channel) at the output path.
base::Result<void> extractFrame(const base::Context& ctx, const FrameSpec& spec, const std::string& out);
// One preview picture: "image/webp" when the build has libwebp, else "image/jpeg"; the type
// is given also when the run fails.
std::pair<std::string, base::Result<void>> extractPreview(const base::Context& ctx, const FrameSpec& spec,
                                                          const std::string& out);
// The frames of [spec.time, spec.time + duration) as raw RGB24 pictures of Width × Height,
// back to back; fps above 0 picks that many frames a second.
base::Result<std::string> extractStrip(const base::Context& ctx, const FrameSpec& spec, double duration, double fps);

// The decoding for frame work on this machine: on the chip when it decodes the codec at
// that depth, else the record's hardware decoder, else the processor (empty).
Decode frameDecode(const Capabilities* caps, std::string_view codec, int bits);

// ---- the pieces ----

// The filter graph: download, extra steps, scaling with "setsar=1", the colour steps (the
// lookup table for HDR, or a colour-space repair when tags are given), then the format.
base::Result<std::string> frameFilters(const std::optional<Decode>& decode, const std::vector<std::string>& extra,
                                       double peak, const std::string& scale, const std::string& dynamic,
                                       const std::string& lutDir, const std::string& pixFmt);
// The arguments (after those ff::run adds) of a single-frame run.
base::Result<Args> frameArgs(const FrameSpec& spec, const std::string& pixFmt, const Args& encoder,
                             const std::string& out);
// The arguments of a strip run.
base::Result<Args> stripArgs(const FrameSpec& spec, double duration, double fps);
// The encoder arguments and type of a preview for a build with or without libwebp.
std::pair<Args, std::string> previewEncoder(bool webp);

}  // namespace brindel::norm
