// What a player declares it can play, the labels of sound and video, saved track choices
// and the default subtitle, and the loudness read of a media's tracks.
#include <gtest/gtest.h>

#include <functional>

#include "base/jsonvalue.h"
#include "server/accounts/users.h"
#include "server/library/hooks.h"
#include "server/pipeline/levels.h"
#include "server/playback/playercaps.h"
#include "server/playback/detail/choices.h"
#include "server/playback/medialabels.h"
#include "titles_fixture.h"

using namespace brindel;
using server::ClientCaps;

namespace playcaps_test {

// Most of these checks are tables of cases, run in a loop that reports a failing row by its name
// or input and carries on. The capability tests turn JSON text into a ClientCaps through caps()
// and then question the result, so parsing and answering are tested together. The label and
// subtitle tests work on values built in memory. The last two tests use the library fixture and
// write rows first, because the functions they call read loudness, stored probes and saved choices
// from the database.
ClientCaps caps(std::string_view json) { return server::parseCaps(json); }

// ---- Capabilities -------------------------------------------------------------------------

TEST(PlayCaps, Operations) {
  // The operation receives the parsed capabilities as const, so a row can only ask questions and
  // cannot change what it was given.
  struct Case {
    const char* name;
    const char* caps;
    std::function<bool(const ClientCaps&)> op;
    bool want;
  };
  // Size limits are looked up by codec prefix, and hev1 and dvh1 count as hvc1. The longest
  // matching key wins: "hvc1.2.4.L150" matches both "hvc1" and "hvc1.2", so the 1920×1080 of the
  // longer key refuses 3840×2160, while "hvc1.1.6.L150" matches only "hvc1" and passes. Either
  // dimension can refuse: 1281×536 fails against 1280×720 by one pixel of width. For HDR, a
  // missing type list accepts hlg but an empty one refuses it.
  const Case cases[] = {
      {"hev1 under hvc1", R"({"video":["hvc1"]})", [](auto& c) { return c.takesVideo("hev1.1.6.L120.90"); }, true},
      {"hvc1 itself", R"({"video":["hvc1"]})", [](auto& c) { return c.takesVideo("hvc1.2.4.L150"); }, true},
      {"avc1 not under hvc1", R"({"video":["hvc1"]})", [](auto& c) { return c.takesVideo("avc1.640028"); }, false},
      {"no audio list is AAC", R"({})", [](auto& c) { return c.takesAudio("mp4a.40.2"); }, true},
      {"no audio list refuses E-AC-3", R"({})", [](auto& c) { return c.takesAudio("ec-3"); }, false},
      {"an audio list without mp4a", R"({"audio":["ec-3"]})", [](auto& c) { return c.takesAudio("mp4a.40.2"); }, false},
      {"sdr always", R"({})", [](auto& c) { return c.shows("sdr") && c.shows(""); }, true},
      {"pq needs hdr", R"({})", [](auto& c) { return c.shows("pq"); }, false},
      {"hlg with hdr, no list", R"({"hdr":true})", [](auto& c) { return c.shows("hlg"); }, true},
      {"hlg with an empty list", R"({"hdr":true,"hdr_types":[]})", [](auto& c) { return c.shows("hlg"); }, false},
      {"hlg listed", R"({"hdr":true,"hdr_types":["HLG"]})", [](auto& c) { return c.shows("hlg"); }, true},
      {"only Dolby Vision: no hlg", R"({"hdr":true,"hdr_types":["Dolby Vision"]})",
       [](auto& c) { return c.shows("hlg"); }, false},
      {"only Dolby Vision: pq", R"({"hdr":true,"hdr_types":["Dolby Vision"]})", [](auto& c) { return c.shows("pq"); },
       true},
      {"dolby vision listed", R"({"hdr":true,"hdr_types":["Dolby Vision"]})", [](auto& c) { return c.dolbyVision(); },
       true},
      {"dolby vision without a list", R"({"hdr":true})", [](auto& c) { return c.dolbyVision(); }, false},
      {"dolby vision without hdr", R"({"hdr_types":["Dolby Vision"]})", [](auto& c) { return c.dolbyVision(); }, false},
      {"max_height taller", R"({"max_height":1080})", [](auto& c) { return c.fits("avc1.640028", 3840, 2160); }, false},
      {"max_height equal", R"({"max_height":1080})", [](auto& c) { return c.fits("avc1.640028", 1920, 1080); }, true},
      {"dvh under an hvc1 size", R"({"max_sizes":{"hvc1":[1920,1080]}})",
       [](auto& c) { return c.fits("dvh1.05.06", 3840, 2160); }, false},
      {"hev1 under an hvc1 size", R"({"max_sizes":{"hvc1":[1920,1080]}})",
       [](auto& c) { return c.fits("hev1.2.4.L150", 1920, 1080); }, true},
      {"width alone too wide", R"({"max_sizes":{"avc1":[1280,720]}})",
       [](auto& c) { return c.fits("avc1.64001f", 1281, 536); }, false},
      {"no size for the codec", R"({"max_sizes":{"hvc1":[1920,1080]}})",
       [](auto& c) { return c.fits("avc1.640033", 3840, 2160); }, true},
      {"the longest key decides", R"({"max_sizes":{"hvc1":[3840,2160],"hvc1.2":[1920,1080]}})",
       [](auto& c) { return c.fits("hvc1.2.4.L150", 3840, 2160); }, false},
      {"the shorter key where the longer does not apply", R"({"max_sizes":{"hvc1":[3840,2160],"hvc1.2":[1920,1080]}})",
       [](auto& c) { return c.fits("hvc1.1.6.L150", 3840, 2160); }, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op(caps(c.caps)), c.want) << c.name;
}

// A bad member costs only itself, while text that is not a complete JSON object yields empty
// capabilities.
TEST(PlayCaps, LenientJSONAndItsForm) {
  // Wrong member types and wrong list elements are passed over; keys match in any case.
  ClientCaps c = caps(R"({"video":["avc1",3,"hvc1"],"audio":"mp4a","hdr":"yes","max_height":720.0,
      "max_sizes":{"avc1":[1280,720],"hvc1":"big","av01":[1,2,3]},"hdr_types":null,"Surround":true,
      "pass":1,"extra":{"deep":[[[]]]}})");
  // The number 3 is dropped from the middle of the list, and its neighbours keep their order.
  EXPECT_EQ(c.video, (std::vector<std::string>{"avc1", "hvc1"}));
  // A bare string is not taken as a list of one, so the audio list stays empty.
  EXPECT_TRUE(c.audio.empty());
  EXPECT_FALSE(c.hdr);
  // 720.0 is a floating-point number in the JSON and is still accepted as the whole number 720.
  EXPECT_EQ(c.maxHeight, 720);
  // "big" is no size and [1,2,3] has one number too many, so of the three entries only the avc1
  // pair is left.
  ASSERT_EQ(c.maxSizes.size(), 1u);
  EXPECT_EQ(c.maxSizes.at("avc1"), std::make_pair(1280, 720));
  // null reads as no list at all, not as an empty one. The two differ: with hdr set, hlg is shown
  // without a list and refused with an empty list.
  EXPECT_FALSE(c.hdrTypes.has_value());
  // The key was written "Surround", so this is the check of matching in any case.
  EXPECT_TRUE(c.surround);
  // The number 1 is not converted to true; a flag has to be a JSON boolean.
  EXPECT_FALSE(c.pass);

  // The last text holds a finished video list and lacks only the closing brace. Its list must not
  // survive, so nothing is kept from a text that breaks off.
  for (const char* bad : {"", "{\"video\":[", "[1,2]", "\"avc1\"", "{\"video\":[\"avc1\"]"}) {
    ClientCaps e = caps(bad);
    EXPECT_TRUE(e.video.empty() && !e.hdr && !e.hdrTypes) << bad;
  }

  // An absent list stays absent, an empty one is written; StereoOnly never is.
  ClientCaps w = caps(R"({"video":["avc1"],"hdr":true})");
  // Set by hand, so that its absence from the text below shows that writing leaves it out.
  w.stereoOnly = true;
  // The whole text is compared, so the order of the members counts too. The absent hdr_types and
  // the empty max_sizes are left out, while an empty audio list and a max_height of 0 are written.
  EXPECT_EQ(base::dumpJSON(base::Json(w)),
            R"({"video":["avc1"],"audio":[],"hdr":true,"max_height":0,"surround":false,"pass":false})");
  w = caps(R"({"video":["hvc1"],"hdr_types":[],"max_sizes":{"hvc1":[1920,1080]}})");
  EXPECT_EQ(base::dumpJSON(base::Json(w)),
            R"({"video":["hvc1"],"audio":[],"hdr":false,"hdr_types":[],"max_height":0,"max_sizes":{"hvc1":[1920,1080]},)"
            R"("surround":false,"pass":false})");
  // Reading the written text back must still give a present, empty list. If writing dropped it,
  // the player would come back as one that has no list, which changes the answer for hlg.
  EXPECT_TRUE(caps(base::dumpJSON(base::Json(w))).hdrTypes.has_value());
}

// ---- Labels -------------------------------------------------------------------------------

TEST(PlayLabels, Tables) {
  // Only 1, 2, 6 and 8 channels have a layout name here. The other counts become the number
  // followed by "ch", zero and negative ones included.
  const std::pair<int, const char*> layouts[] = {{1, "1.0"}, {2, "2.0"}, {3, "3ch"}, {6, "5.1"},
                                                 {8, "7.1"}, {0, "0ch"}, {-2, "-2ch"}};
  for (auto [n, want] : layouts) EXPECT_EQ(server::channelLayout(n), want) << n;

  // A codec without a label comes back unchanged, as "vp09.00" and the empty string do. Some names
  // match with a suffix, such as "avc1.640028", but "ec-3x" is not E-AC-3. Case matters: "fLaC"
  // gets a label and "flac" does not.
  const std::pair<const char*, const char*> codecs[] = {
      {"mp4a.40.2", "AAC"},   {"opus", "Opus"},       {"ec-3", "E-AC-3"},        {"ec-3x", "ec-3x"},
      {"ac-3", "AC-3"},       {"mlpa", "TrueHD"},     {"dtsl", "DTS-HD"},        {"dtsh", "DTS-HD"},
      {"dtsc", "DTS"},        {"dtse", "dtse"},       {"fLaC", "FLAC"},          {"flac", "flac"},
      {"avc1.640028", "H.264"}, {"hev1.2.4", "HEVC"}, {"hvc1.2.4.L150", "HEVC"}, {"av01.0.08M.10", "AV1"},
      {"vp09.00", "vp09.00"}, {"", ""}};
  for (auto [c, want] : codecs) EXPECT_EQ(server::codecLabel(c), want) << c;

  struct Fmt {
    const char* codec;
    const char* text;
    const char* want;
  };
  // The codec decides whether a word in the text counts: "atmos" changes the answer for eac3 and
  // truehd but not for ac3 or aac. The more specific name wins, so a text with both "dts-hd ma"
  // and "dts:x" gives DTS:X.
  const Fmt formats[] = {
      {"eac3", "dolby digital plus + dolby atmos", "Dolby Atmos"},
      {"truehd", " english atmos 7.1", "Dolby Atmos"},
      {"truehd", " ", "Dolby TrueHD"},
      {"eac3", " ", "Dolby Digital Plus"},
      {"ac3", " atmos", "Dolby Digital"},
      {"dts", "dts-hd ma dts:x", "DTS:X"},
      {"dts", "dts-hd ma ", "DTS-HD MA"},
      {"dts", "dts-hd hra ", "DTS-HD"},
      {"dts", "dts ", "DTS"},
      {"aac", "lc atmos", ""},
  };
  for (const Fmt& f : formats) EXPECT_EQ(server::soundFormat(f.codec, f.text), f.want) << f.codec << " " << f.text;
}

// ---- Track choices ------------------------------------------------------------------------

server::SubTrack subT(int64_t id, std::string kind, std::string lang, bool forced = false, bool sdh = false,
                      bool comm = false, bool forAudio = false) {
  // The four flags are positional, in the order forced, SDH, commentary, for one audio track; a
  // row that sets a later one must spell out those before it. The default mark is not set here,
  // since choosing it is what the tests examine.
  server::SubTrack t;
  t.stemID = id;
  t.kind = std::move(kind);
  t.lang = std::move(lang);
  t.forced = forced;
  t.sdh = sdh;
  t.commentary = comm;
  t.forAudio = forAudio;
  return t;
}

TEST(PlayChoices, DefaultSubtitle) {
  // Zero stands for no default in the expected result, so the stem ids in the tables start at 1.
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::string> langs;
    std::vector<server::SubTrack> subs;
    std::string audio;
    bool noSpeech;
    // Left empty, the row tests the automatic choice alone.
    std::optional<server::TrackChoice> saved;
    int64_t want;  // 0: none
  };
  // The ASS track comes before the WebVTT one in the same language, so picking stem 2 shows that
  // the kind outweighs the order of the list.
  const std::vector<server::SubTrack> frEn = {subT(1, "ass", "fr"), subT(2, "vtt", "fr"), subT(3, "vtt", "en")};
  // One full track and two forced ones: the full track is expected only when there is no speech,
  // and of the forced ones WebVTT (3) is preferred to ASS (2).
  const std::vector<server::SubTrack> enForced = {subT(1, "vtt", "en"), subT(2, "ass", "en", true),
                                                  subT(3, "vtt", "en", true)};
  // In the last row the automatic rule alone would take stem 4, the forced German track. The saved
  // choice asks for German, not forced, with SDH: stem 1 is "de-AT" and so not an exact match,
  // stems 2 and 3 both fit, and WebVTT decides for 3. When nothing fits a saved choice, the
  // automatic default stays, as with stem 2 in the row before.
  const Case cases[] = {
      {"always: the French WebVTT", "always", {"fr", "en"}, frEn, "en", false, {}, 2},
      {"always: the next language", "always", {"de", "en"}, frEn, "fr", false, {}, 3},
      {"always: forced tracks do not count", "always", {"en"}, {subT(1, "vtt", "en", true)}, "", false, {}, 0},
      {"always without a track: the forced rule", "always", {"de"}, enForced, "en", false, {}, 3},
      {"forced: the forced track of the sound's language", "forced", {}, enForced, "en", false, {}, 3},
      {"forced: base language matches", "forced", {}, enForced, "en-GB", false, {}, 3},
      {"forced: nothing for another language", "forced", {}, enForced, "fr", false, {}, 0},
      {"forced: no audio language, no default", "forced", {}, enForced, "", false, {}, 0},
      {"no speech: the full track", "forced", {}, enForced, "en", true, {}, 1},
      {"off: none, even forced", "off", {"en"}, enForced, "en", false, {}, 0},
      {"commentaries and tracks for one audio track never count", "always", {"en"},
       {subT(1, "vtt", "en", false, false, true), subT(2, "vtt", "en", false, false, false, true), subT(3, "img", "en")},
       "", false, {}, 3},
      {"a saved empty language: none", "forced", {}, enForced, "en", false, server::TrackChoice{{}, "", false, false}, 0},
      {"a saved choice nothing matches: the automatic default", "forced", {},
       {subT(1, "vtt", "de"), subT(2, "vtt", "de", true)}, "de", false, server::TrackChoice{{}, "de", false, true}, 2},
      {"a saved choice: exact language and flags, best kind", "forced", {},
       {subT(1, "vtt", "de-AT", false, true), subT(2, "ass", "de", false, true), subT(3, "vtt", "de", false, true),
        subT(4, "vtt", "de", true)},
       "de", false, server::TrackChoice{{}, "de", false, true}, 3},
  };
  for (const Case& c : cases) {
    server::User u;
    u.subMode = c.mode;
    u.subLangs = c.langs;
    // Both functions mark the default inside the list, and the table is const, so each row works
    // on a copy.
    auto subs = c.subs;
    // The automatic choice has to come first: keepSubChoice replaces its mark when a track fits
    // the saved choice, clears it for a saved empty language, and otherwise leaves it in place.
    server::chooseDefaultSub(subs, &u, c.audio, c.noSpeech);
    if (c.saved) server::keepSubChoice(subs, *c.saved);
    // Every marked track is collected, so a second default left behind fails the row just as a
    // wrong one does.
    std::vector<int64_t> defaults;
    for (const auto& s : subs)
      if (s.isDefault) defaults.push_back(s.stemID);
    EXPECT_EQ(defaults, c.want ? std::vector<int64_t>{c.want} : std::vector<int64_t>{}) << c.name;
  }
  // Without a user: mode "forced", no languages.
  auto subs = enForced;
  server::chooseDefaultSub(subs, nullptr, "en", false);
  // Index 2 is stem 3, the same answer as the row with mode "forced" and English sound.
  EXPECT_TRUE(subs[2].isDefault);
}

// ---- Reads from the database ---------------------------------------------------------------

class PlayReads : public libtest::Library {};

TEST_F(PlayReads, LoudnessAndSoundFormats) {
  const int64_t m = media();
  // Track 1 has a row but no measured value. It must be missing from the map, not appear as 0,
  // which would read as a real loudness.
  exec("INSERT INTO track_levels(media_id, track, integrated, step) VALUES (?, 0, -16, 1), (?, 1, NULL, 1), "
       "(?, 2, -30.5, 1)",
       m, m, m);
  EXPECT_EQ(server::trackLoudness(app, m), (std::map<int, double>{{0, -16}, {2, -30.5}}));  // the silent track left out
  EXPECT_TRUE(server::trackLoudness(app, m + 1).empty());

  // The probe is stored under the file's fp, not under the media id, hence the subselect.
  exec("INSERT INTO source_probes(fp, zprobe) VALUES ((SELECT fp FROM media WHERE id = ?), zprobe(?))", m,
       R"({"streams":[{"codec_type":"video","codec_name":"hevc"},
           {"codec_type":"audio","codec_name":"dts","profile":"DTS-HD MA","tags":{"title":"Main"}},
           {"codec_type":"subtitle","codec_name":"subrip"},
           {"codec_type":"audio","codec_name":"eac3","tags":{"title":"English ATMOS"}},
           {"codec_type":"audio","codec_name":"aac","profile":"LC"},
           {"codec_type":"audio"}]})");
  // The keys count audio streams only: positions 1, 3, 4 and 5 of the probe become tracks 0 to 3.
  // The last stream names no codec but still takes its number, with an empty text. "English ATMOS"
  // is found in the title despite its capitals.
  EXPECT_EQ(server::soundFormats(app, m),
            (std::map<int, std::string>{{0, "DTS-HD MA"}, {1, "Dolby Atmos"}, {2, ""}, {3, ""}}));
  const int64_t bare = media();
  EXPECT_TRUE(server::soundFormats(app, bare).empty());  // no stored probe
  // A stored probe that does not parse gives the same empty map as no probe.
  exec("INSERT INTO source_probes(fp, zprobe) VALUES ((SELECT fp FROM media WHERE id = ?), zprobe('not json'))", bare);
  EXPECT_TRUE(server::soundFormats(app, bare).empty());
}

TEST_F(PlayReads, SavedChoicesFollowTheTitle) {
  // A series with two episodes, one file each, and a film.
  Made series = title("series");
  // Both episodes hang under one season of one series, so their files lead to the same root work.
  // That is what lets a choice saved through the first be found from the second.
  const int64_t s1 = season(series.title, series.cut, 1);
  const int64_t e1 = episode(s1, series.cut, 1, 1);
  const int64_t e2 = episode(s1, series.cut, 1, 2);
  const int64_t m = media();
  const int64_t m2 = media();
  // Each file gets a slot of its own on its episode, with the media id serving as the copy value
  // too.
  for (auto [f, e] : {std::pair{m, e1}, std::pair{m2, e2}})
    exec("INSERT INTO placements(media_id, slot_id, copy) VALUES (?, ?, ?)", f, slot(series.version, e, f), f);
  Made film = title("movie");
  const int64_t m3 = media();
  exec("INSERT INTO placements(media_id, slot_id, copy) VALUES (?, ?, ?)", m3, slot(film.version, film.episode, m3), m3);
  exec("INSERT INTO users(id, username, name, role, created_at) VALUES (5, 'ann', 'Ann', 'user', 0), "
       "(6, 'bob', 'Bob', 'user', 0)");
  // Saved while watching episode 1: kept for the series.
  exec("INSERT INTO track_choices(user_id, work_id, audio_lang, sub_lang, sub_forced, sub_sdh) VALUES (5, ?, 'fr', "
       "'en', 0, 1)",
       server::rootWork(app, server::mediaWork(app, m)));
  // Ann's preferred sound is English while her saved choice is French. The film's row expects an
  // empty choice, so the preference must not slip into what trackChoiceOf returns.
  server::User ann;
  ann.id = 5;
  ann.audioLangs = {"en"};
  // Bob has no saved row, so asking for him on an episode of the same series shows that choices
  // are kept per user.
  server::User bob;
  bob.id = 6;
  struct Case {
    const char* name;
    const server::User* user;
    int64_t media;
    server::TrackChoice want;
  };
  // The last row makes a fresh file while the table is being built; it has no placement and so no
  // title to look up. Like the null user, it must give an empty choice.
  const Case cases[] = {
      {"episode 1", &ann, m, {"fr", "en", false, true}},
      {"episode 2 of the same series", &ann, m2, {"fr", "en", false, true}},
      {"another title", &ann, m3, {}},
      {"another user", &bob, m2, {}},
      {"no user", nullptr, m2, {}},
      {"a file placed nowhere", &ann, media(), {}},
  };
  for (const Case& c : cases) {
    auto got = server::trackChoiceOf(app, c.user, c.media);
    // The fields are compared one by one, so a failure shows which part of the choice is wrong.
    EXPECT_EQ(got.audio, c.want.audio) << c.name;
    EXPECT_EQ(got.sub, c.want.sub) << c.name;
    EXPECT_EQ(got.forced, c.want.forced) << c.name;
    EXPECT_EQ(got.sdh, c.want.sdh) << c.name;
  }
}

}  // namespace playcaps_test
