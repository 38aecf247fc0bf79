// The metadata settings on their hot path: metaSettings between writes (the cache: a lock
// and a copy) against readMetaSettings (a database read and a JSON decoding each time), and
// the shared TMDB client asked for its record.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

struct Server : benchkit::NewApp {
  Server() : NewApp("meta-bench") {
    (void)db::setSetting(*app->db, "meta",
                         base::Json{{"tmdb_key", "0123456789abcdef"}, {"langs", {"fr", "en", "de"}}, {"country", "FR"}});
  }
};

void BM_MetaSettingsCached(benchmark::State& state) {
  auto& app = *benchkit::shared<Server>().app;
  for (auto _ : state) benchmark::DoNotOptimize(server::metaSettings(app));
}
BENCHMARK(BM_MetaSettingsCached)->ThreadRange(1, 4)->UseRealTime();

void BM_MetaSettingsRead(benchmark::State& state) {
  auto& app = *benchkit::shared<Server>().app;
  for (auto _ : state) benchmark::DoNotOptimize(server::readMetaSettings(app));
}
BENCHMARK(BM_MetaSettingsRead);

void BM_SharedTMDBClient(benchmark::State& state) {
  auto& app = *benchkit::shared<Server>().app;
  for (auto _ : state) benchmark::DoNotOptimize(server::tmdbOf(app).client());
}
BENCHMARK(BM_SharedTMDBClient)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
