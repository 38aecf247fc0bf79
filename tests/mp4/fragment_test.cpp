// Fragments written for a sound track: indexed after an init part as the muxer's own are,
// with their samples where the trun says.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "builder.h"
#include "mp4/box.h"
#include "mp4/concat.h"
#include "mp4/fragment.h"
#include "mp4/index.h"

namespace brindel::mp4 {
namespace {

using namespace testing;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Fragment, IndexedAfterTheInitWithItsSamplesInPlace) {
  Track t;
  t.timescale = 48000;
  t.handler = "soun";
  t.entry = audioEntry("mp4a", 2, {});
  // With a trex default of 1 the first segment would last 3 units, so the 3 * 1024 expected below
  // can only come from the fragment's own duration.
  t.trexDuration = 1;
  const Bytes init = cat({ftyp(), moov(t)});
  const std::string a = "abcdefghij", b = "KLMNOPQ";
  const std::vector<std::string_view> as = {"abc", "def", "ghij"}, bs = {b};
  auto f1 = fragment({.track = 1, .sequence = 1, .time = 480000, .duration = 1024}, as);
  // Starts where the first fragment's three samples end: 480000 + 3072 = 483072.
  auto f2 = fragment({.track = 1, .sequence = 2, .time = 480000 + 3 * 1024, .duration = 1024}, bs);
  ASSERT_TRUE(f1 && f2);
  const Bytes file = cat({init, bytesOf(*f1), bytesOf(*f2)});
  auto idx = indexReader(BytesReader(file), int64_t(file.size()));
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(idx->timescale, 48000u);
  ASSERT_EQ(idx->segments.size(), 2u);
  EXPECT_EQ(idx->segments[0], (Segment{int64_t(init.size()), int64_t(f1->size()), 480000, 3 * 1024, 0}));
  EXPECT_EQ(idx->segments[1], (Segment{int64_t(init.size() + f1->size()), int64_t(f2->size()), 483072, 1024, 0}));

  // The trun's data offset (from the moof's start) points at the samples in the mdat.
  const auto* p = reinterpret_cast<const uint8_t*>(f1->data());
  const uint32_t moof = be32(p);
  // The trun is the last box of the moof, so its start is found by counting back from the moof's
  // end: 24 body bytes (version and flags, count, data offset, three sizes) plus 8 of header.
  // Another box behind it or another field per sample would break this sum.
  const uint32_t trunAt = moof - (4 + 4 + 4 + 4 * 3) - 8;
  ASSERT_EQ(f1->substr(trunAt + 4, 4), "trun");
  EXPECT_EQ(be32(p + trunAt + 12), 3u) << "sample count";
  const uint32_t offset = be32(p + trunAt + 16);
  EXPECT_EQ(f1->substr(offset - 4, 4), "mdat");
  // The mdat ends the fragment, so everything from the offset on must equal the ten bytes of a.
  EXPECT_EQ(f1->substr(offset), a);
  for (size_t i = 0; i < as.size(); ++i) EXPECT_EQ(be32(p + trunAt + 20 + 4 * i), as[i].size());

  // Retime finds its sequence number and time.
  std::string moved = *f2;
  // The span is writable and the bytes change in place, hence the copy of f2.
  ASSERT_TRUE(retime(std::span<uint8_t>(reinterpret_cast<uint8_t*>(moved.data()), moved.size()), 9, 1 << 20));
  const Bytes again = cat({init, bytesOf(moved)});
  auto re = indexReader(BytesReader(again), int64_t(again.size()));
  ASSERT_TRUE(re);
  EXPECT_EQ(re->segments.at(0).start, uint64_t(1) << 20);
}

TEST(Fragment, NoSamples) {
  auto empty = fragment({.duration = 1024}, {});
  ASSERT_TRUE(empty);
  const Bytes init = cat({ftyp(), moov(Track{.timescale = 48000, .handler = "soun", .entry = audioEntry("mp4a", 2, {}), .trexDuration = 1})});
  const Bytes file = cat({init, bytesOf(*empty)});
  auto idx = indexReader(BytesReader(file), int64_t(file.size()));
  ASSERT_TRUE(idx) << idx.error().message();
  ASSERT_EQ(idx->segments.size(), 1u);
  // The duration is per sample, so zero samples of 1024 last 0.
  EXPECT_EQ(idx->segments[0].duration, 0u);
  // The explicit length 8 is needed because the literal starts with NUL bytes, which would
  // otherwise end the string at once.
  EXPECT_EQ(empty->substr(empty->size() - 8), std::string("\0\0\0\x08mdat", 8)) << "an empty mdat closes it";
}

}  // namespace
}  // namespace brindel::mp4
