/*
 * Checks how ffprobe's JSON becomes typed records, what those records answer, and how they are
 * written back. Literal texts and hand-filled streams cover the parsing and the rules for depth,
 * dynamic range, peak and duration; the ProbeFile tests run a real ffprobe over generated media,
 * or a shell script put in its place. A test that swaps the programs holds a guard, writes its
 * scripts, calls locate and only then probes with the guard's ctx. The closing tests read one text
 * in two ways and compare the results, so that the quick readings cannot drift from the full one.
 */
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

// A failed parse is recorded but does not stop the test, because ASSERT cannot be used in a
// function that returns a value. The caller then goes on with an empty Probe, so a test that
// indexes streams directly relies on its text being well formed.
ff::Probe parse(const std::string& json) {
  auto p = ff::parseProbe(json);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? *p : ff::Probe{};
}

// Wraps one stream object in the smallest probe text that holds it. The empty check keeps a failed
// parse from indexing an empty vector; the test then sees a default Stream and fails on its own
// comparisons.
ff::Stream streamOf(const std::string& json) {
  auto p = parse("{\"streams\":[" + json + "]}");
  return p.streams.empty() ? ff::Stream{} : p.streams[0];
}

// Despite the name, a failure does not end the test: it is recorded and an empty result comes
// back. Callers therefore still check mainVideo for null before using it.
ff::Probed probeOrDie(const std::string& path) {
  auto r = ff::probeFile(base::background(), path);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : ff::Probed{};
}

using LocateGuard = fftest::OwnTools;

}  // namespace

TEST(Numbers, AtofRationalAndClock) {
  EXPECT_EQ(ff::atof(" 2.5 "), 2.5);
  EXPECT_EQ(ff::atof("+3"), 3);
  EXPECT_EQ(ff::atof("N/A"), 0);
  // The whole text has to be a number: trailing letters give 0, not the leading 12.
  EXPECT_EQ(ff::atof("12abc"), 0);
  EXPECT_EQ(ff::atof(""), 0);
  // A value too large for a double gives 0, not infinity, so sums and comparisons made with it
  // stay finite.
  EXPECT_EQ(ff::atof("1e400"), 0);
  // An exact comparison works here because both sides are the same single division of two doubles.
  EXPECT_EQ(ff::rational("24000/1001"), 24000.0 / 1001);
  // A missing denominator counts as 1. A zero denominator, as in the next two checks, gives 0
  // where plain division would give NaN or infinity.
  EXPECT_EQ(ff::rational("25"), 25);
  EXPECT_EQ(ff::rational("0/0"), 0);
  EXPECT_EQ(ff::rational("5/0"), 0);
  // 1 × 3600 + 2 × 60 + 3.5 = 3723.5.
  EXPECT_EQ(ff::parseClock("01:02:03.5"), 3723.5);
  EXPECT_EQ(ff::parseClock("00:42:10.500000000"), 2530.5);
  // Exactly three fields are wanted: two are not taken as minutes and seconds, and four are
  // refused as well. Both give 0, the same answer as for an unknown time.
  EXPECT_EQ(ff::parseClock("42:10.5"), 0);
  EXPECT_EQ(ff::parseClock("1:2:3:4"), 0);
}

TEST(Probe, Durations) {
  // A Matroska stream without duration but with the DURATION tag.
  auto mkv = parse(R"({"format":{"duration":"99"},"streams":[
    {"index":0,"codec_type":"video","tags":{"DURATION":"00:42:10.500000000"}},
    {"index":1,"codec_type":"audio","duration":"2000.25"},
    {"index":2,"codec_type":"subtitle","duration":"9000"}]})");
  // The tag stands in for the missing duration member: 42 × 60 + 10.5 = 2530.5.
  EXPECT_EQ(mkv.streams[0].seconds(), 2530.5);
  // The longest of the video and audio streams wins: 2530.5 against 2000.25. The container's 99 is
  // not used while a stream knows its own length.
  EXPECT_EQ(mkv.duration(), 2530.5) << "subtitles do not count";
  // No stream duration: the container's.
  auto bare = parse(R"({"format":{"duration":"61.5","start_time":"1.25"},"streams":[
    {"index":0,"codec_type":"video"},{"index":1,"codec_type":"audio","duration":"N/A"}]})");
  // "N/A" reads as 0, so neither stream gives a length and the container's 61.5 is the fallback.
  EXPECT_EQ(bare.duration(), 61.5);
  EXPECT_EQ(bare.startTime(), 1.25);
}

// An attached picture is a video stream to ffprobe. It has to be left out when a stream is chosen
// or listed, but not when the duration is worked out.
TEST(Probe, PostersAreNeverTheMainVideo) {
  auto p = parse(R"({"streams":[
    {"index":0,"codec_type":"video","codec_name":"mjpeg","duration":"100","disposition":{"attached_pic":1}},
    {"index":1,"codec_type":"video","codec_name":"hevc"},
    {"index":2,"codec_type":"audio","duration":"50"}]})");
  ASSERT_NE(p.mainVideo(), nullptr);
  // The poster comes first in the list, so taking the first video stream without looking at its
  // disposition would give index 0.
  EXPECT_EQ(p.mainVideo()->index, 1);
  auto v = p.of("video");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].codecName, "hevc");
  EXPECT_EQ(p.of("audio").size(), 1u);
  // The poster's 100 beats the audio's 50; the real video has no duration of its own here.
  EXPECT_EQ(p.duration(), 100) << "the poster still counts for the duration";
  // Without a video stream the answer is a null pointer, which callers must test for before using
  // it.
  EXPECT_EQ(parse(R"({"streams":[{"codec_type":"audio"}]})").mainVideo(), nullptr);
}

// A positive bits_per_raw_sample wins over the pixel format, so "yuv420p" with "10" is 10 bits.
// Text that is zero or not a number falls back to the format's name. There, 10 or 12 counts when
// followed by le or be; this is why nv12 stays at 8 although its name ends in 12. Names with
// neither, yuv420p16le among them, give 8.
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
    s.pixFmt = c.pixFmt;
    s.bitsPerRawSample = c.raw;
    EXPECT_EQ(s.bits(), c.want) << c.pixFmt << " / " << c.raw;
  }
}

// A known transfer decides alone: bt709 stays sdr even with bt2020 primaries and 10 bits. When the
// transfer is empty or "unknown", pq is assumed if the primaries are bt2020 and the format has 10
// bits. The rows that take away one of those two conditions fall back to sdr.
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
    s.colorTransfer = c.transfer;
    s.colorPrimaries = c.primaries;
    s.pixFmt = c.pixFmt;
    EXPECT_EQ(s.dynamic(), c.want) << c.transfer << "/" << c.primaries << "/" << c.pixFmt;
  }
}

TEST(Stream, PeakNitsAndMasteringDisplay) {
  // Shared by several checks below, with the values as ratios in text. Red is listed first on
  // purpose: the expected string starts with green, so the order must come from the code and not
  // from the input.
  const std::string mdm =
      R"({"side_data_type":"Mastering display metadata","red_x":"34000/50000","red_y":"16000/50000",
          "green_x":"13250/50000","green_y":"34500/50000","blue_x":"7500/50000","blue_y":"3000/50000",
          "white_point_x":"15635/50000","white_point_y":"16450/50000","min_luminance":"50/10000",
          "max_luminance":"1000/1"})";
  // Builds a light level entry with the given max_content; max_average stays at 400.
  auto cll = [](int v) {
    return R"({"side_data_type":"Content light level metadata","max_content":)" + std::to_string(v) +
           R"(,"max_average":400})";
  };
  // A max_content of 0 counts as not given. The mastering peak and the default are both 1000 here,
  // so it takes the later check with 4000 to tell the two sources apart.
  EXPECT_EQ(streamOf(R"({"side_data_list":[)" + cll(0) + "," + mdm + "]}").peakNits(), 1000);
  EXPECT_EQ(streamOf("{}").peakNits(), 1000);
  EXPECT_EQ(streamOf(R"({"side_data_list":[)" + cll(4000) + "]}").peakNits(), 4000);
  auto md = mdm;
  // Works on a copy because mdm is used again below. The 6 is the length of "1000/1", which occurs
  // only in max_luminance.
  md.replace(md.find("1000/1"), 6, "4000/1");
  // A light level of 50 does not pull the peak down: the mastering display's 4000 is the answer.
  EXPECT_EQ(streamOf(R"({"side_data_list":[)" + cll(50) + "," + md + "]}").peakNits(), 4000);

  auto s = streamOf(R"({"side_data_list":[)" + mdm + "," + cll(1000) + "]}");
  auto [display, light] = s.masteringDisplay();
  // Chromaticities are written in units of 1/50000 and luminances in units of 1/10000, maximum
  // first. So 13250/50000 becomes 13250, 1000/1 becomes 10000000 and 50/10000 becomes 50.
  EXPECT_EQ(display, "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)");
  EXPECT_EQ(light, "1000,400");
  // Without side data both parts are empty strings, which a caller can tell from real values.
  EXPECT_EQ(streamOf("{}").masteringDisplay(), std::make_pair(std::string(), std::string()));
  // Numbers given as numbers (not ratios) and a repeated type: the later entry wins.
  auto again = streamOf(R"({"side_data_list":[)" + cll(1000) +
                        R"(,{"side_data_type":"Content light level metadata","max_content":"600","max_average":0.5}]})");
  // The text "600" and the bare number 0.5 both come out as plain numbers, with no quotes and no
  // padding zeros.
  EXPECT_EQ(again.masteringDisplay().second, "600,0.5");
}

TEST(Stream, RatesFlagsAndTags) {
  auto s = streamOf(R"({"codec_type":"video","avg_frame_rate":"0/0","sample_aspect_ratio":"0:1",
    "field_order":"tt","disposition":{"default":1,"forced":1,"hearing_impaired":0},
    "tags":{"language":"fre","title":"Commentary"}})");
  // "0/0" is how ffprobe writes an unknown rate; it becomes 0, so a caller must check it before
  // dividing by it.
  EXPECT_EQ(s.frameRate(), 0);
  // An unknown ratio of 0:1 reads as square pixels. A 0 here would collapse a width multiplied by
  // it.
  EXPECT_EQ(s.sar(), 1);
  EXPECT_TRUE(s.interlaced());
  EXPECT_TRUE(s.isDefault());
  EXPECT_TRUE(s.forced());
  EXPECT_FALSE(s.hearingImp());
  EXPECT_EQ(s.lang(), "fre");
  EXPECT_EQ(s.title(), "Commentary");
  auto t = streamOf(R"({"avg_frame_rate":"30000/1001","sample_aspect_ratio":"4:3","field_order":"progressive"})");
  EXPECT_DOUBLE_EQ(t.frameRate(), 30000.0 / 1001);
  EXPECT_DOUBLE_EQ(t.sar(), 4.0 / 3);
  EXPECT_FALSE(t.interlaced());
  // A missing tag gives an empty string, not an error, so lang can be asked of a stream without
  // tags.
  EXPECT_EQ(t.lang(), "");
}

// Fixes the written form member by member and then checks that reading it back loses nothing. The
// first stream leaves most members unset to show that they are written all the same.
TEST(ProbeJSON, WritesEveryMemberInOrderAndReadsBack) {
  ff::Probe p;
  p.format.filename = "/m/a.mkv";
  p.format.tags = {{"title", "A <b>"}};
  ff::Stream v;
  v.index = 0;
  v.codecType = "video";
  v.disposition = {{"default", 1}};
  // One entry with each kind of value: text, a number, and JSON kept as raw text, which has to go
  // out unquoted.
  v.sideDataList.push_back(ff::SideData{{{"side_data_type", std::string("Content light level metadata")},
                                         {"max_content", 1000.0},
                                         {"nested", ff::RawJSON{"[1,2]"}}}});
  ff::Stream a;
  a.index = 1;
  a.codecType = "audio";
  a.hdr10Plus = true;
  a.fix = ff::ColorTags{"smpte2084", "bt2020", "bt2020nc", "tv"};
  p.streams = {v, a};
  auto json = ff::probeJSON(p);
  auto j = base::parseJSON(json);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  // The comparison below depends on the parsed object keeping its keys in the order they were
  // written; an object that sorts its keys would fail it.
  for (auto& [k, _] : (*j)["streams"][0].items()) keys.push_back(k);
  // The unset members from codec_name to extradata are present, while hdr10plus and brindel_fix
  // are missing because this stream does not set them. The second stream does, and shows both.
  EXPECT_EQ(base::join(keys, ","),
            "index,codec_type,codec_name,codec_tag_string,profile,width,height,pix_fmt,color_range,color_space,"
            "color_transfer,color_primaries,field_order,r_frame_rate,avg_frame_rate,sample_aspect_ratio,"
            "display_aspect_ratio,channels,channel_layout,sample_rate,start_time,duration,bit_rate,"
            "bits_per_raw_sample,disposition,tags,side_data_list,extradata");
  // Empty maps and lists are written as null, not as {} or []. The reader has to turn null back
  // into an empty one for the final comparison to hold.
  EXPECT_TRUE((*j)["streams"][0]["tags"].is_null());
  EXPECT_TRUE((*j)["streams"][1]["side_data_list"].is_null());
  EXPECT_EQ((*j)["streams"][1]["hdr10plus"], true);
  EXPECT_EQ((*j)["streams"][1]["brindel_fix"]["matrix"], "bt2020nc");
  EXPECT_TRUE((*j)["chapters"].is_null());
  // A double with a whole value is written without a fraction; the comma in the pattern rules out
  // "1000.0".
  EXPECT_THAT(json, HasSubstr(R"("max_content":1000,)"));
  EXPECT_THAT(json, HasSubstr(R"("A \u003cb\u003e")"));
  std::vector<std::string> formatKeys;
  for (auto& [k, _] : (*j)["format"].items()) formatKeys.push_back(k);
  EXPECT_EQ(base::join(formatKeys, ","), "filename,format_name,duration,start_time,size,bit_rate,tags");

  auto back = ff::parseProbe(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(ParseProbe, BadStoredJSONIsAnError) {
  // The first three are empty, cut short, and an array where an object is wanted. The others are
  // valid JSON with one member of the wrong type, and that one member is enough to refuse the
  // whole text.
  for (std::string bad : {"", "{", "[1,2]", R"({"streams":[{"index":"zero"}]})", R"({"streams":{"a":1}})",
                          R"({"streams":[{"tags":{"language":3}}]})", R"({"chapters":[{"id":1.5}]})",
                          R"({"streams":[{"side_data_list":[7]}]})"}) {
    auto p = ff::parseProbe(bad);
    EXPECT_FALSE(p) << bad;
  }
  // Members it does not know, nulls and ffprobe's extra keys are fine.
  auto ok = ff::parseProbe(R"({"programs":[],"streams":[{"index":3,"id":"0x1","codec_name":null,"nb_frames":"25"}]})");
  ASSERT_TRUE(ok);
  // Reading codec_name as null must not cost the stream its other members.
  EXPECT_EQ(ok->streams[0].index, 3);
}

TEST(ProbeFile, GeneratedSDRFile) {
  auto& m = fftest::media();
  auto r = probeOrDie(m.sdr);
  auto& p = r.probe;
  EXPECT_NEAR(p.duration(), 3.0, 0.05);
  // One video, two audio and one subtitle stream. Stopping here on a mismatch keeps the later
  // checks from indexing streams that are not there.
  ASSERT_EQ(p.streams.size(), 4u);
  const ff::Stream* v = p.mainVideo();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->codecName, "h264");
  EXPECT_EQ(v->bits(), 8);
  EXPECT_EQ(v->dynamic(), "sdr");
  EXPECT_EQ(v->frameRate(), 25);
  EXPECT_EQ(v->sar(), 1);
  EXPECT_NEAR(v->seconds(), 3.0, 0.05) << "Matroska gives it as the DURATION tag";
  auto audio = p.of("audio");
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].lang(), "eng");
  EXPECT_EQ(audio[0].channels, 2);
  EXPECT_EQ(audio[1].lang(), "fre");
  EXPECT_EQ(audio[1].channels, 6);
  EXPECT_EQ(audio[1].channelLayout, "5.1");
  EXPECT_EQ(audio[1].title(), "Surround");
  auto subs = p.of("subtitle");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].lang(), "ger");
  EXPECT_TRUE(subs[0].forced());
  ASSERT_EQ(p.chapters.size(), 2u);
  EXPECT_EQ(p.chapters[0].tags.at("title"), "Opening");
  // Chapter times are kept as text, so they go through atof before they can be compared.
  EXPECT_NEAR(ff::atof(p.chapters[1].startTime), 1.5, 1e-6);
  // The first frame was read (no HDR metadata), so the text is ours, not ffprobe's.
  EXPECT_THAT(r.json, HasSubstr(R"("extradata":"")"));
  // The json member must stand for the probe member completely: read again, it has to give an
  // equal record.
  auto again = ff::parseProbe(r.json);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, p);
}

// The pq row has a max_content of 4000 and a mastering peak of 10000000 / 10000 = 1000, so its
// expected 4000 shows the light level winning. The other two carry no such metadata and fall back
// to 1000.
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
    const ff::Stream* v = r.probe.mainVideo();
    // Ends the whole test, not just this row, since v is dereferenced right below.
    ASSERT_NE(v, nullptr) << c.path;
    EXPECT_EQ(v->codecName, "hevc");
    EXPECT_EQ(v->bits(), 10);
    EXPECT_EQ(v->dynamic(), c.dynamic) << c.path;
    EXPECT_EQ(v->peakNits(), c.peak) << c.path;
    auto [display, light] = v->masteringDisplay();
    EXPECT_EQ(display, c.display);
    EXPECT_EQ(light, c.light);
    EXPECT_NEAR(r.probe.duration(), 2.0, 0.05);
  }
  auto hlg = probeOrDie(m.hlg);
  EXPECT_EQ(hlg.probe.mainVideo()->lang(), "und");
  auto untagged = probeOrDie(m.untagged);
  // This file's pq answer rests on its primaries and bit depth, not on a transfer tag, and
  // untaggedPQ reports that.
  EXPECT_TRUE(untagged.probe.mainVideo()->untaggedPQ());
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
    auto r = ff::probeFile(base::background(), c.path);
    ASSERT_FALSE(r) << c.path;
    // The message names the file without its folder, so the expected start is built from what
    // follows the last slash.
    auto name = c.path.substr(c.path.rfind('/') + 1);
    // Only the start is fixed, because ffprobe may put text of its own between the status and the
    // reason.
    EXPECT_THAT(r.error().message(), StartsWith("ffprobe " + name + ": exit status 1: "));
    EXPECT_THAT(r.error().message(), HasSubstr(c.reason));
  }
}

// The output is much longer than for an ordinary film. If any of it were lost the JSON would not
// parse, and probeOrDie would record that and return no streams.
TEST(ProbeFile, ThousandsOfStreams) {
  auto r = probeOrDie(fftest::media().many);
  EXPECT_EQ(r.probe.of("audio").size(), 999u);
  EXPECT_EQ(r.probe.mainVideo(), nullptr);
}

TEST(ProbeFile, FakeProbes) {
  LocateGuard g;
  fftest::TempDir d;
  // Never run here, but locate accepts a folder only if it holds both programs.
  fftest::fakeTool(d.path, "ffmpeg", "exit 1");
  // Three ways to fail: output cut short with exit status 0, valid JSON with a wrong type, whose
  // message gives the path to the member, and death by a signal, whose message ends with what was
  // written to standard error.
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
    // Looks the programs up again after the script was rewritten, so that this row runs its own
    // ffprobe.
    ASSERT_TRUE(g.tools->locate(d.path));
    auto r = ff::probeFile(g.ctx, file);
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().message(), StartsWith(c.want));
  }
}

TEST(ProbeFile, AHangingProbeIsKilledAtItsLimit) {
  LocateGuard g;
  fftest::TempDir d;
  fftest::fakeTool(d.path, "ffmpeg", "exit 1");
  // exec replaces the shell by sleep under the same process id, so the id in the file is that of
  // the process which has to be killed.
  fftest::fakeTool(d.path, "ffprobe", "echo $$ > " + d.file("pid") + "; exec sleep 60");
  ASSERT_TRUE(g.tools->locate(d.path));
  // The limit of 500 ms is far below the 60 s of the sleep, so an early return can only come from
  // the deadline.
  auto [ctx, cancel] = base::withTimeout(g.ctx, std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  auto r = ff::probeFile(ctx, d.file("x.mkv"));
  // Killed, not waited out: far below the probe's 60 s however loaded the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::Deadline);
  EXPECT_THAT(r.error().message(), StartsWith("ffprobe x.mkv: context deadline exceeded"));
  // On a loaded machine the limit can come before the stand-in wrote its id.
  const pid_t pid = std::atoi(fftest::readText(d.file("pid")).c_str());
  if (pid > 0) { EXPECT_FALSE(fftest::running(pid)); }
  // Checks that the child was also collected, not just killed; a leftover entry would show up in
  // later tests that look at this list.
  EXPECT_TRUE(brindel::platform::liveChildren().empty());
}

TEST(FillFromFrame, CompletesTagsAndHDRSideDataFromTheFirstFrame) {
  LocateGuard g;
  fftest::TempDir d;
  fftest::fakeTool(d.path, "ffmpeg", "exit 1");
  // The second frame has the range "pc" so that reading past the first frame would show in the
  // colorRange check. Two of the four side data entries are there to be turned into something
  // other than a list entry: one sets a flag, the other is dropped.
  fftest::writeFile(d.file("frames.json"), R"J({"frames":[{"color_range":"tv","color_space":"bt2020nc",
    "color_primaries":"bt2020","color_transfer":"smpte2084","side_data_list":[
    {"side_data_type":"Mastering display metadata","max_luminance":"10000000/10000","min_luminance":"1/10000"},
    {"side_data_type":"Content light level metadata","max_content":4000,"max_average":400},
    {"side_data_type":"HDR Dynamic Metadata SMPTE2094-40 (HDR10+)","application_version":1},
    {"side_data_type":"H.26[45] User Data Unregistered SEI message"}]},{"color_range":"pc"}]})J");
  // The script records its arguments and then prints frames.json as it is at that moment, so the
  // later cases only need to rewrite that file.
  fftest::fakeTool(d.path, "ffprobe", "echo \"$@\" > " + d.file("args") + "; cat " + d.file("frames.json"));
  ASSERT_TRUE(g.tools->locate(d.path));
  // The stream to fill mixes an unknown tag, a known tag, a missing one and a light level of its
  // own, one for each merging rule. The audio stream shows that its neighbours are not touched.
  auto p = parse(R"({"streams":[{"index":0,"codec_type":"audio","color_range":"pc"},
    {"index":1,"codec_type":"video","color_range":"pc","color_transfer":"unknown","color_primaries":"bt709",
     "side_data_list":[{"side_data_type":"Content light level metadata","max_content":1000,"max_average":100}]}]})");
  ASSERT_TRUE(ff::fillFromFrame(g.ctx, "/m/a.mkv", 1, p));
  // echo joins the arguments with single spaces and ends the line, hence the final newline. The
  // interval %+#1 stops ffprobe after one packet, so a long film is not read through.
  EXPECT_EQ(fftest::readText(d.file("args")),
            "-protocol_whitelist file,pipe -v error -select_streams 1 -read_intervals %+#1 -show_frames -show_entries "
            "frame=color_transfer,color_primaries,color_space,color_range:frame_side_data -of json /m/a.mkv\n");
  auto& v = p.streams[1];
  EXPECT_EQ(v.colorTransfer, "smpte2084") << "unknown takes the frame's";
  EXPECT_EQ(v.colorPrimaries, "bt709") << "a known tag stays";
  EXPECT_EQ(v.colorSpace, "bt2020nc");
  EXPECT_EQ(v.colorRange, "tv") << "the range always follows the frame";
  // The stream's own light level plus the frame's mastering entry make two. The frame's light
  // level is not added because that type is already present.
  ASSERT_EQ(v.sideDataList.size(), 2u);
  EXPECT_EQ(v.sideDataList[0].type(), "Content light level metadata");
  // The frame's 4000 would show here if it had replaced or followed the stream's entry.
  EXPECT_EQ(v.peakNits(), 1000) << "the stream's own light level is kept";
  EXPECT_EQ(v.sideDataList[1].type(), "Mastering display metadata");
  EXPECT_TRUE(v.hdr10Plus);
  EXPECT_EQ(p.streams[0].colorRange, "pc") << "other streams are left alone";

  fftest::writeFile(d.file("frames.json"), R"({"frames":[]})");
  // A frame list without frames is an error, as is output that is not JSON; neither is taken for a
  // frame with nothing to add.
  EXPECT_FALSE(ff::fillFromFrame(g.ctx, "/m/a.mkv", 1, p));
  fftest::writeFile(d.file("frames.json"), "not json");
  EXPECT_FALSE(ff::fillFromFrame(g.ctx, "/m/a.mkv", 1, p));
}

// The one-pass reading must give what the tree reading gives, or give up to it. A byte order
// mark in front makes parseProbe read through the tree (the one-pass scan refuses it), so each
// text is read both ways.
TEST(ParseProbe, OnePassAndTreeReadingsAgree) {
  const std::string disp = R"("disposition":{"default":1,"forced":0,"attached_pic":0})";
  // The first text is parsed again by position at the end of the test, so new texts belong after
  // it.
  const std::vector<std::string> texts = {
      // ffprobe's own shape, with members the records do not keep.
      R"({"programs":[],"streams":[{"index":0,"codec_name":"hevc","codec_long_name":"H.265","codec_type":"video","width":3840,"height":1600,"color_transfer":"smpte2084",)" +
          disp +
          R"(,"tags":{"BPS":"18000000","title":"Caf\u00e9 \u003cHDR\u003e"},"side_data_list":[{"side_data_type":"DOVI configuration record","dv_profile":8,"rpu_present_flag":1,"f":0.5,"b":true,"z":null}]},)"
          R"({"index":1,"codec_type":"audio","codec_name":"truehd","channels":8,"tags":{"language":"eng","title":"Atmos"}}],)"
          R"("format":{"filename":"/f/a.mkv","duration":"7260.000000","bit_rate":"17630000","tags":{"encoder":"libebml"},"probe_score":100},)"
          R"("chapters":[{"id":1,"time_base":"1/1000","start_time":"0.000000","end_time":"60.0","tags":{"title":"One"}}]})",
      // What probeJSON writes, nulls for empty lists and maps, the server's own members.
      R"({"format":{"filename":"","tags":null},"streams":[{"index":0,"codec_type":"video","disposition":null,"tags":null,"side_data_list":null,"hdr10plus":true,"brindel_fix":{"transfer":"smpte2084","primaries":"bt2020","matrix":"bt2020nc","range":"tv"}}],"chapters":null})",
      R"({"streams":null,"format":null})",
      "{}",
      // Given up to the tree: a repeated member (the tree keeps the last value), a nested
      // side-data value, a number beyond int64 in an integer member, members of other types.
      R"({"streams":[{"codec_name":"h264","codec_name":null}]})",
      R"({"streams":[{"tags":{"language":"eng","language":"fre"}}]})",
      R"({"streams":[{"side_data_list":[{"side_data_type":"x","matrix":[1,2,3],"o":{"a":1}}]}]})",
      R"({"streams":[{"index":9223372036854775808}]})",
      R"({"streams":[{"index":"zero"}]})",
      R"({"streams":[{"disposition":{"default":1.0}}]})",
      R"({"chapters":[{"id":1.5}]})",
      R"({"streams":[{"hdr10plus":1}]})",
      R"({"streams":[7]})",
      R"({"format":{"tags":{"a":null}}})",
      R"({"streams":[{"index":1}]} x)",
      R"({"streamS":[{"index":926337203685e775808}]})",
      "[1,2]",
  };
  for (const auto& t : texts) {
    auto onePass = ff::parseProbe(t);
    auto tree = ff::parseProbe("\xEF\xBB\xBF" + t);
    // Must stop here on a mismatch: below, one side's value or error is read on the strength of
    // what the other side holds.
    ASSERT_EQ(onePass.has_value(), tree.has_value()) << t;
    if (onePass) {
      EXPECT_EQ(*onePass, *tree) << t;
    } else if (tree.error().message().starts_with("probe:")) {
      // The reasons of a text that is JSON name the member (the column of a syntax error
      // moves with the mark).
      EXPECT_EQ(onePass.error().message(), tree.error().message()) << t;
    }
  }
  auto first = ff::parseProbe(texts[0]);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->streams.size(), 2u);
  // Two readings could agree and both be wrong, so the decoded title is also checked against a
  // literal.
  EXPECT_EQ(first->streams[0].title(), "Café <HDR>");
  EXPECT_EQ(first->streams[0].sideDataList[0].type(), "DOVI configuration record");
  EXPECT_EQ(first->chapters[0].endTime, "60.0");
}

// The measure's facts read in one pass are those of the probe read whole, or none (and then
// the whole reading is used): real probes of made files, ffprobe's and the server's own
// shapes, and texts the pass must give up on because a view would not last or the reading
// whole differs.
TEST(ProbeFacts, OnePassGivesTheFactsOfTheWholeReadingOrNone) {
  auto& m = fftest::media();
  const std::string disp = R"("disposition":{"default":1,"forced":0,"attached_pic":0})";
  // onePass states whether the quick pass has to succeed. Without it, a pass that gave up on
  // everything would still satisfy the comparison.
  struct Case {
    std::string text;
    bool onePass;  // the pass must take it
  };
  std::vector<Case> cases;
  for (const auto& path : {m.sdr, m.pq, m.hlg, m.untagged}) cases.push_back({probeOrDie(path).json, true});
  cases.push_back({probeOrDie(m.many).json, true});
  // The first two entries are used again by index after the loop; keep them in place.
  const std::vector<Case> more = {
      {R"({"programs":[],"streams":[{"index":0,"codec_name":"hevc","codec_type":"video","width":3840,"height":1600,"color_transfer":"smpte2084",)" +
           disp +
           R"(,"tags":{"BPS":"18000000","encoder":"x\ty"},"side_data_list":[{"side_data_type":"DOVI configuration record","dv_profile":8,"f":0.5,"b":true,"z":null},{"max_content":1000}]},)"
           R"({"index":1,"codec_type":"audio","codec_name":"dts","profile":"DTS-HD MA","channels":8,"tags":{"language":"eng","title":"Atmos","DURATION":"01:00:00.5"}},)"
           R"({"index":2,"codec_type":"subtitle","codec_name":"subrip","disposition":{"forced":1},"tags":{"language":"ger"}},)"
           R"({"index":3,"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":1}}],)"
           R"("format":{"filename":"/f/a\"b.mkv","duration":"7260.000000","bit_rate":"17630000","tags":{"encoder":"libebml"},"probe_score":100},)"
           R"("chapters":[{"id":1,"start_time":"0.000000","end_time":"60.0","tags":{"title":"One \"1\""}}]})",
       true},
      {R"({"streams":[{"codec_type":"video","codec_name":"hevc","pix_fmt":"yuv420p10le","color_primaries":"bt2020","bits_per_raw_sample":null,"duration":"12.5","side_data_list":[{"side_data_type":7}]}]})", true},
      {R"({"format":{"filename":"","tags":null},"streams":[{"index":0,"codec_type":"video","disposition":null,"tags":null,"side_data_list":null,"hdr10plus":true,"brindel_fix":{"transfer":"smpte2084","primaries":"bt2020","matrix":"bt2020nc","range":"tv"}}],"chapters":null})", true},
      {R"({"streams":null,"format":null})", true},
      {"{}", true},
      // A fact that holds an escape: the whole reading decodes it.
      {R"({"streams":[{"codec_type":"audio","tags":{"title":"Caf\u00e9 \"Atmos\""}}]})", false},
      {R"({"streams":[{"codec_type":"audio","codec_name":"ac\u0033"}]})", false},
      // A key that holds an escape, whose repeats the pass cannot check.
      {R"({"streams":[{"tags":{"lang\u0075age":"fre"}}]})", false},
      // Given up to the tree by the one-pass reading: a repeated member or key, a nested
      // side-data value, members of other types, text after the probe.
      {R"({"streams":[{"codec_name":"h264","codec_name":null}]})", false},
      {R"({"streams":[{"tags":{"language":"eng","language":"fre"}}]})", false},
      {R"({"streams":[{"disposition":{"forced":1,"forced":0}}]})", false},
      {R"({"streams":[{"side_data_list":[{"side_data_type":"x","side_data_type":"dovi"}]}]})", false},
      {R"({"streams":[{"side_data_list":[{"side_data_type":"x","matrix":[1,2,3]}]}]})", false},
      {R"({"streams":[{"index":9223372036854775808}]})", false},
      {R"({"streams":[{"width":"wide"}]})", false},
      {R"({"streams":[{"disposition":{"default":1.0}}]})", false},
      {R"({"streams":[{"brindel_fix":{"range":1}}]})", false},
      {R"({"chapters":[{"id":1.5}]})", false},
      {R"({"format":{"tags":{"a":null}}})", false},
      {R"({"format":{"bit_rate":8000}})", false},
      {R"({"streams":[7]})", false},
      {R"({"streams":[{"index":1}]} x)", false},
      {"[1,2]", false},
      {"{not json", false},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    const auto whole = ff::parseProbe(c.text);
    const auto facts = ff::probeFacts(c.text);
    EXPECT_EQ(facts.has_value(), c.onePass) << c.text.substr(0, 300);
    // Having no facts is a valid outcome, already checked against onePass above. The whole reading
    // may then hold an error, so it is not looked at.
    if (!facts) continue;
    ASSERT_TRUE(whole) << c.text.substr(0, 300);
    EXPECT_EQ(*facts, ff::factsOf(*whole)) << c.text.substr(0, 300);
  }
  // What the facts tell, against the whole reading's own answers.
  const auto first = ff::parseProbe(more[0].text);
  const auto facts = ff::probeFacts(more[0].text);
  ASSERT_TRUE(first && facts);
  ASSERT_EQ(facts->streams.size(), 4u);
  // Compares addresses: the answer points into the facts' own streams, so it lasts no longer than
  // they do. The poster at index 3 is not a candidate.
  EXPECT_EQ(facts->mainVideo(), &facts->streams[0]);
  EXPECT_EQ(facts->streams[0].dynamic(), first->mainVideo()->dynamic());
  // The second entry has no type and yields an empty one, so the list keeps one item per side data
  // entry.
  EXPECT_EQ(facts->streams[0].sideDataTypes, (boost::container::small_vector<std::string_view, 4>{"DOVI configuration record", ""}));
  // Taken from the DURATION tag: 1 × 3600 + 0.5.
  EXPECT_EQ(facts->streams[1].seconds(), 3600.5);
  EXPECT_EQ(facts->seconds(), first->duration());
  EXPECT_TRUE(facts->streams[2].forced);
  EXPECT_TRUE(facts->streams[3].attachedPic);
  const auto untagged = ff::probeFacts(more[1].text);
  ASSERT_TRUE(untagged);
  // No transfer is given, so this is the bt2020 and 10-bit rule again. The null
  // bits_per_raw_sample counts as absent and the depth comes from yuv420p10le.
  EXPECT_EQ(untagged->streams[0].dynamic(), "pq");
  EXPECT_EQ(untagged->seconds(), 12.5);
  for (const auto& path : {m.sdr, m.pq, m.hlg, m.untagged}) {
    // Kept in a variable because the facts hold string_views; the text they were read from has to
    // live as long as they are used.
    const auto r = probeOrDie(path);
    const auto f = ff::probeFacts(r.json);
    ASSERT_TRUE(f && f->mainVideo()) << path;
    EXPECT_EQ(f->mainVideo()->dynamic(), r.probe.mainVideo()->dynamic()) << path;
    EXPECT_EQ(f->seconds(), r.probe.duration()) << path;
  }
}
