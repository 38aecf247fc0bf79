/*
 * Queues catch-up work for files whose stored data lags behind what the current code makes. SQL
 * queries pick media ids, idsOf collects them and queued hands them to the job queue as "direct",
 * "directextras", "directthumbs" or "levels". The first part looks afresh on each call, while the
 * onceFor blocks are each tied to a key and a value and report through their return whether the
 * queueing worked. Queued side work is moved to its own priority before anything else, and nothing
 * new is queued once the App is stopping.
 */
#include "server/direct/redo.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "console/console.h"
#include "db/cache.h"
#include "db/db.h"
#include "db/read.h"
#include "server/core/app.h"
#include "server/direct/serve.h"
#include "server/jobs/queue.h"
#include "server/library/derived.h"

namespace brindel::server {

namespace {

// Reads column 0 of the rows and skips a row where it does not read as an integer. Order and
// repeats are kept as the query gives them, so the queries here ask for DISTINCT or ORDER BY
// themselves.
std::vector<int64_t> idsOf(App& app, std::string_view sql) {
  std::vector<int64_t> out;
  for (db::Rows& r : db::rowsOf(*app.db, sql)) {
    int64_t id = 0;
    if (r.get(0, id)) out.push_back(id);
  }
  return out;
}

// An empty list counts as success, so a once block that finds nothing to repair still ends as
// done. A refusal is logged and returned as false, which the once blocks pass on.
bool queued(App& app, std::string_view kind, const std::vector<int64_t>& ids, int priority) {
  if (ids.empty()) return true;
  auto r = enqueueMany(app, kind, ids, "", priority);
  if (!r) directLog().warnf("Files played as they are: {} not queued: {}", kind, r.error().message());
  return static_cast<bool>(r);
}

// Ends inside its WHERE clause: callers append " AND ..." with the leading space and may use the
// aliases m and d.
constexpr const char* kDirectMedia =
    "SELECT m.id FROM media m JOIN media_direct d ON d.media_id = m.id WHERE m.delivery = 'direct'";

}  // namespace

void redoDirect(App& app) {
  // Side work queued at the preparation's priority goes back to its own.
  if (auto r = app.db->exec(
          "UPDATE jobs SET priority = ? WHERE kind = 'directextras' AND state = 'queued' AND priority = ?", 800, 100);
      !r)
    directLog().warnf("Files played as they are: side work not moved back: {}", r.error().message());
  // Media whose direct facts are of an older form, or whose stored document is missing.
  std::set<int64_t> again;
  // A set, because a medium can be both of another version and without its document, and should be
  // queued once.
  for (int64_t id : idsOf(app, "SELECT media_id FROM media_direct WHERE version != 3")) again.insert(id);
  // While this table exists the search for lost documents is skipped, and the version test above
  // alone fills the set.
  if (!tableExists(app, "media_direct_moving")) {
    std::map<std::string, int64_t> byFP;
    for (db::Rows& r : db::rowsOf(*app.db, "SELECT d.media_id, m.fp FROM media_direct d JOIN media m ON m.id = d.media_id")) {
      int64_t id = 0;
      std::string fp;
      if (!r.get(0, id) || !r.get(1, fp)) continue;
      // Media with the same fingerprint share one derived file, so the last row read stands for
      // them and one preparation is queued.
      byFP[fp] = id;
    }
    const auto have = derivedFiles(app, "direct");
    for (const auto& [fp, id] : byFP)
      if (!have.names.contains(fp)) again.insert(id);
  }
  // Nothing is queued while the App stops.
  if (app.ctx.done()) return;
  // Those prepared again, and seek thumbnails of the old form made again.
  (void)queued(app, "direct", {again.begin(), again.end()}, 100);
  (void)queued(app, "directthumbs",
               idsOf(app,
                     "SELECT DISTINCT s.media_id FROM stems s JOIN stem_idx x ON x.stem_id = s.id WHERE s.kind = "
                     "'trick' AND json_type(x.idx, '$.format') IS NULL ORDER BY s.media_id"),
               800);
  // Once: the side work and levels that files prepared before they existed never got.
  db::onceFor(*app.db, "unreadable_redone", "1", [&] {
    // The && chain stops at the first failure and returns false, leaving the later queries unrun.
    // A medium without stems matches the first query, one with stems but no 'trick' stem the
    // second, so none gets both jobs here. The third leaves out direct files that have no stems
    // yet.
    return queued(app, "directextras",
                  idsOf(app,
                        "SELECT d.media_id FROM media_direct d WHERE NOT EXISTS (SELECT 1 FROM stems s WHERE "
                        "s.media_id = d.media_id) ORDER BY d.media_id"),
                  800) &&
           queued(app, "directthumbs",
                  idsOf(app,
                        "SELECT d.media_id FROM media_direct d WHERE EXISTS (SELECT 1 FROM stems s WHERE s.media_id "
                        "= d.media_id) AND NOT EXISTS (SELECT 1 FROM stems s WHERE s.media_id = d.media_id AND "
                        "s.kind = 'trick') ORDER BY d.media_id"),
                  800) &&
           queued(app, "levels",
                  idsOf(app,
                        "SELECT m.id FROM media m WHERE m.analysis IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
                        "track_levels l WHERE l.media_id = m.id) AND (m.delivery != 'direct' OR EXISTS (SELECT 1 "
                        "FROM stems s WHERE s.media_id = m.id)) ORDER BY m.id"),
                  850);
  });
  // A video refused as unplayable by an earlier check is tried again once; one that fails the
  // same way after that stays failed rather than coming back at every start.
  db::onceFor(*app.db, "direct_unplayable_redone", "1", [&] {
    // The error is matched by its beginning, so details after it do not matter. DISTINCT, as one
    // medium can have several failed jobs.
    return queued(app, "direct",
                  idsOf(app,
                        "SELECT DISTINCT ref FROM jobs WHERE kind = 'direct' AND state = 'failed' AND "
                        "error LIKE 'its video cannot be played as it is%' ORDER BY ref"),
                  100);
  });
  db::onceFor(*app.db, "direct_home_sound", "1", [&] {
    // EXISTS over the probe's unfolded streams lists a file once, even with three DTS tracks.
    const auto ids = idsOf(app, std::string(kDirectMedia) +
                                    " AND EXISTS (SELECT 1 FROM source_probes p, json_each(p.probe, '$.streams') s "
                                    "WHERE p.fp = m.fp AND json_extract(s.value, '$.codec_type') = 'audio' AND "
                                    "json_extract(s.value, '$.codec_name') IN ('truehd', 'dts')) ORDER BY m.id");
    if (!ids.empty())
      directLog().infof(
          "Sound passed as it is: {} files with TrueHD or DTS tracks (in AAC only so far) prepared again to copy them",
          ids.size());
    return queued(app, "direct", ids, 100);
  });
  db::onceFor(*app.db, "direct_recopy", "2", [&] {
    // COALESCE makes an absent codec equal to an empty one. directTrackOf reads an empty codec as
    // a track that cannot be copied.
    const auto ids = idsOf(app, std::string(kDirectMedia) +
                                    " AND COALESCE(json_extract(d.video, '$.codec'), '') = '' AND "
                                    "json_extract(d.video, '$.source') IN ('h264', 'hevc', 'av1', 'vp9') ORDER BY m.id");
    if (!ids.empty())
      directLog().infof("Video copied as it is: {} files converted on the fly only so far prepared again to copy them",
                        ids.size());
    return queued(app, "direct", ids, 100);
  });
}

}  // namespace brindel::server
