// libFuzzer target: ffprobe's JSON answers, which a crafted media file shapes: the probe
// (format, streams, chapters) and the first frame's answer. Reading never crashes; the
// facts read from a probe are computed without undefined behaviour; the stored form of
// a probe reads back to a probe stored the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ff/probe.h"

using namespace brindel;

namespace {

void facts(const ff::Probe& p) {
  (void)p.Duration();
  (void)p.StartTime();
  (void)p.Of("audio");
  for (auto& s : p.Streams) {
    (void)s.Seconds();
    (void)s.Start();
    (void)s.Lang();
    (void)s.Title();
    (void)s.Forced();
    (void)s.HearingImp();
    (void)s.IsDefault();
    (void)s.FrameRate();
    (void)s.Interlaced();
    (void)s.Bits();
    (void)s.Dynamic();
    (void)s.SAR();
    (void)s.MasteringDisplay();
    (void)s.PeakNits();
    (void)s.untaggedSDR();
    (void)s.DVOnly();
    (void)s.DolbyVision();
    (void)s.hasHDRMetadata();
    if (s.Fix) (void)s.Fix->Valid();
  }
}

void stable(const ff::Probe& p) {
  std::string once = ff::ProbeJSON(p);
  auto back = ff::ParseProbe(once);
  if (!back || ff::ProbeJSON(*back) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ff::Probe p;
  if (auto parsed = ff::ParseProbe(in)) {
    p = *parsed;
    facts(p);
    stable(p);
  } else {
    ff::Stream v;
    v.CodecType = "video";
    v.PixFmt = "yuv420p10le";
    p.Streams.push_back(v);
  }
  // The same bytes as the answer for the main video stream's first frame.
  int64_t index = p.MainVideo() ? p.MainVideo()->Index : 0;
  if (ff::applyFrame(in, index, p)) {
    facts(p);
    stable(p);
  }
  (void)ff::Rational(in);
  (void)ff::parseClock(in);
  return 0;
}
