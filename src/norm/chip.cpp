/*
 * Builds the ffmpeg arguments and the filter string for work on a VA-API device, from which OpenCL
 * and Quick Sync devices are derived as needed. intelChain lists the devices, then appends filters
 * in running order: upload, deinterlacing, scaling with or without tone mapping, and the hand-over
 * to the encoder. vaapiScale and openclTonemap supply pieces of that order and keep no state.
 */
#include "norm/chip.h"

#include <fmt/format.h>

#include "base/text.h"

namespace brindel::norm {

std::vector<std::string> vaapiScale(const Capabilities* caps, int srcHeight, int outWidth, int outHeight,
                                    std::string_view format) {
  std::vector<std::string> out;
  const char* mode = caps && caps->scaleHQ ? ":mode=hq" : "";
  int cur = srcHeight;
  // From 2160 lines to 854x480 this emits 1922x1080 and 960x540 before the final scale; odd widths
  // go up to the next even one. A target height of 0 never reaches the division.
  while (outHeight < cur / 2 && outHeight > 0) {
    int h = cur / 4 * 2;
    int w = outWidth * h / outHeight;
    w += w & 1;
    out.push_back(fmt::format("scale_vaapi=w={}:h={}{}", w, h, mode));
    cur /= 2;
  }
  out.push_back(fmt::format("scale_vaapi=w={}:h={}{}:format={}:extra_hw_frames=24", outWidth, outHeight, mode, format));
  return out;
}

// The two filters are not neighbours in the chain: the first labels the frames before scaling, the
// second needs them mapped to OpenCL.
std::vector<std::string> openclTonemap(const Capabilities* caps, std::string_view dynRange) {
  const char* trc = dynRange == "hlg" ? "arib-std-b67" : "smpte2084";
  const char* curve = caps && caps->ffmpeg.find("Jellyfin") != std::string::npos ? "bt2390" : "hable";
  return {fmt::format("setparams=color_primaries=bt2020:color_trc={}:colorspace=bt2020nc", trc),
          fmt::format("tonemap_opencl=format=nv12:p=bt709:t=bt709:m=bt709:tonemap={}:peak=100:desat=0", curve)};
}

Chain intelChain(const Capabilities* caps, const Encoder& enc, std::string_view tonemap, int srcHeight, int outWidth,
                 int outHeight, std::string_view dynRange, bool hdrOut, bool upload, std::string_view scan) {
  const bool srcHDR = dynRange != "sdr" && !dynRange.empty();
  const bool toneMap = srcHDR && !hdrOut;
  const bool qsv = enc.family == "qsv";
  const bool opencl = toneMap && tonemap == "opencl";

  Chain c;
  // The va device has to come first, since the opencl and qsv devices are derived from it by name.
  c.input = {"-init_hw_device", "vaapi=va:" + vaapiDevice()};
  if (opencl) c.input.insert(c.input.end(), {"-init_hw_device", "opencl=ocl@va"});
  if (qsv) c.input.insert(c.input.end(), {"-init_hw_device", "qsv=qs@va"});
  c.input.insert(c.input.end(), {"-filter_hw_device", "va"});
  if (!upload)
    c.input.insert(c.input.end(), {"-hwaccel", "vaapi", "-hwaccel_output_format", "vaapi", "-hwaccel_device", "va"});

  std::vector<std::string> f;
  if (upload) {
    // Inverse telecine works on frames in memory, so it precedes the upload: fields are matched,
    // frames still combed are deinterlaced, then duplicates are dropped.
    if (scan == "telecine")
      f.insert(f.end(), {"fieldmatch=order=auto:combmatch=full", "bwdif=mode=send_frame:deint=interlaced", "decimate"});
    f.push_back(srcHDR ? "format=p010le" : "format=nv12");
    f.push_back("hwupload=extra_hw_frames=16");
  }
  // Has to run before scaling, which would blend the lines of the two fields.
  if (scan == "interlaced") f.push_back("deinterlace_vaapi=rate=field");
  if (opencl) {
    auto tm = openclTonemap(caps, dynRange);
    f.push_back(tm[0]);
    for (auto& s : vaapiScale(caps, srcHeight, outWidth, outHeight, "p010")) f.push_back(s);
    f.push_back("hwmap=derive_device=opencl:mode=read");
    f.push_back(tm[1]);
    // Returns the frames to VA-API surfaces; for Quick Sync the mapping at the end goes from
    // OpenCL straight to qsv.
    if (!qsv) f.push_back("hwmap=derive_device=vaapi:mode=write:reverse=1,format=vaapi");
  } else if (toneMap) {
    for (auto& s : vaapiScale(caps, srcHeight, outWidth, outHeight, "p010")) f.push_back(s);
    f.push_back("tonemap_vaapi=format=nv12:p=bt709:t=bt709:m=bt709");
  } else {
    auto sc = vaapiScale(caps, srcHeight, outWidth, outHeight, hdrOut ? "p010" : "nv12");
    if (hdrOut) {
      // Colour options belong on the last scaler, which vaapiScale always emits.
      sc.back() += ":out_range=tv";
      f.insert(f.end(), sc.begin(), sc.end());
      f.push_back(fmt::format("setparams=color_primaries=bt2020:color_trc={}:colorspace=bt2020nc:range=tv",
                              dynRange == "hlg" ? "arib-std-b67" : "smpte2084"));
    } else {
      sc.back() += ":out_color_matrix=bt709:out_color_primaries=bt709:out_color_transfer=bt709:out_range=tv";
      f.insert(f.end(), sc.begin(), sc.end());
      f.push_back("setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv");
    }
  }
  if (qsv) {
    f.push_back(opencl ? "hwmap=derive_device=qsv:mode=write:reverse=1:extra_hw_frames=16,format=qsv"
                       : "hwmap=derive_device=qsv,format=qsv");
  }
  c.filter = base::join(f, ",");
  return c;
}

}  // namespace brindel::norm
