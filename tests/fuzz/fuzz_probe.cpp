// libFuzzer target: ffprobe's JSON answers, which a crafted media file shapes: the probe
// (format, streams, chapters) and the first frame's answer. Reading never crashes; the
// facts read from a probe are computed without undefined behaviour; the stored form of
// a probe reads back to a probe stored the same way; the one-pass reading agrees with the tree
// reading (which a byte order mark in front forces).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ff/probe.h"

using namespace brindel;

namespace {

void facts(const ff::Probe& p) {
  (void)p.duration();
  (void)p.startTime();
  (void)p.of("audio");
  for (auto& s : p.streams) {
    (void)s.seconds();
    (void)s.start();
    (void)s.lang();
    (void)s.title();
    (void)s.forced();
    (void)s.hearingImp();
    (void)s.isDefault();
    (void)s.frameRate();
    (void)s.interlaced();
    (void)s.bits();
    (void)s.dynamic();
    (void)s.sar();
    (void)s.masteringDisplay();
    (void)s.peakNits();
    (void)s.untaggedSDR();
    (void)s.dvOnly();
    (void)s.dolbyVision();
    (void)s.hasHDRMetadata();
    if (s.fix) (void)s.fix->valid();
  }
}

void stable(const ff::Probe& p) {
  std::string once = ff::probeJSON(p);
  auto back = ff::parseProbe(once);
  if (!back || ff::probeJSON(*back) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ff::Probe p;
  auto parsed = ff::parseProbe(in);
  if (!in.starts_with("\xEF\xBB\xBF")) {
    auto tree = ff::parseProbe("\xEF\xBB\xBF" + std::string(in));
    if (parsed.has_value() != tree.has_value() || (parsed && !(*parsed == *tree))) std::abort();
  }
  if (parsed) {
    p = *parsed;
    facts(p);
    stable(p);
  } else {
    ff::Stream v;
    v.codecType = "video";
    v.pixFmt = "yuv420p10le";
    p.streams.push_back(v);
  }
  // The same bytes as the answer for the main video stream's first frame.
  int64_t index = p.mainVideo() ? p.mainVideo()->index : 0;
  if (ff::applyFrame(in, index, p)) {
    facts(p);
    stable(p);
  }
  (void)ff::rational(in);
  (void)ff::parseClock(in);
  return 0;
}
