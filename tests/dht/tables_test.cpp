// The node's pieces without a socket: compact addresses, node lists, transaction ids, the
// peer store, the per-address throttle and the routing table with its cleanup.
#include <gtest/gtest.h>

#include "dht/dht.h"
#include "dht/krpc.h"
#include "dht/peerstore.h"
#include "dht/routing.h"
#include "dht/throttle.h"
#include "nettools/nettools.h"

namespace {

using namespace std::chrono_literals;
using dht::NodePtr;

// Takes ints, so a value above 0x7f such as 0xE1 can stand in the braces without a narrowing
// error; the cast then keeps its low byte. Zero bytes are kept too, because push_back does not
// stop at them as a C string would.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(Nettools, CompactAddressesBothWays) {
  // The compact form is the address bytes followed by the port, high byte first: 6881 is 0x1AE1,
  // so it ends in 1A E1. A text that cannot be converted gives an empty string, which covers host
  // names, a missing port, and ports that are negative, above 65535 or in hex. Port 0 is converted
  // like any other.
  struct Case {
    std::string text;
    std::string compact;
  } cases[] = {
      {"192.0.2.1:6881", bytes({0xC0, 0x00, 0x02, 0x01, 0x1A, 0xE1})},
      {"[::ffff:192.0.2.1]:80", bytes({0xC0, 0x00, 0x02, 0x01, 0x00, 0x50})},  // mapped: 4 bytes
      {"[2001:db8::1]:1", bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1})},
      {"10.0.0.1:0", bytes({10, 0, 0, 1, 0, 0})},
      {"10.0.0.1:65535", bytes({10, 0, 0, 1, 0xff, 0xff})},
      {"example.org:6881", ""},
      {"10.0.0.1:70000", ""},
      {"10.0.0.1:-1", ""},
      {"10.0.0.1:", ""},
      {"10.0.0.1", ""},
      {"10.0.0.1:0x10", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nettools::dottedPortToBinary(c.text), c.compact) << c.text;
  }
  // The way back goes by length alone: 6 bytes are read as IPv4 and 18 as IPv6, which gets
  // brackets so the port stays separable. Other lengths, here 7 and 0, give an empty string.
  EXPECT_EQ(nettools::binaryToDottedPort(bytes({0xC0, 0x00, 0x02, 0x01, 0x1A, 0xE1})), "192.0.2.1:6881");
  EXPECT_EQ(nettools::binaryToDottedPort(bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1})),
            "[2001:db8::1]:1");
  EXPECT_EQ(nettools::binaryToDottedPort(bytes({1, 2, 3, 4, 5, 6, 7})), "");
  EXPECT_EQ(nettools::binaryToDottedPort(""), "");
}

TEST(Krpc, NodeListsByEntrySize) {
  auto log = dht::nullLogger();
  // An entry is a 20-byte id followed by a compact address, so 26 bytes on udp4 and 38 on udp6.
  // This list is 2 * 26 = 52 bytes long.
  std::string two = std::string(20, 'a') + bytes({10, 0, 0, 1, 0x1A, 0xE1}) + std::string(20, 'b') +
                    bytes({10, 0, 0, 2, 0, 80});
  auto m = dht::parseNodesString(two, "udp4", *log);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[std::string(20, 'a')], "10.0.0.1:6881");
  EXPECT_EQ(m[std::string(20, 'b')], "10.0.0.2:80");
  // With 53 bytes the length is no multiple of 26, and the whole list is refused; the two good
  // entries before the stray byte are not returned.
  EXPECT_TRUE(dht::parseNodesString(two + "x", "udp4", *log).empty());
  // The network name selects the entry size, so an unknown one yields nothing even for well-formed
  // bytes.
  EXPECT_TRUE(dht::parseNodesString(two, "tcp", *log).empty());
  // Two entries with one id: the later wins.
  std::string dup = std::string(20, 'a') + bytes({10, 0, 0, 1, 0, 1}) + std::string(20, 'a') + bytes({10, 0, 0, 9, 0, 2});
  EXPECT_EQ(dht::parseNodesString(dup, "udp4", *log)[std::string(20, 'a')], "10.0.0.9:2");
  std::string v6 = std::string(20, 'c') + bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1A, 0xE1});
  auto m6 = dht::parseNodesString(v6, "udp6", *log);
  ASSERT_EQ(m6.size(), 1u);
  EXPECT_EQ(m6.begin()->second, "[2001:db8::1]:6881");
}

TEST(Krpc, DecodingRefusesWrongTypesAndIgnoresOtherKeys) {
  // The arguments carry implied_port beside id and port; the extra key must not make decoding fail
  // or disturb the port that is read.
  auto ok = dht::decodeResponse("d1:ad2:id20:aaaaaaaaaaaaaaaaaaaa4:porti6881e12:implied_porti1ee1:q4:ping1:t2:aa1:y1:q1:vi1ee");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->q, "ping");
  EXPECT_EQ(ok->a.port, 6881);
  // A value of the wrong type fails the whole packet instead of being left at its default. The
  // last packet is valid bencode, an empty list, but its top level is not a dictionary.
  struct Case {
    const char* packet;
  } bad[] = {{"d1:ti5e1:y1:qe"},           // "t" an integer
             {"d1:t1:a1:y1:r1:r3:abce"},   // "r" not a dictionary
             {"d1:rd6:valuesi1eee"},       // "values" not a list
             {"d1:rd6:valuesli1eeee"},     // a value not a string
             {"d1:ad4:port3:abcee"},       // "port" not an integer
             {"d1:t1:a"},                  // cut short
             {"le"}};
  for (const auto& c : bad) EXPECT_FALSE(dht::decodeResponse(c.packet)) << c.packet;
  // Deeper than the codec's limit: refused, not a stack overflow.
  std::string deep = "d1:al" + std::string(100000, 'l') + std::string(100000, 'e') + "ee";
  EXPECT_FALSE(dht::decodeResponse(deep));
}

TEST(RemoteNode, TransactionIdsWrapAndReplace) {
  auto n = dht::makeRemoteNode({kelvo::IP::v4(10, 0, 0, 1), 1}, "", dht::nullLogger());
  EXPECT_EQ(n->addressBinaryFormat, bytes({10, 0, 0, 1, 0, 1}));
  EXPECT_FALSE(n->wasContactedRecently("x", dht::Clock::now()));
  // Transaction ids are a counter written in decimal that wraps after 255. Starting at 254 puts
  // the wrap right in front of the next two queries: "255", then "0".
  n->lastQueryId = 254;
  EXPECT_EQ(n->startQuery("ping"), "255");
  EXPECT_EQ(n->startQuery("ping"), "0");
  std::string first = n->startQuery("find_node");  // "1"
  // After "1" these 255 queries use up 2 to 255 and then 0, so the next one gets "1" again.
  // Pending queries are keyed by id: the old find_node under "1" is replaced by get_peers, and the
  // map stays at 256 entries however many queries go unanswered.
  for (int i = 0; i < 255; ++i) n->startQuery("ping");
  EXPECT_EQ(n->startQuery("get_peers"), first);  // the 256th after it
  EXPECT_EQ(n->pendingQueries[first].type, "get_peers");
  EXPECT_EQ(n->pendingQueries.size(), 256u);
}

TEST(RemoteNode, ContactedRecently) {
  auto now = dht::Clock::now();
  auto n = dht::makeRemoteNode({kelvo::IP::v4(10, 0, 0, 1), 1}, "", dht::nullLogger());
  // The node has never answered at this point, so an unanswered query for the info hash is enough
  // to count as recent contact. A query for another info hash does not count.
  n->pendingQueries["1"] = {"get_peers", "ih"};
  EXPECT_TRUE(n->wasContactedRecently("ih", now));
  EXPECT_FALSE(n->wasContactedRecently("other", now));
  n->lastResponseTime = now - 20s;  // answered, long ago
  // The query is still pending, yet the last answer 20 s ago outweighs it and the node may be
  // asked again.
  EXPECT_FALSE(n->wasContactedRecently("ih", now));
  n->lastResponseTime = now - 1s;
  n->pendingQueries.clear();
  // Now the query is an answered one, and lastSearchTime decides: 1 s ago still counts as recent,
  // 16 s ago no longer does.
  n->pastQueries["1"] = {"get_peers", "ih"};
  n->lastSearchTime = now - 1s;
  EXPECT_TRUE(n->wasContactedRecently("ih", now));
  n->lastSearchTime = now - 16s;
  EXPECT_FALSE(n->wasContactedRecently("ih", now));
}

std::string contact(int i) { return bytes({10, 0, (i >> 8) & 0xff, i & 0xff, 0x1A, 0xE1}); }

TEST(PeerStore, FullSetMakesRoomWithTheNewest) {
  // The first limit is the number of info hashes, the second the number of contacts kept for one
  // info hash.
  dht::PeerStore st(2048, 256);
  std::string ih(20, 'h');
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(st.addContact(ih, contact(i)));
  EXPECT_FALSE(st.addContact(ih, contact(100)));  // already there, full set
  EXPECT_TRUE(st.addContact(ih, contact(256)));   // the 257th: the newest (255) goes
  // This pointer is read again after later adds and kills, so the test also relies on the set
  // staying in place inside the store while its contents change.
  auto* s = st.get(ih);
  EXPECT_EQ(s->size(), 256u);
  EXPECT_FALSE(s->contains(contact(255)));
  EXPECT_TRUE(s->contains(contact(256)));
  EXPECT_TRUE(s->contains(contact(0)));
  // A dead contact of a full set is the one to go, and cannot come back while full.
  st.addLocalDownload(ih, 1);
  // Takes effect only because the info hash was registered as a local download just before.
  // Without that, contact 3 would stay alive, and adding 999 would push out the newest contact
  // instead of it.
  st.killContact(contact(3));
  EXPECT_FALSE(st.addContact(ih, contact(3)));
  EXPECT_TRUE(st.addContact(ih, contact(999)));
  EXPECT_FALSE(s->contains(contact(3)));
  EXPECT_TRUE(s->contains(contact(254)));
}

TEST(PeerStore, AliveFirstThenNewestDead) {
  dht::PeerStore st(2048, 256);
  std::string ih(20, 'h');
  for (int i = 0; i < 10; ++i) st.addContact(ih, contact(i));
  st.addLocalDownload(ih, 6881);
  for (int i : {2, 5, 7}) st.killContact(contact(i));
  auto got = st.peerContacts(ih);
  std::set<std::string> want;
  // Seven contacts are alive, which leaves one of eight places. It goes to 7, the most recently
  // added of the dead, while 2 and 5 are left out. Both sides are compared as sets, so order plays
  // no part.
  for (int i : {0, 1, 3, 4, 6, 8, 9, 7}) want.insert(contact(i));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(st.alive(ih), 7u);
  // killContact touches only local downloads.
  std::string other(20, 'o');
  // The same contact now sits under two info hashes, and only one of them is a local download.
  // Killing it lowers that one from 7 alive to 6 and leaves the other at 1.
  st.addContact(other, contact(0));
  st.killContact(contact(0));
  EXPECT_EQ(st.alive(other), 1u);
  EXPECT_EQ(st.alive(ih), 6u);
}

TEST(PeerStore, RefusalsAndUnknowns) {
  dht::PeerStore st(2048, 256);
  std::string ih(20, 'h');
  EXPECT_FALSE(st.addContact(ih, std::string(5, 'x')));
  EXPECT_FALSE(st.addContact(ih, std::string(7, 'x')));  // no compact peer
  EXPECT_EQ(st.get(ih), nullptr);  // a refused first contact leaves no empty set behind
  EXPECT_TRUE(st.addContact(ih, contact(1)));
  EXPECT_FALSE(st.addContact(ih, contact(1)));
  EXPECT_EQ(st.alive(std::string(20, 'u')), 0u);
  EXPECT_TRUE(st.peerContacts(std::string(20, 'u')).empty());
  dht::PeerContactsSet s;
  // On an empty set both ways of dropping return an empty string, meaning nothing was removed.
  EXPECT_EQ(s.drop(""), "");
  EXPECT_EQ(s.dropDead(), "");
  EXPECT_EQ(s.drop(contact(1)), "");
}

TEST(PeerStore, ForgetsTheLeastRecentlyUsedInfoHash) {
  dht::PeerStore st(3, 256);
  auto ih = [](char c) { return std::string(20, c); };
  st.addContact(ih('a'), contact(1));
  st.addContact(ih('b'), contact(1));
  st.addContact(ih('c'), contact(1));
  // The order of use was a, b, c and becomes b, c, a. With room for three info hashes, adding d
  // therefore forgets b; without this read it would have forgotten a.
  st.alive(ih('a'));  // a read makes it the most recently used
  st.addContact(ih('d'), contact(1));
  EXPECT_EQ(st.get(ih('b')), nullptr);
  EXPECT_NE(st.get(ih('a')), nullptr);
  EXPECT_EQ(st.infoHashes(), 3u);
}

TEST(Throttle, LimitPerMinuteAndTrackedAddresses) {
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  // The clock lambda holds now by reference, so the additions below move the throttle's time
  // without any waiting.
  dht::ClientThrottle t(50, 1000, [&] { return now; });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(t.checkBlock("10.0.0.1"));
  EXPECT_FALSE(t.checkBlock("10.0.0.1"));  // the 51st
  // The window is counted from its first request and refused requests do not extend it: at 59 s
  // the address is still blocked, and one second later its count starts again.
  now += 59s;
  EXPECT_FALSE(t.checkBlock("10.0.0.1"));
  now += 1s;  // 60 s after the window began
  EXPECT_TRUE(t.checkBlock("10.0.0.1"));

  // 1000 addresses tracked; the 1001st forgets the least recently seen, whose count restarts.
  dht::ClientThrottle u(2, 1000, [&] { return now; });
  for (int i = 0; i < 2; ++i) u.checkBlock("a");
  EXPECT_FALSE(u.checkBlock("a"));
  // With "a" these 999 addresses make exactly 1000, so nothing has been forgotten yet and "a" is
  // the least recently seen.
  for (int i = 0; i < 999; ++i) u.checkBlock("h" + std::to_string(i));
  EXPECT_EQ(u.tracked(), 1000u);
  u.checkBlock("h-new");
  EXPECT_EQ(u.tracked(), 1000u);
  // The clock has not moved since "a" was refused, so passing here can only come from its record
  // having been dropped.
  EXPECT_TRUE(u.checkBlock("a"));  // forgotten, so counted afresh
  // Once stopped, the throttle lets requests through without counting them: ten pass against a
  // limit of 2, and no address is tracked.
  u.stop();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(u.checkBlock("a"));
  EXPECT_EQ(u.tracked(), 0u);
  dht::ClientThrottle one(1, 0);  // most below 1 is 1
  one.checkBlock("x");
  one.checkBlock("y");
  EXPECT_EQ(one.tracked(), 1u);
}

// A routing table on a clock the test moves.
struct Table {
  dht::Counters counters;
  dht::TimePoint now = dht::TimePoint{} + 1000h;
  // Must stay below counters and now: members are built in declaration order, and the table is
  // given both. The clock lambda captures this, so a copied or moved Table would hold a clock that
  // still reads the old object.
  dht::RoutingTable rt{dht::resolveLiteral, dht::nullLogger(), counters, [this] { return now; }};
  dht::PeerStore store{2048, 256};
  int next = 1;
  Table(std::string own = std::string(20, '\0')) { rt.setNodeId(std::move(own)); }
  NodePtr add(std::string id) {
    auto n = rt.getOrCreateNode(id, "10.1." + std::to_string(next / 250) + "." + std::to_string(next % 250 + 1) + ":6881",
                                "udp4");
    ++next;
    EXPECT_TRUE(n) << n.error().message();
    return *n;
  }
};

std::string idWithByte(int first, int last = 0) {
  std::string id(20, '\0');
  id[0] = static_cast<char>(first);
  id[19] = static_cast<char>(last);
  return id;
}

TEST(RoutingTable, LookupClosestFirst) {
  Table t;
  auto a = t.add(idWithByte(0x80));
  auto b = t.add(idWithByte(0x01));
  auto c = t.add(idWithByte(0x40));
  // Against an all-zero target the XOR distance is the id itself, so the order is 0x01, 0x40,
  // 0x80, whatever the order of insertion.
  auto got = t.rt.lookup(idWithByte(0x00));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], b);
  EXPECT_EQ(got[1], c);
  EXPECT_EQ(got[2], a);
  EXPECT_TRUE(t.rt.lookup("").empty());
  // Of many nodes, the 8 closest in XOR order.
  Table u;
  // First bytes are 0, 4, 8 up to 252. Seen from 0x21 the closest are 0x20 to 0x3c, at distances
  // 1, 5, 9 and so on up to 29.
  for (int i = 0; i < 64; ++i) u.add(idWithByte(i * 4));
  auto near = u.rt.lookup(idWithByte(0x21));
  ASSERT_EQ(near.size(), 8u);
  for (size_t i = 1; i < near.size(); ++i) {
    // The casts matter because char may be signed: an id byte of 0x80 or more would turn negative
    // and spoil the comparison of distances.
    EXPECT_LT(static_cast<uint8_t>(near[i - 1]->id[0]) ^ 0x21, static_cast<uint8_t>(near[i]->id[0]) ^ 0x21);
  }
}

TEST(RoutingTable, ThirtySharedBitsMakeAChain) {
  Table t;
  std::string a(20, '\0'), b(20, '\0');
  a[3] = 0x02;  // bit 30 is 1
  b[3] = 0x00;
  t.add(a);
  t.add(b);
  const dht::NTree* n = &t.rt.tree();
  // The ids agree in bits 0 to 29, so the walk passes 30 levels that have a zero branch only and
  // hold no node. Nodes sit at the leaves, and the fork comes where bit 30 is tested.
  for (int depth = 0; depth < 30; ++depth) {
    ASSERT_FALSE(n->value) << depth;
    ASSERT_TRUE(n->zero) << depth;
    ASSERT_FALSE(n->one) << depth;
    n = n->zero.get();
  }
  ASSERT_TRUE(n->zero && n->one);
  EXPECT_EQ(n->zero->value->id, b);
  EXPECT_EQ(n->one->value->id, a);
  // Cutting one leaf leaves the other findable; cutting both empties the tree.
  t.rt.kill(t.rt.lookup(a)[0], t.store);
  EXPECT_EQ(t.rt.lookup(a).size(), 1u);
  t.rt.kill(t.rt.lookup(a)[0], t.store);
  EXPECT_FALSE(t.rt.tree().zero);
  EXPECT_EQ(t.rt.length(), 0u);
  EXPECT_EQ(t.counters.totalKilledNodes.load(), 2);
}

TEST(RoutingTable, InsertRefusals) {
  Table t;
  auto mk = [](kelvo::IP ip, uint16_t port) { return dht::makeRemoteNode({ip, port}, "", dht::nullLogger()); };
  struct Case {
    NodePtr node;
    std::string want;
  } cases[] = {
      {mk(kelvo::IP::v4(10, 0, 0, 1), 0), "routingTable.insert() got a node with Port=0"},
      {mk(kelvo::IP::v4(0, 0, 0, 0), 1), "routingTable.insert() got a node with a non-specified IP address"},
      {mk(kelvo::IP(), 1), "routingTable.insert() got a node with a non-specified IP address"},
  };
  for (auto& c : cases) {
    auto r = t.rt.insert(c.node, "udp4");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_FALSE(t.rt.getOrCreateNode("", "[::1]:5", "udp4"));  // no IPv6 on a udp4 node
  auto h = t.rt.hostPortToNode("", "udp4");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "programming error: hostPortToNode received a nil hostPort");
  // A second record at a known address leaves the first.
  auto first = t.add(idWithByte(1));
  auto again = dht::makeRemoteNode(first->address, idWithByte(2), dht::nullLogger());
  // Insert reports success although the new record is not taken, so success does not tell a caller
  // that its own node is the one in the table. A lookup by address shows which one is.
  EXPECT_TRUE(t.rt.insert(again, "udp4"));
  EXPECT_EQ(t.rt.hostPortToNode(first->address.string(), "udp4")->node, first);
  EXPECT_TRUE(dht::RoutingTable::isValidAddr("1.2.3.4:5"));
  EXPECT_FALSE(dht::RoutingTable::isValidAddr(":5"));
  EXPECT_FALSE(dht::RoutingTable::isValidAddr("1.2.3.4:"));
}

TEST(RoutingTable, NeighbourhoodDisplacesTheBoundary) {
  std::string own(20, '\0');
  Table t(own);
  // 8 nodes sharing 1 to 8 leading bits with the own id (id byte 0 = 0x80 >> k).
  std::vector<NodePtr> nodes;
  for (int k = 1; k <= 8; ++k) {
    std::string id(20, '\0');
    // Shifting 0x80 by 8 would leave byte 0 at zero, so the id with 8 shared bits has its first
    // set bit at the top of byte 1.
    if (k < 8) id[0] = static_cast<char>(0x80 >> k); else id[1] = static_cast<char>(0x80);
    auto n = t.add(id);
    // The 8th only joins: with 8 addresses an answer from it would already displace.
    if (k < 8) t.rt.neighborhoodUpkeep(n, "udp4", t.store);
    nodes.push_back(n);
  }
  ASSERT_EQ(t.rt.length(), 8u);
  ASSERT_EQ(t.rt.boundaryNode(), nodes[0]);  // 1 shared bit: the farthest
  EXPECT_EQ(t.rt.proximity(), 1);
  // No closer than the boundary: nothing changes; none shared at all: nothing either.
  std::string far(20, '\0');
  far[0] = static_cast<char>(0x80);
  auto f = dht::makeRemoteNode({kelvo::IP::v4(10, 9, 9, 9), 9}, far, dht::nullLogger());
  t.rt.neighborhoodUpkeep(f, "udp4", t.store);
  EXPECT_EQ(t.rt.length(), 8u);
  // Has the boundary's id at another address and so also shares 1 bit. A tie is not closer, and
  // the node is not let in.
  auto same = dht::makeRemoteNode({kelvo::IP::v4(10, 9, 9, 8), 9}, nodes[0]->id, dht::nullLogger());
  t.rt.neighborhoodUpkeep(same, "udp4", t.store);
  EXPECT_EQ(t.rt.length(), 8u);
  // Closer: the boundary goes, the next farthest becomes it.
  std::string close(20, '\0');
  close[5] = 1;
  auto c = dht::makeRemoteNode({kelvo::IP::v4(10, 9, 9, 7), 9}, close, dht::nullLogger());
  // The node shares 47 bits with the own id and was never added by the test, so the upkeep itself
  // both removes the boundary and inserts the newcomer; that is why the length stays at 8.
  t.rt.neighborhoodUpkeep(c, "udp4", t.store);
  EXPECT_EQ(t.rt.length(), 8u);
  EXPECT_FALSE(t.rt.hostPortToNode(nodes[0]->address.string(), "udp4")->known);
  EXPECT_EQ(t.rt.boundaryNode(), nodes[1]);
  EXPECT_EQ(t.rt.proximity(), 2);
  // Killing the boundary selects the new farthest of the closest.
  t.rt.kill(nodes[1], t.store);
  EXPECT_EQ(t.rt.boundaryNode(), nodes[2]);
  // Seven nodes are left, fewer than the 8 a lookup returns, so one lookup reaches them all.
  for (auto& n : t.rt.lookup(own)) t.rt.kill(n, t.store);
  EXPECT_EQ(t.rt.boundaryNode(), nullptr);  // nothing left: no boundary pointing at a forgotten node
}

TEST(RoutingTable, CleanupByLastAnswer) {
  Table t;
  const auto p = std::chrono::nanoseconds(15min);
  struct Case {
    std::chrono::minutes lastAnswer;
    bool pending;
    bool pinged;
    bool kept;
  } cases[] = {
      {20min, true, true, true},
      {5min, true, false, true},
      {32min, true, false, false},
      {32min, false, true, true},  // nothing pending: pinged however old
  };
  std::vector<NodePtr> nodes;
  for (auto& c : cases) {
    // Each add raises next, so using it as the id byte gives the four nodes different ids.
    auto n = t.add(idWithByte(t.next));
    n->reachable = true;
    n->lastResponseTime = t.now - c.lastAnswer;
    if (c.pending) n->pendingQueries["1"] = {"ping", ""};
    nodes.push_back(n);
  }
  // Cleanup removes nodes itself but only returns those due for a ping; sending the query is left
  // to the caller.
  auto due = t.rt.cleanup(p, t.store);
  for (size_t i = 0; i < std::size(cases); ++i) {
    bool pinged = std::find(due.begin(), due.end(), nodes[i]) != due.end();
    EXPECT_EQ(pinged, cases[i].pinged) << i;
    EXPECT_EQ(t.rt.hostPortToNode(nodes[i]->address.string(), "udp4")->known, cases[i].kept) << i;
  }
}

TEST(RoutingTable, SilentNodeForgottenWithSixPending) {
  Table t;
  auto n = t.add("");
  // Round r finds r - 1 queries pending, so rounds 1 to 6 see 0 to 5 and keep the node. The
  // seventh cleanup sees 6 and forgets it. The clock stands still, so the count decides and not
  // the time.
  for (int round = 1; round <= 6; ++round) {
    auto due = t.rt.cleanup(15min, t.store);
    ASSERT_EQ(due.size(), 1u) << round;  // kept and pinged while 5 or fewer pending
    n->startQuery("ping");
  }
  EXPECT_TRUE(t.rt.cleanup(15min, t.store).empty());
  EXPECT_EQ(t.rt.length(), 0u);
}

TEST(RoutingTable, FilteredLookupSkipsBusyAndRecentNodes) {
  Table t;
  auto a = t.add(idWithByte(1));
  auto b = t.add(idWithByte(2));
  auto c = t.add(idWithByte(3));
  // Six pending queries make a too busy to ask, and b has an unanswered get_peers for this very
  // target. That leaves c, while the plain lookup still returns all three.
  for (int i = 0; i < 6; ++i) a->startQuery("ping");
  b->pendingQueries["9"] = {"get_peers", "target"};
  auto got = t.rt.lookupFiltered("target");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], c);
  EXPECT_EQ(t.rt.lookup("target").size(), 3u);
}

TEST(RoutingTable, ReachableNodesPublished) {
  Table t(std::string(20, '\x01'));
  auto a = t.add(idWithByte(5));
  t.add(idWithByte(6));
  a->reachable = true;
  auto r = t.rt.reachableNodes();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r.begin()->first, a->address.string());
  // The count is published under the own id in hex, byte 01 twenty times, and is 1 because the
  // second node was never marked reachable.
  EXPECT_NE(t.counters.json().find("\"reachableNodes\":{\"0101010101010101010101010101010101010101\":1}"),
            std::string::npos);
}

}  // namespace
