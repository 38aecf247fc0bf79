// HLS playlists (protocol version 7): the master playlist of one playback and the
// VOD media playlist of one fragmented MP4 rendition, addressed by byte ranges.
// Formatting only: the caller chooses the renditions and signs the addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mp4/index.h"

namespace brindel::hls {

// One variant stream.
struct Video {
  std::string uri;    // its media playlist, written verbatim on the line after the entry
  std::string codec;  // RFC 6381
  int W = 0, H = 0;
  double fps = 0;
  int64_t peak = 0, avg = 0;  // bits per second
  std::string range;          // VIDEO-RANGE: "SDR", "PQ", "HLG"
  std::string audio;          // group id of the audio renditions that go with it
};

struct Audio {
  std::string uri;
  std::string codec;
  std::string group;
  std::string lang;
  std::string name;
  int channels = 0;
  bool isDefault = false;
  int64_t peak = 0;  // bits per second, 0 when not measured
};

struct Sub {
  std::string uri;
  std::string lang;
  std::string name;
  bool forced = false;
  bool sdh = false;
  bool isDefault = false;
};

// An attribute value between double quotes: inner double quotes become ', control
// characters and DEL become spaces, invalid UTF-8 becomes U+FFFD.
std::string q(std::string_view s);

// The master playlist; the variants are written in order of their peak bit rate.
std::string master(std::vector<Video> videos, const std::vector<Audio>& audios, const std::vector<Sub>& subs);

// The media playlist of one rendition file: its init part and every fragment by byte
// range of `uri`. A last fragment under 0.1 s that directly follows the one before is
// folded into it.
std::string media(const mp4::Index& idx, const std::string& uri);

}  // namespace brindel::hls
