/*
 * Turns a requested rung and a description of the source into ffmpeg arguments. liveCan is the
 * gate: liveArgs asks it first and returns an impossible plan when it refuses. After that there
 * are two routes, one whose chain intelChain builds around a Quick Sync or VA-API encoder, and one
 * that filters frames in memory for the hardware encoder pickEncoder chose. Both pass their
 * encoder arguments through liveRate and turn B-frames off.
 */
#include "norm/live.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "norm/chip.h"
#include "norm/filterpath.h"
#include "norm/lut.h"

namespace brindel::norm {

namespace live_impl {

bool unknownOrSDR(std::string_view range) { return range.empty() || range == "sdr"; }

// The first Quick Sync, then VA-API encoder of the codec that passed at the depth, on a
// VA-API machine: the frames can then stay on the chip.
const Encoder* chipEncoder(const Capabilities* caps, std::string_view codec, int bits) {
  if (!caps || caps->hwDecode != "vaapi") return nullptr;
  // The family is the outer loop, so a Quick Sync encoder wins wherever it stands in the list.
  for (const char* family : {"qsv", "vaapi"})
    for (auto& e : encoders())
      if (e.family == family && e.codec == codec && can(caps, e.name, bits)) return &e;
  return nullptr;
}

}  // namespace live_impl

Rung liveRung(const Rung& r, bool hdrOut) {
  Rung l = r;
  l.bits = 8;
  l.hdr = false;
  l.crf = 23;
  if (hdrOut) {
    l.codec = "hevc";
    l.bits = 10;
    l.hdr = true;
  }
  return l;
}

Size liveSize(const Rung& rung, int srcWidth, int srcHeight) {
  int h0 = static_cast<int>(std::min<int64_t>(rung.height, srcHeight));
  double sh = srcHeight < 1 ? 1 : srcHeight;
  // Halving, rounding and doubling gives the nearest even width: 1920 × 1080 at height 480 is
  // 853.3, halved 426.7, so 427 × 2 = 854.
  int w = static_cast<int>(std::round(double(h0) * srcWidth / sh / 2)) * 2;
  return Size{std::max(w, 2), h0 - (h0 & 1)};
}

bool liveCan(const Capabilities* caps, const Rung& rung, std::string_view srcRange, bool hdrOut) {
  Rung l = liveRung(rung, hdrOut);
  auto enc = pickEncoder(caps, l.codec, l.bits, "speed");
  if (!enc || !isHardware(enc->family)) return false;
  if (live_impl::chipEncoder(caps, l.codec, l.bits)) {
    if (live_impl::unknownOrSDR(srcRange) || hdrOut) return true;
    // On the chip route HDR to SDR needs a tone-mapping filter; the in-memory route uses a lookup
    // table and needs no such check.
    return !caps->tonemap.empty();
  }
  return true;
}

Args liveRate(const Args& args, const Encoder& enc, const Rung& rung) {
  if (enc.family != "qsv" && enc.family != "vaapi") return args;
  Args out;
  for (size_t i = 0; i < args.size(); ++i) {
    // The old value is skipped together with its option. A maximum of 4000 kbit/s ends as "-b:v
    // 2800k".
    if (args[i] == "-rc_mode" && i + 1 < args.size()) {
      out.insert(out.end(), {"-rc_mode", "VBR"});
      ++i;
    } else if (args[i] == "-global_quality" && i + 1 < args.size()) {
      ++i;
    } else {
      out.push_back(args[i]);
    }
  }
  out.insert(out.end(), {"-b:v", fmt::format("{}k", rung.maxKbps * 7 / 10)});
  return out;
}

base::Result<LivePlan> liveArgs(const Capabilities* caps, const Rung& rung, double fps, double peak, int srcHeight,
                                int outWidth, int outHeight, std::string_view srcCodec, std::string_view scan,
                                std::string_view srcRange, const std::string& lutFolder, bool hdrOut) {
  LivePlan plan;
  if (!liveCan(caps, rung, srcRange, hdrOut)) return plan;
  const Rung l = liveRung(rung, hdrOut);
  const std::string outRange = hdrOut ? std::string(srcRange) : "sdr";
  // The encoder arguments need the rate after the filters: decimate drops one frame in five (29.97
  // becomes 23.976), and field-rate deinterlacing makes two frames of each (25 becomes 50).
  if (scan == "telecine") fps = 24000.0 / 1001.0;
  else if (scan == "interlaced") fps *= 2;

  if (const Encoder* enc = live_impl::chipEncoder(caps, l.codec, l.bits)) {
    int depth = live_impl::unknownOrSDR(srcRange) ? 8 : 10;
    // Telecined sources ask for the upload even when the chip decodes the codec, since fieldmatch
    // and decimate work on frames in memory.
    bool upload = !decodesOnChip(caps, srcCodec, depth) || scan == "telecine";
    Chain c = intelChain(caps, *enc, caps->tonemap, srcHeight, outWidth, outHeight, srcRange, hdrOut, upload, scan);
    plan.input = std::move(c.input);
    plan.filter = std::move(c.filter);
    plan.encoder = liveRate(encoderArgs(*enc, outRange, fps, l, "", "", "speed"), *enc, l);
    plan.encoder.insert(plan.encoder.end(), {"-bf", "0"});
    if (enc->family == "qsv") plan.encoder.insert(plan.encoder.end(), {"-preset", "veryfast"});
    plan.possible = true;
    return plan;
  }

  // Same arguments as in liveCan, which has already refused an empty result, so enc is
  // dereferenced unchecked.
  auto enc = pickEncoder(caps, l.codec, l.bits, "speed");
  plan.input = hwDecodeArgs(caps->hwDecode, srcCodec);
  if (enc->family == "vaapi") plan.input.insert(plan.input.end(), {"-vaapi_device", vaapiDevice()});

  std::string f;
  // Fields are dealt with before scaling, which would blend the lines of both.
  if (scan == "telecine") f = "fieldmatch=order=auto:combmatch=full,bwdif=mode=send_frame:deint=interlaced,decimate,";
  else if (scan == "interlaced") f = "bwdif=mode=send_field:parity=auto:deint=all,";
  f += fmt::format("scale={}:{}:flags=bicubic,setsar=1", outWidth, outHeight);
  if (hdrOut) {
    f += enc->family == "software" ? ",format=yuv420p10le" : ",format=p010le";
  } else if (live_impl::unknownOrSDR(srcRange)) {
    f += ",format=yuv420p";
  } else {
    auto lut = lutPathFor(lutFolder, srcRange, "bt2020", peak);
    if (!lut) return std::unexpected(lut.error());
    // The table takes RGB, so the frames go to 16-bit RGB with the BT.2020 matrix and come back
    // with BT.709. setparams then relabels them, or a player could still read them as HDR.
    f += fmt::format(
        ",format=yuv420p10le,scale=in_color_matrix=bt2020:in_range=tv,format=gbrp16le,lut3d=file={},"
        "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p,"
        "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv",
        filterPath(*lut));
  }
  // The filters above work in memory, so frames for a VA-API encoder are uploaded as the last
  // step.
  if (enc->family == "vaapi") f += hdrOut ? ",format=p010,hwupload" : ",format=nv12,hwupload";
  plan.filter = std::move(f);

  plan.encoder = liveRate(encoderArgs(*enc, outRange, fps, l, "", "", "speed"), *enc, l);
  plan.encoder.insert(plan.encoder.end(), {"-bf", "0"});
  if (enc->family == "amf") plan.encoder.insert(plan.encoder.end(), {"-quality", "speed"});
  else if (enc->family == "qsv") plan.encoder.insert(plan.encoder.end(), {"-preset", "veryfast"});
  else if (enc->family == "nvenc") plan.encoder.insert(plan.encoder.end(), {"-preset", "p2"});
  else if (enc->family == "videotoolbox")
    plan.encoder.insert(plan.encoder.end(), {"-prio_speed", "1", "-realtime", "1"});
  plan.possible = true;
  return plan;
}

std::vector<std::string> lutToSDR(const std::string& lutPath, const ff::ColorTags& tags) {
  // Matrices other than bt709 are read as bt2020. The output is full range, unlike the tv range of
  // the lookup step in liveArgs.
  return {"format=yuv420p10le",
          fmt::format("scale=in_color_matrix={}:in_range={}", tags.matrix == "bt709" ? "bt709" : "bt2020", tags.range),
          "format=gbrp16le", fmt::format("lut3d=file={}:interp=tetrahedral", filterPath(lutPath)),
          "scale=out_color_matrix=bt709:out_range=pc"};
}

}  // namespace brindel::norm
