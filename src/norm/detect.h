// Capability detection by test runs: one tiny test encode per table encoder and bit depth,
// one device test per hardware acceleration, one decode test per format on the chip, and
// the VA-API scaling and tone-mapping tests. What ffmpeg lists is only the candidates.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "norm/caps.h"

namespace brindel::norm {

// What detection tells about one table row, right after its tests.
struct EncoderFlags {
  bool listed = false;    // ffmpeg lists the encoder
  bool passed8 = false;   // passed at 8 bits
  bool passed10 = false;  // passed at 10 bits
  bool tested10 = false;  // tested at 10 bits
  bool unsure8 = false;   // the 8-bit test was inconclusive
  bool unsure10 = false;  // the 10-bit test was inconclusive
  bool stopped8 = false;   // the detection was stopped before the 8-bit test ended
  bool stopped10 = false;  // … before the 10-bit test ended
  bool operator==(const EncoderFlags&) const = default;
};
using DetectObserver = std::function<void(const Encoder&, const EncoderFlags&)>;

// The deadlines and waits of detection (tests shorten them).
struct DetectTiming {
  base::Duration first = std::chrono::seconds(30);     // a test's first time-out; doubled per retry
  base::Duration retryWait = std::chrono::seconds(3);  // times the runs made so far
  base::Duration decode = std::chrono::seconds(30);    // each run of the decode tests
  base::Duration chip = std::chrono::seconds(20);      // the VA-API scaling and tone-mapping tests
};

struct DetectOptions {
  base::Clock* clock = &base::realClock();  // measures the tests and stamps Tested
  // The wait between retries; true when the whole time passed. Unset: base::sleep.
  std::function<bool(const base::Context&, base::Duration)> sleep;
  DetectTiming timing;
};

// Fills a new record by test runs in the work folder; the previous record (same ffmpeg and
// revision only) keeps what a busy machine cannot prove again. Never fails.
Capabilities detectCapabilities(const base::Context& ctx, const std::string& workDir, const Capabilities* prev,
                                const DetectObserver& observer = {}, const DetectOptions& opt = {});

namespace detect {

// One run of a test with its time-out: whether it passed, whether it was slow (it ran out
// of time, or took more than a third of it) and whether the detection's context ended
// during it (a stop: the run proves nothing either way).
struct TestResult {
  bool passed = false;
  bool slow = false;
  bool stopped = false;
};
struct ProbeResult {
  bool passed = false;
  bool unsure = false;
  bool stopped = false;  // cut short by a stop: unsure, and what passed before is kept
  bool operator==(const ProbeResult&) const = default;
};
// Runs the test, retrying a slow failure (or one that passed before) twice with doubled
// time-outs after waits of 3 s and 6 s. Only a run that ended with an error in its time
// makes a failure; one that ran out of time leaves the result inconclusive.
ProbeResult probe(const base::Context& ctx, bool passedBefore, const std::function<TestResult(base::Duration)>& test,
                  const DetectOptions& opt);

// The arguments of a test encode (without the ones Run adds).
std::vector<std::string> testEncodeArgs(const Encoder& enc, int bits, const std::string& workDir);
TestResult testEncode(const base::Context& ctx, const Encoder& enc, int bits, const std::string& workDir,
                      base::Duration timeout, const DetectOptions& opt);

struct HWDecodeResult {
  std::string kind;
  bool unsure = false;
};
HWDecodeResult detectHWDecode(const base::Context& ctx, const std::set<std::string>& hwaccels,
                              std::string_view prevKind, const DetectOptions& opt);

struct HWDecodesResult {
  std::map<std::string, bool> formats;
  bool unsure = false;
};
HWDecodesResult detectHWDecodes(const base::Context& ctx, std::string_view kind, const std::set<std::string>& encoders,
                                const std::string& workDir, const DetectOptions& opt);

bool detectScaleHQ(const base::Context& ctx, const Capabilities& c, const DetectOptions& opt);
std::string detectTonemap(const base::Context& ctx, const Capabilities& c, const DetectOptions& opt);

}  // namespace detect

}  // namespace brindel::norm
