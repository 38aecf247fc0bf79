/*
 * Turns a release name into a Release record and moves that record to and from JSON. In parse,
 * strip removes wrappers and takes the group, tokenize splits the rest, and detect reports hits by
 * token position. parse then finds where the title ends, folds the hits into fields and hands the
 * leading tokens to titles. sourceAndGroup answers a narrower question through a quick scan and
 * falls back to parse when that scan is unsure; both share strip and pickSource so that they
 * agree. The JSON writers and readers each spell out the same member names and must change
 * together.
 */
#include "release/parse.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "base/json.h"
#include "base/jsonfields.h"
#include "base/jsonscan.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/unicode.h"
#include "release/vocab.h"

namespace brindel::release {

namespace parse_detail {

struct Patterns {
  std::unique_ptr<RE2> extension = base::mustCompile(R"((?i)\.(mkv|mp4|avi|m4v|wmv|webm|torrent|nzb)$)");
  // Case matters here, unlike in the pattern above: "name.ts" loses its ending, while "name.TS"
  // keeps the token for the tag pass.
  std::unique_ptr<RE2> lowerExtension = base::mustCompile(R"(\.(ts|m2ts|iso|mov)$)");
  std::unique_ptr<RE2> repost = base::mustCompile(
      R"((?i)[-.](obfuscated|postbot|xpost|scrambled|asrequested|rakuv\d*|buymore|chamele0n|nzbgeek|repost)$)");
  // The number and unit must stand between separators or the ends of the text, and the separators
  // are part of the match, so the replacement has to put a space back.
  std::unique_ptr<RE2> size = base::mustCompile(R"((?i)(?:^|[\s.\[(])\d+(?:[.,]\d+)?\s?(?:gb|mb|gib|mib|tb)(?:$|[\s.\])]))");
  std::unique_ptr<RE2> www = base::mustCompile(R"((?i)^www\.\S+\s*[-–:|]?\s*)");
  std::unique_ptr<RE2> shortTag = base::mustCompile(R"(\.?\[[A-Za-z0-9]{2,12}\]$)");
  std::unique_ptr<RE2> site = base::mustCompile(
      R"((?i)www\.|[a-z0-9]\.(?:com|org|net|info|biz|xx|cd|to|re|mx|lt|ag|ws|io|me|tv|cc|se|nu|ru|fr|vip|club|xyz|site|top|li|pw|sx|bz|ms|gg|lol)(?:$|[\s/.]))");
  std::unique_ptr<RE2> checksum = base::mustCompile(R"(^[0-9A-Fa-f]{8}$)");
  // Group 2 is the digit before the dot, which tokenize uses to find the dot's position.
  std::unique_ptr<RE2> layout = base::mustCompile(R"((^|[^\d])([1-9])\.([0-2])($|[^\d]))");
};

const Patterns& patterns() {
  // Built once, on the first call, and shared by all threads afterwards; the language guards the
  // initialization of a local static.
  static const Patterns p;
  return p;
}

constexpr std::array<std::string_view, 14> siteNames{"rarbg", "eztv", "ettv", "tgx", "yts", "yify", "publichd",
                                                     "1337x", "rartv", "etrg", "ethd", "eztvx", "torrentgalaxy",
                                                     "galaxytv"};
constexpr std::array<std::string_view, 4> badSources{"cam", "telesync", "telecine", "screener"};
// Sets both the order and the contents of r.hdr: parse writes only codes found here, so a new code
// must be added here as well.
constexpr std::array<std::string_view, 4> hdrOrder{"dv", "hdr10plus", "hdr10", "hlg"};
// Works for r.audio as hdrOrder does for r.hdr: a detected code that is not listed is left out of
// the result.
constexpr std::array<std::string_view, 13> audioOrder{"truehd", "atmos", "dtsx", "dtshdma", "dtshd", "dts", "eac3",
                                                      "ac3",    "aac",   "flac", "opus",    "mp3",   "pcm"};

const char kNothing[] = "";

// Where re first matches s (from byte `from`, s as the context), or npos.
struct Span {
  size_t begin = std::string_view::npos;
  size_t end = std::string_view::npos;
  // The whole match and up to four groups. They are views into the searched text, which must
  // outlive the Span.
  std::array<re2::StringPiece, 5> sub{};
  explicit operator bool() const { return begin != std::string_view::npos; }
};
Span search(const RE2& re, std::string_view s, size_t from = 0) {
  // A default-made view has a null data pointer. Pointing it at a real empty string keeps the
  // offsets below measured inside one buffer.
  if (s.data() == nullptr) s = std::string_view(kNothing, 0);
  Span sp;
  int n = std::min<int>(1 + re.NumberOfCapturingGroups(), int(sp.sub.size()));
  if (re.Match(re2::StringPiece(s.data(), s.size()), from, s.size(), RE2::UNANCHORED, sp.sub.data(), n)) {
    sp.begin = size_t(sp.sub[0].data() - s.data());
    sp.end = sp.begin + sp.sub[0].size();
  }
  return sp;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  // The size test comes first because the subtraction would otherwise wrap around and substr would
  // throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Works byte by byte, so the set must be ASCII; a multi-byte rune in it could have half of a rune
// cut off the text.
std::string_view trimRightBytes(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Trims leading runes of the set " -–:|._".
std::string_view trimLeadSeparators(std::string_view s) {
  // The en dash takes three bytes in UTF-8, so it is compared as a string and removed whole, while
  // the other separators are single bytes.
  for (;;) {
    if (!s.empty() && std::string_view(" -:|._").find(s.front()) != std::string_view::npos)
      s.remove_prefix(1);
    else if (startsWith(s, "\u2013"))
      s.remove_prefix(3);
    else
      return s;
  }
}

bool isBadSource(std::string_view s) {
  return std::find(badSources.begin(), badSources.end(), s) != badSources.end();
}

// The source marks of a name, met in order, make its source: the first, unless a later one is a
// bad source (once one is, it stays), a remux, or a WEBRip after a WEB-DL.
void pickSource(std::string& source, std::string_view mark) {
  // For example, webdl then webrip gives webrip, bluray then webdl stays bluray, bluray then remux
  // gives remux, and cam then remux stays cam.
  if (source.empty())
    source = mark;
  else if (isBadSource(source))
    ;
  else if (isBadSource(mark) || mark == "remux" || (mark == "webrip" && source == "webdl"))
    source = mark;
}

// Keeps the order of first sight and skips repeats, so languages and subtitles come out in the
// order they were met.
void addText(std::vector<std::string>& list, std::string_view v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.emplace_back(v);
}

void addSpan(std::vector<int64_t>& list, int64_t a, int64_t b) {
  int64_t lo = std::min(a, b), hi = std::max(a, b);
  // A span wider than 200 is stored as its two ends, so a misread pair of numbers cannot fill the
  // list: 1 to 500 gives just 1 and 500, while 3 to 1 gives 1, 2, 3.
  if (hi - lo > 200) {
    list.push_back(lo);
    list.push_back(hi);
    return;
  }
  for (int64_t i = lo; i <= hi; ++i) list.push_back(i);
}

int64_t readInt(std::string_view s) {
  int64_t n = 0;
  // Eighteen digits always fit in an int64_t, so the sum cannot overflow. Empty, longer or
  // non-digit text gives 0, the value parse takes as "not set".
  if (s.empty() || s.size() > 18) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool isTokenBreak(char32_t r) {
  // The hyphen, the slashes and the long dashes are absent because tokenize treats them in its own
  // way; "WEB-DL" has to stay one token.
  switch (r) {
    case '\t': case ' ': case '"': case '(': case ')': case ',': case '.': case ':': case ';':
    case '[': case ']': case '_': case '{': case '|': case '}': case 0x00B7: case 0x3000:
    case 0x300A: case 0x300B: case 0x300C: case 0x300D: case 0x3010: case 0x3011:
    case 0xFF08: case 0xFF09: case 0xFF1A:
      return true;
  }
  return false;
}

bool hasCyrillic(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = base::decodeRune(s, i);
    // The Cyrillic block starts at U+0400, so lower runes skip the script lookup.
    if (r < 0x400) continue;
    UErrorCode err = U_ZERO_ERROR;
    if (uscript_getScript(UChar32(r), &err) == USCRIPT_CYRILLIC) return true;
  }
  return false;
}

// 0 no letter, 1 a Latin letter, 2 letters of other scripts only.
int scriptClass(std::string_view s) {
  bool letters = false;
  for (size_t i = 0; i < s.size();) {
    char32_t r = base::decodeRune(s, i);
    if (r < 0x80) {
      // One Latin letter settles the class, whatever else the text holds. Digits and punctuation
      // do not count, so "2012" is class 0.
      if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z')) return 1;
      continue;
    }
    if (!u_isalpha(UChar32(r))) continue;
    UErrorCode err = U_ZERO_ERROR;
    if (uscript_getScript(UChar32(r), &err) == USCRIPT_LATIN) return 1;
    letters = true;
  }
  return letters ? 2 : 0;
}

std::string joinSpaced(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Cheap tests that a pattern cannot match, each true wherever the pattern could: the patterns
// are searched only where they may match.
bool digitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
// A dot among the last `within` bytes (the extensions, whose longest match is that long).
bool dotNearEnd(std::string_view s, size_t within) {
  // Shorter texts are searched whole; min keeps the start position from wrapping below zero.
  return s.substr(s.size() - std::min(s.size(), within)).find('.') != std::string_view::npos;
}
// The last byte ends a re-post mark: a letter that ends one of them in either case, a digit, or
// a byte of a longer rune (a case-folded letter).
bool repostMayEnd(std::string_view s) {
  if (s.empty()) return false;
  const auto c = static_cast<unsigned char>(s.back());
  // The letters are the last ones of the marks in the repost pattern. A mark added there with a
  // new ending needs its last letter here too, or strip will not search for it.
  return c >= 0x80 || (c >= '0' && c <= '9') || std::string_view("dDtTvVeEnNkK").find(char(c)) != std::string_view::npos;
}
// A size's unit after its number: g, m or t right after a digit, or after a digit and a space.
bool sizeMayMatch(std::string_view s) {
  // Starts at the second byte, since a unit needs a digit before it. This only asks for a chance
  // of a match: "5 trees" passes too, and the pattern then decides.
  for (size_t j = 1; j < s.size(); ++j) {
    const char c = s[j];
    if (c != 'g' && c != 'G' && c != 'm' && c != 'M' && c != 't' && c != 'T') continue;
    const char b = s[j - 1];
    if (digitAt(s, j - 1)) return true;
    // These five bytes are what \s means to RE2, so the test accepts the same gap as the size
    // pattern.
    if ((b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r') && j >= 2 && digitAt(s, j - 2)) return true;
  }
  return false;
}
// A dot the layout pattern could keep: 1 to 9 before it, 0 to 2 after it, no digit beside those.
bool layoutMayMatch(std::string_view s) {
  // Starts at 1 so that a byte before the dot exists. "5.1" passes; "15.1" and "5.10" fail because
  // of the extra digit.
  for (size_t i = s.find('.', 1); i != std::string_view::npos && i + 1 < s.size(); i = s.find('.', i + 1)) {
    if (s[i - 1] < '1' || s[i - 1] > '9' || s[i + 1] < '0' || s[i + 1] > '2') continue;
    if ((i >= 2 && digitAt(s, i - 2)) || digitAt(s, i + 2)) continue;
    return true;
  }
  return false;
}
// The group-name pattern: one or more of A-Z a-z 0-9 _ @ ! & $ #, nothing else.
bool groupNameChars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("_@!&$#").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace parse_detail

using namespace parse_detail;

bool isSite(std::string_view s) {
  std::string_view t = base::trimUnicodeSpace(s);
  std::string low = base::lowerText(t);
  if (std::find(siteNames.begin(), siteNames.end(), low) != siteNames.end()) return true;
  // The pattern ignores case itself, so it runs on the trimmed text and needs no lowered copy.
  if (search(*patterns().site, t)) return true;
  // A prefix test, so "eztv2" counts although it is neither in the list nor a match for the
  // pattern.
  return startsWith(low, "eztv");
}

std::string_view stripTrailBracket(std::string_view s) {
  if (s.empty()) return s;
  char last = s.back();
  if (last == ']' || last == ')' || last == '}') {
    char open = last == ']' ? '[' : last == ')' ? '(' : '{';
    // The nearest opening bracket of the same kind is taken as the partner. Without one, the text
    // is returned whole.
    size_t at = s.substr(0, s.size() - 1).rfind(open);
    if (at == std::string_view::npos) return s;
    // Leaves out both brackets: for "abc[xy]" the size is 7 and at is 3, so the inner length is 2.
    std::string_view inner = s.substr(at + 1, s.size() - at - 2);
    // Only a site name or an eight-digit hex checksum is cut off. Other content, such as
    // "[1080p]", stays for the tag pass.
    if (isSite(inner) || search(*patterns().checksum, inner)) return s.substr(0, at);
    return s;
  }
  if (endsWith(s, "】")) {
    size_t at = s.rfind("【");
    if (at == std::string_view::npos) return s;
    // Each of these brackets is three bytes long, hence 3 to step over the first and 6 for the
    // pair.
    std::string_view inner = s.substr(at + 3, s.size() - at - 6);
    if (isSite(inner)) return s.substr(0, at);
  }
  return s;
}

std::string_view stripLeadBracket(std::string_view s) {
  // close stays npos when the text opens with no bracket or the bracket is never closed, and the
  // text is then returned unchanged.
  size_t close = std::string_view::npos, openLen = 1, closeLen = 1;
  if (startsWith(s, "【")) {
    close = s.find("】");
    openLen = closeLen = 3;
  } else if (!s.empty() && (s[0] == '[' || s[0] == '(' || s[0] == '{')) {
    char want = s[0] == '[' ? ']' : s[0] == '(' ? ')' : '}';
    close = s.find(want, 1);
  }
  if (close == std::string_view::npos) return s;
  std::string_view inner = s.substr(openLen, close - openLen);
  if (!isSite(inner)) return s;
  // Separators left behind the bracket go as well, so "[site] - Name" starts at "Name" when the
  // bracket holds a site.
  return trimLeadSeparators(s.substr(close + closeLen));
}

TailGroup tailGroup(std::string_view s) {
  size_t i = s.rfind('-');
  // The npos test has to come first: it catches the empty text, for which size() - 1 would wrap. A
  // space before the hyphen marks a title separator, as in "Show - Name", and not a group.
  if (i == std::string_view::npos || i == 0 || i == s.size() - 1 || s[i - 1] == ' ') return {"", std::string(s)};
  std::string_view tail = s.substr(i + 1);
  // A long tail, one with other characters, or a known tag word is no group, and the text then
  // keeps its tail.
  if (tail.size() > 24 || !groupNameChars(tail) || isTagWord(tail)) return {"", std::string(s)};
  // "Movie.2010.x264-GRP" gives the group "GRP" and the rest "Movie.2010.x264".
  return {std::string(tail), std::string(trimRightBytes(s.substr(0, i), " ._-"))};
}

Stripped strip(std::string_view name) {
  const auto& P = patterns();
  std::string_view s = base::trimUnicodeSpace(name);
  // Repeats until a round removes nothing, because one ending can hide another:
  // "Name-GRP.mkv-xpost" loses "-xpost" in the first round and ".mkv" in the second.
  for (;;) {
    size_t before = s.size();
    // 8 is the length of ".torrent" and the 5 below that of ".m2ts", the longest ending of each
    // pattern. A longer extension needs a larger number here.
    if (dotNearEnd(s, 8))
      if (auto m = search(*P.extension, s)) s = s.substr(0, m.begin);
    if (dotNearEnd(s, 5))
      if (auto m = search(*P.lowerExtension, s)) s = s.substr(0, m.begin);
    if (repostMayEnd(s))
      if (auto m = search(*P.repost, s)) s = s.substr(0, m.begin);
    s = stripTrailBracket(s);
    s = trimRightBytes(s, " ._-");
    if (s.size() == before) break;
  }

  // This copy owns the text that t views from here on. It must not change after t is set, and
  // every return copies its parts out of it.
  std::string sized(s);
  // A space takes the place of the size so that the words on either side do not run together.
  if (sizeMayMatch(sized)) RE2::GlobalReplace(&sized, *P.size, " ");

  std::string_view t = sized;
  // A site prefix and a site bracket can follow each other in either order, so both are tried
  // until neither shortens the text.
  for (;;) {
    size_t before = t.size();
    if (auto m = search(*P.www, t)) t = t.substr(m.end);
    t = stripLeadBracket(t);
    if (t.size() == before) break;
  }

  // A leading bracket that is neither blank nor a tag word is the group: "[Group] Show - 01" gives
  // "Group" and "Show - 01". The third field records this form, which detect and the dual-audio
  // rule in parse depend on.
  if (startsWith(t, "[")) {
    size_t close = t.find(']');
    if (close != std::string_view::npos && close >= 2) {
      std::string_view inner = base::trimUnicodeSpace(t.substr(1, close - 1));
      if (!inner.empty() && !isTagWord(inner))
        return {std::string(base::trimUnicodeSpace(t.substr(close + 1))), std::string(inner), true};
    }
  }
  // Tried before the short tag is cut. In "Name.x264-GRP[abcd]" the tail holds a bracket and is
  // refused; without "[abcd]" it gives "GRP".
  if (auto tg = tailGroup(t); !tg.group.empty()) return {std::move(tg.rest), std::move(tg.group), false};
  if (auto m = search(*P.shortTag, t)) {
    if (auto tg = tailGroup(t.substr(0, m.begin)); !tg.group.empty())
      return {std::move(tg.rest), std::move(tg.group), false};
  }
  // With no group found, the text keeps even a short tag at its end, so its content still reaches
  // the tokens.
  return {std::string(t), "", false};
}

std::vector<std::string> tokenize(std::string_view s) {
  // Dots of channel layouts ("5.1") stay inside their token.
  std::vector<bool> keepDot(s.size(), false);
  const bool layouts = layoutMayMatch(s);
  for (size_t from = 0; layouts && from <= s.size();) {
    auto m = search(*patterns().layout, s, from);
    if (!m) break;
    // Group 2 is one digit long, so the dot lies one byte after its start. In "DDP5.1.x264" only
    // the first dot is kept, giving "DDP5.1" and "x264".
    size_t dot = size_t(m.sub[2].data() - s.data()) + 1;
    keepDot[dot] = true;
    from = m.end > m.begin ? m.end : m.end + 1;
  }

  std::vector<std::string> out;
  std::string cur;
  auto endToken = [&] {
    if (cur.empty()) return;
    // Hyphens at the ends are trimmed, so "-GRP-" becomes "GRP". A token of nothing but hyphens
    // becomes a single "-", which parse and titles treat as a separator.
    std::string_view v = cur;
    while (!v.empty() && v.front() == '-') v.remove_prefix(1);
    while (!v.empty() && v.back() == '-') v.remove_suffix(1);
    out.emplace_back(v.empty() ? std::string_view("-") : v);
    cur.clear();
  };
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t r = base::decodeRune(s, i);
    // keepDot is indexed by byte offset, so it is read with at, the start of the rune, and not
    // with i, which has already moved on.
    if (r == '.' && keepDot[at]) {
      cur += '.';
      continue;
    }
    if (isTokenBreak(r)) {
      endToken();
    } else if (r == '/' || r == '\\') {
      endToken();
      // The slash becomes a token of its own because titles splits alternative titles at it.
      out.emplace_back("/");
    } else if (r == 0x2013 || r == 0x2014) {
      endToken();
      // En and em dashes end a word even without spaces around them, whereas a plain hyphen inside
      // a word stays part of it.
      out.emplace_back("-");
    } else {
      cur.append(s.substr(at, i - at));
    }
  }
  endToken();
  return out;
}

bool latin(std::string_view s) { return scriptClass(s) == 1; }

std::vector<std::vector<std::string>> byScript(const std::vector<std::string>& tokens) {
  std::vector<std::vector<std::string>> runs;
  int runClass = 0;
  for (const auto& tok : tokens) {
    int c = scriptClass(tok);
    // A token without letters has class 0 and joins the current run. "电影", "2", "Movie" have the
    // classes 2, 0, 1 and give two runs, the "2" staying with the first.
    if (runs.empty() || (c != 0 && runClass != 0 && c != runClass)) {
      runs.emplace_back();
      runClass = 0;
    }
    runs.back().push_back(tok);
    // The first token with letters sets the class of the run, so leading numbers do not fix it.
    if (runClass == 0) runClass = c;
  }
  return runs;
}

Titles titles(const std::vector<std::string>& tokens, const std::vector<std::string>& lower) {
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> cur;
  for (size_t i = 0; i < tokens.size() && i < lower.size(); ++i) {
    // A dash is dropped from the title but does not split it; only a slash starts another title.
    if (lower[i] == "-") continue;
    if (lower[i] == "/") {
      if (!cur.empty()) groups.push_back(std::move(cur));
      // The vector was just moved from, and clear puts it back into a known empty state.
      cur.clear();
      continue;
    }
    cur.push_back(tokens[i]);
  }
  if (!cur.empty()) groups.push_back(std::move(cur));
  if (groups.empty()) return {};
  // Script runs are looked for only when no slash has split the titles already.
  if (groups.size() == 1) groups = byScript(groups[0]);

  std::vector<std::string> joined;
  for (const auto& g : groups) joined.push_back(joinSpaced(g));
  // The first title with a Latin letter becomes the main one and the others go to alt in order. If
  // none has such a letter, the first title is used: "电影 / Movie" gives the title "Movie" and the
  // alternative "电影".
  size_t main = 0;
  for (size_t i = 0; i < joined.size(); ++i) {
    if (latin(joined[i])) {
      main = i;
      break;
    }
  }
  Titles t;
  t.title = joined[main];
  for (size_t i = 0; i < joined.size(); ++i)
    if (i != main) t.alt.push_back(joined[i]);
  return t;
}

void uniq(std::vector<int64_t>& v) {
  // Sorting comes first because std::unique removes only equal neighbours.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Kept as one function: the passes over the tokens (year, strong tags, back-off, group,
// title span) read and move the same few positions (w, f and the hits), and their order is the
// parsing rule; split, each would take and hand back all of them.
Release parse(std::string_view name) {
  Release r;
  // The name is stored as given, while everything below reads the copy with valid UTF-8.
  r.name = std::string(name);
  const std::string clean = base::validUTF8(name);

  Stripped st = strip(clean);
  r.group = st.group;
  std::vector<std::string> tokens = tokenize(st.rest);
  // lower runs parallel to tokens: a hit's position means the same token in both, and only the
  // title is taken from the original spelling.
  std::vector<std::string> lower;
  lower.reserve(tokens.size());
  for (const auto& t : tokens) lower.push_back(base::lowerText(t));
  const bool cyrillic = hasCyrillic(clean);

  Detected d = detect(lower, st.bracketGroup, cyrillic);
  auto& hits = d.hits;
  const int n = int(tokens.size());

  // w becomes the first structural hit and f the first other strong hit, each n when there is
  // none. A strong mark on the first token does not bound the title, but a structural one does and
  // leaves the title empty.
  int w = n, f = n;
  for (const auto& h : hits) {
    if (isStructural(h.kind))
      w = std::min(w, h.at);
    else if (h.strong && h.at > 0)
      f = std::min(f, h.at);
  }

  // The year: the last one before the first strong tag, else the first after it.
  int y = -1;
  // Starts at 1, so a number that opens the name stays title. In "Blade Runner 2049 2017 BluRay",
  // with the strong mark at token 4, the year is 2017 and the title keeps "2049".
  for (int i = 1; i < w; ++i) {
    if (d.used[size_t(i)]) continue;
    int64_t yr = yearOf(lower[size_t(i)]);
    if (yr == 0) continue;
    if (i < f) {
      r.year = yr;
      y = i;
      continue;
    }
    if (y < 0) {
      r.year = yr;
      y = i;
    }
    break;
  }
  // With no year before the numbering, one directly behind it still counts, as in "Show S01 2019".
  // y stays -1, so this year does not move the end of the title.
  if (y < 0) {
    for (const auto& h : hits) {
      if (!isStructural(h.kind) || h.at != w || h.end >= n || d.used[size_t(h.end)]) continue;
      if (int64_t yr = yearOf(lower[size_t(h.end)]); yr != 0) {
        r.year = yr;
        break;
      }
    }
  }

  int cut = std::min(f, w);
  if (y >= 0 && y < cut) cut = y;
  // Remembers that a year closes the title. The back-off is then stricter, because a weak mark in
  // front of the year is more likely a title word.
  const bool atYear = y >= 0 && cut == y;

  // Back-off: separators and weak marks at the end leave the title.
  std::vector<std::vector<size_t>> endingAt(size_t(n) + 1);
  for (size_t i = 0; i < hits.size(); ++i)
    if (hits[i].end >= 0 && hits[i].end <= n) endingAt[size_t(hits[i].end)].push_back(i);
  // At least one token is left to the title: a mark is dropped only if it starts past the first
  // token, and an edition takes its "the" along only from the third token on.
  while (cut > 1) {
    const std::string& before = lower[size_t(cut - 1)];
    if (before == "-" || before == "/") {
      --cut;
      continue;
    }
    const Hit* leave = nullptr;
    for (size_t i : endingAt[size_t(cut)]) {
      const Hit& h = hits[i];
      // A strong hit does not leave the title here, since f or w has already put the cut at or
      // before it.
      if (h.strong || h.at <= 0) continue;
      bool always = h.kind == kEdition || h.kind == kComplete;
      bool mark = h.kind == kKnown || (h.kind >= kAudioLang && h.kind <= kNordic) || h.kind == kHardSubs ||
                  h.kind == k3D || h.kind == kProper;
      // Editions and complete marks leave even in front of a year; the others leave only when no
      // year closes the title.
      if (always || (mark && !atYear)) {
        leave = &h;
        break;
      }
    }
    if (!leave) break;
    // The article belongs to the edition, so "Movie The Final Cut" becomes "Movie" and not "Movie
    // The".
    if (leave->kind == kEdition && leave->at >= 2 && lower[size_t(leave->at - 1)] == "the")
      cut = leave->at - 1;
    else
      cut = leave->at;
  }

  // Fields that keep their first value, and pickSource, rely on hits in token order. The sort is
  // stable, so hits on the same token keep the order detect gave them.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.at < b.at; });

  bool uhd = false, dual = false;
  std::vector<std::string> hdr, audio, editions;
  for (const auto& h : hits) {
    // A weak "sample" counts even inside the title, unless it is the first token.
    bool sample = !h.strong && h.kind == kBad && h.val == "sample" && h.at > 0;
    // Weak marks in front of the cut are read as title words and set no field.
    if (!(h.strong || h.at >= cut || sample)) continue;
    switch (h.kind) {
      case kAirDate: r.daily = h.val; break;
      case kSeasonRange: addSpan(r.seasons, h.a, h.b); break;
      case kSeasonEps:
        r.seasons.push_back(h.a);
        r.episodes.insert(r.episodes.end(), h.eps.begin(), h.eps.end());
        break;
      case kEpisodes: addSpan(r.episodes, h.a, h.b); break;
      case kAbsolute: addSpan(r.absolute, h.a, h.b); break;
      case kResolution:
        // The first resolution wins; the codec, bit depth, channels and streaming fields below
        // follow the same rule.
        if (r.resolution == 0) r.resolution = h.a;
        break;
      case kUHD: uhd = true; break;
      case kSource: pickSource(r.source, h.val); break;
      case kCodec:
        if (r.codec.empty()) r.codec = h.val;
        break;
      case kBitDepth:
        if (r.bitDepth == 0) r.bitDepth = readInt(h.val);
        break;
      case kHDR: addText(hdr, h.val); break;
      case kAudio: addText(audio, h.val); break;
      case kChannels:
        if (r.channels.empty()) r.channels = h.val;
        break;
      case kAudioLang: addText(r.languages, h.val); break;
      case kSubLang: addText(r.subtitles, h.val); break;
      case kMulti: r.multi = true; break;
      case kDual:
        r.multi = true;
        // Kept apart from multi because only a plain dual mark adds languages for a bracketed
        // group further down.
        dual = true;
        break;
      case kGermanDual:
        r.multi = true;
        addText(r.languages, "de");
        break;
      case kNordic:
        r.multi = true;
        for (const char* l : {"sv", "no", "da", "fi"}) addText(r.subtitles, l);
        break;
      case kHardSubs:
        r.hardSubs = true;
        if (!h.val.empty()) addText(r.subtitles, h.val);
        break;
      case kEdition: addText(editions, h.val); break;
      case k3D: r.threeD = true; break;
      // Adds up over all hits. A mark without a number counts as 1 and one with the value "2" as
      // 2.
      case kProper: r.proper += std::max<int64_t>(1, readInt(h.val)); break;
      case kStreaming:
        if (r.streaming.empty()) r.streaming = h.val;
        break;
      case kBad: addText(r.bad, h.val); break;
      default: break;
    }
  }

  for (const auto& m : cjkMarks()) {
    // Searched in the whole name and not by token, because such text is often written without
    // spaces and may sit inside a longer token or a removed bracket.
    if (!contains(clean, m.text)) continue;
    if (m.kind == kAudioLang)
      addText(r.languages, m.val);
    else if (m.kind == kSubLang)
      addText(r.subtitles, m.val);
    else
      r.multi = true;
  }
  // A dual mark together with a leading bracket group is taken to mean Japanese and English audio.
  if (dual && st.bracketGroup) {
    addText(r.languages, "ja");
    addText(r.languages, "en");
  }
  // A UHD mark supplies the resolution only when no hit gave one.
  if (r.resolution == 0 && uhd) r.resolution = 2160;

  auto has = [](const std::vector<std::string>& v, std::string_view x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  for (auto code : hdrOrder)
    if (has(hdr, code)) r.hdr.emplace_back(code);
  // Only the most specific DTS form is kept: dts, dtshd and dtshdma together leave just dtshdma.
  // The next line tests all three richer forms again because this one may already have removed
  // dtshd.
  if (has(audio, "dtshdma") || has(audio, "dtsx")) std::erase(audio, "dtshd");
  if (has(audio, "dtshdma") || has(audio, "dtshd") || has(audio, "dtsx")) std::erase(audio, "dts");
  for (auto code : audioOrder)
    if (has(audio, code)) r.audio.emplace_back(code);

  for (const auto& e : editions) {
    if (!r.edition.empty()) r.edition += ", ";
    r.edition += e;
  }
  // Has to run before the size test below: the same season named twice must count as one.
  uniq(r.seasons);
  uniq(r.episodes);
  uniq(r.absolute);
  // An air date replaces season and episode numbers, while absolute numbers stay.
  if (!r.daily.empty()) {
    r.seasons.clear();
    r.episodes.clear();
  }
  // With exactly one season and no episodes, the absolute numbers are episodes of that season:
  // season 2 with absolute 5 becomes episode 5.
  if (r.seasons.size() == 1 && r.episodes.empty() && !r.absolute.empty()) {
    r.episodes = std::move(r.absolute);
    r.absolute.clear();
  }
  // Computed last, since both steps above can change the two lists.
  r.fullSeason = !r.seasons.empty() && r.episodes.empty();

  // cut never exceeds n, because w and f start at n and only get smaller, so the iterators stay in
  // range.
  std::vector<std::string> head(tokens.begin(), tokens.begin() + cut);
  std::vector<std::string> headLower(lower.begin(), lower.begin() + cut);
  Titles t = titles(head, headLower);
  r.title = std::move(t.title);
  r.altTitles = std::move(t.alt);
  return r;
}

namespace {

// Two tokens that detect's phrases read as one source mark ("web dl"), which the token words
// alone do not.
bool sourcePhrase(std::string_view a, std::string_view b) {
  // Has to cover the two-token source phrases detect knows; a pair left out here would let the
  // quick scan return a different source than parse.
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"web", "dl"}, {"web", "rip"}, {"blu", "ray"}, {"bd", "rip"}, {"br", "rip"}, {"dvd", "rip"},
      {"hd", "tv"},  {"hd", "ts"},   {"hd", "cam"},  {"hd", "tc"},  {"dvd", "scr"}};
  for (auto [x, y] : kPairs)
    if (a == x && b == y) return true;
  return false;
}

// A token of the resolution form tokHits knows ("1080p", "1080i50"), which no phrase claims.
bool resolutionToken(std::string_view t) {
  // No entry is the start of another, so the first that fits decides. "1080i50" leaves "50" after
  // the letter and passes; "1080p5" leaves one digit and fails.
  for (std::string_view lines : {"2160", "1440", "1080", "720", "576", "480", "360"}) {
    if (!startsWith(t, lines)) continue;
    std::string_view rest = t.substr(lines.size());
    if (rest.empty() || (rest[0] != 'p' && rest[0] != 'i')) return false;
    rest.remove_prefix(1);
    return rest.empty() || (rest.size() == 2 && rest[0] >= '0' && rest[0] <= '9' && rest[1] >= '0' && rest[1] <= '9');
  }
  return false;
}

}  // namespace

// What makes it sure, against parse:
// - The group is strip's, as there.
// - Source marks come from tag words (a whole token's, or for a token of no mark of its own the
//   words between its dashes) and from the source phrases; no other phrase and no numbering
//   claims a token that holds a source word. Where a phrase could read two tokens (or "hd-tv")
//   as a source, it gives up; the single-token forms of the other phrases are tag words of the
//   same source.
// - A strong mark always counts; a weak one only from where the title ends, which is never
//   after the first strong mark past the first token. So a weak mark counts for sure when a
//   strong source mark, a strong tag word or a resolution stands past the first token and not
//   after it; else it gives up.
std::optional<SourceAndGroup> quickSourceAndGroup(std::string_view name) {
  const std::string clean = base::validUTF8(name);
  Stripped st = strip(clean);
  // The tokens lower-cased in place: ASCII ones as lowerText does, the others through it.
  std::vector<std::string> lower = tokenize(st.rest);
  for (std::string& t : lower) {
    if (std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      t = base::lowerText(t);
      continue;
    }
    for (char& c : t)
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  const auto& words = tagWords();
  struct Mark {
    int at;
    std::string_view val;
    bool strong;
  };
  std::vector<Mark> marks;
  const int n = int(lower.size());
  int firstStrong = n;  // the first token past the first whose mark is surely strong
  std::vector<Hit> hits;
  for (int i = 0; i < n; ++i) {
    const std::string& t = lower[size_t(i)];
    // Gives up at once, since here only detect can tell whether the two tokens form one source.
    if (t == "hd-tv" || (i + 1 < n && sourcePhrase(t, lower[size_t(i + 1)]))) return std::nullopt;
    auto word = [&](std::string_view w) {
      auto it = words.find(w);
      if (it == words.end()) return false;
      // Leaves out the first token, as parse does for f.
      if (it->second.strong && i > 0) firstStrong = std::min(firstStrong, i);
      if (it->second.kind == kSource) marks.push_back({i, it->second.val, it->second.strong});
      return true;
    };
    // A token known as a whole is not split at its hyphens, so its parts cannot add a second mark.
    if (word(t)) continue;
    if (resolutionToken(t)) {
      if (i > 0) firstStrong = std::min(firstStrong, i);
      continue;
    }
    if (t.find('-') == std::string::npos) continue;
    hits.clear();
    tokHits(t, i, "", "", false, hits);
    // Any hit means the whole token has a meaning of its own, so its parts are not looked up.
    if (!hits.empty()) continue;
    for (std::string_view rest = t; !rest.empty();) {
      const size_t dash = rest.find('-');
      // An empty part, as between two hyphens in a row, is skipped. For the last part dash is npos
      // and substr takes all that remains.
      if (dash != 0) word(rest.substr(0, dash));
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
  }
  std::string source;
  // Runs after the whole scan because firstStrong is final only then. A weak mark on the first
  // token always gives up, as firstStrong is at least 1 there unless the name has no tokens at
  // all.
  for (const Mark& m : marks) {
    if (!m.strong && firstStrong > m.at) return std::nullopt;
    pickSource(source, m.val);
  }
  return SourceAndGroup{std::move(source), std::move(st.group)};
}

SourceAndGroup sourceAndGroup(std::string_view name) {
  if (auto quick = quickSourceAndGroup(name)) return std::move(*quick);
  // The full parse costs more but settles the cases the quick scan leaves open.
  Release r = parse(name);
  return {std::move(r.source), std::move(r.group)};
}

namespace {
// The same names and order are written out again in appendReleaseJSON, and the same names in
// from_json and scanRelease. A field added here has to be added to all three.
constexpr base::Fields kRelease{
    base::omitEmpty("name", &Release::name),
    base::omitEmpty("title", &Release::title),
    base::omitEmpty("alt_titles", &Release::altTitles),
    base::omitEmpty("year", &Release::year),
    base::omitEmpty("seasons", &Release::seasons),
    base::omitEmpty("episodes", &Release::episodes),
    base::omitEmpty("full_season", &Release::fullSeason),
    base::omitEmpty("absolute", &Release::absolute),
    base::omitEmpty("daily", &Release::daily),
    base::omitEmpty("resolution", &Release::resolution),
    base::omitEmpty("source", &Release::source),
    base::omitEmpty("codec", &Release::codec),
    base::omitEmpty("bit_depth", &Release::bitDepth),
    base::omitEmpty("hdr", &Release::hdr),
    base::omitEmpty("audio", &Release::audio),
    base::omitEmpty("channels", &Release::channels),
    base::omitEmpty("languages", &Release::languages),
    base::omitEmpty("multi", &Release::multi),
    base::omitEmpty("subtitles", &Release::subtitles),
    base::omitEmpty("hard_subs", &Release::hardSubs),
    base::omitEmpty("edition", &Release::edition),
    base::omitEmpty("three_d", &Release::threeD),
    base::omitEmpty("proper", &Release::proper),
    base::omitEmpty("group", &Release::group),
    base::omitEmpty("streaming", &Release::streaming),
    base::omitEmpty("bad", &Release::bad)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const Release& r) { kRelease.write(j, r); }

// The members of kRelease in its order, each left out when empty.
void appendReleaseJSON(std::string& out, const Release& r) {
  // Writes straight onto the end of out without building a JSON tree, so text already in out stays
  // in front.
  base::JSONObjectText o(out);
  auto str = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) o.str(k, v);
  };
  auto num = [&](std::string_view k, int64_t v) {
    if (v != 0) o.num(k, v);
  };
  auto flag = [&](std::string_view k, bool v) {
    // A flag is written only when true; its absence reads back as false.
    if (v) o.flag(k, true);
  };
  auto strs = [&](std::string_view k, const std::vector<std::string>& v) {
    if (!v.empty()) o.list(k, v, [](std::string& to, const std::string& e) { base::appendJSONString(to, e); });
  };
  auto nums = [&](std::string_view k, const std::vector<int64_t>& v) {
    if (!v.empty()) o.list(k, v, [](std::string& to, int64_t e) { base::appendJSONInt(to, e); });
  };
  str("name", r.name);
  str("title", r.title);
  strs("alt_titles", r.altTitles);
  num("year", r.year);
  nums("seasons", r.seasons);
  nums("episodes", r.episodes);
  flag("full_season", r.fullSeason);
  nums("absolute", r.absolute);
  str("daily", r.daily);
  num("resolution", r.resolution);
  str("source", r.source);
  str("codec", r.codec);
  num("bit_depth", r.bitDepth);
  strs("hdr", r.hdr);
  strs("audio", r.audio);
  str("channels", r.channels);
  strs("languages", r.languages);
  flag("multi", r.multi);
  strs("subtitles", r.subtitles);
  flag("hard_subs", r.hardSubs);
  str("edition", r.edition);
  flag("three_d", r.threeD);
  num("proper", r.proper);
  str("group", r.group);
  str("streaming", r.streaming);
  strs("bad", r.bad);
  o.end();
}

void from_json(const nlohmann::ordered_json& j, Release& r) {
  // Reset first, so a member missing from the JSON gets its default and not a value left from
  // before. JSON that is not an object gives an empty Release.
  r = Release{};
  if (!j.is_object()) return;
  base::readMember(j, "name", r.name);
  base::readMember(j, "title", r.title);
  base::readEach(j, "alt_titles", r.altTitles);
  base::readMember(j, "year", r.year);
  base::readEach(j, "seasons", r.seasons);
  base::readEach(j, "episodes", r.episodes);
  base::readMember(j, "full_season", r.fullSeason);
  base::readEach(j, "absolute", r.absolute);
  base::readMember(j, "daily", r.daily);
  base::readMember(j, "resolution", r.resolution);
  base::readMember(j, "source", r.source);
  base::readMember(j, "codec", r.codec);
  base::readMember(j, "bit_depth", r.bitDepth);
  base::readEach(j, "hdr", r.hdr);
  base::readEach(j, "audio", r.audio);
  base::readMember(j, "channels", r.channels);
  base::readEach(j, "languages", r.languages);
  base::readMember(j, "multi", r.multi);
  base::readEach(j, "subtitles", r.subtitles);
  base::readMember(j, "hard_subs", r.hardSubs);
  base::readMember(j, "edition", r.edition);
  base::readMember(j, "three_d", r.threeD);
  base::readMember(j, "proper", r.proper);
  base::readMember(j, "group", r.group);
  base::readMember(j, "streaming", r.streaming);
  base::readEach(j, "bad", r.bad);
}

bool scanRelease(std::string_view json, Release& out) {
  using Kind = base::JSONScan::Kind;
  base::JSONScan s(json);
  if (!s.object()) return false;
  // Filled on the side and moved to out only at the end, so a false return leaves the caller's
  // Release untouched.
  Release r;
  uint64_t seen = 0;
  // A null is consumed but sets nothing, so the field keeps its default.
  auto isNull = [&] { return s.peek() == Kind::Null; };
  auto text = [&](std::string& v) { return isNull() ? s.null() : s.string(v); };
  auto number = [&](int64_t& v) { return isNull() ? s.null() : s.integer(v); };
  auto flag = [&](bool& v) { return isNull() ? s.null() : s.boolean(v); };
  // A list replaces the field only when it is one; a null leaves it.
  auto texts = [&](std::vector<std::string>& v) {
    if (isNull()) return s.null();
    if (!s.array()) return false;
    // Elements go into a list of their own, and the field is replaced only once the loop has
    // ended.
    std::vector<std::string> list;
    while (s.element())
      if (!s.string(list.emplace_back())) return false;
    v = std::move(list);
    return s.ok();
  };
  auto numbers = [&](std::vector<int64_t>& v) {
    if (isNull()) return s.null();
    if (!s.array()) return false;
    std::vector<int64_t> list;
    while (s.element())
      if (!s.integer(list.emplace_back())) return false;
    v = std::move(list);
    return s.ok();
  };
  std::string_view k;
  while (s.member(k)) {
    // Stays -1 for an unknown member, which is skipped and may appear more than once.
    int bit = -1;
    bool ok = false;
    auto is = [&](std::string_view name, int b) {
      if (k != name) return false;
      bit = b;
      return true;
    };
    // The numbers follow the order of kRelease and serve only as bits in seen, so each must be
    // unique and below 64.
    if (is("name", 0)) ok = text(r.name);
    else if (is("title", 1)) ok = text(r.title);
    else if (is("alt_titles", 2)) ok = texts(r.altTitles);
    else if (is("year", 3)) ok = number(r.year);
    else if (is("seasons", 4)) ok = numbers(r.seasons);
    else if (is("episodes", 5)) ok = numbers(r.episodes);
    else if (is("full_season", 6)) ok = flag(r.fullSeason);
    else if (is("absolute", 7)) ok = numbers(r.absolute);
    else if (is("daily", 8)) ok = text(r.daily);
    else if (is("resolution", 9)) ok = number(r.resolution);
    else if (is("source", 10)) ok = text(r.source);
    else if (is("codec", 11)) ok = text(r.codec);
    else if (is("bit_depth", 12)) ok = number(r.bitDepth);
    else if (is("hdr", 13)) ok = texts(r.hdr);
    else if (is("audio", 14)) ok = texts(r.audio);
    else if (is("channels", 15)) ok = text(r.channels);
    else if (is("languages", 16)) ok = texts(r.languages);
    else if (is("multi", 17)) ok = flag(r.multi);
    else if (is("subtitles", 18)) ok = texts(r.subtitles);
    else if (is("hard_subs", 19)) ok = flag(r.hardSubs);
    else if (is("edition", 20)) ok = text(r.edition);
    else if (is("three_d", 21)) ok = flag(r.threeD);
    else if (is("proper", 22)) ok = number(r.proper);
    else if (is("group", 23)) ok = text(r.group);
    else if (is("streaming", 24)) ok = text(r.streaming);
    else if (is("bad", 25)) ok = texts(r.bad);
    else ok = s.skip();
    if (bit >= 0) {
      // A repeated member is the tree's to read: it keeps the last one.
      if (seen & (uint64_t{1} << bit)) return false;
      seen |= uint64_t{1} << bit;
    }
    if (!ok) return false;
  }
  if (!s.end()) return false;
  out = std::move(r);
  return true;
}

}  // namespace brindel::release
