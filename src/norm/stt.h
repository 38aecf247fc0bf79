// The subtitle craft of transcribed speech: the timed words a speech model heard made into
// cues a viewer can read. The reading rules of a language, the grouping of words into cues at
// pauses, shot changes, speaker changes and sentence ends, two quick lines of two speakers
// merged into one dialogue cue, the timing of cues against reading speed and shot changes,
// the laying out of a cue's text in at most two lines, the plain text of a cue that no
// language model rewrites, and the removal of invented credit lines and repeated sentences.
//
// Lengths of text count Unicode code points; white space is Unicode white space. Shot
// changes are an ascending list of times in seconds (empty: none known).
//
// Threads: pure functions of their arguments; the patterns are compiled once and read-only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace brindel::norm {

// The reading rules of one language.
struct SubRules {
  int lineChars = 42;                  // code points a line may hold
  int lines = 2;                       // lines a cue may hold
  double cps = 17.0;                   // reading speed in code points per second
  double minDur = 5.0 / 6.0;           // shortest time a cue stays up
  double maxDur = 7.0;                 // longest time a cue stays up
  double gap = 1.0 / 12.0;             // least time between cues, and before a shot change
  double linger = 0.3;                 // time a cue stays up after its last word

  // lineChars × lines.
  int maxChars() const;
  // What a cue shown that long can hold: min(seconds × cps truncated, maxChars), at least 1.
  int cueBudget(double seconds) const;
};

// The rules of a language tag's base: "ja", "ko" and "zh" have their own; every other base,
// the empty tag and "und" the common ones.
SubRules rulesFor(std::string_view tag);

// One word heard. JSON "s", "e", "t", "p", "seg" (left out when false), "sp" (left out when 0).
struct Word {
  double start = 0;
  double end = 0;
  std::string text;  // with its leading space in languages written with spaces
  double p = 0;      // the recogniser's confidence, kept
  bool segEnd = false;
  int64_t speaker = 0;  // 0: none named
  bool operator==(const Word&) const = default;
};
void to_json(base::Json& j, const Word& w);
void from_json(const base::Json& j, Word& w);

// A cue being made: its words in order and its text (lines joined by "\n").
struct SpeechCue {
  double start = 0;
  double end = 0;
  std::vector<Word> words;
  std::string text;
};

// Whether a text ends a sentence ("[.?!…。？！]") or a clause ("[,;:、，；：]"), each optionally
// followed by one closing mark (", », ” or a closing parenthesis).
bool sentenceEnd(std::string_view text);
bool clauseEnd(std::string_view text);
// Whether a text holds a credit line a recogniser invents over silence or music ("thanks for
// watching", "subtitles by" …), in any letter case.
bool hallucination(std::string_view text);

// What a reader reads of a cue's text: the code points of its lines, each trimmed and
// without a leading dialogue dash ("- ").
int textLen(std::string_view text);
// The words' texts one after the other, white space runs made one space, the ends trimmed.
std::string joinWords(std::span<const Word> words);
// Whether a shot change t has a − 0.1 ≤ t ≤ b + 0.1.
bool cutBetween(const std::vector<double>& shots, double a, double b);

// The cues of the words: grouped at pauses, shot changes, speaker changes and sentence ends,
// never beyond maxChars or maxDur (split there, after a clause near the middle when one
// qualifies), quick exchanges merged, then timed. Words of blank text are passed over.
std::vector<SpeechCue> speechCues(const std::vector<Word>& words, const std::vector<double>& shots,
                                  const SubRules& rules);
// Each cue merged with the next into one dialogue cue ("- a\n- b") when two speakers speak
// them quickly, each fits one line with its dash, and no shot change lies between them.
std::vector<SpeechCue> exchanges(std::vector<SpeechCue> cues, const std::vector<double>& shots,
                                 const SubRules& rules);
// Sets start and end of every cue in place: from its words, long enough to be read, never
// into the next cue's first word nor beyond maxDur (but for a floor of 0.3 s), snapped to
// shot changes nearby.
void timeCues(std::vector<SpeechCue>& cues, const std::vector<double>& shots, const SubRules& rules);

// The text laid out in lines: kept when it already fits (a dialogue cue keeps its dash lines
// whatever their length), else one line, else broken in two where it costs least. Never more
// than two lines, never a blank line.
std::string breakLines(std::string_view text, const SubRules& rules);
// The cue text made presentable without a language model: the hesitations of French and
// English removed, white space tidied, the first code point upper-cased, lines broken.
std::string plain(std::string_view text, std::string_view tag, const SubRules& rules);
// The words without segments (cut at a segment's end or a sentence's end) that read as an
// invented credit line, nor repeats of one long sentence beyond the first repeat in a row.
std::vector<Word> dropHallucinations(const std::vector<Word>& words);

}  // namespace brindel::norm
