// Peer addresses by priority: the BEP 40 priorities, which addresses the list refuses, one
// entry per address with equal priorities side by side, pushing out the oldest, and the
// public-address test.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "kelvo/addrlist.h"
#include "kelvo/peerpriority.h"

namespace {

using namespace kelvo;
using namespace std::chrono_literals;
using detail::AddrList;
using kelvo::detail::AddrSource;

// The parse result is dereferenced unchecked, so only well-formed literals may be passed. The port
// is taken as given, 0 included, which RefusedAddresses relies on.
kelvo::TCPAddr at(std::string_view ip, uint16_t port) { return {*kelvo::IP::parse(ip), port}; }

TEST(PeerPriority, Bep40ValuesMasksAndSymmetry) {
  struct Case {
    std::string peer, ours;
    uint16_t peerPort, ourPort;
    uint32_t want;  // 0: compared with another case below
  } cases[] = {
      {"123.213.32.10", "98.76.54.32", 0, 0, 0xec2d7224},
      {"123.213.32.10", "123.213.32.234", 0, 0, 0x99568189},
      {"98.76.54.32", "123.213.32.10", 0, 0, 0xec2d7224},  // either side gives the same
  };
  for (auto& c : cases) {
    // Both ports are 0 in these cases and the addresses differ, so only the address bytes decide
    // the value. The third case swaps the first one's ends and expects the same number.
    EXPECT_EQ(kelvo::detail::peerPriority(at(c.peer, c.peerPort), at(c.ours, c.ourPort)), c.want) << c.peer;
  }
  // The masks: what is left of each address after masking decides the priority.
  auto p = [](std::string_view a, std::string_view b) { return kelvo::detail::peerPriority(at(a, 1), at(b, 2)); };
  // The two sides share a /16 but not a /24, so the last byte is masked with 0x55: 9 (1001) and 11
  // (1011) both leave 1, while the 10 (1010) of the next check leaves 0.
  EXPECT_EQ(p("1.2.9.9", "1.2.3.4"), p("1.2.9.11", "1.2.3.4")) << "FF.FF.FF.55 leaves 9 and 11 alike";
  EXPECT_NE(p("1.2.9.9", "1.2.3.4"), p("1.2.9.10", "1.2.3.4"));
  EXPECT_NE(p("1.2.3.9", "1.2.3.4"), p("1.2.3.8", "1.2.3.4")) << "FF.FF.FF.FF within the /24";
  EXPECT_EQ(p("5.6.7.8", "1.2.3.4"), p("5.6.5.0", "1.2.3.4")) << "FF.FF.55.55: 7&0x55 = 5, 8&0x55 = 0";
  EXPECT_EQ(p("5.6.7.8", "1.2.3.4"), p("1.2.3.4", "5.6.7.8"));
  // Equal addresses compare ports, in either form of the address.
  EXPECT_EQ(kelvo::detail::peerPriority(at("10.0.0.1", 6881), at("::ffff:10.0.0.1", 6882)),
            kelvo::detail::peerPriority(at("10.0.0.1", 6882), at("10.0.0.1", 6881)));
  // With equal addresses the port pair is all that can differ, so changing 6882 to 6883 on one
  // side must change the priority.
  EXPECT_NE(kelvo::detail::peerPriority(at("10.0.0.1", 6881), at("10.0.0.1", 6882)),
            kelvo::detail::peerPriority(at("10.0.0.1", 6881), at("10.0.0.1", 6883)));
}

// The list is given pointers to the three members above it. They are declared first so that they
// are built before the list and destroyed after it; keep that order when adding members.
struct ListRig {
  kelvo::IP clientIP = *kelvo::IP::parse("1.2.3.4");
  detail::ExternalIPs external;
  detail::Blocklist blocked;
  std::unique_ptr<AddrList> list;
  explicit ListRig(int max = 2000) {
    external.set({*kelvo::IP::parse("203.0.113.7")});
    EXPECT_TRUE(blocked.reload("198.51.100.0/24\n"));
    list = std::make_unique<AddrList>(max, 6881, &clientIP, &blocked, &external);
  }
};

TEST(AddrList, RefusedAddresses) {
  ListRig rig;
  rig.list->push({at("5.6.7.8", 0), at("127.0.0.1", 6881), at("1.2.3.4", 51413), at("203.0.113.7", 6881),
                  at("198.51.100.9", 6881), at("127.0.0.1", 6882), at("5.6.7.8", 6881)},
                 AddrSource::kTracker);
  EXPECT_EQ(rig.list->len(), 2) << "port 0, loopback on our port, our own IP, a public address of ours, "
                                   "a blocked one: skipped";
  std::set<std::string> got;
  while (auto a = rig.list->pop()) got.insert(a->first.string());
  // Collected in a set because pop order follows priority, which is not what this test checks.
  EXPECT_EQ(got, (std::set<std::string>{"127.0.0.1:6882", "5.6.7.8:6881"}));
  EXPECT_EQ(rig.list->pop(), std::nullopt);
  EXPECT_EQ(rig.list->lenSource(AddrSource::kDHT), 0);
}

TEST(AddrList, OneEntryPerAddressAndPopByPriority) {
  ListRig rig;
  auto t0 = AddrList::Clock::now();
  // Passing the time to pushAt makes the second push a second newer without sleeping. That newer
  // push takes over the existing entry, so its source gains the count and the first source loses
  // it.
  rig.list->pushAt({at("5.6.7.8", 6881)}, AddrSource::kTracker, t0);
  rig.list->pushAt({at("::ffff:5.6.7.8", 6881)}, AddrSource::kPEX, t0 + 1s);
  EXPECT_EQ(rig.list->len(), 1) << "the same address in either form";
  EXPECT_EQ(rig.list->lenSource(AddrSource::kTracker), 0) << "the count moved to the second source";
  EXPECT_EQ(rig.list->lenSource(AddrSource::kPEX), 1);

  // Priority depends on both ends, so this must match what the rig gave the list: the client IP
  // and port 6881. Another value here would give an order the list never used.
  kelvo::TCPAddr ours{rig.clientIP, 6881};
  rig.list->push({at("9.9.9.9", 1), at("1.2.200.1", 1), at("1.2.3.77", 1)}, AddrSource::kManual);
  uint32_t last = UINT32_MAX;
  while (auto a = rig.list->pop()) {
    uint32_t pr = kelvo::detail::peerPriority(a->first, ours);
    // The comparison is strict, so the addresses chosen above must all have different priorities;
    // a tie would fail here even though the list allows ties.
    EXPECT_LT(pr, last) << "highest first";
    last = pr;
  }
  for (auto s : {AddrSource::kTracker, AddrSource::kDHT, AddrSource::kPEX, AddrSource::kManual}) EXPECT_EQ(rig.list->lenSource(s), 0);
}

// Addresses that share a priority are all kept and all popped: every peer behind one IP, two
// real IPv6 peers (no IPv4 bytes of theirs take part), and neighbours whose masked bytes agree
// (with our own address unknown, 12 & 0x55 = 14 & 0x55: a dead address beside a live seeder).
TEST(AddrList, EqualPrioritiesAreKeptSideBySide) {
  kelvo::IP none;
  struct Case {
    std::string name;
    std::vector<kelvo::TCPAddr> addrs;
  } cases[] = {
      {"one IP", {at("5.6.7.8", 6881), at("5.6.7.8", 6882), at("5.6.7.8", 6883), at("5.6.7.8", 51413)}},
      {"IPv6", {at("2001:db8::1", 1), at("2001:db8::2", 2)}},
      {"masked alike", {at("10.73.14.1", 6881), at("10.73.12.1", 6881)}},
  };
  for (auto& c : cases) {
    AddrList list(2000, 6881, &none, nullptr, nullptr);
    kelvo::TCPAddr ours{*kelvo::IP::parse("::ffff:0.0.0.0"), 6881};
    // Checks the premise first: if the priorities differed, keeping every entry would show nothing
    // about ties. In the last case 12 & 0x55 and 14 & 0x55 are both 4, and the other bytes are
    // equal.
    for (auto& a : c.addrs)
      ASSERT_EQ(kelvo::detail::peerPriority(a, ours), kelvo::detail::peerPriority(c.addrs[0], ours)) << c.name;
    list.push(c.addrs, AddrSource::kTracker);
    EXPECT_EQ(list.len(), int(c.addrs.size())) << c.name;
    EXPECT_EQ(list.lenSource(AddrSource::kTracker), int(c.addrs.size())) << c.name;
    std::set<std::string> got, want;
    for (auto& a : c.addrs) want.insert(a.string());
    while (auto a = list.pop()) got.insert(a->first.string());
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(list.lenSource(AddrSource::kTracker), 0) << c.name;
  }
  // Bounded all the same: one IP's 2010 ports in a list of 2000 keep the newest 2000.
  AddrList list(2000, 6881, &none, nullptr, nullptr);
  auto t0 = AddrList::Clock::now();
  // Ports run from 10000 to 12009, one millisecond apart, so age follows the port number. The ten
  // entries over the limit are 10000 to 10009, which leaves 10010 as the lowest.
  for (int i = 0; i < 2010; ++i) list.pushAt({at("5.6.7.8", uint16_t(10000 + i))}, AddrSource::kDHT, t0 + i * 1ms);
  EXPECT_EQ(list.len(), 2000);
  std::set<uint16_t> ports;
  while (auto a = list.pop()) ports.insert(a->first.port);
  EXPECT_EQ(ports.size(), 2000u);
  EXPECT_EQ(*ports.begin(), 10010) << "the ten oldest went";
}

TEST(AddrList, PushIntoAFullListDropsTheOldest) {
  ListRig rig;
  auto t0 = AddrList::Clock::now();
  std::vector<kelvo::TCPAddr> trackers, dht, fresh;
  // The first two bytes are different for each i: i / 250 gives 20 to 23 and i % 250 gives 0 to
  // 249, so i = 999 becomes 23.249.0.1. The DHT addresses use 40 to 43 in the same way, and the
  // fresh ones 60.
  for (int i = 0; i < 1000; ++i) trackers.push_back({kelvo::IP::v4(uint8_t(20 + i / 250), uint8_t(i % 250), 0, 1), 6881});
  for (int i = 0; i < 1000; ++i) dht.push_back({kelvo::IP::v4(uint8_t(40 + i / 250), uint8_t(i % 250), 0, 1), 6881});
  for (int i = 0; i < 10; ++i) fresh.push_back({kelvo::IP::v4(60, uint8_t(i), 0, 1), 6881});
  rig.list->pushAt({trackers.begin(), trackers.begin() + 5}, AddrSource::kTracker, t0);  // the oldest five
  // The DHT batch lies in age between the first five trackers and the other 995, so dropping by
  // age has to cross from one source to the other.
  rig.list->pushAt(dht, AddrSource::kDHT, t0 + 1s);
  rig.list->pushAt({trackers.begin() + 5, trackers.end()}, AddrSource::kTracker, t0 + 2s);
  int before = rig.list->len();
  ASSERT_GE(before, 1990) << "distinct /16 networks: priorities meet only by chance";
  rig.list->pushAt(fresh, AddrSource::kPEX, t0 + 3s);
  EXPECT_EQ(rig.list->len(), std::min(2000, before + 10));
  EXPECT_EQ(rig.list->lenSource(AddrSource::kPEX), 10);
  EXPECT_EQ(rig.list->lenSource(AddrSource::kTracker) + rig.list->lenSource(AddrSource::kDHT) + 10, rig.list->len());
  // The exact split holds only if the list was full. Ten new entries then push out ten: the five
  // trackers from t0, then five DHT entries from t0 + 1s, leaving 995 + 995 + 10 = 2000.
  if (before == 2000) {
    EXPECT_EQ(rig.list->lenSource(AddrSource::kTracker), 995) << "the five oldest trackers'";
    EXPECT_EQ(rig.list->lenSource(AddrSource::kDHT), 995) << "and five of the DHT's next oldest";
  }
  rig.list->reset();
  EXPECT_EQ(rig.list->len(), 0);
  EXPECT_EQ(rig.list->lenSource(AddrSource::kPEX), 0);
}

TEST(AddrList, WithoutAClientIPWeAreZero) {
  kelvo::IP none;
  AddrList list(2000, 6881, &none, nullptr, nullptr);
  list.push({at("1.2.3.4", 6881)}, AddrSource::kTracker);
  ASSERT_EQ(list.len(), 1);
  auto want = kelvo::detail::peerPriority(at("1.2.3.4", 6881), at("::ffff:0.0.0.0", 6881));
  EXPECT_EQ(want, kelvo::detail::peerPriority(at("1.2.3.4", 6881), at("0.0.0.0", 6881)));
}

TEST(ExternalIP, PublicAddresses) {
  struct Case {
    std::string ip;
    bool isPublic;
  } cases[] = {{"8.8.8.8", true},      {"127.0.0.1", false},     {"169.254.1.1", false}, {"224.0.0.251", false},
               {"10.1.2.3", false},    {"172.15.0.1", true},     {"172.16.0.1", false},  {"172.31.255.1", false},
               {"172.32.0.1", true},   {"192.168.1.1", false},   {"192.169.0.1", true},  {"::ffff:10.0.0.1", false},
               {"::1", false},         {"fe80::1", false},       {"2001:db8::1", true}};
  for (auto& c : cases) EXPECT_EQ(detail::isPublicIP(*kelvo::IP::parse(c.ip)), c.isPublic) << c.ip;
  detail::ExternalIPs ips;
  auto log = makeLogger("externalip");
  ips.scan(*log);
  // What the scan finds depends on the machine and may be nothing, so the test asserts only that
  // each address found is public, not that there is one.
  for (auto& ip : ips.addresses()) EXPECT_TRUE(detail::isPublicIP(ip)) << ip.string();
}

}  // namespace
