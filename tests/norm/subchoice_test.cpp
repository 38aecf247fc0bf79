#include "norm/subchoice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/jsonvalue.h"

namespace norm = brindel::norm;
namespace ff = brindel::ff;
namespace base = brindel::base;

namespace subchoicetest {

ff::Stream sub(int64_t index, std::string codec, std::string lang, std::string title = "",
               ff::FlagMap disp = {}) {
  ff::Stream s;
  s.index = index;
  s.codecType = "subtitle";
  s.codecName = std::move(codec);
  if (!lang.empty()) s.tags["language"] = std::move(lang);
  if (!title.empty()) s.tags["title"] = std::move(title);
  s.disposition = std::move(disp);
  return s;
}

std::vector<int64_t> chosen(const std::vector<ff::Stream>& streams, std::set<int64_t> dropped = {},
                            std::vector<norm::SubSlot> taken = {}) {
  std::vector<int64_t> out;
  for (auto& s : norm::chooseSubs(streams, dropped, taken)) out.push_back(s.index);
  return out;
}

}  // namespace subchoicetest

TEST(SubMarks, ForcedAndHearingImpaired) {
  using subchoicetest::sub;
  struct Case {
    ff::Stream s;
    bool forced, sdh;
  };
  const Case cases[] = {
      {sub(0, "subrip", "eng"), false, false},
      {sub(0, "subrip", "eng", "", {{"forced", 1}}), true, false},
      {sub(0, "subrip", "eng", "English (Forced)"), true, false},
      {sub(0, "subrip", "fre", "FORCÉ"), true, false},
      // A recorded flag wins over everything else.
      {sub(0, "subrip", "eng", "Forced", {{"forced", 1}, {"named_forced", 0}}), false, false},
      {sub(0, "subrip", "eng", "", {{"named_forced", 1}}), true, false},
      {sub(0, "subrip", "eng", "", {{"hearing_impaired", 1}}), false, true},
      {sub(0, "subrip", "eng", "English SDH"), false, true},
      {sub(0, "subrip", "eng", "English [CC]"), false, true},
      {sub(0, "subrip", "eng", "Accident"), false, false},  // "cc" inside a word is no mark
      {sub(0, "subrip", "eng", "SDHx"), false, false},
      {sub(0, "subrip", "fre", "Sourds et malentendants"), false, true},
      {sub(0, "subrip", "eng", "Hard of Hearing"), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(norm::isForced(c.s), c.forced) << c.s.title();
    EXPECT_EQ(norm::isSDH(c.s), c.sdh) << c.s.title();
  }
}

TEST(SameSlot, LanguagesRegionsAndFlags) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"en", "en", true},     {"pt", "pt-BR", true}, {"pt-BR", "pt", true},  {"pt-BR", "pt-PT", false},
      {"en", "fr", false},    {"und", "und", false}, {"", "", false},        {"EN", "en", true},
      {"es-419", "es", true},
  };
  for (auto c : cases) EXPECT_EQ(norm::sameSlot(c.a, false, 0, c.b, false, 0), c.same) << c.a << " / " << c.b;
  EXPECT_FALSE(norm::sameSlot("en", true, 0, "en", false, 0));
  EXPECT_FALSE(norm::sameSlot("en", false, 1, "en", false, 0));
  EXPECT_TRUE(norm::sameSlot("en", true, 2, "en", true, 2));
  EXPECT_EQ(norm::region("pt-BR"), "BR");
  EXPECT_EQ(norm::region("pt"), "");

  base::Json j = norm::SubSlot{"pt-BR", false, 0};
  EXPECT_EQ(base::dumpJSON(j), R"({"lang":"pt-BR"})");
  j = norm::SubSlot{"en", true, 3};
  EXPECT_EQ(base::dumpJSON(j), R"({"lang":"en","forced":true,"audio":3})");
  EXPECT_EQ(j.get<norm::SubSlot>(), (norm::SubSlot{"en", true, 3}));
}

TEST(ChooseSubs, OneTrackPerSlot) {
  using subchoicetest::chosen;
  using subchoicetest::sub;
  // SDH text beats a picture track; ASS beats SubRip; the first of equals wins.
  EXPECT_EQ(chosen({sub(2, "hdmv_pgs_subtitle", "eng"), sub(3, "subrip", "eng", "SDH")}), std::vector<int64_t>{3});
  EXPECT_EQ(chosen({sub(2, "subrip", "eng"), sub(3, "ass", "eng")}), std::vector<int64_t>{3});
  EXPECT_EQ(chosen({sub(2, "subrip", "eng"), sub(3, "subrip", "eng")}), std::vector<int64_t>{2});
  EXPECT_EQ(chosen({sub(2, "subrip", "eng", "SDH"), sub(3, "subrip", "eng")}), std::vector<int64_t>{3});
  // Unknown languages never share a slot; forced and full tracks are different slots.
  EXPECT_EQ(chosen({sub(2, "subrip", "und"), sub(3, "subrip", ""), sub(4, "subrip", "und")}),
            (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(chosen({sub(2, "subrip", "eng", "Forced"), sub(3, "subrip", "eng")}), (std::vector<int64_t>{2, 3}));
  // Source order is kept in the answer whatever the ranks.
  EXPECT_EQ(chosen({sub(1, "dvd_subtitle", "fre"), sub(2, "subrip", "eng"), sub(3, "ass", "ger")}),
            (std::vector<int64_t>{1, 2, 3}));
  // Taken slots: pt fills pt-BR, pt-PT does not.
  EXPECT_TRUE(chosen({sub(2, "subrip", "pt-BR")}, {}, {{"pt", false, 0}}).empty());
  EXPECT_EQ(chosen({sub(2, "subrip", "pt-BR")}, {}, {{"pt-PT", false, 0}}), std::vector<int64_t>{2});
  // A dropped stream goes even alone in its slot, and the next of the slot takes it.
  EXPECT_TRUE(chosen({sub(2, "subrip", "eng")}, {2}).empty());
  EXPECT_EQ(chosen({sub(2, "ass", "eng"), sub(5, "subrip", "eng")}, {2}), std::vector<int64_t>{5});
  // Unsupported codecs never fill a slot.
  EXPECT_EQ(chosen({sub(2, "eia_608", "eng"), sub(3, "hdmv_pgs_subtitle", "eng")}), std::vector<int64_t>{3});
  // A title that names the region makes its own slot.
  EXPECT_EQ(chosen({sub(2, "subrip", "fre", "VFQ"), sub(3, "subrip", "fre", "VFF")}).size(), 2u);
}
