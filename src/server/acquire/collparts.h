// The films of the TMDB collections and what the library lacks of them: the job "collparts"
// keeps each collection group's list of films (tmdb_collection_parts) in step with TMDB, and
// wantedCollections gives the collections held in part with their missing films, for the
// acquisition lists' collections tab and the Maintenance page's count. Beside them, the media
// whose source file is damaged (GET /api/admin/wanted).
//
// Threads: any. The job runs in the lane "identify" and writes one group's parts in one
// transaction; the readers only read and give what could be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "http/mux.h"

namespace brindel::server {

class App;
struct Job;

// One released film of a collection. JSON: tmdb_id, title, release_date (left out when
// empty), have (left out when false), work_id (left out when 0).
struct WantedFilm {
  int64_t tmdb = 0;
  std::string title;
  std::string releaseDate;
  bool have = false;
  int64_t workID = 0;
};
void to_json(nlohmann::ordered_json& j, const WantedFilm& f);

// A collection the library holds in part. JSON: id, name, have, known, missing, films,
// upcoming.
struct WantedCollection {
  int64_t id = 0;  // the collection group
  std::string name;
  int have = 0;                    // released films in the library
  int known = 0;                   // released films
  std::vector<WantedFilm> missing; // released films not in the library, in collection order
  std::vector<WantedFilm> films;   // every released film; those of the library without title
  int upcoming = 0;                // films without a release date or released after today
};
void to_json(nlohmann::ordered_json& j, const WantedCollection& c);

// The collections of which at least one released film is in the library (a film with a copy
// that plays) and at least one is not, sorted by name under the UNICODE collation. Films are
// in release-date order within a collection (undated first), then by TMDB id. Three reads.
std::vector<WantedCollection> wantedCollections(App& app);

// One media whose source file reads only in part. JSON: media_id, work_id (left out when 0),
// title, path, size, readable, duration, poster (left out when 0).
struct DamagedSource {
  int64_t mediaID = 0;
  int64_t workID = 0;
  std::string title;
  std::string path;   // one of its source paths
  int64_t size = 0;   // the source file's size in bytes, 0 when unknown
  double readable = 0;
  double duration = 0;
  int64_t poster = 0;
};
void to_json(nlohmann::ordered_json& j, const DamagedSource& d);

// Every media with a recorded source damage and at least one source path, once each, in
// media id order; title, work and poster from the media's reference.
std::vector<DamagedSource> damagedSources(App& app);

// The handler of "collparts" (ref: the collection group): success doing nothing for a group
// that is gone or has no TMDB collection; errLater "TMDB key not configured" (6 h) without a
// TMDB key; a collection TMDB does not know leaves the group without parts; any other TMDB or
// database error fails it with the group's parts unchanged.
base::Result<void> jobCollectionParts(App& app, const base::Context& ctx, Job& job);

// GET /api/admin/wanted (administrators): {"damaged": damagedSources}, kept 30 s under the
// memo key "wanted damaged".
void apiWanted(App& app, http::Mux& mux);

// Registers the kind "collparts" and fills the Maintenance page's count of the films missing
// from the collections.
void installCollectionParts(App& app);

}  // namespace brindel::server
