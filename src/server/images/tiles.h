// Seek-thumbnail tiles as the playback routes serve them.
#pragma once

#include <string>
#include <string_view>

namespace brindel::server {

// The picture type of a seek-thumbnail pack from its header's meta JSON: "image/webp" when
// its format is "webp", else "image/jpeg" (also for text that does not decode).
std::string trickType(std::string_view meta);

}  // namespace brindel::server
