/*
 * Checks how loudness curves are packed and read back. Some tests inflate the stream behind a
 * blob's three header bytes with zlib directly and compare the stored codes; others send curves
 * through pack and unpack, or hand-built blobs through unpack alone. Each level is halved,
 * rounding up with a cap of 127, and stored as the difference from the previous half, so an even
 * level comes back exact and an odd one moves by one.
 */
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "loud/loud.h"

using namespace brindel;

namespace {

// The raw bytes a blob's stream inflates to, read with a fresh zlib stream.
std::string inflateRaw(std::string_view in) {
  z_stream z{};
  // Negative window bits make zlib expect raw DEFLATE, without its own header or checksum.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out(1 << 20, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // A single Z_FINISH call has to produce the whole output, so a stream that inflates to more than
  // 1 MiB fails this check.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace

TEST(LoudPack, EmptyCurve) {
  std::string blob = loud::pack(std::vector<uint8_t>{});
  // This ends the test on a short blob, because substr(3) below throws when fewer than three bytes
  // exist.
  ASSERT_GE(blob.size(), 3u);
  EXPECT_EQ(blob.substr(0, 3), bytes({1, 1, 0}));
  EXPECT_EQ(inflateRaw(blob.substr(3)), "");
  auto u = loud::unpack(blob);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_TRUE(u->levels.empty());
  EXPECT_EQ(u->step, 1);
  EXPECT_EQ(u->usual, 0);
}

TEST(LoudPack, HalvesAndDeltaCodes) {
  std::vector<uint8_t> curve{0, 1, 2, 3, 255};
  std::string blob = loud::pack(curve);
  EXPECT_EQ(blob.substr(0, 3), bytes({1, 1, 2}));  // usual of 1, 2, 3, 255 is 2
  // The halves are 0, 1, 1, 2 and 127, since 255 would round up to 128 and is capped; their
  // differences are 0, 1, 0, 1, 125.
  EXPECT_EQ(inflateRaw(blob.substr(3)), bytes({0, 1, 0, 1, 125}));
  auto u = loud::unpack(blob);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->levels, (std::vector<uint8_t>{0, 2, 2, 4, 254}));
}

// Differences are kept as bytes: 5 - 100 = -95 is stored as 161 and 0 - 5 as 251. Adding modulo
// 256 undoes both.
TEST(LoudPack, FallingLevelsWrapModulo256) {
  std::vector<uint8_t> curve{200, 10, 0, 254, 253};
  std::string blob = loud::pack(curve);
  // halves 100, 5, 0, 127, 127
  EXPECT_EQ(inflateRaw(blob.substr(3)), bytes({100, 161, 251, 127, 0}));
  auto u = loud::unpack(blob);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->levels, (std::vector<uint8_t>{200, 10, 0, 254, 254}));
}

TEST(LoudPack, RoundTripLosesOnlyTheLowBit) {
  std::mt19937 rng(7);
  std::vector<uint8_t> curve(36000);  // an hour at 100 ms steps
  int v = 120;
  for (auto& l : curve) {
    v = std::clamp(v + int(rng() % 7) - 3, 0, 255);
    // About one level in 50 drops to 0, which the median leaves out.
    l = rng() % 50 == 0 ? 0 : static_cast<uint8_t>(v);
  }
  std::string blob = loud::pack(curve);
  EXPECT_LT(blob.size(), curve.size() / 2);
  auto u = loud::unpack(blob);
  ASSERT_TRUE(u);
  ASSERT_EQ(u->levels.size(), curve.size());
  for (size_t i = 0; i < curve.size(); ++i) {
    uint8_t want = static_cast<uint8_t>(std::min((curve[i] + 1) / 2, 127) * 2);
    ASSERT_EQ(u->levels[i], want) << i;
  }
  EXPECT_EQ(u->usual, loud::usual(curve));
}

// Zeros don't count, and an even number of levels gives the lower middle one: {0, 0, 100, 120,
// 140} gives 120, {120, 100} gives 100. With no level above zero the result is 0.
TEST(LoudUsual, Median) {
  struct Case {
    std::vector<uint8_t> levels;
    uint8_t want;
  } cases[] = {
      {{}, 0},
      {{0, 0, 0}, 0},
      {{0, 0, 100, 120, 140}, 120},
      {{100, 120}, 100},
      {{120, 100}, 100},
      {{255}, 255},
      {{1, 255, 255}, 255},
      {{5, 5, 5, 200}, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(loud::usual(c.levels), c.want);
}

TEST(LoudUnpack, RefusesWhatIsNotABlobOfLevels) {
  std::string good = loud::pack(std::vector<uint8_t>{10, 20});
  // The bytes 3, 0 form a complete, empty DEFLATE stream, so the rows that end in them can fail
  // only on their header: a first byte of 2 or a second byte of 0.
  std::string cases[] = {
      "",
      bytes({1}),
      bytes({1, 1}),
      bytes({2, 1, 0, 3, 0}),
      bytes({1, 0, 0, 3, 0}),
      std::string(1, '\2') + good.substr(1),
  };
  for (const auto& c : cases) {
    auto u = loud::unpack(c);
    ASSERT_FALSE(u) << c.size();
    EXPECT_EQ(u.error().message(), "loudness: not a blob of levels");
  }
}

TEST(LoudUnpack, DamagedStreamsFail) {
  std::vector<uint8_t> curve(5000);
  for (size_t i = 0; i < curve.size(); ++i) curve[i] = static_cast<uint8_t>(i * 37 % 251);
  std::string blob = loud::pack(curve);
  // Header only: no stream at all.
  EXPECT_FALSE(loud::unpack(blob.substr(0, 3)));
  // Cut short.
  auto cut = loud::unpack(blob.substr(0, blob.size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
  // A reserved block type (binary 11) is corrupt input.
  auto bad = loud::unpack(bytes({1, 1, 0, 0x07, 0, 0}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("corrupt"), std::string::npos);
}

TEST(LoudUnpack, ReadsAStoredBlockStream) {
  // Another writer's empty and stored streams are plain DEFLATE too.
  auto empty = loud::unpack(bytes({1, 1, 0, 0x01, 0x00, 0x00, 0xff, 0xff}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->levels.empty());
  // One final stored block: length 3, its complement, then the codes 30, 1, 255. They add up to
  // the halves 30, 31, 30.
  auto stored = loud::unpack(bytes({1, 1, 60, 0x01, 0x03, 0x00, 0xfc, 0xff, 30, 1, 255}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->levels, (std::vector<uint8_t>{60, 62, 60}));
  EXPECT_EQ(stored->usual, 60);
}

TEST(LoudPack, ConcurrentCallsShareThePools) {
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t, &bad] {
      // Even levels survive the halving, so whole curves can be compared. Length and level differ
      // per thread, which makes a buffer mixed up between calls visible.
      std::vector<uint8_t> curve(2000 + t * 100, static_cast<uint8_t>(20 + t * 2));
      for (int i = 0; i < 50; ++i) {
        auto u = loud::unpack(loud::pack(curve));
        if (!u || u->levels != curve) ++bad;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}
