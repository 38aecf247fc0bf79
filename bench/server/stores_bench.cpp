// The choice of a store for a pass's output (pickStore) over four real folders of one
// volume: the first two are full by their maximum size (their stems fill it), the third is
// disabled and the fourth takes the output. Each iteration is one choice, with the database
// read of the stores and their stems and the volume's figures read by statvfs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "db/db.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/library/sources.h"
#include "server/library/stores.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace stores_bench {

void BM_PickStore(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("brindel-stores-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    server::App app;
    auto d = db::open((dir / "brindel.db").string());
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    app.db = *d;
    server::installJobs(app);
    server::installSources(app);
    server::installStores(app);
    const int64_t kGiB = int64_t(1) << 30;
    for (int i = 0; i < 4; ++i) {
      fs::path p = dir / ("store" + std::to_string(i));
      fs::create_directories(p / "media");
      const bool capped = i < 2;
      auto id = app.db->exec("INSERT INTO stores(path, position, max_size, enabled, created_at) VALUES (?, ?, ?, ?, 0)",
                             p.string(), i, capped ? kGiB : 0, i != 2);
      if (capped && id)
        (void)app.db->exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) "
                           "VALUES (0, 'video', 0, ?, 'media/x/v.mp4', ?, 0)",
                           id->lastInsertId, kGiB);
    }
    int64_t picked = 0;
    for (auto _ : state) {
      auto s = server::pickStore(app, 1 << 20);
      if (!s) {
        state.SkipWithError(s.error().message().c_str());
        break;
      }
      picked = s->id;
      benchmark::DoNotOptimize(picked);
    }
    (void)app.db->close();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_PickStore)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace stores_bench
