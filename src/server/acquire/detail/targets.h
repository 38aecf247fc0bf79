// The search targets built from the library: the targets of an acquisition pass, the names of
// the titles open to upgrades, and the upgrade a release offers a title whose copies are below
// what its profile calls enough.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "release/parse.h"
#include "server/indexers/wanted.h"

namespace brindel::server {

class App;

// The targets of an acquisition pass: filmTargets, then seriesTargets.
std::vector<Target> trackingTargets(App& app);
// Each wanted film without a copy in any slot of any of its cuts, in id order (reason "new"; a
// film wantedOf refuses is left out).
std::vector<Target> filmTargets(App& app);
// For each followed series with missing episodes, in id order, its seasonTargets.
std::vector<Target> seriesTargets(App& app);

// Normalized name (meta::normalize) → the ids of the playable titles of those kinds whose
// quality is not locked that go by it (original, localized and alternative titles), each once.
// No kind: empty.
std::map<std::string, std::vector<int64_t>> libraryNames(App& app, const std::vector<std::string>& kinds);

// The upgrade target the release offers the title: a film's copy that plays; for a series a
// release of one season with one episode (that episode's copy) or a full season (the copies of
// the season's episodes in the main version of its TMDB cut). None when a copy is not measured,
// when no copy lacks anything against the profile's "enough" levels, or when there is no copy.
std::optional<Target> upgradeTarget(App& app, int64_t title, const release::Release& rel);

}  // namespace brindel::server
