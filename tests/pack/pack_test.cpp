/*
 * Fixes the bytes of the pack container and how they are read back. A pack is an 8-byte signature,
 * a 4-byte big-endian header length, a JSON header and then the parts end to end, with offsets
 * counted from the end of the header. The PackTest cases write files and compare them whole with
 * packBytes, then read some back through readHeader and readPart, which needs the header's result.
 * The PackRead cases build packs in memory to reach limits and damage that ordinary writes do not
 * produce.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "pack/pack.h"

using namespace brindel;
using base::Json;

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("pack_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path path(const char* name) const { return dir_ / name; }
  // A file that cannot be read gives an empty string, which then fails the comparison with the
  // expected bytes.
  std::string read(const std::filesystem::path& p) const { return base::readFile(p).value_or(""); }

  std::filesystem::path dir_;
};

namespace {

// Shifts give the same byte order on every host: 42 becomes 00 00 00 2A. Building from a list of
// chars keeps the zero bytes.
std::string be32(uint32_t n) {
  return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

std::string packBytes(std::string_view header, std::string_view parts = {}) {
  return std::string(pack::kSignature) + be32(uint32_t(header.size())) + std::string(header) + std::string(parts);
}

}  // namespace

TEST_F(PackTest, EmptyPack) {
  auto p = path("empty.pack");
  ASSERT_TRUE(pack::write(p, nullptr, {}));
  EXPECT_EQ(read(p), packBytes(R"({"items":[]})"));
  auto r = pack::FileReader::open(p);
  ASSERT_TRUE(r);
  auto h = pack::readHeader(*r);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->items.empty());
  EXPECT_EQ(h->meta, "");
  // 8 bytes of signature, 4 of length and 12 of header.
  EXPECT_EQ(h->base, 24);
  EXPECT_FALSE(h->range(0).found);
}

TEST_F(PackTest, HeaderBytesAndRanges) {
  auto p = path("two.pack");
  std::vector<std::string> parts{std::string(10, 'a'), std::string(20, 'b')};
  ASSERT_TRUE(pack::write(p, nullptr, parts));
  const std::string header = R"({"items":[{"o":0,"s":10},{"o":10,"s":20}]})";
  ASSERT_EQ(header.size(), 42u);
  EXPECT_EQ(read(p), packBytes(header, std::string(10, 'a') + std::string(20, 'b')));

  auto p2 = path("three.pack");
  std::vector<std::string> three{"12345", "", "abcdefg"};
  ASSERT_TRUE(pack::write(p2, nullptr, three));
  auto r = pack::FileReader::open(p2);
  ASSERT_TRUE(r);
  auto h = pack::readHeader(*r);
  ASSERT_TRUE(h);
  int64_t b = h->base;
  // The empty part 1 shares its offset, b + 5, with part 2. Only found tells an empty part from an
  // index outside the list, which also has size 0.
  struct Want {
    int64_t i, off, size;
    bool found;
  } wants[] = {{0, b, 5, true}, {1, b + 5, 0, true}, {2, b + 5, 7, true}, {3, 0, 0, false}, {-1, 0, 0, false}};
  for (auto w : wants) {
    auto s = h->range(w.i);
    EXPECT_EQ(s.found, w.found) << w.i;
    EXPECT_EQ(s.off, w.off) << w.i;
    EXPECT_EQ(s.size, w.size) << w.i;
  }
  // The "?" stands for a failed read, so an error cannot pass for the empty part.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pack::readPart(*r, *h, i).value_or("?"), three[i]);
  EXPECT_FALSE(pack::readPart(*r, *h, 3));
}

TEST_F(PackTest, MetaAndExtras) {
  auto p = path("meta.pack");
  Json meta = {{"cols", 10}, {"note", "<a & b>"}};
  std::vector<std::string> parts{"x", "yy", "zzz"};
  std::vector<Json> extras{Json{{"start", 1.5}}, nullptr, Json::array({1, 2})};
  ASSERT_TRUE(pack::write(p, meta, parts, extras));
  std::string want =
      R"({"meta":{"cols":10,"note":"\u003ca \u0026 b\u003e"},"items":[{"o":0,"s":1,"x":{"start":1.5}},{"o":1,"s":2},{"o":3,"s":3,"x":[1,2]}]})";
  EXPECT_EQ(read(p), packBytes(want, "xyyzzz"));

  auto r = pack::FileReader::open(p);
  ASSERT_TRUE(r);
  auto h = pack::readHeader(*r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->meta, R"({"cols":10,"note":"\u003ca \u0026 b\u003e"})");
  ASSERT_EQ(h->items.size(), 3u);
  EXPECT_EQ(h->items[0].extra, R"({"start":1.5})");
  EXPECT_EQ(h->items[1].extra, "");
  EXPECT_EQ(h->items[2].extra, "[1,2]");

  // Extras, when given, must match the parts in number: one for three parts is refused.
  EXPECT_FALSE(pack::write(path("bad.pack"), nullptr, parts, std::vector<Json>{nullptr}));
}

TEST_F(PackTest, RewritingEmptiesTheFile) {
  auto p = path("again.pack");
  // The first pack is much longer than the second, so any bytes left over from it would show in
  // the comparison.
  ASSERT_TRUE(pack::write(p, nullptr, std::vector<std::string>{std::string(5000, 'q')}));
  ASSERT_TRUE(pack::write(p, nullptr, std::vector<std::string>{"a"}));
  EXPECT_EQ(read(p), packBytes(R"({"items":[{"o":0,"s":1}]})", "a"));
  EXPECT_FALSE(pack::write(dir_ / "missing" / "x.pack", nullptr, {}));
}

TEST(PackRead, HeaderErrors) {
  // Two neighbouring lengths mark the limit: 67108865 is refused for its size, while 67108864
  // passes that check and fails because the bytes are not there. In "header cut" the length
  // promises 20 bytes and 12 follow. 9223372036854775808 is one more than int64 can hold.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"empty file", "", "EOF"},
      {"shorter than 12 bytes", "BRDLPK01\0\0", "EOF"},
      {"other signature", std::string("BRDLPK02") + be32(2) + "{}", "pack: bad signature"},
      {"too large", std::string(pack::kSignature) + be32(67108865), "pack: header too large"},
      {"largest length, short file", std::string(pack::kSignature) + be32(67108864) + "{}", "EOF"},
      {"header cut", std::string(pack::kSignature) + be32(20) + R"({"items":[]})", "EOF"},
      {"not an object", packBytes("[1]"), "pack: header: not a JSON object"},
      {"items not a list", packBytes(R"({"items":{}})"), "pack: header: items is not a list"},
      {"fractional size", packBytes(R"({"items":[{"o":0,"s":1.5}]})"),
       "pack: header: item member \"s\" is not a 64-bit integer"},
      {"size past int64", packBytes(R"({"items":[{"o":0,"s":9223372036854775808}]})"),
       "pack: header: item member \"s\" is not a 64-bit integer"},
      {"too deep", packBytes(std::string(20000, '[')), "pack: header: exceeded max depth"},
  };
  for (const auto& c : cases) {
    pack::BytesReader r(c.bytes);
    auto h = pack::readHeader(r);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().message(), c.want) << c.name;
  }
  // Bad JSON gives the decoder's error.
  std::string bad = packBytes("{\"items\":[");
  pack::BytesReader r(bad);
  auto h = pack::readHeader(r);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().message().find("parse"), std::string::npos) << h.error().message();
}

TEST(PackRead, AHeaderOfExactlyTheLimitIsRead) {
  std::string header = R"({"items":[{"o":0,"s":3}],"pad":")";
  // The 2 leaves room for the closing quote and brace, so the header comes to exactly kMaxHeader
  // bytes.
  header += std::string(pack::kMaxHeader - header.size() - 2, ' ');
  header += "\"}";
  ASSERT_EQ(header.size(), 67108864u);
  std::string bytes = packBytes(header, "abc");
  pack::BytesReader r(bytes);
  auto h = pack::readHeader(r);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->base, 12 + 67108864);
  EXPECT_EQ(pack::readPart(r, *h, 0).value_or("?"), "abc");
}

TEST(PackRead, DamagedRangesAreRefused) {
  // All four headers parse, and the refusal comes from readPart. Three bytes of parts follow, so a
  // size of 4 is one too many; offset -5 would point back into the header; in the last case offset
  // plus size does not fit in int64.
  std::string cases[] = {
      R"({"items":[{"o":0,"s":4}]})",   // past the end
      R"({"items":[{"o":-5,"s":2}]})",  // before the parts
      R"({"items":[{"o":1,"s":-1}]})",
      R"({"items":[{"o":9223372036854775807,"s":9223372036854775807}]})",
  };
  for (const auto& header : cases) {
    std::string bytes = packBytes(header, "abc");
    pack::BytesReader r(bytes);
    auto h = pack::readHeader(r);
    ASSERT_TRUE(h) << header;
    auto part = pack::readPart(r, *h, 0);
    ASSERT_FALSE(part) << header;
    EXPECT_EQ(part.error().message(), "pack: part 0 lies outside the file (damaged pack)");
  }
  // Members the container does not know are ignored; null items are empty parts.
  std::string bytes = packBytes(R"({"v":2,"items":[null,{"o":0,"s":3,"q":1}]})", "abc");
  // The null item keeps its place in the list, so the real part is still number 1.
  pack::BytesReader r(bytes);
  auto h = pack::readHeader(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(pack::readPart(r, *h, 0).value_or("?"), "");
  EXPECT_EQ(pack::readPart(r, *h, 1).value_or("?"), "abc");
}
