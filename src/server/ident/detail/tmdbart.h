// Artwork records from TMDB: which of a title's posters, backdrops and logos it keeps, and
// the one entry that writes a picture record (state 'pending' with its "images" job) without
// duplicating a record of the same source. Imports never download pictures; the images job
// fetches each source and makes its sizes.
//
// Threads: any task, no lock of its own; imports call it under their title's key lock, which
// keeps two imports of one title from writing its records at once. Every write is best
// effort (logged).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meta/tmdb.h"
#include "server/ident/tmdbimport.h"

namespace brindel::server {

class App;

// The title's posters (one per language bucket), backdrops (three, widest first) and logos
// (one per language bucket), in the metadata languages, English and without language.
void storeArtwork(App& app, meta::TMDB& tmdb, int64_t work, const meta::Details& d, const std::vector<std::string>& langs);

// A picture record for the source: the id of the record written or found, 0 when the source
// is empty or nothing could be written. A record of the same TMDB file under another address
// takes the new source (a shown one goes 'stale'); a failed record of the same source is
// tried again. The language and position of an existing record never change.
int64_t addArtwork(App& app, std::string_view owner, int64_t ownerId, std::string_view kind, std::string_view lang,
                   int position, std::string_view src);
// (askedArtwork, addArtwork with its job moved to the front, and setArtSource are in
// tmdbimport.h.)
// The TMDB file part of a source: after "/t/p/", from the next "/" on; '' when none.
std::string tmdbFile(std::string_view src);

}  // namespace brindel::server
