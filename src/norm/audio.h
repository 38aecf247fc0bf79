// The audio renditions of a pass: which outputs every audio track of a source gets (one per
// audio rung that applies to it), and the single ffmpeg run that makes the outputs of one or
// more tracks: resampled to 48 kHz, aligned to the video's start, the two-channel ones brought
// to the target loudness by a measured two-pass EBU R128 normalisation.
//
// Plain functions: PlanAudio reads no file; RunAudio runs ffmpeg in the caller's thread, bound
// to the caller's context, and leaves partial outputs for the caller to remove.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "ff/probe.h"
#include "norm/caps.h"
#include "norm/encoders.h"

namespace brindel::norm {

// What the plan and the run are given.
struct AudioInput {
  std::string source;
  ff::Probe probe;
  std::vector<AudioRung> audioRungs;
  int64_t loudness = 0;  // target integrated loudness, LUFS
  std::optional<Capabilities> caps;
  std::string dir;  // the work folder
};

// One audio output. JSON {"track","stream","lang","title","rung","night","default","file"}.
struct AudioTarget {
  int64_t track = 0;   // position among the source's audio streams
  int64_t stream = 0;  // stream index in the source file
  std::string lang;
  std::string title;
  AudioRung rung;  // a light rung always has 2 channels
  bool night = false;
  bool isDefault = false;
  std::string file;
  bool operator==(const AudioTarget&) const = default;
};
void to_json(base::Json& j, const AudioTarget& t);
void from_json(const base::Json& j, AudioTarget& t);

// The first loudnorm pass's measurement, each member the number text ffmpeg printed.
struct LoudMeasure {
  std::string I;       // input_i
  std::string tp;      // input_tp
  std::string lra;     // input_lra
  std::string thresh;  // input_thresh
  std::string offset;  // target_offset
  bool operator==(const LoudMeasure&) const = default;
};

// "stereo", "5.1", "7.1" for 2, 6, 8 channels; "" for any other count.
std::string channelLayout(int64_t channels);

// The outputs of every audio track, by track and within a track in rung order.
std::vector<AudioTarget> planAudio(const AudioInput& in);

// Fraction of the run done (0 to 1) and ffmpeg's speed factor.
using FractionFn = std::function<void(double fraction, double speed)>;

// Makes the outputs in one ffmpeg run (after measuring every stream a two-channel output
// reads). An empty list does nothing.
base::Result<void> runAudio(const base::Context& ctx, const std::vector<AudioTarget>& outs, const FractionFn& progress,
                            const AudioInput& in);

// The first pass of the normalisation on one stream; none (and no error) for a silent track.
base::Result<std::optional<LoudMeasure>> measureLoudness(const base::Context& ctx, const std::string& source,
                                                         int64_t stream, int64_t target);
// The measurement in ffmpeg's log text: "loudness measurement: unreadable output" without the
// object, a decoding error as it is, none for a silent track.
base::Result<std::optional<LoudMeasure>> parseLoudness(std::string_view log);

// The arguments of the encoding run (after Run's leading options), given each measured
// stream's measurement (none for a silent one).
std::vector<std::string> audioArgs(const std::vector<AudioTarget>& outs, const AudioInput& in,
                                   const std::map<int64_t, std::optional<LoudMeasure>>& measured);

}  // namespace brindel::norm
