// The subtitle tracks of a play plan as the player lists them (the audio tracks are
// AudioTrack, plays.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/json_fwd.h"

namespace brindel::server {

struct SubTrack {
  int64_t StemID = 0;
  std::string Kind;  // "vtt", "ass" or "img" (a pack of pictures)
  std::string Lang;
  std::string Name;
  std::string Label;  // the language name alone
  bool Commentary = false;
  bool Forced = false;
  bool SDH = false;
  std::string URL;   // "/s/<token>/<stem id>"
  int HLS = 0;       // a WebVTT track's position among them, from 1; 0 for the others
  bool Default = false;
  int64_t VTTOf = 0;  // an "ass" track's WebVTT twin made from the same source track
  bool ForAudio = false;
};
// JSON {"stem_id", "kind", "lang", "name", "label", "commentary", "forced", "sdh", "url",
// "hls", "default", "vtt_of", "for_audio"}, flags and zeros left out.
void to_json(nlohmann::ordered_json& j, const SubTrack& t);

}  // namespace brindel::server
