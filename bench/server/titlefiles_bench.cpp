// The Files view of a series whose every episode holds one file, for 24, 240 and 2,400
// episodes (seasons of 24), the picture cache warm after the first view: its cost grows with the
// rows it reads, never with extra queries.
#include <benchmark/benchmark.h>

#include <map>

#include "db/db.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/library/titlefiles.h"
#include "support/benchkit.h"

using namespace brindel;

namespace titlefiles_bench {

// Builds one temporary app holding three generated series and times the file listing of each. The
// constructor installs the jobs, title files and meta parts on the app, then lets make fill the
// tables from the work down to the placements; each insert reads ids that an earlier one wrote, so
// their order matters. The map keeps each series' id under its episode count, and the benchmark
// finds its series there by its argument. An argument without an entry in the map makes at()
// throw.
struct Library : benchkit::TempApp {
  std::map<int, int64_t> series;  // episodes → series
  Library() : TempApp("titlefiles-bench") {
    server::installJobs(app);
    server::installTitleFiles(app);
    server::installMeta(app);
    for (int n : {24, 240, 2400}) series[n] = make(n);
  }
  int64_t make(int episodes) {
    // Throws with the SQL and its error, so a failed insert stops the setup instead of leaving a
    // smaller library to be timed. The returned id is used below just for the one-row inserts.
    auto run = [&](const std::string& sql) -> int64_t {
      auto r = app.db->exec(sql);
      if (!r) throw std::runtime_error(sql + ": " + r.error().message());
      return r->lastInsertId;
    };
    const std::string n = std::to_string(episodes);
    // Yields 0 to n - 1, so 24 episodes give i from 0 to 23.
    const std::string count = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + " - 1) ";
    int64_t s = run("INSERT INTO works(kind, original_title, created_at, updated_at) VALUES ('series', 'S" + n + "', 0, 0)");
    const std::string sid = std::to_string(s);
    int64_t cut = run("INSERT INTO cuts(title_id, origin, main, created_at) VALUES (" + sid + ", 'tmdb', 1, 0)");
    const std::string cid = std::to_string(cut);
    int64_t version = run("INSERT INTO versions(cut_id, main, created_at) VALUES (" + cid + ", 1, 0)");
    const std::string vid = std::to_string(version);
    // Adding 23 before the division rounds up: 24 episodes make 47 / 24 = 1 season, 240 make 10
    // and 2,400 make 100.
    run(count + "INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) SELECT 'season', " + sid +
        ", " + cid + ", i + 1, 0, 0 FROM n WHERE i < (" + n + " + 23) / 24");
    // Row i = 25 becomes season 2, episode 2. The season rows must exist by now, or the subquery
    // would find no parent.
    run(count + "INSERT INTO works(kind, parent_id, cut_id, season, episode, runtime, created_at, updated_at) "
                "SELECT 'episode', (SELECT id FROM works WHERE cut_id = " + cid +
        " AND kind = 'season' AND season = i / 24 + 1), " + cid + ", i / 24 + 1, i % 24 + 1, 45, 0, 0 FROM n");
    run("INSERT INTO localized(work_id, lang, title) SELECT id, 'en', 'Episode title ' || id FROM works WHERE cut_id = " +
        cid + " AND kind = 'episode'");
    run("INSERT INTO slots(version_id, episode_id) SELECT " + vid + ", id FROM works WHERE cut_id = " + cid +
        " AND kind = 'episode'");
    // The fingerprint joins the series id and the slot id, which keeps the three series apart. The
    // media insert and the placements join build the same text again, so the three must change
    // together.
    run("INSERT INTO source_files(fp, size, first_seen) SELECT 'f" + sid + "-' || id, 1000, 0 FROM slots WHERE version_id = " +
        vid);
    run("INSERT INTO media(fp, rel_path, duration, height, passes_done, ident_state, parsed, created_at, updated_at) "
        "SELECT 'f" + sid + "-' || id, 'S" + n + "/ep ' || id || '.mkv', 2700, 1080, 1, 'matched', "
        "'{\"kind\":\"episode\",\"season\":1,\"episode\":2}', 0, 0 FROM slots WHERE version_id = " + vid);
    run("INSERT INTO placements(media_id, slot_id, copy, part) SELECT m.id, s.id, m.id, 1 FROM slots s "
        "JOIN media m ON m.fp = 'f" + sid + "-' || s.id WHERE s.version_id = " + vid);
    // Runs last because the copy is the media id that the placement has just recorded for this
    // slot.
    run("UPDATE slots SET copy = (SELECT media_id FROM placements WHERE slot_id = slots.id) WHERE version_id = " + vid);
    return s;
  }
};

void BM_TitleFiles(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  const int64_t series = l.series.at(static_cast<int>(state.range(0)));
  size_t files = 0;
  for (auto _ : state) {
    auto v = server::titleFiles(l.app, series, {});
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    files = v->files.size();
    benchmark::DoNotOptimize(v);
  }
  state.counters["files"] = static_cast<double>(files);
  // The count of one call is multiplied by the iterations and divided by the time: 2,400 files at
  // 10 ms a call show as 240,000 files/s.
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TitleFiles)->Arg(24)->Arg(240)->Arg(2400)->Unit(benchmark::kMillisecond);

}  // namespace titlefiles_bench
