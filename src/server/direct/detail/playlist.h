// What the play plan and the variant playlist route see of a file played as it is: its
// tracks as pseudo-stems (stem rows that exist only in memory, with negative ids) and the
// HLS media playlist of one of them.
//
// Pseudo-stem ids, t the audio track's number: -1 the video copied; -(100 + t) audio track t
// copied (only when its codec string is set); -(3000 + t) track t converted to AAC (only when
// it is also offered converted); -(5000 + t) converted to E-AC-3 (also offered converted and
// more than 2 channels); -(4000 + t) converted to light AAC (always).
//
// Threads: pure functions, except DirectPlan, which reads the App's description cache and
// the conversion's places and setting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norm/profile.h"
#include "server/direct/info.h"
#include "server/playback/plan.h"
#include "server/playback/stems.h"

namespace brindel::server {

class App;

// Fills the video pseudo-stem (id -1) and gives, per audio track in description order, its
// pseudo-stems in the order copied, AAC, E-AC-3, light AAC (each when it applies). Sound
// settings all 0 take the defaults 96, 160, 384 and 480.
std::vector<StemRow> directStems(const DirectInfo& d, const norm::Sound& sound, StemRow* video);

// The media playlist of a description; base is "/s/<token>/<id>".
std::string directPlaylist(const DirectInfo& d, std::string_view base);

// Whether the id names a stream of the description that the file's own pieces (and its
// converted sound) serve: -1, or an audio pseudo-stem directStems makes.
bool directStreamOf(const DirectInfo& d, int64_t id);

// The variant playlist of a negative stream id of the media: the description's segments for
// the file's own streams, the conversion cut's for a converted video quality (-2999 to
// -1000, its rung in the live ladder); none (404) for an id the file does not have or a
// media without pieces.
std::optional<std::string> pseudoPlaylist(App& app, int64_t media, int64_t id, std::string_view base);

// The play plan's view of files played as they are. The converted qualities and
// convertibility are direct/ladder.h's; the places and the refusal of HDR come from
// conversion on the fly through DirectState::live (no room and no refusal while unset).
class DirectPlan : public DirectPlanner {
 public:
  std::optional<DirectRecords> describe(App& app, int64_t media, const norm::Sound& sound) override;
  std::vector<StemRow> liveStems(App& app, const std::vector<norm::Rung>& rungs, const DirectRecords& d,
                                 bool own, const ClientCaps& caps) override;
  std::pair<bool, std::string> liveConvertible(App& app, int64_t media, const DirectRecords& d) override;
  bool liveRoom(App& app, int64_t session) override;
  bool hdrRefuse(App& app) override;
};

}  // namespace brindel::server
