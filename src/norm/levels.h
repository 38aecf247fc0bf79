// Integrated loudness and the momentary-loudness curve of audio tracks, measured by one
// ffmpeg run: each track read through its own input and the ebur128 filter, whose readings
// go to a text file per track. The inputs, outputs and the reading of the files are also
// handed out on their own, for runs that measure on the side of other work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brindel::norm {

// The measurement of one track.
struct Levels {
  double integrated = 0;          // LUFS; not a number when unknown (no reading, or −70 or lower)
  std::vector<uint8_t> momentary;  // one LevelByte per 0.1 s (4800 samples at 48 kHz)
  // The curve packed for storage (loud::pack).
  std::string packed() const;
};

// 0 for a loudness that is not finite or below −79.5 LUFS, else round(2 × (L + 80)) capped
// at 255: half-LU steps from −80 LUFS (120 is −20, 160 is 0).
uint8_t levelByte(double lufs);

// The tracks of a source by stream specifier ("a:0", or a stream index "3"), in request order.
base::Result<std::vector<Levels>> measureLevels(const base::Context& ctx, const std::string& source,
                                                const std::vector<std::string>& specs);

// The measuring part of a run: inputs numbered from `first`, the level files
// "levels_<i>.txt" in `folder`, and the reading of those files (in order, stopping at the
// first error) once the run has ended.
struct LevelRun {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::function<base::Result<std::vector<Levels>>()> collect;
};
LevelRun levelOutputs(const std::string& source, const std::vector<std::string>& specs, int first,
                      const std::string& folder);

// One level file. A file that cannot be opened fails; a read error after some lines keeps
// what was read beside the error.
struct LevelFile {
  std::vector<uint8_t> momentary;
  double integrated = 0;  // not a number when unknown
  base::Result<void> status;
};
LevelFile readLevels(const std::string& path);

}  // namespace brindel::norm
