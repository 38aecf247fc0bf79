/*
 * Checks how a sheet, a short string of bytes, turns into a vector of 59 weights. The vocabulary
 * test fixes where each facet starts and what the positions are called, and the fact tests rely on
 * those positions. In a sheet, byte 0 adds no fact, bytes 1 to 7 hold one-based choices, byte 8
 * holds origin bits and bytes 9 to 12 hold tone strengths of two bits each. Missing bytes count as
 * zero.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mediadb/sheet.h"

using namespace brindel::mediadb;

namespace {

std::string sheet(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The non-zero positions of a fact vector, by name.
std::map<std::string, double> set(const std::vector<double>& f) {
  // Turns positions into names, so a failing case prints readable facts. It indexes factNames with
  // positions of f, so f must not be longer than that list; the table test asserts the size first.
  std::map<std::string, double> out;
  for (size_t i = 0; i < f.size(); ++i)
    if (f[i] != 0) out[factNames()[i]] = f[i];
  return out;
}

}  // namespace

TEST(SheetVocabulary, PositionsAndNames) {
  int pos = 0;
  std::vector<std::pair<std::string_view, size_t>> want{{"audience", 4}, {"form", 3}, {"world", 3}, {"era", 12},
                                                        {"region", 17}, {"origin", 6}, {"tone", 14}};
  ASSERT_EQ(facets().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(facets()[i].name, want[i].first);
    EXPECT_EQ(facets()[i].values.size(), want[i].second);
    // Facets lie end to end: audience takes 0 to 3, form 4 to 6, world 7 to 9, and tone begins at
    // 45.
    EXPECT_EQ(facets()[i].start, pos);
    pos += static_cast<int>(want[i].second);
  }
  EXPECT_EQ(pos, kFactCount);
  const auto& names = factNames();
  ASSERT_EQ(names.size(), 59u);
  EXPECT_EQ(names[0], "audience:kids");
  EXPECT_EQ(names[6], "form:anime");
  EXPECT_EQ(names[17], "era:contemporary");
  EXPECT_EQ(names[22], "region:france");
  EXPECT_EQ(names[38], "region:oceania");
  EXPECT_EQ(names[39], "origin:book");
  EXPECT_EQ(names[58], "tone:contemplative");
}

// A second era or region weighs 0.6 even without a first, but naming the same era twice keeps 1.0.
// A value one past its facet, such as region 18 of 17, gives nothing. Origin 33 sets bits 0 and 5,
// the first and last of six origins.
TEST(SheetFacts, Table) {
  struct Case {
    const char* name;
    std::string sheet;
    std::map<std::string, double> want;
  } cases[] = {
      {"empty", "", {}},
      {"only the programme", sheet({7}), {}},
      {"audience and form", sheet({1, 2, 3}), {{"audience:family", 1.0}, {"form:anime", 1.0}}},
      {"world", sheet({1, 0, 0, 3}), {{"world:space", 1.0}}},
      {"same era twice", sheet({1, 0, 0, 0, 8, 8}), {{"era:contemporary", 1.0}}},
      {"second era", sheet({1, 0, 0, 0, 8, 9}), {{"era:contemporary", 1.0}, {"era:near_future", 0.6}}},
      {"second era alone", sheet({1, 0, 0, 0, 0, 12}), {{"era:timeless", 0.6}}},
      {"regions", sheet({1, 0, 0, 0, 0, 0, 1, 17}), {{"region:france", 1.0}, {"region:oceania", 0.6}}},
      {"region beyond the facet", sheet({1, 0, 0, 0, 0, 0, 18}), {}},
      {"values beyond their facets", sheet({1, 5, 4, 4, 13, 200}), {}},
      {"origins", sheet({1, 0, 0, 0, 0, 0, 0, 0, 33}), {{"origin:book", 1.0}, {"origin:musical", 1.0}}},
      {"unused origin bits", sheet({1, 0, 0, 0, 0, 0, 0, 0, 64 + 128}), {}},
      {"tone strengths", sheet({1, 0, 0, 0, 0, 0, 0, 0, 0, 228}),
       {{"tone:suspense", 0.3}, {"tone:fear", 0.6}, {"tone:unease", 1.0}}},
      {"last tones in the low bits of byte 12", sheet({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0 | 0x0B}),
       {{"tone:mind_bending", 1.0}, {"tone:contemplative", 0.6}}},
      {"eleven bytes", sheet({1, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
       {{"tone:action", 1.0}, {"tone:suspense", 1.0}, {"tone:fear", 1.0}, {"tone:unease", 1.0},
        {"tone:violence", 1.0}, {"tone:repulsive", 1.0}, {"tone:humor", 1.0}, {"tone:dark_humor", 1.0}}},
  };
  for (const auto& c : cases) {
    auto f = facts(c.sheet);
    ASSERT_EQ(f.size(), 59u) << c.name;
    EXPECT_EQ(set(f), c.want) << c.name;
  }
}

TEST(SheetFacts, ToneByteGivesEachStrength) {
  // 228 is binary 11 10 01 00. Read from the low end, the four tones get strengths 0, 1, 2 and 3,
  // which become 0, 0.3, 0.6 and 1.0.
  auto f = facts(sheet({1, 0, 0, 0, 0, 0, 0, 0, 0, 228}));
  EXPECT_EQ(f[45], 0.0);
  EXPECT_EQ(f[46], 0.3);
  EXPECT_EQ(f[47], 0.6);
  EXPECT_EQ(f[48], 1.0);
  // Bytes past the sheet's layout are not read.
  EXPECT_EQ(facts(sheet({1, 2, 3, 1, 8, 9, 1, 2, 33, 228, 0, 0, 0, 255, 255})),
            facts(sheet({1, 2, 3, 1, 8, 9, 1, 2, 33, 228, 0, 0, 0})));
}
