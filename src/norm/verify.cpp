/*
 * Checks that an output lasts as long as its source and tests whether a source can be read to its
 * end. indexWhole turns the index's duration into seconds, lets lastsAsLong judge it and reports a
 * short file through shortError.
 */
#include "norm/verify.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "ff/tools.h"

namespace brindel::norm {

std::string clock(double seconds) {
  // Rounding comes before the choice of form, so 3599.6 prints as "1:00:00" and not "60:00".
  const auto s = static_cast<int64_t>(std::round(seconds));
  if (s < 3600) return fmt::format("{}:{:02d}", s / 60, s % 60);
  return fmt::format("{}:{:02d}:{:02d}", s / 3600, s / 60 % 60, s % 60);
}

base::Error shortError(std::string file, double got, double want) {
  // The detail keeps the exact seconds, while the message shows them rounded.
  auto d = std::make_shared<ShortError>();
  d->file = file;
  d->got = got;
  d->want = want;
  return base::Error(fmt::format("{} lasts {}, the source {}", file, clock(got), clock(want))).with(d);
}

// The two margins meet at 300 s: a 100 s source allows 3 s, a 7200 s source 72 s.
bool lastsAsLong(double got, double want) { return want <= 0 || got >= want - std::max(3.0, 0.01 * want); }

base::Result<mp4::Index> indexWhole(const std::string& path, double seconds) {
  const std::string name = std::filesystem::path(path).filename().string();
  auto idx = mp4::indexFile(path);
  if (!idx) return std::unexpected(base::Error::wrap(name, idx.error()));
  // A timescale of 0 counts as 0 seconds, which is too short for a source of known length beyond
  // the 3 s margin.
  const double got = idx->timescale ? double(idx->duration) / idx->timescale : 0;
  if (lastsAsLong(got, seconds)) return idx;
  return std::unexpected(shortError(name, got, seconds));
}

ReadThrough sourceReadable(const base::Context& ctx, const std::string& path,
                           const std::function<void(double)>& progress) {
  ReadThrough out;
  // The error is stored rather than returned, so the caller also learns how far a failed run got.
  out.err = ff::run(ctx, {"-i", path, "-map", "0:v:0", "-c", "copy", "-f", "null", "-"},
                    [&](double s, double) {
                      // Keeps the furthest time, so progress does not go backwards if a report
                      // does.
                      out.seconds = std::max(out.seconds, s);
                      if (progress) progress(out.seconds);
                    });
  return out;
}

}  // namespace brindel::norm
