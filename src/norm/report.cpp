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

std::string ok() { return console::Green("OK"); }
std::string unconfirmed() { return console::Yellow(" (unconfirmed, busy machine)"); }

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
  return fmt::format("{:<4} {}", report_impl::codecLabel(e.Codec), report_impl::familyLabel(e.Family));
}

std::string encoderStatus(const Encoder& e, const EncoderFlags& f) {
  using namespace report_impl;
  using console::Dim;
  using console::Yellow;
  // A stop says nothing of the encoder: its row tells so rather than a failure.
  if (f.stopped8) return Dim("stopped before its test ended");
  std::string start = ok() + (f.unsure8 ? unconfirmed() : "");
  if (f.passed8) {
    if (f.tested10 && f.stopped10) return start + Dim(" · 10-bit stopped before its test ended");
    if (f.tested10 && f.passed10 && f.unsure10) return start + Dim(" · ") + "10-bit " + ok() + unconfirmed();
    if (f.tested10 && f.passed10) return start + Dim(" · ") + "10-bit " + ok();
    if (f.tested10 && f.unsure10) return start + Dim(" · 10-bit ") + Yellow("inconclusive");
    if (f.tested10) return start + Dim(" · 10-bit unsupported");
    return start;
  }
  if (f.unsure8) return Yellow("inconclusive") + Dim(" · busy machine");
  if (e.Family == "software") return console::Red("failed");
  return Dim("no device");
}

std::string chipFormats(const Capabilities& c) {
  using namespace report_impl;
  if (!c.HWDecodes) return console::Dim("formats not tested");
  std::vector<std::string> on, off;
  const std::pair<const char*, const char*> codecs[] = {
      {"h264", "H264"}, {"hevc", "HEVC"}, {"vp9", "VP9"}, {"av1", "AV1"}, {"mpeg2video", "MPEG-2"}};
  for (auto& [codec, label] : codecs) {
    bool b8 = DecodesOnChip(&c, codec, 8), b10 = DecodesOnChip(&c, codec, 10);
    if (b8 && b10) on.push_back(std::string(label) + " 8/10-bit");
    else if (b8) on.push_back(label);
    else if (b10) on.push_back(std::string(label) + " 10-bit");
    else off.push_back(label);
  }
  std::string out = joinWith(on, console::Dim(" · "));
  if (!off.empty()) out += console::Dim(" · not on the chip: " + joinWith(off, ", "));
  if (IsUnsure(&c, "hwdecodes")) out += unconfirmed();
  return out;
}

std::string capsSummary(const Capabilities& c) {
  using namespace report_impl;
  int64_t n = 0, hw = 0;
  std::vector<std::string> families;
  for (auto& e : Encoders()) {
    if (!Can(&c, e.Name, 8)) continue;
    ++n;
    if (!isHardware(e.Family)) continue;
    ++hw;
    auto label = familyLabel(e.Family);
    if (std::find(families.begin(), families.end(), label) == families.end()) families.push_back(label);
  }
  std::string start = console::Plural(n, "encoder", "encoders") + " ready";
  if (hw == 0) return start + ", " + console::Yellow("no hardware acceleration");
  return fmt::format("{}, {} hardware accelerated ({})", start, hw, joinWith(families, ", "));
}

std::string missingLabel(const std::vector<Encoder>& missing) {
  auto isMissing = [&](const Encoder& e) { return std::find(missing.begin(), missing.end(), e) != missing.end(); };
  std::vector<std::string> names, named;
  for (auto& e : Encoders()) {
    if (!isMissing(e)) continue;
    if (std::find(named.begin(), named.end(), e.Family) != named.end()) continue;
    bool whole = true;
    for (auto& o : Encoders())
      if (o.Family == e.Family && !isMissing(o)) whole = false;
    if (whole) {
      names.push_back(report_impl::familyLabel(e.Family));
      named.push_back(e.Family);
    } else {
      names.push_back(e.Name);
    }
  }
  return report_impl::joinWith(names, ", ");
}

void reportExtras(const Capabilities& c, const std::vector<Encoder>& missing) {
  using namespace report_impl;
  using console::Dim;
  using console::Item;
  using console::Yellow;
  std::vector<std::string> audio;
  if (listed(c.Audio, "aac_at")) audio.push_back("AAC (AudioToolbox)");
  else if (listed(c.Audio, "aac")) audio.push_back("AAC");
  if (listed(c.Audio, "libopus")) audio.push_back("Opus");
  if (listed(c.Audio, "eac3")) audio.push_back("E-AC-3");
  Item("Audio", joinWith(audio, Dim(" · ")));

  Item("Scaler", c.Scaler + (c.Scaler == "swscale" ? Dim(" (lanczos; zscale not in this build)") : ""));

  if (c.HWDecode == "vaapi") {
    Item("Scaling on the chip",
         c.ScaleHQ ? "by halves, best filter " + ok() : "by halves " + Dim("(no best filter: the driver's own)"));
    Item("HDR to SDR", !c.Tonemap.empty() ? tonemapLabel(c.Tonemap) + " " + ok()
                                          : Dim("not on the video chip: HDR files converted for HDR screens only"));
  }

  bool unsure = IsUnsure(&c, "hwdecode");
  if (!c.HWDecode.empty() && unsure) Item("Decoding", accelLabel(c.HWDecode) + " " + ok() + unconfirmed());
  else if (!c.HWDecode.empty()) Item("Decoding", accelLabel(c.HWDecode) + " " + ok() + Dim(" · ") + chipFormats(c));
  else if (!unsure) Item("Decoding", "processor" + Dim(" · no hardware decoder"));
  else Item("Decoding", "processor" + Dim(" · hardware decoder ") + Yellow("inconclusive"));

  Item("Quality control", c.VMAF ? "VMAF " + ok() : Yellow("no libvmaf") + Dim(" · quality checks disabled"));

  if (!missing.empty()) console::Detailf("{}", Dim("Not in this FFmpeg build: " + missingLabel(missing)));
}

std::string testedLabel(const ZonedTime& t) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t s = std::chrono::system_clock::to_time_t(t.at) + t.offset;
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  return fmt::format("{} {} {:02}:{:02}", tm.tm_mday, months[tm.tm_mon], tm.tm_hour, tm.tm_min);
}

Capabilities DetectAndReport(const base::Context& ctx, const std::string& workDir, const Capabilities* prev,
                             const DetectOptions& opt) {
  auto start = opt.clock->mono();
  console::Begin("Detecting encoding capabilities (FFmpeg {})…", ff::Version(ctx));
  // However the detection ends (a crash included), the block is closed: an open block
  // would hold every later console line of the process.
  struct CloseBlock {
    bool open = true;
    ~CloseBlock() {
      if (open) console::End();
    }
  } block;
  std::vector<Encoder> missing;
  Capabilities c = DetectCapabilities(ctx, workDir, prev, [&](const Encoder& e, const EncoderFlags& f) {
    if (f.listed) console::Item(encoderRowLabel(e), encoderStatus(e, f));
    else missing.push_back(e);
  }, opt);
  if (ctx.done()) {
    // The server stops: what the rows lack is not a verdict, and no detection follows. The
    // extras are left out: a stop during the listings leaves every encoder unlisted.
    block.open = false;
    console::End("Stopped after {}, before the tests ended", console::Duration(opt.clock->mono() - start));
    return c;
  }
  reportExtras(c, missing);
  block.open = false;
  console::End("Done in {} · {}", console::Duration(opt.clock->mono() - start), capsSummary(c));
  if (!c.Unsure.empty())
    console::Warnf("Busy machine: some tests were inconclusive, run again in {}",
                   console::Duration(std::chrono::minutes(10)));
  return c;
}

void ReportCached(const Capabilities& c) {
  console::Begin("Encoding capabilities (FFmpeg {}, tested {})", c.FFmpeg, testedLabel(c.Tested));
  std::vector<Encoder> missing;
  for (auto& e : Encoders()) {
    auto it = c.Encoders.find(e.Name);
    if (it == c.Encoders.end()) {
      missing.push_back(e);
      continue;
    }
    EncoderFlags f;
    f.listed = true;
    f.passed8 = it->second;
    f.passed10 = Can(&c, e.Name, 10);
    f.tested10 = c.Encoders10.contains(e.Name);
    f.unsure8 = IsUnsure(&c, e.Name);
    f.unsure10 = IsUnsure(&c, e.Name + "/10");
    console::Item(encoderRowLabel(e), encoderStatus(e, f));
  }
  reportExtras(c, missing);
  console::End("{}", capsSummary(c));
}

}  // namespace brindel::norm
