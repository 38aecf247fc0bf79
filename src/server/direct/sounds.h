// The converted sounds a track of a file played as it is is offered as: the stem ids that
// name them (−(3000 + t) the AAC of track t, when it is marked live; −(4000 + t) its light
// AAC, any track; −(5000 + t) its E-AC-3, marked live and more than 2 channels), the two
// output codecs (AAC and E-AC-3) with the frame formats their runs write, and the choice of
// codec, bitrate and channels for a track. The runs and pieces that make them are conversion
// on the fly's (live/detail/audio.h).
//
// Threads: pure functions and constant records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/direct/info.h"

namespace brindel::server {

// The track a converted stem id names, with its flag set (light or eac3); none when the
// description has no such track or the track is not offered that way.
std::optional<DirectTrack> soundTrackOf(const DirectInfo& d, int64_t stem);

// An output codec of sound conversion.
struct SoundCodec {
  std::string name;  // the encoder; also the run file's extension and part of the keys
  std::string hls;   // the codec text of playlists
  int frame = 0;     // samples per frame
  int primed = 0;    // frames of the encoder's start dropped on top of the pre-roll
  std::string out;   // the raw frame stream the run writes
  std::string in;    // its input format when remuxed
  std::vector<std::string> bsf;  // extra arguments of the remux
  // The length of the frame whose first 7 bytes are given; below 7 means unreadable.
  int (*size)(const unsigned char* b) = nullptr;
  // The bytes of the frame's header that an MP4 sample leaves out (its first 7 bytes
  // given); below 0 when an MP4 sample cannot carry the frame.
  int (*header)(const unsigned char* b) = nullptr;
};

const SoundCodec& aacSound();
const SoundCodec& eac3Sound();

// The sound a track is converted to.
struct SoundChoice {
  const SoundCodec* codec = nullptr;
  int64_t kbps = 0;
  int channels = 0;
};
// The sound choice of a track with its bitrates (`sound`, the defaults 96/160/384/480 when
// all four are 0) and its flags: E-AC-3 at 448 kb/s; light: AAC at the low rate, at most 2
// channels; else AAC at the multi rate for more than 2 channels when a multi rate is set,
// otherwise stereo AAC. Channels are clamped to 1…6.
SoundChoice codec(const DirectTrack& t);

}  // namespace brindel::server
