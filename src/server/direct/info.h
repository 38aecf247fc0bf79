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
struct DirectTrack {
  int64_t stream = 0;      // the stream index in the source
  int track = 0;           // audio: rank among the source's audio streams, from 0
  std::string codec;       // RFC 6381 codec string when copied; empty when it cannot be copied
  int W = 0, H = 0;        // video: display size
  std::string dynamic;     // video: dynamic range
  int64_t kbps = 0;
  std::string lang;        // audio
  std::string title;       // audio
  int channels = 0;        // audio: channel count; 0 for the video
  bool isDefault = false;    // audio: default disposition
  bool hevc = false;       // video: the source codec is "hevc"
  bool fill = false;       // video: HEVC whose parameter sets come from the stream
  bool unsought = false;   // video: the piece at 0 is cut without seeking the input
  bool live = false;       // audio: also offered converted on the fly
  std::string source;      // the source's codec name
  std::string dvCodec;          // video: the Dolby Vision codec string; empty without
  // Set on a copy at request time, never stored.
  bool dv = false;         // cut with the Dolby Vision sample entry
  bool light = false;
  bool eac3 = false;
  norm::Sound sound;       // audio: the media's sound bitrates, for a converted sound

  bool audio() const { return channels >= 1; }
};

struct DirectInfo {
  int version = 3;
  std::vector<double> starts;  // ascending, the first 0
  double duration = 0;
  double offset = 0;  // the source's start time
  double delay = 0;   // seconds added to every piece's decode times
  double fps = 0;
  std::string scan;
  double peak = 0;
  DirectTrack video;
  std::vector<DirectTrack> audio;
};

// Where segment n begins: Starts[n], or the duration for n past the last segment (so that
// segment n ends at segmentStart(d, n + 1)).
double segmentStart(const DirectInfo& d, size_t n);
// The segment holding the position: the last start at or before it.
size_t segmentAt(const DirectInfo& d, double position);

// The version a stored description must carry; any other reads as missing.
inline constexpr int kDirectVersion = 3;

// The JSON of a description, members in their stored order, the optional ones left out
// when zero or empty.
base::Json directJSON(const DirectInfo& d);
std::string directText(const DirectInfo& d);
// Parses a stored description; an error for text that is no JSON object.
base::Result<DirectInfo> parseDirect(std::string_view text);

// The codec string of a DTS track by its ffprobe profile.
std::string dtsCodec(std::string_view profile);

}  // namespace brindel::server
