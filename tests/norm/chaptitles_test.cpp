#include "norm/chaptitles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norm = brindel::norm;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ChapterTitles, TwelveNumberedChaptersAreAllGeneric) {
  std::vector<std::string> titles;
  for (int i = 1; i <= 12; ++i) titles.push_back("Chapter " + std::to_string(i));
  std::vector<size_t> want(12);
  for (size_t i = 0; i < 12; ++i) want[i] = i;
  EXPECT_EQ(norm::genericChapters(titles), want);
}

TEST(ChapterTitles, Skeletons) {
  struct Case {
    std::string title, skeleton;
    bool numbered;
  } cases[] = {
      {"Chapter 12", "chapter", true},
      {"  Chapter 3  ", "chapter", true},
      {"Part IV", "part", true},
      {"part iv", "partiv", false},  // a lower-case numeral is a word
      {"Kapitel ٣", "kapitel", true},  // any Unicode digit
      {"00:12:30.000", "", true},
      {"1:02:03,5", "", true},
      {"Scene 4 – The Duel!", "scenetheduel", true},
      {"Épilogue", "épilogue", false},
      {"C'est fini", "estfini", true},  // the lone C reads as a numeral
      {"", "", true},
      {"   ", "", true},
      {"Opening", "opening", false},
      {"Chapter1", "chapter", true},
      {"VIIIIII", "viiiiii", false},  // seven letters: not a numeral
  };
  for (const auto& c : cases) {
    auto [skeleton, numbered] = norm::chapterSkeleton(c.title);
    EXPECT_EQ(skeleton, c.skeleton) << c.title;
    EXPECT_EQ(numbered, c.numbered) << c.title;
  }
}

TEST(ChapterTitles, GroupsAndTheirThresholds) {
  struct Case {
    const char* name;
    std::vector<std::string> titles;
    std::vector<size_t> want;
  } cases[] = {
      {"two of four", {"Chapter 1", "Chapter 2", "Opening", "Finale"}, {0, 1}},
      {"two of five", {"Chapter 1", "Chapter 2", "Opening", "Middle", "Finale"}, {}},
      {"bare clock times", {"00:00:00.000", "00:05:12.345", "00:10:01.002"}, {0, 1, 2}},
      {"roman numerals", {"Part I", "Part II", "Part III"}, {0, 1, 2}},
      {"empty titles", {"", "", "Intro"}, {0, 1}},
      {"a single title", {"Chapter 1"}, {}},
      {"no numbers", {"Opening", "Middle", "End"}, {}},
      // The larger group wins; an equal later group does not replace the first.
      {"largest group", {"Scene 1", "Chapter 1", "Chapter 2", "Scene 2", "Chapter 3", "Scene 3", "Chapter 4"},
       {1, 2, 4, 6}},
      {"first of equals", {"Scene 1", "Chapter 1", "Scene 2", "Chapter 2", "Scene 3", "Chapter 3"}, {0, 2, 4}},
      // The empty skeleton holds its place against a later group of the same size.
      {"empty group first", {"", "Chapter 1", "", "Chapter 2", "", "Chapter 3"}, {0, 2, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(norm::genericChapters(c.titles), c.want) << c.name;
}
