// The routes of the frames room.
#pragma once

#include "http/mux.h"

namespace brindel::server {

class App;

// GET /api/media/{id}/still/{k}: tile k of the media's seek thumbnails as stored, behind
// requireUser; a media the viewer may not play, a media without a usable pack and a tile
// out of range all get the same plain 404. Answers are immutable for a year (the address
// carries the pack's version).
void apiResumeStill(App& app, http::Mux& mux);

}  // namespace brindel::server
