// Episodes: the labels of a thousand episodes of one series in one call (a fixed number of
// reads, the series' label composed once), tokens of a title in Latin and Japanese script,
// and the title matcher naming a file's episode among a thousand.
#include <benchmark/benchmark.h>

#include <memory>

#include "db/db.h"
#include "db/read.h"
#include "meta/tmdb.h"
#include "server/core/app.h"
#include "server/library/titlelabels.h"
#include "server/ident/detail/titlematch.h"
#include "server/ident/tmdbimport.h"
#include "server/library/titles.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

// Measures composing episode labels, splitting a title into tokens and matching a file name to an
// episode. The label benchmark reads a series stored in a database, while the matcher is filled in
// memory with titles of the same form. Both use these sizes, 10 * 100 = 1000 episodes, and number
// each title as season * 1000 + episode.
constexpr int kSeasons = 10, kPerSeason = 100;

// Builds the tree top down, since each row needs its parent's id: series, its cut, the seasons,
// then the episodes. The value() calls throw if the series or a season cannot be made.
struct Series : benchkit::NewApp {
  std::vector<int64_t> episodes;
  Series() : NewApp("episodes-bench") {
    meta::Details d;
    int64_t series = server::upsertWork(*app, 0, "series", 1, "", "Tidewater", {"en", 2008, 45, ""}, d).value();
    const int64_t cut = server::tmdbCut(*app->db, series);
    // Each season's new id becomes the parent of its 100 episodes, which one recursive statement
    // inserts.
    for (int s = 1; s <= kSeasons; ++s) {
      int64_t season = app->db
                           ->exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                                  "VALUES ('season', ?, ?, ?, 0, 0)",
                                  series, cut, s)
                           .value()
                           .lastInsertId;
      (void)app->db->exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
          "INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) "
          "SELECT 'episode', ?, ?, ?, i, 0, 0 FROM n",
          kPerSeason, season, cut, s);
    }
    (void)app->db->exec(
        "INSERT INTO localized(work_id, lang, title) SELECT id, 'en', 'The ferry at dawn number ' || (season * 1000 + "
        "episode) FROM works WHERE kind = 'episode'");
    // Ordering by id gives the episodes season by season, as they were inserted.
    episodes = db::queryCol<int64_t>(*app->db, "SELECT id FROM works WHERE kind = 'episode' ORDER BY id");
  }
};

void BM_LabelsOfAThousandEpisodes(benchmark::State& state) {
  auto& s = benchkit::shared<Series>();
  for (auto _ : state) {
    auto labels = server::workTitles(*s.app, s.episodes, "");
    benchmark::DoNotOptimize(labels);
  }
  // Counts episodes rather than calls, so the reported rate is labels per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.episodes.size()));
}
BENCHMARK(BM_LabelsOfAThousandEpisodes)->Unit(benchmark::kMillisecond);

void BM_TitleTokens(benchmark::State& state) {
  // The literal is split before the 3 because a hex escape takes every hex digit that follows and
  // would swallow it.
  const std::string title = "Don't Look Back \xE2\x80\x94 \xE7\xAC\xAC" "3\xE8\xA9\xB1 \xE5\xA4\x8F\xE3\x81\xAE\xE6\x97\xA5";
  for (auto _ : state) benchmark::DoNotOptimize(server::titleTokens(title));
}
BENCHMARK(BM_TitleTokens);

void BM_MatchAmongAThousandTitles(benchmark::State& state) {
  // Filled once outside the timed loop, so only the matching is measured.
  server::TitleMatcher m;
  for (int s = 1; s <= kSeasons; ++s)
    for (int e = 1; e <= kPerSeason; ++e)
      m.titles[{s, e}] = {server::titleTokens("The ferry at dawn number " + std::to_string(s * 1000 + e))};
  for (auto _ : state) {
    // Number and title agree on one episode: season 7, episode 42 has the title number 7 * 1000 +
    // 42 = 7042. Change them together.
    auto got = m.episode("Tidewater/Season 07/Tidewater - 07x42 - The Ferry at Dawn Number 7042.mkv");
    if (!got) state.SkipWithError(got.error().message().c_str());
  }
}
BENCHMARK(BM_MatchAmongAThousandTitles)->Unit(benchmark::kMicrosecond);

}  // namespace
