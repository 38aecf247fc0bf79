#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "ff/tools.h"
#include "fakeff.h"
#include "norm/detect.h"
#include "support/eventually.h"

using namespace brindel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using norm::detect::ProbeResult;
using norm::detect::TestResult;

namespace {

// ---- the retry rules, on a fake clock ----

struct Attempt {
  // Compared with the timeout of the same run: above a third of it the run counts as slow, and at
  // the full timeout it is cut off.
  double seconds;  // how long the run takes
  bool passes;
};

// One scenario for the retry loop. wantWaits is one shorter than wantTimeouts, since a wait comes
// between two runs and none follows the last.
struct ProbeCase {
  const char* name;
  bool passedBefore;
  std::vector<Attempt> attempts;  // one per run the test may get
  // The table gives two values: whether the test counts as passed, and whether that verdict is
  // unsure. The third, left out here, is the one CancelledContextEndsTheRetries expects to be true
  // after a stop.
  ProbeResult want;
  std::vector<int> wantTimeouts;  // seconds, one per run made
  std::vector<int> wantWaits;     // seconds
};

TEST(DetectProbe, RetriesSlowFailuresAndWhatPassedBefore) {
  // The slow limits are 10 s of 30, 20 s of 60 and 40 s of 120. So a failure at 9.9 s is final,
  // while 10.5, 20.5 and 41 s each just exceed their limit and end as failed but unsure. An
  // earlier pass earns the retries for fast failures too.
  const ProbeCase cases[] = {
      {"passes at once", false, {{2, true}}, {true, false}, {30}, {}},
      {"fails fast, never passed: no retry", false, {{9.9, false}}, {false, false}, {30}, {}},
      {"fails after 10 s: retried with 60 s, then 120 s", false, {{10.5, false}, {20.5, false}, {41, false}},
       {false, true}, {30, 60, 120}, {3, 6}},
      {"slow then fast failure: the last run decides", false, {{11, false}, {1, false}}, {false, false}, {30, 60}, {3}},
      {"slow failure, then a pass", false, {{12, false}, {5, true}}, {true, false}, {30, 60}, {3}},
      {"passed before, fails fast three times: kept, unsure", true, {{1, false}, {1, false}, {1, false}},
       {true, true}, {30, 60, 120}, {3, 6}},
      {"passed before and passes again", true, {{1, true}}, {true, false}, {30}, {}},
      {"time-outs every time", false, {{30, false}, {60, false}, {120, false}}, {false, true}, {30, 60, 120}, {3, 6}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    norm::DetectOptions opt;
    opt.clock = &clock;
    std::vector<int> waits, timeouts;
    // Records the wait and moves the fake clock instead of sleeping. Returning true tells the loop
    // that the wait ran its full length.
    opt.sleep = [&](const base::Context&, base::Duration d) {
      waits.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      clock.advance(d);
      return true;
    };
    size_t run = 0;
    auto start = clock.mono();
    auto r = norm::detect::probe(base::background(), c.passedBefore, [&](base::Duration timeout) {
      timeouts.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
      EXPECT_LT(run, c.attempts.size()) << "one run too many";
      // EXPECT_LT does not leave the lambda, so a run beyond the script gets an instant failure
      // here instead of reading past the end of the vector.
      Attempt a = run < c.attempts.size() ? c.attempts[run] : Attempt{0, false};
      ++run;
      auto took = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(a.seconds));
      // A run that outlasts its deadline ends there, so the clock moves by the smaller of the two:
      // a 41 s run under a 120 s timeout moves it by 41 s.
      clock.advance(std::min(took, timeout));
      // The second value marks the run as slow. The comparison is strict, so a run of exactly a
      // third of its timeout would still be fast.
      return TestResult{a.passes, took > timeout / 3};
    }, opt);
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(timeouts, c.wantTimeouts);
    EXPECT_EQ(waits, c.wantWaits);
    // The worst case is three time-outs and two waits: 30 + 3 + 60 + 6 + 120 = 219 s, which the
    // last row reaches exactly.
    EXPECT_LE(clock.mono() - start, 219s);
  }
}

// The earlier pass would earn two more runs after a fast failure, so the single run expected here
// is due to the cancelled wait.
TEST(DetectProbe, CancelledContextEndsTheRetries) {
  base::FakeClock clock;
  norm::DetectOptions opt;
  opt.clock = &clock;
  auto [ctx, cancel] = base::withCancel(base::background());
  int runs = 0;
  opt.sleep = [&](const base::Context& c, base::Duration) {
    cancel();  // the server stops during the wait
    // False at this point, because cancel() has just marked the context done. That is how the loop
    // learns that the wait was cut short.
    return !c.done();
  };
  auto r = norm::detect::probe(ctx, true, [&](base::Duration) {
    ++runs;
    return TestResult{false, false};
  }, opt);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(r, (ProbeResult{true, true, true}));  // what passed before is kept, unconfirmed
}

// ---- detection through a stand-in ffmpeg ----

// The runs are measured and timed out on a clock that stands still: no run meets its deadline
// unless the test moves the clock (HangEnder), so a fake ffmpeg's slow start on a loaded
// machine never makes a fast failure look slow (and tried again) or a pass time out.
norm::DetectOptions quick() {
  // Static because the options carry only a pointer to the clock and are returned by value; a
  // plain local would be gone before a test used it. Tests that set no clock of their own share
  // this one, so none of them may advance it.
  static base::FakeClock still;
  norm::DetectOptions o;
  o.clock = &still;
  o.timing.first = 1s;
  o.timing.retryWait = 10ms;
  o.timing.decode = 10s;  // no test here hangs in a decode or chip test on these
  o.timing.chip = 10s;
  return o;
}

// Collects the reported rows in the order they arrive. The callback from fn() holds the address of
// this object, so it must stay in place and outlive the detection it is handed to.
struct Observed {
  std::vector<std::pair<std::string, norm::EncoderFlags>> rows;
  norm::DetectObserver fn() {
    return [this](const norm::Encoder& e, const norm::EncoderFlags& f) { rows.emplace_back(e.name, f); };
  }
  // Returns the first row of that name. A name that was not reported gives default flags, the same
  // as the row of an unlisted encoder, so a test that must tell the two apart reads rows directly.
  norm::EncoderFlags of(const std::string& name) const {
    for (auto& [n, f] : rows)
      if (n == name) return f;
    return {};
  }
};

class DetectFake : public ::testing::Test {
 protected:
  // The environment belongs to the process and outlives the fixture. Left set, the variable would
  // change the device in later tests that expect the default renderD128.
  void TearDown() override {
    ::unsetenv("BRINDEL_VAAPI_DEVICE");
  }
  normtest::FakeFFmpeg ff;
  normtest::TempDir work;
};

TEST_F(DetectFake, NothingListedTestsNothingAndStillReportsEveryRow) {
  ff.install();
  Observed seen;
  auto c = norm::detectCapabilities(ff.ctx, work.path + "/tmp", nullptr, seen.fn(), quick());
  // Stops the test on a wrong count, because the loop below indexes rows up to 16.
  ASSERT_EQ(seen.rows.size(), 17u);
  for (size_t i = 0; i < 17; ++i) {
    EXPECT_EQ(seen.rows[i].first, norm::encoders()[i].name);
    EXPECT_EQ(seen.rows[i].second, norm::EncoderFlags{});
  }
  EXPECT_TRUE(c.encoders.empty());
  EXPECT_TRUE(c.encoders10.empty());
  EXPECT_EQ(c.ffmpeg, "fake-1");
  EXPECT_EQ(c.rev, 5);
  EXPECT_EQ(c.scaler, "swscale");
  EXPECT_FALSE(c.vmaf);
  EXPECT_EQ(c.hwDecode, "");
  // The optional is empty because no kind of chip decoding was found. A present but empty map
  // means something else: a kind was found, but no codec got a result.
  EXPECT_FALSE(c.hwDecodes);
  EXPECT_TRUE(c.unsure.empty());
  // The four audio encoders have an entry whether listed or not, unlike the video map, which has
  // none for unlisted encoders.
  EXPECT_EQ(c.audio, (std::map<std::string, bool>{{"aac", false}, {"aac_at", false}, {"eac3", false}, {"libopus", false}}));
  for (auto& l : ff.calls()) ADD_FAILURE() << "unexpected test run: " << l;
  EXPECT_TRUE(fs::is_directory(work.path + "/tmp"));  // made with its parents
}

// The script mixes the ways a run can end: passes, fast failures, a hang, and hevc_nvenc scripted
// as small, which counts as failed and not as unsure.
TEST_F(DetectFake, EncodersCountOnlyWhenTheirTestRunMadeAFile) {
  ff.encoders = {"libx264", "libx265", "libsvtav1", "h264_nvenc", "hevc_nvenc", "aac", "libopus", "libvmaf_fake"};
  ff.filters = {"scale", "zscale", "libvmaf"};
  ff.outcomes = {{"libx264", "slowok 0.05"}, {"libx265", "ok"},   {"libx265/10", "fail"},
                 {"libsvtav1", "hang"},     {"h264_nvenc", "fail"}, {"hevc_nvenc", "small"}};
  ff.install();
  Observed seen;
  base::FakeClock clock;
  auto o = quick();
  o.clock = &clock;
  // Moves the fake clock for the run named here, which is what lets the hanging encoder meet its
  // deadlines. Declared after the clock, so it is destroyed first.
  normtest::HangEnder ender(ff, clock, {"libsvtav1"});
  // Real time on purpose: the fake clock says nothing about how long the hang really held up the
  // detection.
  auto t0 = std::chrono::steady_clock::now();
  auto c = norm::detectCapabilities(ff.ctx, work.path, nullptr, seen.fn(), o);
  auto took = std::chrono::steady_clock::now() - t0;

  EXPECT_EQ(c.encoders, (std::map<std::string, bool>{{"h264_nvenc", false},
                                                     {"hevc_nvenc", false},
                                                     {"libsvtav1", false},
                                                     {"libx264", true},
                                                     {"libx265", true}}));
  EXPECT_EQ(c.encoders10, (std::map<std::string, bool>{{"libx265", false}}));
  // The hanging encoder was killed at each of its three deadlines and stays unproven; the
  // others, on a clock that only the hang moves, never meet theirs however loaded the machine.
  EXPECT_EQ(c.unsure, std::vector<std::string>{"libsvtav1"});
  EXPECT_EQ(ff.runs("libsvtav1"), 3);
  EXPECT_LT(took, 100s);  // far from the hang's 1000 s, whatever the machine's load
  EXPECT_EQ(ff.runs("libx264"), 1);
  EXPECT_EQ(ff.runs("libx264/10"), 0);     // H.264 is never tested at 10 bits
  EXPECT_EQ(ff.runs("hevc_nvenc/10"), 0);  // nor anything that failed at 8
  EXPECT_EQ(ff.runs("h264_nvenc"), 1);     // a fast failure is final
  // zscale is taken when it is listed; the test with empty lists falls back to swscale.
  EXPECT_EQ(c.scaler, "zscale");
  EXPECT_TRUE(c.vmaf);
  // Audio goes by the listing alone: aac and libopus have no scripted outcome and still come out
  // true.
  EXPECT_EQ(c.audio, (std::map<std::string, bool>{{"aac", true}, {"aac_at", false}, {"eac3", false}, {"libopus", true}}));
  EXPECT_EQ(c.filters, (std::map<std::string, bool>{{"libvmaf", true}, {"scale", true}, {"zscale", true}}));

  // Passed at 8 bits, then tested and failed at 10. The libsvtav1 row is unsure at 8 bits, so no
  // 10-bit test followed.
  EXPECT_EQ(seen.of("libx265"), (norm::EncoderFlags{true, true, false, true, false, false}));
  EXPECT_EQ(seen.of("libsvtav1"), (norm::EncoderFlags{true, false, false, false, true, false}));
  EXPECT_EQ(seen.of("h264_qsv"), norm::EncoderFlags{});
  // No test file outlives its test.
  for (auto& e : fs::directory_iterator(work.path)) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(DetectFake, PreviousRecordKeepsWhatABusyMachineCannotProveAgain) {
  ff.encoders = {"libx265", "h264_nvenc"};
  ff.outcomes = {{"libx265", "fail"}, {"h264_nvenc", "fail"}};
  ff.install();
  norm::Capabilities prev;
  // Version and rev must both match the ffmpeg and the detection in use for the old passes to
  // count; the loop at the end changes one at a time.
  prev.ffmpeg = "fake-1";
  prev.rev = 5;
  prev.encoders = {{"libx265", true}, {"h264_nvenc", false}};
  auto c = norm::detectCapabilities(ff.ctx, work.path, &prev, {}, quick());
  EXPECT_TRUE(c.encoders["libx265"]);
  // An earlier failure earns no retries, so the new fast failure is final after one run.
  EXPECT_FALSE(c.encoders["h264_nvenc"]);
  EXPECT_EQ(c.unsure, std::vector<std::string>{"libx265"});
  EXPECT_EQ(ff.runs("libx265"), 3);
  EXPECT_EQ(ff.runs("h264_nvenc"), 1);
  // A kept 8-bit pass leads to the 10-bit test, which fails fast and was never proven.
  EXPECT_EQ(c.encoders10, (std::map<std::string, bool>{{"libx265", false}}));

  // The first pair differs in the version, the second in the rev. Either is enough to drop the old
  // pass, so libx265 fails once and is not kept.
  for (auto [version, rev] : {std::pair<std::string, int>{"other", 5}, {"fake-1", 4}}) {
    SCOPED_TRACE(version + " rev " + std::to_string(rev));
    normtest::FakeFFmpeg again;
    // No outcome is scripted: such a run fails fast, as the single run and the empty unsure list
    // show.
    again.encoders = {"libx265"};
    again.install();
    prev.ffmpeg = version;
    prev.rev = rev;
    auto d = norm::detectCapabilities(again.ctx, work.path, &prev, {}, quick());
    EXPECT_FALSE(d.encoders["libx265"]);
    EXPECT_TRUE(d.unsure.empty());
    EXPECT_EQ(again.runs("libx265"), 1);
  }
}

TEST_F(DetectFake, TestEncodeArgumentsAndOutputCheck) {
  auto x264 = *norm::encoderByName("libx264");
  auto args = norm::detect::testEncodeArgs(x264, 8, "/w");
  // The input is one second of a 426x240 pattern at 24 frames per second. The key interval is
  // three seconds of that, 3 x 24 = 72, though the clip is shorter, and the buffer is twice the
  // 500k rate.
  std::vector<std::string> want = {"-f", "lavfi", "-i", "testsrc2=size=426x240:rate=24:duration=1", "-vf",
                                   "format=yuv420p", "-c:v", "libx264", "-preset", "fast", "-crf", "28", "-maxrate",
                                   "500k", "-bufsize", "1000k", "-profile:v", "high", "-g", "72", "-keyint_min", "72",
                                   "-sc_threshold", "0", "-x264-params", "open-gop=0:scenecut=0", "-force_key_frames",
                                   "expr:eq(mod(n,72),0)", "-color_primaries", "bt709", "-color_trc", "bt709",
                                   "-colorspace", "bt709", "-color_range", "tv", "-f", "mp4", "/w/captest_libx264_8.mp4"};
  EXPECT_EQ(args, want);

  ::setenv("BRINDEL_VAAPI_DEVICE", "/dev/dri/renderD129", 1);
  auto va = norm::detect::testEncodeArgs(*norm::encoderByName("hevc_vaapi"), 10, "/w");
  // Guards the iterators below: the prefix takes eight elements, and the output path must be a
  // further one.
  ASSERT_GE(va.size(), 9u);
  // The device is named ahead of the input, and hwupload moves the converted frames onto it,
  // because a VA-API encoder takes its frames from device memory.
  EXPECT_EQ(std::vector<std::string>(va.begin(), va.begin() + 8),
            (std::vector<std::string>{"-vaapi_device", "/dev/dri/renderD129", "-f", "lavfi", "-i",
                                      "testsrc2=size=426x240:rate=24:duration=1", "-vf", "format=p010le,hwupload"}));
  EXPECT_EQ(va.back(), "/w/captest_hevc_vaapi_10.mp4");
  auto nv = norm::detect::testEncodeArgs(*norm::encoderByName("hevc_nvenc"), 8, "/w");
  // Without a device option the filter sits at index 5, after -f, lavfi, -i, the source and -vf.
  // The chip encoders here get nv12 or p010le, the software ones yuv420p or yuv420p10le.
  EXPECT_EQ(nv[5], "format=nv12");
  auto sw10 = norm::detect::testEncodeArgs(*norm::encoderByName("libx265"), 10, "/w");
  EXPECT_EQ(sw10[5], "format=yuv420p10le");
}

// cuda is listed as well but fails to open, so the search goes on and settles on VA-API.
TEST_F(DetectFake, ChipDecodingScalingAndToneMappingOnVAAPI) {
  ::setenv("BRINDEL_VAAPI_DEVICE", "/dev/dri/renderD129", 1);
  ff.encoders = {"libx264", "libx265", "libvpx-vp9", "h264_qsv", "h264_vaapi"};
  ff.filters = {"scale_vaapi", "tonemap_vaapi", "tonemap_opencl"};
  ff.hwaccels = {"vdpau", "cuda", "vaapi", "qsv"};
  // The keys name the run: dev: opens a device, sample: makes a clip, decode: decodes it, and /10
  // marks a 10-bit run. h264/8 and hevc/8 share the key decode:vaapi.
  ff.outcomes = {{"libx264", "ok"},
                 {"libx265", "ok"},
                 {"libx265/10", "ok"},
                 {"h264_qsv", "ok"},
                 {"h264_vaapi", "ok"},
                 {"dev:cuda=hw", "fail"},
                 {"dev:vaapi=hw:/dev/dri/renderD129", "ok"},
                 {"sample:libx264", "ok"},
                 {"sample:libx265", "ok"},
                 {"sample:libvpx-vp9", "fail"},
                 {"decode:vaapi", "ok"},
                 {"decode:vaapi/10", "fail"},
                 {"scale_vaapi", "ok"},
                 {"tonemap_vaapi", "fail"},
                 {"tonemap_opencl", "ok"}};
  ff.install();
  auto c = norm::detectCapabilities(ff.ctx, work.path, nullptr, {}, quick());
  EXPECT_EQ(c.hwDecode, "vaapi");
  ASSERT_TRUE(c.hwDecodes);
  // vp9 samples could not be made and av1 has no encoder here: their keys are left out.
  EXPECT_EQ(*c.hwDecodes, (std::map<std::string, bool>{{"h264/8", true}, {"hevc/10", false}, {"hevc/8", true}}));
  EXPECT_TRUE(c.scaleHQ);
  // tonemap_vaapi is listed too, but its run fails, so the OpenCL filter is the result.
  EXPECT_EQ(c.tonemap, "opencl");
  EXPECT_TRUE(c.unsure.empty());
  EXPECT_EQ(ff.runs("dev:cuda=hw"), 1);
  EXPECT_EQ(ff.runs("decode:vaapi"), 2);  // h264/8 and hevc/8
  // The tone-mapping test runs the Quick Sync chain with the OpenCL device derived from VA-API.
  std::string tonemapCall;
  // A logged call starts with its run key and a bar, followed by the arguments. If none matches,
  // the string stays empty and the checks below fail.
  for (auto& l : ff.calls())
    if (l.starts_with("tonemap_opencl|")) tonemapCall = l;
  EXPECT_NE(tonemapCall.find("-init_hw_device vaapi=va:/dev/dri/renderD129 -init_hw_device opencl=ocl@va "
                             "-init_hw_device qsv=qs@va -filter_hw_device va -f lavfi"),
            std::string::npos)
      << tonemapCall;
  EXPECT_NE(tonemapCall.find("-c:v h264_qsv -f null -"), std::string::npos) << tonemapCall;
  std::string decodeCall;
  for (auto& l : ff.calls())
    if (l.starts_with("decode:vaapi/10|")) decodeCall = l;
  EXPECT_NE(decodeCall.find("-hwaccel vaapi -hwaccel_device /dev/dri/renderD129 -hwaccel_output_format vaapi -i "),
            std::string::npos)
      << decodeCall;
  // The output format leaves the decoded frames on the chip, so the filter has to bring them back
  // to memory, as p010le for 10 bits.
  EXPECT_NE(decodeCall.find("-vf hwdownload,format=p010le -f null -"), std::string::npos);
  // The decode samples' folder is removed whole.
  for (auto& e : fs::directory_iterator(work.path)) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(DetectFake, CudaMachineRunsNoVAAPITestAndUnprovenQuickSyncSkipsToneMapping) {
  ff.encoders = {"libx264", "h264_qsv", "h264_vaapi"};
  ff.filters = {"scale_vaapi", "tonemap_vaapi"};
  ff.hwaccels = {"cuda", "vaapi"};
  // h264_qsv has no outcome and therefore fails, although it is listed.
  ff.outcomes = {{"libx264", "ok"}, {"dev:cuda=hw", "ok"}, {"sample:libx264", "ok"}, {"decode:cuda", "ok"}};
  ff.install();
  auto c = norm::detectCapabilities(ff.ctx, work.path, nullptr, {}, quick());
  EXPECT_EQ(c.hwDecode, "cuda");
  ASSERT_TRUE(c.hwDecodes);
  EXPECT_EQ(*c.hwDecodes, (std::map<std::string, bool>{{"h264/8", true}}));
  // Both VA-API filters are listed, but cuda is the kind in use, so neither is run.
  EXPECT_FALSE(c.scaleHQ);
  EXPECT_EQ(c.tonemap, "");
  EXPECT_EQ(ff.runs("scale_vaapi") + ff.runs("tonemap_vaapi"), 0);
  EXPECT_EQ(ff.runs("dev:vaapi=hw:/dev/dri/renderD128"), 0);  // the first kind that opens wins

  // A VA-API machine whose Quick Sync and VA-API encoders both failed: no tone-mapping test.
  normtest::FakeFFmpeg va;
  va.encoders = {"h264_qsv", "h264_vaapi"};
  va.filters = {"tonemap_vaapi"};
  va.hwaccels = {"vaapi"};
  // renderD128 is the device while the environment variable is unset.
  va.outcomes = {{"dev:vaapi=hw:/dev/dri/renderD128", "ok"}};
  va.install();
  auto d = norm::detectCapabilities(va.ctx, work.path, nullptr, {}, quick());
  EXPECT_EQ(d.hwDecode, "vaapi");
  EXPECT_EQ(d.tonemap, "");
  EXPECT_EQ(va.runs("tonemap_vaapi"), 0);
  EXPECT_FALSE(d.scaleHQ);  // scale_vaapi is not listed: not tested
}

// Covers a hang at two stages: first while the device is opened, then while a sample is decoded on
// a device that opened.
TEST_F(DetectFake, HangingDeviceAndDecodeTestsAreInconclusive) {
  ff.encoders = {"libx264"};
  ff.hwaccels = {"cuda"};
  ff.outcomes = {{"libx264", "ok"}, {"dev:cuda=hw", "hang"}};
  ff.install();
  base::FakeClock clock;
  auto o = quick();
  o.clock = &clock;
  std::optional<normtest::HangEnder> ender(std::in_place, ff, clock, std::vector<std::string>{"dev:cuda=hw"});
  auto c = norm::detectCapabilities(ff.ctx, work.path, nullptr, {}, o);
  ender.reset();
  EXPECT_EQ(c.hwDecode, "");
  // hwdecode stands for the device tests, hwdecodes further down for the tests per codec.
  EXPECT_EQ(c.unsure, std::vector<std::string>{"hwdecode"});
  EXPECT_EQ(ff.runs("dev:cuda=hw"), 3);

  normtest::FakeFFmpeg dec;
  dec.encoders = {"libx264"};
  dec.hwaccels = {"cuda"};
  dec.outcomes = {{"libx264", "ok"}, {"dev:cuda=hw", "ok"}, {"sample:libx264", "ok"}, {"decode:cuda", "hang"}};
  dec.install();
  ender.emplace(dec, clock, std::vector<std::string>{"decode:cuda"});
  auto d = norm::detectCapabilities(dec.ctx, work.path, nullptr, {}, o);
  EXPECT_EQ(d.hwDecode, "cuda");
  ASSERT_TRUE(d.hwDecodes);
  // A decode that ran out of time is still written as false; the unsure list is what tells it from
  // a real failure.
  EXPECT_EQ(*d.hwDecodes, (std::map<std::string, bool>{{"h264/8", false}}));
  EXPECT_EQ(d.unsure, std::vector<std::string>{"hwdecodes"});
}

TEST_F(DetectFake, UnwritableWorkFolderFailsTheEncodesAndTheDecodeFolder) {
  ff.encoders = {"libx264"};
  ff.hwaccels = {"cuda"};
  ff.outcomes = {{"libx264", "ok"}, {"dev:cuda=hw", "ok"}};
  ff.install();
  // A regular file sits where a folder is needed, so making a folder below it fails for every
  // user. Taking away write permission would not stop root.
  std::string blocker = work.path + "/file";
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // detection starts.
  std::ofstream(blocker) << "x";
  auto c = norm::detectCapabilities(ff.ctx, blocker + "/tmp", nullptr, {}, quick());
  // False although its run is scripted to pass, and absent from the unsure list: with nowhere to
  // write its output, the encode counts as failed.
  EXPECT_FALSE(c.encoders["libx264"]);
  EXPECT_EQ(c.hwDecode, "cuda");
  ASSERT_TRUE(c.hwDecodes);
  EXPECT_TRUE(c.hwDecodes->empty());
  EXPECT_EQ(c.unsure, std::vector<std::string>{"hwdecodes"});
}

// The server stops during the first test encode, a merely slow one.
TEST_F(DetectFake, StoppedDetectionReturnsWhatItHas) {
  ff.encoders = {"libx264", "libx265"};
  ff.hwaccels = {"cuda"};
  ff.outcomes = {{"libx264", "slowok 30"}, {"libx265", "ok"}, {"dev:cuda=hw", "ok"}};
  ff.install();
  auto [ctx, cancel] = base::withCancel(ff.ctx);
  norm::Capabilities prev;
  prev.ffmpeg = "fake-1";
  prev.rev = 5;
  // libx265 has passes on record at both depths and is due after libx264, so the checks below can
  // tell a kept result from a tested one.
  prev.encoders = {{"libx265", true}};
  prev.encoders10 = {{"libx265", true}};
  Observed seen;
  norm::Capabilities c;
  auto o = quick();
  // Longer than the scripted 30 s, so it is the stop and not the deadline that ends the run.
  o.timing.first = 60s;
  // The thread has its own copy of the context and refers to everything else, so c and seen may be
  // read only after join().
  std::thread detecting([&, ctx = ctx] { c = norm::detectCapabilities(ctx, work.path, &prev, seen.fn(), o); });
  // Waits until the first encode is under way. An earlier cancel would stop the detection before
  // its first run, which is the case of the next test.
  brindel::testsupport::eventually([&] { return ff.runs("libx264") > 0; });
  cancel();
  detecting.join();
  EXPECT_FALSE(c.encoders["libx264"]);
  EXPECT_TRUE(c.encoders["libx265"]);  // kept, unconfirmed
  // Nothing was proven either way: every test is inconclusive, none failed.
  EXPECT_EQ(c.unsure, (std::vector<std::string>{"libx264", "libx265", "hwdecode"}));
  EXPECT_EQ(c.ffmpeg, "fake-1");
  auto x264 = seen.of("libx264"), x265 = seen.of("libx265");
  EXPECT_TRUE(x264.stopped8 && x264.unsure8 && !x264.passed8);
  // The 8-bit pass is kept without a run. The 10-bit test is not made, although that pass is on
  // record too.
  EXPECT_TRUE(x265.stopped8 && x265.passed8 && !x265.tested10);
  EXPECT_EQ(ff.runs("libx264"), 1);
  EXPECT_EQ(ff.runs("libx265") + ff.runs("libx265/10") + ff.runs("dev:cuda=hw"), 0);
}

// Stopped before it began: the listings are not run to their end either.
TEST_F(DetectFake, DetectionStoppedBeforeItBeganTestsNothing) {
  ff.encoders = {"libx264"};
  ff.outcomes = {{"libx264", "ok"}};
  ff.install();
  auto [ctx, cancel] = base::withCancel(ff.ctx);
  cancel();
  auto c = norm::detectCapabilities(ctx, work.path, nullptr, {}, quick());
  // The listings were cut short as well, so there is no version to record.
  EXPECT_EQ(c.ffmpeg, "unknown");
  EXPECT_TRUE(c.encoders.empty());
  EXPECT_TRUE(ff.calls().empty());
}

// A stand-in that is merely slow: every run would pass with time enough, and the slow ones
// are ended at their deadlines. Whether a run ran out of time is told by its deadline, not by
// how long the clock says it took.
TEST_F(DetectFake, RunsThatRunOutOfTimeAreInconclusiveNeverFailed) {
  ff.encoders = {"libx265", "libsvtav1"};
  ff.hwaccels = {"cuda"};
  ff.outcomes = {
      {"libx265", "ok"}, {"libx265/10", "slowok 5"}, {"libsvtav1", "slowok 5"}, {"dev:cuda=hw", "slowok 5"}};
  ff.install();
  base::FakeClock clock;
  auto o = quick();
  o.clock = &clock;
  // No real pause between runs; true lets the loop go on to the next one.
  o.sleep = [](const base::Context&, base::Duration) { return true; };
  // Names the three slow runs. libx265 at 8 bits is left out, since it passes at once.
  normtest::HangEnder ender(ff, clock, {"libx265/10", "libsvtav1", "dev:cuda=hw"});
  norm::Capabilities prev;
  prev.ffmpeg = "fake-1";
  prev.rev = 5;
  // Only the 8-bit pass is on record, so the 10-bit time-outs have no earlier pass to fall back on
  // and passed10 stays false.
  prev.encoders = {{"libx265", true}};
  Observed seen;
  auto c = norm::detectCapabilities(ff.ctx, work.path, &prev, seen.fn(), o);
  auto has = [&](const char* key) { return std::find(c.unsure.begin(), c.unsure.end(), key) != c.unsure.end(); };
  for (const char* key : {"libx265/10", "libsvtav1", "hwdecode"}) EXPECT_TRUE(has(key)) << key;
  EXPECT_FALSE(c.can("libsvtav1", 8));
  auto av1 = seen.of("libsvtav1"), hevc = seen.of("libx265");
  // stopped8 stays false because a deadline ended the runs, not a cancelled context.
  EXPECT_TRUE(av1.unsure8 && !av1.stopped8);
  EXPECT_TRUE(hevc.tested10 && hevc.unsure10 && !hevc.passed10);
}

}  // namespace
