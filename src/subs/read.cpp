/*
 * Gets the packets of a picture subtitle stream, decodes them and places the pictures on the video
 * frame. Packets come either from files written by an ffmpeg run with the arguments of
 * bitmapOutputs, or from ffprobe and ffmpeg runs started here; both ways pair one run of bytes
 * with a listing of sizes and cut it in order. images then picks the decoder by codec, and place
 * turns pixels and stream times into fractions and times of the video. imageTiming and readable
 * work on the results, giving cue settings and a picture on a plain background.
 */
#include "subs/read.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "base/regex.h"
#include "base/text.h"
#include "ff/tools.h"

namespace brindel::subs {

namespace {

// A whole text as an integer or a float; what does not read counts 0.
int64_t intOr0(std::string_view s) {
  s = base::trimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12x" or "N/A" counts 0, not 12 or an error.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

double floatOr0(std::string_view s) {
  s = base::trimSpace(s);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also accepts "inf" and "nan", which would spoil every later time sum, so they count
  // 0 too.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

base::Error inconsistent(int64_t end, size_t length) {
  return base::Error(base::ErrorKind::Invalid, fmt::format("inconsistent packets ({} > {})", end, length));
}

// Captures a child's standard output, at most limit bytes: past them the child is stopped
// and the capture fails.
struct Ran {
  std::string out;
  base::Result<void> status;
};
// Runs the child under a context of its own, so that stopping it for too much output leaves the
// caller's context alone.
Ran runCapture(const base::Context& ctx, const std::string& program, std::vector<std::string> args, size_t limit) {
  auto [child, stop] = base::withCancel(ctx);
  ff::Cmd cmd = ff::command(child, program, std::move(args));
  Ran r;
  bool over = false;
  cmd.standardOut = [&](std::string_view b) {
    // More output may arrive between the stop and the child's end; it is dropped.
    if (over) return;
    // out never grows past limit, so the unsigned difference cannot wrap.
    if (b.size() > limit - r.out.size()) {
      over = true;
      stop();
      return;
    }
    r.out.append(b);
  };
  r.status = cmd.run();
  // Stopping the child can make run report a failure of its own. This replaces it with the real
  // cause and drops the partial output.
  if (over) {
    r.out.clear();
    r.status = base::fail(base::ErrorKind::Invalid, fmt::format("larger than {} bytes", limit));
  }
  return r;
}

// Stands in for a palette that cannot be read: 16 even steps from black to white, 15 * 17 being
// 255.
DVDPalette greys() {
  DVDPalette p;
  for (int i = 0; i < 16; ++i) p[i] = RGBA{uint8_t(i * 17), uint8_t(i * 17), uint8_t(i * 17), 255};
  return p;
}

}  // namespace

// Arguments for two ffmpeg outputs of the same stream: its packets' bytes back to back, and a
// framecrc listing of their times and sizes. Neither is enough alone; packetsFrom joins them under
// the same base.
std::vector<std::string> bitmapOutputs(int index, const std::string& base) {
  std::string map = fmt::format("0:{}", index);
  return {"-map", map, "-c", "copy", "-f", "data", base + ".bin",
          "-map", map, "-c", "copy", "-f", "framecrc", base + ".crc"};
}

// A listing line holds stream, dts, pts, duration, size and checksum. With "#tb 0: 1/90000", the
// line "0, 90000, 90000, 180000, 2048, ..." gives a packet at 1 second, lasting 2 seconds, of the
// next 2048 bytes.
base::Result<std::vector<Packet>> packetsFromListing(std::string_view bin, std::string_view crc) {
  // Milliseconds, until a time base line with two positive numbers replaces it. That line must
  // come before the packets it applies to.
  double tb = 0.001;
  std::vector<Packet> out;
  int64_t pos = 0;
  const int64_t length = int64_t(bin.size());
  for (std::string_view line : base::split(crc, "\n")) {
    if (line.starts_with("#tb 0: ")) {
      std::string_view r = base::trimSpace(line.substr(7));
      size_t slash = r.find('/');
      if (slash != std::string_view::npos) {
        double num = floatOr0(r.substr(0, slash)), den = floatOr0(r.substr(slash + 1));
        if (num > 0 && den > 0) tb = num / den;
      }
      continue;
    }
    if (line.starts_with("#")) continue;
    auto fields = base::split(line, ",");
    if (fields.size() <= 4) continue;
    Packet p;
    p.pts = double(intOr0(fields[2])) * tb;
    p.dur = double(intOr0(fields[3])) * tb;
    const int64_t size = intOr0(fields[4]);
    // The bytes carry no marks between packets, so one wrong size would shift all that follow; the
    // whole read fails instead. Bytes left over after the last packet are ignored.
    if (size < 0 || size > length - pos) return std::unexpected(inconsistent(pos + size, bin.size()));
    p.data.assign(bin.substr(size_t(pos), size_t(size)));
    pos += size;
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<std::vector<Packet>> packetsFrom(const std::string& base) {
  auto bin = base::readFile(base + ".bin");
  if (!bin) return std::unexpected(bin.error());
  auto crc = base::readFile(base + ".crc");
  if (!crc) return std::unexpected(crc.error());
  return packetsFromListing(*bin, *crc);
}

// Does the work of packetsFromListing for ffprobe's JSON, whose times are already in seconds. An
// answer without a packet list gives no packets and no error.
base::Result<std::vector<Packet>> cutPackets(std::string_view listing, std::string_view bytes) {
  auto j = base::parseJSON(listing);
  if (!j) return std::unexpected(j.error());
  std::vector<Packet> out;
  const base::Json* list = j->is_object() ? base::findMember(*j, "packets") : nullptr;
  if (!list || !list->is_array()) return out;
  int64_t pos = 0;
  const int64_t length = int64_t(bytes.size());
  for (const base::Json& e : *list) {
    // ffprobe writes these numbers as JSON strings, so they are read as text and converted
    // afterwards.
    std::string pts, dur, size;
    if (e.is_object()) {
      base::readMember(e, "pts_time", pts);
      base::readMember(e, "duration_time", dur);
      base::readMember(e, "size", size);
    }
    Packet p;
    p.pts = floatOr0(pts);
    p.dur = floatOr0(dur);
    const int64_t n = intOr0(size);
    if (n < 0 || n > length - pos) return std::unexpected(inconsistent(pos + n, bytes.size()));
    p.data.assign(bytes.substr(size_t(pos), size_t(n)));
    pos += n;
    out.push_back(std::move(p));
  }
  return out;
}

// Two runs over the same stream, first the listing and then the bytes; cutPackets relies on both
// giving the packets in the same order. The limit holds for each run's output separately.
base::Result<std::vector<Packet>> readPackets(const base::Context& ctx, const std::string& path, int index,
                                              size_t limit) {
  Ran listing = runCapture(ctx, ff::ffprobePath(ctx),
                           {"-v", "error", "-select_streams", std::to_string(index), "-show_entries",
                            "packet=pts_time,duration_time,size", "-of", "json", path},
                           limit);
  if (!listing.status) return std::unexpected(base::Error::wrap("ffprobe packets", listing.status.error()));
  Ran data = runCapture(ctx, ff::ffmpegPath(ctx),
                        {"-v", "error", "-i", path, "-map", fmt::format("0:{}", index), "-c", "copy", "-f", "data", "-"},
                        limit);
  if (!data.status) return std::unexpected(base::Error::wrap("packet extraction", data.status.error()));
  return cutPackets(listing.out, data.out);
}

// The palette is a text line inside the stream's extradata, which ffprobe shows as a hex dump. The
// dump is turned back into text and searched for "palette:". Whatever cannot be read leaves the
// greys in place, so the caller always gets 16 colours.
DVDPalette paletteFromProbe(std::string_view answer) {
  DVDPalette pal = greys();
  auto j = base::parseJSON(answer);
  if (!j || !j->is_object()) return pal;
  const base::Json* streams = base::findMember(*j, "streams");
  if (!streams || !streams->is_array() || streams->empty()) return pal;
  std::string dump;
  if ((*streams)[0].is_object()) base::readMember((*streams)[0], "extradata", dump);

  // ffprobe's hex dump: "00000000: 7369 7a65 ...  size..." lines, back into bytes.
  static const std::unique_ptr<RE2> hexLine = base::mustCompile(R"(^[0-9a-f]{8}: ((?:[0-9a-f]{2,4} ?)+))");
  static const std::unique_ptr<RE2> paletteLine = base::mustCompile(R"(palette:\s*([0-9a-fA-F, ]+))");
  std::string text;
  for (std::string_view line : base::split(dump, "\n")) {
    line = base::trimSpace(line);
    std::string groups;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *hexLine, &groups)) continue;
    std::erase(groups, ' ');
    if (groups.size() % 2) continue;
    std::string bytes;
    bool ok = true;
    for (size_t i = 0; i < groups.size() && ok; i += 2) {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(groups.data() + i, groups.data() + i + 2, v, 16);
      ok = ec == std::errc() && p == groups.data() + i + 2;
      bytes += char(v);
    }
    if (ok) text += bytes;
  }
  std::string list;
  if (!RE2::PartialMatch(text, *paletteLine, &list)) return pal;
  auto entries = base::split(list, ",");
  // A bad entry keeps its grey and still takes up its place, so the entries after it keep their
  // index.
  for (size_t i = 0; i < entries.size() && i < 16; ++i) {
    std::string_view e = base::trimSpace(entries[i]);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(e.data(), e.data() + e.size(), v, 16);
    if (e.empty() || ec != std::errc() || p != e.data() + e.size() || v > 0xFFFFFFFFu) continue;
    // Entries are RRGGBB: 108080 gives 16, 128, 128. The alpha here is provisional, since
    // decodeDVD sets it from each packet's contrast.
    pal[i] = RGBA{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 255};
  }
  return pal;
}

DVDPalette dvdPalette(const base::Context& ctx, const std::string& path, int index) {
  Ran r = runCapture(ctx, ff::ffprobePath(ctx),
                     {"-v", "error", "-select_streams", std::to_string(index), "-show_streams", "-show_data", "-of",
                      "json", path},
                     kMaxImageStream);
  // A failed probe costs the colours, not the subtitles.
  if (!r.status) return greys();
  return paletteFromProbe(r.out);
}

// Moves events to the video's clock and turns pixels into fractions of the shown frame. With a
// crop of top 140 and height 800, a box at y 900, 60 high, comes to 0.95 and 0.075, and is then
// moved up to 0.925 to stay inside.
std::vector<ImageEvent> place(std::vector<ImageEvent> events, int frameW, int frameH, int videoWidth,
                              int videoHeight, double videoStart, const std::optional<Crop>& crop) {
  if (frameW == 0 || frameH == 0) {
    frameW = videoWidth;
    frameH = videoHeight;
  }
  double ox = 0, oy = 0, rw = frameW, rh = frameH;
  // The crop is in video pixels, so it fits only a subtitle frame of the video's own size. For
  // other sizes the whole subtitle frame is scaled to the picture.
  if (crop && frameW == videoWidth && frameH == videoHeight) {
    ox = crop->left;
    oy = crop->top;
    rw = crop->W;
    rh = crop->H;
  }
  std::vector<ImageEvent> out;
  out.reserve(events.size());
  for (ImageEvent& e : events) {
    e.start -= videoStart;
    e.end -= videoStart;
    // What ended before the video starts is dropped, and what straddles the start is cut. With a
    // start of 5, an event from 3 to 7 becomes 0 to 2.
    if (e.end <= 0) continue;
    if (e.start < 0) e.start = 0;
    e.X = (e.X - ox) / rw;
    e.Y = (e.Y - oy) / rh;
    e.W = e.W / rw;
    e.H = e.H / rh;
    // The inner max keeps the upper bound from going below 0 for a box wider than the frame, as
    // std::clamp needs ordered bounds.
    e.X = std::clamp(e.X, 0.0, std::max(0.0, 1 - e.W));
    e.Y = std::clamp(e.Y, 0.0, std::max(0.0, 1 - e.H));
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::vector<ImageEvent>> images(const base::Context& ctx, const std::string& path,
                                             std::span<const Packet> packets, int videoWidth, int videoHeight,
                                             double videoStart, const ff::Stream& stream,
                                             const std::optional<Crop>& crop) {
  std::vector<ImageEvent> events;
  int fw = 0, fh = 0;
  if (stream.codecName == "dvd_subtitle") {
    DVDPalette pal = dvdPalette(ctx, path, int(stream.index));
    // Clamping to one step outside the accepted range lets the value fit an int and still be
    // refused by decodeDVD. The width decides for both, so the size comes either from the stream
    // or from the video, never mixed.
    fw = stream.width != 0 ? int(std::clamp<int64_t>(stream.width, -1, kMaxPicture + 1)) : videoWidth;
    fh = stream.width != 0 ? int(std::clamp<int64_t>(stream.height, -1, kMaxPicture + 1)) : videoHeight;
    events = decodeDVD(packets, fw, fh, pal);
  } else if (stream.codecName == "hdmv_pgs_subtitle") {
    PGSDecoded d = decodePGS(packets);
    events = std::move(d.events);
    fw = d.width;
    fh = d.height;
  } else {
    return base::failf(base::ErrorKind::Unsupported, "image subtitles {} not supported", stream.codecName);
  }
  return place(std::move(events), fw, fh, videoWidth, videoHeight, videoStart, crop);
}

// For packets already saved by an earlier ffmpeg run. The source is still needed, because a DVD
// palette is read from it and not from the saved files.
base::Result<std::vector<ImageEvent>> imagesFrom(const base::Context& ctx, const std::string& base,
                                                 const std::string& source, int videoWidth, int videoHeight,
                                                 const std::optional<Crop>& crop, double videoStart,
                                                 const ff::Stream& stream) {
  auto packets = packetsFrom(base);
  if (!packets) return std::unexpected(packets.error());
  return images(ctx, source, *packets, videoWidth, videoHeight, videoStart, stream, crop);
}

// The counterpart of imagesFrom when nothing was saved: it reads the packets from the source
// itself.
base::Result<std::vector<ImageEvent>> extractImages(const base::Context& ctx, const std::string& source,
                                                    int videoWidth, int videoHeight, const std::optional<Crop>& crop,
                                                    double videoStart, const ff::Stream& stream) {
  auto packets = readPackets(ctx, source, int(stream.index));
  if (!packets) return std::unexpected(packets.error());
  return images(ctx, source, *packets, videoWidth, videoHeight, videoStart, stream, crop);
}

// Adds WebVTT cue settings to the times only where the box departs from the usual place at the
// bottom centre. A box at X 0.1 with W 0.2 has its centre at 0.2 and gets "position:20% size:28%
// align:center".
std::string imageTiming(const ImageEvent& e) {
  auto pct = [](double v) { return int(std::round(100 * std::clamp(v, 0.0, 1.0))); };
  std::string line = timing(e.start, e.end);
  if (e.Y + e.H / 2 < 0.5) line += fmt::format(" line:{}%", pct(e.Y));
  const double cx = e.X + e.W / 2;
  if (std::fabs(cx - 0.5) >= 0.12) {
    // A little wider than the box, but at most twice the distance to the nearer edge, so that a
    // cue centred there stays in the frame.
    const double size = std::min(e.W + 0.08, 2 * std::min(cx, 1 - cx));
    line += fmt::format(" position:{}% size:{}% align:center", pct(cx), std::max(pct(size), 10));
  }
  return line;
}

// Puts the picture on opaque grey with a margin, so that both light and dark lettering stand out
// and none of it touches the edge.
base::Result<std::string> readable(std::string_view png) {
  auto pic = decodePNG(png);
  if (!pic) return std::unexpected(pic.error());
  constexpr int kMargin = 16;
  constexpr RGBA kGrey{0x60, 0x60, 0x60, 0xFF};
  const int w = pic->width(), h = pic->height();
  Picture out(w + 2 * kMargin, h + 2 * kMargin);
  // Picture clamps its size, or is 0 × 0 without memory, while the loops below go by w and h. A
  // width of 8170 would need 8202 and is refused here.
  if (out.width() != w + 2 * kMargin || out.height() != h + 2 * kMargin)
    return base::fail(base::ErrorKind::Invalid, "png: picture too large");
  // Each pixel is written once: the margins grey, the picture blended over grey. Subtitle
  // pixels are nearly all either clear or opaque, which need no blending.
  out.fill({0, 0, out.width(), kMargin}, kGrey);
  out.fill({0, kMargin + h, out.width(), out.height()}, kGrey);
  for (int y = 0; y < h; ++y) {
    const RGBA* s = pic->row(y);
    RGBA* d = out.row(y + kMargin);
    std::fill(d, d + kMargin, kGrey);
    std::fill(d + kMargin + w, d + out.width(), kGrey);
    d += kMargin;
    for (int x = 0; x < w; ++x) {
      const unsigned a = s[x].a;
      if (a == 0) {
        d[x] = kGrey;
      } else if (a == 255) {
        d[x] = RGBA{s[x].r, s[x].g, s[x].b, 255};
      } else {
        // Adding 127 before dividing by 255 rounds to the nearest value. One term serves all three
        // channels because the grey has them equal: alpha 128 over 96 with source 255 gives 44959
        // / 255 = 176.
        const unsigned under = kGrey.r * (255 - a) + 127;
        auto mix = [a, under](unsigned src) { return uint8_t((src * a + under) / 255); };
        d[x] = RGBA{mix(s[x].r), mix(s[x].g), mix(s[x].b), 255};
      }
    }
  }
  return encodePNG(out, out.bounds());
}

}  // namespace brindel::subs
