#include "kelvo/unchoker.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>

#include <boost/asio/strand.hpp>

#include "support.h"

namespace {

using kelvo::Awaitable;
using kelvo::detail::Unchoker;

struct ChokeFakePeer : kelvo::detail::UnchokerPeer {
  ChokeFakePeer(int64_t down, int64_t up = 0, bool interest = true) : down(down), up(up), interest(interest) {}
  Awaitable<void> choke() override {
    ++chokes;
    chokingFlag = true;
    co_return;
  }
  bool choking() const override { return chokingFlag; }
  int64_t downloadSpeed() const override { return down; }
  bool interested() const override { return interest; }
  bool optimistic() const override { return opt; }
  void setOptimistic(bool v) override { opt = v; }
  Awaitable<void> unchoke() override {
    ++unchokes;
    chokingFlag = false;
    co_return;
  }
  int64_t uploadSpeed() const override { return up; }
  int messages() const { return chokes + unchokes; }

  int64_t down, up;
  bool interest;
  bool chokingFlag = true, opt = false;
  int chokes = 0, unchokes = 0;
};

// Draws taken from a list, so a test fixes which candidate wins an optimistic place.
struct Draws {
  std::deque<uint64_t> next;
  kelvo::RandomBelow fn() {
    return [this](uint64_t n) {
      uint64_t v = next.empty() ? 0 : next.front();
      if (!next.empty()) next.pop_front();
      return v % n;
    };
  }
};

class UnchokerTest : public ::testing::Test {
 protected:
  void tick(Unchoker& u, bool completed = false) { kelvotest::run(io.ex(), u.tickUnchoke(peerList(), completed)); }
  void fast(Unchoker& u, ChokeFakePeer* p) { kelvotest::run(io.ex(), u.fastUnchoke(p)); }
  std::vector<kelvo::detail::UnchokerPeer*> peerList() {
    std::vector<kelvo::detail::UnchokerPeer*> v;
    for (auto& p : peers) v.push_back(p.get());
    return v;
  }
  ChokeFakePeer* add(int64_t down, int64_t up = 0, bool interested = true) {
    peers.push_back(std::make_unique<ChokeFakePeer>(down, up, interested));
    return peers.back().get();
  }
  // Five interested peers at 50, 40, 30, 20 and 10 kB/s, handed over out of order.
  void fivePeers() {
    for (int64_t s : {30, 10, 50, 20, 40}) add(s * 1000);
  }
  ChokeFakePeer* at(int64_t kbps) {
    for (auto& p : peers)
      if (p->down == kbps * 1000) return p.get();
    return nullptr;
  }

  kelvotest::IoThreads io{1};
  std::vector<std::unique_ptr<ChokeFakePeer>> peers;
  Draws draws;
};

// The first tick gives the three fastest merit places and one of the two slower peers,
// drawn at random, the optimistic place; the other one is choked. The draw decides which.
TEST_F(UnchokerTest, FirstTickMeritThenOneAtRandom) {
  std::set<int64_t> chosen;
  for (uint64_t draw : {0, 1}) {
    SCOPED_TRACE(draw);
    peers.clear();
    fivePeers();
    draws.next = {draw};
    Unchoker u(3, 1, draws.fn());
    tick(u);
    for (int64_t s : {50, 40, 30}) {
      EXPECT_FALSE(at(s)->choking());
      EXPECT_FALSE(at(s)->optimistic());
      EXPECT_TRUE(u.peersUnchoked().has(at(s)));
    }
    ASSERT_EQ(u.peersUnchokedOptimistic().len(), 1u);
    auto* lucky = static_cast<ChokeFakePeer*>(u.peersUnchokedOptimistic().items[0]);
    ChokeFakePeer* other = lucky == at(20) ? at(10) : at(20);
    EXPECT_TRUE(lucky == at(20) || lucky == at(10));
    EXPECT_TRUE(lucky->optimistic());
    EXPECT_FALSE(lucky->choking());
    EXPECT_TRUE(other->choking());
    EXPECT_EQ(other->messages(), 0);  // it was choked already: nothing sent
    EXPECT_EQ(u.peersUnchoked().len(), 3u);
    EXPECT_EQ(u.round(), 1);
    chosen.insert(lucky->down);
  }
  EXPECT_EQ(chosen, (std::set<int64_t>{10000, 20000}));
}

// The optimistic holder keeps its place on the two ticks after, even as the slowest peer;
// on the third it competes again, with one of three outcomes.
TEST_F(UnchokerTest, OptimisticPlaceHeldUntilTheNextOptimisticTick) {
  struct Case {
    const char* name;
    int64_t luckySpeedThen;  // its speed at the third tick, kB/s
    uint64_t draw;           // the draw among the peers left after the merit places
    bool merit, optimistic, choked;
  };
  const Case cases[] = {
      {"becomes one of the fastest", 60, 0, true, false, false},
      {"drawn again", 10, 1, false, true, false},
      {"loses its place", 10, 0, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers.clear();
    fivePeers();
    draws.next = {1};  // the 10 kB/s peer: the candidates after the merit walk are 20, 10
    Unchoker u(3, 1, draws.fn());
    tick(u);
    ChokeFakePeer* lucky = at(10);
    ASSERT_TRUE(lucky->optimistic());
    for (int i = 0; i < 2; ++i) {
      tick(u);
      EXPECT_TRUE(lucky->optimistic());
      EXPECT_FALSE(lucky->choking());
      EXPECT_EQ(u.peersUnchoked().len(), 3u);
      EXPECT_TRUE(at(20)->choking());
    }
    EXPECT_EQ(lucky->messages(), 1);  // one unchoke in three ticks
    EXPECT_EQ(u.round(), 0);

    lucky->down = c.luckySpeedThen * 1000;
    // Left after the merit walk: [20, 10] or, when the lucky one is fastest, [30, 20].
    draws.next = {c.draw};
    tick(u);
    EXPECT_EQ(u.peersUnchoked().has(lucky), c.merit);
    EXPECT_EQ(u.peersUnchokedOptimistic().has(lucky), c.optimistic);
    EXPECT_EQ(lucky->optimistic(), c.optimistic);
    EXPECT_EQ(lucky->choking(), c.choked);
    EXPECT_EQ(lucky->messages(), c.choked ? 2 : 1);  // moving to merit sends nothing
    EXPECT_EQ(u.peersUnchoked().len(), 3u);
    EXPECT_EQ(u.peersUnchokedOptimistic().len(), 1u);
  }
}

TEST_F(UnchokerTest, SeedingSortsByUploadSpeed) {
  // Fast senders to us, slow receivers from us, and the other way round.
  ChokeFakePeer* a = add(90, 1);
  ChokeFakePeer* b = add(80, 2);
  ChokeFakePeer* c = add(1, 70);
  ChokeFakePeer* d = add(2, 60);
  ChokeFakePeer* e = add(3, 50);
  draws.next = {0};
  Unchoker u(3, 1, draws.fn());
  tick(u, true);
  for (ChokeFakePeer* p : {c, d, e}) EXPECT_TRUE(u.peersUnchoked().has(p));
  EXPECT_EQ(u.peersUnchokedOptimistic().len(), 1u);
  EXPECT_NE(a->choking(), b->choking());
}

TEST_F(UnchokerTest, TickLeavesPeersThatAreNotInterested) {
  Unchoker u(3, 1, draws.fn());
  ChokeFakePeer* p = add(100);
  tick(u);
  EXPECT_FALSE(p->choking());
  p->interest = false;
  tick(u);
  EXPECT_FALSE(p->choking());  // stays unchoked while not interested
  EXPECT_EQ(p->messages(), 1);

  // Without interested peers a tick only moves the round.
  peers.clear();
  Unchoker v(3, 1, draws.fn());
  add(100, 100, false);
  for (int r : {1, 2, 0, 1}) {
    tick(v);
    EXPECT_EQ(v.round(), r);
  }
  EXPECT_EQ(peers[0]->messages(), 0);
  EXPECT_EQ(v.peersUnchoked().len() + v.peersUnchokedOptimistic().len(), 0u);
}

TEST_F(UnchokerTest, FastUnchokeTakesAFreePlace) {
  Unchoker u(3, 1, draws.fn());
  ChokeFakePeer* bored = add(1, 1, false);
  fast(u, bored);
  EXPECT_TRUE(bored->choking());

  ChokeFakePeer* p[5];
  for (int i = 0; i < 5; ++i) p[i] = add(i);
  for (int i = 0; i < 3; ++i) fast(u, p[i]);
  EXPECT_EQ(u.peersUnchoked().len(), 3u);
  fast(u, p[3]);  // merit places full: the optimistic one
  EXPECT_TRUE(u.peersUnchokedOptimistic().has(p[3]));
  EXPECT_TRUE(p[3]->optimistic());
  fast(u, p[4]);  // every place taken: waits for the tick
  EXPECT_TRUE(p[4]->choking());
  fast(u, p[0]);  // already unchoked: nothing sent again
  EXPECT_EQ(p[0]->messages(), 1);

  u.handleDisconnect(p[0]);
  u.handleDisconnect(p[3]);
  EXPECT_FALSE(u.peersUnchoked().has(p[0]));
  EXPECT_EQ(u.peersUnchokedOptimistic().len(), 0u);
  fast(u, p[4]);  // a merit place is free again
  EXPECT_TRUE(u.peersUnchoked().has(p[4]));
}

// A new peer that lacks our pieces takes a free merit place before it is interested, never
// the optimistic one, and keeps it through a tick while it is not interested.
TEST_F(UnchokerTest, ANewPeerTakesAFreeMeritPlaceOnly) {
  Unchoker u(2, 1, draws.fn());
  ChokeFakePeer* p[3];
  for (auto& q : p) q = add(1, 1, false);
  auto unchokeNew = [&](ChokeFakePeer* q) { kelvotest::run(io.ex(), u.unchokeNew(q)); };
  unchokeNew(p[0]);
  unchokeNew(p[1]);
  EXPECT_FALSE(p[0]->choking());
  EXPECT_FALSE(p[1]->choking());
  unchokeNew(p[2]);
  EXPECT_TRUE(p[2]->choking()) << "merit places full; the optimistic place is not for it";
  EXPECT_EQ(u.peersUnchokedOptimistic().len(), 0u);
  unchokeNew(p[0]);
  EXPECT_EQ(p[0]->messages(), 1) << "already unchoked: nothing sent again";
  tick(u);
  EXPECT_FALSE(p[0]->choking());
  EXPECT_EQ(p[0]->messages(), 1);
}

}  // namespace
