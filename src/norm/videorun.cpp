/*
 * Builds the filter steps that ready a decoded picture, and runs a finished video plan through
 * ffmpeg. The two filter functions only make text, while runVideo starts the process: first with
 * the plan's main arguments, then, after a failure, with its software ones.
 */
#include "norm/videorun.h"

#include <fmt/format.h>

#include "console/console.h"
#include "ff/tools.h"
#include "norm/videoplan.h"

namespace brindel::norm {

std::vector<std::string> prepFilters(const Analysis& a, const ff::Stream& s, const std::string& format,
                                     const std::optional<Range>& span) {
  std::vector<std::string> f;
  // Only a whole-file run resets timestamps here; a chunk keeps the source's own until after the
  // trim below, which cuts by them.
  if (!span) f.emplace_back("setpts=PTS-STARTPTS");
  if (a.crop) f.push_back(fmt::format("crop={}:{}:{}:{}", a.crop->W, a.crop->H, a.crop->X, a.crop->Y));
  if (a.scan == "telecine") {
    // Fields are matched back into film frames first, bwdif then repairs only the frames still
    // marked interlaced, and decimate drops the repeated frames.
    f.insert(f.end(), {"fieldmatch=order=auto:combmatch=full", "bwdif=mode=send_frame:deint=interlaced", "decimate"});
  } else if (a.scan == "interlaced") {
    // One frame comes out per field, so 25 interlaced frames become 50 a second before the fps
    // step settles the final rate.
    f.emplace_back("bwdif=mode=send_field:parity=auto:deint=all");
  }
  if (span) {
    double start = ff::atof(s.startTime);
    double rate = ff::rational(a.fps);
    // Half a frame early on both ends: the frame at exactly Start is the first kept, the
    // frame at exactly End the first dropped, so neighbouring chunks neither share nor
    // miss a frame.
    double half = rate > 0 ? 0.5 / rate : 0;
    f.push_back(fmt::format("fps={}:start_time={:.6f}", a.fps, start));
    // For a chunk from 10 to 20 at 25 fps in a stream starting at 1.4, half is 0.02 and the trim
    // runs from 11.38 to 21.38: the frame at 11.40 stays, the one at 21.40 goes.
    f.push_back(fmt::format("trim=start={:.6f}:end={:.6f}", span->start + start - half, span->end + start - half));
    f.emplace_back("setpts=PTS-STARTPTS");
  } else {
    f.push_back("fps=" + a.fps);
  }
  if (s.colorRange == "pc" || s.colorRange == "jpeg") f.emplace_back("scale=in_range=pc:out_range=tv");
  if (!format.empty()) f.push_back("format=" + format);
  return f;
}

namespace videorun_impl {
bool untagged(const std::string& v) {
  return v.empty() || v == "unknown" || v == "unspecified" || v == "reserved";
}
}  // namespace videorun_impl

// The list holds one step at most. A stream lacking only its matrix and range gives
// "setparams=colorspace=smpte170m:range=tv".
std::vector<std::string> untaggedAsSwscale(const ff::Stream& s) {
  using videorun_impl::untagged;
  std::vector<std::string> parts;
  if (untagged(s.colorSpace)) parts.emplace_back("colorspace=smpte170m");
  if (untagged(s.colorPrimaries)) parts.emplace_back("color_primaries=bt709");
  if (untagged(s.colorTransfer)) parts.emplace_back("color_trc=bt709");
  if (untagged(s.colorRange)) parts.emplace_back("range=tv");
  if (parts.empty()) return {};
  std::string out = "setparams=";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ':';
    out += parts[i];
  }
  return {out};
}

base::Result<void> runVideo(const base::Context& ctx, const VideoPlan& plan, VideoProgress progress,
                            double duration) {
  if (plan.targets.empty() && plan.trickDir.empty()) return {};
  ff::ProgressFn fn;
  if (progress && duration > 0) {
    // The fraction is capped at 1 because ffmpeg's reported time can run past the given duration.
    fn = [progress, duration](double seconds, double speed) { progress(std::min(seconds / duration, 1.0), speed); };
  }
  auto r = ff::run(ctx, plan.args, fn);
  // Success, a plan without software arguments and a cancelled context all end here with the first
  // result; the second run reuses fn, so progress starts over.
  if (r || plan.soft.empty() || ctx.done()) return r;
  console::warnf("Hardware decoding failed ({}), decoding on the processor instead", r.error().message());
  return ff::run(ctx, plan.soft, fn);
}

}  // namespace brindel::norm
