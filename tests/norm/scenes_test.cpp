#include "norm/scenes.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/jsonvalue.h"
#include "fixtures.h"

namespace norm = brindel::norm;
namespace base = brindel::base;
using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::SizeIs;

namespace scenestest {

norm::SceneMarks cutsEvery(double step, double from, double to, double score) {
  norm::SceneMarks m;
  for (double t = from; t <= to; t += step) m.cuts.push_back({t, score});
  return m;
}

}  // namespace scenestest

TEST(SceneMarks, ParsedFromTheLog) {
  const char* log =
      "[Parsed_scdet_1 @ 0x1] lavfi.scd.score: 42.3456, lavfi.scd.time: 12.3456\n"
      "[silencedetect @ 0x2] silence_end: 3.5 | silence_duration: 3.5\n"  // no open silence: ignored
      "[blackdetect @ 0x3] black_start:0 black_end:1.2 black_duration:1.2\n"
      "[silencedetect @ 0x2] silence_start: 10\n"
      "[silencedetect @ 0x2] silence_start: 11.004\n"  // replaces the open start
      "[silencedetect @ 0x2] silence_end: 14.5 | silence_duration: 3.496\n"
      "[Parsed_scdet_1 @ 0x1] lavfi.scd.score: 7.1, lavfi.scd.time: 80.004\n"
      "[silencedetect @ 0x2] silence_start: 5400.2\n";
  auto m = norm::parseScenes(log, 5412);
  EXPECT_EQ(m.version, 2);
  EXPECT_THAT(m.cuts, ElementsAre(norm::Pair{12.35, 42.35}, norm::Pair{80, 7.1}));
  EXPECT_THAT(m.blacks, ElementsAre(norm::Pair{0, 1.2}));
  EXPECT_THAT(m.silences, ElementsAre(norm::Pair{11, 14.5}, norm::Pair{5400.2, 5412}));

  // A silence still open at a duration before its start is dropped.
  EXPECT_THAT(norm::parseScenes("silence_start: 20\n", 20).silences, SizeIs(0));
}

TEST(SceneMarks, JSONListsAreNeverNull) {
  base::Json j = norm::SceneMarks{};
  EXPECT_EQ(base::dumpJSON(j), R"({"version":2,"cuts":[],"blacks":[],"silences":[]})");
  norm::SceneMarks m{2, {{1.5, 30}}, {{2, 3}}, {{4, 5.25}}};
  j = m;
  EXPECT_EQ(base::dumpJSON(j), R"({"version":2,"cuts":[[1.5,30]],"blacks":[[2,3]],"silences":[[4,5.25]]})");
  EXPECT_EQ(j.get<norm::SceneMarks>(), m);
  // An old record reads with its own version, so that the reader measures again.
  EXPECT_EQ(base::Json::parse(R"({"version":1,"cuts":[[1,2]]})").get<norm::SceneMarks>().version, 1);
}

TEST(SceneMarks, ArgumentsOfTheRun) {
  EXPECT_THAT(norm::sceneArgs("v.mp4", ""),
              ElementsAre("-nostats", "-i", "v.mp4", "-filter_complex",
                          "[0:v:0]scale=160:-2,scdet=threshold=6,blackdetect=d=0.2:pic_th=0.90:pix_th=0.12[v]", "-map",
                          "[v]", "-f", "null", "-"));
  EXPECT_THAT(norm::sceneArgs("v.mp4", "a.mp4"),
              ElementsAre("-nostats", "-i", "v.mp4", "-i", "a.mp4", "-filter_complex",
                          "[0:v:0]scale=160:-2,scdet=threshold=6,blackdetect=d=0.2:pic_th=0.90:pix_th=0.12[v];"
                          "[1:a:0]silencedetect=n=-38dB:d=1[a]",
                          "-map", "[v]", "-map", "[a]", "-f", "null", "-"));
}

TEST(SceneCandidates, GroupingAndScores) {
  const double inf = INFINITY;
  struct Case {
    const char* name;
    norm::SceneMarks marks;
    norm::Spans speech;
    std::vector<norm::SceneBreak> want;
  } cases[] = {
      // No speech at all: 1 for the gap before (t ≥ 10 s), 1 for the endless gap after.
      {"black end and a cut just after", {2, {{100.8, 60}}, {{98, 100}}, {}}, {}, {{100, 2 + 3 + 2, "fade"}}},
      {"a cut just before a black end moves to it", {2, {{99.5, 30}}, {{98, 100}}, {}}, {}, {{100, 1.2 + 3 + 2, "fade"}}},
      {"cut between lines", {2, {{100, 60}}, {}, {}}, {{90, 97}, {104, 110}}, {{100, 2 + 0.3 + 0.4, "cut"}}},
      {"cut in a line", {2, {{100, 60}}, {}, {}}, {{95, 105}, {120, 125}}, {{100, 2 + 0 + 1 - 3, "cut"}}},
      {"cut between close lines", {2, {{100, 60}}, {}, {}}, {{90, 99}, {101, 110}}, {{100, 2 + 0.1 + 0.1 - 2, "cut"}}},
      {"cut near a silence", {2, {{100, 10}}, {}, {{100.4, 103}}}, {}, {{100, 0.4 + 1 + 2, "quiet"}, {103, 0 + 1 + 2, "quiet"}}},
      // Early in the film the gap before is the time itself.
      {"far apart features", {2, {{5, 25}, {6.6, 50}}, {}, {}}, {}, {{5, 1 + 0.5 + 1, "cut"}, {6.6, 2 + 0.66 + 1, "cut"}}},
  };
  for (const auto& c : cases) {
    auto got = norm::sceneCands(c.marks, c.speech);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].at, c.want[i].at) << c.name;
      EXPECT_NEAR(got[i].score, c.want[i].score, 1e-9) << c.name;
      EXPECT_EQ(got[i].kind, c.want[i].kind) << c.name;
    }
  }

  auto q = norm::quietAround({{10, 12}, {20, 30}}, 25);
  EXPECT_TRUE(q.inside);
  EXPECT_EQ(q.before, 0);
  EXPECT_EQ(q.after, inf);
  q = norm::quietAround({{10, 12}}, 5);
  EXPECT_FALSE(q.inside);
  EXPECT_EQ(q.before, 5);  // no line before: the time itself
  EXPECT_EQ(q.after, 5);
  // Only the eight lines before the next one are looked at.
  norm::Spans long_line = {{0, 1000}};
  for (int i = 0; i < 8; ++i) long_line.push_back({100.0 + i, 100.5 + i});
  q = norm::quietAround(long_line, 500);
  EXPECT_FALSE(q.inside);
}

TEST(SceneBreaks, LimitByDurationAndThinning) {
  struct Case {
    double duration;
    size_t want;
  } cases[] = {{2700, 90}, {10800, 200}, {900, 30}, {600, 30}};
  for (const auto& c : cases) {
    auto marks = scenestest::cutsEvery(10, 10, c.duration, 50);
    auto got = norm::sceneBreaks(marks, {}, c.duration);
    EXPECT_THAT(got, SizeIs(c.want)) << c.duration;
    EXPECT_EQ(got.front(), (norm::SceneBreak{0, 0, "start"}));
    for (size_t i = 1; i < got.size(); ++i) {
      EXPECT_GE(got[i].at - got[i - 1].at, 20) << c.duration;
      EXPECT_LE(got[i].at, c.duration - 20);
    }
  }

  // Higher scores are kept first; a weaker neighbour within 20 s goes; breaks come by time.
  norm::SceneMarks m{2, {{30, 25}, {45, 50}, {100, 10}, {590, 50}}, {}, {}};
  auto got = norm::sceneBreaks(m, {}, 600);
  ASSERT_THAT(got, SizeIs(3));
  EXPECT_EQ(got[1].at, 45);
  EXPECT_EQ(got[2].at, 100);

  // Nothing scores above 0 (every cut in a line): only the start.
  norm::SceneMarks inLines{2, {{100, 60}, {200, 60}}, {}, {}};
  EXPECT_THAT(norm::sceneBreaks(inLines, {{50, 150}, {150.5, 300}}, 600),
              ElementsAre(norm::SceneBreak{0, 0, "start"}));
}

TEST(SnapChapter, MovesBeforeTheDialogue) {
  // A conversation of lines 2 s apart from 200 s to 230 s, after a line ending at 150 s.
  norm::Spans speech = {{148, 150}};
  for (double t = 200; t < 230; t += 4) speech.push_back({t, t + 2});
  norm::SceneMarks none;
  EXPECT_DOUBLE_EQ(norm::snapChapter(none, speech, 215, 0), 199.5);

  // The best break in the window [150, 200]: the stronger cut at 160 beats the nearer one
  // at 180; the cut at 140 lies before the previous line's end, the one at 205 in the talk.
  norm::SceneMarks cuts{2, {{140, 100}, {160, 60}, {180, 40}, {205, 100}}, {}, {}};
  EXPECT_DOUBLE_EQ(norm::snapChapter(cuts, speech, 215, 0), 160);
  // The lower bound closes the window; an answer below it keeps the proposed time.
  EXPECT_DOUBLE_EQ(norm::snapChapter(cuts, speech, 215, 170), 180);
  EXPECT_DOUBLE_EQ(norm::snapChapter(none, speech, 215, 199.6), 215);
  // No line after the proposed time: unchanged.
  EXPECT_DOUBLE_EQ(norm::snapChapter(cuts, speech, 240, 0), 240);
  // Proposed well before a line: at most the proposed time (a candidate up to 1 s after it).
  EXPECT_DOUBLE_EQ(norm::snapChapter(none, speech, 170, 0), 170);
  EXPECT_DOUBLE_EQ(norm::snapChapter(cuts, speech, 159.5, 0), 160);
  EXPECT_DOUBLE_EQ(norm::snapChapter(cuts, speech, 158.5, 0), 158.5);
}

TEST(SnapChapter, LongTalkWalksBackAtMostAMinute) {
  norm::Spans speech;
  for (double t = 100; t < 300; t += 3) speech.push_back({t, t + 1});
  // From the line at 280 s back to the first line less than 60 s before it: 223 s.
  EXPECT_DOUBLE_EQ(norm::snapChapter({}, speech, 280.5, 0), 222.5);
}

TEST(SceneMarks, MeasuredOnASourceWithHardCuts) {
  fftest::TempDir dir;
  const std::string src = dir.file("cuts.mkv");
  // Four colour shots of 2 s each, the third black; a tone that falls silent at 6.8 s.
  fftest::ffmpegOrDie({"-f", "lavfi", "-i",
                       "color=c=white:s=160x90:r=10:d=2[a];color=c=red:s=160x90:r=10:d=2[b];"
                       "color=c=black:s=160x90:r=10:d=2[c];color=c=green:s=160x90:r=10:d=2[d];"
                       "[a][b][c][d]concat=n=4:v=1:a=0",
                       "-f", "lavfi", "-i", "sine=f=440:d=8,volume=enable='gte(t,6.8)':volume=0", "-c:v",
                       "libx264", "-g", "10", "-c:a", "aac", src});
  auto m = norm::measureScenes(base::background(), src, src, 8);
  ASSERT_TRUE(m) << m.error().message();
  // Times come a frame's worth late at most (the container's start offset).
  std::vector<double> cutTimes;
  for (auto& c : m->cuts) cutTimes.push_back(c[0]);
  EXPECT_THAT(cutTimes, ElementsAre(DoubleNear(2, 0.05), DoubleNear(4, 0.05), DoubleNear(6, 0.05)));
  ASSERT_THAT(m->blacks, SizeIs(1));
  EXPECT_NEAR(m->blacks[0][0], 4, 0.11);
  EXPECT_NEAR(m->blacks[0][1], 6, 0.11);
  ASSERT_THAT(m->silences, SizeIs(1));
  EXPECT_NEAR(m->silences[0][0], 6.8, 0.15);
  EXPECT_NEAR(m->silences[0][1], 8, 0.1);

  // Chapters snap to those marks: with a line starting at 6.5 s, a chapter proposed at 6.2 s
  // moves to the end of the black stretch (a fade outscores the cut at 4 s).
  EXPECT_NEAR(norm::snapChapter(*m, {{0.5, 1.5}, {6.5, 7.5}}, 6.2, 0), m->blacks[0][1], 1e-9);

  auto bad = norm::measureScenes(base::background(), dir.file("none.mkv"), "", 8);
  EXPECT_FALSE(bad);
}
