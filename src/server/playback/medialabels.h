// The words players and pages show for sound and video: channel layouts, codec names and the
// sound formats of a media's source tracks ("Dolby Atmos", "DTS-HD MA").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace brindel::server {

class App;

// "1.0", "2.0", "5.1", "7.1"; any other count n as "<n>ch".
std::string channelLayout(int channels);
// "AAC", "E-AC-3", "DTS-HD", "HEVC" …; a codec string it does not know comes back unchanged.
std::string codecLabel(std::string_view codec);
// The label of a source stream from its codec name and its lower-cased profile and title
// joined by a space; empty when the format has no label of its own.
std::string soundFormat(std::string_view codecName, std::string_view text);
// Audio track number (the rank among the source probe's audio streams) → its label, from one
// read of the media's stored probe; empty labels are kept. A failed read gives an empty map.
std::map<int, std::string> soundFormats(App& app, int64_t media);

}  // namespace brindel::server
