// One node on 127.0.0.1 and sockets of the test that speak KRPC to it by hand: what it sends
// at start, what it answers, the tokens behind announces, the limits on what arrives, and the
// requests of its callers. Every node names its routers here; none talks to anyone else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "nettools/nettools.h"
#include "support.h"
#include "support/eventually.h"

namespace {

using namespace dhttest;
using kelvo::BencodeList;

// Keeps every line the node logs.
class Lines : public dht::DebugLogger {
 public:
  void debug(std::string_view l) override { add(l); }
  void info(std::string_view l) override { add(l); }
  void error(std::string_view l) override { add(l); }
  size_t count(std::string_view part) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  void add(std::string_view l) {
    std::lock_guard lk(mu_);
    if (std::getenv("DHT_TEST_LOG")) fprintf(stderr, "dht: %.*s\n", int(l.size()), l.data());
    lines_.emplace_back(l);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  void TearDown() override {
    if (node) node->stop();
    // Nothing the node sent went anywhere but loopback.
    for (const auto& ip : sent.ips()) EXPECT_EQ(ip, "127.0.0.1");
  }
  void make(dht::Config c) {
    c.listenPacket = sent.hook(io.ex());
    auto n = dht::makeNew(io.ex(), std::move(c), lines);
    ASSERT_TRUE(n) << n.error().message();
    node = std::move(*n);
  }
  void start(dht::Config c) {
    make(std::move(c));
    ASSERT_TRUE(node->start());
    port = node->config().port;
  }
  // Answers the node's ping at start so that the router is a known, reachable node.
  void answerStart(RawPeer& router, const std::string& routerId) {
    auto ping = router.recvQuery("ping");
    ASSERT_TRUE(ping);
    BencodeDict r;
    r["id"] = routerId;
    router.send(reply(RawPeer::str(*ping, "t"), r), port);
    ASSERT_TRUE(eventually([&] { return node->counters().totalRecvPingReply.load() == 1; }));
  }
  int64_t counter(const std::string& name) { return node->counters().get(name); }

  IoThreads io;
  SentTo sent;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::unique_ptr<dht::DHT> node;
  int port = 0;
};

TEST_F(NodeTest, StartsOnTheChosenPortAndGreetsItsRouters) {
  RawPeer router;
  make(testConfig(router.addr()));
  // A Port call made before the loop runs is answered once it does.
  auto early = asio::co_spawn(asio::make_strand(io.ex()), node->port(), asio::use_future);
  EXPECT_EQ(early.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(node->start());
  int p = early.get();
  EXPECT_GT(p, 0);
  EXPECT_EQ(p, await(io.ex(), node->port()));
  auto ping = router.recvQuery("ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(RawPeer::str(*ping->get("a"), "id"), node->nodeId());
  auto fn = router.recvQuery("find_node");
  ASSERT_TRUE(fn);
  EXPECT_EQ(RawPeer::str(*fn->get("a"), "target"), node->nodeId());
  // The published statistics: one object with every counter and the reachable table.
  auto j = node->countersJson();
  for (const char* name : {"totalNodesReached", "totalSent", "totalRecv", "totalWrittenBytes", "totalNodes",
                           "totalKilledNodes", "totalDroppedPackets", "reachableNodes"}) {
    EXPECT_NE(j.find(std::string("\"") + name + "\""), std::string::npos) << name;
  }
  EXPECT_GE(counter("totalSent"), 2);
}

TEST_F(NodeTest, StartFailsWithTheSocketsError) {
  dht::Config c = testConfig("127.0.0.1:9");
  c.address = "192.0.2.55";  // not an address of this machine
  make(c);
  auto r = node->start();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("bind"), std::string::npos) << r.error().message();
}

TEST_F(NodeTest, GetPeersGivesValuesAndATokenBoundToTheAddress) {
  RawPeer router;
  start(testConfig(router.addr()));
  RawPeer a, b, c;
  std::string ih(20, 'I');
  auto tokenFor = [&](RawPeer& p, const std::string& hash) {
    BencodeDict q;
    q["id"] = id20('a');
    q["info_hash"] = hash;
    p.send(query("g", "get_peers", q), port);
    auto r = p.recvReply();
    EXPECT_TRUE(r);
    return r ? RawPeer::str(*r->get("r"), "token") : std::string();
  };
  auto announce = [&](RawPeer& p, const std::string& hash, const std::string& token, int peerPort) {
    BencodeDict q;
    q["id"] = id20('a');
    q["info_hash"] = hash;
    q["port"] = int64_t(peerPort);
    q["token"] = token;
    p.send(query("an", "announce_peer", q), port);
    auto r = p.recvReply();
    ASSERT_TRUE(r);  // answered, valid token or not
    EXPECT_EQ(RawPeer::str(*r, "t"), "an");
    EXPECT_EQ(RawPeer::str(*r->get("r"), "id"), node->nodeId());
  };
  auto valuesOf = [&](const std::string& hash) {
    BencodeDict q;
    q["id"] = id20('b');
    q["info_hash"] = hash;
    b.send(query("v", "get_peers", q), port);
    std::vector<std::string> out;
    auto r = b.recvReply();
    EXPECT_TRUE(r);
    if (!r) return out;
    const BencodeValue* rr = r->get("r");
    EXPECT_EQ(RawPeer::str(*rr, "token").size(), 40u);
    if (const BencodeValue* v = rr->get("values")) {
      EXPECT_EQ(rr->get("nodes"), nullptr);  // values, never nodes as well
      for (const auto& x : v->asList()) out.push_back(x.asString());
    }
    return out;
  };

  std::string token = tokenFor(a, ih);
  ASSERT_EQ(token.size(), 40u);
  // The get_peers made the node ping a, which puts a into its table.
  ASSERT_TRUE(eventually([&] { return counter("totalSentPing") >= 2; }));
  EXPECT_TRUE(valuesOf(ih).empty());
  announce(a, ih, token, 7000);
  EXPECT_EQ(valuesOf(ih), std::vector<std::string>{nettools::dottedPortToBinary("127.0.0.1:7000")});

  // The same token from another port of the same IP: refused, still answered.
  std::string ih2(20, 'J');
  tokenFor(c, ih2);
  ASSERT_TRUE(eventually([&] { return counter("totalSentPing") >= 3; }));
  announce(c, ih2, tokenFor(a, ih2), 7001);
  EXPECT_TRUE(valuesOf(ih2).empty());
  // A bad port is refused the same way.
  announce(a, ih2, tokenFor(a, ih2), 70000);
  EXPECT_TRUE(valuesOf(ih2).empty());

  // Valid across one rotation of the secrets, refused after two.
  std::string t1 = tokenFor(a, ih2);
  node->onLoop([&](dht::LoopState& s) { node->rotateTokenSecrets(s); });
  announce(a, ih2, t1, 7002);
  EXPECT_EQ(valuesOf(ih2).size(), 1u);
  std::string ih3(20, 'K');
  std::string t2 = tokenFor(a, ih3);
  node->onLoop([&](dht::LoopState& s) {
    node->rotateTokenSecrets(s);
    node->rotateTokenSecrets(s);
  });
  announce(a, ih3, t2, 7003);
  EXPECT_TRUE(valuesOf(ih3).empty());
}

TEST_F(NodeTest, AnswersOnlyPendingTransactionsAndPingsStrangers) {
  RawPeer router;
  start(testConfig(router.addr()));
  auto ping = router.recvQuery("ping");
  ASSERT_TRUE(ping);
  BencodeDict r;
  r["id"] = id20('r');
  std::string t = RawPeer::str(*ping, "t");
  router.send(reply(t + "x", r), port);  // no such transaction
  // Handled once it is logged.
  ASSERT_TRUE(eventually([&] { return lines->count("DHT: Unknown query id: " + t + "x") >= 1; }));
  EXPECT_EQ(counter("totalRecvPingReply"), 0);
  EXPECT_EQ(counter("totalNodesReached"), 0);
  EXPECT_EQ(lines->count("DHT: Unknown query id: " + t + "x"), 1u);
  router.send(reply(t, r), port);
  ASSERT_TRUE(eventually([&] { return counter("totalRecvPingReply") == 1; }));
  EXPECT_EQ(counter("totalNodesReached"), 1);
  router.send(reply(t, r), port);  // the same answer again: no longer pending

  // The node reads its datagrams in turn: once it answers the stranger's, which came after,
  // the repeated answer was handled.
  RawPeer stranger;
  BencodeDict s;
  s["id"] = id20('s');
  stranger.send(reply("zz", s), port);
  auto p = stranger.recvQuery("ping");
  ASSERT_TRUE(p);
  EXPECT_EQ(counter("totalRecvPingReply"), 1);
  EXPECT_EQ(RawPeer::str(*p->get("a"), "id"), node->nodeId());
  // A reply with a short id, or one carrying the node's own id, is dropped.
  BencodeDict bogus;
  bogus["id"] = "short";
  stranger.send(reply("zz", bogus), port);
  BencodeDict self;
  self["id"] = node->nodeId();
  stranger.send(reply("zz", self), port);
  EXPECT_TRUE(eventually([&] {
    return lines->count("bogus node id") == 1 && lines->count("DHT received reply from self") == 1;
  }));
}

TEST_F(NodeTest, FiftyPacketsAMinuteFromOneAddress) {
  RawPeer router;
  dht::Config c = testConfig(router.addr());
  c.clientPerMinuteLimit = 50;
  start(c);
  RawPeer flood;
  BencodeDict a;
  a["id"] = id20('f');
  for (int i = 0; i < 60; ++i) flood.send(query(std::to_string(i), "ping", a), port);
  ASSERT_TRUE(eventually([&] { return counter("totalRecv") >= 60; }));
  int replies = 0;
  while (flood.recvReply(500ms)) ++replies;
  EXPECT_EQ(replies, 50);
  EXPECT_EQ(counter("totalPacketsFromBlockedHosts"), 10);
}

TEST_F(NodeTest, RateBudgetDropsAndCounts) {
  RawPeer router;
  dht::Config c = testConfig(router.addr());
  c.rateLimit = 5;  // raised to 10; the budget starts at 5
  start(c);
  RawPeer flood;
  BencodeDict a;
  a["id"] = id20('f');
  for (int i = 0; i < 40; ++i) flood.send(query(std::to_string(i), "ping", a), port);
  ASSERT_TRUE(eventually([&] { return counter("totalRecv") >= 40; }));
  int replies = 0;
  while (flood.recvReply(300ms)) ++replies;
  EXPECT_GE(replies, 5);
  EXPECT_LT(replies, 40);
  EXPECT_EQ(counter("totalDroppedPackets"), 40 - replies);
}

TEST_F(NodeTest, UndecodableDatagramsCostOneLineEach) {
  RawPeer router;
  start(testConfig(router.addr()));
  RawPeer p;
  const std::string bad[] = {"d1:ti5e1:y1:qe", "d1:t", std::string(4096, 'd'),
                             "d1:ad" + std::string(5000, 'l') + std::string(5000, 'e') + "ee"};
  for (const auto& b : bad) p.send(b, port);
  p.send(std::string("not a dictionary"), port);
  p.send(std::string("d1:t2:aa1:y1:ee"), port);  // an error message: dropped
  BencodeDict a;
  a["id"] = id20('p');
  p.send(query("ok", "ping", a), port);
  auto r = p.recvReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(RawPeer::str(*r, "t"), "ok");
  EXPECT_EQ(lines->count("DHT: readResponse Error"), std::size(bad));
  EXPECT_EQ(lines->count("Malformed DHT packet."), 1u);
  EXPECT_EQ(lines->count("Bogus DHT query"), 1u);
  EXPECT_EQ(lines->count("Received packet with len >= 4096"), 2u);  // the 4096 'd's and the deep one
  // Unknown queries are not answered.
  p.send(query("u", "vote", a), port);
  EXPECT_FALSE(p.recvReply(200ms));
}

TEST_F(NodeTest, RequestsBatchPerInfoHashAndAnnounceWithTheLastOptions) {
  RawPeer router;
  auto skew = std::make_shared<std::atomic<int64_t>>(0);
  dht::Config c = testConfig(router.addr());
  c.clock = [skew] { return dht::Clock::now() + std::chrono::seconds(skew->load()); };
  make(c);
  std::string ih(20, 'H');
  // Queued before the loop runs: one search, the last request's options.
  await(io.ex(), node->peersRequestPort(ih, false, 0));
  await(io.ex(), node->peersRequestPort(ih, true, 1111));
  await(io.ex(), node->peersRequestPort(ih, true, 7777));
  ASSERT_TRUE(node->start());
  port = node->config().port;
  answerStart(router, id20('r'));
  std::optional<BencodeValue> gp;
  int getPeers = 0;
  for (auto v = router.recv(500ms); v; v = router.recv(500ms)) {
    if (RawPeer::str(*v, "q") == "get_peers") {
      ++getPeers;
      gp = v;
    }
  }
  ASSERT_EQ(getPeers, 1);
  EXPECT_EQ(RawPeer::str(*gp->get("a"), "info_hash"), ih);
  // The answer's values arrive on PeersRequestResults and the node announces to the router.
  BencodeDict r;
  r["id"] = id20('r');
  r["token"] = "tok";
  std::string peer = nettools::dottedPortToBinary("10.0.0.7:51413");
  r["values"] = BencodeList{BencodeValue(peer)};
  router.send(reply(RawPeer::str(*gp, "t"), r), port);
  auto got = await(io.ex(), node->peersRequestResults.recv());
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[ih], std::vector<std::string>{peer});
  auto ann = router.recvQuery("announce_peer");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->get("a")->get("port")->asInt(), 7777);
  EXPECT_EQ(RawPeer::str(*ann->get("a"), "token"), "tok");

  // Removed: an answer for it no longer leads to an announce.
  await(io.ex(), node->removeInfoHash(ih));
  *skew = 20;  // the router may be asked about it again
  await(io.ex(), node->peersRequest(ih, false));
  auto again = router.recvQuery("get_peers");
  ASSERT_TRUE(again);
  router.send(reply(RawPeer::str(*again, "t"), r), port);
  ASSERT_TRUE(await(io.ex(), node->peersRequestResults.recv()));
  EXPECT_FALSE(router.recvQuery("announce_peer", 300ms));
}

TEST_F(NodeTest, FindNodeAnswersWithUpToEightNodes) {
  RawPeer router;
  start(testConfig(router.addr()));
  answerStart(router, id20('r'));
  // Ten nodes learnt from a find_node answer of the router.
  auto fn = router.recvQuery("find_node");
  ASSERT_TRUE(fn);
  std::string list;
  for (int i = 0; i < 10; ++i) {
    list += std::string(19, 'n') + static_cast<char>(i) + nettools::dottedPortToBinary("127.0.0.1:" + std::to_string(20000 + i));
  }
  BencodeDict r;
  r["id"] = id20('r');
  r["nodes"] = list;
  router.send(reply(RawPeer::str(*fn, "t"), r), port);
  ASSERT_TRUE(eventually([&] { return counter("totalRecvFindNodeReply") >= 1; }));
  RawPeer asker;
  BencodeDict a;
  a["id"] = id20('q');
  a["target"] = std::string(19, 'n') + '\x03';
  asker.send(query("f", "find_node", a), port);
  auto got = asker.recvReply();
  ASSERT_TRUE(got);
  std::string nodes = RawPeer::str(*got->get("r"), "nodes");
  ASSERT_EQ(nodes.size(), 8u * 26);
  EXPECT_EQ(nodes.substr(0, 20), std::string(19, 'n') + '\x03');  // the target itself first
}

TEST_F(NodeTest, StoreFolderThatIsAFileFailsNew) {
  auto dir = std::filesystem::temp_directory_path() / ("dhtstore-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const char* old = std::getenv("HOME");
  std::string oldHome = old ? old : "";
  ::setenv("HOME", dir.c_str(), 1);
  dht::Config c = testConfig("127.0.0.1:9");
  c.saveRoutingTable = true;
  c.port = 0;
  {
    // A usable folder: the id is kept in dht-<port> and read back by the next node.
    auto a = dht::makeNew(io.ex(), c);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE(std::filesystem::exists(dir / ".quillmoss" / "dht-0"));
    auto b = dht::makeNew(io.ex(), c);
    ASSERT_TRUE(b);
    EXPECT_EQ((*a)->nodeId(), (*b)->nodeId());
  }
  std::filesystem::remove_all(dir / ".quillmoss");
  std::ofstream(dir / ".quillmoss") << "a file";
  auto bad = dht::makeNew(io.ex(), c);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("expected directory"), std::string::npos) << bad.error().message();
  if (old) ::setenv("HOME", oldHome.c_str(), 1); else ::unsetenv("HOME");
  std::filesystem::remove_all(dir);
}

TEST(Defaults, NewConfigHoldsTheTableDefaults) {
  auto c = dht::defaultConfig();
  EXPECT_EQ(c.numTargetPeers, 5);
  EXPECT_EQ(c.maxNodes, 500);
  EXPECT_EQ(c.cleanupPeriod, std::chrono::minutes(15));
  EXPECT_TRUE(c.saveRoutingTable);
  EXPECT_EQ(c.savePeriod, std::chrono::minutes(5));
  EXPECT_EQ(c.rateLimit, 100);
  EXPECT_EQ(c.maxInfoHashes, 2048);
  EXPECT_EQ(c.maxInfoHashPeers, 256);
  EXPECT_EQ(c.clientPerMinuteLimit, 50);
  EXPECT_EQ(c.throttlerTrackedClients, 1000);
  EXPECT_EQ(c.udpProto, "udp4");
  int routers = 0;
  for (size_t p = c.dhtRouters.find(":6881"); p != std::string::npos; p = c.dhtRouters.find(":6881", p + 1)) ++routers;
  EXPECT_EQ(routers, 3);
}

}  // namespace
