/*
 * Groups recognised words into subtitle cues, times them and lays out their text. speechCues runs
 * groupWords, then exchanges, then timeCues; that order matters, since timing reads the final text
 * of each cue and the words of its neighbour. dropHallucinations filters a word list, and plain,
 * with breakLines, cleans and breaks a text; speechCues calls none of these, so they are separate
 * steps for the caller. Words carry their own white space, lengths count code points, and the shot
 * changes must be in rising order because firstFrom searches by halving.
 */
#include "norm/stt.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <re2/re2.h>

#include "base/jsonfields.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/unicode.h"
#include "lang/lang.h"

namespace brindel::norm {

namespace {

// ---- Patterns ------------------------------------------------------------------------------

// A sentence's or a clause's last mark may be followed by one closing mark: ", », ” or ")".
const RE2& sentenceEndPattern() {
  // The pattern is anchored at the very end of the text, so callers trim first: "Yes. " with its
  // space would not match.
  static const std::unique_ptr<RE2> re = base::mustCompile(R"([.?!…。？！]["»”)]?$)");
  return *re;
}

const RE2& clauseEndPattern() {
  static const std::unique_ptr<RE2> re = base::mustCompile(R"([,;:、，；：]["»”)]?$)");
  return *re;
}

// The hesitations of a base language; none for languages without a list.
const RE2* fillerWords(std::string_view base) {
  static const std::unique_ptr<RE2> fr = base::mustCompile(R"((?i)(^|\s)(euh+|heu+|hum+|hmm+|bah)[,.…]?(\s|$))");
  static const std::unique_ptr<RE2> en = base::mustCompile(R"((?i)(^|\s)(uh+|um+|erm+|hmm+|mm+)[,.…]?(\s|$))");
  if (base == "fr") return fr.get();
  if (base == "en") return en.get();
  return nullptr;
}

// Credit lines that recognisers write over silence and music, learnt from subtitled videos;
// the first is the domain of the volunteer community whose German credit line is also here.
const RE2& hallucinations() {
  static const std::unique_ptr<RE2> re = base::mustCompile(
      "(?i)(amara\\.org|sous-titrage|sous-titres réalisés|merci d'avoir regardé|thanks? for watching|subtitles by|"
      "transcription by|abonnez-vous|subscribe to|untertitel (im auftrag|der amara)|字幕(由|提供|制作|製作)|"
      "ご視聴ありがとう)");
  return *re;
}

bool matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// ---- Code points ---------------------------------------------------------------------------

std::u32string runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(base::decodeRune(s, i));
  return out;
}

std::string utf8(std::u32string_view r) {
  std::string out;
  out.reserve(r.size());
  for (char32_t c : r) base::appendRune(out, c);
  return out;
}

// "été" counts 3, though it takes 5 bytes.
int cp(std::string_view s) { return static_cast<int>(base::runeCount(s)); }

// Every run of white space made one space, the ends trimmed.
std::string oneSpaced(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A space is held back until another character follows, and dropped while out is empty; that
  // trims both ends.
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t r = base::decodeRune(s, i);
    if (base::isSpaceRune(r)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out.append(s.substr(at, i - at));
  }
  return out;
}

// ---- Searches among shot changes -----------------------------------------------------------

// The first shot change at or after t; none: infinity.
double firstFrom(const std::vector<double>& shots, double t) {
  auto it = std::lower_bound(shots.begin(), shots.end(), t);
  return it == shots.end() ? std::numeric_limits<double>::infinity() : *it;
}

// ---- Grouping ------------------------------------------------------------------------------

SpeechCue cueOf(std::vector<Word> words) {
  // The list must not be empty, as front and back are read; the text is joined before the words
  // are moved away.
  SpeechCue c;
  c.text = joinWords(words);
  c.start = words.front().start;
  c.end = words.back().end;
  c.words = std::move(words);
  return c;
}

// The code points of joinWords over a growing list of words, kept word by word: white space
// at the seam of two words (the first's end or the second's start) becomes one space.
struct JoinedLength {
  int len = 0;
  bool trailing = false;  // the last word's text ends in white space

  // The length once w is added.
  int with(const Word& w) const {
    // "Hello" and then " world" give 5 + 5 + 1 = 11. Blank text adds nothing, and the first word's
    // leading space is not counted.
    const int own = cp(oneSpaced(w.text));
    if (own == 0) return len;
    if (len == 0) return own;
    size_t i = 0;
    const bool leading = !w.text.empty() && base::isSpaceRune(base::decodeRune(w.text, i));
    return len + own + (trailing || leading ? 1 : 0);
  }
  void add(const Word& w) {
    const int n = with(w);
    if (n == len) return;  // blank text: the seam stays as it was
    len = n;
    const std::u32string r = runes(w.text);
    trailing = !r.empty() && base::isSpaceRune(r.back());
  }
  static JoinedLength of(std::span<const Word> words) {
    JoinedLength j;
    for (const Word& w : words) j.add(w);
    return j;
  }
};

// Whether the group closes as a cue before w, by the rules in their order.
bool closesBefore(const std::vector<Word>& group, int len, const Word& w, const std::vector<double>& shots,
                  const SubRules& rules) {
  // The group must not be empty. A pause of 1 s closes it, as does a change of speaker without any
  // pause; a shorter pause needs a shot change, the end of a sentence or segment, or enough text.
  // With 16 characters a line, a sentence closes without a pause from 8 characters, and a pause of
  // 0.5 s closes from 10.
  const Word& last = group.back();
  const double gap = w.start - last.end;
  if (gap >= 1.0) return true;
  if (gap >= 0.15 && cutBetween(shots, last.end, w.start)) return true;
  // A speaker of 0 on either side leaves this rule out.
  if (w.speaker != 0 && last.speaker != 0 && w.speaker != last.speaker) return true;
  if (sentenceEnd(base::trimUnicodeSpace(last.text)) && (len >= rules.lineChars / 2 || gap >= 0.3)) return true;
  return (last.segEnd && gap >= 0.3) || (gap >= 0.5 && len >= (2 * rules.lineChars) / 3);
}

// Where a group that grew too long is split: the position after a clause or sentence whose
// first part holds at least a third of a line, nearest half of lenWith; 0 when none.
size_t splitAt(const std::vector<Word>& group, int lenWith, const SubRules& rules) {
  size_t best = 0;
  double bestDist = 0;
  JoinedLength first;
  // The position runs from 1 to size - 1, so both parts keep at least one word.
  for (size_t l = 1; l < group.size(); ++l) {
    first.add(group[l - 1]);
    const std::string_view prev = base::trimUnicodeSpace(group[l - 1].text);
    if (!clauseEnd(prev) && !sentenceEnd(prev)) continue;
    const int m = first.len;
    if (m < rules.lineChars / 3.0) continue;
    // The length includes the word to come, so the target is half of the whole text. On equal
    // distance the earlier split stays.
    const double dist = std::abs(m - lenWith / 2.0);
    if (best == 0 || dist < bestDist) {
      best = l;
      bestDist = dist;
    }
  }
  return best;
}

std::vector<SpeechCue> groupWords(const std::vector<Word>& words, const std::vector<double>& shots,
                                  const SubRules& rules) {
  std::vector<SpeechCue> cues;
  std::vector<Word> group;
  JoinedLength joined;
  for (const Word& w : words) {
    if (base::trimUnicodeSpace(w.text).empty()) continue;
    if (!group.empty() && closesBefore(group, joined.len, w, shots, rules)) {
      cues.push_back(cueOf(std::move(group)));
      group.clear();
      joined = {};
    } else if (!group.empty()) {
      const int lenWith = joined.with(w);
      // Measured with w included, so the group is cut before that word takes it over a limit.
      const bool tooLong = lenWith > rules.maxChars() || w.end - group.front().start > rules.maxDur;
      if (tooLong) {
        if (size_t l = splitAt(group, lenWith, rules); l > 0) {
          cues.push_back(cueOf(std::vector<Word>(group.begin(), group.begin() + static_cast<ptrdiff_t>(l))));
          group.erase(group.begin(), group.begin() + static_cast<ptrdiff_t>(l));
          // The remainder is counted afresh, because its first word's leading space no longer
          // counts.
          joined = JoinedLength::of(group);
        } else {
          cues.push_back(cueOf(std::move(group)));
          group.clear();
          joined = {};
        }
      }
    }
    group.push_back(w);
    joined.add(w);
  }
  if (!group.empty()) cues.push_back(cueOf(std::move(group)));
  return cues;
}

// ---- Lines ---------------------------------------------------------------------------------

bool dialogueLine(std::string_view line) { return line.size() >= 2 && line.substr(0, 2) == "- "; }

// The cost of breaking s (no white space runs, trimmed) before position i.
int breakCost(const std::u32string& s, size_t i, bool spaced, const SubRules& rules) {
  const std::string left(base::trimUnicodeSpace(utf8(std::u32string_view(s).substr(0, i))));
  const std::string right(base::trimUnicodeSpace(utf8(std::u32string_view(s).substr(i))));
  const int l = cp(left), r = cp(right);
  // The imbalance is the base cost, a line over the limit outweighs the rest, and the shorter line
  // is preferred on top: 10 and 14 cost 4, 14 and 10 cost 6. With 16 a line, 8 ending in a comma
  // and 16 cost 8 - 20 = -12 and win.
  int cost = std::abs(l - r);
  if (l > rules.lineChars || r > rules.lineChars) cost += 1000;
  if (r < l) cost += 2;
  if (clauseEnd(left) || sentenceEnd(left)) cost -= 20;
  else if (!spaced && u_ispunct(UChar32(s[i - 1]))) cost -= 20;
  return cost;
}

}  // namespace

// ---- Rules ---------------------------------------------------------------------------------

int SubRules::maxChars() const { return lineChars * lines; }

int SubRules::cueBudget(double seconds) const {
  const double chars = seconds * cps;
  int budget = maxChars();
  if (!(chars >= 0)) return 1;  // negative or not a number
  // At 9 characters per second, 2.5 s gives 22.5, cut to 22 when maxChars is higher. The cast
  // happens only below the budget, so a huge duration cannot overflow the int.
  if (chars < budget) budget = static_cast<int>(std::trunc(chars));
  return std::max(budget, 1);
}

SubRules rulesFor(std::string_view tag) {
  SubRules r;
  const std::string b = lang::base(tag);
  if (b == "ja") {
    r.lineChars = 13;
    r.cps = 4.0;
  } else if (b == "ko") {
    r.lineChars = 16;
    r.cps = 12.0;
  } else if (b == "zh") {
    r.lineChars = 16;
    r.cps = 9.0;
  }
  return r;
}

namespace {
constexpr base::Fields kWord{
    base::field("s", &Word::start),
    base::field("e", &Word::end),
    base::field("t", &Word::text),
    base::field("p", &Word::p),
    base::omitEmpty("seg", &Word::segEnd),
    base::omitEmpty("sp", &Word::speaker)};
}  // namespace

void to_json(base::Json& j, const Word& w) { kWord.write(j, w); }

void from_json(const base::Json& j, Word& w) {
  // Reset first, since seg and sp are left out when empty and must not keep old values.
  w = Word{};
  kWord.read(j, w);
}

// ---- Text ----------------------------------------------------------------------------------

bool sentenceEnd(std::string_view text) { return matches(sentenceEndPattern(), text); }
bool clauseEnd(std::string_view text) { return matches(clauseEndPattern(), text); }
bool hallucination(std::string_view text) { return matches(hallucinations(), text); }

// "- Yes." over "- No." counts 4 + 3 = 7: dashes and line breaks take no reading time.
int textLen(std::string_view text) {
  int n = 0;
  for (const std::string& raw : base::split(text, "\n")) {
    std::string_view line = base::trimUnicodeSpace(raw);
    if (dialogueLine(line)) line.remove_prefix(2);
    n += cp(line);
  }
  return n;
}

std::string joinWords(std::span<const Word> words) {
  std::string all;
  // No space is added here, so a word without its own would run into the next.
  for (const Word& w : words) all += w.text;
  return oneSpaced(all);
}

// Widens the interval by 0.1 s at both ends, so a cut at 4.92 lies between 5 and 6.
bool cutBetween(const std::vector<double>& shots, double a, double b) { return firstFrom(shots, a - 0.1) <= b + 0.1; }

// ---- Cues ----------------------------------------------------------------------------------

std::vector<SpeechCue> speechCues(const std::vector<Word>& words, const std::vector<double>& shots,
                                  const SubRules& rules) {
  std::vector<SpeechCue> cues = exchanges(groupWords(words, shots, rules), shots, rules);
  timeCues(cues, shots, rules);
  return cues;
}

std::vector<SpeechCue> exchanges(std::vector<SpeechCue> cues, const std::vector<double>& shots,
                                 const SubRules& rules) {
  std::vector<SpeechCue> out;
  out.reserve(cues.size());
  for (size_t i = 0; i < cues.size(); ++i) {
    SpeechCue& cur = cues[i];
    if (i + 1 < cues.size()) {
      SpeechCue& next = cues[i + 1];
      // The first word's speaker stands for the whole cue; 0, also used for a cue without words,
      // rules out a merge.
      const int64_t a = cur.words.empty() ? 0 : cur.words.front().speaker;
      const int64_t b = next.words.empty() ? 0 : next.words.front().speaker;
      // A merge needs the next cue to begin before this one could be read and linger, so alone it
      // would be cut short.
      const bool quick =
          next.start - cur.start < std::max(rules.minDur, textLen(cur.text) / rules.cps) + rules.linger;
      // The 2 is the "- " prefix: with 16 a line, each text may have 14. A line break marks text
      // that is already in lines, which is not merged again.
      if (cur.text.find('\n') == std::string::npos && a != 0 && b != 0 && a != b && quick &&
          cp(cur.text) + 2 <= rules.lineChars && cp(next.text) + 2 <= rules.lineChars &&
          next.end - cur.start <= rules.maxDur && !cutBetween(shots, cur.end, next.start)) {
        SpeechCue merged;
        merged.start = cur.start;
        merged.end = next.end;
        merged.words = std::move(cur.words);
        merged.words.insert(merged.words.end(), next.words.begin(), next.words.end());
        merged.text = "- " + cur.text + "\n- " + next.text;
        out.push_back(std::move(merged));
        // Skips the cue just merged, so an exchange never takes in a third.
        ++i;
        continue;
      }
    }
    out.push_back(std::move(cur));
  }
  return out;
}

void timeCues(std::vector<SpeechCue>& cues, const std::vector<double>& shots, const SubRules& rules) {
  for (size_t i = 0; i < cues.size(); ++i) {
    SpeechCue& c = cues[i];
    // Timing starts again from the words, so a second call does not build on moved times. A cue
    // without words keeps its own.
    if (!c.words.empty()) {
      c.start = c.words.front().start;
      c.end = c.words.back().end;
    }
    const double spoken = c.end;
    // The previous cue's end is final by now, so cues must be timed in order.
    const double earliest = i == 0 ? 0 : cues[i - 1].end + rules.gap;
    // Start on a shot change just before the first word.
    if (const double s = firstFrom(shots, c.start - 0.4); s <= c.start + 0.1 && s >= earliest && s >= 0) c.start = s;
    c.start = std::max(c.start, earliest);
    double latest = c.start + rules.maxDur;
    if (i + 1 < cues.size()) {
      const SpeechCue& next = cues[i + 1];
      const double nextStart = next.words.empty() ? next.start : next.words.front().start;
      latest = std::min(nextStart - rules.gap, latest);
    }
    // Text of 8 characters at 4 per second needs 2 s, unless minDur is longer.
    const double readEnd = c.start + std::max(rules.minDur, textLen(c.text) / rules.cps);
    c.end = std::min(std::max(spoken + rules.linger, readEnd), latest);
    // End just before a shot change that comes after the speech, once read; else on one
    // shortly after the end.
    if (const double s = firstFrom(shots, spoken + 0.05); s <= c.end && s - rules.gap >= readEnd) {
      c.end = s - rules.gap;
    } else if (const double t = firstFrom(shots, c.end); t <= c.end + 0.5 && t - rules.gap <= latest) {
      c.end = t - rules.gap;
    }
    // Speech is not cut short unless latest demands it, and 0.3 s on screen wins even over latest;
    // the next cue's start then moves later through its own earliest.
    c.end = std::max({c.end, std::min(spoken, latest), c.start + 0.3});
  }
}

std::string breakLines(std::string_view text, const SubRules& rules) {
  const std::string_view trimmed = base::trimUnicodeSpace(text);
  const std::vector<std::string> lines = base::split(trimmed, "\n");
  const size_t most = static_cast<size_t>(std::clamp(rules.lines, 1, 2));
  // Text whose lines already fit is kept as it is; dialogue lines pass at any length, since
  // joining them would blur who speaks.
  if (lines.size() <= most &&
      std::all_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return cp(l) <= rules.lineChars || dialogueLine(l);
      }))
    return base::join(lines, "\n");
  const std::string s = oneSpaced(trimmed);
  const std::u32string r = runes(s);
  if (static_cast<int>(r.size()) <= rules.lineChars) return s;
  // Text with a space breaks only at spaces; text without one, as is common in Japanese, may break
  // between any two characters.
  const bool spaced = r.find(U' ') != std::u32string::npos;
  size_t best = 0;
  int bestCost = 0;
  for (size_t i = 1; i < r.size(); ++i) {
    if (spaced && r[i] != U' ') continue;
    const int cost = breakCost(r, i, spaced, rules);
    if (best == 0 || cost < bestCost) {
      best = i;
      bestCost = cost;
    }
  }
  if (best == 0) return s;
  const std::u32string_view v(r);
  return std::string(base::trimUnicodeSpace(utf8(v.substr(0, best)))) + "\n" +
         std::string(base::trimUnicodeSpace(utf8(v.substr(best))));
}

std::string plain(std::string_view text, std::string_view tag, const SubRules& rules) {
  std::string s(text);
  // Neighbouring hesitations share one space, which the first match consumes: "euh euh oui"
  // becomes " euh oui" and then " oui". The loop ends once nothing is replaced.
  if (const RE2* fillers = fillerWords(lang::base(tag)))
    while (RE2::GlobalReplace(&s, *fillers, " ") > 0) {
    }
  s = oneSpaced(s);
  if (!s.empty()) {
    size_t i = 0;
    const char32_t first = base::decodeRune(s, i);
    std::string up;
    base::appendRune(up, base::upperRune(first));
    s = up + s.substr(i);
  }
  return breakLines(s, rules);
}

std::vector<Word> dropHallucinations(const std::vector<Word>& words) {
  std::vector<Word> out;
  std::string lastKept;
  bool haveLast = false;
  int repeats = 0;
  size_t from = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const bool ends = words[i].segEnd || sentenceEnd(base::trimUnicodeSpace(words[i].text)) || i + 1 == words.size();
    if (!ends) continue;
    const std::span<const Word> seg(words.data() + from, i + 1 - from);
    from = i + 1;
    const std::string text = base::lowerText(joinWords(seg));
    // One credit phrase drops the whole segment. It leaves lastKept alone, so equal segments on
    // both sides of it still count as repeats.
    if (hallucination(text)) continue;
    // Text of 15 or more characters may appear twice in a row; the third and later copies go.
    // Shorter replies repeat freely.
    if (haveLast && text == lastKept && cp(text) >= 15) {
      if (++repeats > 1) continue;
    } else {
      lastKept = text;
      haveLast = true;
      repeats = 0;
    }
    out.insert(out.end(), seg.begin(), seg.end());
  }
  return out;
}

}  // namespace brindel::norm
