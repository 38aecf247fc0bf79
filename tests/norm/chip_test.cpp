/*
 * Checks, as plain text, the ffmpeg arguments and filters for scaling and tone mapping on Intel
 * graphics; no ffmpeg is run. The first two tests fix the building blocks: the scaling steps and
 * the OpenCL tone-mapping filters. The last one checks whole chains, where the encoder's family,
 * the tone-mapping kind, the source range and the place of decoding decide which devices are
 * opened and how frames move between them. The order of filters is part of the result, since each
 * one needs its frames where the one before left them.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/text.h"
#include "norm/chip.h"

using namespace brindel;

namespace {

// The third field, the family, decides how a chain ends: qsv needs frames mapped to Quick Sync,
// vaapi takes them as they are.
const norm::Encoder kQSV{"h264_qsv", "h264", "qsv"};
const norm::Encoder kHEVCQSV{"hevc_qsv", "hevc", "qsv"};
const norm::Encoder kVAAPI{"h264_vaapi", "h264", "vaapi"};

TEST(ChipScale, HalvesWhileTheTargetIsUnderHalf) {
  norm::Capabilities c;
  // Halving goes on while the target is below half of the current height: 480 is under 1080 and
  // under 540, but not under 270. Widths follow the output's shape and are made even: 854 * 1080 /
  // 480 = 1921.5 becomes 1922, and 854 * 540 / 480 = 960.75 becomes 960. Pixel format and extra
  // frames belong to the last step only.
  EXPECT_EQ(norm::vaapiScale(&c, 2160, 854, 480, "nv12"),
            (std::vector<std::string>{"scale_vaapi=w=1922:h=1080", "scale_vaapi=w=960:h=540",
                                      "scale_vaapi=w=854:h=480:format=nv12:extra_hw_frames=24"}));
  // 720 is not below half of 1080, so a single step does it.
  EXPECT_EQ(norm::vaapiScale(&c, 1080, 1280, 720, "p010"),
            (std::vector<std::string>{"scale_vaapi=w=1280:h=720:format=p010:extra_hw_frames=24"}));
  c.scaleHQ = true;
  // The high-quality mode goes on each step, not just the last: 240 is under 540 and under 270, so
  // two halvings come first.
  EXPECT_EQ(norm::vaapiScale(&c, 1080, 426, 240, "nv12"),
            (std::vector<std::string>{"scale_vaapi=w=958:h=540:mode=hq", "scale_vaapi=w=480:h=270:mode=hq",
                                      "scale_vaapi=w=426:h=240:mode=hq:format=nv12:extra_hw_frames=24"}));
  // A zero output height scales once instead of dividing by zero.
  EXPECT_EQ(norm::vaapiScale(&c, 1080, 0, 0, "nv12").size(), 1u);
}

TEST(ChipTonemap, OpenCLCurveByBuild) {
  norm::Capabilities c;
  c.ffmpeg = "5.1.6-0+deb12u1";
  // The source colours are stamped on the frames before the tone mapper, which reads the transfer
  // from them. HLG and PQ differ only in that tag.
  EXPECT_EQ(norm::openclTonemap(&c, "hlg"),
            (std::vector<std::string>{
                "setparams=color_primaries=bt2020:color_trc=arib-std-b67:colorspace=bt2020nc",
                "tonemap_opencl=format=nv12:p=bt709:t=bt709:m=bt709:tonemap=hable:peak=100:desat=0"}));
  // The curve follows the ffmpeg build string: hable for the Debian build above, bt2390 for this
  // one.
  c.ffmpeg = "6.0.1-Jellyfin";
  EXPECT_EQ(norm::openclTonemap(&c, "pq")[0], "setparams=color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc");
  EXPECT_EQ(norm::openclTonemap(&c, "pq")[1],
            "tonemap_opencl=format=nv12:p=bt709:t=bt709:m=bt709:tonemap=bt2390:peak=100:desat=0");
}

// One call and its expected result. With upload set, frames are decoded in software and must be
// sent to the chip; otherwise the input arguments also ask for decoding there. The filters are
// listed one by one and joined with commas before comparing.
struct ChainCase {
  const char* name;
  norm::Encoder enc;
  std::string kind;
  int srcH, outW, outH;
  std::string range;
  bool hdrOut, upload;
  std::string scan;
  std::vector<std::string> input;
  std::vector<std::string> filters;
};

// The device path comes from the environment, so the test sets it to get the same text on any
// machine and removes it at the end, so that later tests in the process do not see it.
TEST(IntelChain, DevicesAndFiltersByCase) {
  ::setenv("BRINDEL_VAAPI_DEVICE", "/dev/dri/renderD130", 1);
  const std::vector<std::string> vaIn = {"-init_hw_device", "vaapi=va:/dev/dri/renderD130", "-filter_hw_device", "va"};
  const std::vector<std::string> vaDecode = {"-init_hw_device", "vaapi=va:/dev/dri/renderD130", "-filter_hw_device",
                                             "va", "-hwaccel", "vaapi", "-hwaccel_output_format", "vaapi",
                                             "-hwaccel_device", "va"};
  // Quick Sync and OpenCL devices are derived from the VA-API one (qs@va, ocl@va), so frames can
  // be mapped between them instead of copied through memory. Telecined frames are restored in
  // software before the upload, while interlaced ones decoded on the chip are deinterlaced there.
  // OpenCL appears only when HDR is turned into SDR: in the last case the kind is opencl, but the
  // unknown range counts as SDR and no such device is opened. HDR that is kept uses the 10-bit
  // p010 format.
  const ChainCase cases[] = {
      {"SDR to SDR, uploaded, progressive", kVAAPI, "", 1080, 1280, 720, "sdr", false, true, "progressive", vaIn,
       {"format=nv12", "hwupload=extra_hw_frames=16",
        "scale_vaapi=w=1280:h=720:format=nv12:extra_hw_frames=24:out_color_matrix=bt709:out_color_primaries=bt709:"
        "out_color_transfer=bt709:out_range=tv",
        "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv"}},
      {"PQ kept HDR for Quick Sync, uploaded", kHEVCQSV, "", 2160, 1920, 1080, "pq", true, true, "",
       {"-init_hw_device", "vaapi=va:/dev/dri/renderD130", "-init_hw_device", "qsv=qs@va", "-filter_hw_device", "va"},
       {"format=p010le", "hwupload=extra_hw_frames=16",
        "scale_vaapi=w=1920:h=1080:format=p010:extra_hw_frames=24:out_range=tv",
        "setparams=color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc:range=tv",
        "hwmap=derive_device=qsv,format=qsv"}},
      {"HLG kept HDR, decoded on the chip, interlaced", kVAAPI, "", 1080, 1920, 1080, "hlg", true, false, "interlaced",
       vaDecode,
       {"deinterlace_vaapi=rate=field", "scale_vaapi=w=1920:h=1080:format=p010:extra_hw_frames=24:out_range=tv",
        "setparams=color_primaries=bt2020:color_trc=arib-std-b67:colorspace=bt2020nc:range=tv"}},
      {"PQ to SDR by VA-API tone mapping (also for an empty kind)", kVAAPI, "", 1080, 1280, 720, "pq", false, false,
       "", vaDecode,
       {"scale_vaapi=w=1280:h=720:format=p010:extra_hw_frames=24", "tonemap_vaapi=format=nv12:p=bt709:t=bt709:m=bt709"}},
      {"PQ to SDR by OpenCL for VA-API, telecined upload", kVAAPI, "opencl", 1080, 1280, 720, "pq", false, true,
       "telecine",
       {"-init_hw_device", "vaapi=va:/dev/dri/renderD130", "-init_hw_device", "opencl=ocl@va", "-filter_hw_device", "va"},
       {"fieldmatch=order=auto:combmatch=full", "bwdif=mode=send_frame:deint=interlaced", "decimate", "format=p010le",
        "hwupload=extra_hw_frames=16", "setparams=color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc",
        "scale_vaapi=w=1280:h=720:format=p010:extra_hw_frames=24", "hwmap=derive_device=opencl:mode=read",
        "tonemap_opencl=format=nv12:p=bt709:t=bt709:m=bt709:tonemap=hable:peak=100:desat=0",
        "hwmap=derive_device=vaapi:mode=write:reverse=1,format=vaapi"}},
      {"PQ to SDR by OpenCL for Quick Sync", kQSV, "opencl", 720, 640, 360, "pq", false, false, "",
       {"-init_hw_device", "vaapi=va:/dev/dri/renderD130", "-init_hw_device", "opencl=ocl@va", "-init_hw_device",
        "qsv=qs@va", "-filter_hw_device", "va", "-hwaccel", "vaapi", "-hwaccel_output_format", "vaapi",
        "-hwaccel_device", "va"},
       {"setparams=color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc",
        "scale_vaapi=w=640:h=360:format=p010:extra_hw_frames=24", "hwmap=derive_device=opencl:mode=read",
        "tonemap_opencl=format=nv12:p=bt709:t=bt709:m=bt709:tonemap=hable:peak=100:desat=0",
        "hwmap=derive_device=qsv:mode=write:reverse=1:extra_hw_frames=16,format=qsv"}},
      {"an unknown range counts as SDR", kVAAPI, "opencl", 480, 640, 480, "", false, true, "", vaIn,
       {"format=nv12", "hwupload=extra_hw_frames=16",
        "scale_vaapi=w=640:h=480:format=nv12:extra_hw_frames=24:out_color_matrix=bt709:out_color_primaries=bt709:"
        "out_color_transfer=bt709:out_range=tv",
        "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv"}},
  };
  // This build string selects the hable curve expected in the OpenCL cases, and scaleHQ left unset
  // keeps mode=hq out of the scaling steps.
  norm::Capabilities c;
  c.ffmpeg = "5.1.6";
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto ch = norm::intelChain(&c, k.enc, k.kind, k.srcH, k.outW, k.outH, k.range, k.hdrOut, k.upload, k.scan);
    EXPECT_EQ(ch.input, k.input);
    EXPECT_EQ(ch.filter, base::join(k.filters, ","));
  }
  ::unsetenv("BRINDEL_VAAPI_DEVICE");
}

}  // namespace
