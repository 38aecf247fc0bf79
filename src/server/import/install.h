// What New and Start call for the import from a Jellyfin server.
#pragma once

namespace brindel::server {

class App;

// Makes the import state (the cached read, the read lock, the settings lock) and fills the
// identify job's seam for Jellyfin's hints.
void installImport(App& app);
// At Start: the loop "Jellyfin import" of the pending import, a turn every 60 s, the first
// 60 s after the call.
void jfPendingLoop(App& app);

}  // namespace brindel::server
