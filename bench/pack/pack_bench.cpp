/*
 * Times reading a pack's header and writing a whole pack, on a temporary file that a fixture
 * writes when constructed and removes when destroyed. Each benchmark builds its own fixture ahead
 * of the timed loop. The header benchmark opens the file once and rereads the header on each
 * iteration, while the write benchmark writes to the fixture's path again.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/jsonvalue.h"
#include "pack/pack.h"

using namespace brindel;

namespace {

// A film's seek-thumbnail pack: 1,440 tiles of about 6 KB with a description.
struct Fixture {
  std::filesystem::path path;
  Fixture() {
    path = std::filesystem::temp_directory_path() / ("pack_bench_" + std::to_string(::getpid()) + ".pack");
    std::vector<std::string> parts;
    for (int i = 0; i < 1440; ++i) parts.emplace_back(6000 + i % 700, char('a' + i % 26));
    base::Json meta = {{"interval", 5}, {"w", 320}, {"h", 180}, {"cols", 10}};
    (void)pack::write(path, meta, parts);
  }
  ~Fixture() { std::filesystem::remove(path); }
};

void BM_ReadHeader(benchmark::State& st) {
  Fixture f;
  auto r = pack::FileReader::open(f.path);
  for (auto _ : st) {
    auto h = pack::readHeader(*r);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ReadHeader);

void BM_Write(benchmark::State& st) {
  Fixture f;
  std::vector<std::string> parts;
  for (int i = 0; i < 1440; ++i) parts.emplace_back(6000, 'x');
  for (auto _ : st) {
    auto ok = pack::write(f.path, nullptr, parts);
    benchmark::DoNotOptimize(ok);
  }
  // Counts the parts' bytes alone: 1440 × 6000 = 8,640,000 an iteration.
  st.SetBytesProcessed(int64_t(st.iterations()) * 1440 * 6000);
}
BENCHMARK(BM_Write);

}  // namespace
