/*
 * Turns the pixel statistics of a media's seek-thumbnail tiles into one issue word on its media
 * row and lists the rows whose word still needs attention. jobColorStats finds the pack through
 * the seams, measurePack streams the chosen tiles into norm::colors, and the result goes into the
 * pack's header before noteColors judges it. commitPass calls noteColors directly, with the
 * statistics a pass has already made. colorIssues only reads what was stored.
 */
#include "server/pipeline/colors.h"

#include "base/jsonvalue.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/library/duplicates.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"

namespace brindel::server {

ColorSeams& colorSeams(App& app) { return app.pipeline->colors; }

// ---- Colour issues ----

void noteColors(App& app, int64_t media, const std::optional<norm::ColorStats>& stats) {
  std::string fp;
  if (!app.db->queryRow("SELECT fp FROM media WHERE id = ?", media).scan(fp)) return;
  auto probe = mediaProbe(app, fp);
  if (!probe) return;
  std::optional<std::string> word;
  if (stats) word = norm::suspicious(&*stats, norm::factsOf(probe->mainVideo()));
  db::bestEffort(app.db->exec("UPDATE media SET colors = ? WHERE id = ?", word, media));
}

std::vector<int64_t> colorTiles(int64_t count) { return norm::colorSample(count); }

namespace {

// The pack's statistics over the chosen tiles, whole; none when no tile counted.
base::Result<std::optional<norm::ColorStats>> measurePack(App& app, const base::Context& ctx, const ColorPack& pack) {
  auto& seams = colorSeams(app);
  if (!seams.eachTrickTile) return base::fail("seek thumbnails: no tile reader");
  const std::vector<int64_t> chosen = colorTiles(pack.meta.count);
  norm::EachFrame frames = [&](const norm::FrameVisitor& visit) -> base::Result<void> {
    // The binary search needs the chosen indexes in ascending order.
    auto want = [&](int64_t k) { return std::binary_search(chosen.begin(), chosen.end(), k); };
    std::optional<base::Error> stopped;
    auto walked = seams.eachTrickTile(app, pack, want, [&](int64_t, const norm::Image& tile) {
      // The visitor returns nothing and so cannot end the walk: once the context has ended, the
      // remaining tiles are passed over and the error is reported after the walk.
      if (stopped) return;
      if (auto e = ctx.err()) {
        stopped = *e;
        return;
      }
      visit(tile.frame());
    });
    if (stopped) return base::fail(*stopped);
    return walked;
  };
  norm::ColorStats st;
  auto counted = norm::colors(frames, 0, 0, 0, 0, st);
  if (!counted) return base::fail(counted.error());
  // A context that ended after the last tile still fails the measurement, so nothing is stored for
  // it.
  if (auto e = ctx.err()) return base::fail(*e);
  if (!*counted) return std::optional<norm::ColorStats>{};
  return std::optional<norm::ColorStats>{st};
}

}  // namespace

base::Result<void> jobColorStats(App& app, const base::Context& ctx, Job& job) {
  auto& seams = colorSeams(app);
  std::optional<ColorPack> pack = seams.trickOf ? seams.trickOf(app, job.ref) : std::nullopt;
  if (!pack || pack->meta.format.empty() || pack->meta.colors) return {};
  auto stats = measurePack(app, ctx, *pack);
  if (!stats) return base::fail(stats.error());
  if (*stats) {
    pack->meta.colors = **stats;
    if (auto w = setStemIdx(*app.db, pack->row.id, base::dumpJSON(base::Json(pack->meta))); !w)
      return base::fail(w.error());
    // Forgotten after the write: the other way round, a reader in between could load the old
    // header again.
    forgetStem(app, pack->row.id);
  }
  // When no tile counted, the header still has no statistics, so the word becomes NULL and a later
  // run measures the pack again.
  noteColors(app, job.ref, pack->meta.colors);
  return {};
}

std::vector<MaintItem> colorIssues(App& app) {
  std::vector<MaintItem> out;
  auto rows = app.db->query(
      "SELECT id, rel_path, colors FROM media WHERE colors IS NOT NULL AND colors <> '' AND colors_ok = 0 ORDER BY id");
  if (!rows) return out;
  while (rows->next()) {
    MaintItem m;
    m.mediaID = rows->int64(0);
    m.relPath = rows->str(1);
    m.detail = rows->str(2);
    out.push_back(std::move(m));
  }
  auto& seams = colorSeams(app);
  for (MaintItem& m : out) {
    if (!seams.trickOf) break;
    if (auto pack = seams.trickOf(app, m.mediaID)) {
      m.thumbs = pack->meta.count;
      m.thumbsV = pack->row.size;
    }
  }
  return out;
}

}  // namespace brindel::server
