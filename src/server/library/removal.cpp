#include "server/library/removal.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/copies.h"
#include "server/library/hooks.h"
#include "server/library/stores.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace {

const CopySeams* copySeams(App& app) { return app.copies ? &app.copies->seams : nullptr; }

// The jobs of the media that are queued or running, of the kinds that work on a media.
std::vector<int64_t> jobsOfMedia(App& app, const std::vector<int64_t>& media) {
  return db::queryCol<int64_t>(*app.db,
                               "SELECT id FROM jobs WHERE state IN ('queued', 'running') "
                               "AND ref IN (SELECT value FROM json_each(?1)) "
                               "AND kind IN (SELECT value FROM json_each(?2)) ORDER BY id",
                               db::jsonString(media), db::jsonString(mediaJobKinds()));
}

// Cancels the media's jobs; with wait, until their runs in this process have ended (a pass
// that commits on its way out has then committed or given up).
void cancelJobs(App& app, const std::vector<int64_t>& media, bool wait) {
  if (!app.jobs) return;
  auto ids = jobsOfMedia(app, media);
  if (ids.empty()) return;
  if (wait) {
    cancelWait(*app.jobs, ids);
  } else {
    for (int64_t id : ids) jobs::cancel(*app.jobs, id);
  }
}

// The stored files of some media, read once their jobs are over.
struct StoredFiles {
  std::vector<std::string> files;    // absolute paths of the stems
  std::set<std::string> folders;     // each media's folder media/{fp} in every store
};

// Read in the transaction that deletes the rows, so that no commit lands between the read
// and the delete.
StoredFiles storedOf(App& app, db::Dbtx& tx, const std::vector<int64_t>& media) {
  StoredFiles out;
  // A stem whose store and path another media's stem also names is not this media's alone.
  for (db::Rows& r : db::rowsOf(tx,
                                "SELECT s.store_id, s.path FROM stems s "
                                "WHERE s.media_id IN (SELECT value FROM json_each(?1)) "
                                "AND NOT EXISTS (SELECT 1 FROM stems o WHERE o.store_id = s.store_id "
                                "AND o.path = s.path AND o.media_id NOT IN (SELECT value FROM json_each(?1))) "
                                "ORDER BY s.media_id, s.pass, s.id",
                                db::jsonString(media))) {
    int64_t store = 0;
    std::string rel;
    if (!r.scan(store, rel)) continue;
    if (!insideStore(rel)) {
      console::warnf("A stored file outside its store was left on disk: {} (store {})", rel, store);
      continue;
    }
    auto abs = stemPath(app, store, rel);
    if (!abs) continue;  // a store that cannot be resolved keeps its files
    out.files.push_back(*abs);
  }
  auto fps = db::queryCol<std::string>(tx, "SELECT fp FROM media WHERE id IN (SELECT value FROM json_each(?))",
                                       db::jsonString(media));
  auto roots = db::queryCol<std::string>(tx, "SELECT path FROM stores ORDER BY id");
  for (const std::string& fp : fps) {
    if (fp.empty() || fp.find_first_of("/\\") != std::string::npos || fp == "." || fp == "..") continue;
    for (const std::string& root : roots) out.folders.insert((fs::path(root) / "media" / fp).string());
  }
  return out;
}

// Deletes the stem files, then in each media folder what the media left there (its
// source.json and the folders of commits, named ".p…"), the folder when that empties it and
// its parent likewise. Every failure is ignored.
void deleteStored(const StoredFiles& s) {
  std::error_code ec;
  std::set<std::string> dirs = s.folders;
  for (const std::string& f : s.files) {
    fs::remove(f, ec);
    dirs.insert(fs::path(f).parent_path().string());
  }
  for (const std::string& d : s.folders) {
    if (!fs::is_directory(d, ec)) continue;
    fs::remove(fs::path(d) / "source.json", ec);
    for (const auto& e : fs::directory_iterator(d, ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".p") && e.is_directory(ec)) fs::remove_all(e.path(), ec);
    }
  }
  for (const std::string& d : dirs) {
    fs::path p(d);
    if (fs::is_directory(p, ec) && fs::is_empty(p, ec)) fs::remove(p, ec);
    fs::path up = p.parent_path();
    if (fs::is_directory(up, ec) && fs::is_empty(up, ec)) fs::remove(up, ec);
  }
}

// What follows the deletion of media rows: their chapter pictures, the stem caches, then
// their files.
void afterDrop(App& app, const std::vector<int64_t>& media, const StoredFiles& stored) {
  const CopySeams* s = copySeams(app);
  if (s && s->deleteChapterPictures)
    for (int64_t m : media) s->deleteChapterPictures(app, m);
  // A job queued for the media while the row went (a hook, a pass queueing the next) ends too.
  cancelJobs(app, media, false);
  stemsMoved(app);
  deleteStored(stored);
}

std::string subsSep() { return std::string(1, fs::path::preferred_separator); }

}  // namespace

const std::vector<std::string>& mediaJobKinds() {
  static const std::vector<std::string> kinds = {
      "probe",     "identify", "normalize", "qa",         "trash",    "hash",      "chunk",     "subs",
      "subsearch", "subtrans", "subocr",    "chapnames",  "sublang",  "direct",    "directextras",
      "directthumbs", "transcribe", "sttprep", "scenes",  "sttwrite", "chapframes", "levels",   "offline",
  };
  return kinds;
}

// ---- What a removal would delete -------------------------------------------------------------

std::map<int64_t, CopyDisk> copiesOnDisk(App& app, const std::vector<int64_t>& media) {
  std::map<int64_t, CopyDisk> out;
  if (media.empty()) return out;
  auto roots = db::queryCol<std::string>(*app.db, "SELECT path FROM sources ORDER BY id");
  const CopySeams* s = copySeams(app);
  std::map<std::string, bool> inTorrent;  // by fingerprint
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT m.id, m.fp, sp.path FROM media m JOIN source_paths sp ON sp.fp = m.fp "
                                "WHERE m.id IN (SELECT value FROM json_each(?)) ORDER BY m.id, sp.path",
                                db::jsonString(eachOnce(media)))) {
    int64_t id = 0;
    std::string fp, path;
    if (!r.scan(id, fp, path)) continue;
    CopyDisk& d = out[id];
    d.on = true;
    auto t = inTorrent.find(fp);
    if (t == inTorrent.end())
      t = inTorrent.emplace(fp, s && s->torrentOf && s->torrentOf(app, fp).has_value()).first;
    if (!t->second && !mayDelete(path, roots)) d.locked = true;
  }
  return out;
}

namespace {
constexpr base::Fields kRemovalFile{
    base::field("file", &RemovalFile::file),
    base::field("size", &RemovalFile::size),
    base::omitEmpty("on_disk", &RemovalFile::on_disk),
    base::omitEmpty("locked", &RemovalFile::locked)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const RemovalFile& f) { kRemovalFile.write(j, f); }

std::vector<RemovalFile> removalFiles(App& app, const std::vector<int64_t>& media) {
  std::vector<RemovalFile> out;
  auto ids = eachOnce(media);
  if (ids.empty()) return out;
  auto disk = copiesOnDisk(app, ids);
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT m.id, m.rel_path, COALESCE(sf.size, 0) FROM media m "
                                "LEFT JOIN source_files sf ON sf.fp = m.fp "
                                "WHERE m.id IN (SELECT value FROM json_each(?)) ORDER BY m.rel_path, m.id",
                                db::jsonString(ids))) {
    int64_t id = 0;
    std::string rel;
    RemovalFile f;
    if (!r.scan(id, rel, f.size)) continue;
    auto cut = rel.rfind('/');
    f.file = rel.empty() ? "." : cut == std::string::npos ? rel : rel.substr(cut + 1);
    if (auto d = disk.find(id); d != disk.end()) {
      f.on_disk = d->second.on;
      f.locked = d->second.locked;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// ---- Removing ----------------------------------------------------------------------------------

Removal removeCopies(App& app, const std::vector<int64_t>& media, bool deleteFiles, bool force) {
  Removal out;
  auto ids = eachOnce(media);
  if (ids.empty()) return out;
  if (!force && !lostBy(app, ids).empty()) {
    out.done = base::fail(http::errStatus(409, "these copies are the last ones some titles can play"));
    return out;
  }
  const std::string idsJSON = db::jsonString(ids);
  const CopySeams* s = copySeams(app);

  // Read before anything changes: the slots, the titles the files are placed in, the copies
  // that play now with the names they are logged by, and where the files' sources lie.
  auto slots = slotsOfMedia(app, ids);
  auto titles = db::queryCol<int64_t>(*app.db,
                                      "SELECT DISTINCT title_id FROM file_titles "
                                      "WHERE media_id IN (SELECT value FROM json_each(?))",
                                      idsJSON);
  struct Gone {
    int64_t slot;
    std::string file;
  };
  std::vector<Gone> played;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, copy FROM slots WHERE copy IN (SELECT value FROM json_each(?)) ORDER BY id",
                                idsJSON)) {
    int64_t slot = 0, copy = 0;
    if (r.scan(slot, copy)) played.push_back({slot, fileOf(app, copy)});
  }
  std::map<std::string, std::vector<int64_t>> byTorrent;
  std::vector<std::string> sources;
  for (int64_t id : ids) {
    std::string fp;
    if (!app.db->queryRow("SELECT fp FROM media WHERE id = ?", id).scan(fp)) continue;
    if (s && s->torrentOf)
      if (auto t = s->torrentOf(app, fp)) {
        byTorrent[*t].push_back(id);
        continue;
      }
    // A path that the content of a media not being removed is also recorded at stays.
    auto paths = db::queryCol<std::string>(*app.db,
                                           "SELECT sp.path FROM source_paths sp WHERE sp.fp = ?1 AND NOT EXISTS ("
                                           "SELECT 1 FROM source_paths o JOIN media om ON om.fp = o.fp "
                                           "WHERE o.path = sp.path AND om.id NOT IN (SELECT value FROM json_each(?2))) "
                                           "ORDER BY sp.path",
                                           fp, idsJSON);
    sources.insert(sources.end(), paths.begin(), paths.end());
  }

  // No run of the media's jobs may commit once their rows are gone.
  cancelJobs(app, ids, true);

  // The rows in one transaction: a failure changes nothing at all.
  StoredFiles stored;
  auto rows = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    stored = storedOf(app, tx, ids);
    for (int64_t id : ids)
      if (auto r = leaveCopies(tx, id, 0); !r) return r;
    auto bonus = tx.exec(
        "DELETE FROM works WHERE kind = 'bonus' AND id IN (SELECT value FROM json_each(?)) "
        "AND NOT EXISTS (SELECT 1 FROM file_titles f WHERE f.title_id = works.id)",
        db::jsonString(titles));
    if (!bonus) return base::fail(bonus.error());
    auto del = tx.exec("DELETE FROM media WHERE id IN (SELECT value FROM json_each(?))", idsJSON);
    if (!del) return base::fail(del.error());
    return {};
  });
  if (!rows) {
    out.done = rows;
    return out;
  }

  auto moved = settleSlots(app, slots, ids);
  for (const Gone& g : played) {
    std::optional<int64_t> now;
    if (app.db->queryRow("SELECT copy FROM slots WHERE id = ?", g.slot).scan(now) && now)
      catalogLog().infof("{}: {} plays now, over {}", mediaTag(app, *now), fileOf(app, *now), g.file);
  }

  for (const auto& [torrent, group] : byTorrent) {
    if (s && s->blockGrabs) s->blockGrabs(app, torrent, "its copy deleted by the administrator");
    if (!deleteFiles) continue;
    if (s && s->deleteTorrentCopies) {
      auto kept = s->deleteTorrentCopies(app, torrent, group);
      out.left.insert(out.left.end(), kept.begin(), kept.end());
    }
  }
  if (deleteFiles && !sources.empty()) {
    auto kept = s && s->deleteSources ? s->deleteSources(app, sources) : sources;
    out.left.insert(out.left.end(), kept.begin(), kept.end());
  }
  afterDrop(app, ids, stored);

  if (const HookSeams* h = app.hooks ? &app.hooks->seams : nullptr; h && h->scheduleAges) h->scheduleAges(app, {});
  if (app.memo) forgetKept(app, {"maintenance"});
  // A slot left with nothing to play names no title through its files any more.
  forgetTitles(app, titles);
  notifyMedia(app, moved);
  return out;
}

base::Result<void> dropCopy(App& app, int64_t media) {
  cancelJobs(app, {media}, true);
  StoredFiles stored;
  auto rows = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    stored = storedOf(app, tx, {media});
    return db::asVoid(tx.exec("DELETE FROM media WHERE id = ?", media));
  });
  if (!rows) return rows;
  afterDrop(app, {media}, stored);
  return {};
}

// ---- The hourly clean-up ---------------------------------------------------------------------

void pruneLeftovers(App& app) {
  const int64_t now = jobNow(app);
  db::bestEffort(app.db->exec(
      "DELETE FROM works WHERE kind = 'bonus' AND created_at < ? "
      "AND NOT EXISTS (SELECT 1 FROM file_titles f WHERE f.title_id = works.id)",
      now - 3600));

  const std::string subs = (fs::path(app.cfg.dataDir) / "subtitles").string();
  constexpr int kRound = 500;
  while (!app.ctx.done()) {
    std::vector<std::string> fps, files;
    auto done = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
      fps.clear();
      files.clear();
      auto rows = tx.query(
          "DELETE FROM source_files WHERE fp IN (SELECT f.fp FROM source_files f WHERE "
          "NOT EXISTS (SELECT 1 FROM media m WHERE m.fp = f.fp) AND "
          "NOT EXISTS (SELECT 1 FROM source_paths p WHERE p.fp = f.fp) AND "
          "NOT EXISTS (SELECT 1 FROM store_copies c WHERE c.fp = f.fp) LIMIT ?) RETURNING fp",
          static_cast<int64_t>(kRound));
      if (!rows) return base::fail(rows.error());
      while (rows->next()) fps.push_back(rows->str(0));
      if (auto e = rows->err()) return base::fail(*e);
      if (fps.empty()) return {};
      const std::string list = db::jsonString(fps);
      auto ext = tx.query("DELETE FROM external_subs WHERE fp IN (SELECT value FROM json_each(?)) RETURNING path", list);
      if (!ext) return base::fail(ext.error());
      while (ext->next()) {
        std::string p = ext->str(0);
        if (p == subs || p.starts_with(subs + subsSep())) files.push_back(std::move(p));
      }
      if (auto e = ext->err()) return base::fail(*e);
      auto dropped = tx.exec("DELETE FROM subs_dropped WHERE fp IN (SELECT value FROM json_each(?))", list);
      if (!dropped) return base::fail(dropped.error());
      return {};
    });
    if (!done) {
      db::bestEffort(done.error());
      return;
    }
    // A subtitle file that a remaining row still names (another content's) stays.
    std::error_code ec;
    for (const std::string& f : files) {
      std::optional<int64_t> used;
      if (app.db->queryRow("SELECT 1 FROM external_subs WHERE path = ? LIMIT 1", f).scan(used) && used) continue;
      fs::remove(f, ec);
    }
    if (fps.size() < static_cast<size_t>(kRound)) return;
  }
}

}  // namespace brindel::server
