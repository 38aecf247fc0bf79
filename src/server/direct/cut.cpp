/*
 * Runs one ffmpeg copy of a single track and turns its output into a piece that fits its
 * neighbours. directPiece builds the arguments, collects the MP4 from standard output in memory,
 * and lets ffmpeg write the packet list to a temporary file. The list is read only after the run
 * ends; its first time gives the shift l that places each fragment on the file's timeline. That
 * shift decides which video fragments keptFragments retains and what decodeTime writes into them.
 */
#include "server/direct/detail/cut.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>

#include <fmt/format.h>

#include "base/text.h"
#include "ff/tools.h"
#include "mp4/concat.h"
#include "mp4/index.h"
#include "mp4/reader.h"
#include "server/direct/serve.h"

namespace brindel::server {

namespace {

std::string pieceSix(double v) { return fmt::format("{:.6f}", v); }

// The whole trimmed text must be a number. On false, out may already have been overwritten.
bool pieceDouble(std::string_view s, double& out) {
  std::string t(base::trimSpace(s));
  if (t.empty()) return false;
  char* end = nullptr;
  out = std::strtod(t.c_str(), &end);
  return end && *end == '\0';
}

// The checksum file, removed when the cut returns on any path.
struct PieceCrcFile {
  std::string path;
  ~PieceCrcFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

const base::Error& errNoPacket() {
  static const base::Error e = base::Error::sentinel(base::ErrorKind::Other, "no packet");
  return e;
}

std::vector<std::string> pieceSelection(const DirectTrack& t, double from, double to, double offset) {
  std::vector<std::string> s = {"-map",         fmt::format("0:{}", t.stream), "-c", "copy", "-map_chapters", "-1",
                                "-map_metadata", "-1"};
  // The output seek counts in the source's own timestamps, hence the offset: from 6, to 12 and
  // offset 1.4 give -ss 7.400000 -to 13.400000.
  if (t.audio() && from > 0) {
    s.push_back("-ss");
    s.push_back(pieceSix(from + offset));
  }
  s.push_back("-to");
  s.push_back(pieceSix(to + offset));
  return s;
}

std::vector<std::string> pieceArgs(const std::string& src, const DirectInfo& d, double from, double to,
                                   const DirectTrack& t, const std::string& crcPath) {
  // -y is needed because the checksum file already exists, made by mkstemps before the run.
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  // An input seek lands on a keyframe at or before the target, so 6 becomes 6.01: a keyframe at 6
  // that rounding puts slightly later is still found.
  const double h = from > 0 ? from + 0.01 : from;
  if (h > 0 || !t.unsought) {
    a.push_back("-ss");
    a.push_back(pieceSix(h));
  }
  a.insert(a.end(), {"-i", src, "-copyts"});
  const auto sel = pieceSelection(t, from, to, d.offset);
  a.insert(a.end(), sel.begin(), sel.end());
  if (t.hevc) {
    if (t.dv) a.insert(a.end(), {"-tag:v", "dvh1", "-strict", "unofficial"});
    else a.insert(a.end(), {"-tag:v", "hvc1"});
    if (t.fill) a.insert(a.end(), {"-bsf:v", "hevc_metadata", "-use_editlist", "0"});
  }
  // ffmpeg's MP4 muxer treats TrueHD as experimental and refuses it without this.
  if (t.source == "truehd") a.insert(a.end(), {"-strict", "-2"});
  std::string flags = "frag_keyframe+empty_moov+default_base_moof";
  if (t.audio() || t.fill) flags += "+delay_moov";
  a.insert(a.end(), {"-f", "mp4", "-movflags", flags});
  // frag_keyframe cuts at video keyframes only, so sound is bounded by duration instead, in
  // microseconds: 60 s.
  if (t.audio()) a.insert(a.end(), {"-frag_duration", "60000000"});
  a.push_back("pipe:1");
  // ffmpeg options apply to the next output only. The selection must match the first one, or the
  // list's first packet would not be the piece's.
  a.insert(a.end(), sel.begin(), sel.end());
  a.insert(a.end(), {"-f", "framecrc", crcPath});
  return a;
}

base::Result<double> firstPacket(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::fail(errNoPacket());
  double num = 1, den = 1000;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    if (l.starts_with("#tb 0:")) {
      std::string rest(base::trimSpace(l.substr(6)));
      double n = 0, dd = 0;
      if (std::sscanf(rest.c_str(), "%lf/%lf", &n, &dd) == 2) {
        num = n;
        den = dd;
      }
      continue;
    }
    if (l.starts_with("#") || base::trimSpace(l).empty()) continue;
    auto fields = base::split(l, ",");
    double v = 0;
    // The second field is the decode time in ticks: 540000 with a time base of 1/90000 gives 6 s.
    if (fields.size() < 3 || !pieceDouble(fields[1], v)) break;
    return v * num / den;
  }
  return base::fail(errNoPacket());
}

// Times are expected in ascending order. Times 4, 6, 8, 10 with a = 6 and b = 10 give [1, 3). Both
// ends use the same 0.25 s tolerance, so the fragment at 10 falls to the next stretch alone. When
// nothing fits, the max makes the range empty rather than reversed.
std::pair<size_t, size_t> keptFragments(const std::vector<double>& times, double a, double b) {
  const size_t n = times.size();
  size_t first = n;
  for (size_t i = 0; i < n; i++) {
    if (times[i] >= a - 0.25) {
      first = i;
      break;
    }
  }
  size_t past = 0;
  for (size_t i = n; i-- > 0;) {
    if (times[i] < b - 0.25) {
      past = i + 1;
      break;
    }
  }
  return {first, std::max(first, past)};
}

// With start 0, timescale 90000, l 6 and delay 0.5 the result is 585000. The clamp keeps a
// negative time out of the unsigned cast.
uint64_t decodeTime(uint64_t start, uint32_t timescale, double l, double delay) {
  const double ts = timescale;
  const double v = std::max(0.0, static_cast<double>(start) / ts + l + delay);
  return static_cast<uint64_t>(std::round(ts * v));
}

base::Result<DirectCut> directPiece(const base::Context& ctx, const std::string& src, const DirectInfo& d,
                                    double from, double to, DirectTrack t, const CutLimits& lim) {
  PieceCrcFile crc;
  {
    std::string tmpl = (std::filesystem::path(lim.tmpDir.empty() ? "/tmp" : lim.tmpDir) / "brindel-piece-XXXXXX.crc")
                           .string();
    // The 4 is the length of ".crc", which mkstemps must leave untouched after the X's.
    int fd = ::mkstemps(tmpl.data(), 4);
    if (fd < 0) return base::fail(base::errnoError("the checksum file", errno));
    ::close(fd);
    crc.path = tmpl;
  }
  auto args = pieceArgs(src, d, from, to, t, crc.path);
  // The run options are in the list already; ffmpeg gets them unchanged.
  auto [cctx, cancel] = base::withCancel(ctx);
  ff::Cmd cmd = ff::command(cctx, ff::ffmpegPath(cctx), std::move(args));
  ff::Tail tail;
  cmd.standardErr = tail.writer();
  std::string out;
  bool over = false;
  const int64_t cap = lim.maxBytes;
  cmd.standardOut = [&](std::string_view b) {
    if (over) return;
    if (static_cast<int64_t>(out.size() + b.size()) > cap) {
      over = true;
      cancel();
      return;
    }
    out.append(b);
  };
  auto ran = cmd.run();
  // Tested before the run's result, since the cancel above can make the run fail too and would
  // hide the real cause.
  if (over) {
    return base::failf("the piece is larger than {} bytes, more than a piece may hold in memory", cap);
  }
  if (!ran) {
    // This asks the caller's ctx, not cctx, so an ended request gets its own error instead of
    // ffmpeg's.
    if (ctx.done() && ctx.err()) return base::fail(*ctx.err());
    return base::fail(
        base::Error(ran.error().kind(), fmt::format("{}: {}", ran.error().message(), base::trimSpace(tail.string()))));
  }
  auto p = firstPacket(crc.path);
  if (!p) return base::fail(p.error());
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  mp4::BytesReader reader(bytes);
  auto idx = mp4::indexReader(reader, static_cast<int64_t>(out.size()));
  if (!idx) return base::fail(idx.error());
  // An output seek makes ffmpeg count from from + offset, so adding from suffices: 0.02 becomes
  // 6.02. Otherwise the times are the source's own and the offset comes off: 7.4 less 1.4 is 6.
  const double l = (t.audio() && from > 0) ? *p + from : *p - d.offset;
  const double ts = idx->timescale;
  std::vector<double> times;
  times.reserve(idx->segments.size());
  for (const auto& s : idx->segments)
    times.push_back(ts > 0 ? (static_cast<double>(s.start) + static_cast<double>(s.lead)) / ts + l : l);
  size_t first = 0, end = idx->segments.size();
  // Sound is already trimmed by -ss and -to; video starts at a keyframe that may lie before the
  // stretch.
  if (!t.audio()) std::tie(first, end) = keptFragments(times, from, to);
  DirectCut c;
  for (size_t i = first; i < end; i++) {
    const auto& s = idx->segments[i];
    if (s.offset < 0 || s.offset + s.size > static_cast<int64_t>(out.size()))
      return base::fail("mp4: a fragment runs past the end of the piece");
    std::span<uint8_t> frag(reinterpret_cast<uint8_t*>(out.data()) + s.offset, static_cast<size_t>(s.size));
    // Rewrites the bytes inside out before they are copied. Numbers follow the run's fragments, so
    // if the first is dropped the piece starts at 2. The delay enters here only, not in the choice
    // of fragments.
    if (auto r = mp4::retime(frag, static_cast<uint32_t>(i + 1), decodeTime(s.start, idx->timescale, l, d.delay));
        !r)
      return base::fail(r.error());
    c.media.append(reinterpret_cast<const char*>(frag.data()), frag.size());
  }
  c.init.assign(out.data(), std::min<size_t>(out.size(), static_cast<size_t>(std::max<int64_t>(0, idx->initSize))));
  // The time of the run's first packet, even when its fragment was dropped.
  c.first = l;
  return c;
}

}  // namespace brindel::server
