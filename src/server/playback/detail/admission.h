// Admission of a playback: whether a signed-in user may start playing one media file now,
// and if so the play session, its token, what the player will get (the play plan) and
// everything the player needs to start (PlayInfo). Every refusal that concerns the file or
// the device is recorded as a playback incident; previews record none.
//
// Once the session is made, any refusal ends it before answering, so a refused admission
// never leaves a live session behind. docs/admission.md describes the path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/jsonvalue.h"
#include "http/server.h"
#include "server/playback/context.h"
#include "server/playback/detail/master.h"
#include "server/playback/plan.h"
#include "server/playback/plays.h"
#include "server/playback/tracks.h"

namespace brindel::server {

class App;

// One video quality listed to the player.
struct RungInfo {
  int64_t id = 0;
  int width = 0;
  int height = 0;
  std::string codec;    // codecLabel
  std::string dynamic;  // "sdr", "pq", "hlg"
  int64_t kbps = 0;     // peak / 1000, toward zero
  bool live = false;    // converted on the fly (id below -999)
  bool source = false;  // the source's own video track kept as it was
};
// {"id", "width", "height", "codec", "dynamic", "kbps", "live" and "source" left out when false}
void to_json(nlohmann::ordered_json& j, const RungInfo& r);

// A chapter with the artwork id of its picture (0: none, left out).
struct PlayChapter {
  double start = 0;
  double end = 0;
  std::string title;
  int64_t image = 0;
};
void to_json(nlohmann::ordered_json& j, const PlayChapter& c);

// The admission's answer.
struct PlayInfo {
  std::string token;
  std::string master;
  int64_t media_id = 0;
  PlayTitles titles;  // work_id, title, sub, next, prev, part, parts, artwork, edition, year, versions
  double duration = 0;
  int64_t slot = 0;
  double start = 0, end = 0, offset = 0;
  double position = 0;
  std::vector<AudioTrack> audio;
  std::vector<SubTrack> subs;
  std::vector<PlayChapter> chapters;
  std::map<int64_t, std::string> hashes;
  std::map<std::string, std::vector<std::string>> chapter_names;
  std::optional<base::Json> trick;  // {"meta", "url"}
  std::vector<RungInfo> rungs;
  std::vector<SoundLevel> sounds;
  int target = 0;
  std::map<int, double> loudness;
  bool local = false;
  std::string net;
  bool profiling = false;
};
// The keys in the order of the record; audio, subs and chapters are lists even when empty;
// the members marked so are left out when empty, zero or false.
void to_json(nlohmann::ordered_json& j, const PlayInfo& p);

// The rungs listed to a player under a cap in kb/s: every video of the plan (in its order)
// when the cap is below 1; else those whose peak plus the greatest audio peak, in whole kb/s,
// fits the cap, and always the first.
std::vector<RungInfo> listRungs(const PlayPlan& p, int capKbps);

// Admits a playback of the media for the request's user, with the slot window (zero without a
// slot) and the start position in seconds; the answer or an error with its status.
base::Result<PlayInfo> startPlayback(App& app, http::Request& r, int64_t media, const SlotPlay& at, double position);

}  // namespace brindel::server
