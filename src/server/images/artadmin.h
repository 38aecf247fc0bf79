// The administrator's choice of a title's pictures at the level of the artwork table: the pin
// of a picture for one language or for every language, the signal that a title's pictures
// changed, and the start-up catch-up that makes people's portrait photos again when the way
// they are cut changed (the setting "photo_crop").
//
// Threads: any task. A pin's two updates run in one transaction, so no reader sees two rows
// pinned to one key, or none, in between.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace brindel::server {

class App;

// The version of the portrait cut the images job applies (the setting photo_crop).
inline constexpr int64_t kPhotoCrop = 4;

// Pins the picture for the base language of `forLang` ('' for every language): in one
// transaction of one attempt, the pin of that owner, owner id, kind and language moves from
// whichever row held it to this one. 404 "not found" when the row does not exist; a failed
// transaction changes nothing. A title's picture rings onWorkArtChanged.
base::Result<void> pinArtwork(App& app, int64_t artwork, std::string_view forLang);

// A title's pictures changed: its updated_at becomes now (a failed write is logged) and the
// fans' sweep is woken without blocking. Never fails its caller.
void onWorkArtChanged(App& app, int64_t work);

// The catch-up "photos": unless photo_crop is already at least kPhotoCrop, one "images" job
// (priority 30) for every ready photo, in batches of 500, and photo_crop set to kPhotoCrop in
// the last batch's transaction (also when there is no photo). Failures are logged.
void recropPhotos(App& app);

}  // namespace brindel::server
