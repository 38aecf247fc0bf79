/*
 * Classifies, maps, compares and splits text rune by rune. The rune helpers settle ASCII with
 * plain comparisons and ask ICU about other characters, and the text functions walk their input
 * with decodeRune, a bad byte at a time. Trimming and splitting copy nothing: they return views
 * into the caller's text, which must outlive them.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>

#include "base/text.h"

namespace brindel::base {

bool isSpaceRune(char32_t r) {
  switch (r) {
    // U+0085 has to be listed, since Unicode classes it as a control character and the separator
    // test below would miss it.
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  if (r < 0x80) return false;
  auto t = u_charType(UChar32(r));
  return t == U_SPACE_SEPARATOR || t == U_LINE_SEPARATOR || t == U_PARAGRAPH_SEPARATOR;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return char32_t(u_tolower(UChar32(r)));
}

char32_t upperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return char32_t(u_toupper(UChar32(r)));
}

bool equalFoldUnicode(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    // Only a pair of ASCII bytes takes the short way. With one ASCII side folding is still needed:
    // the Kelvin sign U+212A folds to "k". For the same reason texts of different byte lengths are
    // not refused up front.
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && lowerRune(ca) != lowerRune(cb)) return false;
      ++i, ++j;
      continue;
    }
    char32_t ra = decodeRune(a, i), rb = decodeRune(b, j);
    if (ra != rb && u_foldCase(UChar32(ra), U_FOLD_CASE_DEFAULT) != u_foldCase(UChar32(rb), U_FOLD_CASE_DEFAULT))
      return false;
  }
  // Both texts must be used up, or "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

bool isWordRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  return u_isalpha(UChar32(r)) || u_charType(UChar32(r)) == U_DECIMAL_DIGIT_NUMBER;
}

namespace {
// Every rune of s through f, ASCII letters lower-cased without a call (both mappings agree
// there); invalid bytes become U+FFFD.
template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? char(b + 32) : char(b);
      ++i;
      continue;
    }
    // The mapped rune can take more or fewer bytes than the one read, so the reserved size is only
    // an estimate.
    appendRune(out, f(decodeRune(s, i)));
  }
  return out;
}
}  // namespace

std::string lowerText(std::string_view s) { return mapRunes(s, lowerRune); }

std::string foldText(std::string_view s) {
  return mapRunes(s, [](char32_t r) { return char32_t(u_foldCase(UChar32(r), U_FOLD_CASE_DEFAULT)); });
}

namespace {
// Length in bytes of the white space rune that starts at s[i], or 0.
size_t unicodeSpaceAt(std::string_view s, size_t i) {
  size_t j = i;
  char32_t r = decodeRune(s, j);
  return isSpaceRune(r) ? j - i : 0;
}
// Length in bytes of the white space rune that ends at s[end), or 0.
size_t unicodeSpaceBefore(std::string_view s, size_t end) {
  // end must be above 0. The loop goes back over at most three continuation bytes, as a rune has
  // no more than four bytes.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t j = start;
  char32_t r = decodeRune(s, j);
  // Decoding forward must stop right at end. For "a" followed by a stray 0x80, start lands on "a"
  // and j stops one byte short, so there is no white space here.
  if (j != end) return 0;
  return isSpaceRune(r) ? end - start : 0;
}
}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = unicodeSpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    size_t n = unicodeSpaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> unicodeFields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no run is open; otherwise start is the first byte of the current one.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t n = unicodeSpaceAt(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    size_t j = i;
    decodeRune(s, j);
    i = j;
  }
  // A run that reaches the end of s has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace brindel::base
