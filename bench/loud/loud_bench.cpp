/*
 * Times loud::pack and loud::unpack on one synthetic curve, the same in each run because its
 * generator has a fixed seed. Both rates are in bytes of the unpacked curve, which makes them
 * comparable.
 */
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "loud/loud.h"

using namespace brindel;

namespace {

// A film's curve: two hours at 100 ms steps, wandering levels with silent gaps.
std::vector<uint8_t> filmCurve() {
  std::mt19937 rng(11);
  std::vector<uint8_t> c(72000);
  int v = 110;
  for (auto& l : c) {
    // Moves by -4 to +4 a step and stays within 40 to 250, so a level of 0 comes only from the
    // gaps below.
    v = std::clamp(v + int(rng() % 9) - 4, 40, 250);
    l = rng() % 200 == 0 ? 0 : static_cast<uint8_t>(v);
  }
  return c;
}

void BM_Pack(benchmark::State& st) {
  auto curve = filmCurve();
  size_t size = 0;
  for (auto _ : st) {
    auto blob = loud::pack(curve);
    size = blob.size();
    benchmark::DoNotOptimize(blob);
  }
  st.counters["blob_bytes"] = double(size);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(curve.size()));
}
BENCHMARK(BM_Pack);

void BM_Unpack(benchmark::State& st) {
  auto blob = loud::pack(filmCurve());
  for (auto _ : st) {
    auto u = loud::unpack(blob);
    benchmark::DoNotOptimize(u);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 72000);
}
BENCHMARK(BM_Unpack);

}  // namespace
