/*
 * Checks how language tags from media tracks are brought to one canonical form, compared and shown
 * to a user. normalize turns a raw tag, helped by the track's title, into a canonical one such as
 * "fr-CA", or "und" when the tag says nothing usable; match and name then work on such tags. The
 * first tests pin the size and shape of the tables behind this, so an edit to a table has to be
 * matched here. The tests share no state and can run in any order.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "lang/lang.h"
#include "lang/tables.h"

using namespace brindel::lang;

TEST(LangTables, ThreeLetterCodesHaveTheirShape) {
  auto codes = threeLetterCodes();
  ASSERT_EQ(codes.size(), 206u);
  std::set<std::string_view> keys, values;
  for (const auto& a : codes) {
    EXPECT_EQ(a.code.size(), 3u) << a.code;
    EXPECT_TRUE(keys.insert(a.code).second) << "duplicate key " << a.code;
    values.insert(a.canon);
    if (a.canon != "fil" && a.canon != "yue") {
      EXPECT_EQ(a.canon.size(), 2u) << a.code;
    }
  }
  // 206 codes give 185 values, so 21 codes are second spellings: one for each of the 20 pairs
  // tested below, and "cmn", a third code for "zh".
  EXPECT_EQ(values.size(), 185u);
  EXPECT_EQ(codes.front().code, "aar");
  // "cmn" comes last, after codes that sort behind it, so the table is not in alphabetical order
  // and cannot be searched as if it were.
  EXPECT_EQ(codes.back().code, "cmn");
  EXPECT_EQ(languageNames().size(), 26u);
  EXPECT_EQ(regionalNames().size(), 9u);
  // Every regional tag is already canonical, so Name finds it again.
  for (const auto& n : regionalNames()) EXPECT_EQ(normalize(n.tag), n.tag);
}

// These languages have two three-letter codes each, and files use either. Both must lead to the
// same two-letter tag, or tracks in one language would look different.
TEST(LangTables, BibliographicAndTerminologicalPairs) {
  const char* pairs[][3] = {
      {"alb", "sqi", "sq"}, {"arm", "hye", "hy"}, {"baq", "eus", "eu"}, {"bur", "mya", "my"},
      {"chi", "zho", "zh"}, {"cze", "ces", "cs"}, {"dut", "nld", "nl"}, {"fre", "fra", "fr"},
      {"geo", "kat", "ka"}, {"ger", "deu", "de"}, {"gre", "ell", "el"}, {"ice", "isl", "is"},
      {"mac", "mkd", "mk"}, {"mao", "mri", "mi"}, {"may", "msa", "ms"}, {"per", "fas", "fa"},
      {"rum", "ron", "ro"}, {"slo", "slk", "sk"}, {"tib", "bod", "bo"}, {"wel", "cym", "cy"},
  };
  for (auto& p : pairs) {
    EXPECT_EQ(normalize(p[0]), p[2]) << p[0];
    EXPECT_EQ(normalize(p[1]), p[2]) << p[1];
  }
}

// The tag is trimmed, its case is ignored and "_" counts as "-". The title is consulted when the
// tag has no region: "por" becomes "pt", "Brazil" in the title gives BR, and the result is
// "pt-BR". Titles that name no region, such as "SDH", leave the base alone.
TEST(LangNormalize, Table) {
  struct Case {
    const char* tag;
    const char* title;
    const char* want;
  } cases[] = {
      {"fre", "", "fr"},
      {"fra", "", "fr"},
      {"FR_ca", "", "fr-CA"},
      {"  en-us \t", "", "en-US"},
      {"ger", "", "de"},
      {"cmn", "", "zh"},
      {"yue", "", "yue"},
      {"fil", "", "fil"},
      {"xyz", "", "xyz"},  // an unknown three-letter code is kept
      {"", "", "und"},
      {"   ", "", "und"},
      {"mul", "", "und"},
      {"UND", "", "und"},
      {"und-x", "", "und"},
      {"english", "", "und"},
      {"-CA", "", "und"},
      {"zxx-US", "", "zxx"},
      {"ZXX", "Bande originale", "zxx"},
      {"por", "Portuguese (Brazil)", "pt-BR"},
      {"pt", "European", "pt-PT"},
      {"spa", "Latino", "es-419"},
      {"spa", "Castellano", "es-ES"},
      {"spa", "ESPAÑA", "es-ES"},  // the title is lowered beyond ASCII
      {"pt", "BRÉSIL", "pt-BR"},
      {"chi", "Traditional Chinese (Hong Kong)", "zh-HK"},
      {"zho", "Mandarin", "zh-CN"},
      {"cmn", "Taiwan", "zh-TW"},
      {"eng", "SDH", "en"},
      {"eng", "British", "en-GB"},
      {"fr", "VFQ", "fr-CA"},
      {"fr", "TrueFrench", "fr-FR"},
      {"fr", "VFF + VFQ", "fr-CA"},  // the Canadian group is tried first
      {"fre", "Québécois", "fr-CA"},
      {"de", "Canada", "de"},  // only five bases have regions to find
      {"pt-pt", "Brazil", "pt-PT"},  // a region in the tag wins over the title
      {"zh-Hant", "", "zh-hant"},    // a longer region stays in lower case
      {"es-419", "Castellano", "es-419"},
      {"fr-", "VFQ", "fr-CA"},  // an empty region is looked for in the title
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize(c.tag, c.title), c.want) << "tag \"" << c.tag << "\" title \"" << c.title << "\"";
}

// The answer is the region by itself, without the base, and is empty when the base has no regions
// to look for, as with "it".
TEST(LangNormalize, RegionFromTitle) {
  EXPECT_EQ(regionFromTitle("fr", "vfi"), "FR");
  EXPECT_EQ(regionFromTitle("es", "mexicano"), "419");
  EXPECT_FALSE(regionFromTitle("fr", ""));
  EXPECT_FALSE(regionFromTitle("it", "italia"));
  // The title must already be lower-cased: the words are compared as they are.
  EXPECT_FALSE(regionFromTitle("fr", "VFQ"));
}

// The tag is cut at its first "-" and lowered but not checked, so an empty base stays empty where
// normalize would answer "und".
TEST(LangBase, Table) {
  EXPECT_EQ(base("pt-BR"), "pt");
  EXPECT_EQ(base("EN"), "en");
  EXPECT_EQ(base(""), "");
  EXPECT_EQ(base("-CA"), "");
  EXPECT_EQ(base("zh-Hant-TW"), "zh");
}

// 2 means the same tag apart from case, 1 the same base, 0 no match. Two "und" tags score 2 when
// equal, but sharing "und" as a base earns nothing, since two unknown languages need not be the
// same.
TEST(LangMatch, Table) {
  EXPECT_EQ(match("fr-CA", "FR-ca"), 2);
  EXPECT_EQ(match("fr-CA", "fr"), 1);
  EXPECT_EQ(match("fr", "fr-CA"), 1);
  EXPECT_EQ(match("und", "und-x"), 0);
  EXPECT_EQ(match("und", "UND"), 2);
  EXPECT_EQ(match("fr", "en"), 0);
}

// The whole tag is looked up first, then its base, and failing both the tag itself is shown, as
// for "sw". An empty interface language gives English names.
TEST(LangName, Table) {
  struct Case {
    const char* tag;
    const char* ui;
    const char* want;
  } cases[] = {
      {"fr-CA", "fr", "Français (VFQ)"},
      {"fr-CA", "en", "French (Canada)"},
      {"fr-CA", "fr-BE", "Français (VFQ)"},  // the interface language's base decides
      {"fr-CA", "", "French (Canada)"},
      {"de-AT", "en", "German"},
      {"de-AT", "fr", "Allemand"},
      {"zh-HK", "fr", "Cantonais"},
      {"es-419", "en", "Spanish (Latin America)"},
      {"und", "fr", "Indéterminé"},
      {"zxx", "en", "No dialogue"},
      {"sw", "en", "sw"},
      {"fr-ca", "en", "French"},  // not canonical: only the base is found
      {"", "en", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(name(c.tag, c.ui), c.want) << c.tag << " in " << c.ui;
}

// Both sides of the table count: "fre" is a code in it and "fr" a value. "und" is neither,
// although normalize returns it.
TEST(LangKnown, KeysAndValues) {
  EXPECT_TRUE(known("fre"));
  EXPECT_TRUE(known("fr"));
  EXPECT_TRUE(known("yue"));
  EXPECT_TRUE(known("cmn"));
  EXPECT_FALSE(known("xx"));
  EXPECT_FALSE(known("und"));
  EXPECT_FALSE(known(""));
}
