// Encoding profiles: which renditions the server makes of a media (a ladder of video qualities
// in one or two codecs, the qualities of on-the-fly conversion, the sound bitrates, the target
// loudness, the seek-thumbnail spacing, whether original tracks are kept), their JSON forms,
// validation and the built-in presets; how a profile becomes rungs and passes, and what its
// renditions cost in bytes.
//
// Everything here is a plain value without state: callers own what they get and may change it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "norm/encoders.h"

namespace brindel::norm {

// One quality of a ladder: lines and the H.264 peak bitrate in kb/s (HEVC takes ¾ of it).
struct Step {
  int64_t height = 0;
  int64_t kbps = 0;
  bool operator==(const Step&) const = default;
};

// Audio bitrates in kb/s (zeros as constructed; defaultSound gives the profiles' defaults).
struct Sound {
  int64_t low = 0;     // the light stereo rendition
  int64_t stereo = 0;  // the full stereo rendition
  int64_t multi = 0;   // the 5.1 rendition; 0 makes none
  int64_t below = 0;   // the tallest video height paired with the light stereo
  bool operator==(const Sound&) const = default;
  // The audio rungs of the first pass: stereo, then 5.1 (from 6-channel sources, when Multi
  // is above 0), then the light stereo.
  std::vector<AudioRung> rungs() const;
};

// What one encode pass makes.
struct Pass {
  std::vector<Rung> video;
  std::vector<AudioRung> audio;
  bool extras = false;    // also the subtitles, chapters and seek thumbnails
  bool original = false;  // copies the original tracks
  bool operator==(const Pass&) const = default;
};

struct Profile {
  std::string name;
  int64_t version = 0;
  std::vector<Step> ladder;  // pre-encoded qualities; may be empty
  std::vector<std::string> codecs;
  std::vector<Step> live;  // the qualities of on-the-fly conversion
  std::vector<std::string> liveCodecs;
  std::string mode;  // "quality" or "speed", handed to PickEncoder
  int64_t effort = 0;
  norm::Sound sound;
  std::string keep;  // "never", "inbox" or "always"
  int64_t loudness = 0;  // integrated loudness target in LUFS
  int64_t trick = 0;     // seconds between seek thumbnails; 0 makes none

  // Not in the JSON: set by ForMedia, by the code that builds the profile of media played as
  // they are, and by WithPass.
  bool original = false;
  bool extras = false;
  std::map<int64_t, Pass> only;

  bool operator==(const Profile&) const = default;
};

struct Preset {
  std::string id;
  norm::Profile profile;
};

// JSON: Step {"height","kbps"}; Sound {"low_kbps","stereo_kbps","multi_kbps","below"};
// Pass {"video","audio","extras","original"} with original left out when false; Profile's
// members in declaration order, the hidden ones never. Lists are written [] when empty.
void to_json(nlohmann::ordered_json& j, const Step& s);
void to_json(nlohmann::ordered_json& j, const Sound& s);
void to_json(nlohmann::ordered_json& j, const Pass& p);
void to_json(nlohmann::ordered_json& j, const Profile& p);

// The JSON object read straight into a profile, without defaults: members left out (or null)
// keep their empty values, unknown members are ignored, a member of the wrong type is an
// error naming it.
base::Result<Profile> decodeProfile(const nlohmann::ordered_json& j);
// A stored profile: either form (the ladder form, or the older one with explicit passes),
// with the defaults filled in. A text that is not JSON, or not of either shape, fails.
base::Result<Profile> parseProfile(std::string_view text);
// The compact JSON text; equal members give equal bytes.
std::string json(const Profile& p);
// The administrator's checks, first failure wins; the message is shown as it is.
base::Result<void> validate(const Profile& p);

// 96, 160, 384, 480.
Sound defaultSound();
// The live ladder of a profile that names none: 1080/8000, 720/4500, 480/1800, 360/900, 240/300.
std::vector<Step> defaultLive();
// "balanced", then "home"; fresh records on every call.
std::vector<Preset> presets();

// Whether a media keeps its original tracks: always, only from an inbox, or never.
bool keepsOriginal(const Profile& p, bool inInbox);
// A copy that plans the original-copy pass as KeepsOriginal says.
Profile forMedia(const Profile& p, bool inInbox);

// The rungs of the steps in the codecs: tallest first, H.264 before HEVC within a height.
std::vector<Rung> rungs(const Profile& p, const std::vector<Step>& steps, const std::vector<std::string>& codecs);
// The renditions offered by on-the-fly conversion.
std::vector<Rung> liveRungs(const Profile& p);
// The passes of a profile: the smallest renditions with all audio and the extras first, the
// rest second, then the extras-only and original-copy passes its hidden flags ask for.
std::vector<Pass> passes(const Profile& p);
// A copy whose pass n is replaced by the one given (no change when n is past the end).
Profile withPass(const Profile& p, int64_t n, std::vector<Rung> video, std::vector<AudioRung> audio, bool extras,
                 bool original);

// The bytes the passes are expected to write for a source of that display size, audio tracks
// and channels over that many seconds; the source's bytes added when asked (a pass that keeps
// the original tracks).
int64_t estimatePasses(const std::vector<Pass>& passes, int64_t dispW, int64_t dispH, int64_t audioTracks,
                       int64_t srcChannels, bool addSource, int64_t sourceBytes, double seconds);
// EstimatePasses of the profile's passes with one audio track.
int64_t estimateBytes(const Profile& p, int64_t dispW, int64_t dispH, int64_t srcChannels, bool addSource,
                      int64_t sourceBytes, double seconds);

}  // namespace brindel::norm
