// VMAF scores of an SDR rendition against its source: a few short clips spread over the
// film, the reference prepared as the encode prepared it (and an HDR source tone-mapped by
// lookup table), scored by ffmpeg's libvmaf filter at the rendition's size or, with the 4K
// model, at the size of a large display. Builds without libvmaf report errNoVMAF.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ff/probe.h"
#include "norm/analysis.h"

namespace brindel::norm {

inline constexpr const char* kVMAF4KModel = "vmaf_4k_v0.6.1";

// The error of a measurement on an ffmpeg without the libvmaf filter (kind Unsupported):
// the quality check is skipped, not failed.
const base::Error& errNoVMAF();
// Whether this ffmpeg has libvmaf (its filter listing is read once per ffmpeg path).
bool haveVMAF(const base::Context& ctx);

struct VMAFOptions {
  int64_t height = 0;
  std::string model;    // empty: libvmaf's default model
  std::string dynamic;  // the rendition's dynamic range
  std::string lutDir;
  std::string workDir;  // log files go here; calls at the same time need folders of their own
  int samples = 0;      // 0 or less: 3
};

// The pooled mean over the samples at width × opt.height.
base::Result<double> vmafAt(const base::Context& ctx, const std::string& source, const ff::Probe& probe,
                            const Analysis& a, const std::string& rendition, int64_t width, double secs,
                            const VMAFOptions& opt);
// At the rendition's own size, with the default model.
base::Result<double> vmaf(const base::Context& ctx, const std::string& source, const ff::Probe& probe,
                          const Analysis& a, const std::string& rendition, int64_t width, double secs, int64_t height,
                          const std::string& dynamic, const std::string& lutDir, const std::string& workDir,
                          int samples);
// At DisplaySize, with the 4K model.
base::Result<double> vmafDisplay(const base::Context& ctx, const std::string& source, const ff::Probe& probe,
                                 const Analysis& a, const std::string& rendition, int samples, double secs,
                                 const std::string& dynamic, const std::string& lutDir, const std::string& workDir);

// The source's display size fitted into 3840×2160 (even, at least 2 each way).
std::pair<int64_t, int64_t> displaySize(const Analysis& a);

// ---- the pieces ----

// Where each clip starts: spread from 15 % to 85 % of the duration, kept inside the film,
// moved to the middle of a frame when the rate is known.
std::vector<double> vmafStarts(double duration, int samples, double secs, double fps);
// The reference chain of the source: its prepared filters, then the scaling (through the
// lookup table for an HDR source against an SDR rendition).
base::Result<std::string> vmafReference(const Analysis& a, const ff::Stream& video, int64_t width, int64_t height,
                                        const std::string& dynamic, const std::string& lutDir);
std::string vmafGraph(int64_t width, int64_t height, int64_t sourceIndex, const std::string& reference,
                      const std::string& logPath, const std::string& model);
std::vector<std::string> vmafArgs(const std::string& rendition, const std::string& source, double start,
                                  double sourceStart, double secs, const std::string& graph);
// The pooled mean of a libvmaf JSON log.
base::Result<double> parseVMAFLog(std::string_view json);

}  // namespace brindel::norm
