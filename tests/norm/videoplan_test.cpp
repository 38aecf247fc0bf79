// The video plan and the shared filters, on probes written by hand: the scaling tree, the
// graph text, the targets and the arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/jsonvalue.h"
#include "fakeff.h"
#include "norm/videoplan.h"
#include "norm/videorun.h"

using namespace brindel;
using norm::Analysis;
using norm::Rung;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Wraps one stream in the JSON that ffprobe prints. If it does not parse, the failure is recorded
// and an empty probe returned, so the caller never dereferences an error.
ff::Probe probeOf(const std::string& stream, const std::string& duration = "7200") {
  auto p = ff::parseProbe(R"({"format":{"duration":")" + duration + R"(","start_time":"0"},"streams":[)" + stream + "]}");
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : ff::Probe{};
}

// A tagged SDR H.264 stream of that size.
std::string sdrStream(int w, int h, const std::string& extra = "") {
  // "extra" is pasted after the last field, so it must bring its own leading comma. All four
  // colour tags are set, which keeps the setparams step for untagged sources out of the graphs
  // built from it.
  return R"({"index":0,"codec_type":"video","codec_name":"h264","width":)" + std::to_string(w) + R"(,"height":)" +
         std::to_string(h) +
         R"(,"pix_fmt":"yuv420p","color_range":"tv","color_space":"bt709","color_transfer":"bt709",)"
         R"("color_primaries":"bt709","avg_frame_rate":"25/1","r_frame_rate":"25/1")" +
         extra + "}";
}

// w and h are the display size, after cropping and with square pixels, which can differ from the
// coded size in the probe. The peak of 1000 ends up in the name of the table file,
// pq_1000_sdr.cube.
Analysis analysisOf(int64_t w, int64_t h, const std::string& fps = "25", const std::string& dyn = "sdr") {
  Analysis a;
  a.fps = fps;
  a.dispW = w;
  a.dispH = h;
  a.dynamic = dyn;
  a.peakNits = 1000;
  return a;
}

// libx264 is listed for 8 bits only, so 10-bit targets have to go to another encoder. There is
// none for vp9, which one of the cases below relies on.
norm::Capabilities softCaps() {
  norm::Capabilities c;
  c.encoders = {{"libx264", true}, {"libx265", true}, {"libsvtav1", true}};
  c.encoders10 = {{"libx265", true}, {"libsvtav1", true}};
  c.scaler = "swscale";
  return c;
}

// hdr comes before bits in the parameters but after it in Rung. 22 and 4000 are the crf and the
// max_kbps seen in the stored JSON.
Rung rung(int64_t h, const std::string& codec, bool hdr = false, int64_t bits = 8) {
  return Rung{h, codec, bits, hdr, 22, 4000, 0};
}

// The order of the members matters: lut is built from dir.path, so dir must be declared, and
// therefore initialised, first.
struct Planned {
  normtest::TempDir dir;
  std::string lut = dir.path + "/luts";
  base::Result<norm::VideoPlan> plan;
};

// Held by pointer so that the temporary folder, which the plan's file names point into, lives
// until the test lets go of the result. A trick of 0 asks for no thumbnails, and no span means the
// whole film.
std::unique_ptr<Planned> plan(const ff::Probe& p, const Analysis& a, const std::vector<Rung>& rungs,
                              const norm::Capabilities* caps, int64_t trick = 0,
                              std::optional<norm::Range> span = std::nullopt,
                              const std::map<std::string, std::string>& forced = {}, const std::string& hw = "",
                              const std::string& mode = "quality") {
  auto out = std::make_unique<Planned>();
  out->plan = norm::planVideo("/m/src.mkv", p, a, rungs, caps, mode, out->lut, out->dir.path, trick, span, forced, {},
                              hw);
  return out;
}

// Keeps empty pieces, and gives one empty piece for an empty string. For the last piece n is npos;
// n - at is then larger than what is left, and substr stops at the end.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t n = s.find(sep, at);
    out.push_back(s.substr(at, n - at));
    if (n == std::string::npos) return out;
    at = n + 1;
  }
}

// Follows the size in every scaling step of the tree. setsar=1 is needed because rounding to even
// sizes changes the ratio slightly: 960x540 to 854x480 would otherwise leave pixels that are not
// quite square.
const std::string kScale = ":flags=lanczos+accurate_rnd+full_chroma_int,setsar=1";

}  // namespace

TEST(PlanVideo, GoldenGraphOfA4KPQLadder) {
  auto p = probeOf(R"({"index":0,"codec_type":"video","codec_name":"hevc","width":3840,"height":2160,)"
                   R"("pix_fmt":"yuv420p10le","color_range":"tv","color_space":"bt2020nc",)"
                   R"("color_transfer":"smpte2084","color_primaries":"bt2020","sample_aspect_ratio":"1:1",)"
                   R"("avg_frame_rate":"24000/1001","r_frame_rate":"24000/1001"})");
  auto caps = softCaps();
  // Two HDR and three SDR rungs from one source, so the graph has to share the 1080p picture
  // between the HDR rendition and the tone-mapped branch.
  auto r = plan(p, analysisOf(3840, 2160, "24000/1001", "pq"),
                {rung(2160, "hevc", true), rung(1080, "hevc", true), rung(1080, "h264"), rung(480, "h264"),
                 rung(240, "h264")},
                &caps);
  ASSERT_TRUE(r->plan) << r->plan.error().message();
  const auto& v = *r->plan;
  std::string lut = "'" + r->lut + "/pq_1000_sdr.cube'";
  // The table works on RGB, so the picture goes from BT.2020 to 16-bit planar RGB, through lut3d,
  // and back to BT.709. setparams comes last so that the frames no longer carry the tags of the
  // HDR source.
  std::string tonemap =
      "scale=1920:1080" + kScale +
      ",format=yuv420p10le,scale=flags=accurate_rnd+full_chroma_int:in_color_matrix=bt2020:in_range=tv,"
      "format=gbrp16le,lut3d=file=" + lut +
      ":interp=tetrahedral,scale=flags=accurate_rnd+full_chroma_int:out_color_matrix=bt709:out_range=tv,"
      "format=yuv420p10le,setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv";
  // p is the prepared picture, the n labels are scaled pictures and the v labels go to the
  // encoders. A label can be read only once, so a picture with two users gets a split. Big
  // reductions go by halves first: 2160 to 1080, 1080 to 540 and then 480. Half of 854 is 427,
  // rounded to the even 428, before the final step to 426. Tone mapping happens once, at 1080p,
  // and all smaller SDR pictures come from its result.
  std::vector<std::string> want = {
      "[0:0]setpts=PTS-STARTPTS,fps=24000/1001,format=yuv420p10le[p]",
      "[p]split=2[p_0][p_1]",
      "[n1]split=2[n1_0][n1_1]",
      "[n2]split=2[n2_0][n2_1]",
      "[n4]split=2[n4_0][n4_1]",
      "[p_0]scale=1920:1080" + kScale + "[n1]",
      "[n1_0]" + tonemap + "[n2]",
      "[n2_0]scale=960:540" + kScale + "[n3]",
      "[n3]scale=854:480" + kScale + "[n4]",
      "[n4_0]scale=428:240" + kScale + "[n5]",
      "[n5]scale=426:240" + kScale + "[n6]",
      "[p_1]format=yuv420p10le[v0]",
      "[n1_1]format=yuv420p10le[v1]",
      "[n2_1]format=yuv420p[v2]",
      "[n4_1]format=yuv420p[v3]",
      "[n6]format=yuv420p[v4]",
  };
  EXPECT_EQ(split(v.graph, ';'), want);
  // The table is written while planning, so it is there before ffmpeg is started.
  EXPECT_TRUE(std::filesystem::exists(r->lut + "/pq_1000_sdr.cube"));

  struct T {
    int64_t w, h;
    const char* dyn;
    const char* enc;
    int64_t bits;
    const char* file;
  };
  // The HDR rungs ask for 8 bits but come out with 10. Widths are rounded to the nearest even
  // number: 480*16/9 = 853.3 gives 854, and 240*16/9 = 426.7 gives 426.
  std::vector<T> targets = {{3840, 2160, "pq", "libx265", 10, "video_2160p_hevc_10b_pq.mp4"},
                            {1920, 1080, "pq", "libx265", 10, "video_1080p_hevc_10b_pq.mp4"},
                            {1920, 1080, "sdr", "libx264", 8, "video_1080p_h264_8b_sdr.mp4"},
                            {854, 480, "sdr", "libx264", 8, "video_480p_h264_8b_sdr.mp4"},
                            {426, 240, "sdr", "libx264", 8, "video_240p_h264_8b_sdr.mp4"}};
  // Stops here on a mismatch, since the loop indexes both lists.
  ASSERT_EQ(v.targets.size(), targets.size());
  for (size_t k = 0; k < targets.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(v.targets[k].W, targets[k].w);
    EXPECT_EQ(v.targets[k].H, targets[k].h);
    EXPECT_EQ(v.targets[k].dynamic, targets[k].dyn);
    EXPECT_EQ(v.targets[k].encoder.name, targets[k].enc);
    EXPECT_EQ(v.targets[k].rung.bits, targets[k].bits);
    EXPECT_EQ(v.targets[k].file, r->dir.path + "/" + targets[k].file);
  }
  // Without hardware decoding there is no second argument list to fall back on.
  EXPECT_TRUE(v.soft.empty());
  EXPECT_TRUE(v.trickDir.empty());

  // The arguments: one input, the graph once, the muxing queue once, then one output per target.
  ASSERT_GE(v.args.size(), 6u);
  EXPECT_EQ((norm::Args(v.args.begin(), v.args.begin() + 6)),
            (norm::Args{"-i", "/m/src.mkv", "-filter_complex", v.graph, "-max_muxing_queue_size", "4096"}));
  auto count = [&](const std::string& a) { return std::count(v.args.begin(), v.args.end(), a); };
  EXPECT_EQ(count("-max_muxing_queue_size"), 1);
  // One for each output, so all five files are fragmented.
  EXPECT_EQ(count("+frag_keyframe+empty_moov+default_base_moof+cmaf"), 5);
  for (int k = 0; k < 5; ++k) {
    // Looks at the neighbours of each output label, which ties the label to the encoder meant for
    // that target.
    auto at = std::find(v.args.begin(), v.args.end(), "[v" + std::to_string(k) + "]");
    ASSERT_NE(at, v.args.end());
    EXPECT_EQ(*(at - 1), "-map");
    EXPECT_EQ(*(at + 1), "-c:v");
    EXPECT_EQ(*(at + 2), targets[k].enc);
  }
  EXPECT_EQ(v.args.back(), r->dir.path + "/video_240p_h264_8b_sdr.mp4");
  // Keyframes every 3 s at 23.976 fps: 72 frames.
  EXPECT_EQ(count("expr:eq(mod(n,72),0)"), 5);

  // The stored form of a target.
  base::Json j = v.targets[1];
  // Pins the exact text, including the capitalised encoder keys and the absence of the rung's last
  // field, which is 0 here. Renaming a key would make plans already stored unreadable.
  EXPECT_EQ(base::dumpJSON(j),
            R"({"rung":{"height":1080,"codec":"hevc","bits":10,"hdr":true,"crf":22,"max_kbps":4000},"w":1920,"h":1080,)"
            R"("dynamic":"pq","encoder":{"Name":"libx265","Codec":"hevc","Family":"software"},"file":")" +
                r->dir.path + R"(/video_1080p_hevc_10b_pq.mp4"})");
  EXPECT_EQ(j.get<norm::VideoTarget>(), v.targets[1]);
}

TEST(PlanVideo, TargetsSizesNamesAndDuplicates) {
  auto caps = softCaps();
  struct Case {
    const char* what;
    std::string stream;
    Analysis a;
    std::vector<Rung> rungs;
    std::vector<std::string> want;  // "WxH dynamic file" per target
  };
  // 720 coded columns times 64/45 are 1024 shown ones.
  Analysis anamorphic = analysisOf(1024, 576);
  // At 4:3 the 480 rung becomes 640 wide, well below the 854 allowed.
  Analysis fourThree = analysisOf(1440, 1080);
  Analysis scope = analysisOf(1920, 800);
  // Width, height, left, top: 140 rows go at the top and 1080 - 800 - 140 = 140 at the bottom.
  scope.crop = norm::Rect{1920, 800, 0, 140};
  // A rendition is never larger than the source, so the 1080 and 720 rungs of a 720p film both
  // come to 1280x720 and are merged. The wide film hits the width limit first: at 854 columns its
  // height is 854*800/1920 = 355.8, rounded to 356, not 480.
  std::vector<Case> cases = {
      {"two rungs taller than the source give one rendition, named after the first",
       sdrStream(1280, 720), analysisOf(1280, 720), {rung(1080, "h264"), rung(720, "h264")},
       {"1280x720 sdr video_1080p_h264_8b_sdr.mp4"}},
      {"an HDR rung of an SDR source is SDR at the rung's depth", sdrStream(1920, 1080), analysisOf(1920, 1080),
       {rung(1080, "hevc", true, 8)}, {"1920x1080 sdr video_1080p_hevc_8b_sdr.mp4"}},
      {"a 4:3 source keeps its width under the 16:9 limit", sdrStream(1440, 1080), fourThree,
       {rung(1080, "h264"), rung(480, "h264")},
       {"1440x1080 sdr video_1080p_h264_8b_sdr.mp4", "640x480 sdr video_480p_h264_8b_sdr.mp4"}},
      {"an anamorphic source is shown at its display size", sdrStream(720, 576, R"(,"sample_aspect_ratio":"64:45")"),
       anamorphic, {rung(720, "h264"), rung(480, "h264")},
       {"1024x576 sdr video_720p_h264_8b_sdr.mp4", "854x480 sdr video_480p_h264_8b_sdr.mp4"}},
      {"a wide film is limited by the 16:9 width; targets tallest first whatever the rung order",
       sdrStream(1920, 1080), scope, {rung(480, "h264"), rung(1080, "h264"), rung(1080, "hevc")},
       {"1920x800 sdr video_1080p_h264_8b_sdr.mp4", "1920x800 sdr video_1080p_hevc_8b_sdr.mp4",
        "854x356 sdr video_480p_h264_8b_sdr.mp4"}},
      {"a rung without encoder is left out", sdrStream(1280, 720), analysisOf(1280, 720),
       {rung(720, "vp9"), rung(480, "h264")}, {"854x480 sdr video_480p_h264_8b_sdr.mp4"}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = plan(probeOf(k.stream), k.a, k.rungs, &caps);
    ASSERT_TRUE(r->plan) << r->plan.error().message();
    std::vector<std::string> got;
    for (auto& t : r->plan->targets) {
      EXPECT_EQ(std::filesystem::path(t.file).parent_path(), r->dir.path);
      // The strings are collected in target order, so the comparison below also checks that the
      // tallest come first.
      got.push_back(std::to_string(t.W) + "x" + std::to_string(t.H) + " " + t.dynamic + " " +
                    std::filesystem::path(t.file).filename().string());
    }
    EXPECT_EQ(got, k.want);
  }
}

TEST(PlanVideo, AnamorphicPicturesAreNeverUsedUnscaled) {
  auto caps = softCaps();
  auto p = probeOf(sdrStream(720, 576, R"(,"sample_aspect_ratio":"64:45")"));
  // The rung has the height of the coded picture, so a check on height alone would take it
  // unscaled at 720 columns.
  auto r = plan(p, analysisOf(1024, 576), {rung(576, "h264")}, &caps);
  ASSERT_TRUE(r->plan);
  ASSERT_EQ(r->plan->targets.size(), 1u);
  EXPECT_EQ(r->plan->targets[0].W, 1024);
  // The prepared picture is scaled to square pixels; the SDR source's missing tags are none here.
  EXPECT_THAT(r->plan->graph, HasSubstr("[p]scale=1024:576" + kScale + "[n1];[n1]format=yuv420p[v0]"));
}

TEST(PlanVideo, FailuresAndTheEmptyPlan) {
  auto caps = softCaps();
  auto p = probeOf(sdrStream(1280, 720));
  {
    // An audio stream alone must give an error, not an empty plan.
    auto r = plan(probeOf(R"({"index":0,"codec_type":"audio","codec_name":"aac"})"), analysisOf(1280, 720),
                  {rung(720, "h264")}, &caps);
    ASSERT_FALSE(r->plan);
    EXPECT_EQ(r->plan.error().message(), "no video track");
  }
  {
    // A poster is no video track either.
    auto r = plan(probeOf(R"({"index":0,"codec_type":"video","codec_name":"mjpeg","width":100,"height":100,)"
                          R"("disposition":{"attached_pic":1}})"),
                  analysisOf(100, 100), {rung(720, "h264")}, &caps);
    ASSERT_FALSE(r->plan);
  }
  struct Forced {
    std::map<std::string, std::string> forced;
    const char* error;  // empty: succeeds with that encoder
    const char* encoder;
  };
  norm::Capabilities c = softCaps();
  // Known but marked unusable. It must give the same error as the made-up name, which is not in
  // the map at all.
  c.encoders["h264_nvenc"] = false;
  std::vector<Forced> forced = {
      {{{"h264/8", "libx264"}}, "", "libx264"},
      {{{"h264/8", "h264_nvenc"}}, "forced encoder h264_nvenc not available on this worker", ""},
      {{{"h264/8", "h264_made_up"}}, "forced encoder h264_made_up not available on this worker", ""},
      {{{"hevc/10", "libx265"}}, "", "libx264"},  // another key: the pick stands
  };
  for (auto& f : forced) {
    auto r = plan(p, analysisOf(1280, 720), {rung(720, "h264")}, &c, 0, std::nullopt, f.forced);
    // Tests the first character: an empty message means the plan should succeed.
    if (*f.error) {
      ASSERT_FALSE(r->plan);
      EXPECT_EQ(r->plan.error().message(), f.error);
    } else {
      ASSERT_TRUE(r->plan);
      EXPECT_EQ(r->plan->targets.at(0).encoder.name, f.encoder);
    }
  }
  // No encoder at all and no thumbnails: nothing to run.
  auto r = plan(p, analysisOf(1280, 720), {rung(720, "h264")}, nullptr);
  ASSERT_TRUE(r->plan);
  EXPECT_TRUE(r->plan->args.empty());
  EXPECT_TRUE(r->plan->targets.empty());
  EXPECT_TRUE(r->plan->graph.empty());
  // A caller need not test for the empty plan, since running it counts as success.
  EXPECT_TRUE(norm::runVideo(base::background(), *r->plan));
}

TEST(PlanVideo, ThumbnailsOfAChunk) {
  auto caps = softCaps();
  // The stream starts at 0.5 s, so film time and source timestamps differ by that much in the
  // numbers below.
  auto p = probeOf(R"({"index":0,"codec_type":"video","codec_name":"h264","width":1920,"height":1080,)"
                   R"("pix_fmt":"yuv420p","color_range":"tv","color_space":"bt709","color_transfer":"bt709",)"
                   R"("color_primaries":"bt709","avg_frame_rate":"24/1","start_time":"0.500000"})",
                   "3600");
  auto a = analysisOf(1920, 1080, "24");
  {
    // The trim times are film time plus the 0.5 s start, less half a frame (1/48 s): 300 + 0.5 -
    // 0.020833 = 300.479167. Cutting between two frames keeps rounding from dropping or doubling
    // one at the edge of a chunk.
    auto r = plan(p, a, {rung(480, "h264")}, &caps, 10, norm::Range{300, 360});
    ASSERT_TRUE(r->plan) << r->plan.error().message();
    // The thumbnail filter counts frames from the start of the film, not of the chunk: 300 s at 24
    // fps is frame 7200, and a picture is due every 240 frames. As 7200 is a multiple of 240, the
    // chunk's first frame is one.
    const auto& v = *r->plan;
    EXPECT_EQ(v.trickDir, r->dir.path + "/trick");
    EXPECT_TRUE(std::filesystem::is_directory(v.trickDir));
    // 480p is made from the 960×540 half of the source, the 768-wide thumbnail picture from
    // the 480p one (the smallest picture large enough).
    EXPECT_EQ(split(v.graph, ';'),
              (std::vector<std::string>{
                  "[0:0]fps=24:start_time=0.500000,trim=start=300.479167:end=360.479167,setpts=PTS-STARTPTS,"
                  "format=yuv420p[p]",
                  "[n2]split=2[n2_0][n2_1]",
                  "[p]scale=960:540" + kScale + "[n1]",
                  "[n1]scale=854:480" + kScale + "[n2]",
                  "[n2_0]scale=768:432" + kScale + "[n3]",
                  "[n2_1]format=yuv420p[v0]",
                  "[n3]select='eq(mod(n+7200\\,240)\\,0)',format=rgb24[tk]",
              }));
    // The seek lands 10 s before the chunk, at 300.5 - 10, and trim discards the surplus. -copyts
    // keeps the source's timestamps; without it the absolute trim times would not fit.
    norm::Args head = {"-copyts", "-ss", "290.500000", "-i", "/m/src.mkv"};
    EXPECT_EQ(norm::Args(v.args.begin(), v.args.begin() + 5), head);
    // Passthrough writes just the selected frames. A constant frame rate would fill the ten-second
    // gaps with copies.
    norm::Args tail = {"-map", "[tk]", "-fps_mode", "passthrough", "-c:v", "png", "-f", "image2",
                       v.trickDir + "/%06d.png"};
    EXPECT_EQ(norm::Args(v.args.end() - 9, v.args.end()), tail);
  }
  {
    // 301 s to 309 s holds no multiple of 240 frames: no thumbnails, no folder.
    auto r = plan(p, a, {rung(480, "h264")}, &caps, 10, norm::Range{301, 309});
    ASSERT_TRUE(r->plan);
    EXPECT_TRUE(r->plan->trickDir.empty());
    // The folder is created only when the chunk has a thumbnail to put in it.
    EXPECT_FALSE(std::filesystem::exists(r->dir.path + "/trick"));
    EXPECT_THAT(r->plan->graph, Not(HasSubstr("[tk]")));
    // …and a chunk past the end of the film holds none either; with no rendition nothing runs.
    auto none = plan(p, a, {}, &caps, 10, norm::Range{3600, 3660});
    ASSERT_TRUE(none->plan);
    EXPECT_TRUE(none->plan->args.empty());
  }
  {
    // Thumbnails alone of a small source, taller than every SDR rendition of an HDR source.
    auto r = plan(p, analysisOf(640, 360, "24"), {}, &caps, 10);
    ASSERT_TRUE(r->plan);
    EXPECT_TRUE(r->plan->targets.empty());
    EXPECT_THAT(r->plan->graph, HasSubstr("[p]scale=640:360" + kScale + "[n1];[n1]select='eq(mod(n+0\\,240)\\,0)'"));
  }
}

TEST(PlanVideo, HardwareDecodingAndTheDeferredConversion) {
  norm::Capabilities caps = softCaps();
  // SDR in 10 bits: the depth makes a format conversion necessary, and the BT.709 tags keep tone
  // mapping out of it.
  auto p = probeOf(R"({"index":0,"codec_type":"video","codec_name":"hevc","width":1920,"height":1080,)"
                   R"("pix_fmt":"yuv420p10le","bits_per_raw_sample":"10","color_range":"tv","color_space":"bt709",)"
                   R"("color_transfer":"bt709","color_primaries":"bt709","avg_frame_rate":"25/1"})");
  // "deferred" means that the conversion to the working format moves out of the shared first chain
  // into the branches that read from it.
  struct Case {
    const char* what;
    std::string hw, codec, scan, scaler;
    bool deferred;
    bool hasHW;
  };
  std::vector<Case> cases = {
      {"on the chip, progressive", "cuda", "hevc", "progressive", "swscale", true, true},
      {"interlaced: converted before deinterlacing", "cuda", "hevc", "interlaced", "swscale", false, true},
      {"zscale scales after the conversion", "cuda", "hevc", "progressive", "zscale", false, true},
      {"MPEG-2 never decodes on the chip", "cuda", "mpeg2video", "progressive", "swscale", false, false},
      {"on the processor", "", "hevc", "progressive", "swscale", false, false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A copy, because the codec is changed for each case. caps is shared between the cases, so its
    // scaler has to be set every time.
    auto q = p;
    q.streams[0].codecName = k.codec;
    caps.scaler = k.scaler;
    auto a = analysisOf(1920, 1080);
    a.scan = k.scan;
    auto r = plan(q, a, {rung(1080, "h264"), rung(540, "h264")}, &caps, 0, std::nullopt, {}, k.hw);
    ASSERT_TRUE(r->plan);
    const auto& v = *r->plan;
    auto has = [](const norm::Args& a, const std::string& s) { return std::find(a.begin(), a.end(), s) != a.end(); };
    EXPECT_EQ(has(v.args, "-hwaccel"), k.hasHW);
    // soft holds the same run without the decoding options, and is filled only when hardware
    // decoding is in use.
    EXPECT_EQ(v.soft.empty(), !k.hasHW);
    if (k.hasHW) {
      EXPECT_FALSE(has(v.soft, "-hwaccel"));
      auto i = std::find(v.args.begin(), v.args.end(), "-hwaccel");
      EXPECT_EQ(*(i + 1), "cuda");
      EXPECT_EQ(*(i + 2), "-i") << "decoding options stand just before the input";
      // Apart from the decoding options, both runs are the same.
      norm::Args withoutHW = v.args;
      // The position is carried over as an offset, because i belongs to v.args and cannot be used
      // on the copy. Two entries go: the option and its value.
      withoutHW.erase(withoutHW.begin() + (i - v.args.begin()), withoutHW.begin() + (i - v.args.begin()) + 2);
      EXPECT_EQ(withoutHW, v.soft);
    }
    auto first = split(v.graph, ';')[0];
    // The format step stands in the first chain exactly when the conversion is not deferred.
    EXPECT_EQ(first.find("format=yuv420p10le") != std::string::npos, !k.deferred) << first;
    // Both readers of p now need the conversion: the 540 branch after its scaling, the full-size
    // one just before its 8-bit output format.
    if (k.deferred) {
      EXPECT_THAT(v.graph, HasSubstr("[p_0]scale=960:540" + kScale + ",format=yuv420p10le[n1]"));
      EXPECT_THAT(v.graph, HasSubstr("[p_1]format=yuv420p10le,format=yuv420p[v0]"));
    }
  }
}

TEST(PrepFilters, StepsInOrder) {
  ff::Stream s;
  s.colorRange = "tv";
  // The start time matters only for a chunk. For the whole film, setpts moves the first frame to
  // 0.
  s.startTime = "1.400000";
  Analysis a = analysisOf(1920, 1080);
  Analysis crop = a;
  // The crop starts on an even row, so the order of the fields survives it in the telecine case.
  crop.crop = norm::Rect{1920, 800, 0, 140};
  Analysis telecine = crop;
  telecine.scan = "telecine";
  // The rate after decimate, which drops one frame in five: 30000/1001 becomes 24000/1001.
  telecine.fps = "24000/1001";
  Analysis interlaced = a;
  interlaced.scan = "interlaced";
  // One frame per field turns 25 frames a second into 50.
  interlaced.fps = "50";
  ff::Stream full = s;
  full.colorRange = "pc";
  struct Case {
    const char* what;
    Analysis a;
    ff::Stream s;
    std::string format;
    std::optional<norm::Range> span;
    std::vector<std::string> want;
  };
  // For the whole film setpts comes first; for a chunk it comes last, as trim needs the source's
  // own timestamps. Half a frame at 25 fps is 0.02 s, so 60 s becomes 60 + 1.4 - 0.02 = 61.38. In
  // telecine, fieldmatch has to rebuild the frames before decimate can find the repeated one, and
  // bwdif touches only those still marked as interlaced.
  std::vector<Case> cases = {
      {"the plain case", a, s, "", std::nullopt, {"setpts=PTS-STARTPTS", "fps=25"}},
      {"telecine after the crop",
       telecine,
       s,
       "yuv420p",
       std::nullopt,
       {"setpts=PTS-STARTPTS", "crop=1920:800:0:140", "fieldmatch=order=auto:combmatch=full",
        "bwdif=mode=send_frame:deint=interlaced", "decimate", "fps=24000/1001", "format=yuv420p"}},
      {"interlaced: a frame per field", interlaced, s, "", std::nullopt,
       {"setpts=PTS-STARTPTS", "bwdif=mode=send_field:parity=auto:deint=all", "fps=50"}},
      {"a chunk keeps the source's timestamps and trims half a frame early",
       a,
       s,
       "",
       norm::Range{60, 120},
       {"fps=25:start_time=1.400000", "trim=start=61.380000:end=121.380000", "setpts=PTS-STARTPTS"}},
      {"full range becomes limited before the format", a, full, "yuv420p10le", std::nullopt,
       {"setpts=PTS-STARTPTS", "fps=25", "scale=in_range=pc:out_range=tv", "format=yuv420p10le"}},
  };
  // An empty format adds no format step.
  for (auto& k : cases) EXPECT_EQ(norm::prepFilters(k.a, k.s, k.format, k.span), k.want) << k.what;
}

TEST(UntaggedAsSwscale, TagsOnlyWhatIsMissing) {
  ff::Stream none;
  // swscale treats a picture without a matrix tag as BT.601, so the tag says smpte170m. This
  // states what the scaler would assume anyway and leaves the colours as they are.
  EXPECT_EQ(norm::untaggedAsSwscale(none),
            (std::vector<std::string>{"setparams=colorspace=smpte170m:color_primaries=bt709:color_trc=bt709:range=tv"}));
  ff::Stream tagged;
  tagged.colorSpace = "bt709";
  tagged.colorPrimaries = "bt709";
  tagged.colorTransfer = "bt709";
  tagged.colorRange = "tv";
  EXPECT_TRUE(norm::untaggedAsSwscale(tagged).empty());
  ff::Stream some = tagged;
  // "reserved" and "unknown" count as missing. The tags that are present are not repeated, so they
  // cannot be overwritten.
  some.colorPrimaries = "reserved";
  some.colorRange = "unknown";
  EXPECT_EQ(norm::untaggedAsSwscale(some), (std::vector<std::string>{"setparams=color_primaries=bt709:range=tv"}));
  // The plan adds it to SDR sources only.
  auto caps = softCaps();
  // No colour tags at all, and stream index 3, which must show up as [0:3] in the graph.
  auto p = probeOf(R"({"index":3,"codec_type":"video","codec_name":"h264","width":640,"height":360,)"
                   R"("pix_fmt":"yuv420p","avg_frame_rate":"25/1"})");
  auto r = plan(p, analysisOf(640, 360), {rung(360, "h264")}, &caps);
  ASSERT_TRUE(r->plan);
  // The tags are set at the end of the shared chain, so every branch that reads p inherits them.
  EXPECT_EQ(split(r->plan->graph, ';')[0],
            "[0:3]setpts=PTS-STARTPTS,fps=25,format=yuv420p,"
            "setparams=colorspace=smpte170m:color_primaries=bt709:color_trc=bt709:range=tv[p]");
}
