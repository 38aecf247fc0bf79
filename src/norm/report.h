// The block of console lines in which the server tells what its ffmpeg can do: one row per
// listed table encoder, then audio, scaling, the VA-API extras, decoding, quality control,
// the encoders the build lacks, and a summary.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "norm/caps.h"
#include "norm/detect.h"

namespace brindel::norm {

// Runs a detection and reports its rows as they come; returns the new record. A detection
// that the context stops ends its block with "Stopped after …" instead of the summary.
Capabilities detectAndReport(const base::Context& ctx, const std::string& workDir, const Capabilities* prev,
                             const DetectOptions& opt = {});
// Reports a stored record the same way.
void reportCached(const Capabilities& c);

// The pieces of the report.
std::string encoderRowLabel(const Encoder& e);
std::string encoderStatus(const Encoder& e, const EncoderFlags& f);
void reportExtras(const Capabilities& c, const std::vector<Encoder>& missing);
std::string chipFormats(const Capabilities& c);
std::string capsSummary(const Capabilities& c);
std::string missingLabel(const std::vector<Encoder>& missing);
// "5 Mar 14:07" in the zone stored with the time.
std::string testedLabel(const ZonedTime& t);

}  // namespace brindel::norm
