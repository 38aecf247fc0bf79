/*
 * Checks how an edition's spelling leads to its names in eleven languages. A spelling is looked up
 * in editionKeys, and the key found there selects a row of editionLabels. The last test passes
 * findEdition's results on to editionNames, so the two must agree on spellings.
 */
#include <gtest/gtest.h>

#include "meta/edition.h"
#include "meta/parse.h"

using namespace brindel;

TEST(MetaEdition, Names) {
  // Outer spaces, letter case and the curly apostrophe make no difference to the lookup.
  auto names = meta::editionNames("  Director\u2019s Cut ");
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names["fr"], "Version du réalisateur");
  EXPECT_EQ(names["en"], "Director's Cut");
  EXPECT_EQ(names["ja"], "ディレクターズ・カット版");

  EXPECT_EQ(meta::editionNames("Uncensored"), meta::editionLabels().at("unrated"));
  EXPECT_EQ(meta::editionNames("Version Cinéma"), meta::editionLabels().at("theatrical"));
  EXPECT_EQ(meta::editionNames("VERSION CINÉMA"), meta::editionLabels().at("theatrical"));
  EXPECT_EQ(meta::editionNames("extended version").at("de"), "Langfassung");
  EXPECT_EQ(meta::editionNames("Collector's Edition").at("zh"), "珍藏版");

  // An unknown spelling gives an empty map. Spaces inside a name are not collapsed, so "extended
  // cut" with two spaces is unknown.
  for (const char* none : {"Final Cut", "IMAX", "Open Matte", "Criterion", "Redux", "Despecialized",
                           "Ultimate Edition", "", "Director s Cut", "extended  cut"})
    EXPECT_TRUE(meta::editionNames(none).empty()) << none;

  // Two keys may share a label, so a label can't be traced back to one key.
  EXPECT_EQ(meta::editionLabels().at("unrated").at("ko"), "무삭제판");
  EXPECT_EQ(meta::editionLabels().at("uncut").at("ko"), "무삭제판");
}

TEST(MetaEdition, TablesComplete) {
  EXPECT_EQ(meta::editionKeys().size(), 20u);
  ASSERT_EQ(meta::editionLabels().size(), 9u);
  for (const auto& [key, names] : meta::editionLabels()) {
    EXPECT_EQ(names.size(), 11u) << key;
    for (const auto& [lang, name] : names) EXPECT_FALSE(name.empty()) << key << " " << lang;
  }
  // A spelling whose key had no row of labels would find nothing to show.
  for (const auto& [spelling, key] : meta::editionKeys())
    EXPECT_TRUE(meta::editionLabels().contains(key)) << spelling;
}

TEST(MetaEdition, ParserSpellingsThatAreEditions) {
  // What findEdition gives for the spellings it knows: the recognised ones name an edition.
  const std::pair<const char*, const char*> cases[] = {
      {"Film.Directors.Cut", "director"}, {"Film.Extended.Edition", "extended"},
      {"Film.Theatrical.Cut", "theatrical"}, {"Film.Version.Longue", "extended"},
      {"Film.Collector's.Edition", "collector"}, {"Film.Anniversary.Edition", "anniversary"},
  };
  for (auto [name, key] : cases)
    EXPECT_EQ(meta::editionNames(meta::findEdition(name)), meta::editionLabels().at(key)) << name;
}
