// The title model's heaviest readers over a generated library of 20,000 titles, each against
// the same SQL run alone through the database layer's Query: placementsOf of a file that
// spans a 10-season series (240 placements), and artsOf of 200 titles with its picture
// cache cold (started afresh before each call) and warm. The counters give each side's
// time per call in microseconds and their ratio; the readers should add little.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "db/db.h"
#include "base/json.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/library/titlerows.h"
#include "server/titles_library.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace titles_bench {

struct Library {
  fs::path dir;
  server::App app;
  libtest::GeneratedLibrary lib;
  std::vector<int64_t> page;  // 200 titles, films and series
  Library() {
    dir = fs::temp_directory_path() / ("brindel-titles-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto d = db::Open((dir / "brindel.db").string());
    if (!d) throw std::runtime_error(d.error().message());
    app.DB = *d;
    lib = libtest::makeLibrary(*app.DB, 20000);
    page.assign(lib.titles.begin() + 17900, lib.titles.begin() + 18100);
  }
  ~Library() {
    (void)app.DB->Close();
    fs::remove_all(dir);
  }
};

Library& library() {
  static Library l;
  return l;
}

using Clock = std::chrono::steady_clock;

// Runs the reader and the bare query alternately and reports both and their ratio.
template <class Reader, class Bare>
void compare(benchmark::State& state, Reader reader, Bare bare, const std::function<void()>& before = nullptr) {
  Clock::duration readerTime{}, bareTime{};
  for (auto _ : state) {
    if (before) before();
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(reader());
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(bare());
    auto t2 = Clock::now();
    readerTime += t1 - t0;
    bareTime += t2 - t1;
  }
  double n = static_cast<double>(state.iterations());
  double r = std::chrono::duration<double, std::micro>(readerTime).count() / n;
  double b = std::chrono::duration<double, std::micro>(bareTime).count() / n;
  state.counters["reader_us"] = r;
  state.counters["sql_us"] = b;
  state.counters["ratio"] = b > 0 ? r / b : 0;
}

// The query alone: every row stepped through, nothing converted.
template <class... A>
size_t readAll(db::DB& d, std::string_view sql, const A&... args) {
  auto rows = d.Query(sql, args...);
  if (!rows) return 0;
  size_t n = 0;
  while (rows->next()) ++n;
  return n;
}

void BM_PlacementsOfTenSeasons(benchmark::State& state) {
  auto& l = library();
  compare(
      state, [&] { return server::placementsOf(*l.app.DB, l.lib.spanning).size(); },
      [&] {
        return readAll(*l.app.DB,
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
  auto& l = library();
  std::string ids = db::jsonString(l.page);
  compare(
      state, [&] { return server::artsOf(l.app, l.page).size(); },
      [&] { return readAll(*l.app.DB, "SELECT n FROM artwork_rev") + readAll(*l.app.DB, kPictures, ids); },
      [&] { l.app.arts = std::make_shared<server::artCache>(); });
}
BENCHMARK(BM_ArtsOf200Cold);

void BM_ArtsOf200Warm(benchmark::State& state) {
  auto& l = library();
  (void)server::artsOf(l.app, l.page);
  // Warm, the reader's one query is the revision's.
  compare(
      state, [&] { return server::artsOf(l.app, l.page).size(); },
      [&] { return readAll(*l.app.DB, "SELECT n FROM artwork_rev"); });
}
BENCHMARK(BM_ArtsOf200Warm);

}  // namespace titles_bench
