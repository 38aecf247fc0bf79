// The fragment index of a fragmented MP4 file holding one track: where the init part
// ends, the track's timescale, kind, codec string and picture size or channel count,
// and each fragment's byte range and times. Only box headers and the small boxes
// (moov parts, moof) are read; media payloads never are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "mp4/reader.h"

namespace brindel::mp4 {

// One fragment: a moof box and the mdat that directly follows it.
struct Segment {
  int64_t offset = 0;     // byte offset of the moof
  int64_t size = 0;       // moof start to the end of its mdat (the moof alone without one)
  uint64_t start = 0;     // base media decode time, in ticks
  uint64_t duration = 0;  // sum of the sample durations, in ticks
  int64_t lead = 0;       // composition offset of the first sample, in ticks

  bool operator==(const Segment&) const = default;
};

struct Index {
  int64_t initSize = 0;   // bytes 0 .. InitSize-1 are ftyp + moov
  uint32_t timescale = 0;
  uint64_t duration = 0;  // first fragment's start to last fragment's end, in ticks
  std::string kind;       // hdlr handler type: "vide", "soun", ...
  std::string codec;      // RFC 6381 codec string; empty when it cannot be formed
  int width = 0, height = 0;
  int channels = 0;
  std::vector<Segment> segments;
  // Identity of the decoder configuration: sample entry type, configuration box type,
  // stored picture size and the configuration box body. Not serialised.
  std::vector<uint8_t> codecConfig;

  // Ticks as seconds; 0 when the index has no timescale.
  double seconds(uint64_t ticks) const;

  struct Rates {
    int64_t peak = 0;  // bits per second over the fragments of at least one second
    int64_t avg = 0;   // bits per second over the whole duration, init part not counted
  };
  Rates bandwidth() const;
};

// Indexes a file.
base::Result<Index> indexFile(const std::string& path);
// Indexes the first `size` bytes of a reader. A box not yet complete (output still
// being written) ends the listing and the boxes before it are indexed.
base::Result<Index> indexReader(const ReaderAt& r, int64_t size);

}  // namespace brindel::mp4
