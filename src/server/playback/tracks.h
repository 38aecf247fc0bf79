// The subtitle tracks of a play plan as the player lists them (the audio tracks are
// AudioTrack, plays.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/json_fwd.h"

namespace brindel::server {

struct SubTrack {
  int64_t stemID = 0;
  std::string kind;  // "vtt", "ass" or "img" (a pack of pictures)
  std::string lang;
  std::string name;
  std::string label;  // the language name alone
  bool commentary = false;
  bool forced = false;
  bool sdh = false;
  std::string url;   // "/s/<token>/<stem id>"
  int hls = 0;       // a WebVTT track's position among them, from 1; 0 for the others
  bool isDefault = false;
  int64_t vttOf = 0;  // an "ass" track's WebVTT twin made from the same source track
  bool forAudio = false;
};
// JSON {"stem_id", "kind", "lang", "name", "label", "commentary", "forced", "sdh", "url",
// "hls", "default", "vtt_of", "for_audio"}, flags and zeros left out.
void to_json(nlohmann::ordered_json& j, const SubTrack& t);

}  // namespace brindel::server
