// The play plan: what one player may receive for one media — the video renditions it can
// switch between, one audio group with its default track and names, an optional light-sound
// group, the subtitle tracks with their default and the seek-thumbnail pack.
//
// buildPlan only reads (stems, the media row, the saved track choice, the source probe) and
// makes a fresh plan on every call; nothing changes a plan afterwards, so one plan is shared
// whole between a session (its atomic plan slot) and any number of readers.
//
// What the plan needs of other subsystems goes through PlanSeams (PlayState::planning):
// playing a file as it is and converting it on the fly (DirectPlanner), the offline
// qualities' use mark and the commentary flags of the subtitle subsystem.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norm/encoders.h"
#include "norm/profile.h"
#include "server/playback/playercaps.h"
#include "server/playback/plays.h"
#include "server/playback/stems.h"
#include "server/playback/tracks.h"

namespace brindel::server {

class App;
struct User;
struct DirectInfo;  // a media's direct-play description

struct PlayPlan {
  bool direct = false;    // the file is delivered as it is: its own video and conversions on the fly
  bool liveFull = false;  // a conversion on the fly would be offered, but no place is free now
  std::string noLive;     // why no conversion on the fly is offered
  bool hdrAsIs = false;   // the file's own video goes out in a range the player did not declare
  bool dv = false;        // the file's Dolby Vision is kept for this player
  std::vector<StemRow> videos;  // ascending peak
  int target = -23;             // loudness target of the media's sound, LUFS
  std::string group;            // the audio group ("aac", "ec3", "opus" …); empty: none
  std::vector<StemRow> audios;
  std::vector<StemRow> light;
  std::vector<AudioTrack> audioInfo;  // one per audios entry
  std::vector<AudioTrack> lightInfo;  // one per light entry
  std::vector<StemRow> subs;
  std::vector<SubTrack> subInfo;  // one per subs entry
  std::optional<StemRow> trick;
};

// The file played as it is, as records the plan can offer.
struct DirectRecords {
  std::shared_ptr<const DirectInfo> info;  // handed back to liveStems and liveConvertible
  StemRow video;                           // id -1
  std::vector<StemRow> audio;              // its audio tracks, copied and converted (negative ids)
  std::string dv;                          // the Dolby Vision codec string of its video track
};

// Playing a file as it is and converting it on the fly, as the plan asks for them.
class DirectPlanner {
 public:
  virtual ~DirectPlanner() = default;
  // The records of the media's direct-play description, made with the profile's sound
  // settings; none when the media has no such description.
  virtual std::optional<DirectRecords> describe(App& app, int64_t media, const norm::Sound& sound) = 0;
  // The live rungs the player can take: ids -1000 - i (to SDR) or -2000 - i (keeping the
  // source's HDR where the player shows it). own: the player takes the file's own video, so
  // only rungs well below its rate are worth converting.
  virtual std::vector<StemRow> liveStems(App& app, const std::vector<norm::Rung>& rungs, const DirectRecords& d,
                                         bool own, const ClientCaps& caps) = 0;
  // Whether the server can convert the media on the fly; the reason when it cannot.
  virtual std::pair<bool, std::string> liveConvertible(App& app, int64_t media, const DirectRecords& d) = 0;
  // Whether a conversion could run for the session now (0: no session).
  virtual bool liveRoom(App& app, int64_t session) = 0;
  // The setting "live" says never to send a file's HDR to a player that did not declare it.
  virtual bool hdrRefuse(App& app) = 0;
};

// The commentary flags of a media's tracks, from the subtitle subsystem.
struct CommentaryFlags {
  std::map<int64_t, bool> audio;     // audio track number → flag
  std::map<int64_t, bool> source;    // source subtitle stream → flag
  std::map<int64_t, bool> external;  // external subtitle id → flag
  std::set<std::string> subKeys;     // "s" + source stream, "x" + external id
};

struct PlanSeams {
  // None: no media has a direct-play description.
  std::shared_ptr<DirectPlanner> direct;
  // The media's offline qualities were offered now. None: nothing recorded.
  std::function<void(App&, int64_t media)> touchOffline;
  // None: no flags (no track is a commentary).
  std::function<CommentaryFlags(App&, int64_t media)> commentariesOf;
  // Whether an audio stem is a commentary. None: the flag of its track when known, else not.
  std::function<bool(const CommentaryFlags&, const StemRow&)> audioCommentary;
};
// The App's seams (installPlayback makes them empty); an App without playback state reads
// empty seams.
PlanSeams& planning(App& app);

// The media's encoding profile: profileFor with its kind_guess, the built-in default profile
// when that fails.
norm::Profile mediaProfile(App& app, int64_t media);

// The plan for the media, the user (none: no user's languages, choices or limits), the play
// token (named in subtitle addresses; its session is offered to conversion on the fly) and
// the capabilities. Never fails: a plan without videos is the caller's to refuse.
PlayPlan buildPlan(App& app, int64_t media, const User* user, std::string_view token, const ClientCaps& caps);

// The second half of buildPlan: the audio group and its light twin, the default audio track,
// the track names and the subtitle tracks with their default, from the media's stems (in
// pass-then-id order) and the audio records of a file played as it is.
void planTracks(App& app, PlayPlan& p, int64_t media, const std::vector<StemRow>& stems,
                const std::vector<StemRow>& directAudio, const User* user, std::string_view token,
                const ClientCaps& caps);

// The renditions worth offering, in the order given: a video is dropped when another of the
// same range costs less and is at least as good (display VMAF within 1; else, at the same
// height, VMAF within 1, else a better codec: AV1 over HEVC over the rest).
std::vector<StemRow> efficientLadder(const std::vector<StemRow>& stems);
// The rank of a video codec string between qualities that are otherwise alike: "av01" 3,
// "hvc1" or "hev1" 2, any other 1.
int codecRank(std::string_view codec);

// Whether the player shows the media's source range (media.dynamic; a missing row reads as
// SDR).
bool originalSDROrHDR(App& app, int64_t media, const ClientCaps& caps);

// The audio group of a codec string: "aac", "ec3", "opus", else the codec itself.
std::string audioGroup(std::string_view codec);

}  // namespace brindel::server
