// The description of a file played as it is: where its segments start, its duration and
// start offset, the delay added to the decode times of its pieces, and how each of its
// tracks is copied into fragmented MP4. It is kept as a compressed derived file "direct"
// under the media's fingerprint, and read back through the App's cache (prepare.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "norm/profile.h"

namespace brindel::server {

// One track of a file played as it is.
struct directTrack {
  int64_t Stream = 0;      // the stream index in the source
  int Track = 0;           // audio: rank among the source's audio streams, from 0
  std::string Codec;       // RFC 6381 codec string when copied; empty when it cannot be copied
  int W = 0, H = 0;        // video: display size
  std::string Dynamic;     // video: dynamic range
  int64_t Kbps = 0;
  std::string Lang;        // audio
  std::string Title;       // audio
  int Channels = 0;        // audio: channel count; 0 for the video
  bool Default = false;    // audio: default disposition
  bool HEVC = false;       // video: the source codec is "hevc"
  bool Fill = false;       // video: HEVC whose parameter sets come from the stream
  bool Unsought = false;   // video: the piece at 0 is cut without seeking the input
  bool Live = false;       // audio: also offered converted on the fly
  std::string Source;      // the source's codec name
  std::string DV;          // video: the Dolby Vision codec string; empty without
  // Set on a copy at request time, never stored.
  bool dv = false;         // cut with the Dolby Vision sample entry
  bool light = false;
  bool eac3 = false;
  norm::Sound sound;       // audio: the media's sound bitrates, for a converted sound

  bool audio() const { return Channels >= 1; }
};

struct directInfo {
  int Version = 3;
  std::vector<double> Starts;  // ascending, the first 0
  double Duration = 0;
  double Offset = 0;  // the source's start time
  double Delay = 0;   // seconds added to every piece's decode times
  double FPS = 0;
  std::string Scan;
  double Peak = 0;
  directTrack Video;
  std::vector<directTrack> Audio;
};

// Where segment n begins: Starts[n], or the duration for n past the last segment (so that
// segment n ends at segmentStart(d, n + 1)).
double segmentStart(const directInfo& d, size_t n);
// The segment holding the position: the last start at or before it.
size_t segmentAt(const directInfo& d, double position);

// The version a stored description must carry; any other reads as missing.
inline constexpr int kDirectVersion = 3;

// The JSON of a description, members in their stored order, the optional ones left out
// when zero or empty.
base::Json directJSON(const directInfo& d);
std::string directText(const directInfo& d);
// Parses a stored description; an error for text that is no JSON object.
base::Result<directInfo> parseDirect(std::string_view text);

// The codec string of a DTS track by its ffprobe profile.
std::string dtsCodec(std::string_view profile);

}  // namespace brindel::server
