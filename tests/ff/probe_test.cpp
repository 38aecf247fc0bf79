#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "ff/probe.h"
#include "ff/tools.h"
#include "fixtures.h"
#include "platform/process.h"

namespace ff = brindel::ff;
namespace base = brindel::base;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

ff::Probe parse(const std::string& json) {
  auto p = ff::ParseProbe(json);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? *p : ff::Probe{};
}

ff::Stream streamOf(const std::string& json) {
  auto p = parse("{\"streams\":[" + json + "]}");
  return p.Streams.empty() ? ff::Stream{} : p.Streams[0];
}

ff::Probed probeOrDie(const std::string& path) {
  auto r = ff::ProbeFile(base::background(), path);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : ff::Probed{};
}

using LocateGuard = fftest::OwnTools;

}  // namespace

TEST(Numbers, AtofRationalAndClock) {
  EXPECT_EQ(ff::atof(" 2.5 "), 2.5);
  EXPECT_EQ(ff::atof("+3"), 3);
  EXPECT_EQ(ff::atof("N/A"), 0);
  EXPECT_EQ(ff::atof("12abc"), 0);
  EXPECT_EQ(ff::atof(""), 0);
  EXPECT_EQ(ff::atof("1e400"), 0);
  EXPECT_EQ(ff::Rational("24000/1001"), 24000.0 / 1001);
  EXPECT_EQ(ff::Rational("25"), 25);
  EXPECT_EQ(ff::Rational("0/0"), 0);
  EXPECT_EQ(ff::Rational("5/0"), 0);
  EXPECT_EQ(ff::parseClock("01:02:03.5"), 3723.5);
  EXPECT_EQ(ff::parseClock("00:42:10.500000000"), 2530.5);
  EXPECT_EQ(ff::parseClock("42:10.5"), 0);
  EXPECT_EQ(ff::parseClock("1:2:3:4"), 0);
}

TEST(Probe, Durations) {
  // A Matroska stream without duration but with the DURATION tag.
  auto mkv = parse(R"({"format":{"duration":"99"},"streams":[
    {"index":0,"codec_type":"video","tags":{"DURATION":"00:42:10.500000000"}},
    {"index":1,"codec_type":"audio","duration":"2000.25"},
    {"index":2,"codec_type":"subtitle","duration":"9000"}]})");
  EXPECT_EQ(mkv.Streams[0].Seconds(), 2530.5);
  EXPECT_EQ(mkv.Duration(), 2530.5) << "subtitles do not count";
  // No stream duration: the container's.
  auto bare = parse(R"({"format":{"duration":"61.5","start_time":"1.25"},"streams":[
    {"index":0,"codec_type":"video"},{"index":1,"codec_type":"audio","duration":"N/A"}]})");
  EXPECT_EQ(bare.Duration(), 61.5);
  EXPECT_EQ(bare.StartTime(), 1.25);
}

TEST(Probe, PostersAreNeverTheMainVideo) {
  auto p = parse(R"({"streams":[
    {"index":0,"codec_type":"video","codec_name":"mjpeg","duration":"100","disposition":{"attached_pic":1}},
    {"index":1,"codec_type":"video","codec_name":"hevc"},
    {"index":2,"codec_type":"audio","duration":"50"}]})");
  ASSERT_NE(p.MainVideo(), nullptr);
  EXPECT_EQ(p.MainVideo()->Index, 1);
  auto v = p.Of("video");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].CodecName, "hevc");
  EXPECT_EQ(p.Of("audio").size(), 1u);
  EXPECT_EQ(p.Duration(), 100) << "the poster still counts for the duration";
  EXPECT_EQ(parse(R"({"streams":[{"codec_type":"audio"}]})").MainVideo(), nullptr);
}

TEST(Stream, BitsFromRawSampleOrPixelFormat) {
  struct Case {
    std::string pixFmt, raw;
    int want;
  } cases[] = {
      {"yuv420p10le", "", 10}, {"p010le", "", 10},   {"yuv422p12be", "", 12}, {"nv12", "", 8},
      {"yuv420p16le", "", 8},  {"yuv420p", "", 8},   {"yuv420p", "10", 10},   {"yuv420p10le", "0", 10},
      {"yuv420p", "x", 8},     {"gbrp12le", "", 12}, {"", "", 8},
  };
  for (auto& c : cases) {
    ff::Stream s;
    s.PixFmt = c.pixFmt;
    s.BitsPerRawSample = c.raw;
    EXPECT_EQ(s.Bits(), c.want) << c.pixFmt << " / " << c.raw;
  }
}

TEST(Stream, DynamicRange) {
  struct Case {
    std::string transfer, primaries, pixFmt, want;
  } cases[] = {
      {"smpte2084", "bt2020", "yuv420p10le", "pq"}, {"arib-std-b67", "bt2020", "yuv420p10le", "hlg"},
      {"", "bt2020", "yuv420p10le", "pq"},          {"unknown", "bt2020", "yuv420p10le", "pq"},
      {"", "bt2020", "yuv420p", "sdr"},             {"bt709", "bt2020", "yuv420p10le", "sdr"},
      {"", "bt709", "yuv420p10le", "sdr"},          {"unspecified", "", "yuv420p10le", "sdr"},
  };
  for (auto& c : cases) {
    ff::Stream s;
    s.ColorTransfer = c.transfer;
    s.ColorPrimaries = c.primaries;
    s.PixFmt = c.pixFmt;
    EXPECT_EQ(s.Dynamic(), c.want) << c.transfer << "/" << c.primaries << "/" << c.pixFmt;
  }
}

TEST(Stream, PeakNitsAndMasteringDisplay) {
  const std::string mdm =
      R"({"side_data_type":"Mastering display metadata","red_x":"34000/50000","red_y":"16000/50000",
          "green_x":"13250/50000","green_y":"34500/50000","blue_x":"7500/50000","blue_y":"3000/50000",
          "white_point_x":"15635/50000","white_point_y":"16450/50000","min_luminance":"50/10000",
          "max_luminance":"1000/1"})";
  auto cll = [](int v) {
    return R"({"side_data_type":"Content light level metadata","max_content":)" + std::to_string(v) +
           R"(,"max_average":400})";
  };
  EXPECT_EQ(streamOf(R"({"side_data_list":[)" + cll(0) + "," + mdm + "]}").PeakNits(), 1000);
  EXPECT_EQ(streamOf("{}").PeakNits(), 1000);
  EXPECT_EQ(streamOf(R"({"side_data_list":[)" + cll(4000) + "]}").PeakNits(), 4000);
  auto md = mdm;
  md.replace(md.find("1000/1"), 6, "4000/1");
  EXPECT_EQ(streamOf(R"({"side_data_list":[)" + cll(50) + "," + md + "]}").PeakNits(), 4000);

  auto s = streamOf(R"({"side_data_list":[)" + mdm + "," + cll(1000) + "]}");
  auto [display, light] = s.MasteringDisplay();
  EXPECT_EQ(display, "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)");
  EXPECT_EQ(light, "1000,400");
  EXPECT_EQ(streamOf("{}").MasteringDisplay(), std::make_pair(std::string(), std::string()));
  // Numbers given as numbers (not ratios) and a repeated type: the later entry wins.
  auto again = streamOf(R"({"side_data_list":[)" + cll(1000) +
                        R"(,{"side_data_type":"Content light level metadata","max_content":"600","max_average":0.5}]})");
  EXPECT_EQ(again.MasteringDisplay().second, "600,0.5");
}

TEST(Stream, RatesFlagsAndTags) {
  auto s = streamOf(R"({"codec_type":"video","avg_frame_rate":"0/0","sample_aspect_ratio":"0:1",
    "field_order":"tt","disposition":{"default":1,"forced":1,"hearing_impaired":0},
    "tags":{"language":"fre","title":"Commentary"}})");
  EXPECT_EQ(s.FrameRate(), 0);
  EXPECT_EQ(s.SAR(), 1);
  EXPECT_TRUE(s.Interlaced());
  EXPECT_TRUE(s.IsDefault());
  EXPECT_TRUE(s.Forced());
  EXPECT_FALSE(s.HearingImp());
  EXPECT_EQ(s.Lang(), "fre");
  EXPECT_EQ(s.Title(), "Commentary");
  auto t = streamOf(R"({"avg_frame_rate":"30000/1001","sample_aspect_ratio":"4:3","field_order":"progressive"})");
  EXPECT_DOUBLE_EQ(t.FrameRate(), 30000.0 / 1001);
  EXPECT_DOUBLE_EQ(t.SAR(), 4.0 / 3);
  EXPECT_FALSE(t.Interlaced());
  EXPECT_EQ(t.Lang(), "");
}

TEST(ProbeJSON, WritesEveryMemberInOrderAndReadsBack) {
  ff::Probe p;
  p.Format.Filename = "/m/a.mkv";
  p.Format.Tags = {{"title", "A <b>"}};
  ff::Stream v;
  v.Index = 0;
  v.CodecType = "video";
  v.Disposition = {{"default", 1}};
  v.SideDataList.push_back(ff::SideData{{{"side_data_type", std::string("Content light level metadata")},
                                         {"max_content", 1000.0},
                                         {"nested", ff::RawJSON{"[1,2]"}}}});
  ff::Stream a;
  a.Index = 1;
  a.CodecType = "audio";
  a.HDR10Plus = true;
  a.Fix = ff::ColorTags{"smpte2084", "bt2020", "bt2020nc", "tv"};
  p.Streams = {v, a};
  auto json = ff::ProbeJSON(p);
  auto j = base::parseJSON(json);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto& [k, _] : (*j)["streams"][0].items()) keys.push_back(k);
  EXPECT_EQ(base::join(keys, ","),
            "index,codec_type,codec_name,codec_tag_string,profile,width,height,pix_fmt,color_range,color_space,"
            "color_transfer,color_primaries,field_order,r_frame_rate,avg_frame_rate,sample_aspect_ratio,"
            "display_aspect_ratio,channels,channel_layout,sample_rate,start_time,duration,bit_rate,"
            "bits_per_raw_sample,disposition,tags,side_data_list,extradata");
  EXPECT_TRUE((*j)["streams"][0]["tags"].is_null());
  EXPECT_TRUE((*j)["streams"][1]["side_data_list"].is_null());
  EXPECT_EQ((*j)["streams"][1]["hdr10plus"], true);
  EXPECT_EQ((*j)["streams"][1]["brindel_fix"]["matrix"], "bt2020nc");
  EXPECT_TRUE((*j)["chapters"].is_null());
  EXPECT_THAT(json, HasSubstr(R"("max_content":1000,)"));
  EXPECT_THAT(json, HasSubstr(R"("A \u003cb\u003e")"));
  std::vector<std::string> formatKeys;
  for (auto& [k, _] : (*j)["format"].items()) formatKeys.push_back(k);
  EXPECT_EQ(base::join(formatKeys, ","), "filename,format_name,duration,start_time,size,bit_rate,tags");

  auto back = ff::ParseProbe(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(ParseProbe, BadStoredJSONIsAnError) {
  for (std::string bad : {"", "{", "[1,2]", R"({"streams":[{"index":"zero"}]})", R"({"streams":{"a":1}})",
                          R"({"streams":[{"tags":{"language":3}}]})", R"({"chapters":[{"id":1.5}]})",
                          R"({"streams":[{"side_data_list":[7]}]})"}) {
    auto p = ff::ParseProbe(bad);
    EXPECT_FALSE(p) << bad;
  }
  // Members it does not know, nulls and ffprobe's extra keys are fine.
  auto ok = ff::ParseProbe(R"({"programs":[],"streams":[{"index":3,"id":"0x1","codec_name":null,"nb_frames":"25"}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Streams[0].Index, 3);
}

TEST(ProbeFile, GeneratedSDRFile) {
  auto& m = fftest::media();
  auto r = probeOrDie(m.sdr);
  auto& p = r.probe;
  EXPECT_NEAR(p.Duration(), 3.0, 0.05);
  ASSERT_EQ(p.Streams.size(), 4u);
  const ff::Stream* v = p.MainVideo();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->CodecName, "h264");
  EXPECT_EQ(v->Bits(), 8);
  EXPECT_EQ(v->Dynamic(), "sdr");
  EXPECT_EQ(v->FrameRate(), 25);
  EXPECT_EQ(v->SAR(), 1);
  EXPECT_NEAR(v->Seconds(), 3.0, 0.05) << "Matroska gives it as the DURATION tag";
  auto audio = p.Of("audio");
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].Lang(), "eng");
  EXPECT_EQ(audio[0].Channels, 2);
  EXPECT_EQ(audio[1].Lang(), "fre");
  EXPECT_EQ(audio[1].Channels, 6);
  EXPECT_EQ(audio[1].ChannelLayout, "5.1");
  EXPECT_EQ(audio[1].Title(), "Surround");
  auto subs = p.Of("subtitle");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].Lang(), "ger");
  EXPECT_TRUE(subs[0].Forced());
  ASSERT_EQ(p.Chapters.size(), 2u);
  EXPECT_EQ(p.Chapters[0].Tags.at("title"), "Opening");
  EXPECT_NEAR(ff::atof(p.Chapters[1].StartTime), 1.5, 1e-6);
  // The first frame was read (no HDR metadata), so the text is ours, not ffprobe's.
  EXPECT_THAT(r.json, HasSubstr(R"("extradata":"")"));
  auto again = ff::ParseProbe(r.json);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, p);
}

TEST(ProbeFile, GeneratedHDRFiles) {
  auto& m = fftest::media();
  struct Case {
    std::string path, dynamic;
    double peak;
    std::string display, light;
  } cases[] = {
      {m.pq, "pq", 4000, "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)", "4000,400"},
      {m.hlg, "hlg", 1000, "", ""},
      {m.untagged, "pq", 1000, "", ""},
  };
  for (auto& c : cases) {
    auto r = probeOrDie(c.path);
    const ff::Stream* v = r.probe.MainVideo();
    ASSERT_NE(v, nullptr) << c.path;
    EXPECT_EQ(v->CodecName, "hevc");
    EXPECT_EQ(v->Bits(), 10);
    EXPECT_EQ(v->Dynamic(), c.dynamic) << c.path;
    EXPECT_EQ(v->PeakNits(), c.peak) << c.path;
    auto [display, light] = v->MasteringDisplay();
    EXPECT_EQ(display, c.display);
    EXPECT_EQ(light, c.light);
    EXPECT_NEAR(r.probe.Duration(), 2.0, 0.05);
  }
  auto hlg = probeOrDie(m.hlg);
  EXPECT_EQ(hlg.probe.MainVideo()->Lang(), "und");
  auto untagged = probeOrDie(m.untagged);
  EXPECT_TRUE(untagged.probe.MainVideo()->untaggedPQ());
}

TEST(ProbeFile, BadInputGivesAClearError) {
  auto& m = fftest::media();
  struct Case {
    std::string path, reason;
  } cases[] = {
      {m.notMedia, "Invalid data found when processing input"},
      {m.truncated, "moov atom not found"},
      {"/nonexistent/gone.mkv", "No such file or directory"},
  };
  for (auto& c : cases) {
    auto r = ff::ProbeFile(base::background(), c.path);
    ASSERT_FALSE(r) << c.path;
    auto name = c.path.substr(c.path.rfind('/') + 1);
    EXPECT_THAT(r.error().message(), StartsWith("ffprobe " + name + ": exit status 1: "));
    EXPECT_THAT(r.error().message(), HasSubstr(c.reason));
  }
}

TEST(ProbeFile, ThousandsOfStreams) {
  auto r = probeOrDie(fftest::media().many);
  EXPECT_EQ(r.probe.Of("audio").size(), 999u);
  EXPECT_EQ(r.probe.MainVideo(), nullptr);
}

TEST(ProbeFile, FakeProbes) {
  LocateGuard g;
  fftest::TempDir d;
  fftest::fakeTool(d.path, "ffmpeg", "exit 1");
  struct Case {
    std::string body, want;
  } cases[] = {
      {"printf '{\"streams\": ['", "ffprobe a.mkv: "},
      {"printf '{\"streams\": [{\"index\": \"zero\"}]}'", "ffprobe a.mkv: probe: streams[0].index: want an integer"},
      {"echo oops >&2; kill -ABRT $$", "ffprobe a.mkv: signal: aborted: oops"},
  };
  auto file = d.file("a.mkv");
  fftest::writeFile(file, "x");
  for (auto& c : cases) {
    fftest::fakeTool(d.path, "ffprobe", c.body);
    ASSERT_TRUE(g.tools->locate(d.path));
    auto r = ff::ProbeFile(g.ctx, file);
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().message(), StartsWith(c.want));
  }
}

TEST(ProbeFile, AHangingProbeIsKilledAtItsLimit) {
  LocateGuard g;
  fftest::TempDir d;
  fftest::fakeTool(d.path, "ffmpeg", "exit 1");
  fftest::fakeTool(d.path, "ffprobe", "echo $$ > " + d.file("pid") + "; exec sleep 60");
  ASSERT_TRUE(g.tools->locate(d.path));
  auto [ctx, cancel] = base::withTimeout(g.ctx, std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  auto r = ff::ProbeFile(ctx, d.file("x.mkv"));
  // Killed, not waited out: far below the probe's 60 s however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::Deadline);
  EXPECT_THAT(r.error().message(), StartsWith("ffprobe x.mkv: context deadline exceeded"));
  // On a loaded machine the limit can come before the stand-in wrote its id.
  const pid_t pid = std::atoi(fftest::readText(d.file("pid")).c_str());
  if (pid > 0) EXPECT_FALSE(fftest::running(pid));
  EXPECT_TRUE(brindel::platform::liveChildren().empty());
}

TEST(FillFromFrame, CompletesTagsAndHDRSideDataFromTheFirstFrame) {
  LocateGuard g;
  fftest::TempDir d;
  fftest::fakeTool(d.path, "ffmpeg", "exit 1");
  fftest::writeFile(d.file("frames.json"), R"J({"frames":[{"color_range":"tv","color_space":"bt2020nc",
    "color_primaries":"bt2020","color_transfer":"smpte2084","side_data_list":[
    {"side_data_type":"Mastering display metadata","max_luminance":"10000000/10000","min_luminance":"1/10000"},
    {"side_data_type":"Content light level metadata","max_content":4000,"max_average":400},
    {"side_data_type":"HDR Dynamic Metadata SMPTE2094-40 (HDR10+)","application_version":1},
    {"side_data_type":"H.26[45] User Data Unregistered SEI message"}]},{"color_range":"pc"}]})J");
  fftest::fakeTool(d.path, "ffprobe", "echo \"$@\" > " + d.file("args") + "; cat " + d.file("frames.json"));
  ASSERT_TRUE(g.tools->locate(d.path));
  auto p = parse(R"({"streams":[{"index":0,"codec_type":"audio","color_range":"pc"},
    {"index":1,"codec_type":"video","color_range":"pc","color_transfer":"unknown","color_primaries":"bt709",
     "side_data_list":[{"side_data_type":"Content light level metadata","max_content":1000,"max_average":100}]}]})");
  ASSERT_TRUE(ff::fillFromFrame(g.ctx, "/m/a.mkv", 1, p));
  EXPECT_EQ(fftest::readText(d.file("args")),
            "-protocol_whitelist file,pipe -v error -select_streams 1 -read_intervals %+#1 -show_frames -show_entries "
            "frame=color_transfer,color_primaries,color_space,color_range:frame_side_data -of json /m/a.mkv\n");
  auto& v = p.Streams[1];
  EXPECT_EQ(v.ColorTransfer, "smpte2084") << "unknown takes the frame's";
  EXPECT_EQ(v.ColorPrimaries, "bt709") << "a known tag stays";
  EXPECT_EQ(v.ColorSpace, "bt2020nc");
  EXPECT_EQ(v.ColorRange, "tv") << "the range always follows the frame";
  ASSERT_EQ(v.SideDataList.size(), 2u);
  EXPECT_EQ(v.SideDataList[0].type(), "Content light level metadata");
  EXPECT_EQ(v.PeakNits(), 1000) << "the stream's own light level is kept";
  EXPECT_EQ(v.SideDataList[1].type(), "Mastering display metadata");
  EXPECT_TRUE(v.HDR10Plus);
  EXPECT_EQ(p.Streams[0].ColorRange, "pc") << "other streams are left alone";

  fftest::writeFile(d.file("frames.json"), R"({"frames":[]})");
  EXPECT_FALSE(ff::fillFromFrame(g.ctx, "/m/a.mkv", 1, p));
  fftest::writeFile(d.file("frames.json"), "not json");
  EXPECT_FALSE(ff::fillFromFrame(g.ctx, "/m/a.mkv", 1, p));
}
