/*
 * Extracts still images and raw frame strips from a video with ffmpeg. frameDecode chooses how the
 * source is decoded, frameFilters builds the one filter chain that both uses share, and frameArgs
 * or stripArgs wraps it into a command line. extractFrame and extractPreview write one image to a
 * file, while extractStrip returns the pixels of many frames from ffmpeg's standard output. A
 * failure to build the chain is returned before ffmpeg starts.
 */
#include "norm/frames.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "ff/tools.h"
#include "norm/live.h"
#include "norm/lut.h"

namespace brindel::norm {

namespace {

std::string seconds3(double t) { return fmt::format("{:.3f}", std::max(t, 0.0)); }

const Args* decodeArgs(const FrameSpec& spec) { return spec.decoding ? &spec.decoding->args : nullptr; }

}  // namespace

base::Result<std::string> frameFilters(const std::optional<Decode>& decode, const std::vector<std::string>& extra,
                                       double peak, const std::string& scale, const std::string& dynamic,
                                       const std::string& lutDir, const std::string& pixFmt) {
  std::vector<std::string> steps;
  // The download has to come first, because the filters after it work on frames in memory.
  if (decode && !decode->download.empty()) steps.push_back(decode->download);
  steps.insert(steps.end(), extra.begin(), extra.end());
  if (!scale.empty()) {
    steps.push_back(scale);
    // Scaling to rounded sizes makes ffmpeg adjust the pixel aspect ratio to compensate; this
    // resets it to square pixels.
    steps.push_back("setsar=1");
  }
  // Assumed for a source without tags of its own; tags from the decoding replace the whole set.
  ff::ColorTags tags{"", "bt2020", "bt2020nc", "tv"};
  if (decode && decode->tags) tags = *decode->tags;
  if (!dynamic.empty() && dynamic != "sdr") {
    auto lut = lutPathFor(lutDir, dynamic, tags.primaries, peak);
    if (!lut) return std::unexpected(lut.error());
    auto lutSteps = lutToSDR(*lut, tags);
    steps.insert(steps.end(), lutSteps.begin(), lutSteps.end());
  } else if (decode && decode->tags) {
    // SDR with known tags is converted to BT.709, with the input transfer fixed at bt709. Without
    // tags the colours pass through unconverted.
    steps.push_back(fmt::format("colorspace=all=bt709:range=tv:iprimaries={}:ispace={}:itrc=bt709:irange={}",
                                tags.primaries, tags.matrix, tags.range));
  }
  steps.push_back("format=" + pixFmt);
  return base::join(steps, ",");
}

base::Result<Args> frameArgs(const FrameSpec& spec, const std::string& pixFmt, const Args& encoder,
                             const std::string& out) {
  std::string scale;
  // A width below 1 keeps the source size. With no height, -2 keeps the aspect ratio and rounds to
  // an even number: 1920x800 at width 320 gives 134.
  if (spec.width >= 1)
    scale = spec.height > 0 ? fmt::format("scale={}:{}:flags=lanczos", spec.width, spec.height)
                            : fmt::format("scale={}:-2:flags=lanczos", spec.width);
  auto graph = frameFilters(spec.decoding, spec.filters, spec.peak, scale, spec.dynamic, spec.lutDir, pixFmt);
  if (!graph) return std::unexpected(graph.error());
  Args args;
  if (auto* d = decodeArgs(spec)) args = *d;
  // Placed before -i, -ss seeks in the input instead of decoding everything up to that time; the
  // decoding arguments must precede -i as well.
  args.insert(args.end(), {"-ss", seconds3(spec.time), "-i", spec.source, "-map", "0:v:0", "-frames:v", "1", "-vf",
                           *graph});
  args.insert(args.end(), encoder.begin(), encoder.end());
  args.push_back(out);
  return args;
}

base::Result<void> extractFrame(const base::Context& ctx, const FrameSpec& spec, const std::string& out) {
  auto args = frameArgs(spec, "rgb24", {"-c:v", "png", "-f", "image2"}, out);
  if (!args) return std::unexpected(args.error());
  return ff::run(ctx, std::move(*args));
}

std::pair<Args, std::string> previewEncoder(bool webp) {
  if (webp) return {{"-c:v", "libwebp", "-quality", "85", "-f", "webp"}, "image/webp"};
  return {{"-c:v", "mjpeg", "-q:v", "3", "-f", "image2"}, "image/jpeg"};
}

std::pair<std::string, base::Result<void>> extractPreview(const base::Context& ctx, const FrameSpec& spec,
                                                          const std::string& out) {
  // The MIME type follows the encoder picked here and is returned even when the extraction fails.
  auto [enc, mime] = previewEncoder(ff::hasEncoder(ctx, "libwebp"));
  auto args = frameArgs(spec, "yuvj420p", enc, out);
  if (!args) return {mime, std::unexpected(args.error())};
  return {mime, ff::run(ctx, std::move(*args))};
}

base::Result<Args> stripArgs(const FrameSpec& spec, double duration, double fps) {
  std::vector<std::string> extra;
  // Dropping frames first spares the later filters work on frames nobody keeps.
  if (fps > 0) extra.push_back(fmt::format("fps={:g}", fps));
  extra.insert(extra.end(), spec.filters.begin(), spec.filters.end());
  auto graph = frameFilters(spec.decoding, extra, spec.peak, fmt::format("scale={}:{}:flags=area", spec.width, spec.height),
                            spec.dynamic, spec.lutDir, "rgb24");
  if (!graph) return std::unexpected(graph.error());
  Args args = {"-hide_banner", "-nostdin", "-loglevel", "error"};
  if (auto* d = decodeArgs(spec)) args.insert(args.end(), d->begin(), d->end());
  // The output is bare rgb24 without headers, so the caller must split it by size: a 160x90 frame
  // takes 160 × 90 × 3 = 43200 bytes.
  args.insert(args.end(), {"-ss", seconds3(spec.time), "-i", spec.source, "-t", fmt::format("{:.3f}", duration),
                           "-map", "0:v:0", "-an", "-sn", "-vf", *graph, "-f", "rawvideo", "pipe:1"});
  return args;
}

base::Result<std::string> extractStrip(const base::Context& ctx, const FrameSpec& spec, double duration, double fps) {
  auto args = stripArgs(spec, duration, fps);
  if (!args) return std::unexpected(args.error());
  ff::Tail tail;
  ff::Cmd cmd = ff::command(ctx, ff::ffmpegPath(ctx), std::move(*args));
  cmd.standardErr = tail.writer();
  auto got = cmd.output();
  if (!got.status) {
    // A cancelled context also makes the command fail, so it is checked first and its own error is
    // returned instead of ffmpeg's.
    if (ctx.done()) return std::unexpected(*ctx.err());
    return base::failf("ffmpeg: {}: {}", got.status.error().message(), base::trimSpace(tail.string()));
  }
  return std::move(got.text);
}

Decode frameDecode(const Capabilities* caps, std::string_view codec, int bits) {
  Decode d;
  if (!caps || caps->hwDecode.empty()) return d;
  // Only VA-API with a format known to decode on the chip keeps frames there and needs a download
  // step. Otherwise hwDecodeArgs lets ffmpeg bring the frames back itself, and download stays
  // empty.
  if (caps->hwDecode == "vaapi" && decodesOnChip(caps, codec, bits)) {
    auto hw = hwDownload("vaapi", bits);
    d.args = std::move(hw.args);
    d.download = std::move(hw.filter);
    return d;
  }
  d.args = hwDecodeArgs(caps->hwDecode, codec);
  return d;
}

}  // namespace brindel::norm
