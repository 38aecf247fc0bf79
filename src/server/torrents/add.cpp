/*
 * Brings downloads into the torrents table and the engine, takes them out again, and works out
 * which library media live in their files. Adding hands the torrent to the engine, or keeps it as
 * a file when no session can be had, and then inserts the row; removal clears the engine, the disk
 * and the grabs first and deletes the row last. Both deletions go through removeTorrent, so they
 * read the row's path and name beforehand. Files are matched to media through source_paths with
 * the folder test of insideSQL.
 */
#include "server/torrents/add.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "base/digest.h"
#include "base/fspath.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "kelvo/magnet.h"
#include "kelvo/torrent/session.h"
#include "server/acquire/acquire.h"
#include "server/acquire/grabs.h"
#include "server/acquire/seams.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/library/copies.h"
#include "server/library/removal.h"
#include "server/library/sources.h"
#include "server/torrents/detail/state.h"
#include "server/torrents/engine.h"
#include "server/torrents/follow.h"
#include "server/torrents/detail/place.h"
#include "server/torrents/records.h"

namespace brindel::server {

namespace fs = std::filesystem;
namespace {

const console::Logger kLog{"torrents"};
constexpr std::string_view kTemp = ".brindel-downloading";

// SQL for "the path column lies inside the folder ?N": equal to it, or the folder and "/".
std::string insideSQL(std::string_view col, std::string_view folder) {
  // Both arguments are pasted in as SQL text, so pass column names, expressions or numbered
  // placeholders, not values. Comparing a prefix with substr keeps "%" and "_" in names literal.
  // For the folder /d/a and the path /d/ab/x, the first 5 characters "/d/ab" differ from "/d/a/",
  // so there is no match.
  return fmt::format("({0} = {1} OR substr({0}, 1, length({1}) + 1) = {1} || '/')", col, folder);
}

// Null when no session is open: unlike torrentSession, it does not open one. The returned pointer
// keeps the session alive after e.mu is released.
std::shared_ptr<kelvo::Session> openSession(App& app) {
  auto& e = engineOf(app);
  std::lock_guard lk(e.mu);
  return e.s;
}

std::string filesPath(std::string_view path, std::string_view name) { return base::joinPath(path, name); }

// Deletes the folder with everything in it, never through a link: a link itself goes, not
// what it points at.
base::Result<void> deleteTree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return base::fail(base::Error(base::ErrorKind::IO, "delete " + p.string() + ": " + ec.message()));
  return {};
}

bool isRealDir(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a folder gives false, as does a missing
  // path.
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// The row's temporary folder when it is FOLDER/.brindel-downloading/ID for one of the
// destination folders and the folders on the way are no links; none otherwise.
std::optional<fs::path> ownTemporary(App& app, std::string_view id, std::string_view path) {
  for (const std::string& f : torrentSettings(app).folders) {
    const fs::path temp = fs::path(f) / kTemp;
    // Compared as exact text with a path rebuilt from the settings; a row that spells the same
    // place differently does not match and keeps its files.
    if (path != (temp / std::string(id)).string()) continue;
    // The last element needs no such check, because deleteTree removes a link there without
    // entering it.
    if (!isRealDir(f) || !isRealDir(temp)) return std::nullopt;
    return temp / std::string(id);
  }
  return std::nullopt;
}

}  // namespace

// ---- Adding -------------------------------------------------------------------------------------

base::Result<std::string> addTorrent(App& app, const std::optional<std::string>& file, std::string_view magnet,
                                     const TorrentAdded& added) {
  const TorrentSettings set = torrentSettings(app);
  std::shared_ptr<kelvo::Session> s;
  // With a VPN kind set, a failed opening is no refusal: s stays null and the download is kept by
  // keepWaiting in state "vpn".
  if (auto opened = torrentSession(app))
    s = *opened;
  else if (!vpnKindSet(set))
    return base::fail(opened.error());
  if (set.folders.empty()) return base::fail(http::errStatus(409, "choose a destination folder first"));
  if (!file && !magnet.starts_with("magnet:?"))
    return base::fail(http::errStatus(400, "a magnet link starts with magnet:?"));

  const std::string id = base::randomHex(8);
  std::string name, state;
  if (s) {
    kelvo::AddTorrentOptions opt;
    opt.id = id;
    kelvo::AddedTorrent got;
    if (file) {
      // A .torrent file already has its metadata, so it is added stopped; a magnet must run to
      // fetch it and stops right after. Either way no content is fetched before a destination
      // folder has been chosen.
      opt.stopped = true;
      std::istringstream in(*file);
      got = s->addTorrent(in, opt);
    } else {
      opt.stopAfterMetadata = true;
      got = s->addURI(std::string(magnet), opt);
    }
    if (!got.torrent) return base::fail(http::errStatus(400, "not a torrent: " + got.error.message()));
    name = got.torrent->stats().name;
    state = "metadata";
  } else {
    auto kept = keepWaiting(app, id, file, magnet);
    if (!kept) return base::fail(kept.error());
    name = *kept;
    state = "vpn";
  }
  std::string peers;
  // A link that does not parse here just leaves the peers empty.
  if (!file)
    if (auto m = kelvo::parseMagnet(magnet)) peers = base::join(m->peers, "\n");

  base::Result<void> in;
  {
    std::lock_guard lk(torrentsOf(app).torrentsMu);
    const int64_t now = jobNow(app);
    in = db::asVoid(app.db->exec(
        "INSERT INTO torrents (id, name, magnet, peers, state, added_at, queued_at) VALUES (?, ?, ?, ?, ?, ?, ?)", id,
        name, file ? 0 : 1, peers, state, now, now));
    // The callback runs under torrentsMu, so a pass cannot see the row before the callback has
    // finished, or a row whose callback failed and which was deleted again. It must not call
    // removeTorrent, which takes the same lock.
    if (in && added) {
      in = added(id);
      if (!in) db::bestEffort(app.db->exec("DELETE FROM torrents WHERE id = ?", id));
    }
  }
  // Undoes what was done before the insert. Only one of the engine's torrent and the kept file
  // exists; removing a file that is not there does no harm, and the caller gets the first error.
  if (!in) {
    if (s) (void)s->removeTorrent(id);
    std::error_code ec;
    fs::remove(waitingPath(app, id), ec);
    return base::fail(in.error());
  }
  const std::string& shown = name.empty() ? id : name;
  if (s) {
    kLog.infof("{} added", shown);
    // Called once torrentsMu is released, since a pass needs that lock.
    followTorrents(app);
  } else {
    kLog.infof("{} added: it waits for the VPN", shown);
  }
  return id;
}

// ---- Removing -----------------------------------------------------------------------------------

base::Result<void> removeTorrent(App& app, std::string_view id) {
  std::lock_guard lk(torrentsOf(app).torrentsMu);
  std::string path, name;
  TorrentTotals row;
  int64_t addedAt = 0;
  if (auto read = app.db->queryRow(
          "SELECT path, name, downloaded, uploaded, down_secs, up_secs, added_at FROM torrents WHERE id = ?", id)
                      .scan(path, name, row.downloaded, row.uploaded, row.downSecs, row.upSecs, addedAt);
      !read)
    return base::fail(db::isNoRows(read.error()) ? http::errNotFound() : read.error());
  // A row may have no torrent in the engine, for instance while it waits for the VPN; the engine's
  // part is then skipped.
  if (auto s = openSession(app); s && s->getTorrent(std::string(id))) {
    std::error_code ec;
    // Without the link the engine's own clean-up cannot reach the real folder, so unfinished files
    // are left for deleteTree below.
    fs::remove(fs::path(app.cfg.dataDir) / "torrents" / "dirs" / std::string(id), ec);
    if (auto r = s->removeTorrent(std::string(id)); !r)
      return base::fail(base::Error("torrents: " + r.error().message()));
  }
  {
    std::error_code ec;
    fs::remove(waitingPath(app, id), ec);
  }
  // The parent folder's name tells unfinished files from placed ones: /d/.brindel-downloading/ID
  // is unfinished, while /d or /d/ID holds whole files, which stay on disk.
  if (fs::path(path).parent_path().filename() == kTemp) {
    if (auto own = ownTemporary(app, id, path)) {
      // Returning here keeps the row and comes before its counters are added to the totals, so a
      // second attempt does not count them twice.
      if (auto r = deleteTree(*own); !r) return r;
      std::error_code ec;
      fs::remove(own->parent_path(), ec);  // only when empty
    } else {
      kLog.warnf("{}: {} is not a folder of its own: its files stay", name.empty() ? std::string(id) : name, path);
    }
  } else if (!path.empty() && !name.empty()) {
    // The row is about to go, so the grabs take over the knowledge of where the files lie. A
    // download without a path or name has nothing to record.
    db::bestEffort(app.db->exec("UPDATE grabs SET root = ? WHERE torrent_id = ?", filesPath(path, name), id));
  }
  if (auto& told = acqSeams(app).grabTorrentState) told(app, id, "removed", "removed by the administrator");

  // Reading, adding and writing back happen under torrentsMu, so two removals cannot lose each
  // other's counters.
  TorrentTotals sums;
  (void)db::getSetting(*app.db, "torrent_totals", sums);
  sums.downloaded += row.downloaded;
  sums.uploaded += row.uploaded;
  sums.downSecs += row.downSecs;
  sums.upSecs += row.upSecs;
  // Keeps the earliest start, 0 meaning none yet: with since 500, a row added at 300 moves it to
  // 300 and one added at 700 leaves it.
  if (sums.since == 0 || sums.since > addedAt) sums.since = addedAt;
  db::bestEffort(db::setSetting(*app.db, "torrent_totals", sums));

  if (auto& discard = torrentsOf(app).discardShared) discard(app, id);
  return db::asVoid(app.db->exec("DELETE FROM torrents WHERE id = ?", id));
}

// ---- Deleting -----------------------------------------------------------------------------------

void blockTorrentGrabs(App& app, std::string_view id, std::string_view reason) {
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT guid, infohash, title FROM grabs WHERE torrent_id = ? ORDER BY id", id)) {
    std::string guid, hash, title;
    if (r.scan(guid, hash, title)) block(app, guid, hash, title, reason);
  }
}

base::Result<void> deleteTorrent(App& app, std::string_view id, std::string_view reason, bool force) {
  std::string path, name;
  if (auto read = app.db->queryRow("SELECT path, name FROM torrents WHERE id = ?", id).scan(path, name); !read)
    return base::fail(db::isNoRows(read.error()) ? http::errNotFound() : read.error());
  const std::string files = filesPath(path, name);
  // Decided once and used again after the removal. An unfinished download is not placed, and its
  // folder is deleted by removeTorrent instead.
  const bool wasPlaced = placed(app, id, path, name);
  if (wasPlaced) {
    // Comes first because it can refuse; at that point no grab, row or engine torrent has been
    // touched.
    auto gone = removeCopies(app, onlyUnder(app, files), false, force);
    if (!gone.done) return gone.done;
  }
  blockTorrentGrabs(app, id, reason);
  for (int64_t grab : db::queryCol<int64_t>(*app.db, "SELECT id FROM grabs WHERE torrent_id = ? ORDER BY id", id))
    grabTo(app, grab, "failed", reason);
  // The engine lets go of the torrent before its files are deleted below.
  if (auto r = removeTorrent(app, id); !r) return r;
  if (wasPlaced) {
    if (auto r = removePlaced(id, path, files); !r) return r;
    forgetUnder(app, files);
    kLog.infof("{} deleted with its files", name);
  }
  return {};
}

// ---- What lies in a download --------------------------------------------------------------------

bool placed(App& app, std::string_view id, std::string_view path, std::string_view name) {
  // The answer decides whether path/name may be deleted whole, so the name must be a single
  // element: with "..", /d/.. would reach above the destination folder.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos) return false;
  for (const std::string& f : torrentSettings(app).folders)
    if (path == f || path == base::joinPath(f, id)) return true;
  return false;
}

base::Result<void> removePlaced(std::string_view id, std::string_view path, std::string_view files) {
  if (auto r = deleteTree(fs::path(std::string(files))); !r) return r;
  // For the path /d/ID the download's own folder goes too; for the path /d only /d/NAME is deleted
  // and the destination folder stays.
  if (fs::path(std::string(path)).filename() == std::string(id)) {
    std::error_code ec;
    if (isRealDir(std::string(path))) fs::remove_all(std::string(path), ec);
  }
  return {};
}

std::vector<int64_t> onlyUnder(App& app, std::string_view folder) {
  // Paths belong to a fingerprint, so a media whose content also lies at /e/x is left out even
  // though /d/A/x is inside the folder.
  return db::queryCol<int64_t>(*app.db,
                               "SELECT DISTINCT m.id FROM media m JOIN source_paths sp ON sp.fp = m.fp WHERE " +
                                   insideSQL("sp.path", "?1") +
                                   " AND NOT EXISTS (SELECT 1 FROM source_paths o WHERE o.fp = m.fp AND NOT " +
                                   insideSQL("o.path", "?1") + ") ORDER BY m.id",
                               folder);
}

void forgetUnder(App& app, std::string_view folder) {
  // Read before the delete, which removes the rows that name these fingerprints. The list also
  // holds those that still have a path elsewhere.
  auto fps = db::queryCol<std::string>(
      *app.db, "SELECT DISTINCT fp FROM source_paths WHERE " + insideSQL("path", "?1") + " ORDER BY fp", folder);
  db::bestEffort(app.db->exec("DELETE FROM source_paths WHERE " + insideSQL("path", "?1"), folder));
  if (!fps.empty()) pathsGone(app, fps);
}

std::vector<int64_t> torrentCopies(App& app, const std::vector<std::string>& ids) {
  std::vector<int64_t> out;
  for (const std::string& id : ids) {
    std::string path, name;
    if (!app.db->queryRow("SELECT path, name FROM torrents WHERE id = ?", id).scan(path, name)) continue;
    // Without a name the joined path would no longer single out this download's files.
    if (path.empty() || name.empty()) continue;
    auto some = onlyUnder(app, filesPath(path, name));
    out.insert(out.end(), some.begin(), some.end());
  }
  return out;
}

std::vector<std::string> deleteTorrentCopies(App& app, std::string_view id, const std::vector<int64_t>& media) {
  std::string path, name;
  if (!app.db->queryRow("SELECT path, name FROM torrents WHERE id = ?", id).scan(path, name)) return {};
  const std::string files = filesPath(path, name);
  // A JSON array lets a list of any length travel as one parameter, which json_each unpacks in the
  // queries.
  const std::string ids = db::jsonString(eachOnce(media));
  // Media inside the files that the caller did not list. If the download holds 3, 7 and 9 and the
  // list is 3 and 7, this is 1, and only the files of 3 and 7 are deleted, one by one.
  int64_t others = 0;
  (void)app.db
      ->queryRow("SELECT COUNT(DISTINCT m.id) FROM media m JOIN source_paths sp ON sp.fp = m.fp WHERE " +
                     insideSQL("sp.path", "?1") + " AND m.id NOT IN (SELECT value FROM json_each(?2))",
                 files, ids)
      .scan(others);
  if (auto r = removeTorrent(app, id); !r) db::bestEffort(r.error());
  if (others == 0 && placed(app, id, path, name)) {
    // The whole files path stands for everything not deleted, and its source paths stay recorded.
    if (!removePlaced(id, path, files)) return {files};
    forgetUnder(app, files);
    kLog.infof("{} deleted with its files", name);
    return {};
  }
  std::vector<std::string> left;
  for (db::Rows& r :
       db::rowsOf(*app.db,
                  "SELECT DISTINCT sp.path FROM media m JOIN source_paths sp ON sp.fp = m.fp "
                  "WHERE m.id IN (SELECT value FROM json_each(?2)) AND " +
                      insideSQL("sp.path", "?1") + " ORDER BY sp.path",
                  files, ids)) {
    std::string p;
    if (!r.scan(p)) continue;
    std::error_code ec;
    // A file already missing counts as deleted, so its source path is forgotten as well. One that
    // could not be deleted keeps its source path and is reported.
    if (!fs::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      left.push_back(p);
      continue;
    }
    db::bestEffort(app.db->exec("DELETE FROM source_paths WHERE path = ?", p));
    kLog.infof("deleted {}", p);
  }
  return left;
}

std::optional<TorrentFiles> torrentOf(App& app, std::string_view fp) {
  TorrentFiles out;
  // The folder tested is built from each download's own row: path /d and name Film hold
  // /d/Film/a.mkv. When several match, the oldest source path row wins, then the download added
  // first.
  auto r = app.db->queryRow(
      "SELECT t.id, t.path || '/' || t.name FROM source_paths sp JOIN torrents t ON t.path <> '' AND t.name <> '' AND " +
          insideSQL("sp.path", "(t.path || '/' || t.name)") + " WHERE sp.fp = ? ORDER BY sp.rowid, t.added_at LIMIT 1",
      fp).scan(out.id, out.files);
  if (!r) {
    // No match is an ordinary answer; only a real read failure is reported, though both return
    // none.
    if (!db::isNoRows(r.error())) db::readFailed(r.error(), std::source_location::current());
    return std::nullopt;
  }
  return out;
}

}  // namespace brindel::server
