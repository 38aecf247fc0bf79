// The episode list's sync of a 500-episode series where nothing changed (syncEpisodes in one
// transaction) against the same number of localized upserts alone in one transaction (aim:
// ≤ 1.3 ×). Best of 7 runs each. A small driver.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/acquire/episodelists.h"
#include "server/core/app.h"
#include "server/library/titles.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using Clock = std::chrono::steady_clock;

double best(int runs, const std::function<void()>& f) {
  double b = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    b = std::min(b, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return b;
}

}  // namespace

int main() {
  brindel::testing::TempApp t("targets-bench");
  server::App& app = *t.app;
  auto id = app.db->exec("INSERT INTO works(kind, tmdb_id, original_title, created_at, updated_at) "
                         "VALUES ('series', 1, 'Bench', 0, 0)");
  const int64_t series = id->lastInsertId;
  const int64_t cut = server::newCut(*app.db, series, "tmdb", true, "")->cut;
  std::vector<int64_t> seasons;
  std::vector<server::tmdbEp> eps;
  for (int s = 1; s <= 20; ++s) {
    seasons.push_back(s);
    for (int e = 1; e <= 25; ++e)
      eps.push_back({s, e, s * 1000 + e, 45, "Episode title " + std::to_string(s) + "." + std::to_string(e),
                     "2010-01-01"});
  }
  auto sync = [&] {
    (void)db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
      auto k = server::syncEpisodes(tx, series, cut, "en", seasons, eps);
      if (!k) return base::fail(k.error());
      return {};
    });
  };
  sync();  // the rows exist from here on
  std::vector<int64_t> rows;
  for (auto& r : db::rowsOf(*app.db, "SELECT id FROM works WHERE cut_id = ? AND kind = 'episode' ORDER BY id", cut))
    rows.push_back(r.int64(0));
  auto upserts = [&] {
    (void)db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
      for (size_t i = 0; i < rows.size(); ++i) {
        auto r = tx.exec(
            "INSERT INTO localized(work_id, lang, title) VALUES (?, ?, ?) ON CONFLICT(work_id, lang) DO UPDATE SET "
            "title = excluded.title WHERE title_by_hand = 0 AND title IS NOT excluded.title",
            rows[i], "en", eps[i].title);
        if (!r) return base::fail(r.error());
      }
      return {};
    });
  };
  const double s = best(7, sync), u = best(7, upserts);
  std::printf("syncEpisodes, 500 episodes unchanged: %.2f ms; 500 localized upserts: %.2f ms; ratio %.2f (aim <= 1.3)\n",
              s, u, s / u);
  return 0;
}
