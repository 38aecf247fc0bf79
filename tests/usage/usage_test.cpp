// The usage batch's body byte for byte, and its gzip stream read back by zlib.
#include "usage/usage.h"

#include <gtest/gtest.h>

#include <string>

#include "usage/reader.h"

namespace {

using namespace brindel::usage;

// Building the string byte by byte keeps zeros, which would end a plain literal.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(UsageFormat, OneFactAndNothingElse) {
  Batch b{.version = "1.2.3", .strings = {"docker=no"}, .facts = {1}};
  // Version length 5; one string of 9 bytes; one fact with reference 1; then zero sessions and
  // zero plays.
  EXPECT_EQ(raw(b), "BRD1" + bytes({5}) + "1.2.3" + bytes({1, 9}) + "docker=no" + bytes({1, 1, 0, 0}));
}

TEST(UsageFormat, Uvarints) {
  struct {
    uint64_t v;
    std::string want;
  } cases[] = {
      {0, bytes({0})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xAC, 0x02})},
      {1700000000, bytes({0x80, 0xE2, 0xCF, 0xAA, 0x06})},
      {UINT64_MAX, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (auto& c : cases) {
    std::string out;
    putUvarint(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

TEST(UsageFormat, ASessionWithoutEventsAndOneWithAnEvent) {
  Batch b{.version = "v",
          .strings = {"en", "/home"},
          .sessions = {{.user = 0x04030201, .tab = 0xA0B0C0D0, .start = 1700000000, .device = 1, .app = 2, .role = 3,
                        .where = 1, .lang = 1},
                       {.user = 1, .tab = 2, .start = 5, .device = 2, .app = 1, .role = 2, .where = 2, .lang = 0,
                        .events = {{.dt = 300, .kind = 2, .page = 2, .ctl = 0, .ctx = 1, .val = 0}}}}};
  // The closing 0 and 2 are the counts of facts and sessions.
  const std::string head = "BRD1" + bytes({1}) + "v" + bytes({2, 2}) + "en" + bytes({5}) + "/home" + bytes({0, 2});
  // User and tab are fixed at four bytes, lowest first, while start is a uvarint. In "1, 2, 3, 2,
  // 1" the second 2 is the constant between role and where.
  const std::string first = bytes({0x01, 0x02, 0x03, 0x04, 0xD0, 0xC0, 0xB0, 0xA0, 0x80, 0xE2, 0xCF, 0xAA, 0x06,
                                   1, 2, 3, 2, 1, /* Lang */ 1, /* no events */ 0});
  const std::string second =
      bytes({1, 0, 0, 0, 2, 0, 0, 0, 5, 2, 1, 2, 2, 2, 0, 1, /* DT 300 */ 0xAC, 0x02, 2, 2, 0, 1, 0});
  EXPECT_EQ(raw(b), head + first + second + bytes({0}));
}

TEST(UsageFormat, APlay) {
  Play p{.user = 0xDEADBEEF, .start = 1700000000, .device = 1, .app = 1, .role = 2, .where = 1, .drive = 2,
         .direct = 1, .watched = 300, .cuts = 1, .cutTenths = 2, .kbps = 3, .link = 4, .first = 5, .rtt = 6,
         .height = 1080, .share = 100, .best = 2160, .screen = 0, .can = 257, .codec = 1};
  Batch b{.version = "", .strings = {"h264"}, .plays = {p}};
  // Neighbouring values mostly differ so that swapped fields show. 1080 is B8 08 (56 + 8 * 128),
  // 2160 is F0 10 (112 + 16 * 128) and 257 is 81 02.
  const std::string want = "BRD1" + bytes({0, 1, 4}) + "h264" + bytes({0, 0, 1}) +
                           bytes({0xEF, 0xBE, 0xAD, 0xDE, 0x80, 0xE2, 0xCF, 0xAA, 0x06, 1, 1, 2, 2, 1, 2, 1,
                                  0xAC, 0x02, 1, 2, 3, 4, 5, 6, 0xB8, 0x08, 100, 0xF0, 0x10, 0, 0x81, 0x02, 1});
  EXPECT_EQ(raw(b), want);
}

TEST(UsageFormat, ALongTextTakesATwoByteLength) {
  Batch b{.version = "v", .strings = {std::string(200, 'x')}};
  const std::string body = raw(b);
  // The text starts at offset 9: four bytes of magic, two for the version, one for the count of
  // strings and two for the length, 200 = C8 01 (72 + 128).
  EXPECT_EQ(body.substr(0, 9), "BRD1" + bytes({1}) + "v" + bytes({1, 0xC8, 0x01}));
  EXPECT_EQ(body.substr(9, 200), std::string(200, 'x'));
  // The counts of facts, sessions and plays, none of them left out when zero.
  EXPECT_EQ(body.substr(209), bytes({0, 0, 0}));
}

TEST(UsageFormat, TheGzipStreamReadsBackAndIsTheSameEachTime) {
  Batch b{.version = "0.1.0", .strings = {"en", "/admin/settings?tab=general", "Save"}, .facts = {}};
  // Fifty nearly equal sessions give the compressor enough repetition for the size check at the
  // end to hold.
  for (int i = 0; i < 50; ++i)
    b.sessions.push_back({.user = uint32_t(i), .tab = 7, .start = 1700000000 + i, .device = 1, .app = 1, .role = 1,
                          .where = 1, .lang = 1, .events = {{.dt = 0, .kind = 1, .page = 2}, {.dt = 12, .kind = 2, .page = 2, .ctl = 3}}});
  const std::string body = raw(b);
  EXPECT_EQ(raw(b), body);
  const std::string z = encode(b);
  EXPECT_EQ(encode(b), z);
  ASSERT_GE(z.size(), 10u);
  // zlib's default header: no flags (no name), no time.
  EXPECT_EQ(z.substr(0, 8), bytes({0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0}));
  EXPECT_EQ(usagetest::gunzip(z), body);
  EXPECT_EQ(usagetest::read(body).sessions.size(), 50u);
  EXPECT_LT(z.size(), body.size());
}

}  // namespace
