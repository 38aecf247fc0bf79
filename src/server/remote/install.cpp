/*
 * Builds the App's remote state, then applies the stored network settings to the request origin.
 */
#include "server/remote/install.h"

#include "base/regex.h"
#include "network/upnp.h"
#include "server/core/app.h"
#include "server/remote/detail/refresh.h"
#include "server/remote/detail/state.h"
#include "server/remote/network.h"

namespace brindel::server {

void installRemote(App& app) {
  app.remote = std::make_shared<RemoteState>();
  // Captures app by reference, so the App must outlive this callback.
  app.remote->gateways = std::make_shared<network::Gateways>([&app] { return app.clock->now(); });
  app.remote->nameRuns = base::mustCompile("[^a-z0-9]+");
  // Only stored here; net::start runs it as a task.
  app.remote->connectLoop = connectLoop;
  net::applyOrigin(app, net::load(app));
}

}  // namespace brindel::server
