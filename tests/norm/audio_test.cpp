/*
 * Checks how audio tracks become encoded renditions, first as plain data and then with a real
 * encode. A probe and a list of rungs are turned by planAudio into targets, and audioArgs turns
 * those targets, with the loudness measured for each stream, into one ffmpeg command whose filter
 * graph is compared piece by piece. parseLoudness is fed hand-written logs, and runAudio is run at
 * the end on a generated file to tie measurement and encoding together. Measurements are keyed by
 * stream index, while file names count audio tracks from 0, so the two numbers must not be mixed
 * up. The target directory has to be set before planning, because the planned file paths contain
 * it.
 */
#include "norm/audio.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "ff/tools.h"
#include "fixtures.h"
#include "mp4/index.h"
#include "norm/profile.h"
#include "media.h"

namespace norm = brindel::norm;
namespace ff = brindel::ff;
namespace base = brindel::base;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace audiotest {

// An empty language leaves the tag out altogether, which differs from a tag with an empty value.
// The start time is text, as ffprobe prints it.
ff::Stream audioStream(int64_t index, int64_t channels, std::string lang = "eng", std::string start = "0.000000") {
  ff::Stream s;
  s.index = index;
  s.codecType = "audio";
  s.codecName = "ac3";
  s.channels = channels;
  s.startTime = std::move(start);
  if (!lang.empty()) s.tags["language"] = lang;
  return s;
}

ff::Stream videoStream(int64_t index, std::string start = "0.000000") {
  ff::Stream s;
  s.index = index;
  s.codecType = "video";
  s.codecName = "h264";
  s.startTime = std::move(start);
  return s;
}

// The capabilities are left unset, which the encoder test below relies on for its first half. The
// directory does not exist and need not, as planning and building arguments only put it into
// paths.
norm::AudioInput balanced(ff::Probe p) {
  norm::AudioInput in;
  in.source = "/src/film.mkv";
  in.probe = std::move(p);
  in.audioRungs = norm::defaultSound().rungs();
  in.loudness = -23;
  in.dir = "/work/pass";
  return in;
}

// The value of the argument after flag, each time it occurs.
std::vector<std::string> after(const std::vector<std::string>& args, const std::string& flag) {
  std::vector<std::string> out;
  // The loop ends one short of the last argument, so a flag in last place has no value to read and
  // is skipped.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) out.push_back(args[i + 1]);
  return out;
}

// Element 0 is the chain that reads the first input stream. Without a graph the result is empty,
// so callers check the size before they index it.
std::vector<std::string> graphOf(const std::vector<std::string>& args) {
  auto g = after(args, "-filter_complex");
  return g.empty() ? std::vector<std::string>{} : base::split(g[0], ";");
}

}  // namespace audiotest


// The default sound has a stereo rung, a 5.1 rung and a light one. The six-channel track takes all
// three, while the stereo and mono tracks skip 5.1, giving 3 + 2 + 2 = 7 targets. They come track
// by track, with the rungs in order inside each track.
TEST(PlanAudio, RungsApplyByTheTrackChannels) {
  ff::Probe p;
  p.streams = {audiotest::videoStream(0), audiotest::audioStream(1, 6), audiotest::audioStream(2, 2, "fre"), audiotest::audioStream(3, 1, "")};
  p.streams[1].tags["title"] = "Director";
  p.streams[1].disposition["default"] = 1;
  auto plan = norm::planAudio(audiotest::balanced(p));
  std::vector<std::string> files;
  for (auto& t : plan) files.push_back(t.file);
  EXPECT_THAT(files, ElementsAre("/work/pass/audio_0_aac_2ch.mp4", "/work/pass/audio_0_aac_6ch.mp4",
                                 "/work/pass/audio_0_aac_light.mp4", "/work/pass/audio_1_aac_2ch.mp4",
                                 "/work/pass/audio_1_aac_light.mp4", "/work/pass/audio_2_aac_2ch.mp4",
                                 "/work/pass/audio_2_aac_light.mp4"));
  ASSERT_EQ(plan.size(), 7u);
  // Track counts audio streams alone and stream is the index in the file; the video at index 0
  // makes them differ by one here.
  EXPECT_EQ(plan[0].track, 0);
  EXPECT_EQ(plan[0].stream, 1);
  EXPECT_EQ(plan[0].lang, "en");
  EXPECT_EQ(plan[0].title, "Director");
  EXPECT_TRUE(plan[0].isDefault);
  EXPECT_EQ(plan[0].rung.kbps, 160);
  EXPECT_EQ(plan[1].rung.channels, 6);
  EXPECT_EQ(plan[1].rung.kbps, 384);
  EXPECT_EQ(plan[2].rung.channels, 2);
  EXPECT_TRUE(plan[2].rung.light);
  // The three-letter tag "fre" is reduced to the two-letter code.
  EXPECT_EQ(plan[3].lang, "fr");
  EXPECT_FALSE(plan[3].isDefault);
  EXPECT_EQ(plan[5].stream, 3);
  for (auto& t : plan) EXPECT_FALSE(t.night);

  // A light rung applies by its own channels, and makes stereo whatever they say.
  auto in = audiotest::balanced(p);
  // The fields are codec, channels, kbps, min_source and light. With 6 channels the rung fits the
  // 5.1 track and neither of the others, so a single target is left.
  in.audioRungs = {{"aac", 6, 96, 0, true}};
  auto light = norm::planAudio(in);
  ASSERT_EQ(light.size(), 1u);
  EXPECT_EQ(light[0].rung.channels, 2);
  EXPECT_EQ(light[0].file, "/work/pass/audio_0_aac_light.mp4");
}

TEST(PlanAudio, TargetsReadBackFromTheirJSON) {
  ff::Probe p;
  p.streams = {audiotest::audioStream(0, 6)};
  for (auto& t : norm::planAudio(audiotest::balanced(p))) {
    base::Json j = t;
    auto back = j.get<norm::AudioTarget>();
    EXPECT_EQ(back, t);
  }
  // Index 2 is the light rung. The missing title is written as an empty string and not left out,
  // and the exact text also fixes the order of the keys.
  base::Json j = norm::planAudio(audiotest::balanced(p))[2];
  EXPECT_EQ(base::dumpJSON(j),
            R"({"track":0,"stream":0,"lang":"en","title":"","rung":{"codec":"aac","channels":2,"kbps":96,)"
            R"("min_source":0,"light":true},"night":false,"default":false,"file":"/work/pass/audio_0_aac_light.mp4"})");
}

// One decode feeds three encoders: a chain that reads the stream, a split, and one chain for each
// output make the five pieces of the graph.
TEST(AudioArgs, FiveOneTrackIsSplitInThreeAndOnlyStereoIsNormalised) {
  ff::Probe p;
  p.streams = {audiotest::videoStream(0), audiotest::audioStream(1, 6)};
  auto in = audiotest::balanced(p);
  auto plan = norm::planAudio(in);
  // The values are integrated loudness, true peak, range, threshold and offset. They stay strings
  // so that they reach the second loudnorm pass exactly as the first one printed them.
  norm::LoudMeasure m{"-30.50", "-12.00", "4.20", "-41.00", "0.30"};
  // The key 1 is the stream index; the track number of the same audio is 0, which would find no
  // measurement.
  auto args = norm::audioArgs(plan, in, {{1, m}});
  auto g = audiotest::graphOf(args);
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[0], "[0:1]aresample=48000:async=1:first_pts=0,asetpts=PTS-STARTPTS[a0]");
  EXPECT_EQ(g[1], "[a0]asplit=3[a0_0][a0_1][a0_2]");
  // loudnorm may put out 192 kHz, so the chain resamples to 48000 after it. The measured values
  // let it apply one constant gain with linear=true.
  const std::string loud =
      "loudnorm=I=-23:TP=-1:LRA=11:measured_I=-30.50:measured_TP=-12.00:measured_LRA=4.20:measured_thresh=-41.00:"
      "offset=0.30:linear=true,aresample=48000";
  EXPECT_EQ(g[2], "[a0_0]aformat=channel_layouts=stereo," + loud + "[o0]");
  // The 5.1 output only has its layout fixed, without loudnorm, so its level stays that of the
  // source.
  EXPECT_EQ(g[3], "[a0_1]aformat=channel_layouts=5.1[o1]");
  EXPECT_EQ(g[4], "[a0_2]aformat=channel_layouts=stereo," + loud + "[o2]");
  EXPECT_THAT(audiotest::after(args, "-map"), ElementsAre("[o0]", "[o1]", "[o2]"));
  EXPECT_THAT(audiotest::after(args, "-b:a"), ElementsAre("160k", "384k", "96k"));
  EXPECT_THAT(audiotest::after(args, "-c:a"), ElementsAre("aac", "aac", "aac"));
  EXPECT_THAT(audiotest::after(args, "-movflags"), ElementsAre("+frag_keyframe+empty_moov+default_base_moof+cmaf",
                                                     "+frag_keyframe+empty_moov+default_base_moof+cmaf",
                                                     "+frag_keyframe+empty_moov+default_base_moof+cmaf"));
  EXPECT_EQ(args[0], "-i");
  EXPECT_EQ(args[1], "/src/film.mkv");
  EXPECT_EQ(args.back(), "/work/pass/audio_0_aac_light.mp4");
  // The tail of one output, in order.
  std::vector<std::string> tail(args.end() - 18, args.end());
  EXPECT_THAT(tail, ElementsAre("-b:a", "96k", "-ar", "48000", "-vn", "-sn", "-dn", "-map_metadata", "-1",
                                "-map_chapters", "-1", "-f", "mp4", "-movflags",
                                "+frag_keyframe+empty_moov+default_base_moof+cmaf", "-frag_duration", "3000000",
                                "/work/pass/audio_0_aac_light.mp4"));
}

TEST(AudioArgs, SilenceAndOneReaderAndTwoTracks) {
  ff::Probe p;
  p.streams = {audiotest::audioStream(0, 2), audiotest::audioStream(1, 1, "ger")};
  auto in = audiotest::balanced(p);
  in.audioRungs = {{"aac", 2, 160, 0, false}};
  auto plan = norm::planAudio(in);
  ASSERT_EQ(plan.size(), 2u);
  // Stream 0 measured silent, stream 1 measured.
  auto args = norm::audioArgs(plan, in, {{0, std::nullopt}, {1, norm::LoudMeasure{"-20", "-3", "1", "-30", "0"}}});
  auto g = audiotest::graphOf(args);
  // With one rung a stream is used once and needs no asplit, which leaves two reading chains and
  // two output chains.
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0], "[0:0]aresample=48000:async=1:first_pts=0,asetpts=PTS-STARTPTS[a0]");
  EXPECT_EQ(g[1], "[0:1]aresample=48000:async=1:first_pts=0,asetpts=PTS-STARTPTS[a1]");
  EXPECT_EQ(g[2], "[a0]aformat=channel_layouts=stereo[o0]");
  EXPECT_THAT(g[3], HasSubstr("[a1]aformat=channel_layouts=stereo,loudnorm=I=-23:"));
}

TEST(AudioArgs, AudioIsAlignedToTheVideoStart) {
  struct Case {
    std::string video, audio;  // start times; video empty: no video stream
    std::string chain;         // what follows the common start of the chain
  };
  // The shift is the audio start less the video start, in whole milliseconds. 0.4 ms gives
  // nothing, 1.2 ms gives a delay of 1, and 250 ms is padded with adelay on all channels. Audio
  // that starts 0.5 seconds early is trimmed instead, and its timestamps are set back to zero
  // after the cut. Without video the shift is taken from 0.
  const Case cases[] = {
      {"1.000000", "1.000400", ""},
      {"1.000000", "1.250000", ",adelay=250:all=1"},
      {"1.000000", "0.500000", ",atrim=start=0.500000,asetpts=PTS-STARTPTS"},
      {"", "0.300000", ",adelay=300:all=1"},
      {"0.000000", "0.0012", ",adelay=1:all=1"},
  };
  for (const auto& c : cases) {
    ff::Probe p;
    if (!c.video.empty()) {
      // The cover starts at 0 and the video often at 1. Were the cover taken as the reference, the
      // second case would expect a delay of 1250 instead of 250.
      ff::Stream cover = audiotest::videoStream(0, "0.000000");
      cover.disposition["attached_pic"] = 1;  // a cover never counts as the video
      p.streams.push_back(cover);
      p.streams.push_back(audiotest::videoStream(1, c.video));
    }
    p.streams.push_back(audiotest::audioStream(7, 2, "eng", c.audio));
    auto in = audiotest::balanced(p);
    in.audioRungs = {{"aac", 2, 160, 0, false}};
    auto g = audiotest::graphOf(norm::audioArgs(norm::planAudio(in), in, {}));
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(g[0], "[0:7]aresample=48000:async=1:first_pts=0,asetpts=PTS-STARTPTS" + c.chain + "[a0]")
        << "video " << c.video << " audio " << c.audio;
  }
}

TEST(AudioArgs, EncodersByCodecAndCapabilities) {
  ff::Probe p;
  p.streams = {audiotest::audioStream(0, 8)};
  auto in = audiotest::balanced(p);
  // The flac rung is planned as the fifth target but adds no encoder to the arguments, so four
  // codecs are expected below.
  in.audioRungs = {{"aac", 2, 160, 0, false}, {"eac3", 6, 640, 6, false}, {"opus", 8, 512, 0, false},
                   {"opus", 2, 96, 0, true}, {"flac", 2, 0, 0, false}};
  auto plan = norm::planAudio(in);
  ASSERT_EQ(plan.size(), 5u);
  auto args = norm::audioArgs(plan, in, {});
  EXPECT_THAT(audiotest::after(args, "-c:a"), ElementsAre("aac", "eac3", "libopus", "libopus"));
  // Channel mapping family 1 is the one for surround layouts in Opus, so it appears once, for the
  // 7.1 output, and not for the light stereo one.
  EXPECT_THAT(audiotest::after(args, "-mapping_family"), ElementsAre("1"));
  EXPECT_THAT(audiotest::after(args, "-vbr"), ElementsAre("on", "on"));
  // For E-AC-3 the header describes the coded stream, which is known only after packets have been
  // seen, so writing the moov has to wait.
  EXPECT_THAT(audiotest::after(args, "-movflags")[1], HasSubstr("+delay_moov"));
  auto g = audiotest::graphOf(args);
  EXPECT_EQ(g[4], "[a0_2]aformat=channel_layouts=7.1[o2]");

  in.caps = norm::Capabilities{};
  // aac_at is the AudioToolbox encoder. It is chosen when the capabilities report it as present;
  // an entry that is false gives the same result as having no capabilities at all.
  in.caps->audio["aac_at"] = true;
  in.audioRungs = {{"aac", 2, 160, 0, false}};
  args = norm::audioArgs(norm::planAudio(in), in, {});
  EXPECT_THAT(audiotest::after(args, "-c:a"), ElementsAre("aac_at"));
  EXPECT_THAT(audiotest::after(args, "-aac_at_mode"), ElementsAre("cvbr"));
  in.caps->audio["aac_at"] = false;
  args = norm::audioArgs(norm::planAudio(in), in, {});
  EXPECT_THAT(audiotest::after(args, "-c:a"), ElementsAre("aac"));
}

TEST(ParseLoudness, ReadsTheObjectLoudnormPrints) {
  // The first pair of braces is a decoy, so taking the first brace in the log would fail. The
  // offset comes from target_offset, and the output_ values are ignored.
  const std::string log =
      "[Parsed_loudnorm_1 @ 0x5] {not this one}\n"
      "[Parsed_loudnorm_1 @ 0x5] \n{\n\t\"input_i\" : \"-21.75\",\n\t\"input_tp\" : \"-21.07\",\n"
      "\t\"input_lra\" : \"0.00\",\n\t\"input_thresh\" : \"-31.75\",\n\t\"output_i\" : \"-23.05\",\n"
      "\t\"normalization_type\" : \"linear\",\n\t\"target_offset\" : \"0.05\"\n}\n";
  // The outer result says whether the log could be read, the inner optional whether there was any
  // sound to measure. Both have to be checked before the values are used.
  auto m = norm::parseLoudness(log);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ(**m, (norm::LoudMeasure{"-21.75", "-21.07", "0.00", "-31.75", "0.05"}));

  // A level of -inf is a valid answer meaning silence, even though the other fields are missing
  // here.
  auto silent = norm::parseLoudness("{\n \"input_i\" : \"-inf\",\n \"input_tp\" : \"-inf\"\n}");
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->has_value());

  auto none = norm::parseLoudness("size=N/A time=00:00:02.00\n{\"output_i\": \"-1\"}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "loudness measurement: unreadable output");

  // A trailing comma is invalid JSON, and a bare number is refused because loudnorm prints its
  // values as strings.
  EXPECT_FALSE(norm::parseLoudness("{\"input_i\" : \"-20\", }"));
  EXPECT_FALSE(norm::parseLoudness("{\"input_i\" : -20}"));
}

// A 5.1 AC-3 track made at test time is measured and encoded into the three renditions, the
// stereo one at the target loudness.
TEST(RunAudio, MakesTheRenditionsOfAFiveOneTrack) {
  fftest::TempDir dir;
  const std::string src = dir.file("src.mkv");
  normtest::makeSurround(src, 3);
  auto probed = ff::probeFile(base::background(), src);
  ASSERT_TRUE(probed) << probed.error().message();
  auto in = audiotest::balanced(probed->probe);
  in.source = src;
  in.dir = dir.path;
  auto plan = norm::planAudio(in);
  // The default rungs make stereo, 5.1 and light stereo, which is the order of the channel counts
  // checked below.
  ASSERT_EQ(plan.size(), 3u);
  std::vector<double> fractions;
  auto r = norm::runAudio(base::background(), plan, [&](double f, double) { fractions.push_back(f); }, in);
  ASSERT_TRUE(r) << r.error().message();
  const int channels[] = {2, 6, 2};
  for (size_t i = 0; i < plan.size(); ++i) {
    auto idx = brindel::mp4::indexFile(plan[i].file);
    ASSERT_TRUE(idx) << plan[i].file << ": " << idx.error().message();
    EXPECT_EQ(idx->kind, "soun");
    auto out = ff::probeFile(base::background(), plan[i].file);
    ASSERT_TRUE(out && out->probe.streams.size() == 1u);
    EXPECT_EQ(out->probe.streams[0].channels, channels[i]);
    EXPECT_EQ(out->probe.streams[0].sampleRate, "48000");
    // The duration has a tolerance because AAC codes fixed blocks of samples, so the length need
    // not come out at exactly 3 seconds.
    EXPECT_NEAR(idx->seconds(idx->duration), 3.0, 0.1);
  }
  // Targets 0 and 2 are the stereo ones; target 1 is 5.1 and is not normalised, so its loudness is
  // not compared.
  EXPECT_NEAR(normtest::integratedLoudness(plan[0].file), -23, 1.0);
  EXPECT_NEAR(normtest::integratedLoudness(plan[2].file), -23, 1.0);
  // Progress is checked for its range, not for its order or for reaching 1.
  for (double f : fractions) {
    EXPECT_GE(f, 0);
    EXPECT_LE(f, 1);
  }

  // A source that is not there fails in the measurement, before anything is encoded.
  in.source = dir.file("missing.mkv");
  auto bad = norm::runAudio(base::background(), plan, {}, in);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("loudness measurement: ffmpeg: "));
  // An empty plan succeeds although the source is still the missing file, so nothing is opened for
  // it.
  EXPECT_TRUE(norm::runAudio(base::background(), {}, {}, in));
}
