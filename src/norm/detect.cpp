/*
 * Finds out what the installed ffmpeg can really do by running it on short synthetic clips.
 * detectCapabilities takes ffmpeg's own listings as candidates, tests encoders, then decoding
 * devices, then the VA-API extras, and gathers the answers in one record. The order matters, since
 * later tests read what earlier ones put there. The test runs go through timedRun; those for
 * encoders and devices are also wrapped in probe, which retries doubtful failures and weighs them
 * against a previous record. Encoder and decoding results that remain in doubt are listed in the
 * record's unsure.
 */
#include "norm/detect.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "ff/tools.h"
#include "norm/chip.h"
#include "norm/encoders.h"

namespace brindel::norm {

namespace fs = std::filesystem;
using base::Context;
using base::Duration;

namespace detect {

namespace detect_impl {

struct Timed {
  bool ok = false;
  bool deadlinePassed = false;  // the run's own context ended (deadline or cancellation)
  bool stopped = false;         // … because the detection's context ended
  Duration took{};
  // True when the run hit its own deadline while the detection went on. A stop of the detection
  // ends the run's context as well, so deadlinePassed alone cannot tell the two apart.
  bool timedOut() const { return deadlinePassed && !stopped; }
};

// One ffmpeg run under a deadline, both measured and ended on the detection's clock (a
// test's fake clock ends a hanging run when the test moves it, however slowly a loaded
// machine starts the others). Whether it ran out of time is told by its own context.
Timed timedRun(const Context& ctx, Duration deadline, std::vector<std::string> args, const DetectOptions& opt) {
  auto [dctx, cancel] = base::withCancel(ctx);
  auto timer = opt.clock->afterFunc(deadline, [cancel = cancel] {
    cancel(base::Error(base::ErrorKind::Deadline, "context deadline exceeded"));
  });
  auto start = opt.clock->mono();
  auto r = ff::run(dctx, std::move(args));
  timer->stop();
  Timed t;
  t.took = opt.clock->mono() - start;
  t.ok = r.has_value();
  // Has to be read before cancel() below, after which dctx would be done for every failed run. A
  // run that succeeded just as its time ran out is not held to be late.
  t.deadlinePassed = !t.ok && dctx.done();
  t.stopped = !t.ok && ctx.done();
  cancel();
  return t;
}

// A run also counts as slow when it took over a third of its deadline: with 30 s, a failure after
// 11 s is slow and may be retried. A pass is never marked stopped.
TestResult resultOf(const Timed& t, bool passed, Duration deadline) {
  return TestResult{passed, t.timedOut() || t.took > deadline / 3, !passed && t.stopped};
}

// Gives -1 for a file that cannot be examined, so the size check in testEncode fails for a missing
// file too.
int64_t fileSize(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_size;
}

bool previous(const std::map<std::string, bool>* m, const std::string& name) {
  if (!m) return false;
  auto it = m->find(name);
  return it != m->end() && it->second;
}

}  // namespace detect_impl

// Runs the test at most three times, doubling the limit each time: a first limit of 10 s gives 10,
// 20 and 40 s, with waits of one and two times retryWait between. A quick failure of something
// that had not passed before is final after one run.
ProbeResult probe(const Context& ctx, bool passedBefore, const std::function<TestResult(Duration)>& test,
                  const DetectOptions& opt) {
  Duration timeout = opt.timing.first;
  TestResult r = test(timeout);
  int runs = 1;
  while (!r.passed && !r.stopped && (r.slow || passedBefore) && runs < 3 && !ctx.done()) {
    Duration wait = opt.timing.retryWait * runs;
    bool waited = opt.sleep ? opt.sleep(ctx, wait) : base::sleep(ctx, wait);
    if (!waited || ctx.done()) break;
    timeout *= 2;
    r = test(timeout);
    ++runs;
  }
  if (r.passed) return {true, false};
  // A stop, also one during the wait: nothing was proven either way.
  if (r.stopped || ctx.done()) return {passedBefore, true, true};
  // An earlier pass outweighs the failures seen now: it stays, marked unsure.
  if (passedBefore) return {true, true};
  return {false, r.slow};
}

// The output path has to stay last, because testEncode takes it from there to check and delete the
// file.
std::vector<std::string> testEncodeArgs(const Encoder& enc, int bits, const std::string& workDir) {
  std::vector<std::string> a;
  const bool sw = enc.family == "software";
  const bool vaapi = enc.family == "vaapi";
  if (vaapi) a.insert(a.end(), {"-vaapi_device", vaapiDevice()});
  a.insert(a.end(), {"-f", "lavfi", "-i", "testsrc2=size=426x240:rate=24:duration=1"});
  // Hardware encoders get the semi-planar layouts nv12 and p010le, software encoders the planar
  // ones.
  std::string pix = bits == 10 ? (sw ? "yuv420p10le" : "p010le") : (sw ? "yuv420p" : "nv12");
  a.insert(a.end(), {"-vf", "format=" + pix + (vaapi ? ",hwupload" : "")});
  Rung r;
  r.height = 240;
  r.codec = enc.codec;
  r.bits = bits;
  r.crf = 28;
  r.maxKbps = 500;
  auto ea = encoderArgs(enc, "sdr", 24, r, "", "", "speed");
  a.insert(a.end(), ea.begin(), ea.end());
  a.insert(a.end(), {"-f", "mp4", (fs::path(workDir) / fmt::format("captest_{}_{}.mp4", enc.name, bits)).string()});
  return a;
}

TestResult testEncode(const Context& ctx, const Encoder& enc, int bits, const std::string& workDir, Duration timeout,
                      const DetectOptions& opt) {
  auto args = testEncodeArgs(enc, bits, workDir);
  std::string out = args.back();
  auto t = detect_impl::timedRun(ctx, timeout, std::move(args), opt);
  // A pass also needs over 1000 bytes of output, so a run that ends without error but writes
  // almost nothing is a failure.
  TestResult r = detect_impl::resultOf(t, t.ok && detect_impl::fileSize(out) > 1000, timeout);
  std::error_code ec;
  fs::remove(out, ec);
  return r;
}

// Tries the devices in the order of the list and keeps the first that passes. The run decodes no
// video; it creates the device beside an empty source. Doubt about an earlier kind stays in unsure
// even when a later one passes.
HWDecodeResult detectHWDecode(const Context& ctx, const std::set<std::string>& hwaccels, std::string_view prevKind,
                              const DetectOptions& opt) {
  HWDecodeResult res;
  for (const char* kind : {"videotoolbox", "cuda", "d3d11va", "vaapi"}) {
    if (!hwaccels.contains(kind)) continue;
    std::string spec = std::string(kind) + "=hw";
    if (std::string_view(kind) == "vaapi") spec += ":" + vaapiDevice();
    auto p = probe(ctx, prevKind == kind, [&](Duration T) {
      // The run gets half of the probe's limit, and slowness is judged against that half.
      Duration deadline = T / 2;
      auto t = detect_impl::timedRun(
          ctx, deadline, {"-init_hw_device", spec, "-f", "lavfi", "-i", "nullsrc=d=0.1", "-f", "null", "-"}, opt);
      return detect_impl::resultOf(t, t.ok, deadline);
    }, opt);
    if (p.unsure) res.unsure = true;
    if (p.passed) {
      res.kind = kind;
      break;
    }
    if (p.stopped) break;
  }
  return res;
}

// A format absent from the result was not tested, for want of a software encoder or a sample.
// False means the sample was made but the decoding run did not succeed.
HWDecodesResult detectHWDecodes(const Context& ctx, std::string_view kind, const std::set<std::string>& encoders,
                                const std::string& workDir, const DetectOptions& opt) {
  HWDecodesResult res;
  std::string tmpl = (fs::path(workDir) / "decode-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl, so the folder's real name is known only after this call.
  if (!::mkdtemp(tmpl.data())) {
    res.unsure = true;
    return res;
  }
  const std::string dir = tmpl;
  struct Row {
    const char* codec;
    int bits;
    std::vector<const char*> candidates;
    std::vector<std::string> extra;
  };
  const Row rows[] = {
      {"h264", 8, {"libx264"}, {}},
      {"hevc", 8, {"libx265"}, {"-x265-params", "log-level=error"}},
      {"hevc", 10, {"libx265"}, {"-x265-params", "log-level=error"}},
      {"vp9", 8, {"libvpx-vp9"}, {}},
      {"vp9", 10, {"libvpx-vp9"}, {"-profile:v", "2"}},
      {"av1", 8, {"libsvtav1", "libaom-av1", "librav1e"}, {}},
      {"av1", 10, {"libsvtav1", "libaom-av1", "librav1e"}, {}},
  };
  // The first candidate that ffmpeg lists makes a sample of ten frames, which the chip then has to
  // decode. Several candidates guard against builds that lack one of them.
  for (auto& row : rows) {
    const char* enc = nullptr;
    for (auto* c : row.candidates)
      if (encoders.contains(c)) {
        enc = c;
        break;
      }
    if (!enc) continue;
    std::string key = fmt::format("{}/{}", row.codec, row.bits);
    std::string sample = (fs::path(dir) / fmt::format("{}-{}.mkv", row.codec, row.bits)).string();
    std::vector<std::string> make = {"-f",      "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=0.4",
                                     "-frames:v", "10",  "-pix_fmt", row.bits == 10 ? "yuv420p10le" : "yuv420p",
                                     "-c:v",    enc};
    make.insert(make.end(), row.extra.begin(), row.extra.end());
    make.push_back(sample);
    auto m = detect_impl::timedRun(ctx, opt.timing.decode, std::move(make), opt);
    if (m.deadlinePassed) res.unsure = true;
    if (!m.ok) continue;
    auto dl = hwDownload(kind, row.bits);
    std::vector<std::string> dec = dl.args;
    dec.insert(dec.end(), {"-i", sample, "-vf", dl.filter, "-f", "null", "-"});
    auto d = detect_impl::timedRun(ctx, opt.timing.decode, std::move(dec), opt);
    // Also set by a stop of the detection: the false stored below then proves nothing, and unsure
    // says so.
    if (d.deadlinePassed) res.unsure = true;
    res.formats[key] = d.ok;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return res;
}

// A single run without a retry: any failure, a timeout included, reads as no support.
bool detectScaleHQ(const Context& ctx, const Capabilities& c, const DetectOptions& opt) {
  if (c.hwDecode != "vaapi" || !c.filters.contains("scale_vaapi")) return false;
  auto t = detect_impl::timedRun(ctx, opt.timing.chip,
                                 {"-init_hw_device", "vaapi=va:" + vaapiDevice(), "-filter_hw_device", "va", "-f",
                                  "lavfi", "-i", "testsrc2=size=640x360:duration=0.2,format=nv12", "-vf",
                                  "hwupload,scale_vaapi=w=320:h=180:mode=hq,hwdownload,format=nv12", "-f", "null",
                                  "-"},
                                 opt);
  return t.ok;
}

std::string detectTonemap(const Context& ctx, const Capabilities& c, const DetectOptions& opt) {
  if (c.hwDecode != "vaapi") return "";
  // The h264 Quick Sync encoder goes first, then a VA-API encoder of whatever codec. The choice
  // looks in c, so the encoder results have to be there already.
  const Encoder* enc = nullptr;
  for (auto& e : encoders())
    if (e.codec == "h264" && e.family == "qsv" && can(&c, e.name, 8)) {
      enc = &e;
      break;
    }
  if (!enc)
    for (auto& e : encoders())
      if (e.family == "vaapi" && can(&c, e.name, 8)) {
        enc = &e;
        break;
      }
  if (!enc) return "";
  for (const char* kind : {"vaapi", "opencl"}) {
    if (!c.filters.contains(std::string("tonemap_") + kind)) continue;
    // Tests the same chain builder that real work uses, with uploaded PQ frames going from 360 to
    // 180 lines. That is exactly half, so vaapiScale adds no halving step.
    Chain ch = intelChain(&c, *enc, kind, 360, 320, 180, "pq", false, true, "");
    std::vector<std::string> args = ch.input;
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "testsrc2=size=640x360:duration=0.2,format=p010le,setparams=color_primaries=bt2020:"
                             "color_trc=smpte2084:colorspace=bt2020nc",
                             "-vf", ch.filter, "-c:v", enc->name, "-f", "null", "-"});
    if (detect_impl::timedRun(ctx, opt.timing.chip, std::move(args), opt).ok) return kind;
  }
  return "";
}

}  // namespace detect

Capabilities detectCapabilities(const Context& ctx, const std::string& workDir, const Capabilities* prev,
                                const DetectObserver& observer, const DetectOptions& opt) {
  using namespace detect;
  // The candidates, and the previous record only when it is of this ffmpeg and revision.
  ff::Detected listed = ff::detectCaps(ctx);  // a stop ends the listings too
  // Results from another ffmpeg version or revision must not sway probe, so they are dropped.
  if (prev && (prev->ffmpeg != listed.version || prev->rev != kCapsRev)) prev = nullptr;

  // The new record.
  Capabilities c;
  c.ffmpeg = listed.version;
  c.os = buildOS();
  c.arch = buildArch();
  // hardware_concurrency may return 0 when the count is unknown.
  c.cpus = std::max(1u, std::thread::hardware_concurrency());
  for (auto& f : listed.filters) c.filters[f] = true;
  c.vmaf = listed.filters.contains("libvmaf");
  c.scaler = listed.filters.contains("zscale") ? "zscale" : "swscale";
  c.rev = kCapsRev;
  c.tested = localTime(opt.clock->now());
  // Audio encoders are taken from the listing alone, without a test run.
  for (const char* a : {"aac", "aac_at", "libopus", "eac3"}) c.audio[a] = listed.encoders.contains(a);

  // The work folder; a failure makes the test encodes fail.
  std::error_code ec;
  fs::create_directories(workDir, ec);

  // Each encoder of the table.
  for (auto& e : encoders()) {
    // An encoder that ffmpeg does not list gets no entry in c.encoders, yet the observer is called
    // for it too.
    EncoderFlags fl;
    if (listed.encoders.contains(e.name)) {
      fl.listed = true;
      auto p8 = probe(ctx, detect_impl::previous(prev ? &prev->encoders : nullptr, e.name),
                      [&](Duration t) { return testEncode(ctx, e, 8, workDir, t, opt); }, opt);
      c.encoders[e.name] = p8.passed;
      fl.passed8 = p8.passed;
      fl.unsure8 = p8.unsure;
      fl.stopped8 = p8.stopped;
      if (p8.unsure) c.unsure.push_back(e.name);
      // Ten bits is tried after an 8-bit pass that no stop cut short, and not for h264. The suffix
      // "/10" keeps its doubts apart from the 8-bit ones.
      if (e.codec != "h264" && p8.passed && !p8.stopped) {
        auto p10 = probe(ctx, detect_impl::previous(prev ? &prev->encoders10 : nullptr, e.name),
                         [&](Duration t) { return testEncode(ctx, e, 10, workDir, t, opt); }, opt);
        c.encoders10[e.name] = p10.passed;
        fl.tested10 = true;
        fl.passed10 = p10.passed;
        fl.unsure10 = p10.unsure;
        fl.stopped10 = p10.stopped;
        if (p10.unsure) c.unsure.push_back(e.name + "/10");
      }
    }
    if (observer) observer(e, fl);
  }

  // Decoding on the chip.
  auto hw = detectHWDecode(ctx, listed.hwAccels, prev ? std::string_view(prev->hwDecode) : std::string_view(), opt);
  c.hwDecode = hw.kind;
  if (hw.unsure) c.unsure.push_back("hwdecode");
  if (!c.hwDecode.empty()) {
    auto f = detectHWDecodes(ctx, c.hwDecode, listed.encoders, workDir, opt);
    c.hwDecodes = std::move(f.formats);
    if (f.unsure) c.unsure.push_back("hwdecodes");
  }

  // The VA-API extras, on the record built so far.
  c.scaleHQ = detectScaleHQ(ctx, c, opt);
  // Has to follow the scaleHQ test, because the tone-map test builds its chain from c, scaler mode
  // included.
  c.tonemap = detectTonemap(ctx, c, opt);
  return c;
}

}  // namespace brindel::norm
