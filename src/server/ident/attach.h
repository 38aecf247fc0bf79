// Telling the server by hand what files are: a film or a series, or bonus material of one,
// named by a TMDB id or by a title of the library (attachFiles); and moving a whole title onto
// another TMDB title (reidentifyTitle): its files are attached there and the old title is
// merged into the new one — its bonus titles, its texts set by hand, its own cuts and what
// viewers chose and kept of it (track choices, favourites, positions and finished marks, the
// episodes' by season and number) move; then the old row goes.
//
// Threads: request threads; the routes run the operations on the App's context, so a client
// that goes away does not stop an attachment half-way.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "meta/parse.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

struct AttachResult {
  int64_t work = 0;    // work_id
  int64_t done = 0;    // done
  int64_t queued = 0;  // queued, left out when 0
  int64_t toPlace = 0; // to_place, left out when 0
  std::map<int64_t, std::string> errors;  // errors, left out when empty
  // A failure is kept under the file's id; a success counts one more done.
  void add(int64_t media, const base::Result<void>& outcome);
};
void to_json(base::Json& j, const AttachResult& r);

// ids (duplicates allowed), a TMDB target (tmdb with type "movie" or "tv") or a library title
// (work, which wins), as "title" or "bonus", and the bonus kind ("" is "other").
base::Result<AttachResult> attachFiles(const base::Context& ctx, App& app, const std::vector<int64_t>& ids,
                                       int64_t tmdb, std::string_view type, int64_t work, std::string_view as,
                                       std::string_view bonus);

// Every file of the film or series (not its bonus material) attached to the TMDB title, then,
// when all went there, the old title merged into the new one and deleted. A file that stayed
// on the old title is reported in Errors and nothing is merged.
base::Result<AttachResult> reidentifyTitle(const base::Context& ctx, App& app, int64_t title, int64_t tmdb,
                                           std::string_view type);

// The media's rel_path parsed again (the empty path for a media without a row).
meta::Parsed parsedOf(App& app, int64_t media);

// POST /api/admin/files/attach and POST /api/admin/works/{id}/reidentify.
void apiAttach(App& app, http::Mux& mux);

}  // namespace brindel::server
