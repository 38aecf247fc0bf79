/*
 * Replaces HTML character references in a single pass from left to right. unescapeHTML copies
 * ordinary bytes and, at each '&', hands the position to numeric or namedRef, depending on whether
 * a '#' follows. Both answer with a code point and the number of bytes the reference takes up,
 * counted from the '&'. A length of 0 means there is no reference, and the '&' is then copied as
 * plain text. The tables are constant and nothing is kept between calls.
 */
#include "base/html.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "base/text.h"

namespace brindel::base {

namespace {

// One row of the lookup table: the name without '&' and ';', matched with regard to case, and the
// code point it stands for.
struct Named {
  std::string_view name;
  char32_t rune;
};

// The named references of HTML 4, sorted by name for the binary search.
constexpr Named kNamed[] = {
    {"AElig", 198},   {"Aacute", 193},  {"Acirc", 194},   {"Agrave", 192},  {"Alpha", 913},   {"Aring", 197},
    {"Atilde", 195},  {"Auml", 196},    {"Beta", 914},    {"Ccedil", 199},  {"Chi", 935},     {"Dagger", 8225},
    {"Delta", 916},   {"ETH", 208},     {"Eacute", 201},  {"Ecirc", 202},   {"Egrave", 200},  {"Epsilon", 917},
    {"Eta", 919},     {"Euml", 203},    {"Gamma", 915},   {"Iacute", 205},  {"Icirc", 206},   {"Igrave", 204},
    {"Iota", 921},    {"Iuml", 207},    {"Kappa", 922},   {"Lambda", 923},  {"Mu", 924},      {"Ntilde", 209},
    {"Nu", 925},      {"OElig", 338},   {"Oacute", 211},  {"Ocirc", 212},   {"Ograve", 210},  {"Omega", 937},
    {"Omicron", 927}, {"Oslash", 216},  {"Otilde", 213},  {"Ouml", 214},    {"Phi", 934},     {"Pi", 928},
    {"Prime", 8243},  {"Psi", 936},     {"Rho", 929},     {"Scaron", 352},  {"Sigma", 931},   {"THORN", 222},
    {"Tau", 932},     {"Theta", 920},   {"Uacute", 218},  {"Ucirc", 219},   {"Ugrave", 217},  {"Upsilon", 933},
    {"Uuml", 220},    {"Xi", 926},      {"Yacute", 221},  {"Yuml", 376},    {"Zeta", 918},    {"aacute", 225},
    {"acirc", 226},   {"acute", 180},   {"aelig", 230},   {"agrave", 224},  {"alefsym", 8501}, {"alpha", 945},
    {"amp", 38},      {"and", 8743},    {"ang", 8736},    {"apos", 39},     {"aring", 229},   {"asymp", 8776},
    {"atilde", 227},  {"auml", 228},    {"bdquo", 8222},  {"beta", 946},    {"brvbar", 166},  {"bull", 8226},
    {"cap", 8745},    {"ccedil", 231},  {"cedil", 184},   {"cent", 162},    {"chi", 967},     {"circ", 710},
    {"clubs", 9827},  {"cong", 8773},   {"copy", 169},    {"crarr", 8629},  {"cup", 8746},    {"curren", 164},
    {"dArr", 8659},   {"dagger", 8224}, {"darr", 8595},   {"deg", 176},     {"delta", 948},   {"diams", 9830},
    {"divide", 247},  {"eacute", 233},  {"ecirc", 234},   {"egrave", 232},  {"empty", 8709},  {"emsp", 8195},
    {"ensp", 8194},   {"epsilon", 949}, {"equiv", 8801},  {"eta", 951},     {"eth", 240},     {"euml", 235},
    {"euro", 8364},   {"exist", 8707},  {"fnof", 402},    {"forall", 8704}, {"frac12", 189},  {"frac14", 188},
    {"frac34", 190},  {"frasl", 8260},  {"gamma", 947},   {"ge", 8805},     {"gt", 62},       {"hArr", 8660},
    {"harr", 8596},   {"hearts", 9829}, {"hellip", 8230}, {"iacute", 237},  {"icirc", 238},   {"iexcl", 161},
    {"igrave", 236},  {"image", 8465},  {"infin", 8734},  {"int", 8747},    {"iota", 953},    {"iquest", 191},
    {"isin", 8712},   {"iuml", 239},    {"kappa", 954},   {"lArr", 8656},   {"lambda", 955},  {"lang", 9001},
    {"laquo", 171},   {"larr", 8592},   {"lceil", 8968},  {"ldquo", 8220},  {"le", 8804},     {"lfloor", 8970},
    {"lowast", 8727}, {"loz", 9674},    {"lrm", 8206},    {"lsaquo", 8249}, {"lsquo", 8216},  {"lt", 60},
    {"macr", 175},    {"mdash", 8212},  {"micro", 181},   {"middot", 183},  {"minus", 8722},  {"mu", 956},
    {"nabla", 8711},  {"nbsp", 160},    {"ndash", 8211},  {"ne", 8800},     {"ni", 8715},     {"not", 172},
    {"notin", 8713},  {"nsub", 8836},   {"ntilde", 241},  {"nu", 957},      {"oacute", 243},  {"ocirc", 244},
    {"oelig", 339},   {"ograve", 242},  {"oline", 8254},  {"omega", 969},   {"omicron", 959}, {"oplus", 8853},
    {"or", 8744},     {"ordf", 170},    {"ordm", 186},    {"oslash", 248},  {"otilde", 245},  {"otimes", 8855},
    {"ouml", 246},    {"para", 182},    {"part", 8706},   {"permil", 8240}, {"perp", 8869},   {"phi", 966},
    {"pi", 960},      {"piv", 982},     {"plusmn", 177},  {"pound", 163},   {"prime", 8242},  {"prod", 8719},
    {"prop", 8733},   {"psi", 968},     {"quot", 34},     {"rArr", 8658},   {"radic", 8730},  {"rang", 9002},
    {"raquo", 187},   {"rarr", 8594},   {"rceil", 8969},  {"rdquo", 8221},  {"real", 8476},   {"reg", 174},
    {"rfloor", 8971}, {"rho", 961},     {"rlm", 8207},    {"rsaquo", 8250}, {"rsquo", 8217},  {"sbquo", 8218},
    {"scaron", 353},  {"sdot", 8901},   {"sect", 167},    {"shy", 173},     {"sigma", 963},   {"sigmaf", 962},
    {"sim", 8764},    {"spades", 9824}, {"sub", 8834},    {"sube", 8838},   {"sum", 8721},    {"sup", 8835},
    {"sup1", 185},    {"sup2", 178},    {"sup3", 179},    {"supe", 8839},   {"szlig", 223},   {"tau", 964},
    {"there4", 8756}, {"theta", 952},   {"thetasym", 977}, {"thinsp", 8201}, {"thorn", 254},  {"tilde", 732},
    {"times", 215},   {"trade", 8482},  {"uArr", 8657},   {"uacute", 250},  {"uarr", 8593},   {"ucirc", 251},
    {"ugrave", 249},  {"uml", 168},     {"upsih", 978},   {"upsilon", 965}, {"uuml", 252},    {"weierp", 8472},
    {"xi", 958},      {"yacute", 253},  {"yen", 165},     {"yuml", 255},    {"zeta", 950},    {"zwj", 8205},
    {"zwnj", 8204},
};

// What 0x80 to 0x9F stand for when a numeric reference names them (Windows-1252).
constexpr std::array<char32_t, 32> kC1 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Plain ASCII ranges, independent of the locale; the bytes of a multi-byte UTF-8 character fall
// outside them and so end a name.
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The numeric reference at s[i] ("&#…"); the rune and the length read, 0 when it is none.
std::pair<char32_t, size_t> numeric(std::string_view s, size_t i) {
  // Skips "&#". This may already be the end of the text, which is why each read of s[j] is
  // preceded by a bounds check.
  size_t j = i + 2;
  const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  if (hex) ++j;
  // Remembers where the digits begin, after an optional 'x', so that a reference without digits
  // can be told from one with the value zero.
  const size_t digits = j;
  uint64_t v = 0;
  for (; j < s.size(); ++j) {
    int d = -1;
    const char c = s[j];
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) break;
    // Once v has passed 0x10FFFF it stops growing, so a long run of digits cannot overflow it. The
    // loop still consumes the remaining digits, and the whole run becomes one replacement
    // character.
    if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + d;
  }
  // "&#;" and "&#x;" have no digits and are left as text.
  if (j == digits) return {0, 0};
  if (j < s.size() && s[j] == ';') ++j;
  // The fallback for values that neither branch below accepts: zero, surrogates and those out of
  // range.
  char32_t r = 0xFFFD;
  // For example "&#150;" is 0x96, so entry 22 gives 0x2013, the en dash. This test must come
  // before the general one, which would accept the same values unchanged.
  if (v >= 0x80 && v <= 0x9F) r = kC1[v - 0x80];
  else if (v != 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) r = static_cast<char32_t>(v);
  // For "&#65;" at position 0, j ends at 5 and the result is code point 65 with length 5.
  return {r, j - i};
}

// The named reference at s[i] ("&name;"); the rune and the length read, 0 when it is none.
std::pair<char32_t, size_t> namedRef(std::string_view s, size_t i) {
  // Takes the longest run of letters and digits as the name, so "&ampersand" is looked up as
  // "ampersand" and does not match "amp".
  size_t j = i + 1;
  while (j < s.size() && isAlnum(s[j])) ++j;
  const std::string_view name = s.substr(i + 1, j - i - 1);
  if (name.empty()) return {0, 0};
  const bool semi = j < s.size() && s[j] == ';';
  const auto* end = std::end(kNamed);
  // The search compares bytes, which puts capitals before small letters. A new row of kNamed has
  // to keep that order, or names may no longer be found.
  const auto* at = std::lower_bound(std::begin(kNamed), end, name,
                                    [](const Named& n, std::string_view k) { return n.name < k; });
  // lower_bound gives the first row not less than the name, which may be a different name, so
  // equality is checked as well.
  if (at == end || at->name != name) return {0, 0};
  // The semicolon counts towards the length: "&lt;" takes 4 bytes, while the bare "&lt" below
  // takes 3.
  if (semi) return {at->rune, j + 1 - i};
  static constexpr std::string_view kBare[] = {"amp", "gt", "lt", "nbsp", "quot"};
  // Any other name without its semicolon stays text, so "a=1&copy=2" is unchanged although "copy"
  // is in the table.
  if (std::find(std::begin(kBare), std::end(kBare), name) == std::end(kBare)) return {0, 0};
  return {at->rune, j - i};
}

}  // namespace

std::string unescapeHTML(std::string_view s) {
  // Text without an '&' holds no reference and is copied whole.
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    // The bounds check lets an '&' at the very end go to namedRef, which finds an empty name and
    // returns length 0.
    auto [r, n] = i + 1 < s.size() && s[i + 1] == '#' ? numeric(s, i) : namedRef(s, i);
    if (n == 0) {
      // Only the '&' is copied and the scan resumes right after it, so "&&lt;" still gives "&<".
      out += s[i++];
      continue;
    }
    appendRune(out, r);
    // Moves past the whole reference in the input and never rescans what was written, so
    // "&amp;lt;" gives "&lt;" and not "<".
    i += n;
  }
  return out;
}

}  // namespace brindel::base
