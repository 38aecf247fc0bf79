/*
 * Checks how a title is turned into vectors and how the likeness of two titles is worked out.
 * titleOf scales the facts and the signed embedding bytes to unit length, each on its own. alike
 * adds the embeddings' dot product to 0.15 times the facts' and divides by 1.15, so equal titles
 * give 1. Title::vector lays out the same parts in one row, so that a plain dot product of two
 * rows gives alike's sum before the division.
 */
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mediadb/sheet.h"
#include "taste/taste.h"

using namespace brindel;
using taste::alike;
using taste::titleOf;

namespace {

// Goes through int8_t so that a negative number becomes its two's complement byte, -1 being 0xFF.
std::vector<uint8_t> emb(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int x : v) out.push_back(static_cast<uint8_t>(static_cast<int8_t>(x)));
  return out;
}

double norm(const std::vector<double>& v) { return std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0)); }

}  // namespace

TEST(TasteTitle, ScalesToUnitLengthAndReadsSignedBytes) {
  auto t = titleOf(1, {3, 4}, emb({-1, 0}));
  EXPECT_EQ(t.programme, 1);
  // The length of (3, 4) is 5, so the parts become 3/5 and 4/5.
  EXPECT_DOUBLE_EQ(t.facts[0], 0.6);
  EXPECT_DOUBLE_EQ(t.facts[1], 0.8);
  // 0xFF is -1, not 255.
  ASSERT_EQ(t.emb.size(), 2u);
  EXPECT_DOUBLE_EQ(t.emb[0], -1.0);
  EXPECT_TRUE(t.embedded());

  auto z = titleOf(1, std::vector<double>(59, 0.0), std::vector<uint8_t>{});
  EXPECT_FALSE(z.embedded());
  EXPECT_EQ(z.facts, std::vector<double>(59, 0.0));  // zeros stay zeros
  // A zero embedding has no length to divide by; it must stay zeros and not turn into NaN.
  auto zero = titleOf(1, {}, emb({0, 0, 0}));
  EXPECT_EQ(zero.emb, std::vector<double>(3, 0.0));
  EXPECT_NEAR(norm(titleOf(2, mediadb::facts(std::string("\x01\x02\x03\x01\x08\x09", 6)), emb({5, -7, 90})).emb), 1.0, 1e-12);
}

TEST(TasteAlike, Table) {
  std::vector<double> facts{1, 0, 1};
  struct Case {
    const char* name;
    taste::Title a, b;
    // Full facts alone are worth 0.15 / 1.15, a full embedding alone 1 / 1.15. For (1, 1) against
    // (1, 0) the embeddings' product is 1/√2, hence √0.5 / 1.15. Embeddings that are missing or
    // differ in length give 0 even when the facts are equal.
    double want;
  } cases[] = {
      {"equal", titleOf(1, facts, emb({10, 20, -30})), titleOf(1, facts, emb({10, 20, -30})), 1.0},
      {"opposite, no facts", titleOf(1, {}, emb({10, -20})), titleOf(1, {}, emb({-10, 20})), 0.0},
      {"other kinds", titleOf(1, facts, emb({10, 20})), titleOf(2, facts, emb({10, 20})), 0.0},
      {"embeddings of other lengths", titleOf(1, facts, emb({10, 20})), titleOf(1, facts, emb({10, 20, 0})), 0.0},
      {"no embeddings", titleOf(1, facts, emb({})), titleOf(1, facts, emb({})), 0.0},
      // Orthogonal embeddings, equal facts: only the facts' share.
      {"facts only", titleOf(1, facts, emb({1, 0})), titleOf(1, facts, emb({0, 1})), 0.15 / 1.15},
      // Equal embeddings, orthogonal facts.
      {"embedding only", titleOf(1, {1, 0}, emb({3, 4})), titleOf(1, {0, 1}, emb({3, 4})), 1.0 / 1.15},
      {"zero facts add nothing", titleOf(1, {0, 0}, emb({1, 1})), titleOf(1, {0, 0}, emb({1, 0})),
       std::sqrt(0.5) / 1.15},
      // Facts of other lengths are compared over the common length.
      {"facts of other lengths", titleOf(1, {1}, emb({1, 0})), titleOf(1, {1, 0, 0}, emb({0, 1})), 0.15 / 1.15},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(alike(c.a, c.b), c.want, 1e-12) << c.name;
    // The likeness must not depend on the order of the two titles.
    EXPECT_NEAR(alike(c.b, c.a), c.want, 1e-12) << c.name << " (swapped)";
  }
}

TEST(TasteVector, Layout) {
  std::vector<uint8_t> e(128);
  // The bytes run from 1 to 128, and the last one reads as -128, so the layout is checked with a
  // negative entry too.
  for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(i + 1);
  auto t = titleOf(1, {1, 1}, e);
  auto v = t.vector(256, 3);
  // 256 places for the embedding, the unused ones filled with zeros, then the 2 facts.
  ASSERT_EQ(v.size(), 258u);
  for (size_t i = 0; i < 128; ++i) EXPECT_DOUBLE_EQ(v[i], t.emb[i] * 3) << i;
  for (size_t i = 128; i < 256; ++i) EXPECT_EQ(v[i], 0.0) << i;
  // The factor is √0.15: multiplied by itself in a dot product it gives the facts' share of 0.15.
  // The weight of 3 applies to both parts.
  EXPECT_DOUBLE_EQ(v[256], t.facts[0] * 0.3872983346207417 * 3);
  EXPECT_DOUBLE_EQ(v[257], t.facts[1] * 0.3872983346207417 * 3);

  // The embedding is cut to the dimensions.
  EXPECT_EQ(t.vector(64, 1).size(), 66u);
  // Cutting does not scale the rest again, so an entry that is kept has its old value.
  EXPECT_DOUBLE_EQ(t.vector(64, 1)[63], t.emb[63]);
}

TEST(TasteVector, DotProductIsAlikesNumerator) {
  // The length is given because the bytes include a zero, at which a plain C string would end.
  auto a = titleOf(1, mediadb::facts(std::string("\x01\x04\x01\x01\x08\x00\x05\x00\x21\xe4\x1b", 11)),
                   emb({12, -3, 55, 7, -90, 4}));
  auto b = titleOf(1, mediadb::facts(std::string("\x01\x03\x01\x01\x08\x09\x05\x03\x01\xa4\x10", 11)),
                   emb({10, -1, 40, 0, -70, 30}));
  // Six dimensions match the six embedding bytes, so nothing is cut and the two results can agree.
  auto va = a.vector(6, 1), vb = b.vector(6, 1);
  double d = std::inner_product(va.begin(), va.end(), vb.begin(), 0.0);
  EXPECT_NEAR(d / 1.15, alike(a, b), 1e-12);
}
