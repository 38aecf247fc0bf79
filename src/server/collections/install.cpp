#include "server/collections/install.h"

#include <memory>

#include "server/acquire/seams.h"
#include "server/collections/detail/groups.h"
#include "server/collections/similar.h"
#include "server/collections/suggest_models.h"
#include "server/collections/suggest_rows.h"
#include "server/collections/tree.h"
#include "server/core/app.h"
#include "server/ident/identify.h"
#include "server/images/fans.h"

namespace brindel::server {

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
    for (CollTile& t : collectionTiles(a, &u)) out.push_back(std::move(t.posters));
    return out;
  };
}

void installTasteSeeds(App& app) {
  acqSeams(app).tasteWatched = [](App& a, int64_t user, int64_t now) {
    const auto lib = libraryOf(a);
    auto watched = watchedWeights(a, user, now);
    std::erase_if(watched, [&](const auto& w) {
      auto it = lib->titles.find(w.first);
      return it == lib->titles.end() || !it->second.title.embedded();
    });
    return watched;
  };
}

void wakeFans(App& app) {
  if (app.collections && app.collections->wakeFans) app.collections->wakeFans(app);
}

}  // namespace brindel::server
