// The subtitle craft of heard speech: the reading rules, the grouping of words into cues at
// pauses, shot changes and speakers, the dialogue cues, the timing, the line breaks, the
// plain text and the removal of invented segments, with property checks over a long run of
// generated words (no overlap, at most two lines, never beyond 7 s).
#include "norm/stt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "base/text.h"

namespace brindel::norm {
namespace {

// Probability and the segment mark keep their defaults, so a test that needs them sets them on the
// returned word. Speaker 0 is the value that the JSON form leaves out.
Word sttWord(double start, double end, std::string text, int64_t speaker = 0) {
  Word w;
  w.start = start;
  w.end = end;
  w.text = std::move(text);
  w.speaker = speaker;
  return w;
}

// n words " wN" (3 or 4 code points each with the space), each 0.3 s long, one every step s.
std::vector<Word> wordRun(int n, double step, double from = 0) {
  std::vector<Word> out;
  // The index wraps at 100 so that no word grows past 4 code points. With a step below 0.3 s the
  // words overlap slightly, so there is no pause at which a cue could close.
  for (int i = 0; i < n; ++i) out.push_back(sttWord(from + i * step, from + i * step + 0.3, " w" + std::to_string(i % 100)));
  return out;
}

std::vector<std::string> cueTexts(const std::vector<SpeechCue>& cues) {
  std::vector<std::string> out;
  for (const auto& c : cues) out.push_back(c.text);
  return out;
}

// Region subtags must not change the row found: ja-JP, zh-TW and fr-CA are looked up with their
// region. An empty tag and "und" get the same 42 characters and 17 per second as French.
TEST(SubRules, TheRowsOfTheLanguagesAndTheBudgetOfACue) {
  struct Case {
    const char* tag;
    int lineChars;
    double cps;
  };
  for (const Case& c : std::vector<Case>{{"ja-JP", 13, 4}, {"ko", 16, 12}, {"zh-TW", 16, 9}, {"", 42, 17},
                                         {"und", 42, 17}, {"fr-CA", 42, 17}}) {
    SCOPED_TRACE(c.tag);
    const SubRules r = rulesFor(c.tag);
    EXPECT_EQ(r.lineChars, c.lineChars);
    EXPECT_EQ(r.lines, 2);
    EXPECT_EQ(r.cps, c.cps);
    // These are exact comparisons of doubles, so the rules must hold the quotients themselves: a
    // rounded 0.833 for 5/6 or 0.083 for 1/12 would fail.
    EXPECT_EQ(r.minDur, 5.0 / 6.0);
    EXPECT_EQ(r.maxDur, 7.0);
    EXPECT_EQ(r.gap, 1.0 / 12.0);
    EXPECT_EQ(r.linger, 0.3);
  }
  const SubRules r = rulesFor("en");
  // The budget is seconds times 17, cut down to a whole number and held between 1 and two full
  // lines. 2.04 s gives 34.68, so 34; 0.03 s gives 0.51, raised to 1; 60 s gives 1020, lowered to
  // 84. Negative and NaN durations must also end at 1, so that a cue has room for something.
  EXPECT_EQ(r.maxChars(), 84);
  EXPECT_EQ(r.cueBudget(2.04), 34);
  EXPECT_EQ(r.cueBudget(0.03), 1);
  EXPECT_EQ(r.cueBudget(60), 84);
  EXPECT_EQ(r.cueBudget(-3), 1);
  EXPECT_EQ(r.cueBudget(std::nan("")), 1);
}

TEST(SpeechText, LengthsJoinsAndMarks) {
  // Speaker dashes and the line break don't count: "Yes." is 4 and "No!" is 3. The length is in
  // code points, so "café" is 4 although it takes 5 bytes in UTF-8.
  EXPECT_EQ(textLen("- Yes.\n- No!"), 7);
  EXPECT_EQ(textLen("  café \n"), 4);
  EXPECT_EQ(textLen("-x"), 2) << "a dash without its space is text";
  // Spacing comes from the words themselves. The first word loses its leading space, a no-break
  // space followed by a space becomes one space, and a word without a leading space joins
  // directly, as Japanese needs.
  EXPECT_EQ(joinWords(std::vector<Word>{sttWord(0, 1, " Hello"), sttWord(1, 2, "\u00a0 world"), sttWord(2, 3, "日本")}),
            "Hello world日本");

  struct Mark {
    const char* text;
    bool sentence, clause;
  };
  // One closing quote or bracket after the mark is looked through, as in what?" and (aside;), but
  // two brackets hide it. A full stop inside a word, as in a.b, ends nothing.
  for (const Mark& m : std::vector<Mark>{{" done.", true, false}, {" what?\"", true, false}, {" non !»", true, false},
                                         {"終わり。", true, false}, {" so…", true, false}, {" well,", false, true},
                                         {" (aside;)", false, true}, {"そして、", false, true}, {" word", false, false},
                                         {" a.b", false, false}, {" end.))", false, false}}) {
    SCOPED_TRACE(m.text);
    EXPECT_EQ(sentenceEnd(m.text), m.sentence);
    EXPECT_EQ(clauseEnd(m.text), m.clause);
  }
}

TEST(SpeechText, WordsKeepTheirShortKeys) {
  Word w = sttWord(1.5, 2, " hi", 302);
  w.p = 0.9;
  base::Json j = w;
  // The whole string is compared, so the order of the keys counts too, and a false segment mark
  // must not be written.
  EXPECT_EQ(j.dump(), R"({"s":1.5,"e":2.0,"t":" hi","p":0.9,"sp":302})");
  w.speaker = 0;
  w.segEnd = true;
  j = w;
  EXPECT_FALSE(j.contains("sp"));
  EXPECT_EQ(j["seg"], true);
  // Reading back must restore the values that were left out: the missing speaker key has to come
  // back as 0 for the words to be equal.
  EXPECT_EQ(j.get<Word>(), w);
}

TEST(SpeechCues, PausesShotChangesAndSpeakersClose) {
  const SubRules r = rulesFor("en");
  struct Case {
    const char* name;
    std::vector<Word> words;
    std::vector<double> shots;
    size_t cues;
  };
  // A pause of 0.2 s closes a cue when a shot change lies inside it, here 0.6 between 0.5 and 0.7;
  // a pause of 0.1 s doesn't, even with one inside. The blank word carries speaker 2 between two
  // words of speaker 1, so counting it would bring in a false change of speaker. After a sentence
  // end 0.3 s is enough to close, 0.1 s with so little text is not.
  const std::vector<Case> cases = {
      {"1.2 s apart", {sttWord(0, 0.5, " one"), sttWord(1.7, 2, " two")}, {}, 2},
      {"0.2 s apart", {sttWord(0, 0.5, " one"), sttWord(0.7, 1, " two")}, {}, 1},
      {"0.2 s apart across a shot change", {sttWord(0, 0.5, " one"), sttWord(0.7, 1, " two")}, {0.6}, 2},
      {"0.1 s apart across a shot change", {sttWord(0, 0.5, " one"), sttWord(0.6, 1, " two")}, {0.55}, 1},
      {"a blank word is not there",
       {sttWord(0, 0.5, " one", 1), sttWord(0.6, 0.7, "  ", 2), sttWord(0.8, 1, " two", 1)}, {}, 1},
      {"a sentence end with a pause of 0.3 s", {sttWord(0, 0.5, " Yes."), sttWord(0.8, 1, " Then")}, {}, 2},
      {"a sentence end with a short pause and little text", {sttWord(0, 0.5, " Yes."), sttWord(0.6, 1, " Then")}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(speechCues(c.words, c.shots, r).size(), c.cues);
  }
  EXPECT_TRUE(speechCues({}, {}, r).empty());
}

TEST(SpeechCues, TwentySecondsWithoutPunctuationAreCutAtTheLimits) {
  // The text limit bites before the time limit here. The first 23 words make 81 code points in 5.8
  // s and the next would make 85; passing 7 s would take 28 words.
  const SubRules r = rulesFor("en");
  // A word every 0.25 s without pauses: " wN" is 3 or 4 code points.
  const std::vector<Word> words = wordRun(80, 0.25);
  const auto cues = speechCues(words, {}, r);
  ASSERT_GT(cues.size(), 1u);
  // Index in words of the current cue's first word. It works as an index because cues hold the
  // words in order with none missing, which the last check confirms.
  size_t seen = 0;
  for (const auto& c : cues) {
    EXPECT_LE(base::runeCount(joinWords(c.words)), 84u);
    EXPECT_LE(c.words.back().end - c.words.front().start, 7.0 + 1e-9);
    // No clause inside, so each group is cut whole just before the word that would pass a limit.
    if (seen + c.words.size() < words.size()) {
      std::vector<Word> more = c.words;
      more.push_back(words[seen + c.words.size()]);
      // Adding the following word must break a limit, which shows that the cue was filled as far
      // as possible. The last cue has no following word and is left out of this check.
      EXPECT_TRUE(base::runeCount(joinWords(more)) > 84 || more.back().end - more.front().start > 7.0);
    }
    seen += c.words.size();
  }
  EXPECT_EQ(seen, words.size());
}

TEST(SpeechCues, ALongGroupSplitsAfterTheClauseNearestItsMiddle) {
  const SubRules r = rulesFor("en");
  // Ten-code-point words 0.1 s apart: the ninth would pass 84; clauses end after words 1 and 4.
  std::vector<Word> words;
  // Both spellings are ten code points with their space, so the comma changes where a split may
  // fall but not the lengths. Eight words join to 79 code points, nine to 89.
  for (int i = 0; i < 9; ++i) words.push_back(sttWord(i * 0.4, i * 0.4 + 0.3, " abcdefgh" + std::string(i == 1 || i == 4 ? "," : "i")));
  const auto cues = speechCues(words, {}, r);
  ASSERT_GE(cues.size(), 2u);
  // Of the eight words that fit, the comma after word 4 leaves 49 code points before it and the
  // one after word 1 only 19. The middle is near 40, so the split falls after word 4, which gives
  // five words counted from 0.
  EXPECT_EQ(cues[0].words.size(), 5u) << cues[0].text;
  EXPECT_EQ(cueTexts(cues)[0], "abcdefghi abcdefgh, abcdefghi abcdefghi abcdefgh,");
}

TEST(SpeechCues, TwoQuickSpeakersMakeOneDialogueCueUnlessTheShotChanges) {
  const SubRules r = rulesFor("en");
  // The speakers change with a pause of 0.4 s. On its own a change of speaker closes the cue, and
  // the two short cues are then merged, each line with its dash.
  const std::vector<Word> pair = {sttWord(10, 10.3, " Yes?", 1), sttWord(10.7, 11, " No.", 2)};
  auto cues = speechCues(pair, {}, r);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].text, "- Yes?\n- No.");
  EXPECT_EQ(cues[0].start, 10);
  // Only a lower bound, because the timing may hold the cue on screen after its last word.
  EXPECT_GE(cues[0].end, 11);
  // The shot change at 10.5 lies in the pause between 10.3 and 10.7, which is enough to keep the
  // two lines in separate cues.
  EXPECT_EQ(speechCues(pair, {10.5}, r).size(), 2u);
  // A third quick line stays apart: a merged cue is never merged again.
  cues = speechCues({sttWord(10, 10.3, " Yes?", 1), sttWord(10.7, 11, " No.", 2), sttWord(11.2, 11.4, " Why?", 1)}, {}, r);
  EXPECT_EQ(cueTexts(cues), (std::vector<std::string>{"- Yes?\n- No.", "Why?"}));
}

TEST(TimeCues, AShortWordStaysUpToBeReadButNeverRunsIntoTheNext) {
  const SubRules r = rulesFor("en");
  struct Case {
    const char* name;
    double next;  // the next cue's first word
    double end;
  };
  // Four code points need about 0.24 s to read, so with the next cue far off the minimum of 5/6 s
  // decides. A next word at 0.7 pulls the end back to one gap before it, about 0.617. With one at
  // 0.25 that would be about 0.167, before the word itself ends at 0.2, and the end is 0.3
  // instead.
  for (const Case& c : std::vector<Case>{{"next far", 2, 5.0 / 6.0},
                                         {"next soon", 0.7, 0.7 - 1.0 / 12.0},
                                         {"next at once", 0.25, 0.3}}) {
    SCOPED_TRACE(c.name);
    std::vector<SpeechCue> cues(2);
    // The cues are built by hand as the grouping would leave them, with words and text filled in;
    // start and end are what timeCues computes.
    cues[0].words = {sttWord(0, 0.2, " abc")};
    cues[0].text = "abc.";
    cues[1].words = {sttWord(c.next, c.next + 0.2, " def")};
    cues[1].text = "def";
    timeCues(cues, {}, r);
    EXPECT_DOUBLE_EQ(cues[0].start, 0);
    EXPECT_NEAR(cues[0].end, c.end, 1e-9);
  }
}

TEST(TimeCues, CuesMoveToShotChangesNearby) {
  const SubRules r = rulesFor("en");
  std::vector<SpeechCue> cues(1);
  cues[0].words = {sttWord(5, 6, " something said here")};
  cues[0].text = "something said here";
  // A shot change 0.3 s before the first word: the cue starts on it; one 0.2 s after the
  // cue's end: it ends Gap before it.
  timeCues(cues, {4.7, 6.5}, r);
  // The word ends at 6 and the linger of 0.3 s gives 6.3. The shot change at 6.5 then draws the
  // end later, to about 6.417.
  EXPECT_DOUBLE_EQ(cues[0].start, 4.7);
  EXPECT_NEAR(cues[0].end, 6.5 - r.gap, 1e-9);
  // A shot change 0.5 s before the word is too early to start on.
  timeCues(cues, {4.5}, r);
  // The second call works from the words again: the start of 4.7 set by the first call must not
  // remain.
  EXPECT_DOUBLE_EQ(cues[0].start, 5);
}

TEST(BreakLines, LinesKeptBrokenOrJoined) {
  const SubRules en = rulesFor("en");
  const std::string sixty = "This sentence runs on for a while, and then it goes on again";
  ASSERT_EQ(base::runeCount(sixty), 60u);
  struct Case {
    const char* name;
    std::string text;
    SubRules rules;
    std::string want;
  };
  // The sentence of 60 breaks into 34 and 25 code points, both within 42. The same sentence stays
  // whole in a dialogue, though too long, because its line break separates two speakers. Line
  // breaks that aren't dialogue are undone when the text isn't exactly two lines or has a blank
  // one. Japanese lines hold 13, so a text of 20 must break, and no space is lost there.
  const std::vector<Case> cases = {
      {"short", "  Fine.  ", en, "Fine."},
      {"a comma near the middle", sixty, en, "This sentence runs on for a while,\nand then it goes on again"},
      {"a long dialogue line kept", "- " + sixty + "\n- No.", en, "- " + sixty + "\n- No."},
      {"three lines joined", "one\ntwo\nthree", en, "one two three"},
      {"a blank line between", "Top line\n\nbottom line", en, "Top line bottom line"},
      {"japanese after the mark", "あいうえおかきくけ、こさしすせそたちつて", rulesFor("ja"),
       "あいうえおかきくけ、\nこさしすせそたちつて"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(breakLines(c.text, c.rules), c.want);
  }
  // Without punctuation a Japanese text of 20 code points is broken in the middle.
  EXPECT_EQ(breakLines("あいうえおかきくけこさしすせそたちつてと", rulesFor("ja")), "あいうえおかきくけこ\nさしすせそたちつてと");
  // Never more than two lines, even when no break avoids a long one.
  const std::string unbroken(120, 'x');
  // The break falls at the only space and the word of 120 isn't cut: two lines at most matters
  // more than the line width.
  EXPECT_EQ(breakLines(unbroken + " y", en), unbroken + "\ny");
}

TEST(Plain, HesitationsOfFrenchAndEnglishGo) {
  const SubRules r = rulesFor("en");
  struct Case {
    const char* tag;
    const char* text;
    const char* want;
  };
  // A hesitation goes with the punctuation attached to it, and the first letter left becomes a
  // capital, accented ones too. The words depend on the language, so "um" stays in German. Only
  // whole words match, which keeps "umbrella".
  for (const Case& c : std::vector<Case>{{"en", "um, um, I think", "I think"},
                                         {"en-GB", "so uhh mm well", "So well"},
                                         {"fr-CA", "euh… bon", "Bon"},
                                         {"fr", "euh heu hum bah oui", "Oui"},
                                         {"de", "ähm, um, ja", "Ähm, um, ja"},
                                         {"en", "umbrella", "Umbrella"},
                                         {"en", "", ""}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain(c.text, c.tag, r), c.want);
  }
}

TEST(DropHallucinations, CreditLinesGoAndLongRepeatsAreKeptTwice) {
  auto sentence = [](std::string text, double at) {
    std::vector<Word> out;
    for (const std::string& t : base::fields(text)) out.push_back(sttWord(at, at + 0.2, " " + t)), at += 0.3;
    return out;
  };
  auto build = [&](const std::vector<std::string>& segments) {
    std::vector<Word> all;
    double at = 0;
    for (const auto& s : segments) {
      auto w = sentence(s, at);
      at += 10;
      all.insert(all.end(), w.begin(), w.end());
    }
    return all;
  };
  auto kept = [](const std::vector<Word>& words) {
    std::vector<std::string> out;
    std::vector<Word> seg;
    for (const Word& w : words) {
      seg.push_back(w);
      // Groups the words that survived back into sentences. Words after the last sentence mark
      // would not be returned, so each segment given to build ends with one.
      if (sentenceEnd(w.text)) out.push_back(joinWords(seg)), seg.clear();
    }
    return out;
  };
  const std::string longer = "We have to go now.";
  // Credit phrases match whatever their case, and also inside a longer segment. The long sentence
  // comes four times with a dropped credit in the middle; the credit doesn't restart the count, so
  // two remain. "Go on." is short enough to be real speech and stays all four times.
  const std::vector<std::string> got =
      kept(dropHallucinations(build({"Hello there.", "THANKS FOR WATCHING!", "He said: subtitles by anyone.", longer,
                                     longer, "Thanks for watching.", longer, longer, "Go on.", "Go on.", "Go on.",
                                     "Go on.", "untertitel im auftrag des ZDF.", "字幕由某人提供。"})));
  EXPECT_EQ(got, (std::vector<std::string>{"Hello there.", longer, longer, "Go on.", "Go on.", "Go on.", "Go on."}));
  // A segment ends at the recogniser's own mark too.
  std::vector<Word> marked = {sttWord(0, 1, " Subscribe"), sttWord(1, 2, " to"), sttWord(2, 3, " us"), sttWord(3, 4, " Fine")};
  // No word here ends a sentence, so without this mark the four words would form one segment and
  // "Fine" could not be judged apart from the credit.
  marked[2].segEnd = true;
  EXPECT_EQ(joinWords(dropHallucinations(marked)), "Fine");
}

TEST(SpeechCues, PropertiesHoldOverTwoSpeakersWithPausesAndShotChanges) {
  const SubRules r = rulesFor("en");
  std::vector<Word> words;
  std::vector<double> shots;
  double t = 0;
  // Word lengths, pauses, speakers and shot changes repeat with different periods, so they meet in
  // many combinations, yet each run gives the same words and a failure can be repeated.
  for (int i = 0; i < 3000; ++i) {
    const double len = 0.15 + (i % 7) * 0.05;
    Word w = sttWord(t, t + len, std::string(i % 11 == 10 ? " end." : i % 5 == 4 ? " and," : " word") + std::to_string(i % 13),
                  (i / 9) % 2 + 1);
    words.push_back(w);
    t += len + (i % 17 == 0 ? 1.1 : i % 6 == 0 ? 0.35 : 0.05);
    // The time has already moved past the pause, so the shot change lies 0.02 s before the next
    // word and inside even the shortest pause of 0.05 s.
    if (i % 23 == 0) shots.push_back(t - 0.02);
  }
  const auto cues = speechCues(words, shots, r);
  ASSERT_FALSE(cues.empty());
  size_t n = 0;
  for (size_t i = 0; i < cues.size(); ++i) {
    const SpeechCue& c = cues[i];
    n += c.words.size();
    // The floor is 0.3 s and not the minimum of 5/6 s, because a close next cue may shorten this
    // one.
    EXPECT_GE(c.end - c.start, 0.3 - 1e-9);
    EXPECT_LE(c.end - c.start, r.maxDur + 1e-9);
    const std::string laid = breakLines(c.text, r);
    EXPECT_LE(base::split(laid, "\n").size(), 2u);
    if (i > 0) {
      // Cues may touch: the usual gap of 1/12 s is not promised when words follow closely.
      EXPECT_LE(cues[i - 1].end, c.start + 1e-9) << "cue " << i;
    }
  }
  // Merging and splitting must neither lose a word nor put it in two cues.
  EXPECT_EQ(n, words.size());
}

}  // namespace
}  // namespace brindel::norm
