// Where a download's files live: kept as a file while the VPN is down, placed in the first
// destination folder with room (running in FOLDER/.brindel-downloading/ID, which the engine
// reaches through the link torrents/dirs/ID), moved whole to FOLDER/NAME (FOLDER/ID/NAME when
// the name is taken), told to the scanner and the grabs, then shared or ended by the rule.
//
// Threads: the pass's, with torrentsMu held (except waitingPath and diskName).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/disk.h"

namespace kelvo {
class Session;
class Torrent;
}  // namespace kelvo

namespace brindel::server {

class App;
struct TorrentSettings;
struct TorrentRow;

inline constexpr int64_t kRoomLeft = int64_t(1) << 30;  // kept free after a new download

// DATA/torrents/waiting/ID.
std::string waitingPath(App& app, std::string_view id);
// Keeps a download for the VPN: the bytes of a .torrent file (400 "not a torrent: " and the
// decoder's message) or a magnet link's text. The name: `info`'s `name`, or the link's first
// `dn`.
base::Result<std::string> keepWaiting(App& app, std::string_view id, const std::optional<std::string>& file,
                                      std::string_view magnet);
// Hands the rows in state vpn to the engine (oldest first), their kept files deleted.
void startWaiting(App& app, kelvo::Session& s);
// The first folder whose free room, less what the running downloads there still need, leaves
// at least 1 GiB after size; folders whose room cannot be read are skipped. none: no room.
std::optional<std::string> torrentFolder(App& app, kelvo::Session& s, const std::vector<std::string>& folders,
                                         int64_t size);
// Places the download (downloading in a folder with room, else waiting); true when it runs.
bool placeTorrent(App& app, kelvo::Session& s, const kelvo::Torrent& t, int64_t size,
                  const TorrentRow& row, const TorrentSettings& set);
// The first element of the first file's path ("\" read as "/"); none for ".", ".." or no file.
std::optional<std::string> diskName(const kelvo::Torrent& t);
// Whether a disk name may be joined under a folder: not empty, no NUL, no element "." or "..".
bool plainDiskName(std::string_view name);
// Points DATA/torrents/dirs/ID at folder (a missing link is no error).
base::Result<void> relink(App& app, std::string_view id, const std::string& folder);
// A magnet download whose metadata is in, added again from its .torrent bytes under the same
// id (stopped, its trackers added back, `magnet` 0).
base::Result<kelvo::Torrent> asTorrentFile(App& app, kelvo::Session& s,
                                                    const kelvo::Torrent& t, std::string_view id);
// Moves a whole, stopped download into place, tells the grabs and the scanner, then applies
// the sharing rule. A failing step fails the download with its text.
void completeTorrent(App& app, kelvo::Session& s, const kelvo::Torrent& t, const TorrentRow& row,
                     const TorrentSettings& set);
// Ends a download: its link removed first (so the engine's removal of its data never reaches
// the library), then the torrent, then the row done.
void finishTorrent(App& app, kelvo::Session& s, std::string_view id);

// Whether a single file's name ends in a video or subtitle extension (lower-cased).
bool keptKind(std::string_view name);

}  // namespace brindel::server
