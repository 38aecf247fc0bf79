// The three ways of reading the video chip and the choice among them.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/atomicfile.h"
#include "base/text.h"
#include "platform/process.h"
#include "sysstat/meter.h"

namespace brindel::sysstat {

namespace {

using base::trimSpace;

// A whole decimal number (sign, digits, fraction, exponent), as the kernel's and nvidia-smi's
// figures are written.
bool parseNumber(std::string_view s, double& v) {
  // An empty text is refused, so a blank file or an empty field counts as no figure.
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The figure must use up the whole text: "45" passes, while "45 %" stops after the 5 and is
  // refused. from_chars skips no leading space, which is why callers trim first.
  return ec == std::errc() && p == s.data() + s.size();
}

bool numberInFile(const std::string& path, double& v) {
  auto text = base::readFile(path);
  return text && parseNumber(trimSpace(*text), v);
}

bool fileOK(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class NvidiaGPU final : public GpuMeter {
 public:
  explicit NvidiaGPU(std::string bin) : bin_(std::move(bin)) {}
  double busy() override {
    auto out = platform::outputWithin(bin_, {"--query-gpu=utilization.gpu,utilization.encoder", "--format=csv,noheader,nounits"},
                                      std::chrono::seconds(2), 4096);
    // A run without usable output gives -1, the meter's sign for not measured.
    if (!out) return -1;
    std::string_view first(*out);
    first = first.substr(0, first.find('\n'));  // the first chip only
    double best = -1;
    bool any = false;
    while (true) {
      size_t comma = first.find(',');
      double v = 0;
      if (parseNumber(trimSpace(first.substr(0, comma)), v)) {
        // The first figure that parses replaces the -1 and later ones only raise it: "30, 75"
        // gives 75. A field that is no number is skipped, so the other one still counts.
        best = any ? std::max(best, v) : v;
        any = true;
      }
      // Without a comma, substr has already taken the rest of the line, so the last field is
      // parsed before the loop ends.
      if (comma == std::string_view::npos) break;
      first.remove_prefix(comma + 1);
    }
    return any ? best : -1;
  }
  std::string name() const override { return "NVIDIA"; }

 private:
  std::string bin_;
};

// The counter holds the milliseconds the chip has spent idle.
class IntelGPU final : public GpuMeter {
 public:
  IntelGPU(std::string file, base::Clock& clock) : file_(std::move(file)), clock_(&clock) {}
  double busy() override {
    double v = 0;
    // A failed read leaves the kept counter and time alone, so the next good one covers the longer
    // gap.
    if (!numberInFile(file_, v)) return -1;
    auto now = clock_->mono();
    // The first reading has nothing to compare with: it keeps the counter and gives 0.
    if (!seen_) {
      idle_ = v;
      at_ = now;
      seen_ = true;
      return 0;
    }
    int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - at_).count();
    double prev = idle_;
    // Counter and time are replaced together, before the check below can return, so they belong to
    // the same reading.
    idle_ = v;
    at_ = now;
    // Two readings within one millisecond would otherwise divide by 0.
    if (elapsed <= 0) return 0;
    // With 750 idle ms in 1000 ms elapsed the chip was 25 percent busy. A counter that fell back
    // would give more than 100, hence the clamp.
    return std::clamp(100 - (v - prev) * 100 / double(elapsed), 0.0, 100.0);
  }
  std::string name() const override { return "Intel"; }

 private:
  std::string file_;
  // Not owned: the clock must outlive this object.
  base::Clock* clock_;
  double idle_ = 0;
  base::MonoTime at_{};
  bool seen_ = false;
};

class AmdGPU final : public GpuMeter {
 public:
  explicit AmdGPU(std::string file) : file_(std::move(file)) {}
  double busy() override {
    double v = 0;
    return numberInFile(file_, v) ? v : -1;
  }
  std::string name() const override { return "AMD"; }

 private:
  std::string file_;
};

}  // namespace

std::unique_ptr<GpuMeter> findGPU(const std::string& sysRoot, base::Clock& clock) {
  // nvidia-smi on the PATH wins before any card is looked at.
  if (auto bin = platform::lookPath("nvidia-smi")) return std::make_unique<NvidiaGPU>(*bin);
  static constexpr const char* kIntelCounters[] = {"gt/gt0/rc6_residency_ms", "power/rc6_residency_ms",
                                                   "device/tile0/gt0/gtidle/idle_residency_ms"};
  for (int i = 0; i <= 9; ++i) {
    std::string card = sysRoot + "/class/drm/card" + std::to_string(i);
    auto vendor = base::readFile(card + "/device/vendor");
    // An unreadable vendor file gives an empty text, which matches neither vendor, so the search
    // goes on with the next number.
    std::string_view v = vendor ? trimSpace(*vendor) : std::string_view();
    if (v == "0x1002") {
      if (std::string f = card + "/device/gpu_busy_percent"; fileOK(f)) return std::make_unique<AmdGPU>(f);
    } else if (v == "0x8086") {
      for (const char* c : kIntelCounters)
        if (std::string f = card + "/" + c; fileOK(f)) return std::make_unique<IntelGPU>(f, clock);
    }
  }
  return nullptr;
}

}  // namespace brindel::sysstat
