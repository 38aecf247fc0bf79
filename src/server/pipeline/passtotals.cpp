/*
 * Keeps the stored pass counts of media in line with their profiles and queues the work a change
 * leaves. A run over the library is gated by a signature of profiles and overrides; it collects
 * the analysed media, finds the profile of each and settles it, then refreshes the obsolete flags.
 * A change to one media's override takes the shorter road of refreshMediaPasses, and both roads
 * meet in settlePasses. The library estimate stands apart and sums over stored media and unscanned
 * sources.
 */
#include "server/pipeline/passtotals.h"

#include <algorithm>

#include "base/jsonfields.h"
#include "db/cache.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/library/sources.h"
#include "server/pipeline/media.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/pipeline/detail/replan.h"

namespace brindel::server {

namespace {
constexpr base::Fields kEstimate{
    base::field("per_hour_1080p", &Estimate::perHourHD),
    base::field("per_hour_2160p", &Estimate::perHourUHD),
    base::field("library", &Estimate::library),
    base::field("media", &Estimate::media),
    base::field("source_bytes", &Estimate::sourceBytes),
    base::field("capacity", &Estimate::capacity)};
}  // namespace

void to_json(base::Json& j, const Estimate& e) { kEstimate.write(j, e); }

// Both queries are ordered, so equal content gives equal text. Media overrides are left out
// because refreshMediaPasses handles them one at a time; including them would make each one start
// a whole run.
std::string passTotalsSignature(App& app) {
  std::string names, overrides;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT name, MAX(version) FROM profiles GROUP BY name ORDER BY name")) {
    std::string name;
    int64_t version = 0;
    if (!r.scan(name, version)) continue;
    names += (names.empty() ? "" : ",") + name + "@" + std::to_string(version);
  }
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT scope, key, profile FROM ladder_overrides WHERE scope <> 'media' "
                                         "ORDER BY scope, key")) {
    std::string scope, key, profile;
    if (!r.scan(scope, key, profile)) continue;
    overrides += (overrides.empty() ? "" : ",") + scope + ":" + key + "=" + profile;
  }
  return names + "|" + overrides;
}

void refreshPassTotals(App& app) {
  db::onceFor(*app.db, "pass_totals_for", passTotalsSignature(app), [&app] {
    refreshPassTotalsNow(app);
    // A cancelled run returns false and stays due. Repeating it is cheap, as settlePasses leaves
    // at once when a total is already right.
    return !app.ctx.done();
  });
}

// With 2 of 2 passes done and a profile that now has 3, d = 2 and normalize "2" is queued at
// priority 300. With 3 of 3 done and a profile cut to 2, d = n = 2 and the closing jobs are
// queued. When d is 0 and n is not, only the totals change.
void settlePasses(App& app, int64_t media, int done, int total, const norm::Profile& p) {
  const int n = static_cast<int>(norm::passes(p).size());
  if (total == n) return;
  if (otherProfile(app, media, p)) return;  // kept until it is upgraded from Maintenance
  const int d = std::min(n, done);
  // The totals and the jobs belong in one transaction: once total equals n, a later run returns at
  // the first check and would not queue a job that was lost.
  db::bestEffort(inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    if (auto r = tx.exec("UPDATE media SET passes_total = ?, passes_done = ? WHERE id = ?", n, d, media); !r)
      return base::fail(r.error());
    if (d < n && d > 0) {
      if (auto r = enqueueIn(tx, "normalize", media, std::to_string(d), 100 * d + 100); !r) return base::fail(r.error());
    } else if (d == n) {
      if (auto r = enqueueIn(tx, "qa", media, "", 900); !r) return base::fail(r.error());
      if (auto r = enqueueIn(tx, "trash", media, "", 900); !r) return base::fail(r.error());
    }
    return {};
  }));
}

void refreshPassTotalsNow(App& app) {
  struct Row {
    int64_t id = 0;
    int done = 0, total = 0;
    bool direct = false, inbox = false;
    std::string profile;
  };
  // Collected in full first, so that settlePasses does not write while this query is still being
  // read.
  std::vector<Row> rows;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT m.id, m.passes_done, m.passes_total, m.delivery = 'direct', "
                                "COALESCE(s.mode = 'inbox', 0), " +
                                    followedSQL("m") +
                                    " FROM media m LEFT JOIN sources s ON s.id = m.source_id "
                                    "WHERE m.analysis IS NOT NULL ORDER BY m.id")) {
    Row x;
    int64_t direct = 0, inbox = 0;
    if (!r.scan(x.id, x.done, x.total, direct, inbox, x.profile)) continue;
    x.direct = direct != 0;
    x.inbox = inbox != 0;
    rows.push_back(std::move(x));
  }
  const norm::Profile direct = directProfile();
  std::map<std::pair<std::string, bool>, norm::Profile> cache;  // for this run
  for (const Row& x : rows) {
    // This skips markObsolete as well; refreshPassTotals then sees the ended context and does not
    // keep the signature.
    if (app.ctx.done()) return;
    const norm::Profile* p = &direct;
    if (!x.direct) {
      // The inbox flag is part of the key because forMedia shapes the profile by it.
      auto key = std::make_pair(x.profile, x.inbox);
      auto it = cache.find(key);
      if (it == cache.end()) {
        auto loaded = loadProfile(app, x.profile);
        if (!loaded) continue;  // tried again at its next media
        it = cache.emplace(key, norm::forMedia(*loaded, x.inbox)).first;
      }
      p = &it->second;
    }
    settlePasses(app, x.id, x.done, x.total, *p);
  }
  markObsolete(app);
}

void refreshMediaPasses(App& app, int64_t media) {
  std::string kind;
  int done = 0, total = 0;
  int64_t analysed = 0;
  if (!app.db->queryRow("SELECT kind_guess, passes_done, passes_total, analysis IS NOT NULL FROM media WHERE id = ?",
                        media)
           .scan(kind, done, total, analysed))
    return;
  auto p = resolveProfile(app, media, kind);
  if (!p) return;
  if (analysed) settlePasses(app, media, done, total, *p);
  const std::string label = profileLabel(*p);
  // The last condition limits the write to flags that really change. For a stem whose profile is
  // NULL it is NULL too, so that stem is left as it is.
  db::bestEffort(app.db->exec("UPDATE stems SET obsolete = (profile <> ?) WHERE media_id = ? AND origin = 'source' "
                              "AND kind <> 'original' AND obsolete <> (profile <> ?)",
                              label, media, label));
}

base::Result<Estimate> estimateLibrary(App& app, const norm::Profile& p) {
  Estimate e;
  e.perHourHD = norm::estimateBytes(p, 1920, 1080, 2, false, 0, 3600);
  e.perHourUHD = norm::estimateBytes(p, 3840, 2160, 6, false, 0, 3600);
  const std::vector<norm::Pass> passes = norm::passes(p);
  auto estimate = [&passes](int64_t w, int64_t h, bool kept, int64_t bytes, double seconds) {
    return norm::estimatePasses(passes, w, h, 1, 2, kept, bytes, seconds);
  };

  // Every media with its source file: its display size is the one its analysis found (0×0
  // before the probe); a media without a duration counts as two hours of 1080p.
  auto rows = app.db->query(
      "SELECT m.duration, COALESCE(json_extract(m.analysis, '$.disp_w'), 0), "
      "COALESCE(json_extract(m.analysis, '$.disp_h'), 0), COALESCE(f.size, 0), COALESCE(s.mode = 'inbox', 0) "
      "FROM media m JOIN source_files f ON f.fp = m.fp LEFT JOIN sources s ON s.id = m.source_id");
  if (!rows) return base::fail(rows.error());
  while (rows->next()) {
    double seconds = 0;
    int64_t w = 0, h = 0, size = 0, inbox = 0;
    if (auto r = rows->scan(seconds, w, h, size, inbox); !r) return base::fail(r.error());
    if (seconds == 0) seconds = 7200, w = 1920, h = 1080;
    e.library += estimate(w, h, norm::keepsOriginal(p, inbox != 0), size, seconds);
    e.sourceBytes += size;
    e.media += 1;
  }
  // A read error can end the loop just as the last row does; without this check a partial sum
  // would pass for the whole library.
  if (auto err = rows->err()) return base::fail(*err);
  rows->close();

  // Sources not scanned yet, by a count of their video files.
  if (auto sources = listSources(app)) {
    for (const Source& s : *sources) {
      // A source with scanned files is left to the query above, so that its files are not counted
      // twice.
      if (!s.online || s.files != 0) continue;
      auto counted = prescan(app, s.path);
      if (!counted) continue;
      const int64_t files = counted->files;
      // Unscanned files are taken as equals: 10 files of 40 GB together count as ten two-hour
      // 1080p media of 4 GB. With no files, max() avoids a division by zero and the product below
      // is 0.
      const int64_t each = counted->bytes / std::max<int64_t>(files, 1);
      e.library += files * estimate(1920, 1080, norm::keepsOriginal(p, s.mode == "inbox"), each, 7200);
      e.sourceBytes += counted->bytes;
      e.media += files;
    }
  }

  if (auto& room = profileSeams(app).storesRoom) e.capacity = room(app);
  return e;
}

}  // namespace brindel::server
