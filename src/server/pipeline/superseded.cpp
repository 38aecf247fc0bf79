/*
 * Deletes video stems that a later pass has replaced, and postpones this while the media may be
 * playing. Each route ends in the same per-media function, which reads the stems afresh, so the
 * sweeps only have to name candidates. The postponed media are held in memory in the pipeline
 * state, under a mutex.
 */
#include "server/pipeline/superseded.h"

#include "console/console.h"
#include "db/read.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/library/stores.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"
#include "server/playback/plays.h"

namespace brindel::server {

bool openNow(App& app, int64_t media) { return mediaPlayedSince(app, media, jobNow(app) - 6 * 3600); }

base::Result<void> deleteStems(App& app, const std::vector<StemRow>& stems) {
  for (const StemRow& s : stems) {
    if (auto r = app.db->exec("DELETE FROM stems WHERE id = ?", s.id); !r) return base::fail(r.error());
    forgetStem(app, s.id);
    removeStoredFile(app, s.storeID, s.path);
  }
  return {};
}

void dropSuperseded(App& app, int64_t media) {
  const auto stems = queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", media);
  const std::set<int64_t> gone = superseded(stems);
  if (gone.empty()) return;
  auto& set = app.pipeline->superseded;
  // Only media that really have something to delete reach this check, so playback alone puts
  // nothing in the pending set.
  if (openNow(app, media)) {
    std::lock_guard lk(set.mu);
    set.pending.insert(media);
    return;
  }
  std::vector<StemRow> drop;
  for (const StemRow& s : stems)
    if (gone.count(s.id)) drop.push_back(s);
  if (auto r = deleteStems(app, drop); !r)
    pipelineLog().warnf("{}: superseded renditions not deleted: {}", mediaTag(app, media), r.error().message());
  std::lock_guard lk(set.mu);
  set.pending.erase(media);
}

std::vector<int64_t> pendingSuperseded(App& app) {
  auto& set = app.pipeline->superseded;
  std::lock_guard lk(set.mu);
  return {set.pending.begin(), set.pending.end()};
}

void dropPendingSuperseded(App& app) {
  // The loop runs over a copy because the call locks the same mutex and may erase from the set.
  for (int64_t media : pendingSuperseded(app)) dropSuperseded(app, media);
}

void dropAllSuperseded(App& app) {
  // A coarse preselection that does not compare codec families; the per-media call decides. IS
  // also matches two NULL values, where = would not.
  const auto media = db::queryCol<int64_t>(
      *app.db,
      "SELECT DISTINCT a.media_id FROM stems a JOIN stems b ON b.media_id = a.media_id AND b.pass > a.pass "
      "AND b.kind = 'video' AND b.origin = 'source' AND b.height = a.height AND b.dynamic IS a.dynamic "
      "AND b.profile IS a.profile WHERE a.kind = 'video' AND a.origin = 'source' ORDER BY a.media_id");
  for (int64_t m : media) dropSuperseded(app, m);
}

}  // namespace brindel::server
