// The dashboard's counts and answer, and the activity badges.
#include "server/admin/detail/dashboard.h"

#include "server/admin/detail/media_detail.h"
#include "server/admin/routes.h"

#include <chrono>

#include "base/jsonfields.h"
#include "db/cache.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/mux.h"
#include "server/admin/detail/admin.h"
#include "server/admin/onboarding.h"
#include "server/core/app.h"
#include "server/core/encodercaps.h"
#include "server/core/memo.h"
#include "server/jobs/activity.h"
#include "server/jobs/workers.h"
#include "server/library/stores.h"
#include "server/playback/incidents.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// Shared by the three counts kept through keptFor, so each may trail the database by up to ten
// seconds.
constexpr auto kKept = std::chrono::seconds(10);

// One pass over media. Each row's facts are read once (the table is materialized), then the
// sums test them: placed (a placement names it), normFailed (its computed encode state is
// "failed": no pass done and an encode error), awaiting (a probe or identify job of it is
// queued or running).
constexpr const char* kCountSQL = R"(
WITH f AS MATERIALIZED (
  SELECT m.passes_done AS pd, m.passes_total AS pt, m.norm_error IS NOT NULL AS ne,
    m.ident_state = 'failed' AS idf, m.ident_error IS NULL AS noerr,
    m.source_damage IS NOT NULL AS dmg, m.series_hint IS NOT NULL AS sh,
    EXISTS (SELECT 1 FROM placements p WHERE p.media_id = m.id) AS pl,
    EXISTS (SELECT 1 FROM jobs j WHERE j.kind IN ('probe', 'identify') AND j.ref = m.id
            AND j.state IN ('queued', 'running')) AS aw
  FROM media m),
g AS (SELECT *, (pd <= 0 AND ne) AS nf FROM f)
SELECT COUNT(*),
  COALESCE(SUM(NOT pl AND NOT nf AND noerr AND aw), 0),
  COALESCE(SUM(pl AND pd = 0 AND NOT dmg AND NOT nf), 0),
  COALESCE(SUM(pl AND pd >= 1 AND pd < pt), 0),
  COALESCE(SUM(pl AND pt > 0 AND pd >= pt), 0),
  COALESCE(SUM(ne OR idf), 0),
  COALESCE(SUM(pl AND pd = 0 AND dmg), 0),
  COALESCE(SUM(pl AND pd = 0 AND NOT dmg AND nf), 0),
  COALESCE(SUM(NOT pl AND NOT nf AND NOT (noerr AND aw) AND NOT sh), 0),
  COALESCE(SUM(NOT pl AND NOT nf AND NOT (noerr AND aw) AND sh), 0)
FROM g)";

// The count stays 0 when the loop sees no row, which is also how a failed read ends.
int64_t oneCount(App& app, db::At sql) {
  int64_t n = 0;
  for (db::Rows& r : db::rowsOf(*app.db, sql)) n = r.isNull(0) ? 0 : r.int64(0);
  return n;
}

constexpr base::Fields kCatalogCounts{
    base::field("total", &CatalogCounts::total),
    base::field("visible", &CatalogCounts::visible),
    base::field("pending_ident", &CatalogCounts::pendingIdent),
    base::field("pending_pass1", &CatalogCounts::pendingPass1),
    base::field("partial", &CatalogCounts::partial),
    base::field("done", &CatalogCounts::done),
    base::field("failed", &CatalogCounts::failed),
    base::field("damaged", &CatalogCounts::damaged),
    base::field("encode_failed", &CatalogCounts::encodeFailed),
    base::field("ident_failed", &CatalogCounts::identFailed),
    base::field("no_episode", &CatalogCounts::noEpisode)};
}  // namespace

void to_json(base::Json& j, const CatalogCounts& c) { kCatalogCounts.write(j, c); }

namespace {
constexpr base::Fields kQueueCount{
    base::field("kind", &QueueCount::kind),
    base::omitEmpty("pass", &QueueCount::pass),
    base::field("queued", &QueueCount::queued),
    base::field("running", &QueueCount::running),
    base::field("failed", &QueueCount::failed)};
}  // namespace

void to_json(base::Json& j, const QueueCount& q) { kQueueCount.write(j, q); }

// Columns are read by position, so a sum added to kCountSQL needs its line here at the same place.
// The sums are no partition of the total: a placed file with one of two passes done and an encode
// error counts in both partial and failed. With no pass done and a sound source it counts in
// failed and encodeFailed, but not in pendingPass1.
CatalogCounts countCatalog(App& app) {
  CatalogCounts c;
  for (db::Rows& r : db::rowsOf(*app.db, kCountSQL)) {
    c.total = r.int64(0);
    c.pendingIdent = r.int64(1);
    c.pendingPass1 = r.int64(2);
    c.partial = r.int64(3);
    c.done = r.int64(4);
    c.failed = r.int64(5);
    c.damaged = r.int64(6);
    c.encodeFailed = r.int64(7);
    c.identFailed = r.int64(8);
    c.noEpisode = r.int64(9);
  }
  // This is a statement of its own, so a write that ends between the two reads can show in visible
  // and not in the sums.
  c.visible = oneCount(app, "SELECT COUNT(DISTINCT media_id) FROM playable");
  return c;
}

// The kept value is shared between callers; the dereference hands each one a copy it may change.
CatalogCounts catalogCounts(App& app) {
  return *keptFor<CatalogCounts>(app, "catalog counts", kKept, [&app] { return countCatalog(app); });
}

std::vector<QueueCount> queueCounts(App& app) {
  // Kept in the App while no write has ended since they were read (the writer's generation,
  // which every change of a job moves): the Status page asks every two seconds, and the
  // grouping of every job was most of its answer. An App without the administration's state
  // reads them each time.
  auto* kept = app.setup && setupOf(app).admin ? &adminOf(app).queues : nullptr;
  const uint64_t gen = app.db->writeGeneration();  // before the read: a write during it is not missed
  if (kept)
    if (auto k = kept->find(*app.db, gen, 0)) return **k;
  std::vector<QueueCount> out;
  // The arg of a "normalize" job counts passes from 0, so "0" is listed as pass 1 and "1" as pass
  // 2, while other kinds fall together under 0. A comparison is 1 or 0 in SQLite, so each SUM
  // counts the jobs in that state. A kind whose jobs are all done has no entry.
  auto rows = app.db->query(
      "SELECT kind, CASE WHEN kind = 'normalize' THEN CAST(arg AS INTEGER) + 1 ELSE 0 END AS p, "
      "SUM(state = 'queued'), SUM(state = 'running'), SUM(state = 'failed') FROM jobs "
      "WHERE state IN ('queued', 'running', 'failed') GROUP BY kind, p ORDER BY kind, p");
  if (!rows) {
    db::bestEffort(rows.error());
    return out;
  }
  while (rows->next()) out.push_back({rows->str(0), rows->int64(1), rows->int64(2), rows->int64(3), rows->int64(4)});
  // The loop ends the same way after the last row and on a failure, so only err tells a whole list
  // from a broken one. This caller still gets the rows read so far.
  if (auto e = rows->err()) {
    db::bestEffort(*e);
    return out;  // a failed read is not kept
  }
  // Stored under the generation taken before the query, not the present one: after a write that
  // ended meanwhile, the next call finds no match and reads again. The key is the constant 0, as
  // there is just one list to keep.
  if (kept) kept->keep(*app.db, gen, 0, std::make_shared<const std::vector<QueueCount>>(out));
  return out;
}

// For a period of 24 hours, 172800 seconds of finished content are 48 hours, which gives 2. A job
// counts with its whole duration when it finished inside the period, even if it began earlier. A
// period of zero or less gives 0 and so avoids the division.
double throughput(App& app, base::Duration period) {
  const double hours = std::chrono::duration<double>(period).count() / 3600;
  if (hours <= 0) return 0;
  const int64_t since = base::unixSeconds(app.clock->now()) - std::chrono::duration_cast<std::chrono::seconds>(period).count();
  double seconds = 0;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT COALESCE(SUM(duration), 0) FROM jobs WHERE kind = 'normalize' AND state = 'done' "
                                "AND finished_at >= ?",
                                since))
    seconds = r.real(0);
  return seconds / 3600 / hours;
}

// If one of an owner's two posters fails and the other is ready, the failure is not counted; if
// both fail, both are. A failed job whose picture row is gone still counts, because the inner
// EXISTS finds nothing to excuse it.
int64_t failedJobs(App& app) {
  return *keptFor<int64_t>(app, "jobs failed", kKept, [&app] {
    return oneCount(app,
                    "SELECT COUNT(*) FROM jobs j WHERE j.state = 'failed' AND NOT (j.kind = 'images' AND EXISTS ("
                    "SELECT 1 FROM artwork a WHERE a.id = j.ref AND a.pin_lang IS NULL AND EXISTS ("
                    "SELECT 1 FROM artwork b WHERE b.owner = a.owner AND b.owner_id = a.owner_id AND b.kind = a.kind "
                    "AND b.id <> a.id AND b.state IN ('ready', 'stale'))))");
  });
}

// Unlike the catalogue's damaged sum, this asks neither for a placement nor for a missing first
// pass, only for a source path with the same fp, so the two numbers may differ.
int64_t damagedCount(App& app) {
  return *keptFor<int64_t>(app, "dashboard damaged", kKept, [&app] {
    return oneCount(app,
                    "SELECT COUNT(*) FROM media m WHERE m.source_damage IS NOT NULL AND "
                    "EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp)");
  });
}

base::Json dashboardOf(App& app) {
  base::Json out = base::Json::object();
  out["catalog"] = catalogCounts(app);
  base::Json queues = base::Json::array();
  for (auto& q : queueCounts(app)) queues.push_back(q);
  out["queues"] = std::move(queues);
  out["throughput"] = base::Json{{"hour", throughput(app, std::chrono::hours(1))},
                                 {"day", throughput(app, std::chrono::hours(24))}};
  (void)caps(app);  // the machine's encoders, detected on first use
  base::Json workers = base::Json::array();
  for (auto& v : workerViews(app)) workers.push_back(v);
  out["workers"] = std::move(workers);
  base::Json stores = base::Json::array();
  // If the stores cannot be listed, the answer carries an empty array and the rest of the
  // dashboard is still served.
  if (auto all = listStores(app))
    for (auto& s : *all) stores.push_back(s);
  out["stores"] = std::move(stores);
  out["damaged"] = damagedCount(app);
  out["now"] = base::unixSeconds(app.clock->now());
  base::Json feed = activityFeed(app);
  // The feed's members go to the top level beside the others. They are merged last, so a feed key
  // named like one set above, such as "now", would replace it.
  if (feed.is_object())
    for (auto& [k, v] : feed.items()) out[k] = v;
  return out;
}

void apiDashboard(App& app, http::Mux& mux) {
  // The handlers copy this pointer and run long after this function has returned, so the App must
  // outlive the mux.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/activity/counts", [a](http::Request&) -> base::Result<base::Json> {
    return base::Json{{"jobs:failed", failedJobs(*a)}, {"incidents:week", incidentsWeek(*a)}};
  });
  adminRoute(mux, "GET /api/admin/dashboard", [a](http::Request&) -> base::Result<base::Json> { return dashboardOf(*a); });
  apiMediaDetail(app, mux);
}

}  // namespace brindel::server
