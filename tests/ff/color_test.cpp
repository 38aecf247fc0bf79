/*
 * Checks how a video stream without usable colour tags gets a bitstream filter that writes them,
 * and how that filter reaches the ffmpeg command line. The first tests feed hand-written ffprobe
 * JSON or tag sets to the functions that choose the filter, with no program run. The ColorRepair
 * tests then put logging scripts in place of ffmpeg and ffprobe, so a test can tell from the logs
 * whether an answer came from a look-up, from a trial run of the filter (a check) or from the
 * cache. Sample media comes from fftest::media(), which tests share and must not change.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ff/color.h"
#include "ff/tools.h"
#include "fixtures.h"
#include "support/eventually.h"

namespace ff = brindel::ff;
namespace base = brindel::base;

namespace {

// The numbers are the standard code points: 9 is BT.2020 as primaries and its
// non-constant-luminance form as matrix, 16 is the PQ transfer, and 1 is BT.709 in all three
// places.
const std::string kHevcPQ = "hevc_metadata=colour_primaries=9:transfer_characteristics=16:matrix_coefficients=9";
const std::string kH264SDR = "h264_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1";

// Wraps one stream object in the envelope parseProbe expects. Bad JSON is recorded as a failure
// with its text, and an empty Stream comes back so that the remaining cases still run.
ff::Stream colorStreamOf(const std::string& json) {
  auto p = ff::parseProbe("{\"streams\":[" + json + "]}");
  EXPECT_TRUE(p) << json;
  return p && !p->streams.empty() ? p->streams[0] : ff::Stream{};
}

// Left open on purpose: the record, the list and the stream object are still unclosed, so whoever
// appends to it must end with "}]}" after any further fields.
const std::string kDOVI = R"("side_data_list":[{"side_data_type":"DOVI configuration record")";

}  // namespace

// A 10-bit stream with BT.2020 primaries and no known transfer is taken for PQ, and "unknown"
// counts as missing. An untagged 8-bit H.264 stream gets BT.709. No fix comes out for VP9, for a
// transfer that is already there, for 8-bit video with BT.2020 primaries, or for a Dolby Vision
// record with compatibility id 0. Tags in brindel_fix override even an existing bt709 transfer and
// add the range flag. The stream's index ends up in the option, so index 3 gives "-bsf:3".
TEST(ColorFixOf, RepairsByCase) {
  struct Case {
    std::string stream;
    ff::Fix want;
  } cases[] = {
      {R"({"index":0,"codec_type":"video","codec_name":"hevc","pix_fmt":"yuv420p10le","color_primaries":"bt2020"})",
       {"-bsf:0", kHevcPQ}},
      {R"({"index":2,"codec_type":"video","codec_name":"av1","pix_fmt":"yuv420p10le","color_primaries":"bt2020",
           "color_transfer":"unknown"})",
       {"-bsf:2", "av1_metadata=color_primaries=9:transfer_characteristics=16:matrix_coefficients=9"}},
      {R"({"index":1,"codec_type":"video","codec_name":"h264","pix_fmt":"yuv420p"})", {"-bsf:1", kH264SDR}},
      {R"({"index":0,"codec_type":"video","codec_name":"h264","pix_fmt":"yuv420p",)" + kDOVI +
           R"(,"dv_bl_signal_compatibility_id":0}]})",
       {}},
      {R"({"index":0,"codec_type":"video","codec_name":"vp9","pix_fmt":"yuv420p"})", {}},
      {R"({"index":0,"codec_type":"video","codec_name":"hevc","pix_fmt":"yuv420p10le","color_primaries":"bt2020",
           "color_transfer":"smpte2084"})",
       {}},
      {R"({"index":0,"codec_type":"video","codec_name":"hevc","pix_fmt":"yuv420p","color_primaries":"bt2020"})", {}},
      {R"({"index":3,"codec_type":"video","codec_name":"hevc","color_transfer":"bt709",
           "brindel_fix":{"transfer":"smpte2084","primaries":"bt2020","matrix":"bt2020nc","range":"pc"}})",
       {"-bsf:3",
        "hevc_metadata=colour_primaries=9:transfer_characteristics=16:matrix_coefficients=9:video_full_range_flag=1"}},
  };
  for (auto& c : cases) {
    auto s = colorStreamOf(c.stream);
    EXPECT_EQ(ff::colorFixOf(&s), c.want) << c.stream;
  }
  // A null stream must give an empty fix and not be dereferenced.
  EXPECT_TRUE(ff::colorFixOf(nullptr).empty());
}

// The filters differ in spelling: the HEVC and H.264 ones take colour_primaries and
// video_full_range_flag, the AV1 one takes color_primaries and color_range. In each, "pc" becomes
// 1; "tv" becomes 0, as the H.264 step shows.
TEST(TagsBSF, FillsTheCodesOfEachCodec) {
  ff::ColorTags hdr{"smpte2084", "bt2020", "bt2020nc", "pc"};
  ff::Stream s;
  s.index = 0;
  s.codecName = "hevc";
  EXPECT_EQ(ff::tagsBSF(s, hdr), (ff::Fix{"-bsf:0", "hevc_metadata=colour_primaries=9:transfer_characteristics=16:"
                                                    "matrix_coefficients=9:video_full_range_flag=1"}));
  s.codecName = "av1";
  s.index = 1;
  EXPECT_EQ(ff::tagsBSF(s, hdr), (ff::Fix{"-bsf:1", "av1_metadata=color_primaries=9:transfer_characteristics=16:"
                                                    "matrix_coefficients=9:color_range=1"}));
  s.codecName = "h264";
  // The index is still 1 from the AV1 step, hence "-bsf:1"; arib-std-b67 (HLG) maps to transfer
  // code 18.
  EXPECT_EQ(ff::tagsBSF(s, {"arib-std-b67", "bt709", "bt709", "tv"}),
            (ff::Fix{"-bsf:1", "h264_metadata=colour_primaries=1:transfer_characteristics=18:"
                               "matrix_coefficients=1:video_full_range_flag=0"}));
  // Even a full set of tags gives no filter for a codec outside the three above.
  s.codecName = "vp9";
  EXPECT_TRUE(ff::tagsBSF(s, hdr).empty());
}

// Each field is held against the names allowed for that field: "bt2020nc" is fine as a matrix but
// not as primaries, and "full" is not a range name, "pc" is. Empty tags are invalid too.
TEST(ColorTags, Valid) {
  EXPECT_TRUE((ff::ColorTags{"bt709", "bt709", "bt709", "tv"}.valid()));
  EXPECT_TRUE((ff::ColorTags{"arib-std-b67", "bt2020", "bt2020nc", "pc"}.valid()));
  EXPECT_FALSE((ff::ColorTags{"bt709", "bt709", "bt709", "full"}.valid()));
  EXPECT_FALSE((ff::ColorTags{"gamma22", "bt709", "bt709", "tv"}.valid()));
  EXPECT_FALSE((ff::ColorTags{"bt709", "bt2020nc", "bt709", "tv"}.valid()));
  EXPECT_FALSE(ff::ColorTags{}.valid());
}

// The codec string is built from two-digit numbers: profile 8 and level 6 give "dvh1.08.06". Level
// 0 gives no string, yet a profile 5 stream stays dvOnly. A named colour space turns both answers
// off for the same profile 5 record, and so does H.264 for a profile 8 one. A compatibility id
// written as the JSON string "6" gives no codec string and leaves the stream dvOnly.
TEST(DolbyVision, CodecStringsAndDVOnly) {
  struct Case {
    std::string codec, space, entries, want;
    bool dvOnly;
  } cases[] = {
      {"hevc", "", R"("dv_profile":8,"dv_level":6,"dv_bl_signal_compatibility_id":1})", "dvh1.08.06", false},
      {"hevc", "", R"("dv_profile":8,"dv_level":6,"dv_bl_signal_compatibility_id":4})", "", false},
      {"hevc", "", R"("dv_profile":5,"dv_level":7,"dv_bl_signal_compatibility_id":0})", "dvh1.05.07", true},
      {"hevc", "bt2020nc", R"("dv_profile":5,"dv_level":7,"dv_bl_signal_compatibility_id":0})", "", false},
      {"hevc", "", R"("dv_profile":5,"dv_level":0})", "", true},
      {"h264", "", R"("dv_profile":8,"dv_level":6,"dv_bl_signal_compatibility_id":1})", "", false},
      {"hevc", "", R"("dv_profile":8,"dv_level":6,"dv_bl_signal_compatibility_id":"6"})", "", true},
      // The first entry decides DVOnly; the codec string looks at each in turn.
      {"hevc", "",
       R"("dv_profile":8,"dv_level":6,"dv_bl_signal_compatibility_id":4},)"
       R"({"side_data_type":"DOVI configuration record","dv_profile":8,"dv_level":9,"dv_bl_signal_compatibility_id":6})",
       "dvh1.08.09", false},
  };
  for (auto& c : cases) {
    // Each entries text closes its own side data record, so only the list and the stream are left
    // to close here.
    auto s = colorStreamOf(R"({"codec_name":")" + c.codec + R"(","color_space":")" + c.space + "\"," + kDOVI + "," +
                      c.entries + "]}");
    EXPECT_EQ(s.dolbyVision(), c.want) << c.entries;
    EXPECT_EQ(s.dvOnly(), c.dvOnly) << c.entries;
  }
  EXPECT_FALSE(colorStreamOf(R"({"codec_name":"hevc"})").dvOnly());
}

// withColors must pick the video stream at position 1 and pass over the audio stream before it.
// The tags are written to the stream's colour fields and also kept whole in its fix.
TEST(Probe, WithColors) {
  auto p = ff::parseProbe(R"({"streams":[{"index":0,"codec_type":"audio"},{"index":1,"codec_type":"video"}]})");
  ASSERT_TRUE(p);
  ff::ColorTags t{"smpte2084", "bt2020", "bt2020nc", "tv"};
  p->withColors(t);
  auto& v = p->streams[1];
  EXPECT_EQ(v.colorTransfer, "smpte2084");
  EXPECT_EQ(v.colorPrimaries, "bt2020");
  EXPECT_EQ(v.colorSpace, "bt2020nc");
  EXPECT_EQ(v.colorRange, "tv");
  EXPECT_EQ(v.fix, t);
  EXPECT_FALSE(p->streams[0].fix);
  ff::Probe none;
  none.withColors(t);  // no main video: nothing
  EXPECT_TRUE(none.streams.empty());
}

// Covers an ffmpeg that rejects bitstream filters ahead of an input: no fix may be offered, the
// arguments must come back unchanged, and the run must still succeed. OwnTools is not pointed at a
// folder here, so the programs on the PATH are used.
TEST(ColorFix, ThisBuildRefusesInputFiltersAndRunsGoAheadWithout) {
  fftest::OwnTools own;
  auto works = ff::inputFiltersWork(own.ctx);
  // An empty answer means the question could not be settled, which is a failure here and not a
  // reason to skip.
  ASSERT_TRUE(works.has_value());
  if (*works) GTEST_SKIP() << "this ffmpeg takes bitstream filters as input options";
  // Drops cached answers, so that the colorFix call below has to work its answer out.
  ff::forgetColorFixes(*own.tools);
  auto& m = fftest::media();
  EXPECT_TRUE(ff::colorFix(own.ctx, m.untagged).empty());
  std::vector<std::string> args = {"-i", m.untagged, "-f", "null", "-"};
  EXPECT_EQ(ff::withColorFix(own.ctx, args), args);
  EXPECT_TRUE(ff::run(own.ctx, {"-i", m.untagged, "-t", "0.5", "-f", "null", "-"}));
}

// An ffmpeg that takes bitstream filters ahead of its inputs, as newer builds do: this
// wrapper moves them behind the last input, where this build applies them to stream
// copies, and logs every command line. ffprobe is wrapped only to count its runs.
class ColorRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script logs first and then execs the real program, which keeps the pid and the exit
    // status of the wrapper.
    fftest::fakeTool(dir.path, "ffprobe", "echo \"$*\" >> " + dir.file("probe.log") + "\nexec " + fftest::realFFprobe() + " \"$@\"");
    // The command line is logged before it is rearranged, so the log shows what the code under
    // test passed. A line with " -t 30 " then waits for the gate file if the variable names one.
    // The loop takes out each -bsf pair and notes in last how many other words end with the last
    // input: "-bsf:0 X -i a -c copy o" leaves "-i a -c copy o" with last at 2, and becomes "-i a
    // -bsf:0 X -c copy o".
    std::string body =
        "echo \"$*\" >> " + dir.file("ffmpeg.log") + "\n"
        "case \" $* \" in *\" -t 30 \"*) [ -n \"$FF_WRAP_CHECK_GATE\" ] && "
        "while [ ! -e \"$FF_WRAP_CHECK_GATE\" ]; do sleep 0.02; done;; esac\n"
        "bsf=(); rest=(); last=-1\n"
        "while [ $# -gt 0 ]; do\n"
        "  case \"$1\" in\n"
        "    -bsf*) bsf+=(\"$1\" \"$2\"); shift 2;;\n"
        "    -i) rest+=(\"$1\" \"$2\"); shift 2; last=${#rest[@]};;\n"
        "    *) rest+=(\"$1\"); shift;;\n"
        "  esac\n"
        "done\n"
        "if [ $last -ge 0 ]; then set -- \"${rest[@]:0:$last}\" \"${bsf[@]}\" \"${rest[@]:$last}\"; else set -- \"${rest[@]}\"; fi\n"
        "exec " + fftest::realFFmpeg() + " \"$@\"";
    // Written directly and not through fakeTool, whose scripts run under sh: the arrays and slices
    // in the body need bash.
    fftest::writeFile(dir.file("ffmpeg"), "#!/bin/bash\n" + body + "\n", 0755);
    ASSERT_TRUE(own.tools->locate(dir.path));
  }
  // The variable belongs to the whole process. Left set, it would make the checks of a later test
  // wait for a gate file in a folder that has been removed.
  void TearDown() override {
    ::unsetenv("FF_WRAP_CHECK_GATE");
  }
  // Counts the places where needle starts in the log. A log that does not exist yet reads as empty
  // text and counts 0.
  size_t count(const std::string& log, const std::string& needle) {
    auto text = fftest::readText(dir.file(log));
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // A check is recognised by its 30 second limit alone, so a test must not pass "-t 30" in a run
  // of its own.
  size_t checks() { return count("ffmpeg.log", " -t 30 "); }
  // Only the narrow look-up for a colour fix selects video streams this way; the ffprobe run of
  // probeFile does not match.
  size_t lookups() { return count("probe.log", "-select_streams v "); }
  // A stored probe for one file, as the server's hook gives it.
  void storeProbe(const std::string& path, const std::string& streamJSON) {
    auto p = ff::parseProbe("{\"streams\":[" + streamJSON + "]}");
    ASSERT_TRUE(p);
    // The hook holds its own copies of the path and the probe, since it outlives this call. For
    // other paths it answers nothing, and they are looked up as usual.
    ff::setStoredProbe(*own.tools, [path, probe = *p](const std::string& at, int64_t) -> std::optional<ff::Probe> {
      if (at != path) return std::nullopt;
      return probe;
    });
  }
  fftest::TempDir dir;
  fftest::OwnTools own;
};

// Three files are looked up, but only two are checked, because the tagged PQ file needs no fix.
// The pipe and the folder cost neither a look-up nor a check.
TEST_F(ColorRepair, FindsChecksAndCachesTheFixOfEachFile) {
  auto& m = fftest::media();
  ASSERT_EQ(ff::inputFiltersWork(own.ctx), true);
  EXPECT_EQ(ff::colorFix(own.ctx, m.untagged), (ff::Fix{"-bsf:0", kHevcPQ}));
  EXPECT_EQ(ff::colorFix(own.ctx, m.sdr), (ff::Fix{"-bsf:0", kH264SDR}));
  EXPECT_TRUE(ff::colorFix(own.ctx, m.pq).empty());
  EXPECT_TRUE(ff::colorFix(own.ctx, "pipe:0").empty());
  EXPECT_TRUE(ff::colorFix(own.ctx, dir.path).empty());
  EXPECT_EQ(lookups(), 3u);
  EXPECT_EQ(checks(), 2u);
  // Cached, the empty answer included.
  ff::colorFix(own.ctx, m.untagged);
  ff::colorFix(own.ctx, m.pq);
  EXPECT_EQ(lookups(), 3u);
  EXPECT_EQ(checks(), 2u);
}

TEST_F(ColorRepair, AColourStrippedFileGetsItsRepairInEveryRun) {
  auto& m = fftest::media();
  auto out = dir.file("repaired.mkv");
  ASSERT_TRUE(ff::run(own.ctx, {"-i", m.untagged, "-map", "0", "-c", "copy", out}));
  auto log = fftest::readText(dir.file("ffmpeg.log"));
  EXPECT_NE(log.find("-bsf:0 " + kHevcPQ + " -i " + m.untagged + " -map 0 -c copy"), std::string::npos) << log;
  // Runs the real ffprobe on the result, so the tags are read from the written file and not
  // inferred from the command line.
  ff::Cmd probe(own.ctx, fftest::realFFprobe(),
                {"-v", "error", "-show_entries", "stream=color_transfer,color_primaries,color_space", "-of", "csv=p=0", out});
  auto tags = probe.output();
  ASSERT_TRUE(tags.status);
  // ffprobe prints the fields in its own order, matrix first, whatever order was asked for.
  EXPECT_EQ(tags.text, "bt2020nc,smpte2084,bt2020\n");
}

TEST_F(ColorRepair, InsertsAheadOfEachInputUnlessAFilterIsGiven) {
  auto& m = fftest::media();
  // The second input brings its own filter and the third is the same file without one, which shows
  // that a given filter counts for its own input only. The last -i has no value and must survive
  // untouched.
  std::vector<std::string> args = {"-ss",  "1",  "-i",     m.untagged, "-bsf:0", "given", "-i",       m.sdr,
                                   "-i",   m.sdr, "-i",     "pipe:0",   "-map",   "0",     "out.mkv", "-i"};
  // The fix goes right before its -i, behind options already given for that input such as -ss 1.
  std::vector<std::string> want = {"-ss",    "1",      "-bsf:0", kHevcPQ, "-i",     m.untagged, "-bsf:0",
                                   "given",  "-i",     m.sdr,    "-bsf:0", kH264SDR, "-i",      m.sdr,
                                   "-i",     "pipe:0", "-map",   "0",      "out.mkv", "-i"};
  EXPECT_EQ(ff::withColorFix(own.ctx, args), want);
  // ffprobe is never repaired (only guarded).
  auto cmd = ff::command(own.ctx, ff::ffprobePath(own.ctx), {"-i", m.untagged});
  auto guarded = ff::inputGuard(own.ctx, m.untagged);
  guarded.insert(guarded.end(), {"-i", m.untagged});
  EXPECT_EQ(cmd.args, guarded);
}

TEST_F(ColorRepair, ARefusalIsRememberedUntilTheFileChanges) {
  auto& m = fftest::media();
  // A private copy, because the test changes the file's time and the shared media must stay as it
  // is.
  auto file = dir.file("copy.mkv");
  fftest::writeFile(file, fftest::readText(m.untagged));
  // The stored probe says H.264; the file is HEVC, so ffmpeg refuses the H.264 filter.
  storeProbe(file, R"({"index":0,"codec_type":"video","codec_name":"h264","pix_fmt":"yuv420p"})");
  EXPECT_TRUE(ff::colorFix(own.ctx, file).empty());
  EXPECT_TRUE(ff::colorFix(own.ctx, file).empty());
  EXPECT_EQ(checks(), 1u);
  EXPECT_EQ(lookups(), 0u) << "a stored probe spares the look-up";
  // Leaves the access time alone and sets the modification time to a fixed past value, so the
  // remembered refusal no longer fits the file.
  timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_TRUE(ff::colorFix(own.ctx, file).empty());
  EXPECT_EQ(checks(), 2u);
  ff::forgetColorFixes(*own.tools);
  // The file is unchanged this time; the third check comes from the emptied cache alone.
  EXPECT_TRUE(ff::colorFix(own.ctx, file).empty());
  EXPECT_EQ(checks(), 3u);
}

// The stream already carries a PQ transfer and would need no repair by itself. The stored
// brindel_fix asks for HLG, so the filter carries transfer 18 and, for "tv", range flag 0.
TEST_F(ColorRepair, AdministratorTagsWin) {
  auto& m = fftest::media();
  storeProbe(m.pq, R"({"index":0,"codec_type":"video","codec_name":"hevc","color_transfer":"smpte2084",
    "brindel_fix":{"transfer":"arib-std-b67","primaries":"bt2020","matrix":"bt2020nc","range":"tv"}})");
  EXPECT_EQ(ff::colorFix(own.ctx, m.pq),
            (ff::Fix{"-bsf:0", "hevc_metadata=colour_primaries=9:transfer_characteristics=18:"
                               "matrix_coefficients=9:video_full_range_flag=0"}));
}

TEST_F(ColorRepair, ConcurrentRunsShareOneCheck) {
  auto& m = fftest::media();
  storeProbe(m.untagged, R"({"index":0,"codec_type":"video","codec_name":"hevc","pix_fmt":"yuv420p10le","color_primaries":"bt2020"})");
  // Asserted before a thread exists: leaving the test early with unjoined threads would end the
  // whole program.
  ASSERT_EQ(ff::inputFiltersWork(own.ctx), true);
  // The check waits for the gate: the test says when it ends.
  const std::string gate = dir.file("gate");
  ::setenv("FF_WRAP_CHECK_GATE", gate.c_str(), 1);
  // Sized up front, so each thread writes to its own slot without a lock; the slots are read only
  // after the joins.
  std::vector<ff::Fix> got(6);
  std::atomic<int> finished{0};
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i) {
    ts.emplace_back([&, i] {
      got[i] = ff::colorFix(own.ctx, m.untagged);
      ++finished;
    });
  }
  // The wrapper logs before it waits at the gate, so one logged check means the check has started
  // and is being held.
  brindel::testsupport::eventually([&] { return checks() != 0; });
  EXPECT_EQ(checks(), 1u);
  // A caller that gives up while the check runs gets nothing, and caches nothing.
  auto [ctx, cancel] = base::withTimeout(own.ctx, std::chrono::milliseconds(200));
  EXPECT_TRUE(ff::colorFix(ctx, m.untagged).empty());
  EXPECT_EQ(finished, 0) << "the caller that gave up did not wait for the check";
  // Creating the file opens the gate; the wrapper looks for it every 20 ms.
  fftest::writeFile(gate, "");
  for (auto& t : ts) t.join();
  for (auto& f : got) EXPECT_EQ(f, (ff::Fix{"-bsf:0", kHevcPQ}));
  EXPECT_EQ(checks(), 1u);
  EXPECT_EQ(ff::colorFix(own.ctx, m.untagged), (ff::Fix{"-bsf:0", kHevcPQ}));
  EXPECT_EQ(checks(), 1u);
}

// probeFile runs the check itself and leaves the result in the cache, so the colorFix call after
// it adds neither a look-up nor a second check.
TEST_F(ColorRepair, AProbePrimesTheCache) {
  auto& m = fftest::media();
  ASSERT_TRUE(ff::probeFile(own.ctx, m.untagged));
  EXPECT_EQ(checks(), 1u);
  EXPECT_EQ(ff::colorFix(own.ctx, m.untagged), (ff::Fix{"-bsf:0", kHevcPQ}));
  EXPECT_EQ(lookups(), 0u);
  EXPECT_EQ(checks(), 1u);
}
