/*
 * Checks how a wanted title is compared with a release: the normalized spellings that variants
 * derives, the splitting into words, and the final yes or no of matches, which also weighs the
 * year. Tables hold the input next to the expected answer. The last test repeats questions in
 * different orders and edits a list in place, so that an answer kept from an earlier call would
 * show.
 */
#include <gtest/gtest.h>

#include "release/match.h"

using namespace brindel;

namespace {
// Fills the fields directly, so these cases do not depend on the name parser. A year of 0 means
// none is known, and the year then does not count against a match.
release::Release titled(std::string title, int64_t year = 0, std::vector<std::string> alt = {}) {
  release::Release r;
  r.title = std::move(title);
  r.year = year;
  r.altTitles = std::move(alt);
  return r;
}
}  // namespace

TEST(ReleaseMatch, Variants) {
  using V = std::vector<std::string>;
  // The full form comes first, followed by the one without its article, the one without its
  // country, and the one without both. A form that would be empty is left out: "The US" gives
  // three entries, and "The" keeps its only word. "II" and "Two" become 2, but a lone "V" stays a
  // letter. Order matters, as whole vectors are compared.
  const std::pair<const char*, V> cases[] = {
      {"The Bakery UK", {"thebakeryuk", "bakeryuk", "thebakery", "bakery"}},
      {"The Harbor", {"theharbor", "harbor"}},
      {"L'Étoile", {"letoile", "etoile"}},
      {"Salt & Pepper", {"saltpepper"}},
      {"Salt and Pepper", {"saltpepper"}},
      {"Hunter II", {"hunter2"}},
      {"Hunter Two", {"hunter2"}},
      {"Hunter V", {"hunterv"}},
      {"Hunter's", {"hunters"}},
      {"Don`t Stop", {"dontstop"}},
      {"d’Artagnan", {"dartagnan"}},  // "d" elides but is no article
      {"Große Stadt", {"grossestadt"}},
      {"Æther Days", {"aetherdays"}},
      {"Łódź Þing", {"lodzthing"}},
      {"The", {"the"}},
      {"The US", {"theus", "us", "the"}},
      {"Office US", {"officeus", "office"}},
      {"Тихий Дом", {"тихиидом"}},  // й decomposes into и and a mark
      {"東京物語", {"東京物語"}},
      {"٣ Days", {"٣days"}},
      {"and", {}},
      {"!!!", {}},
      {"", {}},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(release::variants(title), want) << title;
  // An elided article is split off as a word of its own, while apostrophes inside other words
  // vanish and join the parts, as in "rocknroll".
  EXPECT_EQ(release::words4match("l'étoile du Nord"), (V{"l", "etoile", "du", "nord"}));
  EXPECT_EQ(release::words4match("Rock'n'Roll 'quoted'"), (V{"rocknroll", "quoted"}));
}

TEST(ReleaseMatch, Matches) {
  struct Case {
    std::vector<std::string> wanted;
    int64_t year;
    release::Release rel;
    bool want;
  };
  // Years may differ by one: a 2019 release fits 2018 and 2020, but not 2017 or 2021. Titles that
  // normalize to nothing must not match each other, so "!!!" against "!!!" is false. With
  // INT64_MIN, a plain subtraction of the years would overflow; the answer must still be false.
  const Case cases[] = {
      {{"Silent Harbor"}, 2019, titled("Silent Harbor", 2019), true},
      {{"Silent Harbor"}, 2018, titled("Silent Harbor", 2019), true},
      {{"Silent Harbor"}, 2020, titled("Silent Harbor", 2019), true},
      {{"Silent Harbor"}, 2017, titled("Silent Harbor", 2019), false},
      {{"Silent Harbor"}, 2021, titled("Silent Harbor", 2019), false},
      {{"Silent Harbor"}, 0, titled("Silent Harbor", 2019), true},
      {{"Silent Harbor"}, 2005, titled("Silent Harbor"), true},
      {{"ELAN VITAL"}, 0, titled("Élan Vital"), true},
      {{"Grosse Stadt"}, 0, titled("Große Stadt"), true},
      {{"Aether Days"}, 0, titled("Æther Days"), true},
      {{"Signal Lost"}, 0, titled("Signal: Lost"), true},
      {{"Salt and Pepper"}, 0, titled("Salt & Pepper"), true},
      {{"Hunter II"}, 0, titled("Hunter 2"), true},
      {{"Hunter Two"}, 0, titled("Hunter II"), true},
      {{"Hunter 5"}, 0, titled("Hunter V"), false},
      {{"The Harbor"}, 0, titled("Harbor"), true},
      {{"Harbor"}, 0, titled("The Harbor"), true},
      {{"The Bakery UK"}, 0, titled("The Bakery"), true},
      {{"The Bakery UK"}, 0, titled("Bakery"), true},
      {{"Night Shift (1999)"}, 1999, titled("Night Shift", 1999), true},
      {{"Night Shift  (1999) "}, 0, titled("Night Shift"), true},
      {{"Other", "Tikhiy Dom"}, 0, titled("Quiet House", 0, {"Тихий Дом", "Tikhiy Dom"}), true},
      {{"Тихий Дом"}, 0, titled("Quiet House", 0, {"Тихий Дом"}), true},
      {{"Quiet House"}, 0, titled("", 0, {}), false},
      {{""}, 0, titled(""), false},
      {{"!!!"}, 0, titled("!!!"), false},
      {{}, 0, titled("Anything"), false},
      {{"Silent Harbor"}, INT64_MIN, titled("Silent Harbor", 2019), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(release::matches(c.wanted, c.year, c.rel), c.want)
        << (c.wanted.empty() ? "" : c.wanted[0]) << " / " << c.rel.title << " " << c.year;
  }
}

TEST(ReleaseMatch, ParsedNames) {
  EXPECT_TRUE(release::matches({"Amélie"}, 2001, release::parse("Amelie.2001.1080p.BluRay.x264-GRP")));
  EXPECT_TRUE(release::matches({"The Office (US)"}, 0, release::parse("The.Office.US.S02E01.720p")));
  // The years decide here: 2005 and 2001 are four apart, beyond the one year allowed.
  EXPECT_FALSE(release::matches({"The Office"}, 2005, release::parse("The.Office.2001.S01.720p")));
}

// A search judges many names against one target and a re-judging against a few: each answer
// follows the list of names asked with, when lists alternate, outnumber those a thread keeps
// or change in place.
TEST(ReleaseMatch, ListsOfNamesAskedInTurn) {
  // Lists and releases are in matching order, so list i fits release j just when i equals j. The
  // last pair meets through the alternative title "Tikhiy Dom".
  const std::vector<std::vector<std::string>> lists = {{"Silent Harbor"}, {"Night Shift (1999)"}, {"Hunter II"},
                                                       {"The Bakery UK"}, {"Amélie"},              {"Quiet House", "Tikhiy Dom"}};
  const release::Release rels[] = {titled("Silent Harbor"), titled("Night Shift"), titled("Hunter 2"),
                                   titled("Bakery"),        titled("Amelie"),      titled("Тихий Дом", 0, {"Tikhiy Dom"})};
  // The first pair of loops keeps one list for six calls; the second changes it on every call. The
  // second round asks again about lists already seen.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < lists.size(); ++i)
      for (size_t j = 0; j < std::size(rels); ++j) EXPECT_EQ(release::matches(lists[i], 0, rels[j]), i == j) << i << j;
    for (size_t j = 0; j < std::size(rels); ++j)
      for (size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(release::matches(lists[i], 0, rels[j]), i == j) << i << j;
  }
  std::vector<std::string> names = {"Silent Harbor"};
  EXPECT_TRUE(release::matches(names, 0, rels[0]));
  // The vector keeps its address and size while its content changes, so an answer remembered by
  // either of those would be stale. The push_back below changes the size too, and one fitting name
  // in the list is enough.
  names[0] = "Hunter II";
  EXPECT_FALSE(release::matches(names, 0, rels[0]));
  EXPECT_TRUE(release::matches(names, 0, rels[2]));
  names.push_back("Silent Harbor");
  EXPECT_TRUE(release::matches(names, 0, rels[0]));
}
