// Answers the pieces of a file played as it is under a play token: the init segment or a
// segment of its video (stream id -1) or of audio track t (-(100 + t)). Cached pieces are
// answered without a turn; others take one of the session's three turns, given back as
// soon as the bytes are there and before they are sent. After a segment the next one is
// made in the background (60 s at most, on the side workers, once per playback and track at
// a time) so that it waits in the piece cache; at admission the init segment and the
// segment of the start position are made the same way (directWarm).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "server/direct/info.h"

namespace brindel::http {
class ResponseWriter;
struct Request;
}  // namespace brindel::http

namespace brindel::server {

class App;
struct PlaySession;
struct PlayPlan;

// The track a stream id names: -1 the video, -(100 + t) the copied audio track t; none for
// an id the file does not have, a track that does not copy, or a converted form.
std::optional<DirectTrack> directTrackOf(const DirectInfo& d, int64_t id);

void serveDirect(App& app, http::ResponseWriter& w, http::Request& r, int64_t media, int64_t id,
                 std::string_view piece, const std::shared_ptr<PlaySession>& s);

// The answer for a piece that could not be made: nothing when the player left, else the
// warning and 500 "this piece could not be made".
void directFailed(App& app, http::ResponseWriter& w, http::Request& r, int64_t media, std::string_view piece,
                  const base::Error& err);

// Makes the init segment and the segment of the start position of the video and of the
// default copied audio tracks in the background, when the cap leaves the player the file's
// own video alone. Called by admission right after the plan is built.
void directWarm(App& app, int64_t media, const PlayPlan& plan, int capKbps, double start);

}  // namespace brindel::server
