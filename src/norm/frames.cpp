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

const Args* decodeArgs(const FrameSpec& spec) { return spec.Decoding ? &spec.Decoding->Args : nullptr; }

}  // namespace

base::Result<std::string> frameFilters(const std::optional<Decode>& decode, const std::vector<std::string>& extra,
                                       double peak, const std::string& scale, const std::string& dynamic,
                                       const std::string& lutDir, const std::string& pixFmt) {
  std::vector<std::string> steps;
  if (decode && !decode->Download.empty()) steps.push_back(decode->Download);
  steps.insert(steps.end(), extra.begin(), extra.end());
  if (!scale.empty()) {
    steps.push_back(scale);
    steps.push_back("setsar=1");
  }
  ff::ColorTags tags{"", "bt2020", "bt2020nc", "tv"};
  if (decode && decode->Tags) tags = *decode->Tags;
  if (!dynamic.empty() && dynamic != "sdr") {
    auto lut = LUTPathFor(lutDir, dynamic, tags.Primaries, peak);
    if (!lut) return std::unexpected(lut.error());
    auto lutSteps = lutToSDR(*lut, tags);
    steps.insert(steps.end(), lutSteps.begin(), lutSteps.end());
  } else if (decode && decode->Tags) {
    steps.push_back(fmt::format("colorspace=all=bt709:range=tv:iprimaries={}:ispace={}:itrc=bt709:irange={}",
                                tags.Primaries, tags.Matrix, tags.Range));
  }
  steps.push_back("format=" + pixFmt);
  return base::join(steps, ",");
}

base::Result<Args> frameArgs(const FrameSpec& spec, const std::string& pixFmt, const Args& encoder,
                             const std::string& out) {
  std::string scale;
  if (spec.Width >= 1)
    scale = spec.Height > 0 ? fmt::format("scale={}:{}:flags=lanczos", spec.Width, spec.Height)
                            : fmt::format("scale={}:-2:flags=lanczos", spec.Width);
  auto graph = frameFilters(spec.Decoding, spec.Filters, spec.Peak, scale, spec.Dynamic, spec.LUTDir, pixFmt);
  if (!graph) return std::unexpected(graph.error());
  Args args;
  if (auto* d = decodeArgs(spec)) args = *d;
  args.insert(args.end(), {"-ss", seconds3(spec.Time), "-i", spec.Source, "-map", "0:v:0", "-frames:v", "1", "-vf",
                           *graph});
  args.insert(args.end(), encoder.begin(), encoder.end());
  args.push_back(out);
  return args;
}

base::Result<void> ExtractFrame(const base::Context& ctx, const FrameSpec& spec, const std::string& out) {
  auto args = frameArgs(spec, "rgb24", {"-c:v", "png", "-f", "image2"}, out);
  if (!args) return std::unexpected(args.error());
  return ff::Run(ctx, std::move(*args));
}

std::pair<Args, std::string> previewEncoder(bool webp) {
  if (webp) return {{"-c:v", "libwebp", "-quality", "85", "-f", "webp"}, "image/webp"};
  return {{"-c:v", "mjpeg", "-q:v", "3", "-f", "image2"}, "image/jpeg"};
}

std::pair<std::string, base::Result<void>> ExtractPreview(const base::Context& ctx, const FrameSpec& spec,
                                                          const std::string& out) {
  auto [enc, mime] = previewEncoder(ff::HasEncoder(ctx, "libwebp"));
  auto args = frameArgs(spec, "yuvj420p", enc, out);
  if (!args) return {mime, std::unexpected(args.error())};
  return {mime, ff::Run(ctx, std::move(*args))};
}

base::Result<Args> stripArgs(const FrameSpec& spec, double duration, double fps) {
  std::vector<std::string> extra;
  if (fps > 0) extra.push_back(fmt::format("fps={:g}", fps));
  extra.insert(extra.end(), spec.Filters.begin(), spec.Filters.end());
  auto graph = frameFilters(spec.Decoding, extra, spec.Peak, fmt::format("scale={}:{}:flags=area", spec.Width, spec.Height),
                            spec.Dynamic, spec.LUTDir, "rgb24");
  if (!graph) return std::unexpected(graph.error());
  Args args = {"-hide_banner", "-nostdin", "-loglevel", "error"};
  if (auto* d = decodeArgs(spec)) args.insert(args.end(), d->begin(), d->end());
  args.insert(args.end(), {"-ss", seconds3(spec.Time), "-i", spec.Source, "-t", fmt::format("{:.3f}", duration),
                           "-map", "0:v:0", "-an", "-sn", "-vf", *graph, "-f", "rawvideo", "pipe:1"});
  return args;
}

base::Result<std::string> ExtractStrip(const base::Context& ctx, const FrameSpec& spec, double duration, double fps) {
  auto args = stripArgs(spec, duration, fps);
  if (!args) return std::unexpected(args.error());
  ff::Tail tail;
  ff::Cmd cmd = ff::Command(ctx, ff::FFmpegPath(ctx), std::move(*args));
  cmd.Stderr = tail.writer();
  auto got = cmd.output();
  if (!got.status) {
    if (ctx.done()) return std::unexpected(*ctx.err());
    return base::failf("ffmpeg: {}: {}", got.status.error().message(), base::trimSpace(tail.String()));
  }
  return std::move(got.text);
}

Decode FrameDecode(const Capabilities* caps, std::string_view codec, int bits) {
  Decode d;
  if (!caps || caps->HWDecode.empty()) return d;
  if (caps->HWDecode == "vaapi" && DecodesOnChip(caps, codec, bits)) {
    auto hw = hwDownload("vaapi", bits);
    d.Args = std::move(hw.args);
    d.Download = std::move(hw.filter);
    return d;
  }
  d.Args = HWDecodeArgs(caps->HWDecode, codec);
  return d;
}

}  // namespace brindel::norm
