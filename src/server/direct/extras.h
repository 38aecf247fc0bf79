// The side work of a file played as it is, and seek thumbnails on demand.
//
// "directextras" (lane "extras"): in a work folder of a store with more than 512 MiB of room,
// the subtitle tracks as WebVTT, ASS or picture packs, the loudness levels of the audio
// tracks (measured in the same read of the source as the subtitles when it can), the
// chapters and a seek-thumbnail pack every 10 s, committed as pass 0 of the profile "direct":
// from that commit the file plays. Failed subtitles, levels or thumbnails are warnings.
//
// "directthumbs" (lane "extras"): the seek-thumbnail pack made again, in place for a media
// that has one, or from an encoded media's best rendition for one that has none.
//
// The work folder never outlives the job; a cancelled job commits nothing.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "http/mux.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;

base::Result<void> jobDirectExtras(App& app, const base::Context& ctx, Job& job);
base::Result<void> jobDirectThumbs(App& app, const base::Context& ctx, Job& job);

// POST /api/admin/media/{id}/thumbs: without a seek-thumbnail stem, the media's queued
// preparation ("direct", "directextras", pass-0 "normalize") moves to priority 0 and the
// runner is woken; with one, "directthumbs" at 1, hurried. An encoded media with neither a
// pack nor a queued preparation gets "directthumbs" at 1 (made from its best rendition).
void apiThumbs(App& app, http::Mux& mux);

// Registers both kinds (after installDirect).
void installDirectExtras(App& app);

}  // namespace brindel::server
