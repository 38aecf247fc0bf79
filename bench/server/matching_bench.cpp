// The Matching page over a library of 10,000 placed episode files, 5,000 unmatched films
// (a third failed) and 5,000 unmatched episode files in 100 show folders: the default page
// (unmatched, 50 rows), the page of all files under a two-word text filter, the ids of every
// file, and the Shows view. The first pass reads every row that passes the filters once; only
// the page's rows are read in full.
#include <benchmark/benchmark.h>

#include "db/db.h"
#include "server/core/app.h"
#include "server/ident/matching.h"
#include "server/ident/metasettings.h"
#include "server/ident/shows.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "support/benchkit.h"

using namespace brindel;

namespace matching_bench {

// The fixture that the benchmarks below share, filled once in its constructor. Each insert selects
// from rows written by earlier ones, so the order of the statements matters: series, cuts,
// versions, seasons, episodes, slots, then files and placements. The fp prefixes p, u and e keep
// the placed files, loose films and loose episode files from colliding.
struct Library : benchkit::TempApp {
  Library() : TempApp("matching-bench") {
    server::installJobs(app);
    server::installTitleFiles(app);
    server::installMeta(app);
    // Throws with the statement's text when it fails, so that no figures are taken over a
    // half-built library.
    auto run = [&](const std::string& sql) -> int64_t {
      auto r = app.db->exec(sql);
      if (!r) throw std::runtime_error(sql + ": " + r.error().message());
      return r->lastInsertId;
    };
    // Yields a prefix whose table n holds i from 0 to n - 1: for 100 the recursion stops once i
    // reaches 99. The trailing space lets the INSERT be appended directly.
    auto upTo = [](int n) {
      return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + " - 1) ";
    };
    // 100 series of 100 episodes, every episode holding one file.
    run(upTo(100) + "INSERT INTO works(kind, original_title, created_at, updated_at) "
                    "SELECT 'series', 'Series ' || i, 0, 0 FROM n");
    run("INSERT INTO localized(work_id, lang, title) SELECT id, 'en', original_title FROM works WHERE kind = 'series'");
    run("INSERT INTO cuts(title_id, origin, main, created_at) SELECT id, 'tmdb', 1, 0 FROM works WHERE kind = 'series'");
    run("INSERT INTO versions(cut_id, main, created_at) SELECT id, 1, 0 FROM cuts");
    run("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
        "SELECT 'season', title_id, id, 1, 0, 0 FROM cuts");
    // The join of works and n has no condition tying them, so 100 seasons times 100 numbers give
    // 10,000 episodes, numbered 1 to 100 in each season. The season's cut_id is copied down
    // because the slots find their version through it.
    run(upTo(100) + "INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) "
                    "SELECT 'episode', s.id, s.cut_id, 1, i + 1, 0, 0 FROM works s, n WHERE s.kind = 'season'");
    // Each cut has a single version, so this join gives exactly one slot per episode.
    run("INSERT INTO slots(version_id, episode_id) SELECT v.id, e.id FROM works e JOIN versions v ON v.cut_id = e.cut_id "
        "WHERE e.kind = 'episode'");
    run("INSERT INTO source_files(fp, size, first_seen) SELECT 'p' || id, 1, 0 FROM slots");
    // The fp carries the slot's id, which the placements below use to join back. The division is
    // an integer one: slot 250 gets 'Series 2/ep 250.mkv'.
    run("INSERT INTO media(fp, source_id, rel_path, kind_guess, ident_state, created_at, updated_at) "
        "SELECT 'p' || s.id, 1, 'Series ' || (s.id / 100) || '/ep ' || s.id || '.mkv', 'episode', 'matched', 0, 0 "
        "FROM slots s");
    run("INSERT INTO placements(media_id, slot_id, copy, part) SELECT m.id, s.id, m.id, 1 FROM slots s "
        "JOIN media m ON m.fp = 'p' || s.id");
    // 5,000 films on no title, and 5,000 episode files of 100 shows on no title.
    run(upTo(5000) + "INSERT INTO source_files(fp, size, first_seen) SELECT 'u' || i, 1, 0 FROM n");
    // Multiples of 3 from 0 to 4998 fail, 1,667 films in all. The second CASE has no ELSE, so the
    // pending ones keep a NULL ident_error.
    run(upTo(5000) + "INSERT INTO media(fp, source_id, rel_path, kind_guess, ident_state, ident_error, created_at, "
                     "updated_at) SELECT 'u' || i, 1, 'Films/Night Harbour ' || i || '.mkv', 'movie', "
                     "CASE WHEN i % 3 = 0 THEN 'failed' ELSE 'pending' END, "
                     "CASE WHEN i % 3 = 0 THEN 'no_movie' END, 0, 0 FROM n");
    run(upTo(5000) + "INSERT INTO source_files(fp, size, first_seen) SELECT 'e' || i, 1, 0 FROM n");
    // Integer division puts 50 files in each show: i = 120 gives 'Show 2/Season 1/e120.mkv', and
    // the parsed JSON names the same 'Show 2'.
    run(upTo(5000) + "INSERT INTO media(fp, source_id, rel_path, kind_guess, parsed, ident_state, ident_error, "
                     "created_at, updated_at) SELECT 'e' || i, 1, 'Show ' || (i / 50) || '/Season 1/e' || i || '.mkv', "
                     "'episode', '{\"kind\":\"episode\",\"title\":\"\",\"show\":\"Show ' || (i / 50) || '\"}', "
                     "'failed', 'no_series', 0, 0 FROM n");
    (void)app.db->exec("ANALYZE");
  }
};

void BM_MatchingPage(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  const bool filtered = state.range(0) == 1;
  int64_t total = 0;
  for (auto _ : state) {
    // Both words of the filter occur in paths such as 'Films/Night Harbour 42.mkv'.
    auto list = filtered ? server::listMatching(l.app, "all", "night 42", 0, false, 0, 50)
                         : server::listMatching(l.app, "", "", 0, false, 0, 50);
    // An error ends the benchmark as skipped, since the time of a failed call would otherwise pass
    // for a result.
    if (!list) {
      state.SkipWithError(list.error().message().c_str());
      return;
    }
    total = list->total;
    benchmark::DoNotOptimize(list);
  }
  state.counters["listed"] = static_cast<double>(total);
}
// Argument 0 measures the default page and 1 the filtered one, reported as separate results.
BENCHMARK(BM_MatchingPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MatchingIds(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  size_t n = 0;
  for (auto _ : state) {
    auto pass = server::matchingFiles(l.app, "all", "", 0, false);
    if (!pass) {
      state.SkipWithError(pass.error().message().c_str());
      return;
    }
    n = pass->files.size();
    benchmark::DoNotOptimize(pass);
  }
  // The library holds 10,000 + 5,000 + 5,000 = 20,000 media rows, a figure to compare this counter
  // with.
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_MatchingIds)->Unit(benchmark::kMillisecond);

void BM_ShowGroups(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  size_t n = 0;
  for (auto _ : state) {
    auto groups = server::showGroups(l.app, "");
    if (!groups) {
      state.SkipWithError(groups.error().message().c_str());
      return;
    }
    n = groups->size();
    benchmark::DoNotOptimize(groups);
  }
  // Set after the timed loop, from the last iteration's result; the loose episode files name 100
  // distinct shows.
  state.counters["groups"] = static_cast<double>(n);
}
BENCHMARK(BM_ShowGroups)->Unit(benchmark::kMillisecond);

}  // namespace matching_bench
