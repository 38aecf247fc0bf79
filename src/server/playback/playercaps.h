// What a player can play: the codecs, dynamic ranges, sizes and sound it declared (sent as
// JSON in the query parameter `caps`), narrowed by its user's limits. Pure values: every
// operation here only reads the record.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.h"

namespace brindel::server {

struct ClientCaps {
  std::vector<std::string> video;  // video codec prefixes ("avc1", "hvc1", "av01" …)
  std::vector<std::string> audio;  // audio codec prefixes in the player's order; empty: AAC only
  bool hdr = false;
  // The HDR kinds shown ("HLG", "Dolby Vision"); absent is not the same as empty: with HDR
  // set, an absent list lets every HLG rendition through.
  std::optional<std::vector<std::string>> hdrTypes;
  int maxHeight = 0;                                // 0: no limit
  std::map<std::string, std::pair<int, int>> maxSizes;  // codec prefix → [width, height]
  bool surround = false;
  bool pass = false;
  bool stereoOnly = false;  // from the account's limits; never in JSON

  // Some entry of Video is a prefix of the codec ("hvc1" also takes "hev1…").
  bool takesVideo(std::string_view codec) const;
  // Some entry of Audio is a prefix of the codec; with no entries, only "mp4a…".
  bool takesAudio(std::string_view codec) const;
  // "sdr" and "" always; "hlg" needs HDR and, when HDRTypes is present, "HLG" in it; any
  // other range needs HDR.
  bool shows(std::string_view dynamic) const;
  // HDR and "Dolby Vision" among HDRTypes (an absent list does not count).
  bool dolbyVision() const;
  // Not taller than MaxHeight (when above 0), and within the size of the MaxSizes entry
  // whose key is a prefix of the codec ("hvc1" also covers "hev1…" and "dvh…"). Where
  // several keys apply, the longest decides (then the first in key order).
  bool fits(std::string_view codec, int width, int height) const;
};

// JSON {"video", "audio", "hdr", "hdr_types" (left out when absent), "max_height",
// "max_sizes" (left out when empty), "surround", "pass"}.
void to_json(nlohmann::ordered_json& j, const ClientCaps& c);

// The capabilities a player sent. Lenient: text that is not JSON (or not an object) gives
// the empty record; a member of the wrong type, and each list element or size entry of the
// wrong type, is ignored; keys match exactly, else without regard to case. Never throws.
ClientCaps parseCaps(std::string_view text);

}  // namespace brindel::server
