// The collections room's state and install function.
#pragma once

#include <functional>

namespace brindel::server {

class App;

// What the collections keep on the App.
struct collectionsState {
  // Wakes the collection-fan sweep of the images without waiting (a wake already pending
  // absorbs this one). Empty until that sweep is installed: the wake does nothing then.
  std::function<void(App&)> wakeFans;
};

// Makes the state and fills identification's refit seam with refitSimilar.
void installCollections(App& app);

// Wakes the collection-fan sweep when one is installed.
void wakeFans(App& app);

}  // namespace brindel::server
