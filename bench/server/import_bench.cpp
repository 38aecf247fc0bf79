// The import of stable files and the fingerprint behind it.
//
// Import: 10,000 generated files of mixed sizes (most of a few KiB to 64 KiB of real bytes,
// a tenth between 64 KiB and 3.5 MiB, a twentieth above the 3.5 MiB whole-file limit up to
// 2 GiB, the larger ones sparse) are imported one by one into a fresh database, as the
// scan loop does; the counter files_per_s is the rate over the whole run.
//
// Fingerprint: one 64 MiB file of real bytes is fingerprinted (2.5 MiB read in 10 sections),
// against the baseline of sha256sum run on a file that holds exactly the bytes the
// fingerprint hashes. The counters give each side's time per call in microseconds and
// ratio = fingerprint / sha256sum (the tool's time includes its start); the fingerprint should
// cost no more than the tool. digest_only_us is SHA-256 over those bytes in memory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>

#include "base/digest.h"
#include "db/db.h"
#include "run_tool.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/library/sources.h"


using namespace brindel;
namespace fs = std::filesystem;

namespace import_bench {

using Clock = std::chrono::steady_clock;

// The bench's folder, removed at the end of the program.
struct Scratch {
  fs::path dir;
  Scratch() {
    dir = fs::temp_directory_path() / ("brindel-import-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& scratch() {
  static Scratch s;
  return s.dir;
}

std::string randomBytes(size_t n, std::mt19937_64& g) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = g();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// The 10,000 files, made once: real bytes up to 64 KiB, a random head and sparse rest above.
const std::vector<std::string>& library() {
  static std::vector<std::string> files = [] {
    std::vector<std::string> out;
    std::mt19937_64 g(42);
    fs::path root = scratch() / "library";
    for (int i = 0; i < 10000; ++i) {
      fs::path dir = root / ("folder" + std::to_string(i / 100));
      fs::create_directories(dir);
      fs::path p = dir / ("Film " + std::to_string(i) + " (2001).mkv");
      uint64_t pick = g() % 100, size;
      if (pick < 85)
        size = 1024 + g() % (64 << 10);
      else if (pick < 95)
        size = (64 << 10) + g() % (3670016 - (64 << 10));
      else
        size = 3670017 + g() % (uint64_t(2) << 30);
      std::ofstream f(p, std::ios::binary);
      f << randomBytes(std::min<uint64_t>(size, 64 << 10), g);  // distinct contents
      f.close();
      if (size > (64 << 10)) fs::resize_file(p, size);
      out.push_back(p.string());
    }
    return out;
  }();
  return files;
}

void BM_Import10000Files(benchmark::State& state) {
  const auto& files = library();
  int run = 0;
  double seconds = 0;
  size_t imported = 0;
  for (auto _ : state) {
    fs::path dbDir = scratch() / ("db" + std::to_string(run++));
    fs::create_directories(dbDir);
    server::App app;
    auto d = db::open((dbDir / "brindel.db").string());
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    app.db = *d;
    server::installJobs(app);
    server::installSources(app);
    std::string folder = (scratch() / "library").string();
    auto id = app.db->exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", folder);
    server::ImportSource src{id ? id->lastInsertId : 1, folder, "watch"};
    server::FolderFiles folders;
    server::KnownSidecars known;
    server::DroppedKeys dropped;
    auto t0 = Clock::now();
    for (const auto& f : files) {
      auto r = server::importFileIn(app, f, 0, 0, folders, known, dropped, src);
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      ++imported;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    (void)app.db->close();
    fs::remove_all(dbDir);
  }
  state.counters["files_per_s"] = double(imported) / seconds;
}
BENCHMARK(BM_Import10000Files)->Unit(benchmark::kMillisecond)->Iterations(2);

// The bytes the fingerprint hashes: the 8 size bytes, the first MiB, 8 samples, the last MiB.
std::string sampled(const std::string& content) {
  uint64_t size = content.size();
  std::string msg;
  for (int i = 7; i >= 0; --i) msg += char((size >> (8 * i)) & 0xff);
  msg += content.substr(0, 1048576);
  for (uint64_t i = 1; i <= 8; ++i) msg += content.substr(size * i / 9, 65536);
  msg += content.substr(size - 1048576);
  return msg;
}

void BM_FingerprintAgainstSha256sum(benchmark::State& state) {
  std::mt19937_64 g(7);
  std::string content = randomBytes(64 << 20, g);
  std::string big = (scratch() / "big.mkv").string();
  std::string samples = (scratch() / "sampled.bin").string();
  std::ofstream(big, std::ios::binary) << content;
  const std::string bytes = sampled(content);
  std::ofstream(samples, std::ios::binary) << bytes;
  Clock::duration fpTime{}, toolTime{}, memTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto fp = server::fingerprint(big);
    fpTime += Clock::now() - t0;
    benchmark::DoNotOptimize(fp);
    auto tool = benchkit::timeTool({"sha256sum", samples});
    if (tool == Clock::duration::zero()) {
      state.SkipWithError("sha256sum could not be run");
      return;
    }
    toolTime += tool;
    auto m0 = Clock::now();
    benchmark::DoNotOptimize(base::sha256(bytes));
    memTime += Clock::now() - m0;
  }
  double n = double(state.iterations());
  double fpUs = std::chrono::duration<double, std::micro>(fpTime).count() / n;
  double toolUs = std::chrono::duration<double, std::micro>(toolTime).count() / n;
  state.counters["fingerprint_us"] = fpUs;
  state.counters["sha256sum_us"] = toolUs;
  state.counters["ratio"] = fpUs / toolUs;
  // The digest alone over the same bytes in memory: what the reads add to it.
  state.counters["digest_only_us"] = std::chrono::duration<double, std::micro>(memTime).count() / n;
}
BENCHMARK(BM_FingerprintAgainstSha256sum)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace import_bench
