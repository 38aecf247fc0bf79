/*
 * Reads and writes subtitle times and builds two separate kinds of work on them. Parsing cuts a
 * WebVTT text at its blank lines into head blocks and cues that own their strings, and writing
 * joins these again with uniform separators. Shifting builds no such structure: it walks the text
 * line by line, rewrites the times and leaves the other lines of what it keeps as they are, so
 * notes and styles between cues survive there. Times are doubles in seconds and are rounded only
 * when a writer turns them into text.
 */
#include "subs/vtt.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/regex.h"
#include "base/unicode.h"

namespace brindel::subs {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// A number rounded to the nearest integer, halves away from zero, held within int64.
int64_t roundAway(double x) {
  // The result of llround is unspecified for NaN and for values outside int64, so these are
  // settled first; 9.2e18 lies just under the int64 maximum of about 9.22e18.
  if (std::isnan(x)) return 0;
  if (x >= 9.2e18) return std::numeric_limits<int64_t>::max() / 2;
  if (x <= -9.2e18) return std::numeric_limits<int64_t>::min() / 2;
  return std::llround(x);
}

// "mm:ss.mmm" at s[i]: the value in seconds, or -1.
double minutesAt(std::string_view s, size_t i) {
  // Nine characters must be there from i on, and more may follow. Minutes and seconds are not held
  // below 60: "00:75.000" gives 75.
  if (s.size() < i + 9) return -1;
  const char* p = s.data() + i;
  if (!digit(p[0]) || !digit(p[1]) || p[2] != ':' || !digit(p[3]) || !digit(p[4]) || p[5] != '.' ||
      !digit(p[6]) || !digit(p[7]) || !digit(p[8]))
    return -1;
  int mm = (p[0] - '0') * 10 + (p[1] - '0');
  int ss = (p[3] - '0') * 10 + (p[4] - '0');
  int ms = (p[6] - '0') * 100 + (p[7] - '0') * 10 + (p[8] - '0');
  return mm * 60 + ss + ms / 1000.0;
}

// Splits at "\n" into views of s.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t nl = s.find('\n', from);
    if (nl == std::string_view::npos) {
      // The rest behind the last line end is pushed even when empty: "a\n" gives "a" and "", so
      // joining the views with "\n" restores the text exactly.
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, nl - from));
    from = nl + 1;
  }
}

// Replaces from left to right and does not look again at what it has put in. The from text must
// not be empty, since an empty one is found at every position and the loop would not advance.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  for (;;) {
    size_t j = s.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(s.substr(i, j - i)).append(to);
    i = j + from.size();
  }
  out.append(s.substr(i));
  return out;
}

bool blank(std::string_view line) { return base::trimUnicodeSpace(line).empty(); }

template <class Lines>
std::string joinLines(const Lines& ls, size_t bytes) {
  std::string out;
  out.reserve(bytes);
  for (size_t i = 0; i < ls.size(); ++i) {
    if (i) out += '\n';
    out.append(ls[i]);
  }
  return out;
}

}  // namespace

double parseVTT(std::string_view s) {
  // The first match of "(\d+:)?(\d{2}):(\d{2})\.(\d{3})": at each start the form with hours
  // is tried first; hours can only be the whole run of digits before a colon.
  for (size_t p = 0; p < s.size(); ++p) {
    if (!digit(s[p])) continue;
    size_t q = p;
    // A double, because a long run of digits would overflow an integer; here it only loses
    // precision.
    double hours = 0;
    while (q < s.size() && digit(s[q])) hours = hours * 10 + (s[q++] - '0');
    if (q < s.size() && s[q] == ':') {
      double rest = minutesAt(s, q + 1);
      if (rest >= 0) return hours * 3600 + rest;
    }
    // Without a match behind the colon the run may still end in the minutes. In "123:45.678" the
    // starts at 0 fail in both forms, and the start at 1 reads "23:45.678" as 1425.678.
    double rest = minutesAt(s, p);
    if (rest >= 0) return rest;
  }
  return 0;
}

std::string fmtVTT(double t) {
  // Rounding once to whole milliseconds, before the split into fields, lets a carry run through
  // all of them: 59.9996 becomes 60000 ms and is written "00:01:00.000", not with 60 in the
  // seconds. Hours are not wrapped and grow past two digits when needed.
  int64_t ms = roundAway(t * 1000);
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
}

double parseASS(std::string_view s) {
  // Four integers "h:m:s.cs", each with an optional sign; reading stops at the first that
  // does not read, the others counting 0.
  int64_t v[4] = {0, 0, 0, 0};
  const char seps[3] = {':', ':', '.'};
  size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size() || !digit(s[i])) break;
    int64_t n = 0;
    while (i < s.size() && digit(s[i])) {
      // Digits past this bound are consumed but not counted. The value stays below about 1.2e16,
      // so neither the multiplication nor the sign change can overflow.
      if (n < (int64_t(1) << 50)) n = n * 10 + (s[i] - '0');
      ++i;
    }
    v[k] = neg ? -n : n;
    if (k < 3) {
      if (i >= s.size() || s[i] != seps[k]) break;
      ++i;
    }
  }
  return double(v[0]) * 3600 + double(v[1]) * 60 + double(v[2]) + double(v[3]) / 100;
}

std::string fmtASS(double t) {
  // Same scheme as fmtVTT in hundredths: 3723.5 becomes 372350, which splits into 1, 2, 3 and 50
  // and is written "1:02:03.50".
  int64_t cs = roundAway(t * 100);
  return fmt::format("{:d}:{:02d}:{:02d}.{:02d}", cs / 360000, (cs / 6000) % 60, (cs / 100) % 60, cs % 100);
}

std::string timing(double start, double end) { return fmtVTT(start) + " --> " + fmtVTT(end); }

std::pair<double, double> Cue::times() const {
  std::string_view t = timing;
  size_t arrow = t.find("-->");
  if (arrow == std::string_view::npos) return {parseVTT(t), 0};
  return {parseVTT(t.substr(0, arrow)), parseVTT(t.substr(arrow + 3))};
}

VTT parseVTTText(std::string_view text) {
  // Declared out here because s, and every block cut from it, may point into this string until the
  // cues are built.
  std::string norm;
  std::string_view s = text;
  if (text.find("\r\n") != std::string_view::npos) {
    norm = replaceAll(text, "\r\n", "\n");
    s = norm;
  }
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  s = base::trimUnicodeSpace(s);

  // Blocks end at "\n[ \t]*\n+": a line end, a line of nothing but spaces and tabs, and
  // any further line ends.
  std::vector<std::string_view> blocks;
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n') continue;
    size_t j = i + 1;
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    // A single line end inside a block leads here, as the next line has text in it. In "a\n \t\nb"
    // the line between holds only a space and a tab, so the blocks are "a" and "b".
    if (j >= s.size() || s[j] != '\n') continue;
    while (j < s.size() && s[j] == '\n') ++j;
    blocks.push_back(s.substr(from, i - from));
    from = j;
    // The loop's own increment then lands on from, the first character of the next block.
    i = j - 1;
  }
  blocks.push_back(s.substr(from));

  VTT v;
  v.cues.reserve(blocks.size());
  constexpr size_t npos = std::string_view::npos;
  for (std::string_view block : blocks) {
    // The timing line is the first line or the second (after an id); the text is every line
    // after it, as the block has them.
    const size_t end0 = block.find('\n');
    const std::string_view first = block.substr(0, end0);
    std::string_view timing;
    size_t text = npos;  // where the text begins in the block
    bool id = false;
    if (first.find("-->") != npos) {
      timing = first;
      text = end0 == npos ? npos : end0 + 1;
    } else if (end0 != npos) {
      const size_t end1 = block.find('\n', end0 + 1);
      const std::string_view second = block.substr(end0 + 1, end1 == npos ? npos : end1 - end0 - 1);
      if (second.find("-->") == npos) {
        // With no arrow in its first two lines the block is not a cue. It is kept only while no
        // cue has been read, which is how later notes and styles drop out.
        if (v.cues.empty()) v.head.emplace_back(block);
        continue;
      }
      id = true;
      timing = second;
      text = end1 == npos ? npos : end1 + 1;
    } else {
      if (v.cues.empty()) v.head.emplace_back(block);
      continue;
    }
    Cue c;
    if (id) c.id = first;
    c.timing = timing;
    if (text != npos) c.text = block.substr(text);
    // The cue's fields are strings and not views, so the result outlives both norm and the
    // caller's text.
    v.cues.push_back(std::move(c));
  }
  // Gives a text without a header, such as one that starts straight with a cue, the first block
  // that the writer relies on.
  if (v.head.empty() || !v.head[0].starts_with("WEBVTT")) v.head.insert(v.head.begin(), "WEBVTT");
  return v;
}

std::string VTT::string() const { return string({}); }

std::string VTT::string(const std::map<int, std::string>& texts) const {
  // The cues' texts in order: the one listed for a cue, else its own.
  auto it = texts.begin();
  // The iterator only moves forward through the ordered map, so calls must come with rising i.
  // Keys that match no cue, negative ones included, are passed over.
  auto textOf = [&](size_t i) -> const std::string& {
    while (it != texts.end() && it->first < static_cast<int>(i)) ++it;
    return it != texts.end() && it->first == static_cast<int>(i) ? it->second : cues[i].text;
  };
  size_t bytes = 1;
  for (const std::string& h : head) bytes += h.size() + 2;
  // The 4 covers the two line ends before a cue, the one after its id and the one before its text.
  for (size_t i = 0; i < cues.size(); ++i) bytes += cues[i].id.size() + cues[i].timing.size() + textOf(i).size() + 4;
  // The size count has run the iterator forward, so it must be set back before the texts are asked
  // for a second time.
  it = texts.begin();
  std::string out;
  out.reserve(bytes);
  for (size_t i = 0; i < head.size(); ++i) {
    if (i) out += "\n\n";
    out += head[i];
  }
  for (size_t i = 0; i < cues.size(); ++i) {
    const Cue& c = cues[i];
    const std::string& text = textOf(i);
    out += "\n\n";
    if (!c.id.empty()) out.append(c.id).append("\n");
    out += c.timing;
    if (!text.empty()) out.append("\n").append(text);
  }
  out += '\n';
  return out;
}

std::string cueText(std::string_view text) {
  // The usual text (no carriage return, no arrow) is read in place, without copies.
  std::string replaced;
  std::string_view s = text;
  if (text.find('\r') != std::string_view::npos || text.find("-->") != std::string_view::npos) {
    replaced = replaceAll(replaceAll(replaceAll(text, "\r\n", "\n"), "\r", "\n"), "-->", "\u2192");
    s = replaced;
  }
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  for (;;) {
    const size_t nl = s.find('\n', from);
    const std::string_view l = base::trimUnicodeSpace(s.substr(from, nl == std::string_view::npos ? nl : nl - from));
    // Empty lines are left out because a blank line would end the cue and cut off the rest of its
    // text. Text of nothing but white space gives an empty string.
    if (!l.empty()) {
      if (!out.empty()) out += '\n';
      out.append(l);
    }
    if (nl == std::string_view::npos) return out;
    from = nl + 1;
  }
}

std::string shiftVTT(std::string_view text, double offset) {
  if (std::fabs(offset) < 0.0005) return std::string(text);
  std::vector<std::string_view> in = lines(text);
  // Rewritten timing lines are kept here so that the views of kept lines stay valid.
  std::vector<std::string> made;
  made.reserve(in.size() / 3 + 1);
  std::vector<std::string_view> kept;
  kept.reserve(in.size());
  // True from the timing line of a removed cue until the next blank line, which is kept, or the
  // next timing line.
  bool dropping = false;
  for (std::string_view line : in) {
    size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos) {
      if (dropping) {
        if (!blank(line)) continue;
        dropping = false;
      }
      kept.push_back(line);
      continue;
    }
    double start = parseVTT(line.substr(0, arrow));
    std::string_view after = base::trimUnicodeSpace(line.substr(arrow + 3));
    std::string_view endPart = after, settings;
    if (size_t sp = after.find(' '); sp != std::string_view::npos) {
      endPart = after.substr(0, sp);
      settings = after.substr(sp + 1);
    }
    double end = parseVTT(endPart);
    // With an offset of -5, a cue from 3 to 4 would end at -1 and goes, while one from 3 to 7
    // stays and runs from 0 to 2.
    if (end + offset <= 0) {
      // An identifier stands before its timing line and has already been kept by now, so it is
      // taken back here.
      if (!kept.empty() && !blank(kept.back())) kept.pop_back();
      dropping = true;
      continue;
    }
    std::string t = timing(std::max(start + offset, 0.0), end + offset);
    if (!settings.empty()) t.append(" ").append(settings);
    made.push_back(std::move(t));
    kept.push_back(made.back());
    dropping = false;
  }
  return joinLines(kept, text.size() + 16);
}

std::string shiftASS(std::string_view text, double offset) {
  if (std::fabs(offset) < 0.005) return std::string(text);
  static const std::unique_ptr<RE2> event = base::mustCompile(
      R"(^(Dialogue|Comment):\s*([^,]*),(\d+:\d{2}:\d{2}\.\d{2}),(\d+:\d{2}:\d{2}\.\d{2}),)");
  std::string out;
  out.reserve(text.size() + 16);
  bool first = true;
  for (std::string_view line : lines(text)) {
    re2::StringPiece m[5];
    // The plain prefix test spares most other lines the regular expression. A line that passes it
    // but does not match is copied with its times unmoved.
    bool matched = (line.starts_with("Dialogue:") || line.starts_with("Comment:")) &&
                   event->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_START, m, 5);
    if (matched) {
      double start = parseASS(std::string_view(m[3].data(), m[3].size()));
      double end = parseASS(std::string_view(m[4].data(), m[4].size()));
      // Leaves no empty line behind, since a line end is written only ahead of a line that is
      // kept, and first stays true until one has been.
      if (end + offset <= 0) continue;
      // The groups point into line, so subtracting pointers gives offsets. In "Dialogue:
      // 0,0:00:03.00,0:00:07.00,Default" s0 is 12 and e1 is 33, and all outside that span, the
      // style and text included, is copied as it stands.
      size_t s0 = m[3].data() - line.data();
      size_t e1 = m[4].data() + m[4].size() - line.data();
      if (!first) out += '\n';
      out.append(line.substr(0, s0))
          .append(fmtASS(std::max(start + offset, 0.0)))
          .append(",")
          .append(fmtASS(end + offset))
          .append(line.substr(e1));
    } else {
      if (!first) out += '\n';
      out.append(line);
    }
    first = false;
  }
  return out;
}

}  // namespace brindel::subs
