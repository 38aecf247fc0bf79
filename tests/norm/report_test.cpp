/*
 * Checks the console text that reports which encoders, decoders and filters an FFmpeg build can
 * use. The first tests format single rows from hand-made flags and capability records, and one
 * prints a stored record. The others run the whole detection, mostly against a fake ffmpeg whose
 * listings and outcomes the test sets, and the last one against the installed program. In the
 * tests that log, a Records object must exist before the report starts, since it catches the
 * output through the console's sink; its all() flushes before reading. Whole rows are mostly
 * compared without their colour marks.
 */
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
#include "support/eventually.h"

using namespace brindel;
using namespace std::chrono_literals;

namespace {

// Terminal codes for green, yellow, red, dim and reset. They must stay above ok and unc, which are
// built from them: globals in one file are initialised in the order of their definition.
const std::string G = "\x1b[32m", Y = "\x1b[33m", R = "\x1b[31m", D = "\x1b[2m", E = "\x1b[0m";
const std::string ok = G + "OK" + E;
const std::string unc = Y + " (unconfirmed, busy machine)" + E;

// Collects the console's records for the length of a test.
struct Records {
  // Guards got, because the sink and all() may run on different threads.
  std::mutex mu;
  std::vector<console::Record> got;
  // The sink keeps a pointer to this object, so it must stay in place while installed; the mutex
  // member already rules out copying and moving.
  Records() {
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(mu);
      got.push_back(r);
    });
  }
  // Detaches the sink, so that a later record is not written into a destroyed object.
  ~Records() { console::setSink(nullptr); }
  std::vector<console::Record> all() {
    // Flushes before taking the lock: the sink needs the same mutex, so holding it here could
    // block a delivery that the flush waits for.
    console::flush();
    std::lock_guard lk(mu);
    return got;
  }
};

// Looks an encoder up by name. The result is dereferenced unchecked, so the name must be one that
// the table holds.
norm::Encoder row(const std::string& name) { return *norm::encoderByName(name); }

TEST(ReportRows, EncoderStatusByFlags) {
  struct Case {
    std::string encoder;
    // The last three cases set two further flags, for a stop during the 8-bit and during the
    // 10-bit test.
    norm::EncoderFlags f;  // listed, passed8, passed10, tested10, unsure8, unsure10
    std::string want;
  };
  // The same flags read differently by encoder: a listed one that did not pass has "failed" in
  // software but finds "no device" in hardware. An unsure flag turns a failure into "inconclusive"
  // and a pass into an unconfirmed one. The 8-bit stop flag outranks even a pass.
  const Case cases[] = {
      {"libx264", {true, true, false, false, false, false}, ok},
      {"libx264", {true, true, false, false, true, false}, ok + unc},
      {"libx265", {true, true, true, true, false, false}, ok + D + " · " + E + "10-bit " + ok},
      {"libx265", {true, true, true, true, false, true}, ok + D + " · " + E + "10-bit " + ok + unc},
      {"libx265", {true, true, false, true, false, true}, ok + D + " · 10-bit " + E + Y + "inconclusive" + E},
      {"hevc_nvenc", {true, true, false, true, false, false}, ok + D + " · 10-bit unsupported" + E},
      {"libx265", {true, false, false, false, false, false}, R + "failed" + E},
      {"hevc_nvenc", {true, false, false, false, false, false}, D + "no device" + E},
      {"hevc_nvenc", {true, false, false, false, true, false}, Y + "inconclusive" + E + D + " · busy machine" + E},
      // Cut short by a stop: neither failed nor unsupported, whatever was kept from before.
      {"libx265", {true, false, false, false, true, false, true, false}, D + "stopped before its test ended" + E},
      {"libx265", {true, true, false, false, true, false, true, false}, D + "stopped before its test ended" + E},
      {"libx265", {true, true, false, true, false, true, false, true},
       ok + D + " · 10-bit stopped before its test ended" + E},
  };
  for (auto& c : cases) EXPECT_EQ(norm::encoderStatus(row(c.encoder), c.f), c.want) << c.encoder;
  // The codec name is padded to four characters, hence the two spaces after AV1.
  EXPECT_EQ(norm::encoderRowLabel(row("libsvtav1")), "AV1  software");
  EXPECT_EQ(norm::encoderRowLabel(row("h264_qsv")), "H264 Quick Sync");
  EXPECT_EQ(norm::encoderRowLabel(row("hevc_videotoolbox")), "HEVC VideoToolbox");
}

TEST(ReportRows, MissingEncodersSummaryAndChipFormats) {
  std::vector<norm::Encoder> missing;
  for (auto& e : norm::encoders())
    if (e.family == "videotoolbox" || e.family == "amf" || e.name == "av1_qsv") missing.push_back(e);
  // A family missing as a whole is given by its name, one missing in part by its encoders. The
  // order is that of the encoder table, which the loop above followed.
  EXPECT_EQ(norm::missingLabel(missing), "VideoToolbox, av1_qsv, AMF");
  EXPECT_EQ(norm::missingLabel({row("h264_nvenc"), row("hevc_nvenc")}), "h264_nvenc, hevc_nvenc");

  norm::Capabilities c;
  c.encoders = {{"libx264", true}, {"libx265", true}, {"libsvtav1", true}, {"h264_nvenc", true}, {"hevc_nvenc", true},
                {"av1_nvenc", false}, {"h264_vaapi", false}};
  // Five of the seven entries are true, and two of those are hardware. The false VAAPI entry adds
  // neither to the counts nor to the names in brackets.
  EXPECT_EQ(norm::capsSummary(c), "5 encoders ready, 2 hardware accelerated (NVENC)");
  c.encoders["h264_vaapi"] = true;
  EXPECT_EQ(norm::capsSummary(c), "6 encoders ready, 3 hardware accelerated (NVENC, VAAPI)");
  norm::Capabilities one;
  one.encoders = {{"libx264", true}, {"h264_nvenc", false}};
  EXPECT_EQ(norm::capsSummary(one), "1 encoder ready, " + Y + "no hardware acceleration" + E);

  norm::Capabilities hw;
  hw.hwDecode = "vaapi";
  // hwDecodes has not been set yet, which differs from a set map with false entries: that one
  // means tested and not supported.
  EXPECT_EQ(norm::chipFormats(hw), D + "formats not tested" + E);
  hw.hwDecodes = std::map<std::string, bool>{{"h264/8", true},  {"hevc/8", true}, {"hevc/10", true},
                                             {"vp9/10", true},  {"vp9/8", false}, {"av1/8", false}};
  // 8-bit alone shows the bare name, both depths show "8/10-bit", and 10-bit alone is spelled out.
  // MPEG-2 has no entry in the map and is still listed as not on the chip.
  EXPECT_EQ(norm::chipFormats(hw), "H264" + D + " · " + E + "HEVC 8/10-bit" + D + " · " + E + "VP9 10-bit" + D +
                                       " · not on the chip: AV1, MPEG-2" + E);
  hw.unsure = {"hwdecodes"};
  EXPECT_EQ(norm::chipFormats(hw).substr(norm::chipFormats(hw).size() - unc.size()), unc);
}

TEST(ReportCached, StoredRecordInTheConsolesFormat) {
  console::setColorForTest(false);
  norm::Capabilities c;
  c.ffmpeg = "5.1.6-0+deb12u1";
  // A false entry is an encoder that the build has but that did not work, here shown as "no
  // device". One with no entry at all lands in the "Not in this FFmpeg build" row.
  c.encoders = {{"libx264", true}, {"libx265", true}, {"hevc_nvenc", false}};
  c.encoders10 = {{"libx265", true}};
  c.audio = {{"aac", true}, {"aac_at", false}, {"libopus", true}, {"eac3", false}};
  c.scaler = "swscale";
  c.hwDecode = "vaapi";
  c.scaleHQ = false;
  c.tonemap = "vaapi";
  c.rev = 5;
  // The second value is the zone's offset in seconds. It is stored with the time, so the expected
  // hour does not depend on the zone of the machine running the test.
  c.tested = {base::SysTime(std::chrono::seconds(1772716029)), 3600};  // 14:07 at +01:00
  Records rec;
  norm::reportCached(c);
  auto all = rec.all();
  ASSERT_EQ(all.size(), 1u);  // one block, no warning
  auto& r = all[0];
  EXPECT_EQ(r.msg, "Encoding capabilities (FFmpeg 5.1.6-0+deb12u1, tested 5 Mar 14:07)");
  // The record sets no filters, which gives the remarks on zscale and libvmaf. Working VA-API
  // decoding and tone mapping do not count as acceleration in the last row, since that looks at
  // encoders. h264_nvenc and av1_nvenc stand by name because hevc_nvenc is in the build.
  std::vector<std::string> want = {
      console::row("H264 software", ok),
      console::row("HEVC software", ok + D + " · " + E + "10-bit " + ok),
      console::row("HEVC NVENC", D + "no device" + E),
      console::row("Audio", "AAC" + D + " · " + E + "Opus"),
      console::row("Scaler", "swscale" + D + " (lanczos; zscale not in this build)" + E),
      console::row("Scaling on the chip", "by halves " + D + "(no best filter: the driver's own)" + E),
      console::row("HDR to SDR", "VA-API " + ok),
      console::row("Decoding", "VAAPI " + ok + D + " · " + E + D + "formats not tested" + E),
      console::row("Quality control", Y + "no libvmaf" + E + D + " · quality checks disabled" + E),
      D + "Not in this FFmpeg build: libsvtav1, VideoToolbox, h264_nvenc, av1_nvenc, Quick Sync, AMF, VAAPI" + E,
      "2 encoders ready, " + Y + "no hardware acceleration" + E,
  };
  // Records keep the colour marks or drop them with the terminal's: compare without them.
  auto plain = [](std::vector<std::string> v) {
    for (auto& s : v) s = console::plain(s);
    return v;
  };
  EXPECT_EQ(plain(r.more), plain(want));
  EXPECT_EQ(r.level, "info");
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
  // The options hold only a pointer, so the clock has to outlive the detection.
  o.clock = &still;
  o.timing.first = 1s;
  o.timing.retryWait = 1ms;
  // Declared after the fake and the clock it is given, so it is destroyed before them.
  normtest::HangEnder ender(ff, still, {"dev:cuda=hw"});
  Records rec;
  auto c = norm::detectAndReport(ff.ctx, work.path, nullptr, o);
  // The NVENC failure is not in the list: a quick refusal is a definite answer, a timeout is not.
  EXPECT_EQ(c.unsure, std::vector<std::string>{"hwdecode"});
  auto all = rec.all();
  // The detection block and the warning. The size must hold before the rows are indexed below.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].msg, "Detecting encoding capabilities (FFmpeg fake-1)…");
  auto& more = all[0].more;
  ASSERT_GE(more.size(), 4u);
  EXPECT_EQ(console::plain(more[0]), console::plain(console::row("H264 software", ok)));
  EXPECT_EQ(console::plain(more[1]), console::plain(console::row("HEVC NVENC", "no device")));
  std::vector<std::string> plain;
  for (auto& m : more) plain.push_back(console::plain(m));
  // Searched for and not indexed, so the test does not depend on how many rows come before it.
  EXPECT_NE(std::find(plain.begin(), plain.end(),
                      console::plain(console::row("Decoding", "processor · hardware decoder inconclusive"))),
            plain.end());
  EXPECT_NE(std::find(plain.begin(), plain.end(), console::plain(console::row("Audio", "E-AC-3"))), plain.end());
  EXPECT_TRUE(console::plain(more.back()).starts_with("Done in "));
  EXPECT_TRUE(console::plain(more.back()).ends_with(" · 1 encoder ready, no hardware acceleration")) << more.back();
  EXPECT_EQ(all[1].level, "warn");
  EXPECT_EQ(all[1].msg, "Busy machine: some tests were inconclusive, run again in " + console::duration(10min));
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
  // A generous limit, so that it is the stop and not a timeout that ends the slow encode.
  o.timing.first = 60s;
  auto [ctx, cancel] = base::withCancel(ff.ctx);
  Records rec;
  norm::Capabilities c;
  // ctx is a structured binding, so the lambda takes its own copy through an initialiser. The
  // thread writes c, which the test must not read before the join.
  std::thread detecting([&, ctx = ctx] { c = norm::detectAndReport(ctx, work.path, nullptr, o); });
  // Without this wait the stop could come before the libx265 test begins, and the checks on what
  // was already finished would depend on luck.
  brindel::testsupport::eventually([&] { return ff.runs("libx265") > 0; });  // the slow run has started
  cancel();
  detecting.join();
  EXPECT_TRUE(c.can("libx264", 8));
  EXPECT_FALSE(c.can("libx265", 8));
  // libsvtav1 is unsure although it never ran, as the next line shows: a stop leaves the untested
  // encoders open and does not mark them as failed.
  EXPECT_EQ(c.unsure, (std::vector<std::string>{"libx265", "libsvtav1"}));
  EXPECT_EQ(ff.runs("libsvtav1"), 0);
  auto all = rec.all();
  ASSERT_EQ(all.size(), 1u);  // no busy-machine warning
  std::vector<std::string> plain;
  for (auto& m : all[0].more) plain.push_back(console::plain(m));
  ASSERT_GE(plain.size(), 3u);
  EXPECT_EQ(plain[0], console::plain(console::row("H264 software", "OK")));
  EXPECT_EQ(plain[1], console::plain(console::row("HEVC software", "stopped before its test ended")));
  EXPECT_EQ(plain[2], console::plain(console::row("AV1  software", "stopped before its test ended")));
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
  std::thread detecting([&, ctx = ctx] { c = norm::detectAndReport(ctx, work.path, nullptr); });
  // The marker file shows that the fake has begun its listing, so the stop falls into the middle
  // of it.
  brindel::testsupport::eventually([&] { return std::filesystem::exists(ff.dir.path + "/listing"); });
  cancel();
  detecting.join();
  EXPECT_FALSE(std::filesystem::exists(ff.dir.path + "/listed"));  // killed, not waited for
  EXPECT_EQ(ff.runs("libx264"), 0);
  auto all = rec.all();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_FALSE(all[0].more.empty());
  EXPECT_TRUE(console::plain(all[0].more.back()).starts_with("Stopped after ")) << all[0].more.back();
  // A listing cut short says nothing about what the build lacks, so no encoder may be reported as
  // missing from it.
  for (auto& m : all[0].more) EXPECT_EQ(console::plain(m).find("Not in this FFmpeg build"), std::string::npos) << m;
}

// Depends on the machine: it needs an installed ffmpeg with libx264 and libx265, and no usable
// video hardware.
TEST(ReportDetect, RealFFmpegFindsTheSoftwareEncoders) {
  normtest::TempDir work;
  Records rec;
  auto c = norm::detectAndReport(base::background(), work.path, nullptr);
  EXPECT_EQ(c.ffmpeg, ff::version(base::background()));
  EXPECT_EQ(c.rev, 5);
  EXPECT_TRUE(c.can("libx264", 8));
  EXPECT_TRUE(c.can("libx265", 8));
  EXPECT_TRUE(c.can("libx265", 10));
  // libx264 gets no 10-bit test, so it must have no entry at all, which is more than a false one.
  EXPECT_FALSE(c.encoders10.contains("libx264"));
  if (ff::hasEncoder(base::background(), "libsvtav1")) {
    EXPECT_TRUE(c.can("libsvtav1", 8));
  }
  // No video chip here: the hardware encoders ffmpeg lists are members, and false.
  for (auto& e : norm::encoders()) {
    if (!norm::isHardware(e.family)) continue;
    // Being listed and being usable are kept apart: the entry exists exactly when ffmpeg lists the
    // encoder, while can() stays false without a device.
    EXPECT_EQ(c.encoders.contains(e.name), ff::hasEncoder(base::background(), e.name)) << e.name;
    EXPECT_FALSE(c.can(e.name, 8)) << e.name;
  }
  EXPECT_EQ(c.hwDecode, "");
  EXPECT_TRUE(c.filters["scale"]);
  EXPECT_TRUE(c.audio["aac"]);
  EXPECT_GE(c.cpus, 1);
  // The test encodes must clean up after themselves; each leftover is reported by its path.
  for (auto& e : std::filesystem::directory_iterator(work.path)) ADD_FAILURE() << "left behind: " << e.path();

  auto all = rec.all();
  // The number of records is left open, since a real machine under load may add the busy warning
  // after the block.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].msg, "Detecting encoding capabilities (FFmpeg " + ff::version(base::background()) + ")…");
  std::vector<std::string> plain;
  for (auto& m : all[0].more) plain.push_back(console::plain(m));
  auto has = [&](const std::string& line) { return std::find(plain.begin(), plain.end(), line) != plain.end(); };
  EXPECT_TRUE(has(console::plain(console::row("H264 software", "OK"))));
  EXPECT_TRUE(has(console::plain(console::row("HEVC software", "OK · 10-bit OK"))));
  EXPECT_TRUE(has(console::plain(console::row("Decoding", "processor · no hardware decoder"))));
  EXPECT_TRUE(plain.back().starts_with("Done in ")) << plain.back();
  // The count before "encoders" is not checked, because it depends on whether the build has
  // libsvtav1.
  EXPECT_NE(plain.back().find(" encoders ready, no hardware acceleration"), std::string::npos) << plain.back();
}

}  // namespace
