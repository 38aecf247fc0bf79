// The subtitle library on full-length tracks: a WebVTT file of two hours (a cue every
// 3 s, two lines each) read by ParseVTT and moved by ShiftVTT, beside a plain copy of the
// same bytes; an ASS file of the same cues shifted; and a two-hour PGS track of 1920 × 1080
// display sets (a two-line text-like picture each, then its clearing set) decoded to
// pictures.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "streams.h"
#include "subs/bitmap.h"
#include "subs/vtt.h"

using namespace brindel::subs;
using namespace substreams;

namespace {

constexpr int kCues = 2 * 3600 / 3;

const std::string& vttFile() {
  static const std::string f = [] {
    std::string s = "WEBVTT\n\n";
    for (int i = 0; i < kCues; ++i)
      s += fmt::format("{}\n{} line:85%\nThe words of cue number {}, as said,\n- and the answer that came back.\n\n",
                       i + 1, timing(i * 3.0 + 0.25, i * 3.0 + 2.75), i);
    return s;
  }();
  return f;
}

const std::string& assFile() {
  static const std::string f = [] {
    std::string s =
        "[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, "
        "MarginV, Effect, Text\n";
    for (int i = 0; i < kCues; ++i)
      s += fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,The words of cue number {}\\Nand the answer.\n",
                       fmtASS(i * 3.0 + 0.25), fmtASS(i * 3.0 + 2.75), i);
    return s;
  }();
  return f;
}

// Two lines of "letters": runs of white and transparent, as text pictures have.
std::string textRLE(unsigned w, unsigned h) {
  std::string s;
  for (unsigned y = 0; y < h; ++y) {
    bool gap = (y / 4) % 8 == 7;
    for (unsigned x = 0; x < w;) {
      unsigned n = std::min(w - x, 3u + (x * 7 + y) % 11);
      s += rleRun(n, gap ? 0 : uint8_t(((x / n) & 1) ? 1 : 0));
      x += n;
    }
    s += rleEOL();
  }
  return s;
}

const std::vector<Packet>& pgsTrack() {
  static const std::vector<Packet> t = [] {
    std::vector<Packet> ps;
    const std::string rle = textRLE(900, 110);
    for (int i = 0; i < kCues; ++i) {
      std::string set = pcs(1920, 1080, 0x80, {{0, 510, 900}}, 2 * i) + wds(510, 900, 900, 110) +
                        pds({{1, 235, 128, 128, 255}, {2, 16, 128, 128, 255}}) + ods(0, 900, 110, rle) + endSet();
      ps.push_back({i * 3.0 + 0.25, 0, set});
      ps.push_back({i * 3.0 + 2.75, 0, clearSet(1920, 1080, 2 * i + 1)});
    }
    return ps;
  }();
  return t;
}

void BM_ParseVTT(benchmark::State& st) {
  const std::string& f = vttFile();
  for (auto _ : st) benchmark::DoNotOptimize(parseVTTText(f));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(f.size()));
  st.counters["cues"] = kCues;
}

void BM_ShiftVTT(benchmark::State& st) {
  const std::string& f = vttFile();
  for (auto _ : st) benchmark::DoNotOptimize(shiftVTT(f, -1.234));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(f.size()));
}

void BM_ShiftASS(benchmark::State& st) {
  const std::string& f = assFile();
  for (auto _ : st) benchmark::DoNotOptimize(shiftASS(f, -1.234));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(f.size()));
}

// The floor: the same bytes copied into a new string.
void BM_CopyVTT(benchmark::State& st) {
  const std::string& f = vttFile();
  for (auto _ : st) {
    std::string c(f);
    benchmark::DoNotOptimize(c.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(f.size()));
}

void BM_DecodePGS(benchmark::State& st) {
  const auto& t = pgsTrack();
  int64_t bytes = 0;
  for (const auto& p : t) bytes += int64_t(p.data.size());
  size_t events = 0;
  for (auto _ : st) {
    auto d = decodePGS(t);
    events = d.events.size();
    benchmark::DoNotOptimize(d);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * bytes);
  st.counters["events"] = double(events);
  st.counters["events/s"] = benchmark::Counter(double(events) * double(st.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ParseVTT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShiftVTT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyVTT)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShiftASS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePGS)->Unit(benchmark::kMillisecond)->Iterations(2);
