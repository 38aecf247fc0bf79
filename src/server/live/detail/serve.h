// The answer to a request for a converted video piece: GET /s/{tok}/{id}/{piece} for stem
// ids -2999 to -1000 (below -1999 HDR rung -id - 2000, else SDR rung -id - 1000 of the
// media's live ladder). The piece comes from the piece cache or from the video runs
// (output.h); the playback holds its place on the fly for as long as it asks for pieces.
//
// Threads: request tasks, any number at once. Each request holds at most one of its
// playback's three piece turns while it waits for a piece, and none while it sends.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace brindel::http {
class ResponseWriter;
struct Request;
}  // namespace brindel::http

namespace brindel::server {

class App;
struct PlaySession;

// Answers the piece ("init" or a segment index of the conversion cut): 404 for a media not
// played as it is, an unreadable file, a rung outside the ladder or an unknown piece; 503
// when the playback can take no place; 500 "this piece could not be made" (with a warning)
// when the runs fail; nothing once the request has ended. s may be null (no playback).
void serveLive(App& app, http::ResponseWriter& w, http::Request& r, int64_t media, int64_t stem,
               std::string_view piece, const std::shared_ptr<PlaySession>& s);

}  // namespace brindel::server
