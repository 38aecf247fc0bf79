// The title model's heaviest readers over a generated library of 20,000 titles, each against
// the same SQL run alone through the database layer's Query: placementsOf of a file that
// spans a 10-season series (240 placements), and artsOf of 200 titles with its picture
// cache cold (started afresh before each call) and warm. The counters give each side's
// time per call in microseconds and their ratio; the readers should add little.
#include <benchmark/benchmark.h>

#include <functional>

#include "db/db.h"
#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/library/titlerows.h"
#include "server/titles_library.h"
#include "support/benchkit.h"

using namespace brindel;

namespace titles_bench {

struct Library : benchkit::TempApp {
  libtest::GeneratedLibrary lib;
  std::vector<int64_t> page;  // 200 titles, films and series
  Library() : TempApp("titles-bench") {
    lib = libtest::makeLibrary(*app.db, 20000);
    page.assign(lib.titles.begin() + 17900, lib.titles.begin() + 18100);
  }
};

using benchkit::readAll;

// Runs the reader and the bare query alternately and reports both and their ratio.
template <class Reader, class Bare>
void compare(benchmark::State& state, Reader reader, Bare bare, const std::function<void()>& before = nullptr) {
  benchkit::report(state, benchkit::alternate(state, reader, bare, before), "reader_us", "sql_us", 1e6);
}

void BM_PlacementsOfTenSeasons(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  compare(
      state, [&] { return server::placementsOf(*l.app.db, l.lib.spanning).size(); },
      [&] {
        return readAll(*l.app.db,
                       "SELECT p.media_id, p.slot_id, p.copy, p.part, p.from_s, p.to_s "
                       "FROM placements p CROSS JOIN slots s CROSS JOIN works e "
                       "WHERE p.media_id = ? AND s.id = p.slot_id AND e.id = s.episode_id "
                       "ORDER BY COALESCE(p.from_s, 0), e.season, e.episode",
                       l.lib.spanning);
      });
}
BENCHMARK(BM_PlacementsOfTenSeasons);

const char* kPictures =
    "SELECT owner_id, id, kind, COALESCE(lang, ''), COALESCE(color, ''), position, pin_lang, "
    "COALESCE(NULLIF(src_w, 0), width), COALESCE(NULLIF(src_h, 0), height) FROM artwork "
    "WHERE owner = 'work' AND owner_id IN (SELECT value FROM json_each(?)) "
    "AND state IN ('ready', 'stale') ORDER BY owner_id, position, id";

void BM_ArtsOf200Cold(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  std::string ids = db::jsonString(l.page);
  compare(
      state, [&] { return server::artsOf(l.app, l.page).size(); },
      [&] { return readAll(*l.app.db, "SELECT n FROM artwork_rev") + readAll(*l.app.db, kPictures, ids); },
      [&] { l.app.arts = std::make_shared<server::ArtCache>(); });
}
BENCHMARK(BM_ArtsOf200Cold);

void BM_ArtsOf200Warm(benchmark::State& state) {
  auto& l = benchkit::shared<Library>();
  (void)server::artsOf(l.app, l.page);
  // Warm, the reader's one query is the revision's.
  compare(
      state, [&] { return server::artsOf(l.app, l.page).size(); },
      [&] { return readAll(*l.app.db, "SELECT n FROM artwork_rev"); });
}
BENCHMARK(BM_ArtsOf200Warm);

}  // namespace titles_bench
