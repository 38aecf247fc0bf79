// Answers the pieces of a file played as it is under a play token: the init segment or a
// segment of its video (stream id -1) or of audio track t (-(100 + t)). Cached pieces are
// answered without a turn; others take one of the session's three turns, given back as
// soon as the bytes are there and before they are sent. After a segment the next one is
// made in the background (60 s at most) so that it waits in the piece cache.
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
struct playSession;

void serveDirect(App& app, http::ResponseWriter& w, http::Request& r, int64_t media, int64_t id,
                 std::string_view piece, const std::shared_ptr<playSession>& s);

}  // namespace brindel::server
