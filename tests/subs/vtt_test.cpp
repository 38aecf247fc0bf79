/*
 * Pins the subtitle functions to exact strings, mostly through tables whose rows name the case
 * they prove. Time reading and writing come first, then splitting WebVTT into head blocks and
 * cues, then cleaning text so that it fits in one cue, and last the shifting of whole WebVTT and
 * ASS files. The shift tests compare complete outputs, so blank lines, line ends and cue settings
 * are part of what is promised.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subs/vtt.h"

using namespace brindel::subs;

TEST(VTTTimes, ReadAndWrite) {
  struct Read {
    const char* text;
    double want;
  };
  // The time is searched for within the text, and 0 is the answer when none is found, so a failed
  // read looks the same as a real zero. A fourth digit of milliseconds is ignored: 34.5678 reads
  // as 34.567.
  for (const Read& r : std::vector<Read>{
           {"01:02:03.004", 3723.004},
           {"02:03.004", 123.004},
           {"00:01.5", 0},                       // one digit of milliseconds
           {"  00:00:05.250 align:start", 5.25},  // found inside other text
           {"100:00:00.000", 360000},
           {"123:45.678", 23 * 60 + 45.678},      // hours need a colon and two more fields
           {"x12:34.5678", 12 * 60 + 34.567},
           {"", 0},
       })
    EXPECT_DOUBLE_EQ(parseVTT(r.text), r.want) << r.text;

  struct Write {
    double t;
    const char* vtt;
    const char* ass;
  };
  // Rounding must come before the split into fields: 59.9996 s is 59999.6 ms, which rounds to
  // 60000 and carries into the minutes instead of printing 60.000 seconds. ASS keeps hundredths,
  // so the 4 ms of 3723.004 vanish there. Hours grow past two digits when needed.
  for (const Write& w : std::vector<Write>{
           {0, "00:00:00.000", "0:00:00.00"},
           {3723.004, "01:02:03.004", "1:02:03.00"},
           {0.0005, "00:00:00.001", "0:00:00.00"},  // halves away from zero
           {0.005, "00:00:00.005", "0:00:00.01"},
           {59.9996, "00:01:00.000", "0:01:00.00"},
           {360000, "100:00:00.000", "100:00:00.00"},
       }) {
    EXPECT_EQ(fmtVTT(w.t), w.vtt) << w.t;
    EXPECT_EQ(fmtASS(w.t), w.ass) << w.t;
  }
  EXPECT_DOUBLE_EQ(parseASS("1:02:03.45"), 3723.45);
  EXPECT_EQ(timing(3723.004, 3725.5), "01:02:03.004 --> 01:02:05.500");
}

TEST(VTTParse, BlocksHeadAndCues) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> head;
    std::vector<Cue> cues;
    std::string written;
  };
  // A block is a cue when its arrow stands in the first or second line, the first then being the
  // id. Other blocks join the head until a cue has been seen and are dropped afterwards, as the
  // STYLE block shows. In writing, each block ends with a newline and an empty line separates
  // neighbours, so the head {"WEBVTT", ""} becomes "WEBVTT\n", "\n" and "\n".
  const std::vector<Case> cases = {
      {"empty", "", {"WEBVTT", ""}, {}, "WEBVTT\n\n\n"},
      {"starts with a cue", "00:00:01.000 --> 00:00:02.000\nHi", {"WEBVTT"},
       {{"", "00:00:01.000 --> 00:00:02.000", "Hi"}}, "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHi\n"},
      {"titled head", "WEBVTT - Some title\n\n1\n00:00:01.000 --> 00:00:02.000 align:start\nHello",
       {"WEBVTT - Some title"}, {{"1", "00:00:01.000 --> 00:00:02.000 align:start", "Hello"}},
       "WEBVTT - Some title\n\n1\n00:00:01.000 --> 00:00:02.000 align:start\nHello\n"},
      {"bom, crlf, blank lines of spaces, trailing spaces kept",
       "\xEF\xBB\xBFWEBVTT\r\n\r\n00:01.000 --> 00:02.000  \r\nA\r\nB\r\n \t \r\n\r\n\r\n00:03.000 --> 00:04.000\r\n",
       {"WEBVTT"}, {{"", "00:01.000 --> 00:02.000  ", "A\nB"}, {"", "00:03.000 --> 00:04.000", ""}},
       "WEBVTT\n\n00:01.000 --> 00:02.000  \nA\nB\n\n00:03.000 --> 00:04.000\n"},
      {"third-line arrow: head before the first cue, dropped after it",
       "WEBVTT\n\nNOTE\nthis\n00:00:09.000 --> x\n\n00:01.000 --> 00:02.000\nA\n\nSTYLE\n::cue {}\n\na\nb\n00:05.000 --> 00:06.000",
       {"WEBVTT", "NOTE\nthis\n00:00:09.000 --> x"}, {{"", "00:01.000 --> 00:02.000", "A"}},
       "WEBVTT\n\nNOTE\nthis\n00:00:09.000 --> x\n\n00:01.000 --> 00:02.000\nA\n"},
      {"head not beginning with WEBVTT", "Kind: captions\n\n00:01.000 --> 00:02.000\nA", {"WEBVTT", "Kind: captions"},
       {{"", "00:01.000 --> 00:02.000", "A"}}, "WEBVTT\n\nKind: captions\n\n00:01.000 --> 00:02.000\nA\n"},
  };
  for (const Case& c : cases) {
    VTT v = parseVTTText(c.text);
    EXPECT_EQ(v.head, c.head) << c.name;
    EXPECT_EQ(v.cues, c.cues) << c.name;
    // The written form is normalised: the byte order mark and CRLF are gone, a missing WEBVTT is
    // added and runs of blank lines shrink to one.
    EXPECT_EQ(v.string(), c.written) << c.name;
    // Writing is a fixed point of reading once there is a cue.
    if (!c.cues.empty()) { EXPECT_EQ(parseVTTText(v.string()).string(), v.string()) << c.name; }
  }
  // times() has to stop at the settings after the end time; without an arrow the end is 0.
  Cue c{"1", "00:00:01.000 --> 00:00:02.000 align:start", "Hello"};
  EXPECT_EQ(c.times(), std::make_pair(1.0, 2.0));
  EXPECT_EQ((Cue{"", "00:00:07.000", ""}.times()), std::make_pair(7.0, 0.0));
}

TEST(VTTCueText, NoBlankLineAndNoArrow) {
  // Each line is trimmed and empty ones vanish, whether they ended in CRLF, CR or LF. The arrow
  // becomes a single character because a literal one could make the line read as a cue's timing.
  EXPECT_EQ(cueText("a -->b\r\n\r\n  c  \r\n"), "a \u2192b\nc");
  EXPECT_EQ(cueText("x\ry\n\n\n-->"), "x\ny\n\u2192");
  EXPECT_EQ(cueText(" \n\t"), "");
  // Whatever the text, it stays one cue's payload.
  std::string t = "A\n\n00:01.000 --> 00:02.000\nB";
  // Uncleaned, the blank line in t would close the first cue and the line with the arrow would
  // open a second.
  VTT v = parseVTTText("WEBVTT\n\n00:00.000 --> 00:09.000\n" + cueText(t));
  ASSERT_EQ(v.cues.size(), 1u);
  EXPECT_EQ(v.cues[0].text, "A\n00:01.000 \u2192 00:02.000\nB");
}

TEST(VTTShift, Table) {
  const std::string file =
      "WEBVTT\n\n"
      "a\n00:00:01.000 --> 00:00:01.500\ngone\ntoo\n\n"
      "b\n00:00:01.000 --> 00:00:03.000 line:10% align:start\nkept\n\n"
      "00:01:00.000 --> 00:01:02.250\nlast";
  struct Case {
    const char* name;
    std::string text;
    double offset;
    std::string want;
  };
  // A cue is removed when its shifted end is 0 or less, and a start below 0 is raised to 0. At -2
  // s cue a ends at -0.5 and goes, while b runs from -1 to 1 and becomes 0 to 1. The removal stops
  // before the blank line, which is why two of them now precede b. An offset of 0.0004 s rounds to
  // 0 ms and returns the input byte for byte, CRLF included.
  const std::vector<Case> cases = {
      {"below half a millisecond: untouched", file + "\r\n", 0.0004, file + "\r\n"},
      {"earlier by 2 s: a cue goes with its id and text, blank line stays", file, -2,
       "WEBVTT\n\n\nb\n00:00:00.000 --> 00:00:01.000 line:10% align:start\nkept\n\n"
       "00:00:58.000 --> 00:01:00.250\nlast"},
      {"later", "1\n00:00:01.000 --> 00:00:02.000\nx", 3600.5, "1\n01:00:01.500 --> 01:00:02.500\nx"},
      {"ending exactly at 0 is removed", "00:00:01.000 --> 00:00:02.000\nx\n\ny", -2, "\ny"},
      {"minutes-only times are rewritten in full", "00:01.000 --> 00:04.000", -0.5,
       "00:00:00.500 --> 00:00:03.500"},
      {"line after a removed cue without blank line is dropped", "00:00:01.000 --> 00:00:02.000\nx\ny", -5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shiftVTT(c.text, c.offset), c.want) << c.name;
}

TEST(ASSShift, Table) {
  const std::string head =
      "[Script Info]\nTitle: x\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
      "Effect, Text\n";
  struct Case {
    const char* name;
    std::string text;
    double offset;
    std::string want;
  };
  // The same rules hold in hundredths of a second: 0.004 s is 0.4 of one and changes nothing. Both
  // Dialogue and Comment lines are shifted, but only if their times have exactly two decimals;
  // other lines pass through as they are. Just the start and end fields change, so a time inside
  // the spoken text survives.
  const std::vector<Case> cases = {
      {"earlier by 2 s", "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,Hello", -2,
       "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,Hello"},
      {"below half a centisecond: untouched", "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,Hello", 0.004,
       "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,Hello"},
      {"an event ending at 0 or before goes; others and the head stay",
       head + "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,gone\nComment:Marked=0,0:00:04.10,0:00:05.00,D,,x\n",
       -2, head + "Comment:Marked=0,0:00:02.10,0:00:03.00,D,,x\n"},
      {"events written otherwise stay", "Dialogue: 0,0:00:01.0,0:00:02.00,D\nDialogue: 0,0:00:01.000,0:00:02.00,D", -5,
       "Dialogue: 0,0:00:01.0,0:00:02.00,D\nDialogue: 0,0:00:01.000,0:00:02.00,D"},
      {"long hours, text with commas and times kept", "Dialogue: 1,12:00:00.00,12:00:01.50,D,,0,0,0,,a, 0:00:01.00, b\r",
       1.25, "Dialogue: 1,12:00:01.25,12:00:02.75,D,,0,0,0,,a, 0:00:01.00, b\r"},
  };
  for (const Case& c : cases) EXPECT_EQ(shiftASS(c.text, c.offset), c.want) << c.name;
}
