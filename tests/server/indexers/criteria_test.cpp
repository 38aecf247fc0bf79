// Traits and rank vectors under a quality profile: the parts and their order, the picture
// classes by effective bitrate, the bitrate parts with and without "lighter", the positions in
// the choice lists; whole words, preference positions, the languages a release holds, the
// classes of copies; and the refusals of a profile's lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "base/json.h"
#include "release/parse.h"
#include "server/indexers/criteria.h"

using namespace brindel;
using server::QualityProfile;
using server::RankPart;
using server::Traits;

namespace {

// Takes its own copy and completes it: lists and settings a test does not name are filled in, so a
// case can state just what it is about.
QualityProfile normal(QualityProfile p = {}) {
  server::normalizeProfile(p);
  return p;
}

// The value of the one part of that name (fails the test when there is not exactly one).
RankPart part(const std::vector<RankPart>& v, std::string_view what) {
  // With no match the default part is returned, and with several the last one; either way the
  // count below fails the test.
  RankPart found;
  int n = 0;
  for (auto& p : v)
    if (p.what == what) found = p, ++n;
  EXPECT_EQ(n, 1) << what;
  return found;
}

std::vector<std::string_view> names(const std::vector<RankPart>& v) {
  std::vector<std::string_view> out;
  for (auto& p : v) out.push_back(p.what);
  return out;
}

TEST(RankVector, ThePartsFollowTheCriteriaThenTheSubtitlesThenTheBitrate) {
  // Two audio entries give two "languages" parts and two subtitle entries give two "subtitles"
  // parts, so the length of the vector depends on the profile. Some criteria give a pair:
  // "picture" brings "hdr", "sound" brings "channels", and "video" brings "codec".
  QualityProfile p = normal({.audio = {{"original", true}, {"fr", false}}, .subs = {"en", "de"}});
  auto v = server::rankTraits("en", Traits{}, p);
  EXPECT_EQ(names(v), (std::vector<std::string_view>{"languages", "languages", "picture", "hdr", "source", "sound",
                                                     "channels", "video", "codec", "groups", "words", "subtitles",
                                                     "subtitles", "bitrate"}));
  // Another order moves the criteria's parts, never the subtitles' or the bitrate's.
  p.order = {"words", "sound"};
  server::normalizeProfile(p);
  v = server::rankTraits("en", Traits{}, p);
  EXPECT_EQ(names(v), (std::vector<std::string_view>{"words", "sound", "channels", "languages", "languages", "picture",
                                                     "hdr", "source", "video", "codec", "groups", "subtitles",
                                                     "subtitles", "bitrate"}));
}

TEST(RankVector, PictureIsTheClassTheEffectiveBitrateReachesCappedByTheLargestSize) {
  // The bitrate is first weighed by the codec: 3000 in h265 counts as 4800 and is enough for 1080,
  // while the same 3000 in h264 reaches just 720. The result is then held to the nominal class and
  // to max_res, where 0 means no limit.
  struct Case {
    const char* name;
    int64_t res;
    std::string codec;
    int64_t kbps;
    int maxRes;
    int64_t picture, tie;
  } cases[] = {
      {"h264 at 3000 reaches only 720", 1080, "h264", 3000, 0, 720, 1080},
      {"h265 at 3000 is 4800 effective", 1080, "h265", 3000, 0, 1080, 1080},
      {"an unknown bitrate keeps the nominal class", 2160, "h265", 0, 0, 2160, 2160},
      {"max_res caps it, the tie stays", 2160, "", 0, 1080, 1080, 2160},
      {"a class is never above the nominal one", 720, "av1", 20000, 0, 720, 720},
      {"below every class is 576", 1080, "mpeg2", 3000, 0, 576, 1080},
      {"an unknown codec counts 1", 2160, "", 16000, 0, 2160, 2160},
  };
  for (const auto& c : cases) {
    auto v = server::rankTraits("", Traits{.res = c.res, .codec = c.codec, .kbps = c.kbps}, normal({.maxRes = c.maxRes}));
    auto pic = part(v, "picture");
    EXPECT_EQ(pic.v, c.picture) << c.name;
    // The nominal class travels along uncapped, so two releases of one effective class can still
    // be told apart.
    EXPECT_EQ(pic.res, c.tie) << c.name;
  }
}

TEST(RankVector, VideoAndBitrateGrowWithTheBitrateUnlessLighterIsOn) {
  // "video" weighs the codec, so at 8000 h265 gets 23 and h264 gets 22. "bitrate" takes the plain
  // number and gives 94 for both. With lighter on, "video" drops out as 0 and "bitrate" changes
  // sign, so 94 becomes -94. An unknown bitrate then needs the smallest value, since 0 would beat
  // any known one.
  struct Case {
    std::string codec;
    int64_t kbps;
    bool lighter;
    int64_t video, bitrate;
  } cases[] = {
      {"h264", 8000, false, 22, 94},
      {"h265", 8000, false, 23, 94},
      {"h264", 8000, true, 0, -94},
      {"h265", 8000, true, 0, -94},
      {"h264", 0, false, 0, 0},
      {"h264", 0, true, 0, INT32_MIN},
  };
  for (const auto& c : cases) {
    auto v = server::rankTraits("", Traits{.codec = c.codec, .kbps = c.kbps}, normal({.lighter = c.lighter}));
    EXPECT_EQ(part(v, "video").v, c.video) << c.codec << " " << c.kbps << " lighter " << c.lighter;
    EXPECT_EQ(part(v, "bitrate").v, c.bitrate) << c.codec << " " << c.kbps << " lighter " << c.lighter;
  }
  // A lighter release ranks above a heavier one, an unknown bitrate below both.
  QualityProfile light = normal({.lighter = true});
  auto rank = [&](int64_t kbps) { return part(server::rankTraits("", Traits{.kbps = kbps}, light), "bitrate").v; };
  EXPECT_GT(rank(2000), rank(8000));
  EXPECT_GT(rank(8000), rank(0));
}

TEST(RankVector, ChoicesRankByTheirPositionAndAnEntryThatIsOffRanksZero) {
  QualityProfile p = normal();
  // Values count from the end of the list: the last entry is worth 1 and the first is worth the
  // list's length, so a higher value is always the better choice. With several HDR formats or
  // sounds the best one counts. A name that is not in the list is worth 0.
  struct Case {
    const char* name;
    Traits t;
    std::string_view what;
    int64_t v;
  } cases[] = {
      {"no HDR ranks as sdr", {}, "hdr", 1},
      {"dv first", {.hdr = {"dv"}}, "hdr", 5},
      {"the best of several", {.hdr = {"hdr10", "dv"}}, "hdr", 5},
      {"remux", {.source = "remux"}, "source", 10},
      {"cam", {.source = "cam"}, "source", 1},
      {"dvdrip reads dvd", {.source = "dvdrip"}, "source", 5},
      {"an unknown source", {.source = "vhs"}, "source", 0},
      {"atmos", {.sounds = {"aac", "atmos"}}, "sound", 13},
      {"no sound", {}, "sound", 0},
      {"h265", {.codec = "h265"}, "codec", 7},
      {"7.1 under 6 channels", {.channels = 8}, "channels", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(part(server::rankTraits("", c.t, p), c.what).v, c.v) << c.name;

  p.sources[0].on = false;  // remux off
  EXPECT_EQ(part(server::rankTraits("", {.source = "remux"}, p), "source").v, 0);
  // The channel count is capped by the profile. Eight channels were worth 6 above, and are worth 8
  // once the profile allows as many.
  p.channels = 8;
  EXPECT_EQ(part(server::rankTraits("", {.channels = 8}, p), "channels").v, 8);
}

TEST(RankVector, LanguagesGroupsWordsAndSubtitlesUnderTheTitlesOriginalLanguage) {
  QualityProfile p = normal({.audio = {{"original", true}, {"fr-CA", false}},
                             .subs = {"original", "de"},
                             .preferred = {"Alpha", "beta"},
                             .words = {"proper", "repack", "hybrid"}});
  // In the language map 2 stands for a language that is held and 1 for one that may be.
  Traits t{.langs = {{"ja", 2}, {"fr", 1}},
           .subs = {"de"},
           .group = "BETA",
           .name = "Film.2020.HYBRID.REPACK.1080p"};
  auto v = server::rankTraits("ja-JP", t, p);
  std::vector<int64_t> langs, subs;
  for (auto& x : v) {
    if (x.what == "languages") langs.push_back(x.v);
    if (x.what == "subtitles") subs.push_back(x.v);
  }
  EXPECT_EQ(langs, (std::vector<int64_t>{2, 1})) << "original is ja; fr-CA is looked up by its base";
  // "original" means Japanese here, which the subtitles lack, so the first part is 0; German is
  // there and gives 1.
  EXPECT_EQ(subs, (std::vector<int64_t>{0, 1}));
  // The group matches without regard to case. It is the second of two preferences and so worth 1,
  // where the first would be worth 2.
  EXPECT_EQ(part(v, "groups").v, 1);
  EXPECT_EQ(part(v, "words").v, 2) << "repack, the better of the two found";
  // Without an original language, "original" stands for nothing.
  EXPECT_EQ(server::rankTraits("", t, p)[0].v, 0);
}

// Each criterion name read once into its kind: every name alone in the order gives its parts
// with the values the name stands for; a name that is no criterion (its case differs, or it
// names a part rather than a criterion) adds nothing, and a name given twice adds its parts twice.
TEST(RankVector, EachCriterionNameGivesItsOwnParts) {
  QualityProfile base = normal({.audio = {{"original", true}, {"de", false}},
                                .subs = {"fr"},
                                .preferred = {"GRP"},
                                .words = {"hybrid", "proper"}});
  const Traits t{.langs = {{"en", 2}, {"de", 1}},
                 .subs = {"fr"},
                 .res = 1080,
                 .hdr = {"hdr10"},
                 .source = "bluray",
                 .sounds = {"dts"},
                 .channels = 8,
                 .codec = "h265",
                 .kbps = 8000,
                 .group = "grp",
                 .name = "Film.2020.PROPER.1080p"};
  using Parts = std::vector<RankPart>;
  // These two close the vector whatever the order says: French subtitles are held, and 8000 gives
  // 94.
  const RankPart subs{"subtitles", 1, 0}, bitrate{"bitrate", 94, 0};
  // The values follow from the lists: "proper" is the second of two words and is worth 1, and
  // eight channels are capped at 6. The picture part carries its nominal class as the third
  // number, which is 0 in the other parts.
  struct Case {
    std::vector<std::string> order;
    Parts want;  // before the subtitles and the bitrate
  } cases[] = {
      {{"languages"}, {{"languages", 2, 0}, {"languages", 1, 0}}},
      {{"picture"}, {{"picture", 1080, 1080}, {"hdr", 3, 0}}},
      {{"source"}, {{"source", 9, 0}}},
      {{"sound"}, {{"sound", 8, 0}, {"channels", 6, 0}}},
      {{"video"}, {{"video", 23, 0}, {"codec", 7, 0}}},
      {{"groups"}, {{"groups", 1, 0}}},
      {{"words"}, {{"words", 1, 0}}},
      {{"Languages", "hdr", "codec", "subtitles", "bitrate", ""}, {}},
      {{"groups", "source", "groups"}, {{"groups", 1, 0}, {"source", 9, 0}, {"groups", 1, 0}}},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so one case's order cannot reach the next.
    QualityProfile p = base;
    p.order = c.order;  // as given, not completed
    Parts want = c.want;
    want.push_back(subs);
    want.push_back(bitrate);
    EXPECT_EQ(server::rankTraits("en-GB", t, p), want) << ::testing::PrintToString(c.order);
    // The same result is asked of a ranker built once from the profile, which ties the two ways of
    // ranking together.
    EXPECT_EQ(server::Ranker("en-GB", p).rank(t), want) << ::testing::PrintToString(c.order);
  }
}

// A copy ranked from its measure in place ranks as the traits copyTraits makes of it, and two
// copies compared part by part differ where their vectors do, under profiles that read every
// kind of fact.
TEST(RankVector, ACopyRanksAsItsTraits) {
  using server::Measured;
  using Langs = std::vector<std::string>;
  // From an empty measure to odd ones: an HDR number outside the known range, languages that are
  // empty or "und", a source that is in no list, and letters beyond ASCII.
  const Measured measures[] = {
      {},
      {.height = 800, .width = 1920, .hdr = 2, .codec = "h265", .audio = Langs{"en", "fr"}, .chans = 6, .kbps = 6000,
       .sounds = Langs{"eac3", "dts"}, .subs = Langs{"fr", "und"}, .source = "bluray", .group = "GRP",
       .name = "Film.2020.PROPER.1080p.mkv"},
      {.height = 2160, .width = 3840, .hdr = 4, .codec = "av1", .audio = Langs{"", "ja"}, .chans = 8, .kbps = 30000,
       .sounds = Langs{}, .subs = Langs{""}, .source = "dvdrip", .group = "grp",
       .name = "Film.HYBRID.REPACK"},
      {.height = 534, .width = 1280, .hdr = 9, .codec = "xvid", .audio = Langs{"und"}, .kbps = 900, .source = "vhs",
       .name = "Café.Crème.PROPER"},
  };
  // The words include one with spaces around it and an empty one, so both ways of ranking must
  // treat such entries alike.
  QualityProfile full = normal({.audio = {{"original", true}, {"fr-CA", false}, {"und", false}},
                                .subs = {"original", "fr", "und"},
                                .preferred = {"Other", "GRP"},
                                .words = {"hybrid", " PROPER ", ""}});
  QualityProfile light = full;
  light.lighter = true;
  light.maxRes = 1080;
  // Set after normalizing and not completed again, so just these four criteria give parts. The two
  // profiles thus differ in the length of their vectors too.
  light.order = {"words", "video", "sound", "picture"};
  light.hdrFormats[0].on = false;  // dv off
  for (const QualityProfile* p : {&full, &light}) {
    for (std::string_view original : {"ja-JP", "en", ""}) {
      // One ranker serves all measures below, so nothing of one copy may stay behind in it for the
      // next.
      const server::Ranker r(original, *p);
      for (const Measured& m : measures)
        EXPECT_EQ(r.rank(m), server::rankTraits(original, server::copyTraits(m), *p))
            << m.name << " under " << original << (p->lighter ? ", lighter" : "");
      // Two copies compared part by part differ where their whole vectors first differ.
      for (const Measured& a : measures) {
        // Each copy also meets itself, which is the case where no difference may be reported.
        for (const Measured& b : measures) {
          // Both vectors have the same length, since the number of parts comes from the profile
          // and not from the copy. That allows mismatch to be given a single end.
          const auto va = r.rank(a), vb = r.rank(b);
          // Just the value decides. Two copies of the same effective picture class but of
          // different nominal size do not differ at that part.
          const auto first = std::mismatch(va.begin(), va.end(), vb.begin(), [](const RankPart& x, const RankPart& y) {
                               return x.v == y.v;
                             }).first;
          const auto d = r.firstDiff(a, b);
          // Fatal, because the lines below read both the difference and the vectors at the
          // position found.
          ASSERT_EQ(d.has_value(), first != va.end()) << a.name << " / " << b.name;
          if (!d) continue;
          const auto at = static_cast<size_t>(first - va.begin());
          EXPECT_EQ(d->at, at) << a.name << " / " << b.name;
          // The whole part is compared here, with its nominal class, and not just the value that
          // decided.
          EXPECT_EQ(d->a, va[at]) << a.name << " / " << b.name;
          EXPECT_EQ(d->b, vb[at]) << a.name << " / " << b.name;
        }
      }
    }
  }
}

TEST(Words, WholeWordsBetweenWhatIsNeitherLetterNorDigit) {
  // A hit that is part of a longer word does not end the search: in "Film.IMPROPER.PROPER" the
  // second place is the one that counts. Letters beyond ASCII are letters too, so "CaféCrème"
  // holds no separate "crème". Case is folded but accents are not, so CREME matches "Creme" and
  // not "crème". A word is trimmed first, and one that is then empty is never found.
  struct Case {
    std::string_view name, word;
    bool found;
  } cases[] = {
      {"Film.2020.PROPER.1080p", "proper", true},
      {"Film.2020.IMPROPER.1080p", "proper", false},
      {"Film.IMPROPER.PROPER", "proper", true},
      {"Film.2020.WEB-DL.x264", "dl", true},
      {"Film.2020.WEBDL", "dl", false},
      {"Film.2020.1080p", "1080", false},
      {"Film.Proper", " PROPER ", true},
      {"Film", "  ", false},
      {"Café.Crème", "crème", true},
      {"CaféCrème", "crème", false},
      {"Film.2PROPER", "proper", false},
      {"Film.Ω.Extended", "ω", true},
      {"FILM.CREME.x264", "crème", false},
      {"FILM.CREME.x264", "Creme", true},
      {"Film-CAM", "cam", true},
      {"CAM", "cam", true},
      {"Film.CAMRip", "cam", false},
  };
  for (const auto& c : cases) EXPECT_EQ(server::hasWord(c.name, c.word), c.found) << c.name << " / " << c.word;
}

TEST(Words, ListPositionIgnoresCaseAndAnEmptyTextIsNowhere) {
  // Positions count from the end and start at 1, which leaves 0 for a text that is not in the
  // list. The second of two entries is 1, the first is 2.
  EXPECT_EQ(server::listPos({"Other", "GROUP"}, "group"), 1);
  EXPECT_EQ(server::listPos({"group", "GROUP"}, "Group"), 2) << "the first equal entry counts";
  EXPECT_EQ(server::listPos({"ΣΊΣΥΦΟΣ"}, "σίσυφος"), 1) << "final sigma folds with sigma";
  // The list does hold an empty entry, but a release without a group must not match it.
  EXPECT_EQ(server::listPos({"a", ""}, ""), 0);
  EXPECT_EQ(server::listPos({"a"}, "b"), 0);
}

TEST(ReleaseLangs, TheNamedLanguagesTheOriginalOneAndMulti) {
  // "more" says that a multi release must hold some language that is not known. With French named
  // and English as the original two are known, so it is false; with French as both just one is
  // known, so it is true. Without multi the indexer's language is not looked at.
  struct Case {
    const char* name;
    std::vector<std::string> langs;
    bool multi;
    std::string original, indexer;
    std::vector<std::string> want;
    bool more;
  } cases[] = {
      {"no language: the original only", {}, false, "en-US", "", {"en"}, false},
      {"named languages without multi", {"fr", "de"}, false, "en", "es", {"fr", "de"}, false},
      {"multi fr, original en", {"fr"}, true, "en", "", {"fr", "en"}, false},
      {"multi fr, original fr", {"fr"}, true, "fr", "", {"fr"}, true},
      {"multi adds the indexer's", {}, true, "en", "it", {"en", "it"}, false},
      {"multi, nothing known", {}, true, "", "", {}, true},
  };
  // Just the two fields in question are set on the release, so the result cannot come from its
  // name.
  for (const auto& c : cases) {
    release::Release r;
    r.languages = c.langs;
    r.multi = c.multi;
    auto [langs, more] = server::releaseLangs(c.original, c.indexer, r);
    EXPECT_EQ(langs, c.want) << c.name;
    EXPECT_EQ(more, c.more) << c.name;
  }
}

TEST(Traits, AReleaseMayHoldTheFirstMissingProfileLanguage) {
  QualityProfile p = normal({.audio = {{"original", true}, {"de", false}, {"it", false}}});
  release::Release r = release::parse("Film.2020.MULTi.1080p.BluRay.DTS-HD.MA.7.1.x264-GRP");
  ASSERT_TRUE(r.multi);
  auto t = server::releaseTraits(r.name, "fr", "", 0, false, r, p);
  // The name says multi but gives no language, so the original French is the one known. German is
  // the first of the profile's languages still missing and gets 1, for possible; Italian gets
  // nothing.
  EXPECT_EQ(t.langs, (std::map<std::string, int>{{"fr", 2}, {"de", 1}})) << "only the first missing one";
  EXPECT_EQ(t.channels, 8);
  EXPECT_EQ(t.res, 1080);
  EXPECT_EQ(t.group, "GRP");
  t = server::releaseTraits(r.name, "fr", "", 0, true, r, p);
  // The same release with the flag set: the possible language now ranks as one that is held.
  EXPECT_EQ(t.langs.at("de"), 2) << "presumed present";

  release::Release odd;
  // The channels are the sum of the two sides of the dot, so "7.1" gives 8. A side that is no
  // number counts 0, which makes "x.1" 1, and a text without a dot gives 0.
  odd.channels = "x.1";
  EXPECT_EQ(server::releaseTraits("", "", "", 0, false, odd, p).channels, 1);
  odd.channels = "2";
  EXPECT_EQ(server::releaseTraits("", "", "", 0, false, odd, p).channels, 0);
}

// A release ranked in place ranks as its traits: languages named, multi with and without the
// indexer's, the first missing profile language possible or presumed, subtitles by their base,
// the words of its name, under profiles of other orders and languages.
TEST(RankVector, AReleaseRanksAsItsTraits) {
  // The names vary what the parser can find, down to an empty name that gives a release without
  // any facts.
  const char* names[] = {"Film.2020.MULTi.1080p.BluRay.DTS-HD.MA.7.1.x264-GRP",
                         "Film.2020.FRENCH.720p.WEB-DL.DDP5.1.H.264.HYBRID-Other",
                         "Film.2020.2160p.UHD.BluRay.REMUX.DV.HDR.HEVC.Atmos.PROPER-FLUX",
                         "Film.2020.MULTi.VFF.SUBFRENCH.1080p.x265.10bit-grp",
                         "Film.2020.GERMAN.DL.DTS.1080p.BluRay.x264-Café",
                         "Film.Hardsubs.720p.HDTV.x264",
                         ""};
  QualityProfile full = normal({.audio = {{"original", true}, {"fr-CA", false}, {"de", false}},
                                .subs = {"original", "fr", "und"},
                                .preferred = {"Other", "GRP"},
                                .words = {"hybrid", " PROPER ", ""}});
  QualityProfile light = full;
  light.lighter = true;
  light.maxRes = 1080;
  light.order = {"words", "video", "sound", "picture", "languages"};
  // Replaces the completed list, so the wanted languages and their order differ from the other
  // profile's, and a language with its region no longer occurs.
  light.audio = {{"it", false}, {"original", false}};
  light.hdrFormats[0].on = false;
  for (const QualityProfile* p : {&full, &light})
    for (std::string_view original : {"fr-CA", "en", "DE", ""})
      for (std::string_view indexerLang : {"", "de", "ja-JP"})
        for (bool presume : {false, true}) {
          // The original language and the profile are fixed here, and the rest is passed with each
          // release. Over the loops this makes 48 rankers and 672 comparisons.
          const server::Ranker ranker(original, *p);
          for (const char* name : names) {
            const release::Release r = release::parse(name);
            // Once with the bitrate unknown and once known, as the picture, video and bitrate
            // parts treat 0 as a case of its own.
            for (int64_t kbps : {int64_t(0), int64_t(7000)})
              EXPECT_EQ(ranker.rank(name, indexerLang, kbps, presume, r),
                        server::rankTraits(original,
                                           server::releaseTraits(name, original, indexerLang, kbps, presume, r, *p), *p))
                  << name << " under " << original << ", indexer " << indexerLang << (presume ? ", presumed" : "");
          }
        }
}

TEST(Traits, ACopysClassComesFromItsWidthOrItsHeight) {
  // The better of the two sides decides. A wide picture of 1920x800 is 1080 by its width, though
  // its height falls short; 1440x1080 is 1080 by its height, though it is narrow.
  struct Case {
    int64_t w, h, cls;
  } cases[] = {{1920, 800, 1080}, {1280, 534, 720}, {3840, 1600, 2160}, {720, 576, 480}, {1440, 1080, 1080}};
  for (const auto& c : cases) {
    server::Measured m{.height = c.h, .width = c.w};
    EXPECT_EQ(server::copyTraits(m).res, c.cls) << c.w << "x" << c.h;
  }
  server::Measured m{.hdr = 3, .audio = std::vector<std::string>{"en", "", "und"}, .subs = std::vector<std::string>{"fr"}};
  auto t = server::copyTraits(m);
  EXPECT_EQ(t.hdr, (std::vector<std::string>{"hdr10plus"}));
  // An audio track with an empty language counts as "und", so it falls together with the real
  // "und" in one entry.
  EXPECT_EQ(t.langs, (std::map<std::string, int>{{"en", 2}, {"und", 2}}));
  EXPECT_EQ(t.subs, (std::vector<std::string>{"fr"}));
  // A number outside the known range gives no format at all, not a wrong one.
  EXPECT_TRUE(server::copyTraits(server::Measured{.hdr = 9}).hdr.empty());
}

TEST(Refusals, TheProfilesListsRefuseInTheirOrder) {
  // Turns off the entries of those names. A name that is not in the list changes nothing and
  // raises no error.
  auto off = [](std::vector<server::Pick>& picks, std::initializer_list<std::string_view> names) {
    for (auto& p : picks)
      for (auto n : names)
        if (p.name == n) p.on = false;
  };
  // For HDR and for sound one allowed format is enough, so DV together with HDR10 passes when just
  // DV is off. If none is allowed, a single refusal is given, and it names the first of them. A
  // source that no entry covers passes.
  struct Case {
    const char* name;
    std::function<void(QualityProfile&)> profile;
    release::Release r;
    std::vector<server::Refusal> want;
  } cases[] = {
      {"only dv, dv off", [&](QualityProfile& p) { off(p.hdrFormats, {"dv"}); }, {.hdr = {"dv"}}, {{"hdr", "dv"}}},
      {"dv and hdr10, dv off", [&](QualityProfile& p) { off(p.hdrFormats, {"dv"}); }, {.hdr = {"dv", "hdr10"}}, {}},
      {"no HDR, sdr off", [&](QualityProfile& p) { off(p.hdrFormats, {"sdr"}); }, {}, {{"sdr", ""}}},
      {"dts off, aac on", [&](QualityProfile& p) { off(p.sounds, {"dts"}); }, {.audio = {"dts", "aac"}}, {}},
      {"dts and aac off",
       [&](QualityProfile& p) { off(p.sounds, {"dts", "aac"}); },
       {.audio = {"dts", "aac"}},
       {{"sound", "dts"}}},
      {"dvdrip is dvd", [&](QualityProfile& p) { off(p.sources, {"dvd"}); }, {.source = "dvdrip"}, {{"source", "dvdrip"}}},
      {"an unknown source passes", [&](QualityProfile& p) { off(p.sources, {"dvd"}); }, {.source = "vhs"}, {}},
      {"codec off", [&](QualityProfile& p) { off(p.codecs, {"xvid"}); }, {.codec = "xvid"}, {{"codec", "xvid"}}},
      {"everything at once, in order",
       [&](QualityProfile& p) {
         off(p.sources, {"cam"});
         off(p.codecs, {"xvid"});
         off(p.hdrFormats, {"sdr"});
         off(p.sounds, {"mp3"});
         // Banned groups match without regard to case, and the refusal shows the group as the
         // release writes it, "BAD".
         p.banned = {"bad"};
         // Words are reported as the list writes them and in the list's order, whatever their
         // order in the name. "Sample" is not in the name and leaves no trace.
         p.bannedWords = {"Sample", "hardsub", "cam"};
       },
       {.name = "Film.CAM.HardSub.XviD.MP3-BAD", .source = "cam", .codec = "xvid", .audio = {"mp3"}, .group = "BAD"},
       {{"source", "cam"}, {"codec", "xvid"}, {"sdr", ""}, {"sound", "mp3"}, {"group", "BAD"}, {"word", "hardsub"},
        {"word", "cam"}}},
  };
  for (const auto& c : cases) {
    // Starts from a new full profile, so an entry turned off for one case is on again in the next.
    QualityProfile p = normal();
    c.profile(p);
    EXPECT_EQ(server::refusedBy(c.r.name, c.r, p), c.want) << c.name;
  }
  EXPECT_TRUE(server::refusedBy("x", {}, normal()).empty());
  // A name that the list does not hold counts as on, even when the list is empty.
  EXPECT_TRUE(server::pickOn({}, "anything"));
}

// The one-pass readings of stored refusals and ranks give what the tree's reading gives, or
// leave the text to the tree with the list untouched.
TEST(Refusals, StraightTextIsTheTreesDump) {
  using R = std::vector<server::Refusal>;
  // Chosen for what JSON has to treat with care: empty texts, quotes, angle brackets, a byte that
  // is not valid UTF-8, and a line separator. The text built directly must equal the tree's output
  // byte for byte.
  const R lists[] = {{},
                     {{"sdr", ""}},
                     {{"title", ""}, {"word", "cam"}, {"size", "6.0/5"}},
                     {{"blocked", "by the administrator <\"x\"> & \xff"}, {"", "\u2028"}}};
  for (const R& l : lists) EXPECT_EQ(server::refusalsText(l), base::dumpJSON(base::Json(l)));
}

TEST(Refusals, OnePassReadingsAgreeWithTheTree) {
  struct Case {
    const char* text;
    bool taken;
  };
  // The scanner may leave a text to the tree, but must not read it differently. Fields in another
  // order, unknown fields and a null are taken. A repeated key, a code that is no string, another
  // shape or text after the end are left alone.
  const Case refusals[] = {
      {"[]", true},
      {R"([{"code":"sdr"},{"code":"word","arg":"cam"}])", true},
      {R"([{"arg":"x","code":"group","other":[1,{"a":null}]}])", true},
      {R"([{"code":null,"arg":"x"},{}])", true},
      {R"([{"code":"caf\u00e9 \"q\""}])", true},
      {R"([{"code":"a","code":"b"}])", false},
      {R"([{"code":5}])", false},
      {R"(["sdr"])", false},
      {R"({"code":"sdr"})", false},
      {"null", false},
      {R"([{"code":"sdr"}] x)", false},
      {"", false},
  };
  int taken = 0;
  for (const auto& c : refusals) {
    // The list starts with an entry of its own. After a refusal it must still be there, and after
    // a success it must have been replaced and not added to.
    std::vector<server::Refusal> fast{{"untouched", ""}};
    const bool ok = server::scanRefusals(c.text, fast);
    EXPECT_EQ(ok, c.taken) << c.text;
    if (!ok) {
      EXPECT_EQ(fast, (std::vector<server::Refusal>{{"untouched", ""}})) << c.text;
      // A text that was left alone has nothing to compare, and some of these would not even parse.
      continue;
    }
    ++taken;
    EXPECT_EQ(fast, base::Json::parse(c.text).get<std::vector<server::Refusal>>()) << c.text;
  }
  EXPECT_EQ(taken, 5);
  // Just whole numbers that fit 64 signed bits are taken: 9223372036854775807 is the largest of
  // them, while 18446744073709551615 is out of range. Fractions, booleans, a comma before the end
  // and an object are left to the tree.
  const Case ranks[] = {
      {"[]", true},
      {"[3, -2, 0, 9223372036854775807]", true},
      {"[1.5]", false},
      {"[true]", false},
      {"[18446744073709551615]", false},
      {"[1,]", false},
      {"{}", false},
  };
  for (const auto& c : ranks) {
    // Again a value to recognise: -7 must survive a refusal and be gone after a success.
    std::vector<int64_t> fast{-7};
    const bool ok = server::scanRank(c.text, fast);
    EXPECT_EQ(ok, c.taken) << c.text;
    if (ok)
      EXPECT_EQ(fast, base::Json::parse(c.text).get<std::vector<int64_t>>()) << c.text;
    else
      EXPECT_EQ(fast, std::vector<int64_t>{-7}) << c.text;
  }
}

}  // namespace
