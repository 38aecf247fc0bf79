/*
 * Carries a download across the disk, from the bytes kept while it waits for the VPN to its final
 * folder. keepWaiting stores the torrent file or magnet, and startWaiting later hands it to the
 * session. placeTorrent picks a folder with room and starts the download in a temporary subfolder;
 * completeTorrent renames the result into place, then leaves it sharing or ends it through
 * finishTorrent. A link named after the torrent's id is repointed at each of these moves, and the
 * row's state changes only through the guarded moves of the records.
 */
#include "server/torrents/detail/place.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "kelvo/bencode.h"
#include "kelvo/magnet.h"
#include "kelvo/torrent/session.h"
#include "server/acquire/seams.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/library/scanner.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/torrents/follow.h"
#include "server/torrents/records.h"

namespace brindel::server {

namespace fs = std::filesystem;
namespace {

const console::Logger kLog{"torrents"};
constexpr std::string_view kBadName = "its name is not one a file can have";
// Lies inside the destination folder itself, so that completeTorrent can move the result out with
// a plain rename, which fails between file systems. Each torrent has its own subfolder: id ab12 in
// /media downloads into /media/.brindel-downloading/ab12.
constexpr std::string_view kTemp = ".brindel-downloading";

fs::path dirsOf(App& app) { return fs::path(app.cfg.dataDir) / "torrents" / "dirs"; }

// Goes through setTorrent, so the failure is also logged and told to the grabs, and does nothing
// when the row's state does not allow it.
void fail(App& app, std::string_view id, std::string_view why) { setTorrent(app, id, "failed", why); }

std::string fsText(const std::string& what, const fs::path& p, const std::error_code& ec) {
  return fmt::format("{} {}: {}", what, p.string(), ec.message());
}

}  // namespace

std::string waitingPath(App& app, std::string_view id) {
  return (fs::path(app.cfg.dataDir) / "torrents" / "waiting" / std::string(id)).string();
}

// Returns the name found in the file or magnet, empty when there is none. A file must decode as
// bencode before anything is written; a magnet that does not parse is stored all the same, without
// a name. The bytes are kept unchanged, as startWaiting passes them to the session as they are.
base::Result<std::string> keepWaiting(App& app, std::string_view id, const std::optional<std::string>& file,
                                      std::string_view magnet) {
  std::string name, data;
  if (file) {
    auto v = kelvo::decodeBencode(*file);
    if (!v) return base::fail(http::errStatus(400, "not a torrent: " + v.error().message()));
    if (v->isDict()) {
      auto& d = v->asDict();
      if (auto info = d.find("info"); info != d.end() && info->second.isDict()) {
        auto& i = info->second.asDict();
        if (auto n = i.find("name"); n != i.end() && n->second.isString()) name = n->second.asString();
      }
    }
    data = *file;
  } else {
    data = std::string(magnet);
    if (auto m = kelvo::parseMagnet(magnet)) name = m->name;
  }
  const fs::path dir = fs::path(waitingPath(app, id)).parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(base::Error(base::ErrorKind::IO, fsText("mkdir", dir, ec)));
  std::ofstream out(waitingPath(app, id), std::ios::binary | std::ios::trunc);
  out << data;
  // Closed before the test because buffered bytes may reach the disk only now: a full disk would
  // otherwise go unnoticed.
  out.close();
  if (!out) return base::fail(base::Error(base::ErrorKind::IO, "write " + waitingPath(app, id) + ": failed"));
  return name;
}

void startWaiting(App& app, kelvo::Session& s) {
  // The rows are read to the end first, since the loop below updates the same table.
  std::vector<std::pair<std::string, bool>> rows;
  auto r = app.db->query("SELECT id, magnet FROM torrents WHERE state = 'vpn' ORDER BY added_at");
  if (!r) return db::readFailed(r.error(), std::source_location::current());
  while (r->next()) rows.emplace_back(r->str(0), r->int64(1) == 1);
  for (auto& [id, magnet] : rows) {
    const std::string p = waitingPath(app, id);
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      fail(app, id, "not a torrent: open " + p + ": " + std::error_code(errno, std::generic_category()).message());
      continue;
    }
    std::stringstream bytes;
    bytes << in.rdbuf();
    kelvo::AddTorrentOptions opt;
    opt.id = id;
    kelvo::AddedTorrent added;
    // A magnet has to run until it has its file list, then stops; a torrent file already holds the
    // list and is added stopped. Either way no data is fetched before placeTorrent has chosen a
    // folder.
    if (magnet) {
      opt.stopAfterMetadata = true;
      added = s.addURI(bytes.str(), opt);
    } else {
      opt.stopped = true;
      added = s.addTorrent(bytes, opt);
    }
    if (!added.torrent) {
      fail(app, id, "not a torrent: " + added.error.message());
      continue;
    }
    // Removed only once the session has taken the torrent; a refused one keeps its file. A failed
    // removal is ignored.
    std::error_code ec;
    fs::remove(p, ec);
    const std::string name = added.torrent->stats().name;
    // A magnet may have no name yet, in which case the row keeps the one it has.
    torrentTo(*app.db, id, "metadata", "name = CASE WHEN ? = '' THEN name ELSE ? END", name, name);
    kLog.infof("{}: the VPN up, it starts", name.empty() ? id : name);
  }
}

// Returns the first folder, in the order of the settings, that still has room after what its
// running downloads have yet to write. With 100 GB free and a 40 GB download that has 10 GB done,
// 70 GB are left; a new 50 GB torrent would leave 20 GB, and that is compared with kRoomLeft. A
// folder whose volume or rows cannot be read is skipped.
std::optional<std::string> torrentFolder(App& app, kelvo::Session& s, const std::vector<std::string>& folders,
                                         int64_t size) {
  for (const auto& f : folders) {
    auto room = volumeOf(app, f);
    if (!room) continue;
    int64_t left = static_cast<int64_t>(room->free);
    auto r = app.db->query("SELECT id, size FROM torrents WHERE state = 'downloading' AND folder = ?", f);
    if (!r) {
      db::readFailed(r.error(), std::source_location::current());
      continue;
    }
    while (r->next()) {
      int64_t need = r->int64(1);
      // A torrent the session does not know counts with its full size. The floor of 0 below keeps
      // one with more completed than its recorded size from adding room.
      if (auto t = s.getTorrent(r->str(0))) need -= t->stats().bytes.completed;
      left -= std::max<int64_t>(need, 0);
    }
    if (left - size >= kRoomLeft) return f;
  }
  return std::nullopt;
}

// Accepts a name only if each element between slashes is a real one, because the name is joined to
// folders that are written to. "a/b" passes; "a/../b", "/a", "a/" and "a//b" do not. Backslashes
// count as slashes, so "..\a" is refused too.
bool plainDiskName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  size_t at = 0;
  for (;;) {
    size_t slash = n.find('/', at);
    std::string_view el = std::string_view(n).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string::npos) return true;
    at = slash + 1;
  }
}

// The top entry of the torrent, taken from its first file: "Film/cd1.mkv" gives "Film", a lone
// "film.mkv" gives itself. There is none before the file list is known. A path starting with a
// slash gives an empty name, which plainDiskName then refuses.
std::optional<std::string> diskName(const kelvo::Torrent& t) {
  auto files = t.files();
  if (!files || files->empty()) return std::nullopt;
  std::string p = files->front().path;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string first = p.substr(0, p.find('/'));
  if (first == "." || first == "..") return std::nullopt;
  return first;
}

// A link cannot be created over an existing one, so the old one goes first; its absence is no
// error. Only the link is removed, not the folder it points to.
base::Result<void> relink(App& app, std::string_view id, const std::string& folder) {
  const fs::path link = dirsOf(app) / std::string(id);
  std::error_code ec;
  fs::remove(link, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return base::fail(base::Error(base::ErrorKind::IO, fsText("remove", link, ec)));
  ec.clear();
  fs::create_directory_symlink(folder, link, ec);
  if (ec) return base::fail(base::Error(base::ErrorKind::IO, fsText("symlink", link, ec)));
  return {};
}

// True only once the torrent has started. The folder, the link and the row must all be ready
// before start; when the row refuses the move to "downloading", the torrent stays stopped.
bool placeTorrent(App& app, kelvo::Session& s, const kelvo::Torrent& t, int64_t size,
                  const TorrentRow& row, const TorrentSettings& set) {
  auto folder = torrentFolder(app, s, set.folders, size);
  auto name = diskName(t);
  if (!folder) {
    // A row already waiting is not written again at each pass.
    if (row.state != "waiting")
      torrentTo(*app.db, row.id, "waiting", "name = ?, size = ?", name.value_or(""), size);
    return false;
  }
  if (!name || !plainDiskName(*name)) {
    fail(app, row.id, kBadName);
    return false;
  }
  const fs::path temp = fs::path(*folder) / kTemp / row.id;
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) {
    fail(app, row.id, fsText("mkdir", temp, ec));
    return false;
  }
  if (auto r = relink(app, row.id, temp.string()); !r) {
    fail(app, row.id, r.error().message());
    return false;
  }
  if (!torrentTo(*app.db, row.id, "downloading", "name = ?, size = ?, folder = ?, path = ?, started_at = ?, yielded = 0",
                 *name, size, *folder, temp.string(), jobNow(app)))
    return false;
  if (auto r = t.start(); !r) {
    fail(app, row.id, r.error().message());
    return false;
  }
  givePeers(app, t, row.id);
  return true;
}

// Swaps a magnet's torrent for the same one added from its full torrent data, under the same id.
// The old handle stands for a torrent the session has dropped, so callers must go on with the
// returned one.
base::Result<kelvo::Torrent> asTorrentFile(App& app, kelvo::Session& s,
                                                    const kelvo::Torrent& t, std::string_view id) {
  auto bytes = t.torrent();
  if (!bytes) return base::fail(base::Error(bytes.error().message()));
  // Read before the removal, while the session still has the torrent; they are added again to its
  // successor below.
  std::vector<std::string> urls;
  for (auto& tr : t.trackers()) urls.push_back(tr.url);
  if (auto r = s.removeTorrent(std::string(id)); !r) return base::fail(base::Error(r.error().message()));
  std::istringstream in(*bytes);
  kelvo::AddTorrentOptions opt;
  opt.id = std::string(id);
  opt.stopped = true;
  auto added = s.addTorrent(in, opt);
  if (!added.torrent) return base::fail(base::Error(added.error.message()));
  for (auto& u : urls)
    if (auto r = added.torrent->addTracker(u); !r) db::bestEffort(base::Error(r.error().message()));
  // startWaiting chooses between magnet and torrent file by this flag.
  auto w = app.db->exec("UPDATE torrents SET magnet = 0 WHERE id = ?", id);
  if (!w) return base::fail(w.error());
  return *added.torrent;
}

// Judged by the extension alone, in lower case: "Film.MKV" is looked up as ".mkv". A name without
// a dot is not kept.
bool keptKind(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::toLower(name.substr(dot));
  const auto& v = videoExtensions();
  if (std::find(v.begin(), v.end(), ext) != v.end()) return true;
  for (std::string_view sub : {".srt", ".ass", ".ssa", ".vtt", ".sup"})
    if (ext == sub) return true;
  return false;
}

void completeTorrent(App& app, kelvo::Session& s, const kelvo::Torrent& t, const TorrentRow& row,
                     const TorrentSettings& set) {
  auto name = diskName(t);
  if (!name || !plainDiskName(*name)) return fail(app, row.id, kBadName);
  const fs::path source = fs::path(row.path) / *name;
  std::error_code ec;
  auto st = fs::status(source, ec);
  // Only a single file is judged by its extension; a folder passes whatever it holds. A missing
  // source also passes here and fails at the rename, with the system's message.
  if (fs::exists(st) && !fs::is_directory(st) && !keptKind(*name)) return fail(app, row.id, "it brings no video");
  fs::path target = row.folder;
  ec.clear();
  // A rename would replace an existing file of that name, so a taken name sends the download into
  // a subfolder: /media/Film exists, so it becomes /media/ab12/Film. The entry itself is tested,
  // so a broken link counts as taken.
  if (fs::exists(fs::symlink_status(target / *name, ec))) {
    target /= row.id;
    fs::create_directories(target, ec);
    if (ec) return fail(app, row.id, fsText("mkdir", target, ec));
  }
  fs::rename(source, target / *name, ec);
  if (ec) return fail(app, row.id, fsText("rename", source, ec));
  fs::remove(row.path, ec);
  fs::remove(fs::path(row.folder) / kTemp, ec);  // only when empty
  if (auto r = relink(app, row.id, target.string()); !r) return fail(app, row.id, r.error().message());
  // The library copies build the torrent's location from path and name, so both must now give the
  // final place.
  db::bestEffort(app.db->exec("UPDATE torrents SET path = ?, name = ? WHERE id = ?", target.string(), *name, row.id));
  if (auto& told = acqSeams(app).grabTorrentState) told(app, row.id, "moved", "");
  kLog.infof("{} downloaded", *name);
  arrived(app, (target / *name).string());
  // Under these two rules the torrent stays in the session, marked as waiting for its turn to
  // share; under "stop" it ends at once.
  if (set.seed == "ratio" || set.seed == "always") {
    torrentTo(*app.db, row.id, "seeding", "waits = 1");
    return;
  }
  finishTorrent(app, s, row.id);
}

// Removes the link before the session drops the torrent; the files the link leads to are not
// touched by that removal. Moving to "done" through setTorrent then also runs the discardShared
// hook.
void finishTorrent(App& app, kelvo::Session& s, std::string_view id) {
  std::error_code ec;
  fs::remove(dirsOf(app) / std::string(id), ec);
  (void)s.removeTorrent(std::string(id));
  setTorrent(app, id, "done", "");
}

}  // namespace brindel::server
