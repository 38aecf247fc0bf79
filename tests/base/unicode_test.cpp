#include <gtest/gtest.h>

#include "base/unicode.h"

using namespace brindel::base;

TEST(Unicode, LowerTextKeepsRunes) {
  EXPECT_EQ(lowerText("ÉLAN Vital ΣΑΣ İ"), "élan vital σασ i");
  EXPECT_EQ(lowerText("\u212A"), "k");        // Kelvin sign: one rune to one rune
  EXPECT_EQ(lowerText("A\xff"), "a\uFFFD");   // invalid byte
  EXPECT_EQ(upperRune(U'é'), U'É');
}

// Simple case folding makes equal what lower-casing alone keeps apart.
TEST(Unicode, FoldTextMatchesAcrossCase) {
  EXPECT_EQ(foldText("Édition"), foldText("ÉDITION"));
  EXPECT_EQ(foldText("Straße"), foldText("STRAẞE"));      // capital sharp s
  EXPECT_EQ(foldText("ΟΔΟΣ"), foldText("οδος"));           // final sigma
  EXPECT_NE(lowerText("ΟΔΟΣ"), lowerText("οδος"));         // which lower-casing keeps apart
  EXPECT_EQ(foldText("\u212A"), "k");
  EXPECT_EQ(foldText("A\xff"), "a\uFFFD");
  EXPECT_NE(foldText("extended"), foldText("extend"));
}

// The comparison folds rune by rune: the same answer as comparing folded texts.
TEST(Unicode, EqualFoldComparesFoldedRunes) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Group", "GROUP", true},   {"ΟΔΟΣ", "οδος", true}, {"\u212A", "k", true}, {"Straße", "STRAẞE", true},
      {"extend", "extended", false}, {"", "", true},      {"a", "", false},       {"ä", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFoldUnicode(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalFoldUnicode(c.a, c.b), foldText(c.a) == foldText(c.b)) << c.a << " / " << c.b;
  }
}

TEST(Unicode, WordRunesAreLettersAndDecimalDigits) {
  for (char32_t r : {U'a', U'Z', U'7', U'é', U'Ω', U'東', U'٣'}) EXPECT_TRUE(isWordRune(r)) << uint32_t(r);
  for (char32_t r : {U'-', U'.', U'_', U' ', U'²', U'\uFFFD', U'\u0301'}) EXPECT_FALSE(isWordRune(r)) << uint32_t(r);
}

TEST(Unicode, SpaceTrimAndFields) {
  EXPECT_EQ(trimUnicodeSpace("\u00A0 \t x y \u3000\u2029"), "x y");
  EXPECT_EQ(trimUnicodeSpace("\xff "), "\xff");
  EXPECT_EQ(trimUnicodeSpace(" \u00A0 "), "");
  auto f = unicodeFields(" a\u2003b\n\nc\u0085 ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[1], "b");
  EXPECT_EQ(f[2], "c");
  EXPECT_FALSE(isSpaceRune(0x200B));  // zero width space is a format character
}
