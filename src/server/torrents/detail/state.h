// The torrent side's state in the App.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "server/torrents/detail/seams.h"

namespace brindel::server {

class App;
struct TorrentEngine;

struct TorrentsState {
  // The torrents lock: held by every sequence of state moves of the torrent side (a pass of
  // following, an insert with its caller's step, a retry, a removal, the engine closed for a
  // restart or when acquisitions are turned off). It may be held while the engine owner's own
  // locks are taken, never the reverse; opening the engine never needs it.
  std::mutex torrentsMu;
  // Closes the engine session and opens it again, so that new speed limits apply. Empty while
  // there is no engine owner.
  std::function<void(App&)> restartTorrents;
  // Closes the engine: a VPN start under way cancelled, the tunnel and the session closed, the
  // router mappings removed. Called with torrentsMu held; empty while there is no engine owner.
  std::function<void(App&)> close;
  // Deletes the files of replaced copies that were kept only for this download's sharing.
  // Empty while copies are never replaced.
  std::function<void(App&, std::string_view torrentID)> discardShared;
  // The moment up to which the downloads' idle time was counted (countIdle); none before the
  // first pass. Touched only by a pass, under torrentsMu.
  std::optional<base::SysTime> idleCounted;
  // What the VPN part fills in for the listing (torrents/detail/seams.h).
  TorrentSeams seams;
  // The owner of the one engine session (torrents/engine.h), made with the App.
  std::shared_ptr<TorrentEngine> engine;
};

// Makes the engine's owner and fills restartTorrents and close (engine.cpp).
void installEngine(App& app);
// Fills what the replacement of superseded copies asks of the downloads and the discardShared
// hook (install.cpp).
void installReplaced(App& app);

TorrentsState& torrentsOf(App& app);

}  // namespace brindel::server
