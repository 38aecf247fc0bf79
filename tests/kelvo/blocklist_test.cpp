/*
 * Feeds CIDR text to Blocklist and checks which addresses it then blocks, what a reload counts,
 * reports or refuses, and that a failed reload leaves the old set in force. Stree, an index of
 * inclusive integer ranges, is tested on its own: ranges are added, build is called, and only then
 * come the queries, compared with hand-worked answers and with a linear scan.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "kelvo/blocklist.h"

namespace {

using kelvo::detail::Blocklist;
using kelvo::detail::Stree;

std::vector<uint8_t> v4(const char* s) {
  std::vector<uint8_t> b(4);
  inet_pton(AF_INET, s, b.data());
  return b;
}
std::vector<uint8_t> v6(const char* s) {
  std::vector<uint8_t> b(16);
  inet_pton(AF_INET6, s, b.data());
  return b;
}

TEST(Blocklist, RangesFromCIDRLines) {
  std::vector<std::string> complaints;
  Blocklist bl([&](const std::string& m) { complaints.push_back(m); });
  EXPECT_EQ(bl.len(), 0);
  EXPECT_FALSE(bl.blocked(v4("10.0.0.1")));
  auto n = bl.reload(
      "# comment\n"
      "  10.1.2.3/8  \r\n"
      "\n"
      "192.0.2.7/32\n"
      "10.1.0.0/16\n"
      "1.2.3.4-1.2.3.255\n"
      "2001:db8::/32\n"
      "172.16.0.0/12");  // no final line feed
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(bl.len(), 4);
  struct {
    std::vector<uint8_t> ip;
    bool blocked;
  } cases[] = {
      {v4("10.0.0.0"), true},       {v4("10.255.255.255"), true}, {v4("11.0.0.0"), false},
      {v4("9.255.255.255"), false}, {v4("10.1.5.5"), true},       {v4("192.0.2.7"), true},
      {v4("192.0.2.6"), false},     {v4("192.0.2.8"), false},     {v4("172.31.255.255"), true},
      {v4("172.32.0.0"), false},    {v6("::ffff:10.9.9.9"), true}, {v6("2001:db8::1"), false},
      {v4("1.2.3.10"), false},
  };
  for (auto& c : cases) EXPECT_EQ(bl.blocked(c.ip), c.blocked);
  EXPECT_FALSE(bl.blocked(std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(complaints.size(), 2u);
  EXPECT_EQ(complaints[0], "cannot parse blocklist line (\"1.2.3.4-1.2.3.255\"): \"invalid CIDR address: 1.2.3.4-1.2.3.255\"");
  EXPECT_EQ(complaints[1], "cannot parse blocklist line (\"2001:db8::/32\"): \"address is not ipv4\"");
}

TEST(Blocklist, FailedReloadKeepsThePreviousSet) {
  Blocklist bl;
  ASSERT_TRUE(bl.reload("10.0.0.0/8\n"));
  auto bad = bl.reload("junk\nmore junk\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no valid rules");
  EXPECT_TRUE(bl.blocked(v4("10.2.3.4")));
  EXPECT_EQ(bl.len(), 1);

  auto tooLong = bl.reload("192.168.0.0/16\n" + std::string(70000, ' ') + "\n");
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().is(kelvo::Errc::LineTooLong));
  EXPECT_TRUE(bl.blocked(v4("10.2.3.4")));
  EXPECT_FALSE(bl.blocked(v4("192.168.1.1")));

  // A line of exactly 65536 bytes with its line feed still reads.
  EXPECT_TRUE(bl.reload(std::string(65535 - 10, ' ') + "1.0.0.0/8\n"));

  // Comments only: zero rules, an empty set.
  auto empty = bl.reload("# nothing\n\n");
  // Unlike junk, which gives an error, text without any rule succeeds and empties the set.
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  EXPECT_FALSE(bl.blocked(v4("10.2.3.4")));
}

TEST(Stree, QueryFindsEachIntervalOnce) {
  Stree t;
  t.addRange(10, 20);
  t.addRange(15, 30);
  t.addRange(40, 40);
  t.addRange(0, 100);
  t.build();
  // Ids follow the order of addRange, from 0. Hits are sorted because their order is not tested; a
  // duplicate would still fail the comparison.
  auto ids = [&](uint32_t a, uint32_t b) {
    std::vector<uint32_t> out;
    for (auto& iv : t.query(a, b)) out.push_back(iv.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(16, 16), (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(ids(40, 40), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(ids(31, 39), (std::vector<uint32_t>{3}));
  EXPECT_EQ(ids(101, 200), (std::vector<uint32_t>{}));
  EXPECT_TRUE(t.contains(20));
  EXPECT_TRUE(t.contains(0));
  EXPECT_FALSE(t.contains(101));
  // Against a plain scan over many random ranges.
  Stree r;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  uint32_t x = 12345;
  // Unsigned overflow wraps, so the sequence is the same on each run.
  auto rnd = [&] { return x = x * 1103515245 + 12345; };
  for (int i = 0; i < 300; ++i) {
    uint32_t a = rnd() % 100000, len = rnd() % 500;
    ranges.emplace_back(a, a + len);
    r.addRange(a, a + len);
  }
  r.build();
  // The highest possible end is 99999 + 499 = 100498, so the scan also covers values past every
  // range.
  for (uint32_t v = 0; v < 101000; v += 7) {
    bool want = std::any_of(ranges.begin(), ranges.end(), [v](auto& p) { return p.first <= v && v <= p.second; });
    ASSERT_EQ(r.contains(v), want) << v;
  }
}

}  // namespace
