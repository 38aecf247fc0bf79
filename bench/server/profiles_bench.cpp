// The library estimate of the profile editor over 10,000 analysed media (one read of the media
// and a size estimate per row), and a profile save that rewrites the current version in place.
#include <benchmark/benchmark.h>

#include "db/db.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/pipeline/passtotals.h"
#include "server/pipeline/encodeprofiles.h"
#include "support/benchkit.h"

using namespace brindel;

namespace profiles_bench {

struct Server : benchkit::NewApp {
  Server() : NewApp("profiles-bench") {
    // 10,000 media of a few display sizes, each with its source file.
    (void)server::inTx(*app, [](db::Tx& tx) -> base::Result<void> {
      for (int i = 0; i < 10000; ++i) {
        std::string fp = "fp" + std::to_string(i);
        if (auto r = tx.exec("INSERT INTO source_files (fp, size, first_seen) VALUES (?, ?, 0)", fp, 1000000 + i); !r)
          return base::fail(r.error());
        const char* sizes[] = {R"({"disp_w":1920,"disp_h":1080})", R"({"disp_w":3840,"disp_h":1600})",
                               R"({"disp_w":720,"disp_h":576})"};
        if (auto r = tx.exec("INSERT INTO media (fp, kind_guess, duration, analysis, created_at, updated_at) "
                             "VALUES (?, 'movie', ?, ?, 0, 0)",
                             fp, 1200.0 + i % 7200, sizes[i % 3]);
            !r)
          return base::fail(r.error());
      }
      return {};
    });
  }
};

void BM_EstimateLibrary10000(benchmark::State& state) {
  auto& s = benchkit::shared<Server>();
  auto p = server::loadProfile(*s.app, "default");
  int64_t bytes = 0;
  for (auto _ : state) {
    auto e = server::estimateLibrary(*s.app, *p);
    if (!e || e->media != 10000) state.SkipWithError("the estimate did not count every media");
    bytes = e ? e->library : 0;
  }
  state.counters["library_TB"] = double(bytes) / 1e12;
}
BENCHMARK(BM_EstimateLibrary10000)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SaveUnchanged(benchmark::State& state) {
  auto& s = benchkit::shared<Server>();
  auto p = server::loadProfile(*s.app, "default");
  for (auto _ : state)
    if (!server::saveProfile(*s.app, *p)) state.SkipWithError("the save failed");
}
BENCHMARK(BM_SaveUnchanged)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace profiles_bench
