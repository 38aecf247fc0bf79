// Records per second through the journal: queued by Add and written by the writer task
// (Close waits until every line is on disk), the line encoding alone, and searches that
// read every file.
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "journal/journal.h"

namespace {

namespace fs = std::filesystem;
using brindel::journal::Journal;
using brindel::journal::Query;
using brindel::journal::Record;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "journal-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Record sample(int i) {
  Record r;
  r.T = 1700000000000 + i;
  r.level = i % 10 == 0 ? "warn" : "info";
  r.system = i % 3 ? "encode" : "playback";
  r.msg = fmt::format("Encoded segment {} of \x1b[1mSome Film (2021)\x1b[0m in 1.2s at 4.1x", i);
  if (i % 20 == 0) r.more = {"encoder ........ libx264", "bitrate ........ 4.2 Mb/s"};
  return r;
}

// Records written to disk per second, rotation included (segments of 1 MiB).
void BM_AddAndWrite(benchmark::State& state) {
  const int batch = int(state.range(0));
  std::vector<Record> records;
  for (int i = 0; i < 256; ++i) records.push_back(sample(i));
  std::atomic<int64_t> warnings{0};
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    brindel::journal::Options o;
    o.warn = [&](const std::string&) { warnings++; };
    auto j = *Journal::open(dir.path, 20 << 20, o);
    state.ResumeTiming();
    for (int i = 0; i < batch; ++i) j->add(records[size_t(i) & 255]);
    j->close();
    state.PauseTiming();
    for (auto& f : j->files()) bytes += int64_t(fs::file_size(f));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(bytes);
  state.counters["drop_warnings"] = double(warnings.load());
}
BENCHMARK(BM_AddAndWrite)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeRecord(benchmark::State& state) {
  auto r = sample(20);
  for (auto _ : state) benchmark::DoNotOptimize(brindel::journal::encodeRecord(r));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeRecord);

// A journal of about 18 MiB in files only (opened again, so memory is empty).
struct Filled {
  TempDir dir;
  std::shared_ptr<Journal> j;
  int64_t records = 200000;
  Filled() {
    {
      auto w = *Journal::open(dir.path, 40 << 20);
      for (int i = 0; i < records; ++i) {
        w->add(sample(i));
        if (i % 4000 == 3999) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      w->close();
    }
    j = *Journal::open(dir.path, 40 << 20);
  }
};
Filled& filled() {
  static Filled f;
  return f;
}

void BM_FindReadsAllFiles(benchmark::State& state) {
  auto& f = filled();
  Query q;
  if (state.range(0) == 0) q.text = "no such words";  // passes the raw test nowhere
  if (state.range(0) == 1) q.text = "<never>";        // no raw test: every line decoded
  if (state.range(0) == 2) q.level = "error";          // the level pattern rejects all
  for (auto _ : state) {
    auto found = f.j->find(q);
    if (!found.records.empty()) state.SkipWithError("matched");
  }
  state.SetItemsProcessed(state.iterations() * f.records);
  state.SetLabel(state.range(0) == 0 ? "text" : state.range(0) == 1 ? "text, full match" : "level");
}
BENCHMARK(BM_FindReadsAllFiles)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
