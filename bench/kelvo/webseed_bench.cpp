// Choosing work at scale: PickFor over a torrent of 65536 pieces with 80 peers that each
// have a random half of them, in the rarest-first phase (a have arrives between picks, so
// the availability order moves) and in the end game (all but 160 pieces done and every
// wanted piece requested). Each pick is followed by the cancel of its download so that
// the state holds steady.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "kelvo/piecepicker.h"

namespace {

namespace pp = kelvo::piecepicker;

constexpr uint32_t kPieces = 65536;
constexpr int kPeers = 80;

struct Swarm {
  explicit Swarm(bool endgame) : pieces(kPieces), rng(7) {
    for (uint32_t i = 0; i < kPieces; ++i) pieces[i].index = i;
    picker = std::make_unique<pp::PiecePicker>(pieces, pp::kEndgameMaxDuplicateDownloads,
                                               std::vector<kelvo::webseedsource::WebseedSource*>{});
    for (int p = 0; p < kPeers; ++p) {
      peers.push_back(std::make_unique<pp::Peer>());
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
  std::vector<kelvo::piece::Piece> pieces;
  std::vector<std::unique_ptr<pp::Peer>> peers;
  std::unique_ptr<pp::PiecePicker> picker;
  std::mt19937 rng;
};

void pickAndCancel(benchmark::State& st, Swarm& s, bool haves) {
  size_t k = 0;
  for (auto _ : st) {
    pp::Peer* p = s.peers[k++ % kPeers].get();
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
