/*
 * Checks how a rung of a live stream turns into ffmpeg arguments, from Capabilities filled in by
 * hand, so neither ffmpeg nor a graphics chip is needed. liveSize gives the picture size, liveCan
 * tells whether the hardware can serve the rung, and liveArgs returns the input, filter and
 * encoder parts, which have to fit each other. Most results are compared whole because the order
 * of filters and options changes what ffmpeg does. Several tests set or clear
 * BRINDEL_VAAPI_DEVICE, which belongs to the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "fakeff.h"
#include "golden.h"
#include "norm/filterpath.h"
#include "norm/live.h"

using namespace brindel;
using norm::Args;
using namespace normtest;
using norm::Rung;

namespace {

// The 3000 appears below as "-maxrate 3000k", as a buffer of twice that, and as "-b:v 2100k", 70 %
// of it, for the VA-API and Quick Sync encoders.
const Rung k720{720, "h264", 8, false, 18, 3000, 0};

TEST(LiveSize, EvenSizesInProportion) {
  struct Case {
    int rungH, w, h;
    norm::Size want;
  };
  // The rung's height is a ceiling: 1920 × 800 stays as it is under 1080. For 3840 × 1600 at 480
  // the width is 3840 × 480 / 1600 = 1152. Odd sizes become even, 853 × 479 giving 854 × 478. Tiny
  // or zero sources end at a width of 2 and a height of 0.
  for (auto c : std::initializer_list<Case>{{720, 1920, 1080, {1280, 720}},
                                            {1080, 1920, 800, {1920, 800}},
                                            {720, 853, 479, {854, 478}},
                                            {480, 3840, 1600, {1152, 480}},
                                            {480, 1, 1, {2, 0}},
                                            {480, 640, 0, {2, 0}}})
    EXPECT_EQ(norm::liveSize({c.rungH, "h264", 8, false, 0, 0, 0}, c.w, c.h), c.want)
        << c.rungH << " " << c.w << "x" << c.h;
}

TEST(LiveCan, HardwareOnlyAndToneMappingOnTheChip) {
  norm::Capabilities sw;
  // Working software encoders, even a 10-bit one, do not make a live rung possible.
  sw.encoders = {{"libx264", true}, {"libx265", true}};
  sw.encoders10 = {{"libx265", true}};
  EXPECT_FALSE(norm::liveCan(&sw, k720, "sdr", false));
  EXPECT_FALSE(norm::liveCan(nullptr, k720, "sdr", false));

  norm::Capabilities va;
  va.hwDecode = "vaapi";
  va.encoders = {{"h264_qsv", true}, {"hevc_qsv", true}};
  va.encoders10 = {{"hevc_qsv", true}};
  EXPECT_TRUE(norm::liveCan(&va, k720, "sdr", false));
  // An empty dynamic range is treated like SDR.
  EXPECT_TRUE(norm::liveCan(&va, k720, "", false));
  EXPECT_FALSE(norm::liveCan(&va, k720, "pq", false));  // no tone map on the chip
  EXPECT_TRUE(norm::liveCan(&va, k720, "pq", true));    // hevc_qsv at 10 bits keeps it HDR
  va.tonemap = "vaapi";
  EXPECT_TRUE(norm::liveCan(&va, k720, "hlg", false));
  va.encoders10.clear();
  // Tone mapping is still available at this point, but a request to keep HDR does not fall back to
  // it.
  EXPECT_FALSE(norm::liveCan(&va, k720, "pq", true));

  norm::Capabilities nv;
  nv.hwDecode = "cuda";
  nv.encoders = {{"h264_nvenc", true}};
  EXPECT_TRUE(norm::liveCan(&nv, k720, "pq", false));  // through the lookup table in memory
}

TEST(LiveArgs, NVENCConvertsHDRThroughTheLookupTable) {
  normtest::TempDir d;
  // The colon tests both sides: the path must be escaped inside the filter graph, while the table
  // is written under the plain name. The folder does not exist yet and is made on the way.
  std::string luts = d.path + "/lu:ts";
  norm::Capabilities nv;
  nv.hwDecode = "cuda";
  nv.encoders = {{"h264_nvenc", true}, {"libx264", true}};
  // 25 frames a second give a key frame every 75 frames, that is every 3 seconds.
  auto p = norm::liveArgs(&nv, k720, 25, 1000, 2160, 1280, 720, "hevc", "progressive", "pq", luts, false);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->possible);
  EXPECT_EQ(p->input, (Args{"-hwaccel", "cuda"}));
  std::string lut = norm::filterPath(luts + "/pq_1000_sdr.cube");
  EXPECT_EQ(p->filter,
            "scale=1280:720:flags=bicubic,setsar=1,format=yuv420p10le,scale=in_color_matrix=bt2020:in_range=tv,"
            "format=gbrp16le,lut3d=file=" + lut + ",scale=out_color_matrix=bt709:out_range=tv,format=yuv420p,"
            "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv");
  EXPECT_TRUE(std::filesystem::exists(luts + "/pq_1000_sdr.cube"));
  // "-preset" comes twice: the live settings follow the general ones, and ffmpeg uses the last
  // value given.
  EXPECT_EQ(p->encoder,
            concat({{"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "hq", "-rc", "vbr", "-cq", "23", "-b:v", "0",
                     "-maxrate", "3000k", "-bufsize", "6000k", "-g", "75", "-forced-idr", "1", "-no-scenecut", "1"},
                    keys(75), kSDRTags, {"-bf", "0", "-preset", "p2"}}));

  // A table that cannot be written fails this attempt only.
  std::string blocker = d.path + "/file";
  // A plain file stands where a folder is needed, so creating "luts" below it fails for any user.
  std::ofstream(blocker) << "x";
  auto bad = norm::liveArgs(&nv, k720, 25, 1000, 2160, 1280, 720, "hevc", "", "pq", blocker + "/luts", false);
  EXPECT_FALSE(bad);
}

TEST(LiveArgs, InMemoryCasesByFamilyAndScan) {
  ::setenv("BRINDEL_VAAPI_DEVICE", "/dev/dri/renderD131", 1);
  // A VA-API encoder on a machine without VA-API decoding: filtered in memory, uploaded last.
  norm::Capabilities c;
  c.encoders = {{"h264_vaapi", true}, {"hevc_amf", true}};
  c.encoders10 = {{"hevc_amf", true}};
  // No lookup table is needed for this source, so the folder "/nowhere" does not have to exist.
  auto p = norm::liveArgs(&c, k720, 25, 0, 1080, 1280, 720, "mpeg2video", "interlaced", "", "/nowhere", false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->input, (Args{"-vaapi_device", "/dev/dri/renderD131"}));
  EXPECT_EQ(p->filter,
            "bwdif=mode=send_field:parity=auto:deint=all,scale=1280:720:flags=bicubic,setsar=1,format=yuv420p,"
            "format=nv12,hwupload");
  // One frame per field: 50 frames a second, a key frame every 150; VBR at 70 % for a live stream.
  EXPECT_EQ(p->encoder, concat({{"-c:v", "h264_vaapi", "-rc_mode", "VBR", "-maxrate", "3000k", "-bufsize", "6000k",
                                 "-g", "150", "-idr_interval", "0"},
                                keys(150), kSDRTags, {"-b:v", "2100k", "-bf", "0"}}));

  // HDR kept: HEVC at 10 bits on AMF, telecined to 24000/1001.
  auto h = norm::liveArgs(&c, k720, 29.97, 1000, 1080, 1280, 720, "h264", "telecine", "hlg", "/nowhere", true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->input, Args{});
  EXPECT_EQ(h->filter,
            "fieldmatch=order=auto:combmatch=full,bwdif=mode=send_frame:deint=interlaced,decimate,"
            "scale=1280:720:flags=bicubic,setsar=1,format=p010le");
  EXPECT_EQ(h->encoder,
            concat({{"-c:v", "hevc_amf", "-rc", "qvbr", "-qvbr_quality_level", "23", "-maxrate", "3000k", "-bufsize",
                     "6000k", "-g", "72", "-header_insertion_mode", "idr", "-profile:v", "main10", "-tag:v", "hvc1"},
                    keys(72),
                    {"-color_primaries", "bt2020", "-color_trc", "arib-std-b67", "-colorspace", "bt2020nc",
                     "-color_range", "tv", "-bf", "0", "-quality", "speed"}}));

  norm::Capabilities vt;
  vt.hwDecode = "videotoolbox";
  vt.encoders = {{"h264_videotoolbox", true}};
  auto v = norm::liveArgs(&vt, k720, 24, 0, 1080, 1280, 720, "h264", "", "sdr", "/nowhere", false);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->input, (Args{"-hwaccel", "videotoolbox"}));
  // Looks at the last six elements alone, so the vector must hold at least that many.
  Args tail(v->encoder.end() - 6, v->encoder.end());
  EXPECT_EQ(tail, (Args{"-bf", "0", "-prio_speed", "1", "-realtime", "1"}));

  // Nothing possible: no error, nothing to pass.
  norm::Capabilities none;
  none.encoders = {{"libx264", true}};
  // Success does not mean there is something to run: callers have to look at possible as well as
  // at the error.
  auto n = norm::liveArgs(&none, k720, 24, 0, 1080, 1280, 720, "h264", "", "sdr", "/nowhere", false);
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->possible);
  EXPECT_TRUE(n->input.empty() && n->filter.empty() && n->encoder.empty());
  ::unsetenv("BRINDEL_VAAPI_DEVICE");
}

TEST(LiveArgs, ChipChainOnVAAPIMachines) {
  ::unsetenv("BRINDEL_VAAPI_DEVICE");
  norm::Capabilities c;
  c.ffmpeg = "5.1.6";
  c.hwDecode = "vaapi";
  // These entries decide whether a source starts on the chip: h264 at 8 bits does, HEVC at 10 bits
  // has to be uploaded.
  c.hwDecodes = std::map<std::string, bool>{{"h264/8", true}, {"hevc/10", false}};
  // Both encoders work here, and Quick Sync is taken ahead of VA-API.
  c.encoders = {{"h264_qsv", true}, {"h264_vaapi", true}};
  c.tonemap = "vaapi";
  // Decoded on the chip: h264 at 8 bits.
  auto p = norm::liveArgs(&c, k720, 25, 0, 1080, 1280, 720, "h264", "", "sdr", "/nowhere", false);
  ASSERT_TRUE(p);
  // With the variable unset, the device is renderD128. Quick Sync is derived from the same VA-API
  // device, which lets the hwmap at the end of the graph hand frames over without a trip through
  // memory.
  EXPECT_EQ(p->input, (Args{"-init_hw_device", "vaapi=va:/dev/dri/renderD128", "-init_hw_device", "qsv=qs@va",
                            "-filter_hw_device", "va", "-hwaccel", "vaapi", "-hwaccel_output_format", "vaapi",
                            "-hwaccel_device", "va"}));
  EXPECT_EQ(p->filter,
            "scale_vaapi=w=1280:h=720:format=nv12:extra_hw_frames=24:out_color_matrix=bt709:out_color_primaries=bt709:"
            "out_color_transfer=bt709:out_range=tv,setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:"
            "range=tv,hwmap=derive_device=qsv,format=qsv");
  EXPECT_EQ(p->encoder, concat({{"-c:v", "h264_qsv", "-maxrate", "3000k", "-bufsize", "6000k", "-g", "75",
                                 "-idr_interval", "0", "-look_ahead", "0"},
                                keys(75), kSDRTags, {"-b:v", "2100k", "-bf", "0", "-preset", "veryfast"}}));

  // A 10-bit HEVC PQ source does not decode on the chip here, and a telecined one is always uploaded.
  auto hdr = norm::liveArgs(&c, k720, 25, 1000, 2160, 1280, 720, "hevc", "", "pq", "/nowhere", false);
  ASSERT_TRUE(hdr);
  // Only the start of the graph and the presence of the tone map are checked. The 2160-line
  // picture is first scaled to 1920 × 1080, although the rung asks for 1280 × 720.
  EXPECT_TRUE(hdr->filter.starts_with("format=p010le,hwupload=extra_hw_frames=16,scale_vaapi=w=1920:h=1080,"))
      << hdr->filter;
  EXPECT_NE(hdr->filter.find("tonemap_vaapi=format=nv12"), std::string::npos);
  // h264 at 8 bits could be decoded on the chip, but fieldmatch and decimate work in memory, so
  // the upload follows them.
  auto tc = norm::liveArgs(&c, k720, 29.97, 0, 480, 720, 480, "h264", "telecine", "sdr", "/nowhere", false);
  ASSERT_TRUE(tc);
  EXPECT_TRUE(tc->filter.starts_with("fieldmatch=order=auto:combmatch=full,bwdif=mode=send_frame:deint=interlaced,"
                                     "decimate,format=nv12,hwupload=extra_hw_frames=16"));
  EXPECT_NE(std::find(tc->encoder.begin(), tc->encoder.end(), "expr:eq(mod(n,72),0)"), tc->encoder.end());

  // Without Quick Sync, the VA-API encoder: no preset, VBR instead of QVBR.
  c.encoders = {{"h264_vaapi", true}};
  auto va = norm::liveArgs(&c, k720, 25, 0, 1080, 1280, 720, "h264", "", "sdr", "/nowhere", false);
  ASSERT_TRUE(va);
  EXPECT_EQ(va->encoder, concat({{"-c:v", "h264_vaapi", "-rc_mode", "VBR", "-maxrate", "3000k", "-bufsize", "6000k",
                                  "-g", "75", "-idr_interval", "0"},
                                 keys(75), kSDRTags, {"-b:v", "2100k", "-bf", "0"}}));
}

TEST(LiveArgs, LookupTableStepsForStillFrames) {
  ff::ColorTags t;
  t.matrix = "bt709";
  t.range = "pc";
  // The source's own matrix and range go into the first scale. Still frames ask for tetrahedral
  // interpolation and full range at the end, where the live graph above names no interpolation and
  // ends in "tv" range.
  EXPECT_EQ(norm::lutToSDR("/data/luts/pq_1000_sdr.cube", t),
            (std::vector<std::string>{"format=yuv420p10le", "scale=in_color_matrix=bt709:in_range=pc", "format=gbrp16le",
                                      "lut3d=file='/data/luts/pq_1000_sdr.cube':interp=tetrahedral",
                                      "scale=out_color_matrix=bt709:out_range=pc"}));
  t.matrix = "bt2020nc";
  t.range = "tv";
  // Element 1 is the scale that reads the source. The tag "bt2020nc" has to be written there as
  // "bt2020".
  EXPECT_EQ(norm::lutToSDR("/x", t)[1], "scale=in_color_matrix=bt2020:in_range=tv");
}

TEST(FilterPath, EscapesForFilterArguments) {
  EXPECT_EQ(norm::filterPath("/data/luts/pq_1000_sdr.cube"), "'/data/luts/pq_1000_sdr.cube'");
  // Backslashes become forward slashes and the colon gets a backslash. A quote cannot be escaped
  // inside quotes, so the text is closed, an escaped quote added, and the text opened again.
  EXPECT_EQ(norm::filterPath("C:\\media\\it's.cube"), "'C\\:/media/it\\'\\''s.cube'");
  // An empty path still yields a pair of quotes, not nothing.
  EXPECT_EQ(norm::filterPath(""), "''");
}

}  // namespace
