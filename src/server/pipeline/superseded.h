// Renditions a later pass encoded again: an earlier video rendition of the same profile,
// height, dynamic range and codec family is superseded by the later one.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/playback/stems.h"

namespace brindel::server {

// "h264" (avc…), "hevc" (hvc…, hev…), "av1" (av01…), "aac" (mp4a…), "eac3" (ec-3, ac-3);
// any other codec string stands for itself.
std::string codecFamily(std::string_view codec);

// The ids of the video stems of origin "source" for which the list (one media's stems)
// holds another source video stem of a strictly higher pass with the same profile, height,
// dynamic range and codec family. Stems of other origins never supersede and are never
// superseded.
std::set<int64_t> superseded(const std::vector<stemRow>& stems);

}  // namespace brindel::server
