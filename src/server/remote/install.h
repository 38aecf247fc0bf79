// What New calls for remote access and the network settings.
#pragma once

namespace brindel::server {

class App;

// Makes the remote state (the install-key lock, the settings' caches, the listener set) and
// hands the stored trusted proxies and the local-only choice to the request origin, so that a
// server that never listens beyond its main listener believes the proxies of its settings.
void installRemote(App& app);

}  // namespace brindel::server
