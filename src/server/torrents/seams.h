// What the torrent side lets other rooms fill in for its listing: the VPN's state and the
// watch matches that explain why a work was taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace brindel::server {

class App;

// Who wanted a work by taste: the user's display name (else user name) and the work it was
// found like.
struct TasteMatch {
  std::string user;
  int64_t seed = 0;
};

struct TorrentSeams {
  // The VPN's state as the Torrents page shows it; called only while a VPN kind is set. Empty:
  // the listing's `vpn` is null.
  std::function<base::Json(App&)> vpnState;
  // The watch matches in state "wanted" that explain the works, by work. Empty: none.
  std::function<std::map<int64_t, TasteMatch>(App&, const std::vector<int64_t>& works)> tasteOf;
};

TorrentSeams& torrentSeams(App& app);

}  // namespace brindel::server
