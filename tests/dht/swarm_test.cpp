// A swarm of 32 nodes in this process on loopback, the first the router of all others: they
// find each other, an announced contact reaches another node, removing an info hash stops its
// deliveries, and a silent node is forgotten by the cleanup that finds it with 6 queries
// pending. Nothing any node sends leaves 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "nettools/nettools.h"
#include "support.h"

namespace {

using namespace dhttest;

// A node, its clock (moved by the test) and what arrived on its PeersRequestResults.
struct Member {
  std::unique_ptr<dht::DHT> node;
  std::shared_ptr<std::atomic<int64_t>> offsetNs = std::make_shared<std::atomic<int64_t>>(0);
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // info hash, contact
  bool has(const std::string& ih, const std::string& contact) {
    std::lock_guard lk(mu);
    return std::find(got.begin(), got.end(), std::make_pair(ih, contact)) != got.end();
  }
  void skip(std::chrono::seconds d) { *offsetNs += std::chrono::nanoseconds(d).count(); }
};

class Swarm {
 public:
  explicit Swarm(int n) {
    for (int i = 0; i < n; ++i) {
      auto m = std::make_unique<Member>();
      dht::Config c = testConfig(i == 0 ? "" : "127.0.0.1:" + std::to_string(members_[0]->node->config().port));
      c.listenPacket = sent.hook(io.ex());
      c.numTargetPeers = 0;  // as the session runs it: no searches of their own beyond the callers'
      c.clock = [off = m->offsetNs] { return dht::Clock::now() + std::chrono::nanoseconds(off->load()); };
      auto d = dht::makeNew(io.ex(), c);
      EXPECT_TRUE(d);
      m->node = std::move(*d);
      EXPECT_TRUE(m->node->start());
      drain(*m);
      members_.push_back(std::move(m));
      // The router learns each newcomer's id from its query before the next one asks it: the
      // newcomer knows the router once the answer came back.
      if (i > 0) EXPECT_TRUE(eventually([&] { return known(size_t(i)) >= 1; }));
    }
  }
  ~Swarm() {
    stopDrains_.fire();
    for (auto& m : members_) m->node->stop();
    for (auto& d : drains_) d.wait();
  }
  Member& operator[](size_t i) { return *members_[i]; }
  size_t size() const { return members_.size(); }
  size_t known(size_t i) {
    size_t n = 0;
    members_[i]->node->onLoop([&](dht::LoopState& s) { n = s.routingTable.length(); });
    return n;
  }
  size_t stored(size_t i, const std::string& ih, const std::string& contact) {
    size_t n = 0;
    members_[i]->node->onLoop([&](dht::LoopState& s) {
      auto* set = s.peerStore.get(ih);
      n = set && set->contains(contact);
    });
    return n;
  }
  int port(size_t i) { return members_[i]->node->config().port; }

  IoThreads io{4};
  SentTo sent;

 private:
  void drain(Member& m) {
    drains_.push_back(asio::co_spawn(
        asio::make_strand(io.ex()),
        [](Member* m, kelvo::Signal* stop) -> kelvo::Awaitable<void> {
          for (;;) {
            auto r = co_await m->node->peersRequestResults.recv(stop);
            if (!r) co_return;
            std::lock_guard lk(m->mu);
            for (auto& [ih, peers] : *r) {
              for (auto& p : peers) m->got.emplace_back(ih, p);
            }
          }
        }(&m, &stopDrains_),
        asio::use_future));
  }
  std::vector<std::unique_ptr<Member>> members_;
  kelvo::Signal stopDrains_;
  std::vector<std::future<void>> drains_;
};

// A node's datagrams are never sent twice, and the tables of a swarm that is filling in churn
// (each answer from inside a node's neighbourhood displaces its farthest member): an answer
// that comes back after the asker forgot the answering node is dropped as unknown, an announce
// is refused by a node that has just forgotten the announcer, and a search may reach a node
// before the announce does. So callers ask again on a period, as the engine's DHT announcer
// does. Here: ask(round), and again after moving the askers' clocks past the 15 s in which a
// node is not asked twice about one info hash, until got() holds; each round's answers get
// 5 s, at most 8 rounds.
bool askInRounds(Swarm& s, std::initializer_list<size_t> askers, const std::function<void(int)>& ask,
                 const std::function<bool()>& got) {
  for (int round = 0; round < 8; ++round) {
    ask(round);
    if (eventually(got, 5000ms)) return true;
    for (size_t i : askers) s[i].skip(std::chrono::seconds(16));
  }
  return false;
}

TEST(DhtSwarm, FindsEachOtherAnnouncesAndStopsDelivering) {
  Swarm s(32);
  for (size_t i = 0; i < s.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return s.known(i) >= 8; }, 20000ms)) << "node " << i << " knows " << s.known(i);
  }

  // Node 5 announces itself for an info hash at port 5555; node 20 asks for its peers.
  std::string ih(20, '\0');
  ih[0] = '\x5a';
  std::string contact5 = nettools::dottedPortToBinary("127.0.0.1:5555");
  await(s.io.ex(), s[5].node->peersRequestPort(ih, true, 5555));
  ASSERT_TRUE(eventually([&] {
    for (size_t i = 0; i < s.size(); ++i) {
      if (i != 5 && s.stored(i, ih, contact5)) return true;
    }
    return false;
  }, 20000ms));
  // Node 5 announces again in later rounds, as the announcer would: a node that refused
  // its first announce, or one nearer the info hash that node 20 has learnt of, takes it.
  EXPECT_TRUE(askInRounds(
      s, {5, 20},
      [&](int round) {
        if (round > 0) await(s.io.ex(), s[5].node->peersRequestPort(ih, true, 5555));
        await(s.io.ex(), s[20].node->peersRequest(ih, false));
      },
      [&] { return s[20].has(ih, contact5); }));

  // Node 9 announces an info hash equal to node 3's id, so node 3 is the first it asks and
  // announces to; node 3 announces the same info hash and gets node 9's contact delivered.
  const std::string ih2 = s[3].node->nodeId();
  std::string contact9 = nettools::dottedPortToBinary("127.0.0.1:9001");
  await(s.io.ex(), s[9].node->addNode("127.0.0.1:" + std::to_string(s.port(3))));
  ASSERT_TRUE(eventually([&] {
    bool known = false;
    s[9].node->onLoop([&](dht::LoopState& st) {
      auto near = st.routingTable.lookup(ih2);
      known = !near.empty() && near[0]->id == ih2;
    });
    return known;
  }, 20000ms));
  await(s.io.ex(), s[3].node->peersRequestPort(ih2, true, 3003));
  ASSERT_TRUE(askInRounds(
      s, {9}, [&](int) { await(s.io.ex(), s[9].node->peersRequestPort(ih2, true, 9001)); },
      [&] { return s[3].has(ih2, contact9); }));

  // Removed at node 3: an announce there is stored but no longer delivered. The announcer is
  // a socket of the test, which takes a token from node 3 and is known to it once pinged.
  await(s.io.ex(), s[3].node->removeInfoHash(ih2));
  RawPeer raw;
  BencodeDict q;
  q["id"] = id20('w');
  q["info_hash"] = ih2;
  raw.send(query("g", "get_peers", q), s.port(3));
  auto answer = raw.recvReply();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(eventually([&] {  // node 3 knows the socket once it has pinged it
    bool known = false;
    s[3].node->onLoop([&](dht::LoopState& st) {
      auto f = st.routingTable.hostPortToNode(raw.addr(), "udp4");
      known = f && f->known;
    });
    return known;
  }));
  q["port"] = int64_t(9002);
  q["token"] = RawPeer::str(*answer->get("r"), "token");
  raw.send(query("a", "announce_peer", q), s.port(3));
  ASSERT_TRUE(raw.recvReply());
  std::string contactRaw = nettools::dottedPortToBinary("127.0.0.1:9002");
  ASSERT_TRUE(eventually([&] { return s.stored(3, ih2, contactRaw) == 1; }, 5000ms));
  std::this_thread::sleep_for(300ms);  // a wrong delivery would reach the drain by now
  EXPECT_FALSE(s[3].has(ih2, contactRaw));

  for (const auto& ip : s.sent.ips()) EXPECT_EQ(ip, "127.0.0.1");
}

TEST(DhtSwarm, SilentNodeForgottenWithSixPendingQueries) {
  IoThreads io;
  SentTo sent;
  RawPeer router, silent;
  dht::Config c = testConfig(router.addr());
  c.listenPacket = sent.hook(io.ex());
  c.cleanupPeriod = 150ms;
  auto d = dht::makeNew(io.ex(), c);
  ASSERT_TRUE(d);
  auto& node = **d;
  ASSERT_TRUE(node.start());
  int port = node.config().port;
  // The silent node makes itself known with a query and never answers anything.
  BencodeDict a;
  a["id"] = id20('s');
  silent.send(query("1", "ping", a), port);
  int pings = 0;
  bool forgotten = false;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!forgotten && std::chrono::steady_clock::now() < end) {
    if (silent.recvQuery("ping", 50ms)) ++pings;
    node.onLoop([&](dht::LoopState& s) {
      auto f = s.routingTable.hostPortToNode(silent.addr(), "udp4");
      forgotten = pings > 0 && f && !f->known;
    });
  }
  EXPECT_TRUE(forgotten);
  // Pinged once on arrival and once by each of the five cleanups that kept it.
  while (silent.recvQuery("ping", 50ms)) ++pings;
  EXPECT_EQ(pings, 6);
  node.stop();
  for (const auto& ip : sent.ips()) EXPECT_EQ(ip, "127.0.0.1");
}

}  // namespace
