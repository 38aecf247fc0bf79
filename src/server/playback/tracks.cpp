// The audio and subtitle tracks of a play plan.
#include "server/playback/tracks.h"

#include "base/json.h"

namespace brindel::server {

void to_json(nlohmann::ordered_json& j, const SubTrack& t) {
  j = nlohmann::ordered_json::object();
  j["stem_id"] = t.StemID;
  j["kind"] = t.Kind;
  j["lang"] = t.Lang;
  j["name"] = t.Name;
  j["label"] = t.Label;
  if (t.Commentary) j["commentary"] = true;
  if (t.Forced) j["forced"] = true;
  if (t.SDH) j["sdh"] = true;
  j["url"] = t.URL;
  if (t.HLS != 0) j["hls"] = t.HLS;
  if (t.Default) j["default"] = true;
  if (t.VTTOf != 0) j["vtt_of"] = t.VTTOf;
  if (t.ForAudio) j["for_audio"] = true;
}

}  // namespace brindel::server
