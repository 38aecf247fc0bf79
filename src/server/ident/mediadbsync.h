// The media-database sync: the maker's media-database service is asked, in batches of 500,
// about each playable film and series with a TMDB id that is due (never asked; asked a day
// ago and not measured there yet; measured by an older version of the service). Its answers
// give each title an id there, a state, a rating, short texts by language (texts set by hand
// kept), a packed sheet and an embedding, which the "similar" condition of collections is
// fitted on again when they changed. The administrator sees the figures on /api/admin/sync.
//
// Threads: jobMediadb runs in the "identify" lane; mediadbDue returns at once and works in a
// counted task of its own; refitDue keeps to one refit at a time with a try-lock of the App's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "server/jobs/model.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// The service's public address, and the time limit of every exchange with the service.
inline constexpr std::string_view kMediadbPublic = "https://mediadb.brindel.app";
inline constexpr std::chrono::seconds kMediadbTimeLimit{120};

// BRINDEL_MEDIADB_URL when set and not empty, else the service's public address.
std::string mediadbBase();

// One title asked about.
struct MediadbTitle {
  std::string name;
  int64_t year = 0;
  int64_t tmdb = 0;
  bool series = false;
};
// One answer, for the title at the same index.
struct MediadbRecord {
  std::string status, id, sheet, embedding;
  double rating = 0;
  std::map<std::string, std::map<std::string, std::string>> texts;  // language → field → text
};
struct MediadbAnswer {
  int64_t version = 0;
  std::vector<MediadbRecord> titles;
};
// POST {base}/v1/titles. Any status but 200 is errLater "mediadb answered <status line>", 1 h.
base::Result<MediadbAnswer> askMediadb(const base::Context& ctx, const std::string& base,
                                       const std::vector<MediadbTitle>& titles, const std::vector<std::string>& langs);
// GET {base}/v1: a newer version of the service is kept in mediadb_latest; failures change nothing.
void mediadbLook(App& app);
// After a run wrote titles' sheets, embeddings or ratings (or cleared their sheets): the
// library model reads again those titles' rows only, every viewer's taste half is made again.
void measuresStored(App& app, const std::vector<int64_t>& titles);

// The handler of "mediadb" (ref 0; argument "" or "now", which makes every title not
// measured there due).
base::Result<void> jobMediadb(App& app, const base::Context& ctx, Job& job);
// The due check: refitDue, mediadbLook, and a "mediadb" job when any title is due.
void mediadbDue(App& app);
// Fits the "similar" condition again when the stored sheets changed since the last fit.
void refitDue(App& app);

// The sync status record of /api/admin/sync.
base::Result<base::Json> syncStatus(App& app);
// GET /api/admin/sync and POST /api/admin/sync/mediadb.
void apiSync(App& app, http::Mux& mux);

// Registers "mediadb" (installIdentify calls it).
void installMediadb(App& app);

}  // namespace brindel::server
