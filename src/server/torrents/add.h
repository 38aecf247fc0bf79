// A download enters here (a magnet link or the bytes of a .torrent file) and leaves here: taken
// off the list with its unfinished files (removal), or with its files and the library's copies
// made of them (deletion). Also the library's questions about downloads: which download holds
// a media's file, which media lie only inside a folder, whether a download's files sit
// directly in a destination folder, and deleting them.
//
// A download's files path is its `path` and `name` joined by "/"; a path lies inside a folder
// when it equals the folder or begins with the folder and "/" (never a longer name).
//
// Threads: any request or task. addTorrent opens the session before it takes torrentsMu and
// holds it for the insert and the caller's step; removeTorrent holds it for its whole course;
// deleteTorrent and deleteTorrentCopies take it only inside removeTorrent, so none of them may
// be called with torrentsMu held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindel::server {

class App;

// The caller's step for a new download, run with its row in place under torrentsMu (the
// acquisitions insert the grab there); its failure takes the download back out.
using TorrentAdded = std::function<base::Result<void>(std::string_view id)>;

// Adds a download from the bytes of a .torrent file, or else from a magnet link. Refusals: the
// session's failure when no VPN kind is set (404 "The acquisitions are turned off in the
// settings.", "torrents: …"), 409 "choose a destination folder first", 400 "a magnet link
// starts with magnet:?", 400 "not a torrent: …", the failure to keep it for the VPN, the
// insert's or the callback's failure; after any of them nothing of the download is left. With
// a session, a pass of following runs at once. The new id (16 hexadecimal digits).
base::Result<std::string> addTorrent(App& app, const std::optional<std::string>& file, std::string_view magnet,
                                     const TorrentAdded& added = {});

// Takes a download off the list: out of the engine (when the session is open), its kept file
// and its temporary folder deleted, or its whole files left in place and written into its
// grabs' `root`; its grabs told "removed", its counters added to "torrent_totals". 404 "not
// found"; a failure of the engine or of deleting the temporary folder keeps the row.
//
// Only FOLDER/.brindel-downloading/ID is ever deleted as unfinished files, FOLDER one of the
// settings' destination folders and ID the row's own id, and no link is followed: a row whose
// path names anything else keeps its files.
base::Result<void> removeTorrent(App& app, std::string_view id);

// Deletes a download with its files and, when they were placed, the library's copies that lie
// only in them (removeCopies: without force 409 "these copies are the last ones some titles can
// play" before anything changes). Each grab's release is blocked and the grab failed with the
// reason. 404 "not found".
base::Result<void> deleteTorrent(App& app, std::string_view id, std::string_view reason, bool force);

// The media whose files lie only inside the files of the downloads, download by download in
// the order given (none when a read fails).
std::vector<int64_t> torrentCopies(App& app, const std::vector<std::string>& ids);

// Whether a download's files sit directly in a destination folder: a plain name (not empty, no
// "/" or "\", not "." nor "..") and a path that is a destination folder or FOLDER/ID.
bool placed(App& app, std::string_view id, std::string_view path, std::string_view name);
// Deletes the files path with everything in it (links not followed), then the folder `path`
// when its last element is the id (a failure there ignored).
base::Result<void> removePlaced(std::string_view id, std::string_view path, std::string_view files);
// The media with a source path inside the folder and none outside it.
std::vector<int64_t> onlyUnder(App& app, std::string_view folder);
// Forgets the source paths inside the folder; the media left without a path are told.
void forgetUnder(App& app, std::string_view folder);

// Deletes the files of the media inside the download's files (the whole download when no other
// media uses them and it is placed; the download leaves the list either way). The paths not
// deleted.
std::vector<std::string> deleteTorrentCopies(App& app, std::string_view id, const std::vector<int64_t>& media);

// The download holding a source path of the content, and its files path.
struct TorrentFiles {
  std::string id;
  std::string files;
  bool operator==(const TorrentFiles&) const = default;
};
// The first source path of the fingerprint that a download's files path equals or contains;
// none when none does (or the read fails).
std::optional<TorrentFiles> torrentOf(App& app, std::string_view fp);

// Every grab of the download: its release blocked for the reason (guid and info hash).
void blockTorrentGrabs(App& app, std::string_view id, std::string_view reason);

// Fills the library's torrent seams (installTorrents).
void installAdd(App& app);

}  // namespace brindel::server
