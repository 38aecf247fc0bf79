// The words players and pages show for sound and video: channel layouts, codec names and the
// sound format of a source stream ("Dolby Atmos", "DTS-HD MA"). Plain functions of their
// arguments.
#pragma once

#include <string>
#include <string_view>

namespace brindel::server {

// "1.0", "2.0", "5.1", "7.1"; any other count n as "<n>ch".
std::string channelLayout(int channels);
// "AAC", "E-AC-3", "DTS-HD", "HEVC" …; a codec string it does not know comes back unchanged.
std::string codecLabel(std::string_view codec);
// The label of a source stream from its codec name and its lower-cased profile and title
// joined by a space; empty when the format has no label of its own.
std::string soundFormat(std::string_view codecName, std::string_view text);

}  // namespace brindel::server
