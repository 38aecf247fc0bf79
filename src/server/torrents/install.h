// The torrent side's install function, called by New.
#pragma once

namespace brindel::server {

class App;

// Makes the torrent side's state (its lock and hooks) and fills the acquisitions' pause of the
// torrents (after installAcquire).
void installTorrents(App& app);

}  // namespace brindel::server
