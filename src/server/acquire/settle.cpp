/*
 * Decides how a grab ends once its files are on disk. Identification reports a file through
 * grabIdentified, and grabsReady takes up the grabs sharing a placed file's fingerprint; both lead
 * to grabKept, which closes the grab as done or, when nothing of it plays or may still play,
 * rejected. grabsSettled sweeps the grabs in checking or review and settles each by the counts of
 * its folder. These three take settleLock, so grabKept and settleOne run here with it held and
 * must not lock it again. filmsArrived works apart from grabs and clears the wanted mark of films
 * that have a copy.
 */
#include "server/acquire/detail/settle.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include <re2/re2.h>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/log.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/detail/fit.h"
#include "server/acquire/grabs.h"
#include "server/acquire/detail/hints.h"
#include "server/acquire/detail/schedule.h"
#include "server/acquire/detail/take.h"
#include "server/core/app.h"
#include "server/ident/identify.h"
#include "server/indexers/measure.h"
#include "server/library/hooks.h"
#include "server/pipeline/media.h"

namespace brindel::server {

namespace {


// A grab the sweep looks at, with its detail and whether it is a season pack.
struct SweptGrab {
  GrabRow row;
  std::string detail;
  bool pack = false;
};

// Collects the rows into a vector first, so the writes of settleOne do not run while this query is
// still being stepped. Grabs with an empty folder are left out, as there is no path to count
// under.
std::vector<SweptGrab> sweptGrabs(App& app) {
  std::vector<SweptGrab> out;
  const std::string folder = grabFolderSQL();
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT g.id, g.work_id, COALESCE(g.season, 0), g.episodes, g.title, g.guid, "
                                "g.infohash, w.kind, g.state, " +
                                    folder + ", g.hand, COALESCE(g.detail, '') FROM grabs g "
                                    "LEFT JOIN torrents t ON t.id = g.torrent_id JOIN works w ON w.id = g.work_id "
                                    "WHERE g.state IN ('checking', 'review') AND " + folder + " <> '' ORDER BY g.id")) {
    SweptGrab s;
    GrabRow& g = s.row;
    int64_t season = 0;
    std::string episodes;
    // The targets follow the column order of the SELECT. A row that does not scan is skipped and
    // the sweep goes on with the others.
    if (!r.scan(g.id, g.work, season, episodes, g.title, g.guid, g.infohash, g.kind, g.state, g.root, g.hand, s.detail))
      continue;
    g.season = static_cast<int>(season);
    for (int e : episodeList(episodes)) g.episodes.push_back(e);
    // For season 2, the episodes [] (the whole season) or [1,2,3] make a pack and [4] does not.
    // Season 0, which also stands for no season, does not make one.
    s.pack = g.kind == "series" && g.season > 0 && g.episodes.size() != 1;
    out.push_back(std::move(s));
  }
  return out;
}

// The counts of a folder, one per (media file, source path) pair under it.
struct FolderCounts {
  int64_t all = 0, pending = 0, manual = 0, matched = 0, failed = 0;
  std::string failedPath;  // the greatest rel_path of a failed file
  int64_t elsewhere = 0;   // pairs whose file also has a source path outside the folder
  int64_t firstMedia = 0;
};

// An aggregate without GROUP BY gives one row even when nothing matches, so an empty folder comes
// back as zeros and not as a missing row.
FolderCounts countsOf(App& app, const std::string& folder) {
  FolderCounts c;
  (void)app.db->queryRow(folderCountsSQL(), folder)
      .scan(c.all, c.pending, c.manual, c.matched, c.failed, c.failedPath, c.elsewhere, c.firstMedia);
  return c;
}

// Whether the folder is gone from the disk: it does not exist while its parent does and can
// be read. A parent that is missing or unreadable (a disk not mounted, a share away) and a
// folder whose status cannot be read for another reason tell nothing.
bool folderGone(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling link in the folder's place counts
  // as still there.
  const fs::file_status st = fs::symlink_status(folder, ec);
  if (st.type() != fs::file_type::not_found) return false;
  const fs::path parent = fs::path(folder).parent_path();
  // A path of a single relative component has an empty parent and proves nothing. With the error
  // code passed, a failing check gives false and does not throw.
  if (parent.empty() || !fs::is_directory(parent, ec)) return false;
  return ::access(parent.c_str(), R_OK | X_OK) == 0;
}

// The rules of the sweep for one grab, the first that fits.
void settleOne(App& app, const SweptGrab& s) {
  const GrabRow& g = s.row;
  const FolderCounts c = countsOf(app, g.root);
  // No pair also fits a folder whose files have no rows yet, so the grab fails only once the disk
  // confirms that the folder is gone.
  if (c.all == 0) {
    if (!folderGone(g.root)) return;
    // The new search hangs on the state change: when grabTo reports false, nothing is scheduled or
    // logged.
    if (grabTo(app, g.id, "failed", "files_gone")) {
      Wanted w;
      w.work = g.work;
      scheduleSearch(app, static_cast<int>(SearchMode::kReset), w);
      trackingLog().warnf("{}: its files are gone, what it was for looked for again", logShown(g.title));
    }
    return;
  }
  // A pending file can still end as matched, manual or failed, which would change the choice
  // below, so the grab waits for a later sweep.
  if (c.pending > 0) return;
  // This stands before the rules on failed files, so a pack with some matched and some failed
  // files is handled as a pack when its detail begins with one of the codes.
  if (s.pack && g.hand.empty() && c.matched > 0 && RE2::PartialMatch(s.detail, packHandCodes())) {
    packByHand(app, g.id, g.guid, g.infohash, g.title, g.root, s.detail);
    return;
  }
  // A grab with hand set keeps its state while a file of it has failed; the two rules further down
  // can end it once none has.
  if (!g.hand.empty() && c.failed > 0) return;
  // Limited to checking, so a grab already in review is not sent there and blocked again by each
  // sweep.
  if (g.state == "checking" && c.failed > 0) {
    const std::string name = shownFileName(c.failedPath);
    if (grabTo(app, g.id, "review", "grab_failed:" + name))
      block(app, g.guid, g.infohash, g.title, name + ": not identified (see Identification)");
    return;
  }
  // Every file here is also known from a path outside the folder, so the grab brought nothing new.
  // With all = 3, elsewhere = 3 rejects the grab, while elsewhere = 2 goes on to the next rule.
  // The total cannot be 0 here, as that case returned above.
  if (c.failed == 0 && c.elsewhere == c.all) {
    grabTo(app, g.id, "rejected", "same_file:" + mediaWorkLabel(app, c.firstMedia));
    // When a done grab of the same work carries this guid or infohash, the release is not blocked,
    // since the library got it that way.
    if (!releaseInLibrary(app, g.work, g.guid, g.infohash))
      block(app, g.guid, g.infohash, g.title, "the library has its files already");
    return;
  }
  // With nothing pending or failed, one file identified by hand is enough. A grab still in
  // checking without hand set is left alone, as grabKept closes it.
  if (c.failed == 0 && c.manual > 0 && (g.state == "review" || !g.hand.empty())) {
    if (grabTo(app, g.id, "done", "identified by the administrator")) grabVerdict(app, g, g.root);
  }
}

// The title's search rows of what arrived: a series' episode and its whole season, or every
// row of any other title.
void arrivedSearches(App& app, const GrabRow& g, const FileSlot& at) {
  // -1 switches a condition off in the DELETE, so a film loses all its rows. For season 2 episode
  // 5 the rows (2, 5) and (2, -1) go, while (2, 6) stays.
  int64_t season = -1, episode = -1;
  if (at.kind == "series") {
    season = at.season.value_or(0);
    episode = at.number.value_or(0);
  }
  db::bestEffort(app.db->exec("DELETE FROM tracking_searches WHERE work_id = ?1 AND (season = ?2 OR ?2 = -1) "
                              "AND (episode = ?3 OR episode = -1 OR ?3 = -1)",
                              g.work, season, episode));
}

// The file's fingerprint when it is placed somewhere; '' otherwise.
std::string placedFingerprint(App& app, int64_t media) {
  // Stays empty when the query gives no row, which grabsReady reads as nothing to do.
  std::string fp;
  (void)app.db
      ->queryRow("SELECT m.fp FROM media m WHERE m.id = ? AND EXISTS (SELECT 1 FROM placements p WHERE p.media_id = m.id)",
                 media)
      .scan(fp);
  return fp;
}

}  // namespace

// The columns must keep the order that countsOf scans them in. Each EXISTS or comparison counts as
// 0 or 1, so the sums are counts, and the COALESCE calls turn the NULL sums of an empty folder
// into 0. The join goes by fingerprint, so a file with two paths under the folder counts twice. ?1
// is bound once and used in both path tests.
const std::string& folderCountsSQL() {
  static const std::string sql =
      "SELECT COUNT(*), COALESCE(SUM(m.ident_state = 'pending'), 0), "
      "COALESCE(SUM(m.ident_state = 'manual'), 0), COALESCE(SUM(m.ident_state = 'matched'), 0), "
      "COALESCE(SUM(m.ident_state = 'failed'), 0), "
      "COALESCE(MAX(CASE WHEN m.ident_state = 'failed' THEN m.rel_path END), ''), "
      "COALESCE(SUM(EXISTS (SELECT 1 FROM source_paths o WHERE o.fp = sp.fp AND NOT " +
      underPath("o.path", "?1") + ")), 0), COALESCE(MIN(m.id), 0) "
      "FROM source_paths sp JOIN media m ON m.fp = sp.fp WHERE " + underPath("sp.path", "?1");
  return sql;
}

// The anchor matters because settleOne uses PartialMatch: "grab_pack:x" matches, while
// "grab_failed:x" or a code further inside the text does not.
const re2::RE2& packHandCodes() {
  static const RE2 re("^grab_(length|episode|season|other|pack):");
  return re;
}

// The lock keeps the sweep and grabsReady from settling the same grab at the same time.
void grabIdentified(App& app, int64_t media, const GrabRow& grabIn) {
  std::lock_guard held(acquireOf(app).settleLock);
  // The caller's row was read before the lock, so hand is read again under it; the other fields
  // are used as passed.
  GrabRow g = grabIn;
  (void)app.db->queryRow("SELECT hand FROM grabs WHERE id = ?", g.id).scan(g.hand);
  if (!grabPlaced(app, media, g)) {
    // Nothing to settle; a file still placed (in a bonus, say) is signalled all the same, as
    // identification leaves that to this call.
    if (slotOfFile(app, media)) onMediaChanged(app, {media});
    return;
  }
  onMediaChanged(app, {media});
  // Stays 0 when the read gives nothing. Before the first pass the grab remains open, and
  // grabsReady can close it later.
  int64_t passes = 0;
  (void)app.db->queryRow("SELECT passes_done FROM media WHERE id = ?", media).scan(passes);
  if (passes >= 1) grabKept(app, media, g);
}

void grabsReady(App& app, int64_t media) {
  // Read before locking, so a file that is not placed returns without waiting for settleLock.
  const std::string fp = placedFingerprint(app, media);
  if (fp.empty()) return;
  std::lock_guard held(acquireOf(app).settleLock);
  // Several grabs can hold the same fingerprint, and each is judged by itself. Those in review or
  // with hand set are left to the sweep.
  for (const GrabRow& g : grabsOf(app, fp))
    if (g.state == "checking" && g.hand.empty()) grabKept(app, media, g);
}

// Compares the file with the copy its slot serves and closes the grab accordingly. A file without
// a slot, or in a bonus, decides nothing and leaves the state as it is.
void grabKept(App& app, int64_t media, const GrabRow& g) {
  const std::optional<FileSlot> at = slotOfFile(app, media);
  if (!at || at->kind == "bonus") return;
  const std::map<int64_t, Verdict> verdicts = copyVerdicts(app, {media});
  // Stored before the outcome is known, so a losing copy gets its verdict too.
  if (auto it = verdicts.find(media); it != verdicts.end()) setVerdict(app, g, it->second);
  const bool series = at->kind == "series";
  const std::string label = workLabel(app, at->title, series ? static_cast<int>(at->season.value_or(0)) : 0,
                                      series ? static_cast<int>(at->number.value_or(0)) : 0);
  // With served = 12 and copy = 15 another copy plays and this one lost. A served of 0 or one
  // equal to copy goes on to done.
  if (at->served != 0 && at->served != at->copy) {
    const MeasuredMap m = measureFiles(app, {at->served, media});
    // A file missing from the measurements is described as such, so the log line is still written.
    auto described = [&](int64_t id) {
      auto it = m.find(id);
      return it == m.end() ? std::string("not measured") : describeMeasured(it->second);
    };
    trackingLog().infof("{}: kept the copy there ({}) over {} ({}): it stays a copy no version plays", logShown(label),
               described(at->served), logShown(g.title), described(media));
    block(app, g.guid, g.infohash, g.title, "it is not better than the copy");
    // One losing file must not reject a pack: while another file of it plays or may still play,
    // the state is kept. The block above applies either way.
    if (!grabPlays(app, g) && !grabWaits(app, g, media)) grabTo(app, g.id, "rejected", "not_better");
    return;
  }
  // For a pack, the first file that plays closes the whole grab; the search rows are then cleared
  // for that file's slot alone.
  grabTo(app, g.id, "done", "");
  arrivedSearches(app, g, *at);
  trackingLog().infof("{}: {} identified, it plays", logShown(label), logShown(fileNameOf(g.title)));
}

// True as soon as one file under the grab's folder is the copy its slot has chosen, which is the
// test s.copy = p.copy. The outer join keeps episodes without a parent, and bonus parents are
// excluded.
bool grabPlays(App& app, const GrabRow& g) {
  if (g.root.empty()) return false;
  int64_t plays = 0;
  (void)app.db
      ->queryRow("SELECT EXISTS (SELECT 1 FROM source_paths sp JOIN media m ON m.fp = sp.fp "
                 "JOIN placements p ON p.media_id = m.id JOIN slots s ON s.id = p.slot_id AND s.copy = p.copy "
                 "JOIN works e ON e.id = s.episode_id LEFT JOIN works par ON par.id = e.parent_id "
                 "WHERE " + underPath("sp.path", "?1") + " AND COALESCE(par.kind, '') <> 'bonus')",
                 g.root)
      .scan(plays);
  return plays != 0;
}

// Asks whether a file other than the one being judged may still win: it is pending, or placed
// outside a bonus with its first pass not done. Failed files are not waited for.
bool grabWaits(App& app, const GrabRow& g, int64_t media) {
  if (g.root.empty()) return false;
  int64_t waits = 0;
  (void)app.db
      ->queryRow("SELECT EXISTS (SELECT 1 FROM source_paths sp JOIN media m ON m.fp = sp.fp WHERE " +
                     underPath("sp.path", "?1") +
                     " AND m.id <> ?2 AND (m.ident_state = 'pending' OR (m.passes_done < 1 AND EXISTS ("
                     "SELECT 1 FROM placements p JOIN slots s ON s.id = p.slot_id JOIN works e ON e.id = s.episode_id "
                     "LEFT JOIN works par ON par.id = e.parent_id "
                     "WHERE p.media_id = m.id AND COALESCE(par.kind, '') <> 'bonus'))))",
                 g.root, media)
      .scan(waits);
  return waits != 0;
}

void filmsArrived(App& app, const std::vector<int64_t>& titles) {
  if (titles.empty()) return;
  // The ids travel as one JSON parameter, whatever their number. As w.wanted = 1 is required, a
  // film already cleared is not logged again.
  const std::vector<int64_t> arrived = db::queryCol<int64_t>(
      *app.db,
      "SELECT w.id FROM works w WHERE w.id IN (SELECT value FROM json_each(?)) AND w.kind = 'movie' AND w.wanted = 1 "
      "AND EXISTS (SELECT 1 FROM cuts c JOIN works e ON e.cut_id = c.id AND e.kind = 'episode' "
      "JOIN slots s ON s.episode_id = e.id WHERE c.title_id = w.id AND s.copy IS NOT NULL)",
      db::jsonString(titles));
  for (int64_t film : arrived) {
    db::bestEffort(app.db->exec("UPDATE works SET wanted = 0 WHERE id = ?", film));
    db::bestEffort(app.db->exec("DELETE FROM tracking_searches WHERE work_id = ?", film));
    trackingLog().infof("{}: in the library, no longer wanted", logShown(workLabel(app, film, 0, 0)));
  }
}

// One hold of the lock covers both the listing and the decisions, so neither grabIdentified nor
// grabsReady changes a listed grab in between.
void grabsSettled(App& app) {
  std::lock_guard held(acquireOf(app).settleLock);
  for (const SweptGrab& s : sweptGrabs(app)) settleOne(app, s);
}

// Names a series file by its episode and any other placed file by its title; a file without a slot
// is named by its file name.
std::string mediaWorkLabel(App& app, int64_t media) {
  if (const std::optional<FileSlot> at = slotOfFile(app, media))
    return workLabelOf(app, at->kind == "series" ? at->episode : at->title);
  std::string path;
  (void)app.db->queryRow("SELECT rel_path FROM media WHERE id = ?", media).scan(path);
  return shownFileName(path);
}

}  // namespace brindel::server
