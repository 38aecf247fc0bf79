// Indexing a two-hour rendition and writing its playlists.
//
// The rendition is synthetic: a real init part and one moof + mdat per fragment at the
// offsets a 4 Mbit/s encode would give, written as a sparse file so that the media
// payload costs no disk space. Indexing reads only box headers and moof boxes, so the
// holes are never touched.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "builder.h"
#include "hls/playlist.h"
#include "mp4/index.h"

namespace {

using namespace brindel::mp4::testing;
namespace fs = std::filesystem;
namespace mp4 = brindel::mp4;

constexpr double kHours = 2;
constexpr uint32_t kTimescale = 12800;
constexpr double kFPS = 24;
constexpr int64_t kBitrate = 4'000'000;

// One file per fragment length, made on first use and removed at exit.
struct Rendition {
  std::string path;
  int64_t fragments = 0;
  int64_t bytes = 0;
  ~Rendition() {
    if (!path.empty()) fs::remove(path);
  }
};

const Rendition& rendition(int fragSeconds) {
  static std::map<int, Rendition> made;
  Rendition& r = made[fragSeconds];
  if (!r.path.empty()) return r;
  r.path = (fs::temp_directory_path() / ("brindel-bench-" + std::to_string(getpid()) + "-" +
                                         std::to_string(fragSeconds) + ".mp4")).string();
  int fd = ::open(r.path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  Bytes init = cat({ftyp(), moov(avcTrack())});
  int64_t at = 0;
  auto put = [&](const Bytes& b) {
    if (::pwrite(fd, b.data(), b.size(), at) != ssize_t(b.size())) std::abort();
    at += int64_t(b.size());
  };
  put(init);
  const int samples = int(kFPS * fragSeconds);
  const uint32_t tick = uint32_t(kTimescale / kFPS);
  const int64_t payload = kBitrate / 8 * fragSeconds;
  r.fragments = int64_t(kHours * 3600 / fragSeconds);
  for (int64_t i = 0; i < r.fragments; i++) {
    Frag f{.sequence = uint32_t(i + 1), .start = uint64_t(i) * samples * tick, .durations = {}, .offsets = {}, .mdat = SIZE_MAX};
    f.durations.assign(size_t(samples), tick);
    f.offsets.assign(size_t(samples), int32_t(2 * tick));
    put(moof(f));
    put(W().u32(uint32_t(payload + 8)).str("mdat"));
    at += payload;  // the hole
  }
  if (::ftruncate(fd, at) != 0 || ::fsync(fd) != 0) std::abort();
  ::close(fd);
  r.bytes = at;
  return r;
}

void BM_IndexFile(benchmark::State& state) {
  const Rendition& r = rendition(int(state.range(0)));
  for (auto _ : state) {
    auto idx = mp4::indexFile(r.path);
    if (!idx || int64_t(idx->segments.size()) != r.fragments) state.SkipWithError("index failed");
    benchmark::DoNotOptimize(idx);
  }
  state.counters["fragments"] = double(r.fragments);
  state.counters["file_GB"] = double(r.bytes) / 1e9;
  state.counters["fragments/s"] = benchmark::Counter(double(r.fragments), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IndexFile)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond);

// The same with the file's pages dropped from the page cache before each run, so that
// every header and moof read goes to the disk.
void BM_IndexFileCold(benchmark::State& state) {
  const Rendition& r = rendition(int(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    int fd = ::open(r.path.c_str(), O_RDONLY);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    state.ResumeTiming();
    auto idx = mp4::indexFile(r.path);
    if (!idx || int64_t(idx->segments.size()) != r.fragments) state.SkipWithError("index failed");
    benchmark::DoNotOptimize(idx);
  }
  state.counters["fragments"] = double(r.fragments);
}
BENCHMARK(BM_IndexFileCold)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MediaPlaylist(benchmark::State& state) {
  auto idx = mp4::indexFile(rendition(int(state.range(0))).path);
  if (!idx) {
    state.SkipWithError("index failed");
    return;
  }
  const std::string uri = "/s/eyJtIjo0MiwicyI6MTd9.c2lnbmF0dXJlLXN0YW5kLWlu/video-1080.mp4";
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = brindel::hls::media(*idx, uri);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["playlist_KB"] = double(bytes) / 1e3;
  state.counters["playlists/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MediaPlaylist)->Arg(2)->Arg(6)->Unit(benchmark::kMicrosecond);

void BM_MasterPlaylist(benchmark::State& state) {
  using namespace brindel::hls;
  std::vector<Video> videos;
  for (int h : {2160, 1080, 720, 480})
    videos.push_back({.uri = "/hls/tok/v" + std::to_string(h) + ".m3u8", .codec = "avc1.640028", .W = h * 16 / 9,
                      .H = h, .fps = 24000.0 / 1001, .peak = h * 5000, .avg = h * 3000, .range = "SDR",
                      .audio = "aac"});
  std::vector<Audio> audios;
  for (const char* l : {"en", "fr", "de"})
    audios.push_back({.uri = std::string("/hls/tok/a-") + l + ".m3u8", .codec = "mp4a.40.2", .group = "aac", .lang = l,
                      .name = l, .channels = 2, .peak = 160000});
  std::vector<Sub> subs;
  for (const char* l : {"en", "fr", "de", "es", "it"})
    subs.push_back({.uri = std::string("/hls/tok/s-") + l + ".m3u8", .lang = l, .name = l});
  for (auto _ : state) benchmark::DoNotOptimize(master(videos, audios, subs));
  state.counters["playlists/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MasterPlaylist);

}  // namespace
