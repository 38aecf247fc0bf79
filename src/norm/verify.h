// The checks made before a pass is committed: every output indexed whole and as long as its
// source, the read-through that tells a damaged source from a bad encode, and the clock text
// both are reported in.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "mp4/index.h"

namespace brindel::norm {

// What an output shorter than its source carries: callers find it with Error::as.
struct ShortError : base::ErrorDetail {
  std::string file;  // base name of the output
  double got = 0;    // seconds the output lasts
  double want = 0;   // seconds the source lasts
};
// The error "<file> lasts <Clock(got)>, the source <Clock(want)>" with its ShortError.
base::Error shortError(std::string file, double got, double want);

// Whether an output of got seconds is as long as a source of want seconds: within 3 s, or 1 %
// of the source for sources over 300 s; always for a source of unknown length (0 or less).
bool lastsAsLong(double got, double want);

// The file's index when it lasts the source's seconds, less 3 s or 1 % of the source, whichever
// is more; any length when the source's is not known (0 or less). An index failure gives
// "<base name>: <error>" of the error's kind. The file is never changed.
base::Result<mp4::Index> indexWhole(const std::string& path, double seconds);

// How far ffmpeg read a source copying its first video stream to nowhere: the run's error
// (none when it ended well; the context's when it ended) and the furthest time reported.
struct ReadThrough {
  base::Result<void> err;
  double seconds = 0;
};
ReadThrough sourceReadable(const base::Context& ctx, const std::string& path,
                           const std::function<void(double seconds)>& progress = {});

// Seconds as "m:ss" under an hour, "h:mm:ss" from an hour on, rounded half away from zero.
std::string clock(double seconds);

}  // namespace brindel::norm
