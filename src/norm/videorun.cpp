#include "norm/videorun.h"

#include <fmt/format.h>

#include "console/console.h"
#include "ff/tools.h"
#include "norm/videoplan.h"

namespace brindel::norm {

std::vector<std::string> PrepFilters(const Analysis& a, const ff::Stream& s, const std::string& format,
                                     const std::optional<Range>& span) {
  std::vector<std::string> f;
  if (!span) f.emplace_back("setpts=PTS-STARTPTS");
  if (a.Crop) f.push_back(fmt::format("crop={}:{}:{}:{}", a.Crop->W, a.Crop->H, a.Crop->X, a.Crop->Y));
  if (a.Scan == "telecine") {
    f.insert(f.end(), {"fieldmatch=order=auto:combmatch=full", "bwdif=mode=send_frame:deint=interlaced", "decimate"});
  } else if (a.Scan == "interlaced") {
    f.emplace_back("bwdif=mode=send_field:parity=auto:deint=all");
  }
  if (span) {
    double start = ff::atof(s.StartTime);
    double rate = ff::Rational(a.FPS);
    // Half a frame early on both ends: the frame at exactly Start is the first kept, the
    // frame at exactly End the first dropped, so neighbouring chunks neither share nor
    // miss a frame.
    double half = rate > 0 ? 0.5 / rate : 0;
    f.push_back(fmt::format("fps={}:start_time={:.6f}", a.FPS, start));
    f.push_back(fmt::format("trim=start={:.6f}:end={:.6f}", span->Start + start - half, span->End + start - half));
    f.emplace_back("setpts=PTS-STARTPTS");
  } else {
    f.push_back("fps=" + a.FPS);
  }
  if (s.ColorRange == "pc" || s.ColorRange == "jpeg") f.emplace_back("scale=in_range=pc:out_range=tv");
  if (!format.empty()) f.push_back("format=" + format);
  return f;
}

namespace videorun_impl {
bool untagged(const std::string& v) {
  return v.empty() || v == "unknown" || v == "unspecified" || v == "reserved";
}
}  // namespace videorun_impl

std::vector<std::string> untaggedAsSwscale(const ff::Stream& s) {
  using videorun_impl::untagged;
  std::vector<std::string> parts;
  if (untagged(s.ColorSpace)) parts.emplace_back("colorspace=smpte170m");
  if (untagged(s.ColorPrimaries)) parts.emplace_back("color_primaries=bt709");
  if (untagged(s.ColorTransfer)) parts.emplace_back("color_trc=bt709");
  if (untagged(s.ColorRange)) parts.emplace_back("range=tv");
  if (parts.empty()) return {};
  std::string out = "setparams=";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ':';
    out += parts[i];
  }
  return {out};
}

base::Result<void> RunVideo(const base::Context& ctx, const VideoPlan& plan, VideoProgress progress,
                            double duration) {
  if (plan.Targets.empty() && plan.TrickDir.empty()) return {};
  ff::ProgressFn fn;
  if (progress && duration > 0) {
    fn = [progress, duration](double seconds, double speed) { progress(std::min(seconds / duration, 1.0), speed); };
  }
  auto r = ff::Run(ctx, plan.Args, fn);
  if (r || plan.Soft.empty() || ctx.done()) return r;
  console::Warnf("Hardware decoding failed ({}), decoding on the processor instead", r.error().message());
  return ff::Run(ctx, plan.Soft, fn);
}

}  // namespace brindel::norm
