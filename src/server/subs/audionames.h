// Audio tracks without a language named after what the file's name states, or failing that the
// original language of the title: for the media a change announces (originalTrackLangs) and
// once over the whole library at start (originalTrackLangsOnce, which also names again tracks
// stored under the title's original language when the file's name states another single one).
// The name is stored as a track correction (setTrackLang), so it reaches stems and direct play.
// Also the original language of a media's title, which the model jobs share.
//
// Threads: any task; both passes end early once the App's root context ended. No lock of
// their own; every write goes through the database's single writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindel::server {

class App;

// The first non-empty original_lang of the media's work, its parent and its parent's parent;
// empty without a work or on a failed read.
std::string originalLang(App& app, int64_t media);

// The languages a file's name states: those Parse reads from the last element of the path
// ("/" separated; trailing separators ignored), two-letter codes in the order found.
std::vector<std::string> nameLanguages(std::string_view relPath);

// Names the one unnamed audio track (not a commentary) of each media whose name's language,
// or its title's original language, no named track has. How many tracks were named.
int64_t originalTrackLangs(App& app, const std::vector<int64_t>& media);

// The one-time pass over every placed media, until the setting "original_track_langs2" is
// true: not written, and nothing logged, when the root context ended meanwhile.
void originalTrackLangsOnce(App& app);

}  // namespace brindel::server
