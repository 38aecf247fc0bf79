/*
 * Works out which converted qualities a player is offered for a file played as it is, and whether
 * the server can decode the source at all. liveStems decides once whether HDR is kept, then
 * liveQualities filters the ladder against the file's own rate, the player and the machine. A
 * quality's id carries its index in the ladder, so the ladder used to list it and the one used to
 * look it up must be in the same order.
 */
#include "server/direct/ladder.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "norm/live.h"
#include "norm/profile.h"
#include "server/core/app.h"
#include "server/direct/prepare.h"
#include "server/jobs/chunks.h"
#include "server/pipeline/media.h"
#include "server/playback/plan.h"

namespace brindel::server {

std::vector<norm::Rung> liveLadder(App& app, int64_t media) {
  const norm::Profile p = mediaProfile(app, media);
  return norm::liveRungs(p);
}

DirectInfo liveCut(const DirectInfo& d) {
  DirectInfo out = d;
  out.starts.clear();
  for (size_t i = 0; i < d.starts.size(); ++i) {
    const double s = d.starts[i];
    const double e = segmentStart(d, i + 1);
    const double len = e - s;
    // The small allowance keeps a length a hair over a multiple of 3 from gaining a part, and the
    // minimum of 1 keeps a start for an empty segment. A 10 s segment gives ceil(3.33) = 4 parts
    // of 2.5 s.
    const int64_t c = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(len / 3 - 0.000001)));
    for (int64_t k = 0; k < c; ++k) {
      double off = double(k) * len / double(c);
      // Each offset is rounded from the segment's own start, so errors do not add up. At 25 fps,
      // 2.5 s is 62.5 frames and becomes 63 frames, or 2.52 s.
      if (d.fps > 0) off = std::round(off * d.fps) / d.fps;
      out.starts.push_back(s + off);
    }
  }
  return out;
}

std::string decoderName(const DirectTrack& v) { return v.source.empty() ? codecFromString(v.codec) : v.source; }

std::string liveCodecString(bool hevc, bool keepHDR, int h) {
  if (!hevc) {
    if (h <= 360) return "avc1.64001E";
    if (h <= 720) return "avc1.64001F";
    if (h <= 1080) return "avc1.640028";
    return "avc1.640033";
  }
  const std::string base = keepHDR ? "hvc1.2.4" : "hvc1.1.6";
  if (h <= 720) return base + ".L93.B0";
  if (h <= 1080) return base + ".L120.B0";
  return base + ".L153.B0";
}

// byHeight maps an output height to its place in out, so a better codec overwrites the weaker
// entry where it stands and the order of the list holds. The machine test comes last, after the
// checks on the player and the codec rank have passed a rung over.
std::vector<StemRow> liveQualities(const std::vector<norm::Rung>& ladder, const DirectInfo& d, bool own,
                                   bool keepHDR, const LiveTest& can, const ClientCaps& caps) {
  std::vector<StemRow> out;
  std::map<int, size_t> byHeight;
  const DirectTrack& v = d.video;
  for (size_t i = 0; i < ladder.size(); ++i) {
    const norm::Rung& r = ladder[i];
    if (keepHDR && !r.hdr) continue;
    // With a file of 8000 kbps, rungs above 6000 are passed over. An unknown rate of 0 turns this
    // check off.
    if (own && v.kbps > 0 && double(r.maxKbps) > 0.75 * double(v.kbps)) continue;
    const auto size = norm::liveSize(r, v.W, v.H);
    const std::string codec = liveCodecString(keepHDR || r.codec == "hevc", keepHDR, size.height);
    if (!caps.fits(codec, size.width, size.height)) continue;
    auto listed = byHeight.find(size.height);
    if (listed != byHeight.end() && codecRank(out[listed->second].codec) >= codecRank(codec)) continue;
    if (!caps.takesVideo(codec)) continue;
    if (!can(r)) continue;
    StemRow s;
    // i counts the skipped rungs too, because pseudoPlaylist turns the id back into an index of
    // the whole ladder: rung 3 is -1003 in SDR and -2003 with HDR kept.
    s.id = (keepHDR ? -2000 : -1000) - static_cast<int64_t>(i);
    s.kind = "video";
    s.codec = codec;
    s.W = size.width;
    s.H = size.height;
    s.dynamic = keepHDR ? v.dynamic : "sdr";
    s.peak = r.maxKbps * 1000;
    // The average is taken as 70% of the peak: a rung of 5000 kbps lists 5,000,000 and 3,500,000
    // bits per second.
    s.avg = r.maxKbps * 700;
    if (listed != byHeight.end()) {
      out[listed->second] = std::move(s);
    } else {
      byHeight[size.height] = out.size();
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<StemRow> liveStems(App& app, const std::vector<norm::Rung>& ladder, const DirectInfo& d, bool own,
                               const ClientCaps& caps) {
  auto machine = app.caps.load();
  const norm::Capabilities* mc = machine.get();
  const std::string range = d.video.dynamic;
  const bool shown = !range.empty() && range != "sdr" && caps.shows(range);
  bool keep = false;
  if (shown) {
    auto hdrRung = std::find_if(ladder.begin(), ladder.end(), [](const norm::Rung& r) { return r.hdr; });
    if (hdrRung != ladder.end()) {
      // The first HDR rung and one HEVC Main 10 string at 1080 lines stand for the whole ladder
      // here; liveQualities still tests each rung by itself.
      keep = norm::liveCan(mc, *hdrRung, range, true) && caps.takesVideo(liveCodecString(true, true, 1080));
      // Reached only when the ladder has an HDR rung. Without one, keep stays false and SDR
      // qualities are listed even if the player takes the file's own video.
      if (!keep && own) return {};
    }
  }
  return liveQualities(ladder, d, own, keep,
                       [&](const norm::Rung& r) { return norm::liveCan(mc, r, range, keep); }, caps);
}

const std::set<std::string, std::less<>>& softDecodeCodecs() {
  static const std::set<std::string, std::less<>> s = {"h264",       "mpeg2video", "mpeg4", "msmpeg4v3",
                                                       "msmpeg4v2", "mpeg1video", "h263"};
  return s;
}

std::string videoCodecLabel(std::string_view codec) {
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"h264", "H.264"}, {"hevc", "HEVC"},     {"av1", "AV1"},         {"vp9", "VP9"},
      {"mpeg2video", "MPEG-2"}, {"mpeg4", "MPEG-4"}, {"msmpeg4v3", "DivX 3"}, {"vc1", "VC-1"}};
  if (auto it = labels.find(codec); it != labels.end()) return it->second;
  std::string up(codec);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up;
}

std::string codecFromString(std::string_view codec) {
  if (codec.starts_with("avc1")) return "h264";
  if (codec.starts_with("hvc1") || codec.starts_with("hev1")) return "hevc";
  if (codec.starts_with("av01")) return "av1";
  if (codec.starts_with("vp09")) return "vp9";
  return "";
}

std::pair<int, std::string> videoFormat(const ff::Stream& s) {
  std::string chroma = "420";
  if (s.pixFmt.find("422") != std::string::npos) chroma = "422";
  else if (s.pixFmt.find("444") != std::string::npos) chroma = "444";
  return {s.bits(), chroma};
}

std::pair<bool, std::string> liveDecodable(const norm::Capabilities* caps, bool chip, std::string_view codec, int bits,
                                           std::string_view chroma, int height) {
  const bool onChip = norm::decodesOnChip(caps, codec, bits);
  // The chip path needs all three: decoding on the chip allowed, 4:2:0 chroma, and a chip that
  // decodes this codec at this depth.
  if (chip && chroma == "420" && onChip) return {true, ""};
  // The software path takes any codec up to 576 lines and the listed ones up to 720. An 8-bit HEVC
  // of 720 lines therefore needs the chip, while H.264 of that height does not.
  if (bits <= 8 && chroma == "420" &&
      (height <= 576 || (height <= 720 && softDecodeCodecs().contains(codec))))
    return {true, ""};
  std::string why = fmt::format("{} {}-bit {}p", videoCodecLabel(codec), bits, height);
  if (chroma != "420") {
    std::string digits;
    for (char c : chroma) digits += (digits.empty() ? "" : ":") + std::string(1, c);
    why += " " + digits + ": the server cannot convert it on the fly";
  } else if (chip || !onChip) {
    // With 4:2:0 and the chip allowed, getting this far means the chip lacks the codec. The last
    // branch is left for a chip that could decode it but is switched off.
    why += ": the server's video chip does not decode it";
  } else {
    why += ": decoding on the server's video chip is off";
  }
  return {false, why};
}

std::pair<bool, std::string> liveConvertible(App& app, int64_t media, const DirectInfo& d) {
  int bits = 8;
  std::string chroma = "420";
  if (auto probe = mediaProbe(app, mediaFP(app, media))) {
    for (const auto& s : probe->streams) {
      if (s.codecType != "video") continue;
      auto ap = s.disposition.find("attached_pic");
      // Cover art is stored as a video stream too; taking its pixel format would judge the picture
      // instead of the film.
      if (ap != s.disposition.end() && ap->second == 1) continue;
      std::tie(bits, chroma) = videoFormat(s);
      break;
    }
  }
  const bool chip = hwDecodeOn(app);
  const std::string codec = decoderName(d.video);
  auto machine = app.caps.load();
  return liveDecodable(machine.get(), chip, codec, bits, chroma, d.video.H);
}

}  // namespace brindel::server
