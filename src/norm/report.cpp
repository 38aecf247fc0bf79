/*
 * Prints the console block that tells which encoders, decoders and other features the FFmpeg build
 * offers. detectAndReport runs the tests and prints an encoder's row from a callback as its result
 * arrives; reportCached rebuilds such rows from stored capabilities without testing. Encoders
 * missing from the build get no row and are gathered for one closing line. Both paths then share
 * reportExtras for the remaining rows and capsSummary for the last line, except that a stopped
 * detection ends its block early without them.
 */
#include "norm/report.h"

#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "console/console.h"
#include "ff/tools.h"

namespace brindel::norm {

namespace report_impl {

std::string codecLabel(std::string_view c) {
  if (c == "h264") return "H264";
  if (c == "hevc") return "HEVC";
  if (c == "av1") return "AV1";
  return std::string(c);
}

std::string familyLabel(std::string_view f) {
  if (f == "software") return "software";
  if (f == "videotoolbox") return "VideoToolbox";
  if (f == "nvenc") return "NVENC";
  if (f == "qsv") return "Quick Sync";
  if (f == "amf") return "AMF";
  if (f == "vaapi") return "VAAPI";
  return std::string(f);
}

std::string accelLabel(std::string_view k) {
  if (k == "videotoolbox") return "VideoToolbox";
  if (k == "cuda") return "CUDA";
  if (k == "d3d11va") return "Direct3D 11";
  if (k == "vaapi") return "VAAPI";
  return std::string(k);
}

std::string tonemapLabel(std::string_view k) {
  if (k == "vaapi") return "VA-API";
  if (k == "opencl") return "OpenCL";
  return std::string(k);
}

std::string ok() { return console::green("OK"); }
std::string unconfirmed() { return console::yellow(" (unconfirmed, busy machine)"); }

std::string joinWith(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

bool listed(const std::map<std::string, bool>& m, const char* k) {
  auto it = m.find(k);
  return it != m.end() && it->second;
}

}  // namespace report_impl

std::string encoderRowLabel(const Encoder& e) {
  // Pads the codec to four characters so that the families line up: "AV1" gets one more space than
  // "H264".
  return fmt::format("{:<4} {}", report_impl::codecLabel(e.codec), report_impl::familyLabel(e.family));
}

std::string encoderStatus(const Encoder& e, const EncoderFlags& f) {
  using namespace report_impl;
  using console::dim;
  using console::yellow;
  // A stop says nothing of the encoder: its row tells so rather than a failure.
  if (f.stopped8) return dim("stopped before its test ended");
  std::string start = ok() + (f.unsure8 ? unconfirmed() : "");
  // The order matters: a 10-bit test that passed but is unsure reads as OK unconfirmed, so it is
  // looked at before the plain pass and before unsure alone, which reads as inconclusive. What
  // remains of a tested 10-bit is unsupported, and an untested one is not mentioned.
  if (f.passed8) {
    if (f.tested10 && f.stopped10) return start + dim(" · 10-bit stopped before its test ended");
    if (f.tested10 && f.passed10 && f.unsure10) return start + dim(" · ") + "10-bit " + ok() + unconfirmed();
    if (f.tested10 && f.passed10) return start + dim(" · ") + "10-bit " + ok();
    if (f.tested10 && f.unsure10) return start + dim(" · 10-bit ") + yellow("inconclusive");
    if (f.tested10) return start + dim(" · 10-bit unsupported");
    return start;
  }
  // Inconclusive comes before failure, so a test disturbed by a busy machine is not shown as a
  // verdict. A software encoder needs no device, so its failure is shown as one; a hardware
  // encoder's is put down to an absent device.
  if (f.unsure8) return yellow("inconclusive") + dim(" · busy machine");
  if (e.family == "software") return console::red("failed");
  return dim("no device");
}

std::string chipFormats(const Capabilities& c) {
  using namespace report_impl;
  if (!c.hwDecodes) return console::dim("formats not tested");
  std::vector<std::string> on, off;
  const std::pair<const char*, const char*> codecs[] = {
      {"h264", "H264"}, {"hevc", "HEVC"}, {"vp9", "VP9"}, {"av1", "AV1"}, {"mpeg2video", "MPEG-2"}};
  for (auto& [codec, label] : codecs) {
    // Each codec lands in exactly one list: H264 at 8 bits only and HEVC at both depths, with the
    // rest failing, read "H264 · HEVC 8/10-bit · not on the chip: VP9, AV1, MPEG-2".
    bool b8 = decodesOnChip(&c, codec, 8), b10 = decodesOnChip(&c, codec, 10);
    if (b8 && b10) on.push_back(std::string(label) + " 8/10-bit");
    else if (b8) on.push_back(label);
    else if (b10) on.push_back(std::string(label) + " 10-bit");
    else off.push_back(label);
  }
  std::string out = joinWith(on, console::dim(" · "));
  if (!off.empty()) out += console::dim(" · not on the chip: " + joinWith(off, ", "));
  if (isUnsure(&c, "hwdecodes")) out += unconfirmed();
  return out;
}

std::string capsSummary(const Capabilities& c) {
  using namespace report_impl;
  int64_t n = 0, hw = 0;
  std::vector<std::string> families;
  for (auto& e : encoders()) {
    // An encoder counts when it is usable at 8 bits. Hardware ones are counted one by one but
    // named by family, so two usable NVENC encoders beside a software one give n 3, hw 2 and a
    // single "NVENC".
    if (!can(&c, e.name, 8)) continue;
    ++n;
    if (!isHardware(e.family)) continue;
    ++hw;
    auto label = familyLabel(e.family);
    if (std::find(families.begin(), families.end(), label) == families.end()) families.push_back(label);
  }
  std::string start = console::plural(n, "encoder", "encoders") + " ready";
  if (hw == 0) return start + ", " + console::yellow("no hardware acceleration");
  return fmt::format("{}, {} hardware accelerated ({})", start, hw, joinWith(families, ", "));
}

std::string missingLabel(const std::vector<Encoder>& missing) {
  auto isMissing = [&](const Encoder& e) { return std::find(missing.begin(), missing.end(), e) != missing.end(); };
  std::vector<std::string> names, named;
  for (auto& e : encoders()) {
    if (!isMissing(e)) continue;
    if (std::find(named.begin(), named.end(), e.family) != named.end()) continue;
    // A family is named as a whole only when all its encoders are missing. If one of three is
    // present, the other two appear under their own names.
    bool whole = true;
    for (auto& o : encoders())
      if (o.family == e.family && !isMissing(o)) whole = false;
    if (whole) {
      names.push_back(report_impl::familyLabel(e.family));
      named.push_back(e.family);
    } else {
      names.push_back(e.name);
    }
  }
  return report_impl::joinWith(names, ", ");
}

void reportExtras(const Capabilities& c, const std::vector<Encoder>& missing) {
  using namespace report_impl;
  using console::dim;
  using console::item;
  using console::yellow;
  std::vector<std::string> audio;
  if (listed(c.audio, "aac_at")) audio.push_back("AAC (AudioToolbox)");
  else if (listed(c.audio, "aac")) audio.push_back("AAC");
  if (listed(c.audio, "libopus")) audio.push_back("Opus");
  if (listed(c.audio, "eac3")) audio.push_back("E-AC-3");
  item("Audio", joinWith(audio, dim(" · ")));

  item("Scaler", c.scaler + (c.scaler == "swscale" ? dim(" (lanczos; zscale not in this build)") : ""));

  // These rows appear only when the chosen decoder is VAAPI; with another one scaleHQ and tonemap
  // are not reported.
  if (c.hwDecode == "vaapi") {
    item("Scaling on the chip",
         c.scaleHQ ? "by halves, best filter " + ok() : "by halves " + dim("(no best filter: the driver's own)"));
    item("HDR to SDR", !c.tonemap.empty() ? tonemapLabel(c.tonemap) + " " + ok()
                                          : dim("not on the video chip: HDR files converted for HDR screens only"));
  }

  // Four cases: decoder found or not, each sure or unsure. The formats per codec are shown only
  // for a confirmed decoder.
  bool unsure = isUnsure(&c, "hwdecode");
  if (!c.hwDecode.empty() && unsure) item("Decoding", accelLabel(c.hwDecode) + " " + ok() + unconfirmed());
  else if (!c.hwDecode.empty()) item("Decoding", accelLabel(c.hwDecode) + " " + ok() + dim(" · ") + chipFormats(c));
  else if (!unsure) item("Decoding", "processor" + dim(" · no hardware decoder"));
  else item("Decoding", "processor" + dim(" · hardware decoder ") + yellow("inconclusive"));

  item("Quality control", c.vmaf ? "VMAF " + ok() : yellow("no libvmaf") + dim(" · quality checks disabled"));

  if (!missing.empty()) console::detailf("{}", dim("Not in this FFmpeg build: " + missingLabel(missing)));
}

std::string testedLabel(const ZonedTime& t) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The offset, in seconds, is added before gmtime_r, which applies no zone, so the label shows
  // the clock of the zone stored with the test, not of the machine printing it: 23:30 UTC with an
  // offset of 7200 becomes 01:30 of the next day.
  std::time_t s = std::chrono::system_clock::to_time_t(t.at) + t.offset;
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  return fmt::format("{} {} {:02}:{:02}", tm.tm_mday, months[tm.tm_mon], tm.tm_hour, tm.tm_min);
}

Capabilities detectAndReport(const base::Context& ctx, const std::string& workDir, const Capabilities* prev,
                             const DetectOptions& opt) {
  auto start = opt.clock->mono();
  console::begin("Detecting encoding capabilities (FFmpeg {})…", ff::version(ctx));
  // However the detection ends (a crash included), the block is closed: an open block
  // would hold every later console line of the process.
  struct CloseBlock {
    // Cleared before each explicit console::end below, so the destructor does not end the block a
    // second time.
    bool open = true;
    ~CloseBlock() {
      if (open) console::end();
    }
  } block;
  std::vector<Encoder> missing;
  Capabilities c = detectCapabilities(ctx, workDir, prev, [&](const Encoder& e, const EncoderFlags& f) {
    if (f.listed) console::item(encoderRowLabel(e), encoderStatus(e, f));
    else missing.push_back(e);
  }, opt);
  if (ctx.done()) {
    // The server stops: what the rows lack is not a verdict, and no detection follows. The
    // extras are left out: a stop during the listings leaves every encoder unlisted.
    block.open = false;
    console::end("Stopped after {}, before the tests ended", console::duration(opt.clock->mono() - start));
    return c;
  }
  reportExtras(c, missing);
  block.open = false;
  console::end("Done in {} · {}", console::duration(opt.clock->mono() - start), capsSummary(c));
  if (!c.unsure.empty())
    console::warnf("Busy machine: some tests were inconclusive, run again in {}",
                   console::duration(std::chrono::minutes(10)));
  return c;
}

void reportCached(const Capabilities& c) {
  console::begin("Encoding capabilities (FFmpeg {}, tested {})", c.ffmpeg, testedLabel(c.tested));
  std::vector<Encoder> missing;
  for (auto& e : encoders()) {
    auto it = c.encoders.find(e.name);
    // Absence from the map stands for an encoder the build does not list; one that was listed but
    // failed is there with false.
    if (it == c.encoders.end()) {
      missing.push_back(e);
      continue;
    }
    EncoderFlags f;
    f.listed = true;
    f.passed8 = it->second;
    f.passed10 = can(&c, e.name, 10);
    // Presence alone marks the 10-bit test as run, whatever its result; without an entry the row
    // leaves 10-bit out.
    f.tested10 = c.encoders10.contains(e.name);
    f.unsure8 = isUnsure(&c, e.name);
    // The doubt about 10-bit is looked up under the encoder's name with "/10" added, beside the
    // plain name for 8 bits.
    f.unsure10 = isUnsure(&c, e.name + "/10");
    console::item(encoderRowLabel(e), encoderStatus(e, f));
  }
  reportExtras(c, missing);
  console::end("{}", capsSummary(c));
}

}  // namespace brindel::norm
