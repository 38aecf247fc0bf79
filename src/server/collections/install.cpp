/*
 * Connects the collections to the rest of the server by storing callbacks in seams that belong to
 * other modules. Each callback takes the App when it is called and captures nothing, so it works
 * on the state of that moment. installCollections makes the shared state first and then runs the
 * two smaller installers; wakeFans later calls through that state.
 */
#include "server/collections/install.h"

#include <memory>
#include <optional>

#include "server/accounts/groups.h"
#include "server/accounts/sessions.h"
#include "server/acquire/seams.h"
#include "server/collections/detail/groups.h"
#include "server/collections/similar.h"
#include "server/collections/suggest_models.h"
#include "server/collections/suggest_rows.h"
#include "server/collections/tree.h"
#include "server/collections/visits.h"
#include "server/core/app.h"
#include "server/ident/identify.h"
#include "server/images/fans.h"
#include "server/jobs/reconcile.h"
#include "server/library/hooks.h"

namespace brindel::server {

void installGroups(App& app) {
  setGroupSource(app, std::make_shared<StoredGroups>());
  setWorldLoader(app, [](App& a, int64_t id) -> std::optional<WorldGroup> {
    auto g = loadGroup(a, id);
    if (!g) return std::nullopt;
    return WorldGroup{.id = g->id, .name = g->name, .world = g->world, .style = g->style, .audience = g->audience};
  });
}

// Writes into app.collections, so the state must already exist.
void installSuggest(App& app) {
  app.collections->suggest = std::make_shared<SuggestState>();
  reconcileSeams(app).pruneImpressions = [](App& a) { pruneImpressions(a); };
  // Without hooks at this point the seam is not filled.
  if (app.hooks)
    hooksOf(app).seams.forgetTitles = [](App& a, const std::vector<int64_t>& titles) { forgetLibraryOf(a, titles); };
}

void installCollections(App& app) {
  app.collections = std::make_shared<CollectionsState>();
  // A collection whose members change redraws its fans at the sweep's next turn.
  app.collections->wakeFans = [](App& a) { fanWake(a); };
  identifyOf(app).seams.refitSimilar = [](App& a) { refitSimilar(a); };
  identifyOf(app).seams.ensureCollectionGroup = [](App& a, int64_t collection, std::string_view name, int64_t title) {
    ensureCollectionGroup(a, collection, name, title);
  };
  installGroups(app);
  installSuggest(app);
  fanSeams(app).collectionPosters = [](App& a, const User& u) {
    std::vector<std::vector<int64_t>> out;
    // One list per tile, in tile order; a tile without posters still gives an empty list.
    for (CollTile& t : collectionTiles(a, &u)) out.push_back(std::move(t.posters));
    return out;
  };
}

void installTasteSeeds(App& app) {
  acqSeams(app).tasteWatched = [](App& a, int64_t user, int64_t now) {
    const auto lib = libraryOf(a);
    auto watched = watchedWeights(a, user, now);
    // Watched titles 5, 8 and 9, with 9 not in the library and 8 lacking an embedding, leave only
    // 5 with its weight.
    std::erase_if(watched, [&](const auto& w) {
      auto it = lib->titles.find(w.first);
      return it == lib->titles.end() || !it->second.title.embedded();
    });
    return watched;
  };
}

void wakeFans(App& app) {
  // Calling an empty std::function would throw, hence the second test.
  if (app.collections && app.collections->wakeFans) app.collections->wakeFans(app);
}

}  // namespace brindel::server
