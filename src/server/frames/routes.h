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

// The administrator's splash page of a title: its splash state, mode and lead, the seek
// thumbnails' sheets and previews of any frame of its media, frames kept, focused, ordered,
// deleted, taken again or chosen automatically. Administrators only.
void apiSplash(App& app, http::Mux& mux);

// POST /api/admin/works/{id}/still: an episode's still from a time of its video or asked
// for automatically; answers the episode's images. Administrators only.
void apiEpisodePictures(App& app, http::Mux& mux);

// GET /api/admin/media/{id}/chapters: the media's chapters as viewers get them (start, end,
// title and the picture of each that may be shown), the stored names in every language they
// were given in, what the model record says, whether the chapters are generic or missing, and
// the model that could name or make them. Administrators only.
void apiMediaChapters(App& app, http::Mux& mux);

}  // namespace brindel::server
