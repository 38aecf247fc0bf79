/*
 * Makes seek thumbnails straight from a source file and packs them into one file. directThumbnails
 * tries the video chip first and falls back to the processor; both ways run directThumbnailsWith,
 * where ffmpeg writes PNG files while TrickLogReader takes the frame times out of its log. Those
 * times then go to the pack builder, so the log level and the reader's pattern belong together.
 * thumbsRendition serves the other case, choosing among a media's stems the video best suited as a
 * thumbnail source.
 */
#include "server/direct/detail/thumbs.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/regex.h"
#include "base/text.h"
#include "console/console.h"
#include "ff/tools.h"
#include "norm/analysis.h"
#include "norm/trickargs.h"
#include "server/core/app.h"
#include "server/direct/serve.h"

namespace brindel::server {

namespace fs = std::filesystem;

TrickSource trickSourceOf(const std::string& path, const ff::Probe& probe, const ff::Stream& video) {
  TrickSource t;
  t.path = path;
  t.codec = video.codecName;
  t.stream = video.index;
  t.width = video.width;
  t.height = video.height;
  t.duration = probe.duration();
  // When the probe cannot be described, the range and peak keep their defaults and the thumbnails
  // are still attempted.
  if (auto a = norm::describe(probe)) {
    t.dynamic = a->dynamic;
    t.peak = a->peakNits;
  }
  return t;
}

// Widths from 1 to 767 are kept, so 640 stays 640; wider sources, and a width of 0 or less, give
// 768.
int64_t trickTileWidth(int64_t width) { return width >= 1 && width <= 767 ? width : 768; }

bool TrickWarned::first(const std::string& key) {
  std::lock_guard lk(mu);
  return keys.insert(key).second;
}

// Log bytes arrive in chunks that may end in the middle of a line, so cur_ carries the unfinished
// part to the next call. A line longer than kLine keeps its beginning, and cut_ makes the rest be
// skipped up to the newline.
void TrickLogReader::write(std::string_view b) {
  while (!b.empty()) {
    const size_t nl = b.find('\n');
    const std::string_view part = b.substr(0, nl);
    if (!cut_) {
      const size_t room = kLine - cur_.size();
      cur_.append(part.substr(0, room));
      if (part.size() > room) cut_ = true;
    }
    if (nl == std::string_view::npos) return;
    line(cur_);
    cur_.clear();
    cut_ = false;
    b.remove_prefix(nl + 1);
  }
}

void TrickLogReader::line(std::string_view l) {
  // A line holding "n: 3 pts: 1234 pts_time:5.005" yields frame 3 at 5.005 s.
  static const auto re = base::mustCompile(R"(n:\s*(\d+)\s+pts:\s*-?\d+\s+pts_time:(-?[0-9.]+))");
  int64_t n = 0;
  std::string time;
  if (RE2::PartialMatch(l, *re, &n, &time)) {
    char* end = nullptr;
    const double t = std::strtod(time.c_str(), &end);
    // The pattern also lets through texts such as "1.2.3"; requiring strtod to reach the end
    // leaves such a frame out.
    if (end && *end == '\0' && end != time.c_str()) {
      frames_.emplace_back(n, std::max(t, 0.0));
      if (progress_ && duration_ > 0) progress_(std::min(t / duration_, 1.0));
    }
    return;
  }
  if (l.empty()) return;
  tail_.emplace_back(l);
  // The last three lines that are not frame lines are kept as the text of an error.
  if (tail_.size() > 3) tail_.erase(tail_.begin());
}

TrickLog TrickLogReader::finish() {
  // The log may end without a newline, so what is left counts as a line.
  if (!cur_.empty()) line(cur_);
  cur_.clear();
  TrickLog out;
  out.read = frames_.size();
  out.tail = tail_;
  out.times.assign(frames_.size(), 0);
  for (const auto& [n, t] : frames_) {
    // Times are placed by frame number and need numbers below the count. If frames 0, 1 and 3 were
    // read, 3 is not below 3, and the whole list is given up rather than shifted against the
    // pictures.
    if (n < 0 || static_cast<size_t>(n) >= frames_.size()) {
      out.times.clear();
      break;
    }
    out.times[static_cast<size_t>(n)] = t;
  }
  return out;
}

base::Result<TrickPack> directThumbnailsWith(const base::Context& ctx, App& app, int64_t interval,
                                             const std::string& workDir, bool hw, const TrickProgress& progress,
                                             const TrickSource& src) {
  const fs::path trick = fs::path(workDir) / "trick";
  std::error_code ec;
  // Pictures of an earlier attempt must go first: the pack is built from this folder, and a failed
  // chip run may have left some.
  fs::remove_all(trick, ec);
  fs::create_directories(trick, ec);
  if (ec) return base::fail(fmt::format("{}: {}", trick.string(), ec.message()));
  auto caps = app.caps.load();
  const int64_t w0 = trickTileWidth(src.width);
  auto run = norm::trickArgs(caps.get(), src.codec, src.dynamic, (fs::path(app.cfg.dataDir) / "luts").string(),
                             src.width, src.height, src.peak, interval, w0, hw);
  if (!run) return base::fail(run.error());
  // The frame lines are logged at level info; a quieter level would leave the reader without
  // times.
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "info"};
  args.insert(args.end(), run->input.begin(), run->input.end());
  // Decoding key frames alone keeps the run short, and passthrough stops ffmpeg from repeating or
  // dropping pictures, which would break the match between files and logged frames.
  args.insert(args.end(), {"-skip_frame", "nokey", "-i", src.path, "-map", fmt::format("0:{}", src.stream), "-an",
                           "-sn", "-dn", "-vf", run->filter, "-fps_mode", "passthrough", "-c:v", "png",
                           (trick / "%06d.png").string()});
  ff::Cmd cmd = ff::command(ctx, ff::ffmpegPath(ctx), std::move(args));
  TrickLogReader reader(src.duration, progress);
  cmd.standardErr = [&reader](std::string_view b) { reader.write(b); };
  auto status = cmd.run();
  TrickLog log = reader.finish();
  if (!status) return base::fail(fmt::format("{}: {}", status.error().message(), base::join(log.tail, " / ")));
  // ffmpeg can end well without having written a picture, so a run with no frame read counts as a
  // failure.
  if (log.read == 0) return base::fail(fmt::format("no thumbnail: {}", base::join(log.tail, " / ")));
  TrickPack out;
  out.path = (fs::path(workDir) / "trick.pack").string();
  auto meta = norm::buildTrickplay(ctx, {trick.string()}, interval, log.times, 1, out.path);
  if (!meta) return base::fail(meta.error());
  out.meta = std::move(*meta);
  if (out.meta.times.empty())
    directLog().warnf("Seek thumbnails of {}: {} times read for {} thumbnails, slotted every {} s",
                      fs::path(src.path).filename().string(), log.read, out.meta.count, interval);
  if (!src.dynamic.empty() && src.dynamic != "sdr") out.meta.sdr = true;
  return out;
}

base::Result<TrickPack> directThumbnails(const base::Context& ctx, App& app, int64_t interval,
                                         const std::string& workDir, const TrickProgress& progress,
                                         const TrickSource& src) {
  auto caps = app.caps.load();
  // These arguments are built just to learn whether the chip has a part in the work, which shows
  // as input arguments not being empty. directThumbnailsWith builds its own again.
  auto chip = norm::trickArgs(caps.get(), src.codec, src.dynamic, (fs::path(app.cfg.dataDir) / "luts").string(),
                              src.width, src.height, src.peak, interval, trickTileWidth(src.width), true);
  if (chip && !chip->input.empty()) {
    auto r = directThumbnailsWith(ctx, app, interval, workDir, true, progress, src);
    // After a cancellation the failure is returned as it is, since a second run would end the same
    // way.
    if (r || ctx.done()) return r;
    if (directOfApp(app).warned.first(src.codec + "/" + src.dynamic))
      directLog().warnf("Seek thumbnails of {} ({}) not made by the video chip, made by the processor: {}", src.codec,
                        src.dynamic, r.error().message());
  }
  return directThumbnailsWith(ctx, app, interval, workDir, false, progress, src);
}

std::optional<StemRow> thumbsRendition(const std::vector<StemRow>& stems) {
  const StemRow* best = nullptr;
  auto sdr = [](const StemRow& s) { return s.dynamic.empty() || s.dynamic == "sdr"; };
  // SDR comes before other ranges, then widths of at least 768, then the narrowest of those, or
  // the widest when all are smaller. From SDR 640, 1280 and 1920 beside HDR 3840, the SDR 1280
  // wins.
  auto better = [&](const StemRow& a, const StemRow& b) {  // a over b
    if (sdr(a) != sdr(b)) return sdr(a);
    const bool wa = a.W >= 768, wb = b.W >= 768;
    if (wa != wb) return wa;
    if (wa) return a.W < b.W;
    return a.W > b.W;
  };
  for (const StemRow& s : stems) {
    if (s.kind != "video") continue;
    if (!best || better(s, *best)) best = &s;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace brindel::server
