#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "console/console.h"
#include "fakeff.h"
#include "ff/tools.h"
#include "norm/report.h"

using namespace brindel;
using namespace std::chrono_literals;

namespace {

const std::string G = "\x1b[32m", Y = "\x1b[33m", R = "\x1b[31m", D = "\x1b[2m", E = "\x1b[0m";
const std::string OK = G + "OK" + E;
const std::string UNC = Y + " (unconfirmed, busy machine)" + E;

// Collects the console's records for the length of a test.
struct Records {
  std::mutex mu;
  std::vector<console::Record> got;
  Records() {
    console::SetSink([this](const console::Record& r) {
      std::lock_guard lk(mu);
      got.push_back(r);
    });
  }
  ~Records() { console::SetSink(nullptr); }
  std::vector<console::Record> all() {
    console::Flush();
    std::lock_guard lk(mu);
    return got;
  }
};

norm::Encoder row(const std::string& name) { return *norm::encoderByName(name); }

TEST(ReportRows, EncoderStatusByFlags) {
  struct Case {
    std::string encoder;
    norm::EncoderFlags f;  // listed, passed8, passed10, tested10, unsure8, unsure10
    std::string want;
  };
  const Case cases[] = {
      {"libx264", {true, true, false, false, false, false}, OK},
      {"libx264", {true, true, false, false, true, false}, OK + UNC},
      {"libx265", {true, true, true, true, false, false}, OK + D + " · " + E + "10-bit " + OK},
      {"libx265", {true, true, true, true, false, true}, OK + D + " · " + E + "10-bit " + OK + UNC},
      {"libx265", {true, true, false, true, false, true}, OK + D + " · 10-bit " + E + Y + "inconclusive" + E},
      {"hevc_nvenc", {true, true, false, true, false, false}, OK + D + " · 10-bit unsupported" + E},
      {"libx265", {true, false, false, false, false, false}, R + "failed" + E},
      {"hevc_nvenc", {true, false, false, false, false, false}, D + "no device" + E},
      {"hevc_nvenc", {true, false, false, false, true, false}, Y + "inconclusive" + E + D + " · busy machine" + E},
      // Cut short by a stop: neither failed nor unsupported, whatever was kept from before.
      {"libx265", {true, false, false, false, true, false, true, false}, D + "stopped before its test ended" + E},
      {"libx265", {true, true, false, false, true, false, true, false}, D + "stopped before its test ended" + E},
      {"libx265", {true, true, false, true, false, true, false, true},
       OK + D + " · 10-bit stopped before its test ended" + E},
  };
  for (auto& c : cases) EXPECT_EQ(norm::encoderStatus(row(c.encoder), c.f), c.want) << c.encoder;
  EXPECT_EQ(norm::encoderRowLabel(row("libsvtav1")), "AV1  software");
  EXPECT_EQ(norm::encoderRowLabel(row("h264_qsv")), "H264 Quick Sync");
  EXPECT_EQ(norm::encoderRowLabel(row("hevc_videotoolbox")), "HEVC VideoToolbox");
}

TEST(ReportRows, MissingEncodersSummaryAndChipFormats) {
  std::vector<norm::Encoder> missing;
  for (auto& e : norm::Encoders())
    if (e.Family == "videotoolbox" || e.Family == "amf" || e.Name == "av1_qsv") missing.push_back(e);
  EXPECT_EQ(norm::missingLabel(missing), "VideoToolbox, av1_qsv, AMF");
  EXPECT_EQ(norm::missingLabel({row("h264_nvenc"), row("hevc_nvenc")}), "h264_nvenc, hevc_nvenc");

  norm::Capabilities c;
  c.Encoders = {{"libx264", true}, {"libx265", true}, {"libsvtav1", true}, {"h264_nvenc", true}, {"hevc_nvenc", true},
                {"av1_nvenc", false}, {"h264_vaapi", false}};
  EXPECT_EQ(norm::capsSummary(c), "5 encoders ready, 2 hardware accelerated (NVENC)");
  c.Encoders["h264_vaapi"] = true;
  EXPECT_EQ(norm::capsSummary(c), "6 encoders ready, 3 hardware accelerated (NVENC, VAAPI)");
  norm::Capabilities one;
  one.Encoders = {{"libx264", true}, {"h264_nvenc", false}};
  EXPECT_EQ(norm::capsSummary(one), "1 encoder ready, " + Y + "no hardware acceleration" + E);

  norm::Capabilities hw;
  hw.HWDecode = "vaapi";
  EXPECT_EQ(norm::chipFormats(hw), D + "formats not tested" + E);
  hw.HWDecodes = std::map<std::string, bool>{{"h264/8", true},  {"hevc/8", true}, {"hevc/10", true},
                                             {"vp9/10", true},  {"vp9/8", false}, {"av1/8", false}};
  EXPECT_EQ(norm::chipFormats(hw), "H264" + D + " · " + E + "HEVC 8/10-bit" + D + " · " + E + "VP9 10-bit" + D +
                                       " · not on the chip: AV1, MPEG-2" + E);
  hw.Unsure = {"hwdecodes"};
  EXPECT_EQ(norm::chipFormats(hw).substr(norm::chipFormats(hw).size() - UNC.size()), UNC);
}

TEST(ReportCached, StoredRecordInTheConsolesFormat) {
  console::SetColorForTest(false);
  norm::Capabilities c;
  c.FFmpeg = "5.1.6-0+deb12u1";
  c.Encoders = {{"libx264", true}, {"libx265", true}, {"hevc_nvenc", false}};
  c.Encoders10 = {{"libx265", true}};
  c.Audio = {{"aac", true}, {"aac_at", false}, {"libopus", true}, {"eac3", false}};
  c.Scaler = "swscale";
  c.HWDecode = "vaapi";
  c.ScaleHQ = false;
  c.Tonemap = "vaapi";
  c.Rev = 5;
  c.Tested = {base::SysTime(std::chrono::seconds(1772716029)), 3600};  // 14:07 at +01:00
  Records rec;
  norm::ReportCached(c);
  auto all = rec.all();
  ASSERT_EQ(all.size(), 1u);  // one block, no warning
  auto& r = all[0];
  EXPECT_EQ(r.Msg, "Encoding capabilities (FFmpeg 5.1.6-0+deb12u1, tested 5 Mar 14:07)");
  std::vector<std::string> want = {
      console::Row("H264 software", OK),
      console::Row("HEVC software", OK + D + " · " + E + "10-bit " + OK),
      console::Row("HEVC NVENC", D + "no device" + E),
      console::Row("Audio", "AAC" + D + " · " + E + "Opus"),
      console::Row("Scaler", "swscale" + D + " (lanczos; zscale not in this build)" + E),
      console::Row("Scaling on the chip", "by halves " + D + "(no best filter: the driver's own)" + E),
      console::Row("HDR to SDR", "VA-API " + OK),
      console::Row("Decoding", "VAAPI " + OK + D + " · " + E + D + "formats not tested" + E),
      console::Row("Quality control", Y + "no libvmaf" + E + D + " · quality checks disabled" + E),
      D + "Not in this FFmpeg build: libsvtav1, VideoToolbox, h264_nvenc, av1_nvenc, Quick Sync, AMF, VAAPI" + E,
      "2 encoders ready, " + Y + "no hardware acceleration" + E,
  };
  // Records keep the colour marks or drop them with the terminal's: compare without them.
  auto plain = [](std::vector<std::string> v) {
    for (auto& s : v) s = console::Plain(s);
    return v;
  };
  EXPECT_EQ(plain(r.More), plain(want));
  EXPECT_EQ(r.Level, "info");
}

TEST(ReportDetect, DoneLineAndBusyMachineWarning) {
  normtest::FakeFFmpeg ff;
  ff.encoders = {"libx264", "hevc_nvenc", "eac3"};
  ff.hwaccels = {"cuda"};
  ff.outcomes = {{"libx264", "ok"}, {"hevc_nvenc", "fail"}, {"dev:cuda=hw", "hang"}};
  ff.install();
  normtest::TempDir work;
  norm::DetectOptions o;
  // Measured and timed out on a clock that only the hanging test moves: a fast failure stays
  // fast however loaded the machine is.
  base::FakeClock still;
  o.clock = &still;
  o.timing.first = 1s;
  o.timing.retryWait = 1ms;
  normtest::HangEnder ender(ff, still, {"dev:cuda=hw"});
  Records rec;
  auto c = norm::DetectAndReport(ff.ctx, work.path, nullptr, o);
  EXPECT_EQ(c.Unsure, std::vector<std::string>{"hwdecode"});
  auto all = rec.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Msg, "Detecting encoding capabilities (FFmpeg fake-1)…");
  auto& more = all[0].More;
  ASSERT_GE(more.size(), 4u);
  EXPECT_EQ(console::Plain(more[0]), console::Plain(console::Row("H264 software", OK)));
  EXPECT_EQ(console::Plain(more[1]), console::Plain(console::Row("HEVC NVENC", "no device")));
  std::vector<std::string> plain;
  for (auto& m : more) plain.push_back(console::Plain(m));
  EXPECT_NE(std::find(plain.begin(), plain.end(),
                      console::Plain(console::Row("Decoding", "processor · hardware decoder inconclusive"))),
            plain.end());
  EXPECT_NE(std::find(plain.begin(), plain.end(), console::Plain(console::Row("Audio", "E-AC-3"))), plain.end());
  EXPECT_TRUE(console::Plain(more.back()).starts_with("Done in "));
  EXPECT_TRUE(console::Plain(more.back()).ends_with(" · 1 encoder ready, no hardware acceleration")) << more.back();
  EXPECT_EQ(all[1].Level, "warn");
  EXPECT_EQ(all[1].Msg, "Busy machine: some tests were inconclusive, run again in " + console::Duration(10min));
}

// The server stops while a merely slow test encode runs: the rows left say so, none says
// "failed", and no second detection is announced.
TEST(ReportDetect, StopDuringATestIsReportedAsAStop) {
  normtest::FakeFFmpeg ff;
  ff.encoders = {"libx264", "libx265", "libsvtav1"};
  ff.outcomes = {{"libx264", "ok"}, {"libx265", "slowok 30"}, {"libsvtav1", "ok"}};
  ff.install();
  normtest::TempDir work;
  norm::DetectOptions o;
  o.timing.first = 60s;
  auto [ctx, cancel] = base::withCancel(ff.ctx);
  Records rec;
  norm::Capabilities c;
  std::thread detecting([&, ctx = ctx] { c = norm::DetectAndReport(ctx, work.path, nullptr, o); });
  while (ff.runs("libx265") == 0) std::this_thread::sleep_for(5ms);  // the slow run has started
  cancel();
  detecting.join();
  EXPECT_TRUE(c.Can("libx264", 8));
  EXPECT_FALSE(c.Can("libx265", 8));
  EXPECT_EQ(c.Unsure, (std::vector<std::string>{"libx265", "libsvtav1"}));
  EXPECT_EQ(ff.runs("libsvtav1"), 0);
  auto all = rec.all();
  ASSERT_EQ(all.size(), 1u);  // no busy-machine warning
  std::vector<std::string> plain;
  for (auto& m : all[0].More) plain.push_back(console::Plain(m));
  ASSERT_GE(plain.size(), 3u);
  EXPECT_EQ(plain[0], console::Plain(console::Row("H264 software", "OK")));
  EXPECT_EQ(plain[1], console::Plain(console::Row("HEVC software", "stopped before its test ended")));
  EXPECT_EQ(plain[2], console::Plain(console::Row("AV1  software", "stopped before its test ended")));
  for (auto& l : plain) EXPECT_EQ(l.find("failed"), std::string::npos) << l;
  EXPECT_TRUE(plain.back().starts_with("Stopped after ")) << plain.back();
  EXPECT_TRUE(plain.back().ends_with(", before the tests ended")) << plain.back();
}

// A stop during ffmpeg's listings ends them: the detection does not outlast the server's
// wait for its tasks, and its block (which holds every other console line) closes.
TEST(ReportDetect, StopDuringTheListingsEndsThem) {
  normtest::FakeFFmpeg ff;
  ff.encoders = {"libx264"};
  ff.outcomes = {{"libx264", "ok"}};
  ff.slowListing = "60";
  ff.install();
  normtest::TempDir work;
  auto [ctx, cancel] = base::withCancel(ff.ctx);
  Records rec;
  norm::Capabilities c;
  std::thread detecting([&, ctx = ctx] { c = norm::DetectAndReport(ctx, work.path, nullptr); });
  while (!std::filesystem::exists(ff.dir.path + "/listing")) std::this_thread::sleep_for(5ms);
  cancel();
  detecting.join();
  EXPECT_FALSE(std::filesystem::exists(ff.dir.path + "/listed"));  // killed, not waited for
  EXPECT_EQ(ff.runs("libx264"), 0);
  auto all = rec.all();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_FALSE(all[0].More.empty());
  EXPECT_TRUE(console::Plain(all[0].More.back()).starts_with("Stopped after ")) << all[0].More.back();
  for (auto& m : all[0].More) EXPECT_EQ(console::Plain(m).find("Not in this FFmpeg build"), std::string::npos) << m;
}

TEST(ReportDetect, RealFFmpegFindsTheSoftwareEncoders) {
  normtest::TempDir work;
  Records rec;
  auto c = norm::DetectAndReport(base::background(), work.path, nullptr);
  EXPECT_EQ(c.FFmpeg, ff::Version(base::background()));
  EXPECT_EQ(c.Rev, 5);
  EXPECT_TRUE(c.Can("libx264", 8));
  EXPECT_TRUE(c.Can("libx265", 8));
  EXPECT_TRUE(c.Can("libx265", 10));
  EXPECT_FALSE(c.Encoders10.contains("libx264"));
  if (ff::HasEncoder(base::background(), "libsvtav1")) {
    EXPECT_TRUE(c.Can("libsvtav1", 8));
  }
  // No video chip here: the hardware encoders ffmpeg lists are members, and false.
  for (auto& e : norm::Encoders()) {
    if (!norm::isHardware(e.Family)) continue;
    EXPECT_EQ(c.Encoders.contains(e.Name), ff::HasEncoder(base::background(), e.Name)) << e.Name;
    EXPECT_FALSE(c.Can(e.Name, 8)) << e.Name;
  }
  EXPECT_EQ(c.HWDecode, "");
  EXPECT_TRUE(c.Filters["scale"]);
  EXPECT_TRUE(c.Audio["aac"]);
  EXPECT_GE(c.CPUs, 1);
  for (auto& e : std::filesystem::directory_iterator(work.path)) ADD_FAILURE() << "left behind: " << e.path();

  auto all = rec.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].Msg, "Detecting encoding capabilities (FFmpeg " + ff::Version(base::background()) + ")…");
  std::vector<std::string> plain;
  for (auto& m : all[0].More) plain.push_back(console::Plain(m));
  auto has = [&](const std::string& line) { return std::find(plain.begin(), plain.end(), line) != plain.end(); };
  EXPECT_TRUE(has(console::Plain(console::Row("H264 software", "OK"))));
  EXPECT_TRUE(has(console::Plain(console::Row("HEVC software", "OK · 10-bit OK"))));
  EXPECT_TRUE(has(console::Plain(console::Row("Decoding", "processor · no hardware decoder"))));
  EXPECT_TRUE(plain.back().starts_with("Done in ")) << plain.back();
  EXPECT_NE(plain.back().find(" encoders ready, no hardware acceleration"), std::string::npos) << plain.back();
}

}  // namespace
