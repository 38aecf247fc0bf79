// Encoding profiles: both JSON forms with their defaults, validation, rungs and passes, and the
// size estimates.
#include <gtest/gtest.h>

#include <functional>

#include "base/jsonvalue.h"
#include "norm/profile.h"

using namespace brindel;
using norm::AudioRung;
using norm::Pass;
using norm::Profile;
using norm::Rung;
using norm::Step;

namespace profiletest {

// The live list expected when a text gives none. It matches the preset's own live list, and its
// five steps in two codecs account for the ten live rungs counted further down.
const std::vector<Step> kLive = {{1080, 8000}, {720, 4500}, {480, 1800}, {360, 900}, {240, 300}};
const std::vector<std::string> kBoth = {"h264", "hevc"};

// Returns a copy of the first preset, so a test can edit its members without touching what another
// test gets.
Profile balanced() { return norm::presets()[0].profile; }

// One text and what must come of it. An empty err with a null check means that the parse must fail
// but its message is not compared, as for broken JSON. Both strings are bare pointers, so text
// built at run time must outlive the runParse call.
struct ParseCase {
  const char* name;
  const char* text;
  std::function<void(const Profile&)> check;  // null: the text must fail (with err when given)
  const char* err = "";
};

// Parses each text and hands the profile to the case's check. The ASSERT macros return from this
// function only, so a failed one skips the remaining cases of the table but not the rest of the
// calling test.
void runParse(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = norm::parseProfile(c.text);
    if (!c.check) {
      // The streamed part is evaluated only when the assertion fails, that is when p holds a
      // profile; on the expected path *p is never touched.
      ASSERT_FALSE(p) << norm::json(*p);
      if (*c.err) {
        EXPECT_EQ(p.error().message(), c.err);
      }
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    c.check(*p);
  }
}

// The ladder form: what the text says, and the defaults of what it leaves out.
TEST(ParseProfile, LadderForm) {
  // Two cases mark the border to the older form: an empty "passes" list leaves the ladder as
  // given, and a live step whose codec is "" still counts as a plain step.
  runParse({
      {"every member", R"({"name":"films","version":3,"ladder":[{"height":1080,"kbps":9000}],"codecs":["hevc"],
          "live":[{"height":720,"kbps":4000}],"live_codecs":["h264"],"mode":"speed","effort":2,
          "sound":{"low_kbps":64,"stereo_kbps":128,"multi_kbps":0,"below":720},"keep_original":"always",
          "loudness":-16,"trickplay":5,"passes":[]})",
       [](const Profile& p) {
         EXPECT_EQ(p.name, "films");
         EXPECT_EQ(p.version, 3);
         EXPECT_EQ(p.ladder, (std::vector<Step>{{1080, 9000}}));
         EXPECT_EQ(p.codecs, std::vector<std::string>{"hevc"});
         EXPECT_EQ(p.live, (std::vector<Step>{{720, 4000}}));
         EXPECT_EQ(p.liveCodecs, std::vector<std::string>{"h264"});
         EXPECT_EQ(p.mode, "speed");
         EXPECT_EQ(p.effort, 2);
         // The members run low, stereo, multi, below. The 0 for multi must survive, since it means
         // no 5.1 rung and not a missing value.
         EXPECT_EQ(p.sound, (norm::Sound{64, 128, 0, 720}));
         EXPECT_EQ(p.keep, "always");
         EXPECT_EQ(p.loudness, -16);
         EXPECT_EQ(p.trick, 5);
       }},
      {"no sound, no live, no codecs", R"({"ladder":[{"height":480,"kbps":1600}]})",
       [](const Profile& p) {
         EXPECT_EQ(p.sound, norm::defaultSound());
         EXPECT_EQ(p.live, kLive);
         EXPECT_EQ(p.liveCodecs, kBoth);
         EXPECT_EQ(p.codecs, kBoth);
         // The parser's default differs from the preset's, which keeps "inbox" originals.
         EXPECT_EQ(p.keep, "never");
         EXPECT_EQ(p.loudness, 0);  // no default here: the store fills it
         EXPECT_EQ(p.trick, 0);
       }},
      {"sound null counts as absent", R"({"sound":null})",
       [](const Profile& p) { EXPECT_EQ(p.sound, norm::defaultSound()); }},
      {"a sound given keeps its zeros", R"({"sound":{"low_kbps":64}})",
       [](const Profile& p) { EXPECT_EQ(p.sound, (norm::Sound{64, 0, 0, 0})); }},
      {"neither ladder nor codecs keeps the codecs empty", "{}",
       [](const Profile& p) {
         EXPECT_TRUE(p.ladder.empty());
         // The codecs get their default only beside a ladder: the earlier case with one 480 step
         // gets both, this empty object none. The live codecs are filled in either way.
         EXPECT_TRUE(p.codecs.empty());
         EXPECT_EQ(p.liveCodecs, kBoth);
       }},
      {"a live list of steps is not the older form", R"({"live":[{"height":720,"kbps":3000,"codec":""}]})",
       [](const Profile& p) { EXPECT_EQ(p.live, (std::vector<Step>{{720, 3000}})); }},
      {"unknown members are ignored", R"({"name":"x","colour":"blue"})",
       [](const Profile& p) { EXPECT_EQ(p.name, "x"); }},
      {"not JSON", "{", nullptr, ""},
      {"not an object", "[1]", nullptr, "a profile is a JSON object"},
      {"a member of another type", R"({"effort":"high"})", nullptr, "effort: a whole number expected"},
      {"a step of another type", R"({"ladder":[{"height":1080,"kbps":"fast"}]})", nullptr,
       "ladder[0].kbps: a whole number expected"},
      {"a ladder that is no list", R"({"ladder":{"height":1080}})", nullptr, "ladder: a list expected"},
      {"a sound that is no object", R"({"sound":5})", nullptr, "sound: an object expected"},
  });
}

// The older form with explicit passes, folded into a ladder.
TEST(ParseProfile, OlderPassesForm) {
  // Builds a rung's JSON through the library's own conversion, so the texts below use the member
  // names that Rung itself writes.
  auto rung = [](int h, const char* c, int kbps, int effort = 0) {
    base::Json j = Rung{h, c, 8, false, 21, kbps, effort};
    return base::dumpJSON(j);
  };
  // Wraps a comma-separated list of rungs as the video of one single pass.
  auto passes = [](const std::string& video, const std::string& extra = "") {
    return R"({"passes":[{"video":[)" + video + "]" + extra + "}]}";
  };
  // These strings are named locals because the cases keep only their c_str() pointers, which must
  // stay valid until runParse returns.
  const std::string hevcOnly = passes(rung(1080, "hevc", 6000));
  const std::string both = passes(rung(1080, "hevc", 6000) + "," + rung(1080, "h264", 7000));
  // The audio rung says 128 kb/s, yet the expected stereo rate stays at the default 160: here the
  // channel count decides about the 5.1, and the rate is not taken over.
  const std::string allStereo =
      R"({"passes":[{"video":[)" + rung(480, "h264", 1600) + R"(],"audio":[{"codec":"aac","channels":2,"kbps":128}]}]})";
  // Here the audio list stands at the top level, beside the passes and not inside one, and it
  // still has to be found.
  const std::string surround =
      R"({"audio":[{"codec":"aac","channels":6,"kbps":384}],"passes":[{"video":[)" + rung(480, "h264", 1600) + "]}]}";
  const std::string original = R"({"passes":[{"video":[)" + rung(480, "h264", 1600) + R"(]},{"original":true}]})";
  // Only the 2160 rung carries an effort; the other has 0. The profile must end up with 2.
  const std::string effort = passes(rung(2160, "hevc", 15000, 2) + "," + rung(720, "h264", 4000));
  const std::string liveOnly = R"({"live":[)" + rung(720, "h264", 4500) + "," + rung(360, "hevc", 750) + "]}";
  // The rungs are deliberately out of order, 480 then 2160 then 1080, to show that the heights are
  // sorted while the codecs are not.
  const std::string order = passes(rung(480, "hevc", 1200) + "," + rung(2160, "h264", 30000) + "," +
                                   rung(1080, "hevc", 6000));
  runParse({
      {"an HEVC rung alone gives its H.264 equivalent", hevcOnly.c_str(),
       [](const Profile& p) {
         // HEVC is reckoned at three quarters of the H.264 rate, so 6000 kb/s folds back to 6000 /
         // 0.75 = 8000. The ladder holds H.264 rates whatever the codecs are.
         EXPECT_EQ(p.ladder, (std::vector<Step>{{1080, 8000}}));
         EXPECT_EQ(p.codecs, std::vector<std::string>{"hevc"});
       }},
      {"an H.264 rung of the height keeps its rate", both.c_str(),
       [](const Profile& p) {
         // The H.264 rung's 7000 wins over the 8000 that the HEVC rung would give, although the
         // HEVC rung comes first in the text.
         EXPECT_EQ(p.ladder, (std::vector<Step>{{1080, 7000}}));
         EXPECT_EQ(p.codecs, (std::vector<std::string>{"hevc", "h264"}));  // order of first appearance
       }},
      {"no sound and only stereo audio rungs: no 5.1", allStereo.c_str(),
       [](const Profile& p) { EXPECT_EQ(p.sound, (norm::Sound{96, 160, 0, 480})); }},
      {"a 6-channel rung keeps the 5.1", surround.c_str(),
       [](const Profile& p) { EXPECT_EQ(p.sound.multi, 384); }},
      {"no audio rungs keep the 5.1", hevcOnly.c_str(), [](const Profile& p) { EXPECT_EQ(p.sound.multi, 384); }},
      {"a pass marked original keeps inbox originals", original.c_str(),
       [](const Profile& p) { EXPECT_EQ(p.keep, "inbox"); }},
      {"no original pass keeps none", hevcOnly.c_str(), [](const Profile& p) { EXPECT_EQ(p.keep, "never"); }},
      {"the rungs' effort raises the profile's", effort.c_str(),
       [](const Profile& p) {
         EXPECT_EQ(p.effort, 2);
         // 15000 / 0.75 = 20000 for the HEVC rung; the H.264 rung's 4000 is taken as it is.
         EXPECT_EQ(p.ladder, (std::vector<Step>{{2160, 20000}, {720, 4000}}));
       }},
      {"tallest first", order.c_str(),
       [](const Profile& p) {
         // Both HEVC rates are converted, 6000 to 8000 and 1200 to 1600, while the H.264 rung
         // keeps its 30000.
         EXPECT_EQ(p.ladder, (std::vector<Step>{{2160, 30000}, {1080, 8000}, {480, 1600}}));
         // HEVC leads because the 480 rung comes first in the text, even though the tallest rung
         // is H.264.
         EXPECT_EQ(p.codecs, (std::vector<std::string>{"hevc", "h264"}));
       }},
      {"a live list of rungs is folded too", liveOnly.c_str(),
       [](const Profile& p) {
         // 750 / 0.75 = 1000 for the HEVC rung. Folding the live list does not depend on there
         // being passes.
         EXPECT_EQ(p.live, (std::vector<Step>{{720, 4500}, {360, 1000}}));
         EXPECT_EQ(p.liveCodecs, kBoth);
         EXPECT_TRUE(p.ladder.empty());
         EXPECT_EQ(p.keep, "never");
       }},
      {"passes that are no list", R"({"passes":{}})", nullptr, "passes: a list expected"},
      {"a pass's original of another type", R"({"passes":[{"original":1}]})", nullptr,
       "passes[0].original: true or false expected"},
  });
}

// JSON bytes: the member order, and the same bytes for equal profiles whatever the text read.
TEST(ProfileJSON, OrderAndRoundTrip) {
  Profile p = balanced();
  // Compares the whole string, so a renamed, moved or added member fails here.
  EXPECT_EQ(norm::json(p),
            R"({"name":"default","version":1,"ladder":[{"height":2160,"kbps":32000},{"height":1080,"kbps":8000},)"
            R"({"height":480,"kbps":1600},{"height":240,"kbps":300}],"codecs":["h264","hevc"],)"
            R"("live":[{"height":1080,"kbps":8000},{"height":720,"kbps":4500},{"height":480,"kbps":1800},)"
            R"({"height":360,"kbps":900},{"height":240,"kbps":300}],"live_codecs":["h264","hevc"],)"
            R"("mode":"quality","effort":0,"sound":{"low_kbps":96,"stereo_kbps":160,"multi_kbps":384,"below":480},)"
            R"("keep_original":"inbox","loudness":-23,"trickplay":10})");
  // Reading the bytes back must give an equal profile, which also shows that values differing from
  // the parser's defaults, such as "inbox" and -23, are written out.
  auto back = norm::parseProfile(norm::json(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // The hidden members never reach the bytes.
  Profile q = norm::forMedia(p, true);
  // forMedia has already set original for this inbox title; with extras set too, both hidden
  // members differ from p before the bytes are compared.
  q.extras = true;
  EXPECT_EQ(norm::json(q), norm::json(p));
}

// Each case breaks a copy of the preset and names the message expected. Cases that break two
// members pin the order of the checks: the live list before the keep setting, that before the
// mode, the mode before the effort.
TEST(Validate, FirstFailureWins) {
  struct Case {
    const char* name;
    std::function<void(Profile&)> edit;
    const char* err;  // empty: passes
  };
  // Without a ladder the sound is not checked, so an all-zero one passes when every original is
  // kept. The loudness is still checked, and before the rule about originals: clearing the ladder
  // and setting -99 reports the loudness, though "inbox" alone would fail as well.
  const Case cases[] = {
      {"the preset", [](Profile&) {}, ""},
      {"no ladder, every original kept", [](Profile& p) { p.ladder.clear(), p.keep = "always", p.sound = {}; }, ""},
      {"no ladder, inbox originals", [](Profile& p) { p.ladder.clear(); },
       "a profile without qualities must keep every original"},
      {"live height", [](Profile& p) { p.live[0].height = 100; }, "on the fly: invalid height 100"},
      {"live codec av1", [](Profile& p) { p.liveCodecs = {"h264", "av1"}; }, R"(on the fly: H.264 or HEVC only ("av1"))"},
      {"no live codecs", [](Profile& p) { p.liveCodecs.clear(); }, "on the fly: choose H.264, HEVC or both"},
      {"the live list before the keep setting", [](Profile& p) { p.live[1].kbps = 0, p.keep = "x"; },
       "on the fly: a quality needs a bitrate (720p)"},
      {"keep setting", [](Profile& p) { p.keep = "sometimes"; }, R"(invalid original setting "sometimes")"},
      {"mode after keep", [](Profile& p) { p.mode = "fast", p.keep = ""; }, R"(invalid original setting "")"},
      {"mode before effort", [](Profile& p) { p.mode = "fast", p.effort = 9; }, R"(invalid encoders "fast")"},
      {"effort -1", [](Profile& p) { p.effort = -1; }, "invalid effort -1"},
      {"effort 3", [](Profile& p) { p.effort = 3; }, "invalid effort 3"},
      {"loudness -80", [](Profile& p) { p.loudness = -80; }, "invalid loudness -80: -70 to -5 LUFS"},
      {"loudness -4", [](Profile& p) { p.loudness = -4; }, "invalid loudness -4: -70 to -5 LUFS"},
      {"loudness 0 is the store's default", [](Profile& p) { p.loudness = 0; }, ""},
      {"loudness -70", [](Profile& p) { p.loudness = -70; }, ""},
      {"trickplay -1", [](Profile& p) { p.trick = -1; }, "invalid seek-thumbnail spacing -1: 0 (none) to 600 seconds"},
      {"trickplay 0 makes none", [](Profile& p) { p.trick = 0; }, ""},
      {"loudness checked without a ladder too", [](Profile& p) { p.ladder.clear(), p.loudness = -99; },
       "invalid loudness -99: -70 to -5 LUFS"},
      {"720 twice", [](Profile& p) { p.ladder = {{720, 4000}, {720, 3000}}; }, "pre-encoded: 720p twice"},
      {"ladder height 4321", [](Profile& p) { p.ladder[0].height = 4321; }, "pre-encoded: invalid height 4321"},
      {"ladder codec", [](Profile& p) { p.codecs = {"vp9"}; }, R"(pre-encoded: H.264 or HEVC only ("vp9"))"},
      {"low 31", [](Profile& p) { p.sound.low = 31; }, "stereo sound: 32 to 320 kb/s (low), 64 to 320 kb/s"},
      {"stereo 321", [](Profile& p) { p.sound.stereo = 321; }, "stereo sound: 32 to 320 kb/s (low), 64 to 320 kb/s"},
      {"multi 0", [](Profile& p) { p.sound.multi = 0; }, ""},
      {"multi 191", [](Profile& p) { p.sound.multi = 191; }, "multichannel sound: 192 to 640 kb/s"},
      {"below 143", [](Profile& p) { p.sound.below = 143; }, "invalid height for the low sound 143"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh preset for each case, so that one edit cannot hide or cause the failure of the next.
    Profile p = balanced();
    c.edit(p);
    auto r = norm::validate(p);
    if (*c.err == 0) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // This assertion stands in the test body itself, so a case that wrongly passes ends the
      // whole test; it also guards the error() call below.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Presets, BalancedThenHomeFreshEachCall) {
  auto ps = norm::presets();
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].id, "balanced");
  EXPECT_EQ(ps[1].id, "home");
  EXPECT_EQ(ps[1].profile.ladder, (std::vector<Step>{{2160, 50000}, {1080, 10000}, {480, 1600}, {240, 300}}));
  // Clearing the ladder in the returned list must not reach a later call, which still has to give
  // four steps.
  ps[0].profile.ladder.clear();
  EXPECT_EQ(norm::presets()[0].profile.ladder.size(), 4u);
  EXPECT_TRUE(norm::validate(norm::presets()[1].profile));
}

TEST(KeepsOriginal, BySettingAndInbox) {
  struct Case {
    const char* keep;
    bool inbox, want;
  };
  // "inbox" is the one setting whose answer depends on where the title lies. An empty setting, as
  // in a default Profile, keeps nothing.
  for (auto c : {Case{"always", false, true}, Case{"inbox", true, true}, Case{"inbox", false, false},
                 Case{"never", true, false}, Case{"", true, false}}) {
    Profile p;
    p.keep = c.keep;
    EXPECT_EQ(norm::keepsOriginal(p, c.inbox), c.want) << c.keep << c.inbox;
    // forMedia stores the same answer in the profile, where passes() later finds it.
    EXPECT_EQ(norm::forMedia(p, c.inbox).original, c.want);
  }
}

// Shorthand for an expected 8-bit rung with effort 0. The flag after the depth is set for HEVC
// alone; string_view makes that a comparison of text and not of pointers.
Rung R(int h, const char* c, int kbps, int crf) { return Rung{h, c, 8, std::string_view(c) == "hevc", crf, kbps, 0}; }

TEST(Passes, BalancedRungsAndTheirSplit) {
  Profile p = balanced();
  // Each step gives its H.264 rung, then its HEVC rung at three quarters of the rate: 32000 gives
  // 24000, and 300 gives 225. The quality value varies with both height and codec.
  EXPECT_EQ(norm::rungs(p, p.ladder, p.codecs),
            (std::vector<Rung>{R(2160, "h264", 32000, 21), R(2160, "hevc", 24000, 22), R(1080, "h264", 8000, 21),
                               R(1080, "hevc", 6000, 23), R(480, "h264", 1600, 22), R(480, "hevc", 1200, 26),
                               R(240, "h264", 300, 24), R(240, "hevc", 225, 28)}));
  const std::vector<AudioRung> sound = {{"aac", 2, 160, 0, false}, {"aac", 6, 384, 6, false}, {"aac", 2, 96, 0, true}};
  // The first pass takes the small H.264 rungs together with the sound and the extras; the
  // remaining rungs, the small HEVC ones included, wait for the second. The two flags are extras,
  // then original.
  EXPECT_EQ(norm::passes(p),
            (std::vector<Pass>{
                {{R(480, "h264", 1600, 22), R(240, "h264", 300, 24)}, sound, true, false},
                {{R(2160, "h264", 32000, 21), R(2160, "hevc", 24000, 22), R(1080, "h264", 8000, 21),
                  R(1080, "hevc", 6000, 23), R(480, "hevc", 1200, 26), R(240, "hevc", 225, 28)},
                 {},
                 false,
                 false},
            }));
  // The effort reaches every rung.
  p.effort = 2;
  for (const Rung& r : norm::liveRungs(p)) EXPECT_EQ(r.effort, 2);
  EXPECT_EQ(norm::liveRungs(p).size(), 10u);
}

TEST(Passes, EdgeCases) {
  Profile hevc = balanced();
  // With no H.264 and no small step, the first pass still needs a picture: it gets the 1080 rung,
  // and the sound stays with it while 2160 goes second.
  hevc.codecs = {"hevc"};
  hevc.ladder = {{2160, 20000}, {1080, 8000}};
  auto ps = norm::passes(hevc);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].video, (std::vector<Rung>{R(1080, "hevc", 6000, 23)}));
  EXPECT_EQ(ps[0].audio.size(), 3u);
  EXPECT_EQ(ps[1].video, (std::vector<Rung>{R(2160, "hevc", 15000, 22)}));

  // HEVC rates round half away from zero.
  Profile odd = balanced();
  odd.codecs = {"hevc"};
  // 1002 * 0.75 = 751.5 becomes 752, and 1 * 0.75 = 0.75 becomes 1. Cutting off the fraction would
  // give 751 and 0, and a rate of 0 is one that validate rejects.
  odd.ladder = {{1002, 1002}, {300, 1}};
  auto r = norm::rungs(odd, odd.ladder, odd.codecs);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].maxKbps, 752);
  EXPECT_EQ(r[1].maxKbps, 1);

  // Equal heights keep their given order; other codecs make no rung.
  Profile eq = balanced();
  eq.codecs = {"av1", "h264"};
  // The sort must be stable: 720 moves to the front, and the two 480 steps stay in the order 1, 3.
  // rungs() does not drop the repeated height; refusing that is validate's work.
  eq.ladder = {{480, 1}, {720, 2}, {480, 3}};
  auto er = norm::rungs(eq, eq.ladder, eq.codecs);
  ASSERT_EQ(er.size(), 3u);
  EXPECT_EQ(er[1].maxKbps, 1);
  EXPECT_EQ(er[2].maxKbps, 3);

  // Media played as they are: one extras pass, and one original pass when asked.
  Profile direct;
  direct.extras = true;
  EXPECT_EQ(norm::passes(direct), (std::vector<Pass>{{{}, {}, true, false}}));
  direct.original = true;
  EXPECT_EQ(norm::passes(direct), (std::vector<Pass>{{{}, {}, true, false}, {{}, {}, false, true}}));

  Profile noMulti = balanced();
  // A zero rate removes the 5.1 rung altogether, and the stereo and low rungs close up.
  noMulti.sound.multi = 0;
  EXPECT_EQ(norm::passes(noMulti)[0].audio,
            (std::vector<AudioRung>{{"aac", 2, 160, 0, false}, {"aac", 2, 96, 0, true}}));

  // One pass replaced; a number past the end changes nothing.
  Profile p = balanced();
  // Passes are numbered from 0, so this replaces the second one and must leave the first, with its
  // sound and extras, as it was.
  Profile one = norm::withPass(p, 1, {R(720, "h264", 4000, 21)}, {{"aac", 2, 128, 0, false}}, false, false);
  auto op = norm::passes(one);
  ASSERT_EQ(op.size(), 2u);
  EXPECT_EQ(op[0], norm::passes(p)[0]);
  EXPECT_EQ(op[1].video, (std::vector<Rung>{R(720, "h264", 4000, 21)}));
  EXPECT_EQ(norm::passes(norm::withPass(p, 5, {}, {}, true, true)), norm::passes(p));
}

TEST(RungLabel, ByCodec) {
  EXPECT_EQ(R(720, "h264", 1, 1).label(), "720p H.264");
  EXPECT_EQ(R(2160, "hevc", 1, 1).label(), "2160p HEVC");
  EXPECT_EQ(R(1080, "av1", 1, 1).label(), "1080p AV1");
  // An unknown codec adds no name, but the space after the height stays.
  EXPECT_EQ(R(720, "vp9", 1, 1).label(), "720p ");
}

TEST(Estimate, ByTheRungsThatFitTheSource) {
  Profile p = balanced();
  // 2160 rungs counted at 1080 lines (m = 0.5); the 1080 rungs repeat those keys; 480 and 240 fit.
  EXPECT_EQ(norm::estimateBytes(p, 1920, 1080, 2, false, 0, 3600), 4403137500);
  // Six channels add the 5.1 rung's 384 kb/s.
  EXPECT_EQ(norm::estimateBytes(p, 1920, 1080, 6, false, 0, 3600), 4403137500 + int64_t(384) * 3600 * 125);
  // A 4:3 source fits a 1080 rung by its height.
  Profile hd = p;
  hd.ladder = {{1080, 8000}};
  hd.codecs = {"h264"};
  // (4400 + 256) * 125 = 582000 bytes. A 4:3 picture is narrower than 1920, so going by the width
  // would wrongly scale the rung down.
  EXPECT_EQ(norm::estimateBytes(hd, 1440, 1080, 2, false, 0, 1), int64_t((8000 * 0.55 + 160 + 96) * 125));
  // The source's bytes once per call; zero seconds give only them.
  Profile keep = norm::forMedia(p, true);
  keep.keep = "always";
  // Two encoding passes and one for the original. The next line shows that the source's 1000 bytes
  // are not added once for each of them.
  ASSERT_EQ(norm::passes(keep).size(), 3u);
  EXPECT_EQ(norm::estimateBytes(keep, 1920, 1080, 2, true, 1000, 0), 1000);
  EXPECT_EQ(norm::estimateBytes(p, 1920, 1080, 2, false, 1000, 0), 0);
  // Two audio tracks double the audio.
  auto ps = norm::passes(hd);
  // The video is counted once and the sound twice: (4400 + 512) * 125 = 614000 bytes.
  EXPECT_EQ(norm::estimatePasses(ps, 1920, 1080, 2, 2, false, 0, 1), int64_t((8000 * 0.55 + 2 * (160 + 96)) * 125));
}

}  // namespace profiletest
