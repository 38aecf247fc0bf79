// Choosing work at scale, and a web seed run against curl.
//
// BM_PickFor*: PickFor over a torrent of 65536 pieces with 80 peers that each have a random
// half of them, in the rarest-first phase (a have arrives between picks, so the availability
// order moves) and in the end game (all but 160 pieces done and every wanted piece
// requested). Each pick is followed by the cancel of its download so that the state holds
// steady.
//
// BM_WebseedRunAgainstCurl: one URLDownloader run over a 1 GiB single-file torrent of 256 KiB
// pieces from nginx on loopback (each piece handed to a sink that releases it) and
// `curl -o /dev/null` of the same file from the same nginx, one after the other in each
// iteration. Counters: engine_MBps, curl_MBps and ratio (the engine's over curl's).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "../server/run_tool.h"
#include "bench_support.h"
#include "kelvo/piecepicker.h"
#include "kelvo/urldownloader.h"
#include "support/nginx.h"

namespace {

constexpr uint32_t kPieces = 65536;
constexpr int kPeers = 80;

struct Swarm {
  explicit Swarm(bool endgame) : pieces(kPieces), rng(7) {
    for (uint32_t i = 0; i < kPieces; ++i) pieces[i].index = i;
    picker = std::make_unique<kelvo::detail::PiecePicker>(pieces, kelvo::detail::kEndgameMaxDuplicateDownloads,
                                               std::vector<kelvo::detail::WebseedSource*>{});
    for (int p = 0; p < kPeers; ++p) {
      peers.push_back(std::make_unique<kelvo::detail::PickerPeer>());
      peers.back()->peerChoking = false;
      for (uint32_t i = 0; i < kPieces; ++i) {
        if (endgame || rng() % 2) picker->handleHave(peers.back().get(), i);
      }
    }
    if (endgame) {
      for (uint32_t i = 160; i < kPieces; ++i) pieces[i].done = true;
      for (int k = 0; !picker->endgame(); ++k) picker->pickFor(peers[size_t(k % kPeers)].get());
    }
  }
  std::vector<kelvo::detail::Piece> pieces;
  std::vector<std::unique_ptr<kelvo::detail::PickerPeer>> peers;
  std::unique_ptr<kelvo::detail::PiecePicker> picker;
  std::mt19937 rng;
};

void pickAndCancel(benchmark::State& st, Swarm& s, bool haves) {
  size_t k = 0;
  for (auto _ : st) {
    kelvo::detail::PickerPeer* p = s.peers[k++ % kPeers].get();
    if (haves) s.picker->handleHave(s.peers[s.rng() % kPeers].get(), uint32_t(s.rng() % kPieces));
    auto r = s.picker->pickFor(p);
    benchmark::DoNotOptimize(r.piece);
    if (r.piece) s.picker->handleCancelDownload(p, r.piece->index);
  }
}

void BM_PickForRarestFirst(benchmark::State& st) {
  Swarm s(false);
  pickAndCancel(st, s, true);
}
BENCHMARK(BM_PickForRarestFirst)->Unit(benchmark::kMicrosecond);

void BM_PickForEndgame(benchmark::State& st) {
  Swarm s(true);
  pickAndCancel(st, s, false);
}
BENCHMARK(BM_PickForEndgame)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

namespace fs = std::filesystem;

constexpr int64_t kFileSize = int64_t(1) << 30;
constexpr uint32_t kPieceLength = 256 << 10;

// A 1 GiB file of random blocks in a temporary folder, served by nginx, and the pieces of a
// single-file torrent over it (no hashes: the sink checks nothing).
struct Seed {
  Seed() {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-webseed-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "www");
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(1);
    int fd = ::open((dir / "www" / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int64_t at = 0; at < kFileSize; at += int64_t(block.size())) {
      for (size_t i = 0; i < block.size(); i += 8) *reinterpret_cast<uint64_t*>(&block[i]) = rng();
      if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) break;
    }
    ::close(fd);
    ok = nginx.start(dir, dir / "www", "/big.bin");
    kelvo::detail::Info info;
    info.name = "big.bin";
    info.pieceLength = kPieceLength;
    info.length = kFileSize;
    info.numPieces = uint32_t(kFileSize / kPieceLength);
    info.files.push_back({kFileSize, "big.bin", false});
    info.pieces.assign(size_t(info.numPieces) * 20, '\0');
    pieces = kelvo::detail::makePieces(info, std::vector<kelvo::detail::AllocatedFile>{{nullptr, "big.bin", false}});
  }
  ~Seed() {
    nginx.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  brindel::testsupport::Nginx nginx;
  bool ok = false;
  std::vector<kelvo::detail::Piece> pieces;
};

// Takes results until the run's last piece or its error, releasing each piece.
kelvo::Awaitable<kelvo::Error> sink(kelvo::Chan<kelvo::detail::WebseedPieceResult>& results) {
  for (;;) {
    auto r = co_await results.recv();
    if (!r) co_return kelvo::Error("the queue closed");
    if (r->error) co_return r->error;
    r->buffer.release();
    if (r->done) co_return kelvo::Error();
  }
}

void BM_WebseedRunAgainstCurl(benchmark::State& st) {
  static Seed seed;
  if (!seed.ok) {
    st.SkipWithError("nginx is not installed");
    return;
  }
  kelvobench::Io io(2);
  auto client = kelvo::detail::makeWebseedClient(kelvo::defaultNet(io.ex()), nullptr, {});
  kelvo::detail::BufferPool pool(kPieceLength);
  const std::string url = seed.nginx.base + "/big.bin";
  double engine = 0, curl = 0;
  for (auto _ : st) {
    kelvo::Chan<kelvo::detail::WebseedPieceResult> results;
    auto d = std::make_shared<kelvo::detail::URLDownloader>(url, 0, uint32_t(seed.pieces.size()), nullptr);
    auto t0 = kelvobench::Clock::now();
    auto done = io.start(sink(results));
    auto run = io.start(d->run(*client, seed.pieces, false, results, pool, std::chrono::seconds(10)));
    kelvo::Error err = done.get();
    run.get();
    engine += kelvobench::seconds(kelvobench::Clock::now() - t0);
    if (err) {
      st.SkipWithError(err.message().c_str());
      return;
    }
    curl += std::chrono::duration<double>(brindel::benchkit::timeTool({"curl", "-s", "-o", "/dev/null", url})).count();
  }
  const double mb = double(kFileSize) * double(st.iterations()) / 1e6;
  st.counters["engine_MBps"] = mb / engine;
  st.counters["curl_MBps"] = mb / curl;
  st.counters["ratio"] = curl / engine;
}
BENCHMARK(BM_WebseedRunAgainstCurl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
