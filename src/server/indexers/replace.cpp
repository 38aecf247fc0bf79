/*
 * Removes the older copies of a title from a slot once an upgraded copy has taken their place.
 * candidateSlots picks slot and copy pairs, spares decides file by file what may go, and
 * replaceSpares removes it, while replaceable runs the same two lookups just to count. A file
 * still being seeded takes a second route: its path waits in the torrent_discards table until
 * discardShared is called for that torrent. The two halves share that table, so its rows are
 * written before the copies are removed and withdrawn if the removal fails.
 */
#include "server/indexers/replace.h"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/indexers/detail/state.h"
#include "server/indexers/quality.h"
#include "server/jobs/model.h"
#include "server/library/removal.h"
#include "server/library/titlerows.h"
#include "server/pipeline/media.h"

namespace brindel::server {

namespace {

const console::Logger kLog{"tracking"};

// The candidate slots with their playing copies, only those among the slots given when any are.
std::vector<std::pair<int64_t, int64_t>> candidateSlots(App& app, const std::vector<int64_t>& only) {
  std::vector<std::pair<int64_t, int64_t>> out;
  // Distinct copies are counted, not placements: copy 7 placed as two files counts once and is no
  // candidate, while copies 7 and 9 together count two.
  std::string sql =
      "SELECT s.id, s.copy FROM slots s WHERE s.chosen = 0 AND s.copy IS NOT NULL "
      "AND (SELECT COUNT(DISTINCT p.copy) FROM placements p WHERE p.slot_id = s.id) > 1";
  // The slots are bound as one JSON array, so a single parameter serves a list of any length. An
  // empty list adds no filter and so means every candidate, not none.
  if (!only.empty()) sql += " AND s.id IN (SELECT value FROM json_each(?))";
  sql += " ORDER BY s.id";
  auto scan = [&](db::Rows& r) {
    int64_t slot = 0, copy = 0;
    if (r.scan(slot, copy)) out.emplace_back(slot, copy);
  };
  if (only.empty()) {
    for (db::Rows& r : db::rowsOf(*app.db, sql)) scan(r);
  } else {
    for (db::Rows& r : db::rowsOf(*app.db, sql, db::jsonString(only))) scan(r);
  }
  return out;
}

std::optional<HeldBy> heldBy(App& app, const std::string& fp) {
  auto& f = replaceSeams(app).torrentOf;
  if (!f) return std::nullopt;
  return f(app, fp);
}

std::string torrentState(App& app, std::string_view id) {
  std::string state;
  (void)app.db->queryRow("SELECT state FROM torrents WHERE id = ?", id).scan(state);
  return state;
}

// The '/' test keeps siblings apart: folder "/d/Film" holds "/d/Film/a.mkv" but not "/d/Film
// 2/a.mkv". The comparison is purely textual.
bool inside(std::string_view path, std::string_view folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

std::vector<Spare> spares(App& app, int64_t slot, int64_t copy) {
  std::string fp;
  if (!app.db->queryRow("SELECT fp FROM media WHERE id = ?", copy).scan(fp)) return {};
  const auto parts = copyParts(app, slot, copy);
  if (parts.empty()) return {};
  for (const Placement& p : parts) {
    int64_t done = 0, total = 0;
    if (!app.db->queryRow("SELECT passes_done, passes_total FROM media WHERE id = ?", p.media).scan(done, total))
      return {};
    // Without the zero test a file with 0 of 0 passes would count as complete, since 0 < 0 is
    // false.
    if (total == 0 || done < total) return {};
  }
  auto held = heldBy(app, fp);
  if (!held) return {};
  // MIN over no rows still gives one row, holding NULL, hence the optional. The earliest grab sets
  // the limit: with grabs at 100 and 200, an older copy created at 150 is kept.
  std::optional<int64_t> grabbed;
  (void)app.db
      ->queryRow("SELECT MIN(added_at) FROM grabs WHERE torrent_id = ? AND reason = 'upgrade' AND state = 'done'",
                 held->id)
      .scan(grabbed);
  if (!grabbed || *grabbed == 0) return {};

  // The files of the new copy serve these slots; an older copy serving any other is kept.
  const auto old = db::queryCol<int64_t>(
      *app.db,
      "SELECT DISTINCT p.copy FROM placements p JOIN media m ON m.id = p.copy "
      "WHERE p.slot_id = ?1 AND p.copy <> ?2 AND m.created_at <= ?3 AND m.passes_done >= 1 "
      "AND NOT EXISTS (SELECT 1 FROM placements f JOIN placements q ON q.media_id = f.media_id "
      "WHERE f.copy = p.copy AND q.slot_id NOT IN (SELECT n.slot_id FROM placements n WHERE n.media_id IN "
      "(SELECT c.media_id FROM placements c WHERE c.copy = ?2))) ORDER BY p.copy",
      slot, copy, *grabbed);
  std::vector<Spare> out;
  for (int64_t o : old) {
    for (const Placement& p : copyParts(app, slot, o)) {
      Spare s;
      s.id = p.media;
      std::optional<int64_t> size;
      // The LEFT JOIN keeps a file that has no source_files row; it is still a spare, but adds 0
      // to the freed bytes.
      if (!app.db->queryRow("SELECT m.fp, f.size FROM media m LEFT JOIN source_files f ON f.fp = m.fp WHERE m.id = ?",
                            p.media)
               .scan(s.fp, size))
        continue;
      s.size = size.value_or(0);
      // An empty torrent is how replaceSpares tells a file it may delete from one that is still
      // shared.
      if (auto t = heldBy(app, s.fp); t && torrentState(app, t->id) == "seeding") {
        s.torrent = t->id;
        s.root = t->files;
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

void replaceSpares(App& app, int64_t slot, int64_t copy) {
  const auto all = spares(app, slot, copy);
  if (all.empty()) return;
  std::vector<int64_t> deleted, shared;
  std::vector<std::pair<std::string, std::string>> recorded;  // (torrent, path) inserted here
  int64_t freed = 0;
  auto record = [&] {
    for (const Spare& s : all) {
      // The state is read again under the lock because the download may have stopped seeding since
      // spares ran; the file is then deleted now instead of being listed.
      if (!s.torrent.empty() && torrentState(app, s.torrent) == "seeding") {
        for (const auto& path : db::queryCol<std::string>(*app.db, "SELECT path FROM source_paths WHERE fp = ?", s.fp)) {
          // The same content may also have source paths outside the download; those are not listed
          // for it.
          if (!inside(path, s.root)) continue;
          // A row that already existed is ignored and affects 0 rows, so it stays out of recorded
          // and withdraw leaves it alone.
          auto w = app.db->exec("INSERT OR IGNORE INTO torrent_discards(torrent_id, path) VALUES (?, ?)", s.torrent,
                                path);
          if (!w) db::bestEffort(w.error());
          else if (w->rowsAffected > 0) recorded.emplace_back(s.torrent, path);
        }
        shared.push_back(s.id);
      } else {
        deleted.push_back(s.id);
        freed += s.size;
      }
    }
  };
  if (auto& locked = replaceSeams(app).torrentsLocked) locked(app, record);
  else record();

  // The discards of shared spares that stay in the library are taken back, so that the end of
  // the sharing never deletes a file a library copy still uses.
  auto withdraw = [&] {
    for (const auto& [torrent, path] : recorded)
      db::bestEffort(app.db->exec("DELETE FROM torrent_discards WHERE torrent_id = ? AND path = ?", torrent, path));
  };
  const std::string label = mediaLabel(app, copy);
  if (!deleted.empty()) {
    // The third argument separates the two removals: true here deletes the files, false below
    // keeps those still shared. A failure here returns before the shared copies are touched, so
    // their new discards are withdrawn.
    auto gone = removeCopies(app, deleted, true, false);
    if (!gone.done) {
      kLog.warnf("{}: its spare copies could not be removed: {}", label, gone.done.error().message());
      withdraw();
      return;
    }
    for (const auto& path : gone.left) kLog.warnf("{}: could not be deleted, delete it by hand", path);
  }
  // Shared files add nothing to freed: with 4 GB deleted and 6 GB shared, the log says 4 GB and
  // this note covers the rest.
  std::string note;
  if (!shared.empty()) {
    auto gone = removeCopies(app, shared, false, false);
    if (!gone.done) {
      kLog.warnf("{}: its spare copies could not be removed: {}", label, gone.done.error().message());
      withdraw();
      return;
    }
    note = ", the files still shared deleted when their sharing ends";
  }
  kLog.infof("{} replaces the copies it upgraded ({} freed{})", label, console::bytes(freed), note);
}

void replaceUpgraded(App& app, const std::vector<int64_t>& slots) {
  if (!trackingSettings(app).replaceUpgraded) return;
  for (const auto& [slot, copy] : candidateSlots(app, slots)) {
    // Cancellation is checked between slots, so a replacement already begun runs to its end.
    if (app.ctx.done()) return;
    replaceSpares(app, slot, copy);
  }
}

ReplaceableOf replaceable(App& app) {
  ReplaceableOf out;
  for (const auto& [slot, copy] : candidateSlots(app, {})) {
    for (const Spare& s : spares(app, slot, copy)) {
      ++out.copies;
      // Shared spares count here too, so this total can exceed what replaceSpares logs as freed.
      out.bytes += s.size;
    }
  }
  return out;
}

void discardShared(App& app, std::string_view torrentID) {
  const auto paths = db::queryCol<std::string>(*app.db, "SELECT path FROM torrent_discards WHERE torrent_id = ?",
                                               torrentID);
  if (paths.empty()) return;
  db::bestEffort(app.db->exec("DELETE FROM torrent_discards WHERE torrent_id = ?", torrentID));
  auto& seams = replaceSeams(app);
  std::optional<std::string> folder;
  if (seams.placedFiles) folder = seams.placedFiles(app, torrentID);
  // The whole folder goes only if onlyUnder can be asked and names no media. Otherwise, or when
  // removePlaced fails, control falls through to the file by file loop.
  if (folder && seams.onlyUnder && seams.removePlaced && seams.onlyUnder(app, *folder).empty()) {
    if (auto r = seams.removePlaced(app, torrentID); r) {
      if (seams.forgetUnder) seams.forgetUnder(app, *folder);
      // The id stands in when the name is null or empty.
      std::string name(torrentID);
      (void)app.db->queryRow("SELECT COALESCE(NULLIF(name, ''), id) FROM torrents WHERE id = ?", torrentID).scan(name);
      kLog.infof("{} deleted with its files: its copies were replaced", name);
      return;
    }
  }
  for (const std::string& path : paths) {
    // A file that a media of the library has as a source path stays.
    int64_t used = 0;
    // A failed query is treated like a file in use: the file stays.
    if (!app.db->queryRow("SELECT EXISTS (SELECT 1 FROM source_paths sp JOIN media m ON m.fp = sp.fp "
                          "WHERE sp.path = ?)",
                          path)
             .scan(used) ||
        used)
      continue;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // A file already gone counts as deleted, so its source paths are still dropped below; any
    // other error keeps them.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      kLog.warnf("{}: could not be deleted, delete it by hand", path);
      continue;
    }
    db::bestEffort(app.db->exec("DELETE FROM source_paths WHERE path = ?", path));
  }
}

}  // namespace brindel::server
