// The playback routes: three JSON routes for a signed-in user (a track choice, a playback of
// a slot, a playback of a file) and the token routes of a playback, which need no sign-in:
// the token in their path is their only credential, so players without cookies (television
// sets, native players, video elements) fetch them directly. Refusals on token routes are
// plain text with a line end: 403 "invalid token", 403 "unknown user", 404 "404 page not
// found", 404 "stem unavailable".
#pragma once

#include <optional>
#include <string_view>

#include "http/mux.h"

namespace brindel::server {

class App;

// A start position from a query value: none for an absent value, text that is not a number,
// and "nan" or "inf" in any spelling.
std::optional<double> startSeconds(std::optional<std::string> text);

// Playlists end the last segment of every stem and piece address with a media extension,
// because HLS clients that check extensions (ffmpeg's demuxer and the players built on it)
// refuse an address without one: a stem "/s/<tok>/<id>.mp4", a WebVTT file "<id>.vtt", a piece
// "/s/<tok>/<id>/<n>.m4s" and its init part "init.mp4". The routes answer the bare form alike,
// for clients that kept such an address.
inline constexpr std::string_view kStemExt = ".mp4", kVttExt = ".vtt", kPieceExt = ".m4s", kInitExt = ".mp4";

// The last segment of a stem or piece address without its media extension (".mp4", ".m4s",
// ".vtt" or ".ass"); any other segment as it is.
std::string_view mediaName(std::string_view segment);

// Registers the routes in their fixed order.
void apiPlayback(App& app, http::Mux& mux);

}  // namespace brindel::server
