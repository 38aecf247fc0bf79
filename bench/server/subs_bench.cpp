// The subtitle room's costs against what they stand on, printed as ratios at the end:
// - the "subs" job on a media with ten SubRip side-cars ÷ the same ten conversions run by
//   ffmpeg back to back (aim: at most 1.3);
// - subTracksOf and subsOverOne on a media with 300 stems and 60 external rows ÷ queryStems
//   of that media alone (aim: at most 1.5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/tx.h"
#include "ff/probe.h"
#include "ff/tools.h"
#include "platform/disk.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/library/storednames.h"
#include "server/library/stores.h"
#include "server/playback/stems.h"
#include "server/subs/tracks.h"
#include "support/benchkit.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFP = "cd00000000000000000000000000000000000002";
constexpr int kSidecars = 10;

void write(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return;
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
}

std::string srt(int n) {
  std::string s;
  for (int i = 0; i < 200; ++i)
    s += std::to_string(i + 1) + "\n00:" + std::to_string(10 + i / 60) + ":" + std::to_string(10 + i % 50) +
         ",000 --> 00:" + std::to_string(10 + i / 60) + ":" + std::to_string(10 + i % 50) + ",900\nLine " +
         std::to_string(i) + " of file " + std::to_string(n) + "\n\n";
  return s;
}

// An App with a store of ample room and one encoded media.
struct Library : benchkit::NewApp {
  fs::path store, source;
  int64_t storeId = 0, media = 0;
  Library() : NewApp("subs-bench") {
    server::storesOf(*app).seams.diskFree = [](const std::string&) -> base::Result<platform::DiskSpace> {
      return platform::DiskSpace{uint64_t(1) << 40, uint64_t(1) << 41};
    };
    store = dir / "store";
    source = dir / "source";
    fs::create_directories(store / "media" / kFP);
    auto& d = *app->db;
    storeId = d.exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", store.string())->lastInsertId;
    (void)d.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", kFP);
    media = d.exec("INSERT INTO media(fp, rel_path, passes_done, passes_total, created_at, updated_at) "
                   "VALUES (?, 'film.mkv', 1, 1, 0, 0)",
                   kFP)
                ->lastInsertId;
  }
};

// Ten SubRip files beside the source, one row each.
struct Sidecars : Library {
  std::vector<std::string> files;
  Sidecars() {
    const char* langs[] = {"fr", "de", "es", "it", "pt", "nl", "sv", "da", "fi", "pl"};
    for (int i = 0; i < kSidecars; ++i) {
      const fs::path p = source / ("film." + std::string(langs[i]) + ".srt");
      write(p, srt(i));
      files.push_back(p.string());
      (void)app->db->exec("INSERT INTO external_subs(fp, origin, path, lang, added_at) VALUES (?, 'file', ?, ?, 0)",
                          kFP, p.string(), langs[i]);
    }
  }
  // The stems of the last run and their files go, so that every row is converted again.
  void reset() {
    for (const auto& s : server::queryStems(*app, "WHERE media_id = ?", media))
      server::removeStoredFile(*app, s.storeID, s.path);
    (void)app->db->exec("DELETE FROM stems WHERE media_id = ?", media);
  }
};

void BM_SubsJob(benchmark::State& state) {
  auto& lib = benchkit::shared<Sidecars>();
  auto handler = lib.app->jobs->handler("subs");
  int64_t id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    lib.reset();
    server::Job job;
    job.id = ++id;
    job.kind = "subs";
    job.ref = lib.media;
    state.ResumeTiming();
    auto r = handler(*lib.app, lib.app->ctx, job);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_SubsJob)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_TenConversions(benchmark::State& state) {
  auto& lib = benchkit::shared<Sidecars>();
  const fs::path out = lib.dir / "plain";
  fs::create_directories(out);
  for (auto _ : state) {
    for (int i = 0; i < kSidecars; ++i) {
      // What the side-car conversion asks of ffmpeg for a SubRip file: its probe, then the run.
      auto probed = ff::probeFile(lib.app->ctx, lib.files[size_t(i)]);
      benchmark::DoNotOptimize(probed);
      auto r = ff::run(lib.app->ctx, {"-f", "srt", "-i", lib.files[size_t(i)], "-map", "0:0", "-c:s", "webvtt", "-f",
                                      "webvtt", (out / (std::to_string(i) + ".vtt")).string()});
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
  }
}
BENCHMARK(BM_TenConversions)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// 300 stems (60 tracks of external rows with two stems each, 180 source stems in 90 tracks
// over two passes) and 60 rows.
struct ManyStems : Library {
  ManyStems() {
    auto tx = app->db->begin();
    if (!tx) return;
    for (int r = 0; r < 60; ++r) {
      const int64_t row =
          tx->exec("INSERT INTO external_subs(fp, origin, path, lang, ext_id, added_at) VALUES (?, 'opensubtitles', ?, ?, "
                   "?, 0)",
                   kFP, "/subs/" + std::to_string(r) + ".srt", "l" + std::to_string(r % 20), std::to_string(r))
              ->lastInsertId;
      for (int k = 0; k < 2; ++k)
        (void)tx->exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, info, origin, "
                       "ext_sub, created_at) VALUES (?, 'sub', -1, ?, ?, 10, ?, ?, '{\"track\":-1}', 'external', ?, 0)",
                       media, storeId, "media/" + std::string(kFP) + "/x" + std::to_string(r) + "-" + std::to_string(k),
                       k ? "ass" : "vtt", "l" + std::to_string(r % 20), row);
    }
    for (int s = 0; s < 180; ++s)
      (void)tx->exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, info, origin, "
                     "created_at) VALUES (?, 'sub', ?, ?, ?, 10, ?, ?, ?, 'source', 0)",
                     media, s % 2, storeId, "media/" + std::string(kFP) + "/s" + std::to_string(s),
                     s % 3 ? "vtt" : "img", "l" + std::to_string(s % 25),
                     "{\"track\":" + std::to_string(2 + s / 2) + "}");
    (void)tx->commit();
  }
};

void BM_TracksAndOverOne(benchmark::State& state) {
  auto& lib = benchkit::shared<ManyStems>();
  for (auto _ : state) {
    auto tracks = server::subTracksOf(*lib.app, lib.media);
    auto over = server::subsOverOne(*lib.app, lib.media);
    benchmark::DoNotOptimize(tracks);
    benchmark::DoNotOptimize(over);
  }
}
BENCHMARK(BM_TracksAndOverOne)->Unit(benchmark::kMicrosecond);

void BM_QueryStems(benchmark::State& state) {
  auto& lib = benchkit::shared<ManyStems>();
  for (auto _ : state) {
    auto stems = server::queryStems(*lib.app, "WHERE media_id = ? ORDER BY pass, stems.id", lib.media);
    benchmark::DoNotOptimize(stems);
  }
}
BENCHMARK(BM_QueryStems)->Unit(benchmark::kMicrosecond);

// The console's lines, with the real time of each run kept by its name for the ratios.
class Keeper : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) ns[r.benchmark_name()] = r.GetAdjustedRealTime() * unitNs(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  static double unitNs(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }
};

// The time of the first run whose name begins with the benchmark's; 0 when none ran.
double timeOf(const Keeper& k, const std::string& name) {
  for (const auto& [n, t] : k.ns)
    if (n == name || n.starts_with(name + "/")) return t;
  return 0;
}

void ratio(const Keeper& k, const std::string& a, const std::string& b, const char* what, double aim) {
  const double x = timeOf(k, a), y = timeOf(k, b);
  if (x <= 0 || y <= 0) return;
  std::printf("%s: %.2f (aim: at most %.1f)\n", what, x / y, aim);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  ratio(keeper, "BM_SubsJob", "BM_TenConversions",
        "subs job on ten side-cars / ten ffmpeg conversions", 1.3);
  ratio(keeper, "BM_TracksAndOverOne", "BM_QueryStems", "subTracksOf + subsOverOne / queryStems", 1.5);
  benchmark::Shutdown();
  return 0;
}
