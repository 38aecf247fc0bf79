// The catalog's routes for viewers: title pages, favourites, progress reports and the home
// page with its setting; and the loop "progress" that writes the buffered watch progress
// every 20 s.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;
struct User;

// Starts the loop "progress" and registers the catalog's viewer routes in their order, the
// home page's (apiHome) last.
void apiCatalog(App& app, http::Mux& mux);

// The registrars of a title's cuts with the seasons and episodes of own cuts (apiCuts), of
// the cuts' versions (apiVersions), and of the episode layouts with the viewer's own choice
// of cut and layout (apiLayouts).
void apiCuts(App& app, http::Mux& mux);
void apiVersions(App& app, http::Mux& mux);
void apiLayouts(App& app, http::Mux& mux);
// The administrator's images panel of a title: its stored pictures and the one shown per
// language, TMDB's candidates, and the choice of a picture for a language, a cut or a version.
void apiArtwork(App& app, http::Mux& mux);

// The viewer's favourite (added now, an existing one keeping its time) or its removal; the
// viewer's kept taste is forgotten either way.
base::Result<void> setFavorite(App& app, int64_t user, int64_t title, bool on);
// The viewer's favourite titles that are playable and visible to it, most recently added
// first, after offset rows, at most limit (below 0: all).
std::vector<int64_t> favoritesOf(App& app, const User& u, int64_t limit, int64_t offset);

}  // namespace brindel::server
