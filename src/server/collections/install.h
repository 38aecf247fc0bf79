// The collections room's state and install function.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "db/cache.h"

namespace brindel::server {

class App;
struct User;
struct SuggestState;
struct KeptTiles;
struct KeptFacts;

// What a collection tile takes of a title's card: its poster, its colour and the placeholder
// keys of its pictures.
struct TileCard {
  int64_t id = 0;
  int64_t poster = 0;
  std::string color;
  std::map<int64_t, std::string> hashes;  // picture id → placeholder key
};

// What the collections keep on the App.
struct CollectionsState {
  // Wakes the collection-fan sweep of the images without waiting (a wake already pending
  // absorbs this one). Empty until that sweep is installed: the wake does nothing then.
  std::function<void(App&)> wakeFans;
  // "collection:" + a TMDB collection id: one import at a time makes or fills its collection.
  db::KeyLocks collectionLocks;
  // The catalog's cards of the titles for the viewer (absent: no viewer), in the order given,
  // a title without card left out. Set by the catalog's install; unset, no title has a card.
  std::function<std::vector<TileCard>(App&, const std::vector<int64_t>&, const User*)> tileCards;
  // The catalog's cards of the titles as their JSON, for the viewer (absent: no viewer), in
  // the order given, a title without card left out. Set by the catalog's install; unset, no
  // title has a card.
  std::function<std::vector<base::Json>(App&, const std::vector<int64_t>&, const User*)> cards;
  // The suggestions: the viewers' visits and the seams of the planning (suggest_rows.h).
  std::shared_ptr<SuggestState> suggest;
  // Each viewer's collections page (by user id, 0 for none) while no write has ended since it
  // was made, for the same user record and world set (collectionTiles).
  db::WriteKept<int64_t, std::shared_ptr<const KeptTiles>> tiles{1024};
  // The playable titles' facts that the rules test in memory, by the language of their sort
  // keys, while no write that may change them has ended since they were read (factsGeneration;
  // the trees of every viewer). factsReads: one read of a language's facts at a time.
  // lastFacts: the last facts read of each language, whatever was written since, that the next
  // read brings up to date (titleFacts).
  db::WriteKept<std::string, std::shared_ptr<const KeptFacts>> facts{8};
  db::KeyLocks factsReads;
  std::mutex factsMu;  // lastFacts
  std::map<std::string, std::shared_ptr<const KeptFacts>> lastFacts;
};

// Makes the state; sets the App's collection source and world loader to the stored
// collections, fills identification's seams (refitSimilar, ensureCollectionGroup) and the fans'
// collections (the posters of every tile a user sees).
void installCollections(App& app);
// Fills the acquisitions' seam of the rules by taste (AcqSeams::tasteWatched) with what each
// profile watched among the titles of the suggestions' library that have an embedding. After
// installAcquire.
void installTasteSeeds(App& app);

// Wakes the collection-fan sweep when one is installed.
void wakeFans(App& app);

}  // namespace brindel::server
