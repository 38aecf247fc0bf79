#include <string>

#include <benchmark/benchmark.h>

#include "db/zdoc.h"

using namespace brindel;

namespace {

// A probe shaped like the dictionary's largest sample, with other values: every digit
// moved by three, so the names and layout match and the numbers do not.
std::string probe() {
  std::string_view d = db::probeDictionary();
  std::string p(d.substr(d.size() - 13600));
  for (char& c : p)
    if (c >= '0' && c <= '9') c = char('0' + (c - '0' + 3) % 10);
  return p;
}

void BM_ZProbe(benchmark::State& st) {
  std::string p = probe();
  size_t size = 0;
  for (auto _ : st) {
    auto doc = db::zProbe(p);
    size = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  st.counters["doc_bytes"] = double(size);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(p.size()));
}
BENCHMARK(BM_ZProbe);

void BM_Z(benchmark::State& st) {
  std::string p = probe();
  size_t size = 0;
  for (auto _ : st) {
    auto doc = db::Z(p);
    size = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  st.counters["doc_bytes"] = double(size);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(p.size()));
}
BENCHMARK(BM_Z);

void BM_UnzProbe(benchmark::State& st) {
  std::string p = probe();
  std::string doc = db::zProbe(p);
  for (auto _ : st) {
    auto back = db::unz(doc);
    benchmark::DoNotOptimize(back);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(p.size()));
}
BENCHMARK(BM_UnzProbe)->ThreadRange(1, 4);

}  // namespace
