#include "server/collections/install.h"

#include <memory>

#include "server/collections/similar.h"
#include "server/core/app.h"
#include "server/ident/identify.h"
#include "server/images/fans.h"

namespace brindel::server {

void installCollections(App& app) {
  app.collections = std::make_shared<collectionsState>();
  // A collection whose members change redraws its fans at the sweep's next turn.
  app.collections->wakeFans = [](App& a) { fanWake(a); };
  identifyOf(app).seams.refitSimilar = [](App& a) { refitSimilar(a); };
}

void wakeFans(App& app) {
  if (app.collections && app.collections->wakeFans) app.collections->wakeFans(app);
}

}  // namespace brindel::server
