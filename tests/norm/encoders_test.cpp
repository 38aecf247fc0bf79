/*
 * Pins down the exact ffmpeg options built for each encoder family and the choices around them:
 * which encoder a capability record yields, how chip decoding is asked for, and how a rung is
 * written as JSON. Whole argument lists are compared, so an added option or a changed order fails.
 * The expected lists are joined from the encoder's own block, the key-frame options from keys()
 * and the colour tags of the range. The decoding test changes an environment variable as it goes
 * and clears it at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/jsonvalue.h"
#include "golden.h"

#include "norm/encoders.h"

using namespace brindel;
using norm::Args;
using namespace normtest;
using norm::Rung;

namespace {

// Copies the table entry, or makes up a software H.264 one for a name outside the table. The mpeg4
// row needs this, because encoderArgs takes an entry and not a name.
norm::Encoder enc(const std::string& name) {
  auto* e = norm::encoderByName(name);
  return e ? *e : norm::Encoder{name, "h264", "software"};
}


// Expected word for word after master-display= in the x265 options of the 10-bit PQ and HLG rows.
// The 8-bit SDR row passes it too and must not show it.
const char* kMD = "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)";

struct ArgsCase {
  const char* name;
  std::string encoder;
  std::string range;
  double fps;
  // Values in order: height, codec, bits, hdr, crf, max_kbps, effort.
  Rung rung;
  // Empty metadata adds nothing to the options. For the mode, what counts is whether it is
  // "speed".
  std::string md, cll, mode;
  Args want;
};

// Among the x265 rows, only PQ gets hdr10, hdr10-opt and max-cll; HLG keeps the mastering display
// alone, and 8-bit SDR drops all of it though it is passed in. The NVENC PQ row gets the same
// metadata and shows none of it.
TEST(EncoderArgs, GoldenVectorsPerFamily) {
  // Where a row has them, -bufsize is twice -maxrate (8000k gives 16000k), except for
  // VideoToolbox, where they are equal, and -g is three seconds of frames (29.97 gives 90). The
  // SVT-AV1 row in speed mode turns CRF 30 into 38. VideoToolbox turns CRF 28 into 50 and 25 into
  // 55, so a lower CRF gives a higher value. Each HEVC row carries the hvc1 tag, whatever its
  // depth.
  const ArgsCase cases[] = {
      {"x264 outside speed, effort 1",
       "libx264", "sdr", 24, {1080, "h264", 8, false, 22, 8000, 1}, "", "", "",
       concat({{"-c:v", "libx264", "-preset", "slower", "-crf", "22", "-maxrate", "8000k", "-bufsize", "16000k",
                "-profile:v", "high", "-g", "72", "-keyint_min", "72", "-sc_threshold", "0", "-x264-params",
                "open-gop=0:scenecut=0"},
               keys(72), kSDRTags})},
      {"x264 10-bit rung still gets high and no HEVC tags",
       "libx264", "sdr", 25, {720, "h264", 10, false, 20, 3000, 0}, "", "", "speed",
       concat({{"-c:v", "libx264", "-preset", "fast", "-crf", "20", "-maxrate", "3000k", "-bufsize", "6000k",
                "-profile:v", "high", "-g", "75", "-keyint_min", "75", "-sc_threshold", "0", "-x264-params",
                "open-gop=0:scenecut=0"},
               keys(75), kSDRTags})},
      {"x265 PQ with mastering display and light level",
       "libx265", "pq", 23.976, {2160, "hevc", 10, true, 18, 20000, 0}, kMD, "1000,400", "",
       concat({{"-c:v", "libx265", "-preset", "slow", "-crf", "18", "-maxrate", "20000k", "-bufsize", "40000k",
                "-x265-params",
                std::string("log-level=error:keyint=72:min-keyint=72:scenecut=0:open-gop=0:repeat-headers=1"
                            ":hdr10=1:hdr10-opt=1:master-display=") +
                    kMD + ":max-cll=1000,400",
                "-profile:v", "main10", "-tag:v", "hvc1"},
               keys(72), kPQTags})},
      {"x265 HLG: mastering display without hdr10",
       "libx265", "hlg", 50, {1080, "hevc", 10, true, 20, 10000, 2}, kMD, "", "",
       concat({{"-c:v", "libx265", "-preset", "veryslow", "-crf", "20", "-maxrate", "10000k", "-bufsize", "20000k",
                "-x265-params",
                std::string("log-level=error:keyint=150:min-keyint=150:scenecut=0:open-gop=0:repeat-headers=1"
                            ":master-display=") +
                    kMD,
                "-profile:v", "main10", "-tag:v", "hvc1"},
               keys(150), kHLGTags})},
      {"x265 SDR 8-bit: only the tag",
       "libx265", "sdr", 24, {480, "hevc", 8, false, 26, 1500, 1}, kMD, "1000,400", "speed",
       concat({{"-c:v", "libx265", "-preset", "medium", "-crf", "26", "-maxrate", "1500k", "-bufsize", "3000k",
                "-x265-params", "log-level=error:keyint=72:min-keyint=72:scenecut=0:open-gop=0:repeat-headers=1",
                "-tag:v", "hvc1"},
               keys(72), kSDRTags})},
      {"SVT-AV1 speed effort 2: preset 6, CRF + 8, no profile or tag",
       "libsvtav1", "sdr", 25, {1080, "av1", 10, false, 30, 6000, 2}, "", "", "speed",
       concat({{"-c:v", "libsvtav1", "-preset", "6", "-crf", "38", "-maxrate", "6000k", "-bufsize", "12000k", "-g",
                "75", "-svtav1-params", "scd=0:irefresh-type=2"},
               keys(75), kSDRTags})},
      {"NVENC HEVC effort 2 outside speed: p7 and multipass",
       "hevc_nvenc", "pq", 29.97, {2160, "hevc", 10, true, 24, 16000, 2}, kMD, "1000,400", "",
       concat({{"-c:v", "hevc_nvenc", "-preset", "p7", "-tune", "hq", "-rc", "vbr", "-cq", "24", "-b:v", "0",
                "-maxrate", "16000k", "-bufsize", "32000k", "-g", "90", "-forced-idr", "1", "-no-scenecut", "1",
                "-multipass", "fullres", "-profile:v", "main10", "-tag:v", "hvc1"},
               keys(90), kPQTags})},
      {"NVENC H.264 in speed",
       "h264_nvenc", "sdr", 59.94, {720, "h264", 8, false, 23, 4000, 0}, "", "", "speed",
       concat({{"-c:v", "h264_nvenc", "-preset", "p4", "-tune", "hq", "-rc", "vbr", "-cq", "23", "-b:v", "0",
                "-maxrate", "4000k", "-bufsize", "8000k", "-g", "180", "-forced-idr", "1", "-no-scenecut", "1"},
               keys(180), kSDRTags})},
      {"Quick Sync H.264 effort 1",
       "h264_qsv", "sdr", 24, {1080, "h264", 8, false, 25, 8000, 1}, "", "", "",
       concat({{"-c:v", "h264_qsv", "-global_quality", "25", "-maxrate", "8000k", "-bufsize", "16000k", "-g", "72",
                "-idr_interval", "0", "-look_ahead", "0", "-preset", "slow"},
               keys(72), kSDRTags})},
      {"Quick Sync HEVC 10-bit effort 2",
       "hevc_qsv", "hlg", 24, {1080, "hevc", 10, true, 25, 8000, 2}, "", "", "",
       concat({{"-c:v", "hevc_qsv", "-global_quality", "25", "-maxrate", "8000k", "-bufsize", "16000k", "-g", "72",
                "-idr_interval", "0", "-look_ahead", "0", "-preset", "veryslow", "-profile:v", "main10", "-tag:v",
                "hvc1"},
               keys(72), kHLGTags})},
      {"AMF HEVC effort 2",
       "hevc_amf", "sdr", 24, {1080, "hevc", 8, false, 27, 5000, 2}, "", "", "",
       concat({{"-c:v", "hevc_amf", "-rc", "qvbr", "-qvbr_quality_level", "27", "-maxrate", "5000k", "-bufsize",
                "10000k", "-g", "72", "-header_insertion_mode", "idr", "-quality", "quality", "-tag:v", "hvc1"},
               keys(72), kSDRTags})},
      {"AMF AV1 effort 1",
       "av1_amf", "sdr", 24, {1080, "av1", 8, false, 27, 5000, 1}, "", "", "",
       concat({{"-c:v", "av1_amf", "-rc", "qvbr", "-qvbr_quality_level", "27", "-maxrate", "5000k", "-bufsize",
                "10000k", "-g", "72", "-header_insertion_mode", "idr", "-quality", "balanced"},
               keys(72), kSDRTags})},
      {"VA-API AV1 effort 1",
       "av1_vaapi", "sdr", 24, {1080, "av1", 10, false, 30, 5000, 1}, "", "", "",
       concat({{"-c:v", "av1_vaapi", "-rc_mode", "QVBR", "-global_quality", "30", "-maxrate", "5000k", "-bufsize",
                "10000k", "-g", "72", "-idr_interval", "0", "-compression_level", "2"},
               keys(72), kSDRTags})},
      {"VA-API HEVC effort 2",
       "hevc_vaapi", "sdr", 24, {1080, "hevc", 8, false, 30, 5000, 2}, "", "", "",
       concat({{"-c:v", "hevc_vaapi", "-rc_mode", "QVBR", "-global_quality", "30", "-maxrate", "5000k", "-bufsize",
                "10000k", "-g", "72", "-idr_interval", "0", "-compression_level", "1", "-tag:v", "hvc1"},
               keys(72), kSDRTags})},
      {"VideoToolbox H.264: quality from CRF, buffer equal to the rate",
       "h264_videotoolbox", "sdr", 24, {1080, "h264", 8, false, 28, 6000, 0}, "", "", "",
       concat({{"-c:v", "h264_videotoolbox", "-q:v", "50", "-maxrate", "6000k", "-bufsize", "6000k", "-g", "72",
                "-allow_sw", "0", "-prio_speed", "0", "-profile:v", "high"},
               keys(72), kSDRTags})},
      {"VideoToolbox HEVC 10-bit",
       "hevc_videotoolbox", "pq", 24, {1080, "hevc", 10, true, 25, 6000, 0}, "", "", "",
       concat({{"-c:v", "hevc_videotoolbox", "-q:v", "55", "-maxrate", "6000k", "-bufsize", "6000k", "-g", "72",
                "-allow_sw", "0", "-prio_speed", "0", "-profile:v", "main10", "-tag:v", "hvc1"},
               keys(72), kPQTags})},
      {"an encoder outside the table gets no block of its own",
       "mpeg4", "sdr", 0, {480, "h264", 8, false, 5, 1000, 0}, "", "", "",
       concat({{"-c:v", "mpeg4"}, keys(72), kSDRTags})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(norm::encoderArgs(enc(c.encoder), c.range, c.fps, c.rung, c.md, c.cll, c.mode), c.want);
  }
}

TEST(EncoderArgs, KeyIntervalsAndPresetsByEffort) {
  // Three seconds of frames as a whole number: 23.976 x 3 = 71.9 gives 72 and 59.94 x 3 = 179.8
  // gives 180. A zero or negative rate gives 72, the same as 24 frames per second.
  const std::pair<double, int> rates[] = {{23.976, 72}, {24, 72}, {25, 75}, {29.97, 90},
                                          {50, 150},    {59.94, 180}, {0, 72}, {-25, 72}};
  for (auto [fps, g] : rates) EXPECT_EQ(norm::keyInterval(fps), g) << fps;

  // Returns the value that follows the option, or "-" when the option is absent. The bound i + 1 <
  // size keeps the read of the value in range, for an empty list as well.
  auto opt = [](const Args& a, const std::string& name) {
    for (size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == name) return a[i + 1];
    return std::string("-");
  };
  struct Effort {
    std::string encoder, mode;
    int effort;
    std::string preset;
  };
  // The mode sets where a family's presets start and effort moves along them: x264 goes fast,
  // medium, slow in speed mode and starts at slow otherwise. Effort is held to 0 to 2, so -1 gives
  // fast and 5 gives slow, and 9 gives SVT-AV1 its preset 2. NVENC outside speed reaches p7 at
  // effort 1 and stays there. Quick Sync sets no preset at effort 0. A mode such as "other" counts
  // as not speed.
  const Effort efforts[] = {
      {"libx264", "speed", 0, "fast"},    {"libx264", "speed", 1, "medium"},    {"libx264", "speed", 5, "slow"},
      {"libx264", "speed", -1, "fast"},   {"libx264", "", 0, "slow"},           {"libx265", "", 1, "slower"},
      {"libx265", "other", 2, "veryslow"}, {"libsvtav1", "speed", 0, "10"},    {"libsvtav1", "speed", 1, "8"},
      {"libsvtav1", "", 0, "6"},          {"libsvtav1", "", 1, "4"},            {"libsvtav1", "", 9, "2"},
      {"av1_nvenc", "", 0, "p6"},         {"av1_nvenc", "", 1, "p7"},           {"av1_nvenc", "", 2, "p7"},
      {"av1_nvenc", "speed", 2, "p6"},    {"h264_qsv", "", 0, "-"},             {"av1_qsv", "", 2, "veryslow"},
  };
  for (auto& e : efforts) {
    // The codec is read from the table entry, so each encoder listed above has to be in the table.
    Rung r{1080, norm::encoderByName(e.encoder)->codec, 8, false, 23, 1000, e.effort};
    EXPECT_EQ(opt(norm::encoderArgs(enc(e.encoder), "sdr", 24, r, "", "", e.mode), "-preset"), e.preset)
        << e.encoder << " " << e.mode << " " << e.effort;
  }
  // Multipass only at effort 2; compression levels and AMF quality only from effort 1.
  Rung r{1080, "h264", 8, false, 23, 1000, 1};
  // The other half of the rule is in the golden rows, where NVENC HEVC at effort 2 has -multipass
  // fullres.
  EXPECT_EQ(opt(norm::encoderArgs(enc("h264_nvenc"), "sdr", 24, r, "", "", ""), "-multipass"), "-");
  // This rung has effort 0. In the golden rows effort 1 gives compression level 2 and effort 2
  // gives level 1.
  EXPECT_EQ(opt(norm::encoderArgs(enc("h264_vaapi"), "sdr", 24, {1080, "h264", 8, false, 23, 1000, 0}, "", "", ""),
                "-compression_level"),
            "-");
}

TEST(PickEncoder, SoftwareFirstExceptInSpeedMode) {
  norm::Capabilities c;
  // An encoder is usable only if its entry is true: libsvtav1 is false and the AV1 chip encoders
  // are missing, so av1 finds nothing.
  c.encoders = {{"libx264", true}, {"h264_nvenc", true}, {"h264_qsv", true}, {"h264_vaapi", true},
                {"libx265", true}, {"hevc_nvenc", true}, {"hevc_qsv", false}, {"libsvtav1", false}};
  c.encoders10 = {{"libx265", true}, {"hevc_nvenc", false}};
  // Turns the result into a name, with "none" when nothing fits, so that each expectation compares
  // plain strings.
  auto name = [&](const norm::Capabilities* rec, std::string codec, int bits, std::string mode) {
    auto e = norm::pickEncoder(rec, codec, bits, mode);
    return e ? e->name : std::string("none");
  };
  EXPECT_EQ(name(&c, "h264", 8, ""), "libx264");
  EXPECT_EQ(name(&c, "h264", 8, "quality"), "libx264");
  EXPECT_EQ(name(&c, "h264", 8, "speed"), "h264_nvenc");  // table order among the chips
  EXPECT_EQ(name(&c, "hevc", 10, "speed"), "libx265");    // hevc_nvenc passed at 8 bits only
  EXPECT_EQ(name(&c, "hevc", 12, "speed"), "hevc_nvenc"); // any depth but 10 reads the 8-bit map
  EXPECT_EQ(name(&c, "av1", 8, ""), "none");
  // Without a record nothing is proven, so not even libx264 is chosen.
  EXPECT_EQ(name(nullptr, "h264", 8, ""), "none");
  // With the software encoder and the first chip encoder ruled out, the next proven one is taken
  // outside speed mode too: h264_qsv, which comes ahead of h264_vaapi.
  c.encoders["libx264"] = false;
  c.encoders["h264_nvenc"] = false;
  auto e = norm::pickEncoder(&c, "h264", 8, "");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (norm::Encoder{"h264_qsv", "h264", "qsv"}));
}

// The order of the steps matters: the variable is unset, then empty, then set to renderD129, and
// each expectation reads the state left by the step before it.
TEST(HWDecodeArgs, KindsDevicesAndDownload) {
  ::unsetenv("BRINDEL_VAAPI_DEVICE");
  // Without a kind, or for a codec such as mpeg2video that is not sent to the chip, there are no
  // options, and ffmpeg decodes in software.
  EXPECT_EQ(norm::hwDecodeArgs("", "h264"), Args{});
  EXPECT_EQ(norm::hwDecodeArgs("cuda", "mpeg2video"), Args{});
  EXPECT_EQ(norm::hwDecodeArgs("cuda", "h264"), (Args{"-hwaccel", "cuda"}));
  EXPECT_EQ(norm::hwDecodeArgs("vaapi", "hevc"), (Args{"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD128"}));
  ::setenv("BRINDEL_VAAPI_DEVICE", "", 1);
  // Set but empty counts the same as unset.
  EXPECT_EQ(norm::vaapiDevice(), "/dev/dri/renderD128");
  ::setenv("BRINDEL_VAAPI_DEVICE", "/dev/dri/renderD129", 1);
  EXPECT_EQ(norm::hwDecodeArgs("vaapi", "vp9"), (Args{"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD129"}));

  struct DL {
    std::string kind;
    int bits;
    Args args;
    std::string filter;
  };
  // The output format keeps decoded frames in chip memory until hwdownload fetches them, as nv12
  // at 8 bits and p010le above, so 9 bits is treated like 10. The format is not always named after
  // the kind: videotoolbox uses videotoolbox_vld and d3d11va uses d3d11. The vaapi row relies on
  // the device set above.
  const DL cases[] = {
      {"vaapi", 10,
       {"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD129", "-hwaccel_output_format", "vaapi"},
       "hwdownload,format=p010le"},
      {"videotoolbox", 8, {"-hwaccel", "videotoolbox", "-hwaccel_output_format", "videotoolbox_vld"},
       "hwdownload,format=nv12"},
      {"cuda", 9, {"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"}, "hwdownload,format=p010le"},
      {"d3d11va", 8, {"-hwaccel", "d3d11va", "-hwaccel_output_format", "d3d11"}, "hwdownload,format=nv12"},
  };
  for (auto& c : cases) {
    auto d = norm::hwDownload(c.kind, c.bits);
    EXPECT_EQ(d.args, c.args) << c.kind;
    EXPECT_EQ(d.filter, c.filter) << c.kind;
  }
  ::unsetenv("BRINDEL_VAAPI_DEVICE");
}

TEST(RungJSON, NamesAndLeftOutEffort) {
  Rung r{1080, "hevc", 10, true, 20, 8000, 0};
  base::Json j = r;
  // An effort of 0 is left out. Comparing the text also fixes the key names, their order and the
  // lack of spaces.
  EXPECT_EQ(base::dumpJSON(j), R"({"height":1080,"codec":"hevc","bits":10,"hdr":true,"crf":20,"max_kbps":8000})");
  r.effort = 2;
  // The JSON value is a separate copy, so the changed rung has to be converted again.
  j = r;
  // An effort other than 0 must come back from the JSON, which shows that it is written and read.
  EXPECT_EQ(j.get<Rung>(), r);
}

}  // namespace
