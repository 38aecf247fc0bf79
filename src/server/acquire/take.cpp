/*
 * Turns a search result into a grab. takeBest goes through the candidates in the order given and
 * passes each usable one to grabRelease, which fetches the torrent, hands it to the addTorrent
 * seam and writes the grabs row inside that seam's callback. Targets with a grab in downloading,
 * checking or review are busy; BusySet keeps them as text keys so automatic takes leave them
 * alone. takeLock lets one take run at a time, and the busy keys are read again under it.
 * missingOf finds the aired episodes without a copy, which decides what a full-season release is
 * recorded for.
 */
#include "server/acquire/detail/take.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/log.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/journal.h"
#include "server/acquire/seams.h"
#include "server/core/app.h"
#include "server/library/titlelabels.h"
#include "server/indexers/indexers.h"
#include "server/indexers/torznab.h"
#include "server/jobs/model.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {


// Season 2 episode 5 of work 7 is "7/2/5". Episode 0 stands for the whole season, and a film is
// "7/0/0".
std::string busyKey(int64_t work, int season, int episode) { return fmt::format("{}/{}/{}", work, season, episode); }

}  // namespace

// Reads the JSON array stored in grabs.episodes. Unreadable text or another JSON type gives an
// empty list, which addBusy treats as the whole season; elements that are not integers are
// dropped.
std::vector<int> episodeList(std::string_view text) {
  std::vector<int> out;
  auto j = base::parseJSON(text);
  if (!j || !j->is_array()) return out;
  for (const auto& v : *j)
    if (v.is_number_integer()) out.push_back(v.get<int>());
  return out;
}

void BusySet::add(int64_t work, int season, int episode) { keys.insert(busyKey(work, season, episode)); }

bool BusySet::has(const Wanted& w) const {
  // Busy when this very target is held or a grab of its whole season is under way.
  if (keys.contains(busyKey(w.work, w.season, w.episode)) || keys.contains(busyKey(w.work, w.season, 0))) return true;
  // A single episode is not blocked by grabs of other episodes, so the scan below serves
  // whole-season wants only.
  if (w.kind != "series" || w.episode > 0) return false;
  // The closing slash keeps season 1 apart from season 10: "7/1/" does not begin "7/10/3". As the
  // keys are sorted, those of one season lie together, and the loop can stop at the first that
  // differs.
  const std::string prefix = fmt::format("{}/{}/", w.work, w.season);
  for (auto it = keys.lower_bound(prefix); it != keys.end() && it->starts_with(prefix); ++it) {
    // Without a list the whole season is wanted, so any busy episode is in the way. With only =
    // {3, 4}, the key "7/1/4" blocks and "7/1/5" does not.
    if (w.only.empty()) return true;
    int e = 0;
    const std::string_view rest = std::string_view(*it).substr(prefix.size());
    if (std::from_chars(rest.data(), rest.data() + rest.size(), e).ec != std::errc{}) e = 0;
    if (std::find(w.only.begin(), w.only.end(), e) != w.only.end()) return true;
  }
  return false;
}

namespace {

// Both callers must select work, season and episodes in this order. An empty list adds the one key
// with episode 0, and [3,4] adds two keys.
void addBusy(BusySet& b, db::Rows& r) {
  const int64_t work = r.int64(0);
  const int season = static_cast<int>(r.int64(1));
  const std::vector<int> eps = episodeList(r.text(2));
  if (eps.empty()) b.add(work, season, 0);
  for (int e : eps) b.add(work, season, e);
}

// The keys of busyTargets of one title: all that BusySet::has and a take look at for it.
BusySet busyOfTitle(App& app, int64_t work) {
  BusySet b;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT work_id, COALESCE(season, 0), episodes FROM grabs "
                                "WHERE state IN ('downloading', 'checking', 'review') AND work_id = ?",
                                work))
    addBusy(b, r);
  return b;
}

}  // namespace

// A snapshot taken without takeLock, so it can be out of date by the time of a take; grabRelease
// therefore reads the title's keys again.
BusySet busyTargets(App& app) {
  BusySet b;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT work_id, COALESCE(season, 0), episodes FROM grabs "
                                "WHERE state IN ('downloading', 'checking', 'review')"))
    addBusy(b, r);
  return b;
}

// Walks the regular episodes of each series, counting what has aired and listing what has aired
// but is neither held nor ignored. With ten episodes of which eight have aired and 1 and 2 are
// held, the season gets aired 8, the list 3 to 8 and done false.
MissingEpisodes missingOf(App& app, const std::vector<int64_t>& series) {
  MissingEpisodes out;
  if (series.empty()) return out;
  const std::string ids = db::jsonString(series);
  // Titles with a copy in a cut of origin 'own'. Their aired episodes are still counted, but none
  // is listed as missing.
  std::set<int64_t> owned;
  for (int64_t id : db::queryCol<int64_t>(*app.db,
                                          "SELECT DISTINCT c.title_id FROM cuts c JOIN versions v ON v.cut_id = c.id "
                                          "JOIN slots s ON s.version_id = v.id WHERE c.origin = 'own' AND s.copy IS "
                                          "NOT NULL AND c.title_id IN (SELECT value FROM json_each(?))",
                                          ids))
    owned.insert(id);
  // Compared with air dates as text, so both must be in the same year-first form.
  const std::string today = localToday(app);
  std::map<int64_t, std::map<int, SeasonMissing>> all;
  std::map<int64_t, std::set<int>> notDone;
  for (db::Rows& r : db::rowsOf(
           *app.db,
           "SELECT c.title_id, e.season, e.episode, COALESCE(e.air_date, ''), "
           "EXISTS (SELECT 1 FROM slots s WHERE s.episode_id = e.id AND s.copy IS NOT NULL), "
           "EXISTS (SELECT 1 FROM wanted_ignored g WHERE g.work_id IN (e.id, e.parent_id, c.title_id)) "
           "FROM works e JOIN cuts c ON c.id = e.cut_id WHERE c.origin = 'tmdb' AND e.kind = 'episode' AND e.season > 0 "
           "AND c.title_id IN (SELECT value FROM json_each(?)) ORDER BY c.title_id, e.season, e.episode",
           ids)) {
    const int64_t id = r.int64(0);
    const int season = static_cast<int>(r.int64(1));
    const int episode = static_cast<int>(r.int64(2));
    const std::string_view air = r.text(3);
    SeasonMissing& sm = all[id][season];
    // An episode without a date counts as not aired, and one dated today as aired. Either kind of
    // unaired episode keeps its season from being done.
    if (air.empty() || air > today) {
      notDone[id].insert(season);
      continue;
    }
    ++out.aired[id];
    ++sm.aired;
    // Column 5 is set when the episode, its parent or the whole title is ignored.
    if (r.int64(4) == 0 && r.int64(5) == 0 && !owned.contains(id)) sm.list.push_back(episode);
  }
  for (auto& [id, seasons] : all)
    for (auto& [season, sm] : seasons) {
      // Seasons with nothing missing are dropped from the result, though their episodes remain in
      // out.aired.
      if (sm.list.empty()) continue;
      sm.done = !notDone[id].contains(season);
      out.seasons[id][season] = std::move(sm);
    }
  return out;
}

// Gives the copy chosen in the slot of the cut's main version. 0 covers each way of having none:
// no cut, no such episode, no slot or an empty slot. An episode below 1 means a title without
// numbered episodes.
int64_t copyOf(App& app, int64_t work, int season, int episode) {
  const int64_t cut = tmdbCut(*app.db, work);
  if (cut == 0) return 0;
  const int64_t ep = episode < 1 ? cutEpisode(*app.db, cut) : cutEpisodeAt(*app.db, cut, season, episode);
  if (ep == 0) return 0;
  int64_t copy = 0;
  (void)app.db
      ->queryRow("SELECT COALESCE(s.copy, 0) FROM slots s JOIN versions v ON v.id = s.version_id "
                 "WHERE s.episode_id = ? AND v.cut_id = ? AND v.main = 1",
                 ep, cut)
      .scan(copy);
  return copy;
}

// A whole season is always "missing". Otherwise "upgrade" needs a copy that could be measured, and
// only then is copies filled, so a film whose copy has no measurement is reported as "new".
std::string reasonFor(App& app, const Wanted& w, std::vector<Measured>* copies) {
  if (w.kind == "series" && w.episode <= 0) return "missing";
  if (const int64_t m = copyOf(app, w.work, w.season, w.episode); m != 0) {
    auto measured = measureFiles(app, {m});
    if (auto it = measured.find(m); it != measured.end()) {
      if (copies) *copies = {it->second};
      return "upgrade";
    }
  }
  if (w.kind == "movie") return "new";
  if (w.kind == "series") return "missing";
  return "";
}

std::string workLabel(App& app, int64_t work, int season, int episode) {
  std::string label = workTitles(app, {work}, "")[work];
  if (const std::string se = seCode(season, episode); !se.empty()) label += " " + se;
  return label;
}

// Either key is enough, and an empty one is not compared; otherwise all releases without an
// infohash would pass for the same one.
bool releaseUnderWay(App& app, std::string_view guid, std::string_view infohash) {
  int64_t n = 0;
  (void)app.db
      ->queryRow("SELECT EXISTS (SELECT 1 FROM grabs WHERE state IN ('downloading', 'checking', 'review') AND "
                 "((?1 <> '' AND guid = ?1) OR (?2 <> '' AND infohash = ?2)))",
                 guid, infohash)
      .scan(n);
  return n != 0;
}

// Unlike releaseUnderWay this is tied to one work, so a done grab for another title does not
// count.
bool releaseInLibrary(App& app, int64_t work, std::string_view guid, std::string_view infohash) {
  int64_t n = 0;
  (void)app.db
      ->queryRow("SELECT EXISTS (SELECT 1 FROM grabs WHERE work_id = ?1 AND state = 'done' AND "
                 "(guid = ?2 OR (?3 <> '' AND infohash = ?3)))",
                 work, guid, infohash)
      .scan(n);
  return n != 0;
}

// A fixed error that takeBest recognises with is(). It is allocated once and not freed, so the
// reference stays valid while other statics are destroyed at exit.
const base::Error& errTargetBusy() {
  static const base::Error* e = new base::Error(base::Error::sentinel(
      http::errStatus(409, "").kind(), "a release of it is already downloading"));
  return *e;
}

const base::Error& errTorrentRefused() {
  static const base::Error* e = new base::Error(base::Error::sentinel(base::ErrorKind::Final, "its torrent is refused"));
  return *e;
}

std::string logShown(std::string_view name) {
  std::string out;
  const std::string valid = base::validUTF8(name);
  for (size_t i = 0; i < valid.size();) {
    // Moves i past the character it reads, which is why the loop has no step of its own.
    const char32_t r = base::decodeRune(valid, i);
    // Control characters become U+FFFD, so a line break inside a release title cannot split a log
    // line.
    base::appendRune(out, r < 0x20 || (r >= 0x7f && r < 0xa0) ? U'\uFFFD' : r);
  }
  return out;
}

namespace {

// A release whose .torrent file is refused before anything was added: blocked under its keys,
// journalled as a download ended "rejected" with the refusal's code, logged as grabFiles logs
// a refused file list.
bool refusedAtOnce(App& app, int64_t grabID) {
  std::string state;
  // An unreadable row gives false, so the grab then counts as taken.
  return app.db->queryRow("SELECT state FROM grabs WHERE id = ?", grabID).scan(state) &&
         (state == "rejected" || state == "failed");
}

base::Error refuseTorrent(App& app, bool automatic, const Wanted& w, const Candidate& c, const FilesVerdict& bad) {
  block(app, c.item.guid, c.item.infoHash, c.item.title, bad.why);
  AcqGrabEnd end{acqTitleOf(app, w.work, w.season, w.episode), c.item.title, "rejected", bad.code};
  acqLog(app, "grab_end", w.work, automatic, base::Json(end));
  trackingLog().warnf("{} refused: {}", logShown(c.item.title), bad.why);
  // The message carries the particular reason, while is(errTorrentRefused()) still holds, which
  // lets takeBest go on without logging it twice.
  return base::Error::behind(bad.why, errTorrentRefused(), base::ErrorKind::Final);
}

// Tries the caller's list first, which spares a load for each candidate; an id not found there is
// still looked up among the stored indexers.
std::optional<Indexer> indexerOf(App& app, int64_t id, const std::vector<Indexer>* known) {
  if (known)
    for (const Indexer& i : *known)
      if (i.id == id) return i;
  for (Indexer& i : loadIndexers(app, false))
    if (i.id == id) return std::move(i);
  return std::nullopt;
}

}  // namespace

base::Result<int64_t> grabRelease(const base::Context& ctx, App& app, std::string_view reason, bool automatic,
                                  const Wanted& w, const Candidate& c, const std::vector<Indexer>* known) {
  AcquireState& st = acquireOf(app);
  const AcqSeams& seams = st.seams;
  // Without a torrent side nothing can be taken: the checks and the fetch would be spent.
  if (!seams.addTorrent) return base::fail("torrents: not available");
  const std::optional<Indexer> ix = indexerOf(app, c.item.indexer, known);
  if (!ix) return base::fail(http::errStatus(404, "its indexer is gone"));

  // Held to the end, through the fetch and the adding, so two takes cannot both pass the checks
  // below and start the same release.
  std::lock_guard lk(st.takeLock);
  // Read again under the lock: a take elsewhere may have started a grab since the caller's
  // busy set was read. Only the title's own keys matter to the checks below.
  const BusySet busy = busyOfTitle(app, w.work);
  // Only automatic takes stop at a busy target; the administrator may add another release for it.
  // The two checks on the release itself apply to both.
  if (automatic && busy.has(w)) return base::fail(errTargetBusy());
  if (releaseUnderWay(app, c.item.guid, c.item.infoHash))
    return base::fail(http::errStatus(409, "this release is already downloading"));
  if (releaseInLibrary(app, w.work, c.item.guid, c.item.infoHash))
    return base::fail(http::errStatus(409, "the library has this release already"));

  // The fetch is bounded apart from the caller: an indexer that never answers would hold every
  // take behind this lock.
  auto [fetchCtx, cancel] = base::withTimeout(ctx, st.fetchLimit.load());
  auto file = releaseTorrent(app, fetchCtx, *ix, c.item);
  cancel();
  if (!file) return std::unexpected(file.error());
  // A magnet link brings no file list yet, so only a fetched .torrent can be refused before it is
  // added.
  if (!file->torrent.empty())
    if (const FilesVerdict bad = outsidePaths(file->torrent); !bad.code.empty())
      return base::fail(refuseTorrent(app, automatic, w, c, bad));

  // Stays empty for anything but a series and is stored as NULL, which the readers turn into 0.
  std::optional<int> season;
  if (w.kind == "series") season = w.season;
  std::vector<int> episodes;
  // One episode was wanted but the release holds the full season, so the grab also claims the
  // other missing episodes that are not busy. With 4 wanted, 3, 4 and 5 missing and 5 busy, it
  // records [3,4]. If the wanted one is not missing, as with an upgrade, it is recorded alone.
  if (w.episode > 0 && c.release.fullSeason) {
    const MissingEpisodes missing = missingOf(app, {w.work});
    std::vector<int> list;
    if (auto s = missing.seasons.find(w.work); s != missing.seasons.end())
      if (auto m = s->second.find(w.season); m != s->second.end()) list = m->second.list;
    if (std::find(list.begin(), list.end(), w.episode) != list.end()) {
      for (int e : list)
        if (e == w.episode || !busy.keys.contains(busyKey(w.work, w.season, e))) episodes.push_back(e);
    } else {
      episodes = {w.episode};
    }
  } else if (w.episode > 0) {
    episodes = {w.episode};
  } else {
    // The empty list of a whole-season want is stored as it is and read back by addBusy as the
    // entire season.
    episodes = w.only;
  }

  std::optional<std::string> bytes;
  if (!file->torrent.empty()) bytes = file->torrent;
  int64_t grabID = 0;
  // Names the thread that is adding while addTorrent runs. The guard's destructor clears it on
  // every way out, an exception included.
  st.adding.store(std::this_thread::get_id());
  struct Added {
    std::atomic<std::thread::id>& adding;
    ~Added() { adding.store(std::thread::id()); }
  } addingEnds{st.adding};
  // The row needs the torrent's id, so it is inserted from the callback, and an insert error is
  // returned to addTorrent. grabID is set in there and is used only after addTorrent has
  // succeeded.
  auto added = seams.addTorrent(app, bytes, file->magnet, [&](std::string_view torrentID) -> base::Result<void> {
    auto r = app.db->exec(
        "INSERT INTO grabs(torrent_id, work_id, season, episodes, reason, title, indexer_id, guid, infohash, size, "
        "quality, auto, numbering, added_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        torrentID, w.work, season, db::jsonString(episodes), reason, c.item.title, ix->id, c.item.guid,
        c.item.infoHash, c.item.size, db::jsonString(c.release), automatic ? 1 : 0, c.order, jobNow(app));
    if (!r) return std::unexpected(r.error());
    grabID = r->lastInsertId;
    return {};
  });
  if (!added) return std::unexpected(added.error());

  // The releases table uses -1 where a number does not apply: a film is (-1, -1), season 2 is (2,
  // -1) and its episode 5 is (2, 5). A failure here does not undo the grab, which already exists.
  db::bestEffort(app.db->exec("UPDATE releases SET grab_id = ? WHERE work_id = ? AND guid = ? AND season = ? AND "
                              "episode = ?",
                              grabID, w.work, c.item.guid, w.kind == "movie" ? -1 : w.season,
                              w.kind == "movie" || w.episode <= 0 ? -1 : w.episode));
  trackingLog().infof("{}: {} ({}, {}, {})", logShown(workLabel(app, w.work, w.season, w.episode)), logShown(c.item.title),
             reason, logShown(ix->name), automatic ? "chosen by Brindel" : "chosen by the administrator");
  AcqGrab entry{acqTitleOf(app, w.work, w.season, w.episode), c.item.title, std::string(reason), c.item.size,
                ix->name};
  acqLog(app, "grab", w.work, automatic, base::Json(entry));
  return grabID;
}

// Returns the title of the first candidate taken, or an empty string when none was.
std::string takeBest(const base::Context& ctx, App& app, const std::vector<Candidate>& cs, BusySet& busy,
                     const Target& t, const std::vector<Indexer>* known) {
  for (const Candidate& c : cs) {
    if (!c.refused.empty() || c.unsure) continue;
    // Neither blocklisted nor seen under way, a keyless release would be taken on every pass.
    if (c.item.guid.empty() && c.item.infoHash.empty()) continue;
    // An upgrade must beat every copy already held, not just one of them.
    if (t.reason == "upgrade" && !betterThanAll(t.copies, c, t.wants)) continue;
    auto id = grabRelease(ctx, app, t.reason, true, t.w, c, known);
    if (!id) {
      // All candidates are for the same target, so once it is busy the rest cannot succeed either.
      // Other errors concern one candidate, and the next is tried.
      if (id.error().is(errTargetBusy())) return "";
      if (id.error().is(errTorrentRefused())) continue;  // logged and journalled by the take
      trackingLog().warnf("{}: {}", logShown(c.item.title), id.error().message());
      continue;
    }
    // A .torrent file's list is judged as soon as its torrent is added: a grab refused then
    // (an archive in it, no video) leaves the target free for the next candidate at once.
    if (refusedAtOnce(app, *id)) continue;
    if (t.reason == "upgrade")
      db::bestEffort(app.db->exec("UPDATE grabs SET why = ? WHERE id = ?", betterOn(t.copies, c, t.wants), *id));
    // Updates the caller's set, so later targets of the same pass see this one as busy without
    // another query.
    busy.add(t.w.work, t.w.season, t.w.episode);
    return c.item.title;
  }
  return "";
}

}  // namespace brindel::server
