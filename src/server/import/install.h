// What New calls for the import from a Jellyfin server.
#pragma once

namespace brindel::server {

class App;

// Makes the import state (the cached read, the read lock, the settings lock) and fills the
// identify job's seam for Jellyfin's hints.
void installImport(App& app);

}  // namespace brindel::server
