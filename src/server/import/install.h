// What New calls for the import from a Jellyfin server.
#pragma once

namespace brindel::server {

class App;

// Makes the import state: the cached read, the read lock and the settings lock.
void installImport(App& app);

}  // namespace brindel::server
