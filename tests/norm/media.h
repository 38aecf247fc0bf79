// Sources for the encode-pass tests, made at test time with ffmpeg's lavfi sources, and the
// loudness of a made file as ffmpeg's ebur128 filter measures it.
#pragma once

#include <string>

namespace normtest {

// A 5.1 AC-3 track of noise (about −35 LUFS) lasting that many seconds, alone in a Matroska
// file.
void makeSurround(const std::string& path, double seconds, double gain = 0.05);

// A film: 160×90 H.264 video, a 5.1 AC-3 track (eng, default) and a stereo AAC track (fre),
// an SRT track (eng) and an ASS track (fra), and two chapters; Matroska.
void makeFilm(const std::string& path, double seconds);

// The integrated loudness of a file in LUFS (NaN when ffmpeg says nothing).
double integratedLoudness(const std::string& path);

}  // namespace normtest
