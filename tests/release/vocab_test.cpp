/*
 * Checks the vocabulary that turns lower-case words into hits, from single words up to phrases. A
 * hit records which tokens it covers, its kind, a value, whether it is strong, and numbers for
 * seasons, episodes or resolutions. hitsOf() runs one token with optional neighbours, H() builds
 * the expected hit, and the results are compared as whole lists, so their order matters. The last
 * tests cover detect() over several tokens, then isTagWord() and yearOf().
 */
#include <gtest/gtest.h>

#include "release/vocab.h"

using namespace brindel::release;

namespace {

// The token is placed at position 0, so each hit expected from it covers 0 to 1. The empty
// defaults stand for a token with no neighbours.
std::vector<Hit> hitsOf(std::string_view tok, std::string_view prev = "", std::string_view next = "",
                        bool cyrillic = false) {
  std::vector<Hit> hits;
  // tokHits writes into the list it is given, which starts out empty here, so the list holds this
  // token's hits alone.
  tokHits(tok, 0, prev, next, cyrillic, hits);
  return hits;
}

// Arguments follow the order of the fields, and the numbers default to zero and the episodes to
// none, so a row names just what its kind uses. The end is exclusive: H(0, 2, ...) covers tokens 0
// and 1.
Hit H(int at, int end, int kind, std::string val, bool strong, int64_t a = 0, int64_t b = 0,
      std::vector<int64_t> eps = {}) {
  Hit h;
  h.at = at;
  h.end = end;
  h.kind = kind;
  h.val = std::move(val);
  h.strong = strong;
  h.a = a;
  h.b = b;
  h.eps = std::move(eps);
  return h;
}

}  // namespace

namespace brindel::release {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Hit and
// outside the unnamed one. It prints the number of episodes, not their values, so two hits that
// differ only there look alike in a failure message.
void PrintTo(const Hit& h, std::ostream* os) {
  *os << "{" << h.at << "," << h.end << " kind " << h.kind << " '" << h.val << "' a " << h.a << " b " << h.b
      << (h.strong ? " strong" : " weak") << " eps " << h.eps.size() << "}";
}
}  // namespace brindel::release

// Pins the size of each table, so a lost or doubled entry is noticed. Adding a word on purpose
// means updating the count here.
TEST(ReleaseVocab, TablesComplete) {
  EXPECT_EQ(tagWordRowCount(), 120u);
  EXPECT_EQ(tagWords().size(), 316u);
  EXPECT_EQ(phraseTagCount(), 56u);
  EXPECT_EQ(subtitleWords().size(), 20u);
  EXPECT_EQ(dubWords().size(), 11u);
  EXPECT_EQ(audioAliases().size(), 29u);
  EXPECT_EQ(channelNames().size(), 6u);
  EXPECT_EQ(notGroupWords().size(), 19u);
  EXPECT_EQ(cjkMarks().size(), 18u);
  // Keys are lower case, while the value keeps the spelling that ends up in the record.
  EXPECT_EQ(tagWords().at("amzn").val, "AMZN");
  EXPECT_EQ(tagWords().at("4k").kind, kResolution);
}

TEST(ReleaseVocab, TokenHits) {
  struct Case {
    const char* tok;
    std::vector<Hit> want;
  };
  // For seasons with episodes, a is the season and the list holds the episodes; for ranges a and b
  // are the first and last. A range given backwards is put in order, so 1x07-1x05 gives 5, 6, 7.
  // Picture sizes map to a named height: 1280x534 counts as 720, while 720x576 stays 576. A bare
  // "dd" is weak, but "dd5" is strong and also yields the channels 5.1.
  const Case cases[] = {
      {"web", {H(0, 1, kSource, "webdl", false)}},
      {"dd+5.1", {H(0, 1, kAudio, "eac3", true), H(0, 1, kChannels, "5.1", true)}},
      {"dd", {H(0, 1, kAudio, "ac3", false)}},
      {"dd5", {H(0, 1, kAudio, "ac3", true), H(0, 1, kChannels, "5.1", true)}},
      {"opus", {H(0, 1, kAudio, "opus", false)}},
      {"aac9", {H(0, 1, kAudio, "aac", true)}},
      {"dtshdma7.1", {H(0, 1, kAudio, "dtshdma", true), H(0, 1, kChannels, "7.1", true)}},
      {"5.1", {H(0, 1, kChannels, "5.1", false)}},
      {"6ch", {H(0, 1, kChannels, "5.1", false)}},
      {"3ch", {}},
      {"1x05-07", {H(0, 1, kSeasonEps, "", true, 1, 0, {5, 6, 7})}},
      {"1x07-1x05", {H(0, 1, kSeasonEps, "", true, 1, 0, {5, 6, 7})}},
      {"s01e01e02e03", {H(0, 1, kSeasonEps, "", true, 1, 0, {1, 2, 3})}},
      {"s01e001-e500", {H(0, 1, kSeasonEps, "", true, 1, 0, {1, 500})}},
      {"s01e01v2", {H(0, 1, kSeasonEps, "", true, 1, 0, {1})}},
      {"s01-s03", {H(0, 1, kSeasonRange, "", true, 1, 3)}},
      {"s2", {H(0, 1, kSeasonRange, "", true, 2, 2)}},
      {"ep12-14", {H(0, 1, kEpisodes, "", true, 12, 14)}},
      {"第2季", {H(0, 1, kSeasonRange, "", true, 2, 2)}},
      {"シーズン3", {H(0, 1, kSeasonRange, "", true, 3, 3)}},
      {"第12話", {H(0, 1, kEpisodes, "", true, 12, 12)}},
      {"1080i50", {H(0, 1, kResolution, "", true, 1080)}},
      {"4k", {H(0, 1, kResolution, "2160", true, 2160)}},
      {"1920x1080", {H(0, 1, kResolution, "", true, 1080)}},
      {"3840x2160", {H(0, 1, kResolution, "", true, 2160)}},
      {"720x576", {H(0, 1, kResolution, "", true, 576)}},
      {"1280x534", {H(0, 1, kResolution, "", true, 720)}},
      {"repack2", {H(0, 1, kProper, "2", false)}},
      {"proper", {H(0, 1, kProper, "", false)}},
      {"10-bit", {H(0, 1, kBitDepth, "10", true)}},
      {"12bits", {H(0, 1, kBitDepth, "12", true)}},
      {"group", {}},
      {"1999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hitsOf(c.tok), c.want) << c.tok;

  // Neighbour words turn a language into a subtitle or dubbed language.
  EXPECT_EQ(hitsOf("french", "", "subs"), std::vector<Hit>{H(0, 1, kSubLang, "fr", true)});
  // The word before works as well as the one after.
  EXPECT_EQ(hitsOf("french", "st", ""), std::vector<Hit>{H(0, 1, kSubLang, "fr", true)});
  EXPECT_EQ(hitsOf("russian", "dub", ""), std::vector<Hit>{H(0, 1, kAudioLang, "ru", true)});
  // Without a telling neighbour the language is still an audio language, but a weak hit instead of
  // a strong one.
  EXPECT_EQ(hitsOf("russian"), std::vector<Hit>{H(0, 1, kAudioLang, "ru", false)});
  EXPECT_EQ(hitsOf("dub", "", "", true), std::vector<Hit>{H(0, 1, kAudioLang, "ru", false)});
  // Outside a Cyrillic name "dub" is just a known word, even though its value still says "ru".
  EXPECT_EQ(hitsOf("dub"), std::vector<Hit>{H(0, 1, kKnown, "ru", false)});
}

TEST(ReleaseVocab, Detect) {
  using T = std::vector<std::string>;
  struct Case {
    T tokens;
    bool bracket;
    std::vector<Hit> want;
  };
  // The second column changes how bare numbers read: "- 1999" is no episode without it and episode
  // 1999 with it, while "01-12" needs it and also a word in front. A phrase may give two hits over
  // the same tokens, as "dts hd ma 5.1" does for channels and audio, in that order. Phrases start
  // at a whole word, so "mweb dl" is not read as "web dl". A month of 13 makes no air date.
  const Case cases[] = {
      {{"web", "dl"}, false, {H(0, 2, kSource, "webdl", true)}},
      {{"h", "264"}, false, {H(0, 2, kCodec, "h264", true)}},
      {{"x", "265"}, false, {H(0, 2, kCodec, "h265", true)}},
      {{"dts-hd"}, false, {H(0, 1, kAudio, "dtshd", true)}},
      {{"dts", "hd", "ma", "5.1"}, false, {H(0, 4, kChannels, "5.1", true), H(0, 4, kAudio, "dtshdma", true)}},
      {{"truehd", "7.1", "atmos"}, false,
       {H(0, 2, kChannels, "7.1", true), H(0, 2, kAudio, "truehd", true), H(2, 3, kAudio, "atmos", true)}},
      {{"-", "01"}, false, {H(0, 2, kAbsolute, "", true, 1, 1)}},
      {{"-", "01", "~", "03"}, false, {H(0, 4, kAbsolute, "", true, 1, 3)}},
      {{"-", "1999"}, false, {}},
      {{"-", "1999"}, true, {H(0, 2, kAbsolute, "", true, 1999, 1999)}},
      {{"-", "1999-2001"}, false, {H(0, 2, kAbsolute, "", true, 1999, 2001)}},
      {{"show", "01-12"}, true, {H(1, 2, kAbsolute, "", true, 1, 12)}},
      {{"show", "01-12"}, false, {}},
      {{"01-12"}, true, {}},
      {{"2024", "01", "15"}, false, {H(0, 3, kAirDate, "2024-01-15", true)}},
      {{"2024", "13", "15"}, false, {}},
      {{"season", "1", "to", "season", "3"}, false, {H(0, 5, kSeasonRange, "", true, 1, 3)}},
      {{"s01", "e05"}, false, {H(0, 2, kSeasonEps, "", true, 1, 0, {5})}},
      {{"25th", "anniversary", "edition"}, false, {H(0, 3, kEdition, "Anniversary Edition", false)}},
      {{"dolby", "digital", "plus"}, false, {H(0, 3, kAudio, "eac3", true)}},
      {{"mweb", "dl"}, false, {H(1, 2, kGermanDual, "", false)}},
      {{"dual-audio"}, false, {H(0, 1, kDual, "", true)}},
      {{"hdr10-dts"}, false, {H(0, 1, kHDR, "hdr10", true), H(0, 1, kAudio, "dts", true)}},
      {{"x264-grp"}, false, {H(0, 1, kCodec, "h264", true)}},
  };
  for (const auto& c : cases) {
    auto d = detect(c.tokens, c.bracket, false);
    std::string label;
    // Joins the tokens so that a failure names its row.
    for (const auto& t : c.tokens) label += t + " ";
    EXPECT_EQ(d.hits, c.want) << label << (c.bracket ? "[bracket]" : "");
  }
  // One flag per token tells whether a hit covers it: "web" and "dl" are taken by the source,
  // while the title word and the year stay free.
  auto d = detect({"movie", "web", "dl", "2019"}, false, false);
  EXPECT_EQ(d.used, (std::vector<bool>{false, true, true, false}));
}

TEST(ReleaseVocab, IsTagWordAndYearOf) {
  // Letter case does not matter. Short numbers and some ordinary words count too, which keeps them
  // from being taken for a group.
  for (const char* yes : {"DUB", "1080P", "2019", "123", "x", "THE", "dl", "WEB-DL", "S01E01", "5.1"})
    EXPECT_TRUE(isTagWord(yes)) << yes;
  // Five digits are too many for a tag, and an empty word is none.
  for (const char* no : {"GROUP", "SPARKS", "12345", "", "NTb"}) EXPECT_FALSE(isTagWord(no)) << no;
  // Zero means that there is no year. The limits are inclusive, so 1895 and 2035 pass and their
  // outer neighbours do not.
  EXPECT_EQ(yearOf("1999"), 1999);
  EXPECT_EQ(yearOf("1895"), 1895);
  EXPECT_EQ(yearOf("2035"), 2035);
  EXPECT_EQ(yearOf("1894"), 0);
  EXPECT_EQ(yearOf("2036"), 0);
  // A span of years gives its first one, provided the second is written out in full; "1999-20"
  // below gives none.
  EXPECT_EQ(yearOf("1999-2004"), 1999);
  EXPECT_EQ(yearOf("1999-20"), 0);
  EXPECT_EQ(yearOf("19x9"), 0);
  // Four characters that a general number reader would accept as 999, so each one has to be a
  // digit.
  EXPECT_EQ(yearOf("+999"), 0);
}
