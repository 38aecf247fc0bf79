#include "server/acquire/grabs.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "console/console.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/log.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/detail/schedule.h"
#include "server/acquire/detail/take.h"
#include "server/core/app.h"
#include "server/indexers/indexers.h"
#include "server/jobs/model.h"

namespace brindel::server {

namespace {


const GrabMove* moveTo(GrabState target) {
  auto it = std::find_if(grabMoves.begin(), grabMoves.end(), [&](const GrabMove& m) { return m.target == target; });
  return it == grabMoves.end() ? nullptr : &*it;
}

// The states a target may be reached from, as the JSON list the guarded statements read
// with json_each; "[]" for no such target, which moves nothing.
std::string sourcesOf(GrabState target) {
  const GrabMove* m = moveTo(target);
  if (!m) return "[]";
  return db::jsonString(std::vector<GrabState>(m->from.begin(), std::find(m->from.begin(), m->from.end(), "")));
}

// The episode of an end's journal entry: the single listed one, else 0 (a whole season or
// several episodes).
int64_t singleEpisode(const std::string& episodes) {
  auto j = base::parseJSON(episodes);
  if (!j || !j->is_array() || j->size() != 1 || !(*j)[0].is_number_integer()) return 0;
  return (*j)[0].get<int64_t>();
}

}  // namespace

bool grabTo(App& app, int64_t grabID, GrabState target, std::string_view detail) {
  std::optional<std::string_view> stored;
  if (!detail.empty()) stored = detail;
  const int64_t now = jobNow(app);
  int64_t work = 0, season = 0, automatic = 0;
  std::string episodes, release;
  auto moved = app.db
                   ->queryRow("UPDATE grabs SET state = ?1, detail = ?2, "
                              "done_at = CASE ?1 WHEN 'downloading' THEN NULL WHEN 'checking' THEN done_at ELSE ?3 END "
                              "WHERE id = ?4 AND EXISTS (SELECT 1 FROM json_each(?5) WHERE value = state) "
                              "RETURNING work_id, COALESCE(season, 0), episodes, title, auto",
                              target, stored, now, grabID, sourcesOf(target))
                   .scan(work, season, episodes, release, automatic);
  if (!moved) {
    if (!db::isNoRows(moved.error())) db::bestEffort(moved.error());
    return false;
  }
  if (target == "downloading" || target == "checking") return true;
  AcqGrabEnd end{acqTitleOf(app, work, season, singleEpisode(episodes)), release, std::string(target),
                 std::string(detail)};
  acqLog(app, "grab_end", work, automatic != 0, base::Json(end));
  return true;
}

base::Result<void> torrentGrabsAgain(db::Execer& ex, std::string_view torrentID) {
  return db::asVoid(ex.exec("UPDATE grabs SET state = 'downloading', detail = NULL, done_at = NULL "
                            "WHERE torrent_id = ? AND EXISTS (SELECT 1 FROM json_each(?) WHERE value = state)",
                            torrentID, sourcesOf("downloading")));
}

namespace {

// Whether the title keeps releases that fit and were not taken: its latest search found more
// than the one refused.
bool fitsLeft(App& app, int64_t title) {
  int64_t n = 0;
  (void)app.db
      ->queryRow("SELECT EXISTS (SELECT 1 FROM releases r WHERE r.work_id = ? AND r.refused = '[]' AND "
                 "r.unsure = 0 AND r.reason <> 'upgrade' AND r.grab_id IS NULL AND NOT EXISTS (SELECT 1 FROM "
                 "release_blocklist b WHERE b.key = r.guid OR (r.infohash <> '' AND b.key = r.infohash)))",
                 title)
      .scan(n);
  return n != 0;
}

// After a refusal, the title's next fitting release is not left for the next quarter hour: a
// pass starts at once (its searches of the title were made due). A refusal inside a take, as
// its torrent is added, needs none: the take's caller goes on to its next candidate itself.
void nextSoon(App& app, int64_t title) {
  AcquireState& st = acquireOf(app);
  if (st.adding.load() == std::this_thread::get_id() || !st.seams.trackingSoon || !fitsLeft(app, title)) return;
  st.seams.trackingSoon(app);
}

}  // namespace

void refuseGrab(App& app, int64_t grabID, int64_t title, std::string_view guid, std::string_view infohash,
                std::string_view name, GrabState target, std::string_view detail, std::string_view reason) {
  const std::string shownDetail = shownText(detail);
  block(app, guid, infohash, name, shownText(reason));
  const bool moved = grabTo(app, grabID, target, shownDetail);
  Wanted w;
  w.work = title;
  scheduleSearch(app, static_cast<int>(SearchMode::kReset), w);
  nextSoon(app, title);
  const std::string why = shownDetail.empty() ? "" : " (" + logShown(shownDetail) + ")";
  if (moved) trackingLog().infof("{}: {}{}", logShown(name), target, why);
  else trackingLog().infof("{}: blocked{}, its grab left as it was", logShown(name), why);
}

std::string grabFolderSQL(std::string_view g, std::string_view t) {
  return fmt::format("(CASE WHEN {1}.id IS NULL THEN {0}.root WHEN {1}.path <> '' AND {1}.name <> '' "
                     "THEN {1}.path || '/' || {1}.name ELSE '' END)",
                     g, t);
}

std::string grabFolder(App& app, int64_t grabID) {
  std::string folder;
  auto r = app.db->queryRow("SELECT " + grabFolderSQL() +
                                " FROM grabs g LEFT JOIN torrents t ON t.id = g.torrent_id WHERE g.id = ?",
                            grabID)
               .scan(folder);
  if (!r && !db::isNoRows(r.error())) db::readFailed(r.error(), std::source_location::current());
  return folder;
}

std::string underPath(std::string_view column, std::string_view folder) {
  return fmt::format("({1} <> '' AND ({0} = {1} OR ({0} > {1} || '/' AND {0} < {1} || '0')))", column, folder);
}

}  // namespace brindel::server
