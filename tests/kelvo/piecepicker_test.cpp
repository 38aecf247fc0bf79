#include "kelvo/piecepicker.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>

namespace {

using kelvo::detail::PiecePicker;

// A web seed run that only records what the picker does to it.
struct FakeRun : kelvo::detail::WebseedDownloader {
  FakeRun(uint32_t b, uint32_t e, uint32_t c) : b(b), e(e), c(c) {}
  uint32_t begin() const override { return b; }
  uint32_t end() const override { return e; }
  uint32_t readCurrent() const override { return c; }
  void updateEnd(uint32_t v) override { e = v; }
  void close() override { ++closes; }
  kelvo::Signal& done() override { return ended; }
  std::string string() const override { return "run"; }
  kelvo::Signal ended;
  uint32_t b, e, c;
  int closes = 0;
};

class PiecePickerTest : public ::testing::Test {
 protected:
  void make(uint32_t n, int maxDup = kelvo::detail::kEndgameMaxDuplicateDownloads, int sources = 0) {
    pieces = std::vector<kelvo::detail::Piece>(n);
    for (uint32_t i = 0; i < n; ++i) pieces[i].index = i;
    srcs.clear();
    std::vector<kelvo::detail::WebseedSource*> ptrs;
    for (int i = 0; i < sources; ++i) {
      srcs.push_back(std::make_unique<kelvo::detail::WebseedSource>("http://seed" + std::to_string(i) + "/"));
      ptrs.push_back(srcs.back().get());
    }
    picker = std::make_unique<PiecePicker>(pieces, maxDup, ptrs, [this](uint64_t k) {
      uint64_t v = draws.empty() ? 0 : draws.front();
      if (!draws.empty()) draws.pop_front();
      return v % k;
    });
  }
  // A peer that has the given pieces and does not choke us.
  kelvo::detail::PickerPeer* peer(std::initializer_list<uint32_t> have, bool choking = false) {
    peers.push_back(std::make_unique<kelvo::detail::PickerPeer>());
    kelvo::detail::PickerPeer* p = peers.back().get();
    p->peerChoking = choking;
    for (uint32_t i : have) picker->handleHave(p, i);
    return p;
  }
  kelvo::detail::PickerPeer* peerWithAll(bool choking = false) {
    kelvo::detail::PickerPeer* p = peer({}, choking);
    for (uint32_t i = 0; i < pieces.size(); ++i) picker->handleHave(p, i);
    return p;
  }
  int pick(kelvo::detail::PickerPeer* p) {
    auto r = picker->pickFor(p);
    return r.piece ? int(r.piece->index) : -1;
  }
  // Starts a run of the source over [b, e) at piece c, its pieces assigned through the picker.
  FakeRun* run(int source, uint32_t b, uint32_t e, uint32_t c) {
    kelvo::detail::WebseedSource* s = srcs[size_t(source)].get();
    auto picked = picker->pickWebseed(s);
    EXPECT_TRUE(picked);
    EXPECT_EQ(picked->begin, b);
    EXPECT_EQ(picked->end, e);
    auto r = std::make_shared<FakeRun>(b, e, c);
    s->downloader = r;
    return r.get();
  }

  std::vector<kelvo::detail::Piece> pieces;
  std::vector<std::unique_ptr<kelvo::detail::WebseedSource>> srcs;
  std::vector<std::unique_ptr<kelvo::detail::PickerPeer>> peers;
  std::deque<uint64_t> draws;
  std::unique_ptr<PiecePicker> picker;
};

TEST_F(PiecePickerTest, AllowedFastWhileChoked) {
  struct Case {
    const char* name;
    bool otherRequests, peerHasIt, done;
    int want;
  } cases[] = {
      {"picked with allowed fast", false, true, false, 3},
      {"requested by another peer", true, true, false, -1},
      {"the peer does not have it", false, false, false, -1},
      {"done already", false, true, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(8);
    kelvo::detail::PickerPeer* p = peer({1, 5}, true);
    if (c.peerHasIt) picker->handleHave(p, 3);
    if (c.otherRequests) { EXPECT_EQ(pick(peer({3})), 3); }
    pieces[3].done = c.done;
    picker->handleAllowedFast(p, 3);
    picker->handleAllowedFast(p, 3);
    EXPECT_EQ(p->receivedAllowedFast.len(), 1u);
    p->snubbed = true;
    auto r = picker->pickFor(p);
    EXPECT_EQ(r.piece ? int(r.piece->index) : -1, c.want);
    if (c.want >= 0) {
      EXPECT_TRUE(r.allowedFast);
      EXPECT_FALSE(p->snubbed);
      EXPECT_TRUE(picker->requestedPeers(3).has(p));
    }
  }
}

TEST_F(PiecePickerTest, RarestFirstSkipsPiecesNotToFetch) {
  make(6);
  kelvo::detail::PickerPeer* p = peer({0, 1, 2, 3, 4});
  peer({0, 1, 2, 3});  // piece 4 has one haver, the others two
  kelvo::detail::PickerPeer* q = peer({0, 1, 2});
  EXPECT_EQ(pick(p), 4);
  EXPECT_EQ(picker->available(), 5u);

  // 3 is now the rarest left; done, writing and unwanted pieces are never picked.
  picker->handleCancelDownload(p, 4);
  pieces[4].done = true;
  pieces[3].writing = true;
  pieces[0].unwanted = true;
  int got = pick(p);
  EXPECT_TRUE(got == 1 || got == 2) << got;

  // A choking peer outside its allowed-fast set and a downloading one get nothing.
  q->peerChoking = true;
  EXPECT_EQ(pick(q), -1);
  q->peerChoking = false;
  q->downloading = true;
  EXPECT_EQ(pick(q), -1);
}

// Once every wanted piece is requested the same call starts the end game and answers
// with a piece already requested; no piece goes to more than the duplicate limit.
TEST_F(PiecePickerTest, EndGameStartsInTheSameCallWithinTheLimit) {
  make(2);
  EXPECT_EQ(pick(peerWithAll()), 0);
  EXPECT_EQ(pick(peerWithAll()), 1);
  EXPECT_FALSE(picker->endgame());
  kelvo::detail::PickerPeer* third = peerWithAll();
  int got = pick(third);
  EXPECT_TRUE(picker->endgame());
  EXPECT_TRUE(got == 0 || got == 1);
  for (int i = 0; i < 50; ++i) pick(peerWithAll());
  EXPECT_EQ(picker->requestedPeers(0).len(), 20u);
  EXPECT_EQ(picker->requestedPeers(1).len(), 20u);
  EXPECT_EQ(pick(peerWithAll()), -1);

  // One way: a piece to fetch again does not end it; the end game spreads requests.
  picker->handleCancelDownload(third, uint32_t(got));
  EXPECT_EQ(pick(peerWithAll()), got);
  EXPECT_TRUE(picker->endgame());
}

// A piece whose only requester stalled goes to another peer that has nothing unrequested
// to take, outside the end game too.
TEST_F(PiecePickerTest, StalledPiecesGoToAnotherPeer) {
  for (bool choke : {true, false}) {
    SCOPED_TRACE(choke ? "choked" : "snubbed");
    make(3);
    kelvo::detail::PickerPeer* first = peer({0});
    peer({1, 2});
    kelvo::detail::PickerPeer* other = peer({0});
    EXPECT_EQ(pick(first), 0);
    EXPECT_EQ(pick(other), -1);  // running elsewhere, pieces 1 and 2 still unrequested
    if (choke) {
      picker->handleChoke(first, 0);
    } else {
      picker->handleSnubbed(first, 0);
    }
    EXPECT_EQ(pick(other), 0);
    EXPECT_FALSE(picker->endgame());
    EXPECT_EQ(picker->requestedPeers(0).len(), 2u);
  }
  // A snubbed requester that then chokes us moves between the sets; a snub while choked
  // breaks the caller's bookkeeping.
  make(1);
  kelvo::detail::PickerPeer* p = peer({0});
  EXPECT_EQ(pick(p), 0);
  picker->handleSnubbed(p, 0);
  picker->handleChoke(p, 0);
  EXPECT_THROW(
      {
        try {
          picker->handleSnubbed(p, 0);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "peer snubbed while choked");
          throw;
        }
      },
      std::logic_error);
  picker->handleUnchoke(p, 0);
  picker->handleSnubbed(p, 0);  // valid again
}

// A piece that failed its write (or whose file is wanted again) is picked again, rarest
// first, once the picker has seen its flags change.
TEST_F(PiecePickerTest, PieceToFetchAgainReturnsToItsPlace) {
  make(4);
  kelvo::detail::PickerPeer* p = peerWithAll();
  peer({1, 2, 3});
  pieces[0].writing = true;
  int first = pick(p);
  EXPECT_NE(first, 0);
  picker->handleCancelDownload(p, uint32_t(first));
  pieces[0].writing = false;
  int picks = 1;
  while (pick(p) != 0 && picks < 200) {
    ++picks;
    picker->handleCancelDownload(p, picker->requestedPeers(1).has(p) ? 1 : picker->requestedPeers(2).has(p) ? 2 : 3);
  }
  EXPECT_LE(picks, 64);
}

TEST_F(PiecePickerTest, AvailableCountsPiecesSomePeerHas) {
  make(4);
  kelvo::detail::PickerPeer* a = peer({0, 1});
  kelvo::detail::PickerPeer* b = peer({1, 2});
  picker->handleHave(a, 0);  // again: no change
  EXPECT_EQ(picker->available(), 3u);
  EXPECT_EQ(pick(a), 0);
  picker->handleDisconnect(a);
  EXPECT_EQ(picker->available(), 2u);  // piece 0 lost its only haver
  EXPECT_EQ(picker->requestedPeers(0).len(), 0u);
  picker->handleDisconnect(b);
  EXPECT_EQ(picker->available(), 0u);
}

// Rarest first over a long run of haves, picks, cancellations, finished pieces and
// disconnections: every pick is an unrequested piece to fetch that the peer has, with no
// such piece of fewer havers, and a finished piece is never picked again.
TEST_F(PiecePickerTest, RarestFirstHoldsOverALongRun) {
  constexpr uint32_t kPieces = 300;
  make(kPieces);
  std::mt19937 rng(7);
  auto below = [&](size_t n) { return size_t(rng() % n); };
  std::vector<kelvo::detail::PickerPeer*> live;
  std::vector<std::pair<kelvo::detail::PickerPeer*, uint32_t>> downloads;
  std::vector<uint32_t> havers(kPieces, 0);
  for (int i = 0; i < 6; ++i) live.push_back(peer({}));
  for (int step = 0; step < 20000 && !picker->endgame(); ++step) {
    const size_t op = below(10);
    if (op < 4) {
      kelvo::detail::PickerPeer* p = live[below(live.size())];
      const uint32_t i = uint32_t(below(kPieces));
      if (!(p->bitfield && p->bitfield->test(i))) ++havers[i];
      picker->handleHave(p, i);
    } else if (op < 7) {
      kelvo::detail::PickerPeer* p = live[below(live.size())];
      std::optional<uint32_t> rarest;
      for (uint32_t i = 0; i < kPieces; ++i) {
        if (pieces[i].done || picker->requestedPeers(i).len() != 0 || !(p->bitfield && p->bitfield->test(i))) continue;
        if (!rarest || havers[i] < havers[*rarest]) rarest = i;
      }
      const int got = pick(p);
      if (rarest && !picker->endgame()) {
        ASSERT_GE(got, 0) << "step " << step;
        ASSERT_FALSE(pieces[size_t(got)].done) << "step " << step;
        ASSERT_EQ(havers[size_t(got)], havers[*rarest]) << "step " << step << " picked " << got;
        ASSERT_EQ(picker->requestedPeers(uint32_t(got)).len(), 1u);
      }
      if (got >= 0) downloads.emplace_back(p, uint32_t(got));
    } else if (op < 9 && !downloads.empty()) {
      const size_t k = below(downloads.size());
      auto [p, i] = downloads[k];
      downloads.erase(downloads.begin() + std::ptrdiff_t(k));
      if (op == 8) pieces[i].done = true;
      picker->handleCancelDownload(p, i);
    } else if (op == 9 && below(50) == 0) {
      const size_t k = below(live.size());
      kelvo::detail::PickerPeer* gone = live[k];
      for (uint32_t i = 0; i < kPieces; ++i)
        if (gone->bitfield && gone->bitfield->test(i)) --havers[i];
      picker->handleDisconnect(gone);
      std::erase_if(downloads, [&](const auto& d) { return d.first == gone; });
      live[k] = peer({});
    }
  }
  EXPECT_GT(std::count_if(pieces.begin(), pieces.end(), [](const auto& p) { return bool(p.done); }), 100);
}

TEST_F(PiecePickerTest, GapsForWebSeeds) {
  make(100, 20, 1);
  EXPECT_EQ(picker->maxWebseedPieces(), 5u);
  auto gaps = picker->findGaps();
  ASSERT_EQ(gaps.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(gaps[i], (kelvo::detail::PieceRange{i * 5, i * 5 + 5}));

  draws = {13};
  auto picked = picker->pickWebseed(srcs[0].get());
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->source, srcs[0].get());
  EXPECT_EQ((kelvo::detail::PieceRange{picked->begin, picked->end}), (kelvo::detail::PieceRange{65, 70}));
  for (uint32_t i = 60; i < 75; ++i) {
    EXPECT_EQ(picker->requestedWebseedSource(i), i >= 65 && i < 70 ? srcs[0].get() : nullptr) << i;
  }

  // Done pieces cut gaps, and a run still open ends at the last piece.
  make(45, 20, 1);  // 2 pieces a gap at the most
  pieces[5].done = true;
  pieces[40].unwanted = true;
  gaps = picker->findGaps();
  EXPECT_EQ(gaps[2], (kelvo::detail::PieceRange{4, 5}));
  EXPECT_EQ(gaps[3], (kelvo::detail::PieceRange{6, 8}));
  EXPECT_EQ(gaps.back(), (kelvo::detail::PieceRange{43, 45}));
  // Longest gaps are the 2-piece ones; the draw chooses among them only.
  draws = {2};
  picked = picker->pickWebseed(srcs[0].get());
  EXPECT_EQ((kelvo::detail::PieceRange{picked->begin, picked->end}), (kelvo::detail::PieceRange{6, 8}));
}

// 200 pieces, only 0–9 wanted and not done, so a run over 0–10 leaves no gap.
class WebseedSplitTest : public PiecePickerTest {
 protected:
  void SetUp() override {
    make(200, 20, 2);
    for (uint32_t i = 10; i < 200; ++i) pieces[i].done = true;
    first = run(0, 0, 10, 2);
    keepFirst = srcs[0]->downloader;
  }
  FakeRun* first = nullptr;
  // Held here too: a run the picker closes leaves its source, and the test still reads it.
  decltype(srcs[0]->downloader) keepFirst;
};

TEST_F(WebseedSplitTest, SecondSeedTakesHalfOfTheRemainingRun) {
  auto picked = picker->pickWebseed(srcs[1].get());
  ASSERT_TRUE(picked);
  EXPECT_EQ((kelvo::detail::PieceRange{picked->begin, picked->end}), (kelvo::detail::PieceRange{6, 10}));
  EXPECT_EQ(first->e, 6u);
  EXPECT_EQ(first->closes, 0);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(picker->requestedWebseedSource(i), i < 6 ? srcs[0].get() : srcs[1].get()) << i;
  }
  // Nothing more to split off a run at its last piece.
  srcs[1]->downloader = std::make_shared<FakeRun>(6, 10, 9);
  first->c = 5;
  kelvo::detail::WebseedSource third("http://third/");
  EXPECT_FALSE(picker->pickWebseed(&third));
}

TEST_F(WebseedSplitTest, PeerTakesTheTailOfARun) {
  kelvo::detail::PickerPeer* choking = peer({9}, true);
  EXPECT_EQ(pick(choking), -1);
  kelvo::detail::PickerPeer* p = peer({1, 9});
  auto r = picker->pickFor(p);
  ASSERT_TRUE(r.piece);
  EXPECT_EQ(r.piece->index, 9u);
  EXPECT_FALSE(r.allowedFast);
  EXPECT_EQ(first->e, 9u);
  EXPECT_EQ(picker->requestedWebseedSource(9), nullptr);

  // Piece 9 left the run: a gap now, which peers fill even while it is requested. Peers
  // take the run's tail from its end, never a piece at or before the current one.
  EXPECT_EQ(pick(peer({9})), 9);
  EXPECT_EQ(picker->requestedPeers(9).len(), 2u);
  EXPECT_EQ(pick(peer({8})), 8);
  EXPECT_EQ(pick(peer({2, 3})), 3);
  EXPECT_EQ(pick(peer({1, 2})), -1);
  EXPECT_EQ(first->e, 3u);
  EXPECT_EQ(first->closes, 0);
}

TEST_F(WebseedSplitTest, PeerFillsTheSmallestGapFromItsEnd) {
  for (uint32_t i = 30; i < 45; ++i) pieces[i].done = false;  // gaps 30–40 and 40–45
  EXPECT_EQ(pick(peer({31, 33, 42, 9})), 42);
  EXPECT_EQ(pick(peer({31, 33, 9})), 33);
  kelvo::detail::PickerPeer* p = peer({31, 9});
  picker->handleAllowedFast(p, 31);
  auto r = picker->pickFor(p);
  EXPECT_EQ(r.piece->index, 31u);
  EXPECT_TRUE(r.allowedFast);
  EXPECT_EQ(first->e, 10u);  // the run was left alone
}

TEST_F(WebseedSplitTest, StopAtAPassedPieceClosesTheRun) {
  auto meter = srcs[0]->downloadSpeed;
  first->c = 7;
  EXPECT_FALSE(picker->webseedStopAt(srcs[0].get(), 8));
  EXPECT_EQ(first->closes, 0);
  EXPECT_TRUE(picker->webseedStopAt(srcs[0].get(), 7));
  EXPECT_EQ(first->closes, 1);
  EXPECT_FALSE(srcs[0]->downloading());
  EXPECT_TRUE(meter->stopped());
  EXPECT_NE(srcs[0]->downloadSpeed, meter);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(picker->requestedWebseedSource(i), nullptr) << i;
  // The pieces are free for the next run.
  EXPECT_TRUE(picker->pickWebseed(srcs[1].get()));
}

TEST_F(WebseedSplitTest, FreeingPiecesOfAnotherSourceIsABrokenInvariant) {
  auto expectGuard = [](auto f, const char* want) {
    try {
      f();
      ADD_FAILURE() << "no guard for " << want;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), want);
    }
  };
  srcs[1]->downloader = std::make_shared<FakeRun>(0, 10, 1);
  expectGuard([&] { picker->webseedStopAt(srcs[1].get(), 5); }, "invalid source in piece #5: http://seed0/");
  srcs[1]->downloader = std::make_shared<FakeRun>(0, 10, 1);
  expectGuard([&] { picker->closeWebseedDownloader(srcs[1].get()); }, "invalid source in piece: 0");
}

}  // namespace
