// The metadata settings on their hot path: metaSettings between writes (the cache: a lock
// and a copy) against readMetaSettings (a database read and a JSON decoding each time), and
// the shared TMDB client asked for its record.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "base/json.h"
#include "db/db.h"
#include "db/migrate.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

struct Server {
  fs::path dir = fs::temp_directory_path() / ("brindel-meta-bench-" + std::to_string(::getpid()));
  std::unique_ptr<server::App> app;
  Server() {
    fs::remove_all(dir);
    server::Config cfg;
    cfg.DataDir = dir.string();
    app = std::move(server::New(cfg).value());
    (void)db::SetSetting(*app->DB, "meta",
                         base::Json{{"tmdb_key", "0123456789abcdef"}, {"langs", {"fr", "en", "de"}}, {"country", "FR"}});
  }
  ~Server() {
    server::Close(*app);
    fs::remove_all(dir);
  }
};

Server& shared() {
  static Server* s = new Server();
  return *s;
}

void BM_MetaSettingsCached(benchmark::State& state) {
  auto& app = *shared().app;
  for (auto _ : state) benchmark::DoNotOptimize(server::metaSettings(app));
}
BENCHMARK(BM_MetaSettingsCached)->ThreadRange(1, 4)->UseRealTime();

void BM_MetaSettingsRead(benchmark::State& state) {
  auto& app = *shared().app;
  for (auto _ : state) benchmark::DoNotOptimize(server::readMetaSettings(app));
}
BENCHMARK(BM_MetaSettingsRead);

void BM_SharedTMDBClient(benchmark::State& state) {
  auto& app = *shared().app;
  for (auto _ : state) benchmark::DoNotOptimize(server::tmdbOf(app).client());
}
BENCHMARK(BM_SharedTMDBClient)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
