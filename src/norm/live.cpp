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
  if (!caps || caps->HWDecode != "vaapi") return nullptr;
  for (const char* family : {"qsv", "vaapi"})
    for (auto& e : Encoders())
      if (e.Family == family && e.Codec == codec && Can(caps, e.Name, bits)) return &e;
  return nullptr;
}

}  // namespace live_impl

Rung liveRung(const Rung& r, bool hdrOut) {
  Rung l = r;
  l.Bits = 8;
  l.HDR = false;
  l.CRF = 23;
  if (hdrOut) {
    l.Codec = "hevc";
    l.Bits = 10;
    l.HDR = true;
  }
  return l;
}

Size LiveSize(const Rung& rung, int srcWidth, int srcHeight) {
  int h0 = static_cast<int>(std::min<int64_t>(rung.Height, srcHeight));
  double sh = srcHeight < 1 ? 1 : srcHeight;
  int w = static_cast<int>(std::round(double(h0) * srcWidth / sh / 2)) * 2;
  return Size{std::max(w, 2), h0 - (h0 & 1)};
}

bool LiveCan(const Capabilities* caps, const Rung& rung, std::string_view srcRange, bool hdrOut) {
  Rung l = liveRung(rung, hdrOut);
  auto enc = PickEncoder(caps, l.Codec, l.Bits, "speed");
  if (!enc || !isHardware(enc->Family)) return false;
  if (live_impl::chipEncoder(caps, l.Codec, l.Bits)) {
    if (live_impl::unknownOrSDR(srcRange) || hdrOut) return true;
    return !caps->Tonemap.empty();
  }
  return true;
}

Args liveRate(const Args& args, const Encoder& enc, const Rung& rung) {
  if (enc.Family != "qsv" && enc.Family != "vaapi") return args;
  Args out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-rc_mode" && i + 1 < args.size()) {
      out.insert(out.end(), {"-rc_mode", "VBR"});
      ++i;
    } else if (args[i] == "-global_quality" && i + 1 < args.size()) {
      ++i;
    } else {
      out.push_back(args[i]);
    }
  }
  out.insert(out.end(), {"-b:v", fmt::format("{}k", rung.MaxKbps * 7 / 10)});
  return out;
}

base::Result<LivePlan> LiveArgs(const Capabilities* caps, const Rung& rung, double fps, double peak, int srcHeight,
                                int outWidth, int outHeight, std::string_view srcCodec, std::string_view scan,
                                std::string_view srcRange, const std::string& lutFolder, bool hdrOut) {
  LivePlan plan;
  if (!LiveCan(caps, rung, srcRange, hdrOut)) return plan;
  const Rung l = liveRung(rung, hdrOut);
  const std::string outRange = hdrOut ? std::string(srcRange) : "sdr";
  if (scan == "telecine") fps = 24000.0 / 1001.0;
  else if (scan == "interlaced") fps *= 2;

  if (const Encoder* enc = live_impl::chipEncoder(caps, l.Codec, l.Bits)) {
    int depth = live_impl::unknownOrSDR(srcRange) ? 8 : 10;
    bool upload = !DecodesOnChip(caps, srcCodec, depth) || scan == "telecine";
    Chain c = intelChain(caps, *enc, caps->Tonemap, srcHeight, outWidth, outHeight, srcRange, hdrOut, upload, scan);
    plan.input = std::move(c.input);
    plan.filter = std::move(c.filter);
    plan.encoder = liveRate(EncoderArgs(*enc, outRange, fps, l, "", "", "speed"), *enc, l);
    plan.encoder.insert(plan.encoder.end(), {"-bf", "0"});
    if (enc->Family == "qsv") plan.encoder.insert(plan.encoder.end(), {"-preset", "veryfast"});
    plan.possible = true;
    return plan;
  }

  auto enc = PickEncoder(caps, l.Codec, l.Bits, "speed");
  plan.input = HWDecodeArgs(caps->HWDecode, srcCodec);
  if (enc->Family == "vaapi") plan.input.insert(plan.input.end(), {"-vaapi_device", vaapiDevice()});

  std::string f;
  if (scan == "telecine") f = "fieldmatch=order=auto:combmatch=full,bwdif=mode=send_frame:deint=interlaced,decimate,";
  else if (scan == "interlaced") f = "bwdif=mode=send_field:parity=auto:deint=all,";
  f += fmt::format("scale={}:{}:flags=bicubic,setsar=1", outWidth, outHeight);
  if (hdrOut) {
    f += enc->Family == "software" ? ",format=yuv420p10le" : ",format=p010le";
  } else if (live_impl::unknownOrSDR(srcRange)) {
    f += ",format=yuv420p";
  } else {
    auto lut = LUTPathFor(lutFolder, srcRange, "bt2020", peak);
    if (!lut) return std::unexpected(lut.error());
    f += fmt::format(
        ",format=yuv420p10le,scale=in_color_matrix=bt2020:in_range=tv,format=gbrp16le,lut3d=file={},"
        "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p,"
        "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv",
        filterPath(*lut));
  }
  if (enc->Family == "vaapi") f += hdrOut ? ",format=p010,hwupload" : ",format=nv12,hwupload";
  plan.filter = std::move(f);

  plan.encoder = liveRate(EncoderArgs(*enc, outRange, fps, l, "", "", "speed"), *enc, l);
  plan.encoder.insert(plan.encoder.end(), {"-bf", "0"});
  if (enc->Family == "amf") plan.encoder.insert(plan.encoder.end(), {"-quality", "speed"});
  else if (enc->Family == "qsv") plan.encoder.insert(plan.encoder.end(), {"-preset", "veryfast"});
  else if (enc->Family == "nvenc") plan.encoder.insert(plan.encoder.end(), {"-preset", "p2"});
  else if (enc->Family == "videotoolbox")
    plan.encoder.insert(plan.encoder.end(), {"-prio_speed", "1", "-realtime", "1"});
  plan.possible = true;
  return plan;
}

std::vector<std::string> lutToSDR(const std::string& lutPath, const ff::ColorTags& tags) {
  return {"format=yuv420p10le",
          fmt::format("scale=in_color_matrix={}:in_range={}", tags.Matrix == "bt709" ? "bt709" : "bt2020", tags.Range),
          "format=gbrp16le", fmt::format("lut3d=file={}:interp=tetrahedral", filterPath(lutPath)),
          "scale=out_color_matrix=bt709:out_range=pc"};
}

}  // namespace brindel::norm
