/*
 * Times lang::normalize over six fixed tag and title pairs, one of them with an empty title.
 */
#include <benchmark/benchmark.h>

#include "lang/lang.h"

using namespace brindel;

namespace {

// The tags and titles of a typical file's tracks.
void BM_Normalize(benchmark::State& st) {
  const std::pair<const char*, const char*> tracks[] = {
      {"fre", "VFQ E-AC3 5.1"}, {"fre", "VFF AC3 5.1"}, {"eng", "English TrueHD Atmos"},
      {"spa", "Español latino (SDH)"}, {"chi", "Traditional Chinese"}, {"und", ""}};
  for (auto _ : st)
    for (const auto& [tag, title] : tracks) benchmark::DoNotOptimize(lang::normalize(tag, title));
  // One iteration goes through the whole list, so the 6 has to follow the length of tracks.
  st.SetItemsProcessed(int64_t(st.iterations()) * 6);
}
BENCHMARK(BM_Normalize);

}  // namespace
