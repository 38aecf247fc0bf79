/*
 * Reduces titles to comparison keys and tests them for equality. words4match folds a text and
 * splits it into words, and variants joins those words without spaces into one to four keys, so
 * spacing never matters. matches builds the keys of the release's title and alternative titles and
 * looks for a key of the wanted titles among them. The wanted side's keys come from a small cache
 * in each thread, so repeated calls with the same list reduce only the release.
 */
#include "release/match.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/text.h"
#include "base/unicode.h"

namespace brindel::release {

namespace match_detail {

// The bare "l" is here because words4match cuts "l'" off as a word of its own: "L'Avventura" gives
// the keys "lavventura" and "avventura".
constexpr std::array<std::string_view, 24> leadingArticles{
    "the", "a", "an", "le", "la", "les", "l", "der", "die", "das", "el", "los",
    "las", "il", "lo", "gli", "un", "une", "ein", "eine", "het", "de", "o", "os"};
constexpr std::array<std::string_view, 5> countrySuffixes{"us", "uk", "au", "nz", "ca"};
constexpr std::array<std::string_view, 3> joinWords{"and", "et", "und"};

struct Numeral {
  std::string_view word, digits;
};
// Looked up by whole word only, so "Rocky II" and "Rocky Two" both end in 2. Single letters such
// as "v" and "x" are not listed and stay letters.
constexpr std::array<Numeral, 17> numeralWords{{
    {"ii", "2"}, {"iii", "3"}, {"iv", "4"}, {"vi", "6"}, {"vii", "7"}, {"viii", "8"}, {"ix", "9"},
    {"one", "1"}, {"two", "2"}, {"three", "3"}, {"four", "4"}, {"five", "5"}, {"six", "6"},
    {"seven", "7"}, {"eight", "8"}, {"nine", "9"}, {"ten", "10"},
}};

struct Fold {
  char32_t letter;
  std::string_view with;
};
// These letters have no canonical decomposition, so the NFD step in foldText would leave them as
// they are. Only lower-case forms are needed, since the text is lower-cased first.
constexpr std::array<Fold, 8> foldLetters{{
    {U'ß', "ss"}, {U'æ', "ae"}, {U'œ', "oe"}, {U'ø', "o"}, {U'ł', "l"}, {U'đ', "d"}, {U'ı', "i"}, {U'þ', "th"},
}};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

const RE2& yearSuffix() {
  static const RE2 re(R"(\s*\(\d{4}\)\s*$)");
  return re;
}

// Lower case, the fold letters replaced, decomposed, nonspacing marks dropped.
std::u32string foldText(std::string_view text) {
  std::string low = base::lowerText(text);
  std::string folded;
  folded.reserve(low.size());
  for (size_t i = 0; i < low.size();) {
    size_t at = i;
    char32_t r = base::decodeRune(low, i);
    auto f = std::find_if(foldLetters.begin(), foldLetters.end(), [&](const Fold& x) { return x.letter == r; });
    if (f != foldLetters.end())
      folded.append(f->with);
    else
      folded.append(low, at, i - at);
  }
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(folded.data(), int32_t(folded.size())));
  icu::UnicodeString decomposed;
  // If ICU fails, the text goes on undecomposed: accented letters then keep their accents, but no
  // text is lost.
  if (U_SUCCESS(err)) decomposed = nfd->normalize(u, err);
  if (U_FAILURE(err)) decomposed = u;
  std::u32string out;
  out.reserve(size_t(decomposed.length()));
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    out.push_back(char32_t(c));
  }
  return out;
}

}  // namespace match_detail

using namespace match_detail;

namespace {

// Whether every byte of the text is ASCII: such a text folds to itself lower-cased (no letter
// of the fold table, nothing to decompose, no marks), read without the normalizer.
bool asciiOnly(std::string_view text) {
  for (unsigned char b : text)
    if (b >= 0x80) return false;
  return true;
}

}  // namespace

std::vector<std::string> words4match(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  auto endWord = [&] {
    if (cur.empty()) return;
    // Join words are dropped here, before variants sees them, so "Fast and Furious" and "Fast
    // Furious" give the same key.
    if (!in(joinWords, cur)) {
      auto n = std::find_if(numeralWords.begin(), numeralWords.end(), [&](const Numeral& x) { return x.word == cur; });
      words.emplace_back(n != numeralWords.end() ? std::string(n->digits) : cur);
    }
    cur.clear();
  };
  auto take = [&](char32_t r) {
    if (base::isWordRune(r)) {
      base::appendRune(cur, r);
      return;
    }
    // An apostrophe does not end a word, so "Ocean's" becomes "oceans". Only after a lone "l" or
    // "d" does it split.
    if (r == U'\'' || r == U'`' || r == U'\u2019') {
      if (cur == "l" || cur == "d") endWord();
      return;
    }
    endWord();
  };
  if (asciiOnly(text)) {
    for (unsigned char b : text) take(b >= 'A' && b <= 'Z' ? char32_t(b + 32) : char32_t(b));
  } else {
    for (char32_t r : foldText(base::validUTF8(text))) take(r);
  }
  endWord();
  return words;
}

std::vector<std::string> variants(std::string_view title) {
  std::vector<std::string> words = words4match(title);
  std::vector<std::string> out;
  if (words.empty()) return out;
  auto joined = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += words[i];
    return s;
  };
  auto add = [&](std::string v) {
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  };
  out.push_back(joined(0, words.size()));
  // An article is dropped only when another word remains, so a title that is just "It" or "A"
  // keeps its key.
  const bool article = words.size() >= 2 && in(leadingArticles, words.front());
  if (article) add(joined(1, words.size()));
  // "The Office US" gives "theofficeus", "officeus", "theoffice" and "office". Dropping both ends
  // needs three words, or nothing would be left.
  if (words.size() >= 2 && in(countrySuffixes, words.back())) {
    add(joined(0, words.size() - 1));
    if (article && words.size() >= 3) add(joined(1, words.size() - 1));
  }
  return out;
}

namespace {

// The keys of the wanted titles, each without a trailing "(year)": the last few lists asked
// for on this thread kept with their keys, as a search judges every item against one target.
const std::vector<std::string>& wantedKeys(const std::vector<std::string>& wanted) {
  struct Kept {
    std::vector<std::string> names, keys;
    bool set = false;
  };
  // Four slots, refilled in turn. The reference returned points into a slot, so it holds until the
  // fourth later miss on the same thread overwrites it.
  thread_local std::array<Kept, 4> kept;
  thread_local size_t next = 0;
  for (const Kept& k : kept)
    if (k.set && k.names == wanted) return k.keys;
  Kept& k = kept[next];
  next = (next + 1) % kept.size();
  k.names = wanted;
  k.keys.clear();
  for (const auto& title : wanted) {
    std::string t = base::validUTF8(title);
    // The year goes before the keys are made, or "Dune (2021)" would give "dune2021" and miss a
    // release titled "Dune".
    RE2::Replace(&t, yearSuffix(), "");
    for (auto& v : variants(t)) k.keys.push_back(std::move(v));
  }
  k.set = true;
  return k.keys;
}

}  // namespace

bool matches(const std::vector<std::string>& wanted, int64_t wantedYear, const Release& r) {
  // Tested before any key is built. A zero year on either side skips the test; 2010 against 2011
  // passes, 2010 against 2012 does not.
  if (r.year != 0 && wantedYear != 0 && (r.year - wantedYear > 1 || wantedYear - r.year > 1)) return false;
  std::vector<std::string> keys = variants(r.title);
  for (const auto& alt : r.altTitles) {
    auto v = variants(alt);
    keys.insert(keys.end(), v.begin(), v.end());
  }
  if (keys.empty()) return false;
  for (const auto& v : wantedKeys(wanted))
    if (std::find(keys.begin(), keys.end(), v) != keys.end()) return true;
  return false;
}

}  // namespace brindel::release
