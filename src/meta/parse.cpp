/*
 * Reads from a media path alone whether the file is an extra, an episode or a film, and which
 * numbers, titles, years and ids its names carry. The public entry points turn the path into valid
 * UTF-8 and hand it to one cascade, which splits it into folders and a name without extension and
 * returns at the first form that fits. Each form takes the show from the text before its marker,
 * or from the nearest folder that is not a season, and the episode title from the text after it.
 * The compiled patterns are the only shared state and are constant once built.
 */
#include "meta/parse.h"

#include <array>
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include "base/jsonfields.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/unicode.h"

namespace brindel::meta {

namespace parse_detail {

// The patterns of the reading, compiled once and shared by every call.
struct Patterns {
  // Group 3 is a second number with its own "e" ("S01E02-E03"), group 4 a bare one after a dash
  // ("S01E02-03"). The two stay apart because a bare number may belong to the title instead.
  RE2 seasonEpisode{R"((?i)(?:^|[^a-z0-9])s(\d{1,2})[ ._-]*e(\d{1,4})(?:[ ._-]*-?e(\d{1,4})|-(\d{2,3}))?(?:v\d)?(?:[^a-z0-9]|$))"};
  // The boundary before the season keeps picture sizes out: in "1920x1080" the "20" follows a
  // digit, so nothing matches.
  RE2 crossEpisode{R"((?i)(?:^|[^a-z0-9])(\d{1,2})x(\d{2,3})(?:v\d)?(?:[^a-z0-9]|$))"};
  RE2 seasonFolder{R"((?i)^(?:season|saison|staffel|temporada|s)[ ._-]*(\d{1,3})$)"};
  RE2 specialsFolder{R"((?i)^(specials?|sp[ée]ciaux)$)"};
  RE2 folderEpisode{R"((?i)(?:^|[ ._-])(?:e|ep|episode|épisode)[ ._-]*(\d{1,4})\b)"};
  RE2 leadingNumber{R"(^(\d{1,3})(?:[ ._-]|$))"};
  RE2 episodeWord{R"((?i)(?:^|[^\p{L}0-9])(ep|[ée]pisode)[ ._-]*(\d{1,4})(?:v\d)?(?:[^\p{L}0-9]|$))"};
  RE2 ova{R"((?i)(?:^|[ ._-])(?:oav|ova|oad)[ ._-]*(\d{1,3})(?:[ ._-]|$))"};
  // Needs spaces around the dash and at least two digits, so "Title - 7" is not read as an episode
  // here.
  RE2 dashNumber{R"(^(.+?)\s+-\s+(\d{2,4})(?:v\d)?(?:\s|\[|\(|$))"};
  RE2 yearAhead{R"(^\s*[(\[]?(?:19|20)\d{2}[)\]]?(?:[ ._]|$))"};
  RE2 year{R"((?:^|[ ._(\[])((?:19|20)\d{2})(?:[ ._)\]]|$))"};
  RE2 tmdbID{R"((?i)[\[{](?:tmdb|tmdbid)[-=](\d+)[\]}])"};
  RE2 imdbID{R"((?i)(?:^|[^a-z0-9])(tt\d{7,9})(?:[^a-z0-9]|$))"};
  RE2 editionTag{R"((?i)\{edition-([^}]+)\})"};
  RE2 initials{R"(^(?:[A-Za-z]\.){2,})"};
  RE2 brackets{R"(\[[^\]]*\]|\{[^}]*\})"};
  RE2 releaseTags{
      R"((?i)\b(2160p|1080p|1080i|720p|576p|480p|4k|uhd|hdr10?\+?|hdr|dv|dolby[ ._-]?vision|sdr|bluray|blu-ray|bdrip|brrip|bdremux|remux|web[ ._-]?dl|webrip|web|hdtv|dvdrip|dvd|hdrip|x264|x265|h[ ._]?264|h[ ._]?265|hevc|avc|av1|10bit|8bit|aac|ac3|eac3|e-ac-3|dts(?:-hd)?|truehd|atmos|flac|opus|ddp?5[ ._]1|5[ ._]1|7[ ._]1|2[ ._]0|multi|vff|vfq|vf2?|vostfr|truefrench|french|subfrench|proper|repack|internal|limited|complete|nf|amzn|dsnp|hmax|atvp)\b)"};

  Patterns() {
    // RE2 does not throw on a bad pattern but only records the error, so each member is listed for
    // this check; a new pattern has to be added to the list too.
    base::mustHaveCompiled({&seasonEpisode, &crossEpisode, &seasonFolder, &specialsFolder, &folderEpisode,
                            &leadingNumber, &episodeWord, &ova, &dashNumber, &yearAhead, &year, &tmdbID, &imdbID,
                            &editionTag, &initials, &brackets, &releaseTags});
  }
};

// Built at the first call; the language makes that initialisation happen once even when threads
// race, and matching on a const RE2 can be shared between threads.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

struct ExtraFolder {
  std::string_view name;
  std::string_view kind;
};
// Compared whole with the lower-cased folder name, so entries must be in lower case, and "Trailers
// 2" is no match.
constexpr std::array<ExtraFolder, 15> extraFolders{{
    {"extras", "other"}, {"bonus", "other"}, {"bonuses", "other"}, {"shorts", "other"},
    {"scenes", "other"}, {"other", "other"}, {"featurettes", "featurette"},
    {"behind the scenes", "making_of"}, {"making of", "making_of"}, {"making-of", "making_of"},
    {"deleted scenes", "deleted"}, {"scènes coupées", "deleted"}, {"interviews", "interview"},
    {"trailers", "trailer"}, {"bandes-annonces", "trailer"},
}};

// Entries must be lower-case ASCII: the cut in parseClean uses an entry's byte length as a count
// of runes. The array size must equal the number of rows, because a spare row would hold an empty
// suffix, which every name ends with.
constexpr std::array<ExtraFolder, 9> extraSuffixes{{
    {"-trailer", "trailer"}, {"-featurette", "featurette"}, {"-behindthescenes", "making_of"},
    {"-deleted", "deleted"}, {"-interview", "interview"}, {"-scene", "other"},
    {"-short", "other"}, {"-other", "other"}, {"-extra", "other"},
}};

// The first entry found wins, so a longer phrase must stand before the shorter one it contains:
// with "extended" first, "extended cut" would never be reported.
constexpr std::array<std::string_view, 24> editionWords{
    "director's cut", "directors cut", "director cut", "extended edition", "extended cut",
    "extended", "unrated", "uncut", "theatrical cut", "theatrical", "final cut",
    "ultimate edition", "ultimate cut", "special edition", "collector's edition",
    "anniversary edition", "remastered", "imax", "redux", "despecialized", "criterion",
    "open matte", "version longue", "version cinéma",
};

// One search of re over text from byte `from` (text is the context: "^" is its start).
struct Found {
  // A view, as are the groups in sub: the searched string must outlive this object and stay
  // unchanged. begin and end are byte offsets into this text and hold only for a group that has()
  // confirms.
  std::string_view text;
  std::array<re2::StringPiece, 6> sub{};
  int n = 0;
  bool has(int i) const { return i < n && sub[size_t(i)].data() != nullptr; }
  size_t begin(int i) const { return size_t(sub[size_t(i)].data() - text.data()); }
  size_t end(int i) const { return begin(i) + sub[size_t(i)].size(); }
  std::string_view str(int i) const {
    return has(i) ? std::string_view(sub[size_t(i)].data(), sub[size_t(i)].size()) : std::string_view();
  }
};

// Read f only after a true result, since text and n are set even when nothing matches. A null view
// is swapped for an empty one with an address, because a null pointer in sub is how has() tells a
// group that took no part.
bool find(const RE2& re, std::string_view text, Found& f, size_t from = 0) {
  static const char kEmpty[] = "";
  if (text.data() == nullptr) text = std::string_view(kEmpty, 0);
  f.text = text;
  f.n = 1 + re.NumberOfCapturingGroups();
  if (f.n > int(f.sub.size())) f.n = int(f.sub.size());
  return re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED, f.sub.data(), f.n);
}

bool matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// A decimal number of ASCII digits; one that does not fit reads as 0.
int64_t readNumber(std::string_view s) {
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    // Stops before n * 10 + 9 could overflow. The limit is slightly strict: 9223372036854775799 is
    // the largest value read, and the last few up to INT64_MAX give 0 as well.
    if (n > (INT64_MAX - 9) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string dotsToSpaces(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c == '.' || c == '_') c = ' ';
  return out;
}

// Replaces every bracket group by one space, except square-bracket groups that
// hold a year when keepYears is set.
std::string dropBrackets(std::string_view s, bool keepYears) {
  const auto& P = patterns();
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  Found f;
  // Searching from pos within the whole of s keeps the offsets absolute, so they can be used on s
  // directly.
  while (pos <= s.size() && find(P.brackets, s, f, pos)) {
    size_t b = f.begin(0), e = f.end(0);
    out.append(s.substr(pos, b - pos));
    std::string_view group = s.substr(b, e - b);
    // The brackets themselves serve as the year's separators: "[1999]" stays for titleYear to
    // find, while "[1080p]" and any curly group become a space.
    if (keepYears && group.front() == '[' && matches(P.year, group))
      out.append(group);
    else
      out += ' ';
    pos = e;  // a bracket group is never empty
  }
  if (pos < s.size()) out.append(s.substr(pos));
  return out;
}

// Cuts s where the first release tag begins.
std::string_view cutAtReleaseTag(std::string_view s) {
  Found f;
  if (find(patterns().releaseTags, s, f)) return s.substr(0, f.begin(0));
  return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string joinFolders(const std::vector<std::string>& folders, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += folders[i];
  }
  return out;
}

// s without its last n runes (s is valid UTF-8).
std::string_view dropLastRunes(std::string_view s, size_t n) {
  size_t e = s.size();
  while (n > 0 && e > 0) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so "é" goes as one
    // rune of two bytes. With fewer than n runes the result is empty.
    --e;
    while (e > 0 && (static_cast<unsigned char>(s[e]) & 0xC0) == 0x80) --e;
    --n;
  }
  return s.substr(0, e);
}

}  // namespace parse_detail

using namespace parse_detail;

// The year in UTC, not in the local time zone.
int currentYear() {
  auto now = std::chrono::system_clock::now();
  auto days = std::chrono::floor<std::chrono::days>(now);
  return int(std::chrono::year_month_day(days).year());
}

std::string cleanTitle(std::string_view text) {
  std::string s = dropBrackets(text, false);
  std::string_view cut = cutAtReleaseTag(s);
  // A text that opens with initials, such as "S.W.A.T.", keeps all its dots and underscores;
  // elsewhere they stand for spaces. It is trimmed for the test because the pattern is anchored
  // and a dropped bracket group leaves a space in front.
  std::string work = matches(patterns().initials, base::trimUnicodeSpace(cut)) ? std::string(cut) : dotsToSpaces(cut);

  std::string_view v = work;
  // The counts tell a stray parenthesis from a paired one. "Film (", left when a year is cut off,
  // loses its "(", while "Film (Part 1)" has one of each and keeps both.
  int64_t open = 0, close = 0;
  for (char c : v) {
    if (c == '(') ++open;
    if (c == ')') ++close;
  }
  // Strings rather than characters, since the long dashes take several bytes. "[" is here because
  // titleYear cuts just before the digits of "[1999]" and leaves it unclosed.
  static constexpr std::array<std::string_view, 6> trimSet{" ", "-", "–", "—", ":", "["};
  for (;;) {
    // Repeats until a full pass removes nothing, as taking off one mark can expose another, for
    // example the space behind a dash.
    for (bool again = true; again && !v.empty();) {
      again = false;
      for (auto t : trimSet) {
        while (startsWith(v, t)) v.remove_prefix(t.size()), again = true;
        while (endsWith(v, t)) v.remove_suffix(t.size()), again = true;
      }
    }
    if (v.empty()) break;
    if (v.back() == '(' || (v.back() == ')' && close > open)) {
      (v.back() == '(' ? open : close)--;
      v.remove_suffix(1);
      continue;
    }
    if (v.front() == ')' || (v.front() == '(' && open > close)) {
      (v.front() == '(' ? open : close)--;
      v.remove_prefix(1);
      continue;
    }
    break;
  }
  std::string out;
  for (auto w : base::unicodeFields(v)) {
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

TitleYear titleYear(std::string_view text, int thisYear) {
  const auto& P = patterns();
  std::string s = dropBrackets(text, true);
  std::string_view sv = s;
  size_t cut = sv.size();
  int64_t year = 0;
  size_t off = 0;
  Found f;
  // Each round searches a fresh substring instead of passing a start offset: a match consumes the
  // separator after the year, and only at the start of a new text does "^" let the next year match
  // without one. In "1917.2019" the first match takes "1917.", then "2019" is still found.
  while (off <= sv.size() && find(P.year, sv.substr(off), f)) {
    size_t digits = off + f.begin(1);
    int64_t y = readNumber(f.str(1));
    // The last acceptable year wins. One at the very start is taken as title, so "1917.2019" gives
    // "1917" and 2019; one more than two years ahead is passed over, so with thisYear 2024 "Blade
    // Runner 2049 2017" gives "Blade Runner 2049" and 2017.
    if (digits != 0 && y <= thisYear + 2) {
      cut = digits;
      year = y;
    }
    off += f.end(0);
  }
  std::string_view head = cutAtReleaseTag(sv.substr(0, cut));
  return {cleanTitle(head), year};
}

// Text that cleans to an empty title, such as a lone "[Group]", counts as no text. The walk then
// goes from the innermost folder outward and ends at the first one that is not a season or
// specials folder, even if that one yields no title.
TitleYear showFromContext(std::string_view text, const std::vector<std::string>& folders, int thisYear) {
  const auto& P = patterns();
  if (!text.empty()) {
    auto ty = titleYear(text, thisYear);
    if (!ty.title.empty()) return ty;
  }
  for (size_t i = folders.size(); i-- > 0;) {
    std::string_view name = base::trimUnicodeSpace(folders[i]);
    if (matches(P.seasonFolder, name) || matches(P.specialsFolder, name)) continue;
    return titleYear(name, thisYear);
  }
  return {};
}

std::string titleCase(std::string_view text) {
  std::string out;
  for (auto w : base::unicodeFields(text)) {
    if (!out.empty()) out += ' ';
    size_t i = 0;
    // decodeRune moves i past the first rune, so the append below adds just the rest of the word.
    char32_t r = base::decodeRune(w, i);
    base::appendRune(out, base::upperRune(r));
    out.append(w.substr(i));
  }
  return out;
}

// Dots and underscores become spaces first so that "Directors.Cut" meets the spaced entries. The
// result is the list's wording in title case, not the name's own spelling.
std::string findEdition(std::string_view text) {
  std::string low = base::lowerText(dotsToSpaces(text));
  for (auto w : editionWords)
    if (low.find(w) != std::string::npos) return titleCase(w);
  return {};
}

// Gives -1 for a folder that is no season and 0 for specials, so callers must test for >= 0, not
// for non-zero. The pattern allows three digits at most, which always fits an int.
int folderSeason(std::string_view name) {
  const auto& P = patterns();
  std::string_view t = base::trimUnicodeSpace(name);
  int64_t n = 0;
  re2::StringPiece in(t.data(), t.size());
  std::string num;
  if (RE2::FullMatch(in, P.seasonFolder, &num)) {
    n = readNumber(num);
    return int(n);
  }
  if (matches(P.specialsFolder, t)) return 0;
  return -1;
}

// Reduces a title to lower-case letters and digits without spaces or punctuation: "Amélie 2"
// becomes "amelie2". Letters outside the folded ranges, such as Japanese ones, are kept as they
// are.
std::string normalize(std::string_view title) {
  std::string low = base::lowerText(title);
  std::string out;
  out.reserve(low.size());
  for (size_t i = 0; i < low.size();) {
    char32_t r = base::decodeRune(low, i);
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      out += char(r);
      continue;
    }
    // Combining marks are not letters and drop out here, so "e" followed by a combining accent
    // gives the same "e" as the single letter "é".
    if (r < 0x80 || !u_isalpha(UChar32(r))) continue;
    // This local does not get in the way of base::appendRune below: a name before "::" is looked
    // up only among namespaces and types.
    char base = 0;
    if (r >= 0xE0 && r <= 0xE6) base = 'a';
    else if (r == 0xE7) base = 'c';
    else if (r >= 0xE8 && r <= 0xEB) base = 'e';
    else if (r >= 0xEC && r <= 0xEF) base = 'i';
    else if (r == 0xF1) base = 'n';
    else if ((r >= 0xF2 && r <= 0xF6) || r == 0xF8 || r == 0x153) base = 'o';
    else if (r >= 0xF9 && r <= 0xFC) base = 'u';
    else if (r == 0xFD || r == 0xFF) base = 'y';
    if (base)
      out += base;
    else
      base::appendRune(out, r);
  }
  return out;
}

namespace {

// The numbers of an episode read before or after its marker.
void setShow(Parsed& p, std::string_view before, const std::vector<std::string>& folders, int thisYear) {
  // For "Show (2010)/Season 1/S01E02.mkv" nothing stands before the marker, the season folder is
  // skipped, and the show becomes "Show" with the year 2010.
  auto ty = showFromContext(before, folders, thisYear);
  p.show = std::move(ty.title);
  p.showYear = ty.year;
}

// Kept as one function: a cascade of name forms tried in a fixed order, the first that matches
// wins; the order is the rule, and each form is a few lines over the same cleaned name.
Parsed parseClean(const std::string& path, int thisYear) {
  const auto& P = patterns();
  Parsed p;
  std::string norm = path;
  for (auto& c : norm)
    if (c == '\\') c = '/';

  // The code relies on split returning at least one piece, even for an empty path, as back() on an
  // empty vector is undefined.
  std::vector<std::string> folders = base::split(norm, "/");
  std::string file = std::move(folders.back());
  folders.pop_back();
  std::string name = file;
  // Everything after the last dot is dropped, whether or not it is a real extension: "Film.2010"
  // without one would lose its year.
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  // nv looks into name, and parent points into folders; neither may be modified from here on.
  std::string_view nv = name;
  const std::string* parent = folders.empty() ? nullptr : &folders.back();

  Found f;
  // Ids are searched in the whole path, so a tag on a folder counts for the files below it; the
  // leftmost one wins. This comes before the extras because those return early and should carry
  // the ids too.
  if (find(P.tmdbID, norm, f)) p.tmdb = readNumber(f.str(1));
  if (find(P.imdbID, norm, f)) p.imdb = base::lowerText(f.str(1));

  // Extras by folder, from the parent outward.
  for (size_t i = folders.size(); i-- > 0;) {
    std::string low = base::lowerText(folders[i]);
    for (const auto& row : extraFolders) {
      if (low != row.name) continue;
      p.kind = "extra";
      p.extraKind = row.kind;
      p.title = titleYear(nv, thisYear).title;
      // i is the index of the extras folder, so the owner is everything above it. "Film
      // (2010)/Trailers/Teaser.mkv" gives the title "Teaser", extraOf "Film (2010)", show "Film"
      // and year 2010.
      p.extraOf = joinFolders(folders, i);
      std::vector<std::string> above(folders.begin(), folders.begin() + long(i));
      auto ty = showFromContext("", above, thisYear);
      p.show = std::move(ty.title);
      p.year = ty.year;
      return p;
    }
  }

  // Extras by suffix.
  {
    std::string low = base::lowerText(nv);
    for (const auto& row : extraSuffixes) {
      if (!endsWith(low, row.name)) continue;
      p.kind = "extra";
      p.extraKind = row.kind;
      // The suffix was matched on the lower-cased copy, whose byte length can differ from the
      // original's, so the original is shortened by runes instead of bytes.
      p.title = titleYear(dropLastRunes(nv, row.name.size()), thisYear).title;
      p.extraOf = joinFolders(folders, folders.size());
      return p;
    }
  }

  // An explicit tag is read before the episode forms so that they carry it too, and for films it
  // takes precedence over the word list.
  if (find(P.editionTag, nv, f)) p.edition = std::string(base::trimUnicodeSpace(f.str(1)));

  // S01E02, with an optional second episode.
  if (find(P.seasonEpisode, nv, f)) {
    p.kind = "episode";
    p.season = readNumber(f.str(1));
    // Wherever a season is set, special is set with it, which tells a real season 0 from an
    // episode whose season is unknown.
    p.special = p.season == 0;
    p.episode = readNumber(f.str(2));
    size_t titleFrom = f.end(0);
    if (f.has(3)) {
      p.episodeEnd = readNumber(f.str(3));
    } else if (f.has(4)) {
      int64_t end = readNumber(f.str(4));
      // A bare number is a range end only when it is larger than the episode. "S01E02-03" ends at
      // 3; in "S01E12-10 Things" the 10 is not above 12, so the title starts at it and reads "10
      // Things".
      if (end > p.episode)
        p.episodeEnd = end;
      else
        titleFrom = f.begin(4);
    }
    setShow(p, nv.substr(0, f.begin(0)), folders, thisYear);
    p.title = cleanTitle(nv.substr(titleFrom));
    return p;
  }

  // 1x02.
  if (find(P.crossEpisode, nv, f)) {
    p.kind = "episode";
    p.season = readNumber(f.str(1));
    p.special = p.season == 0;
    p.episode = readNumber(f.str(2));
    setShow(p, nv.substr(0, f.begin(0)), folders, thisYear);
    p.title = cleanTitle(nv.substr(f.end(0)));
    return p;
  }

  // OVA 3.
  if (find(P.ova, nv, f)) {
    p.kind = "episode";
    p.special = true;
    p.season = 0;
    p.episode = readNumber(f.str(1));
    setShow(p, nv.substr(0, f.begin(0)), folders, thisYear);
    p.title = cleanTitle(nv.substr(f.end(0)));
    return p;
  }

  // "Ep 7", "Episode 7": the long word only in a name without a year.
  if (find(P.episodeWord, nv, f)) {
    int64_t n = readNumber(f.str(2));
    // A group of two bytes is the short "ep", which counts in any name. The long word with a year
    // is left to the film branch: "Star Wars Episode 4 (1977)" stays a film.
    bool counts = f.str(1).size() == 2 || !matches(P.year, nv);
    if (counts && n > 0) {
      p.kind = "episode";
      int season = parent ? folderSeason(*parent) : -1;
      if (season >= 0) {
        p.season = season;
        p.special = season == 0;
      } else {
        // Without a season folder the number is kept as an absolute one as well, since no season
        // is known.
        p.absolute = n;
      }
      p.episode = n;
      setShow(p, nv.substr(0, f.begin(0)), folders, thisYear);
      p.title = cleanTitle(nv.substr(f.end(0)));
      return p;
    }
  }

  // "Title - 012".
  if (find(P.dashNumber, nv, f) && !matches(P.yearAhead, nv.substr(f.end(2)))) {
    int64_t n = readNumber(f.str(2));
    // Values from 1900 to 2100 are taken for years, so "Title - 2010" falls through and becomes a
    // film of 2010.
    if (n > 0 && (n < 1900 || n > 2100)) {
      p.kind = "episode";
      p.absolute = p.episode = n;
      setShow(p, f.str(1), folders, thisYear);
      p.title = cleanTitle(nv.substr(f.end(0)));
      return p;
    }
  }

  // A numbered file in a season folder.
  if (parent) {
    int season = folderSeason(*parent);
    if (season >= 0) {
      int64_t n = 0;
      // Kept apart from f, which the next search overwrites; the leading number's end is still
      // needed for the title. "Season 2/03 - Pilot.mkv" gives episode 3 and "Pilot".
      Found lead;
      bool hasLead = find(P.leadingNumber, nv, lead);
      if (find(P.folderEpisode, nv, f))
        n = readNumber(f.str(1));
      else if (hasLead)
        n = readNumber(lead.str(1));
      if (n > 0) {
        p.kind = "episode";
        p.season = season;
        p.special = season == 0;
        p.episode = n;
        // The season folder is left out, so the search for the show starts at its parent.
        std::vector<std::string> above(folders.begin(), folders.end() - 1);
        setShow(p, "", above, thisYear);
        p.title = cleanTitle(hasLead ? nv.substr(lead.end(0)) : nv);
        return p;
      }
    }
  }

  // A film.
  p.kind = "movie";
  auto ty = titleYear(nv, thisYear);
  p.title = std::move(ty.title);
  p.year = ty.year;
  if (p.edition.empty()) p.edition = findEdition(nv);
  if ((p.year == 0 || p.title.empty()) && parent) {
    auto up = titleYear(*parent, thisYear);
    // When the year comes from the folder, its title comes along, so that both describe the same
    // name: "The Matrix (1999)/mtrx.mkv" gives "The Matrix" and 1999. A folder without a year
    // replaces only an empty title.
    if (p.year == 0 && up.year != 0) {
      p.year = up.year;
      if (!up.title.empty()) p.title = up.title;
    }
    if (p.title.empty()) p.title = up.title;
    if (p.edition.empty()) p.edition = findEdition(*parent);
  }
  return p;
}

}  // namespace

// The conversion comes first because the RE2 patterns match UTF-8 and dropLastRunes requires it to
// be valid.
Parsed parse(std::string_view path, int thisYear) { return parseClean(base::validUTF8(path), thisYear); }
Parsed parse(std::string_view path) { return parse(path, currentYear()); }

// Only the last path component is read, so folders supply no show, season or id. The kind is
// forced to "episode" even where the cascade saw a film or an extra; the other fields keep what
// that reading put there.
Parsed parseEpisodeName(std::string_view path, int thisYear) {
  std::string clean = base::validUTF8(path);
  for (auto& c : clean)
    if (c == '\\') c = '/';
  std::string last = clean.substr(clean.rfind('/') == std::string::npos ? 0 : clean.rfind('/') + 1);
  Parsed p = parseClean(last, thisYear);
  p.kind = "episode";
  if (p.episode == 0 && p.absolute == 0) {
    Found f;
    // last still has its extension, whose dot serves as the separator after the number: "07.mkv"
    // gives episode and absolute 7.
    if (find(patterns().leadingNumber, last, f)) p.absolute = p.episode = readNumber(f.str(1));
  }
  return p;
}
Parsed parseEpisodeName(std::string_view path) { return parseEpisodeName(path, currentYear()); }

namespace {
// Writing and reading share this table, so renaming a key also stops JSON written under the old
// name from filling that field.
constexpr base::Fields kParsed{
    base::field("kind", &Parsed::kind),
    base::field("title", &Parsed::title),
    base::omitEmpty("year", &Parsed::year),
    base::omitEmpty("show", &Parsed::show),
    base::omitEmpty("show_year", &Parsed::showYear),
    base::omitEmpty("season", &Parsed::season),
    base::omitEmpty("special", &Parsed::special),
    base::omitEmpty("episode", &Parsed::episode),
    base::omitEmpty("episode_end", &Parsed::episodeEnd),
    base::omitEmpty("absolute", &Parsed::absolute),
    base::omitEmpty("edition", &Parsed::edition),
    base::omitEmpty("extra_kind", &Parsed::extraKind),
    base::omitEmpty("extra_of", &Parsed::extraOf),
    base::omitEmpty("tmdb", &Parsed::tmdb),
    base::omitEmpty("imdb", &Parsed::imdb)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const Parsed& p) { kParsed.write(j, p); }

void from_json(const nlohmann::ordered_json& j, Parsed& p) {
  // Resets first, so that a key absent from j leaves the default and not a value from the object's
  // earlier use.
  p = Parsed{};
  kParsed.read(j, p);
}

}  // namespace brindel::meta
