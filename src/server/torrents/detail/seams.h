// What the torrent side's VPN part fills in for the listing: the VPN's state.
#pragma once

#include <functional>

#include "base/json.h"

namespace brindel::server {

class App;

struct TorrentSeams {
  // The VPN's state as the Torrents page shows it; called only while a VPN kind is set. Empty:
  // the listing's `vpn` is null.
  std::function<base::Json(App&)> vpnState;
};

TorrentSeams& torrentSeams(App& app);

}  // namespace brindel::server
