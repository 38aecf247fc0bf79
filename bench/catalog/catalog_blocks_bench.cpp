// The catalog's building blocks over the generated library of 20,000 titles (16,000 films,
// 4,000 series of 3 seasons × 10 episodes): a small driver that prints three ratios.
//
// - loadCards of 120 ids (a browse page of films and series) for a viewer: its median time,
//   and that time over the same reads issued raw through the database wrapper (the aim is at
//   most 1.5, and at most 2 ms);
// - recordWatch against a bare unordered_map insert under a mutex (speed: bare time over
//   recordWatch's; the aim is at least 0.5);
// - flushProgress of 10,000 positions against a raw UPSERT loop in one transaction (speed:
//   raw time over the flush's; the aim is at least 0.8).
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/accounts/ages.h"
#include "server/accounts/users.h"
#include "server/catalog/cards.h"
#include "server/catalog/progress.h"
#include "server/core/app.h"
#include "server/library/titlerows.h"
#include "support/benchkit.h"
#include "support/catalog_seed.h"

using namespace brindel;
using Clock = std::chrono::steady_clock;

namespace {

// The reads of loadCards for a film-and-series page, raw: the titles, the viewer's cuts, the
// season counts, the localized texts, the pictures and their keys.
size_t rawReads(server::App& app, const std::vector<int64_t>& ids, const std::vector<int64_t>& series) {
  size_t n = 0;
  const std::string list = db::jsonString(ids), seriesList = db::jsonString(series);
  auto drain = [&](db::Result<db::Rows> rows) { n += benchkit::drain(std::move(rows)); };
  drain(app.db->query("SELECT w.id, w.kind, COALESCE(w.year, 0), w.original_title, w.rating, w.eff_age, "
                      "COALESCE(w.audience, '') = 'kids', COALESCE(w.splash, '') = 'frames' AND w.splash_lead = 0 "
                      "FROM works w WHERE w.id IN (SELECT value FROM json_each(?))",
                      list));
  std::vector<int64_t> cuts;
  if (auto rows = app.db->query("SELECT c.title_id, c.id FROM cuts c LEFT JOIN user_titles ut ON ut.user_id = ? AND "
                                "ut.title_id = c.title_id WHERE c.title_id IN (SELECT value FROM json_each(?)) ORDER "
                                "BY c.title_id, EXISTS (SELECT 1 FROM works e WHERE e.cut_id = c.id AND e.kind = "
                                "'episode' AND e.playable = 1) DESC, (ut.cut_id IS c.id) DESC, c.main DESC, "
                                "c.position, c.id",
                                1, seriesList))
    while (rows->next()) cuts.push_back(rows->int64(1));
  drain(app.db->query("SELECT cut_id, COUNT(*) FROM works WHERE cut_id IN (SELECT value FROM json_each(?)) AND kind = "
                      "'season' AND playable = 1 AND season > 0 GROUP BY cut_id",
                      db::jsonString(cuts)));
  drain(app.db->query("SELECT title_id, layout FROM user_titles WHERE user_id = ? AND title_id IN (SELECT value FROM "
                      "json_each(?))",
                      1, seriesList));
  drain(app.db->query("SELECT work_id, lang, title, '' FROM localized WHERE work_id IN (SELECT value FROM json_each(?)) "
                      "ORDER BY work_id, lang",
                      list));
  std::vector<int64_t> pictures;
  if (auto rows = app.db->query("SELECT owner_id, id, kind, COALESCE(lang, ''), COALESCE(color, ''), position, "
                                "pin_lang, COALESCE(src_w, width), COALESCE(src_h, height) FROM artwork WHERE owner = "
                                "'work' AND owner_id IN (SELECT value FROM json_each(?)) AND state IN ('ready', "
                                "'stale') ORDER BY owner_id, position",
                                list))
    while (rows->next()) pictures.push_back(rows->int64(1));
  drain(app.db->query("SELECT id, COALESCE(hash, ''), COALESCE(made_at, created_at) FROM artwork WHERE id IN (SELECT "
                      "value FROM json_each(?)) AND state IN ('ready', 'stale')",
                      db::jsonString(pictures)));
  return n;
}

}  // namespace

int main() {
  base::FakeClock clock;  // the reports' clock; made before the App, which reads it until it is closed
  benchkit::NewApp made("catalog-bench");
  server::App& app = *made.app;
  app.detectCaps = nullptr;
  std::printf("generating the library…\n");
  cattest::CatalogLibrary lib = cattest::makeCatalogLibrary(*app.db);
  server::refreshAges(app);
  (void)app.db->exec("INSERT INTO users(id, username, role, created_at) VALUES (1, 'viewer', 'user', 0)");
  server::User viewer = *server::getUser(app, 1);

  // A browse page: 90 films and 30 series spread over the library.
  std::vector<int64_t> page, series;
  for (int i = 0; i < 90; ++i) page.push_back(lib.firstFilm + i * 160);
  for (int i = 0; i < 30; ++i) series.push_back(lib.firstSeries + i * 130);
  std::erase_if(series, [&](int64_t id) { return id > lib.lastSeries; });
  page.insert(page.end(), series.begin(), series.end());
  for (int i = 0; i < 5; ++i) (void)server::loadCards(app, page, &viewer);  // warm the picture and layout caches
  const double cards = benchkit::medianTime(200, [&] { (void)server::loadCards(app, page, &viewer); });
  const double raw = benchkit::medianTime(200, [&] { (void)rawReads(app, page, series); });
  std::printf("loadCards of %zu ids: %.3f ms p50; the raw reads %.3f ms; ratio %.2f (aim ≤ 1.5, ≤ 2 ms)\n", page.size(),
              cards * 1e3, raw * 1e3, cards / raw);

  // Reports of 64 viewers on 20 episodes each, 1 ms apart, one large flush left for later.
  app.clock = &clock;
  server::setFlushBound(app, 1u << 30);
  constexpr int kReports = 400000;
  std::vector<double> tr, tb;
  {
    std::mutex mu;
    std::unordered_map<uint64_t, server::ProgressVal> bare;
    for (int round = 0; round < 5; ++round) {
      auto start = Clock::now();
      for (int i = 0; i < kReports; ++i) {
        clock.advance(std::chrono::milliseconds(1));
        server::recordWatch(app, 1000 + i % 64, lib.firstFilm + (i / 64) % 20, 7, "", i / 64.0, 5400);
      }
      tr.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kReports);
      start = Clock::now();
      for (int i = 0; i < kReports; ++i) {
        clock.advance(std::chrono::milliseconds(1));
        const server::ProgressVal v{i / 64.0, 5400, clock.now(), 7};
        std::lock_guard lk(mu);
        bare.insert_or_assign(static_cast<uint64_t>(1000 + i % 64) << 32 | static_cast<uint64_t>((i / 64) % 20), v);
      }
      tb.push_back(std::chrono::duration<double>(Clock::now() - start).count() / kReports);
    }
  }
  const double rw = benchkit::median(tr), bm = benchkit::median(tb);
  std::printf("recordWatch %.0f ns; bare map insert under a mutex %.0f ns; speed %.2f (aim ≥ 0.5)\n", rw * 1e9,
              bm * 1e9, bm / rw);

  // The flush of 10,000 positions of one viewer against the same UPSERTs in one transaction.
  std::vector<int64_t> episodes = db::queryCol<int64_t>(
      *app.db, "SELECT id FROM works WHERE kind = 'episode' ORDER BY id LIMIT 10000");
  std::vector<double> tf, tu;
  for (int64_t u = 1000; u < 1064; ++u) server::forgetProgressOf(app, u);
  for (int round = 0; round < 5; ++round) {
    for (size_t i = 0; i < episodes.size(); ++i)
      server::recordWatch(app, 1, episodes[i], 0, "", 100 + round, 5400);
    auto start = Clock::now();
    server::flushProgress(app);
    tf.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    (void)db::inTx(*app.db, [&](db::Tx& tx) -> db::Result<void> {
      for (int64_t e : episodes)
        if (auto r = tx.exec("INSERT INTO progress(user_id, episode_id, media_id, position, duration, updated_at) "
                             "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(user_id, episode_id) DO UPDATE SET media_id = "
                             "excluded.media_id, position = excluded.position, duration = excluded.duration, "
                             "updated_at = excluded.updated_at",
                             1, e, std::optional<int64_t>(), 200.0 + round, 5400.0, base::unixSeconds(clock.now()));
            !r)
          return std::unexpected(r.error());
      return {};
    });
    tu.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double fl = benchkit::median(tf), up = benchkit::median(tu);
  std::printf("flushProgress of %zu positions %.1f ms; raw UPSERT loop %.1f ms; speed %.2f (aim ≥ 0.8)\n",
              episodes.size(), fl * 1e3, up * 1e3, up / fl);
  return 0;
}
