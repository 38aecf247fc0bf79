/*
 * Folds text for comparison and builds the UNICODE order from it, as a comparison, a sort key and
 * an SQLite registration. compare() takes the cheapest path that can decide: a byte loop for two
 * ASCII texts, then a walk through a precomputed table, then whole folded copies made with ICU.
 * The paths have to agree with one another and with sortKey(), since one sort may mix them from
 * pair to pair. The table is built once from the general fold and only read afterwards.
 */
#include "db/collate.h"

#include <sqlite3.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace brindel::db {

namespace collate_detail {

constexpr char32_t kTableEnd = 0x2070;  // the table covers U+0000 to U+206F
// 0xFF does not occur in UTF-8, so as an entry's single byte it cannot be taken for a real fold.
constexpr unsigned char kMark = 0xFF;

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

inline unsigned char lowerASCII(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

int compareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The letters spelled out after lower-casing.
std::u32string_view replacement(char32_t c) {
  switch (c) {
    case U'œ': return U"oe";
    case U'æ': return U"ae";
    case U'ß': return U"ss";
    case U'ø': return U"o";
    case U'đ': return U"d";
    case U'ł': return U"l";
    case U'ı': return U"i";
    default: return {};
  }
}

// The instance belongs to ICU and is not freed here. Without it no text can be folded, so a
// failure to get it ends the process.
const icu::Normalizer2& nfd() {
  static const icu::Normalizer2* n = [] {
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* p = icu::Normalizer2::getNFDInstance(err);
    if (U_FAILURE(err) || !p) std::abort();
    return p;
  }();
  return *n;
}

// The general fold into out; the work buffers are kept per thread so that a sort does not
// allocate for every comparison.
void foldInto(std::string_view s, std::string& out) {
  thread_local icu::UnicodeString lowered, decomposed;
  lowered.truncate(0);
  for (size_t i = 0; i < s.size();) {
    // decodeRune moves i forward. Lower-casing comes before the replacement so that capitals are
    // spelled out too: Œ becomes œ and then oe.
    char32_t c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(base::decodeRune(s, i))));
    auto rep = replacement(c);
    if (rep.empty()) lowered.append(static_cast<UChar32>(c));
    else
      for (char32_t r : rep) lowered.append(static_cast<UChar32>(r));
  }
  UErrorCode err = U_ZERO_ERROR;
  const icu::UnicodeString* d = &lowered;
  // Text that is already decomposed skips the second buffer. If normalizing fails, the lower-cased
  // text is used as it stands.
  if (!nfd().isNormalized(lowered, err) || U_FAILURE(err)) {
    err = U_ZERO_ERROR;
    nfd().normalize(lowered, decomposed, err);
    if (U_SUCCESS(err)) d = &decomposed;
  }
  out.clear();
  for (int32_t i = 0; i < d->length();) {
    UChar32 c = d->char32At(i);
    i += U16_LENGTH(c);
    // é arrives here as e followed by U+0301; the accent is dropped and e remains.
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    base::appendRune(out, static_cast<char32_t>(c));
  }
}

std::string foldGeneral(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  foldInto(s, out);
  return out;
}

void lowerInto(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();)
    base::appendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(base::decodeRune(s, i)))));
}

// The folds of the characters below kTableEnd, packed end to end: those of c run from off[c] to
// off[c + 1]. An entry may be empty, or the single byte kMark for a character that cannot be
// folded on its own.
struct FoldTable {
  std::vector<uint32_t> off;  // kTableEnd + 1 offsets into bytes
  std::string bytes;
  // Characters from U+2070 to U+FFFF that are their own fold (no lower case, no
  // decomposition, no combining class, not a mark): they fold as their own bytes, so that
  // texts in scripts such as Chinese compare without building folded copies too.
  std::vector<bool> self;
  std::string_view entry(char32_t c) const { return std::string_view(bytes).substr(off[c], off[c + 1] - off[c]); }
};

const FoldTable& table() {
  static const FoldTable t = [] {
    FoldTable ft;
    ft.off.reserve(kTableEnd + 1);
    for (char32_t c = 0; c < kTableEnd; ++c) {
      ft.off.push_back(static_cast<uint32_t>(ft.bytes.size()));
      // A character with a combining class, or whose decomposition starts with one, may change
      // places with its neighbours when the whole text is decomposed. It is marked, so that texts
      // holding it go to the general path.
      bool marked = u_getCombiningClass(static_cast<UChar32>(c)) != 0;
      if (!marked) {
        UErrorCode err = U_ZERO_ERROR;
        icu::UnicodeString d = nfd().normalize(icu::UnicodeString(static_cast<UChar32>(c)), err);
        if (U_SUCCESS(err) && d.length() > 0 && u_getCombiningClass(d.char32At(0)) != 0) marked = true;
      }
      if (marked) {
        ft.bytes.push_back(static_cast<char>(kMark));
      } else {
        std::string one;
        base::appendRune(one, c);
        ft.bytes += isASCII(one) ? std::string(1, static_cast<char>(lowerASCII(static_cast<unsigned char>(one[0]))))
                                 : foldGeneral(one);
      }
    }
    // The closing offset lets entry() read off[c + 1] for the last character as well.
    ft.off.push_back(static_cast<uint32_t>(ft.bytes.size()));
    ft.self.assign(0x10000, false);
    for (char32_t c = kTableEnd; c < 0x10000; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      auto u = static_cast<UChar32>(c);
      if (u_tolower(u) != u || !replacement(c).empty() || u_getCombiningClass(u) != 0 ||
          u_charType(u) == U_NON_SPACING_MARK || u_charType(u) == U_UNASSIGNED)
        continue;
      UErrorCode err = U_ZERO_ERROR;
      icu::UnicodeString one(u);
      if (!nfd().isNormalized(one, err) || U_FAILURE(err)) continue;
      ft.self[c] = true;
    }
    return ft;
  }();
  return t;
}

// Decodes one well-formed UTF-8 character at s[i]; false on bytes that are not valid UTF-8.
inline bool decodeStrict(std::string_view s, size_t& i, char32_t& out) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  }
  size_t n;
  char32_t c, min;
  // The lead byte gives the length, and min is the smallest value that needs that length. This
  // refuses overlong forms: C0 80 would decode to 0, which is below 0x80.
  if ((b0 & 0xE0) == 0xC0) n = 2, c = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) n = 3, c = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) n = 4, c = b0 & 0x07, min = 0x10000;
  else return false;
  if (i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  out = c;
  i += n;
  return true;
}

// A byte stream of the table folds of a text's characters.
struct FoldCursor {
  std::string_view s;
  const FoldTable& t;
  size_t i = 0;
  // Views either the table's bytes or s itself, so both must outlive the cursor; ep is the read
  // position in it.
  std::string_view e;
  size_t ep = 0;
  // The next byte, -1 at the end, -2 when the table cannot fold what comes.
  int next() {
    // This is a loop because an entry may be empty, as for a mark that folds to nothing; the next
    // character is then taken at once.
    while (ep == e.size()) {
      if (i == s.size()) return -1;
      auto b0 = static_cast<unsigned char>(s[i]);
      if (b0 < 0x80) {  // ASCII folds to its lower case, one byte
        ++i;
        return lowerASCII(b0);
      }
      char32_t c;
      size_t at = i;
      if (!decodeStrict(s, i, c)) return -2;
      if (c >= kTableEnd) {
        if (c >= 0x10000 || !t.self[c]) return -2;
        e = s.substr(at, i - at);
        ep = 0;
        continue;
      }
      e = t.entry(c);
      ep = 0;
      if (e.size() == 1 && static_cast<unsigned char>(e[0]) == kMark) return -2;
    }
    return static_cast<unsigned char>(e[ep++]);
  }
};

// With 0 freed as an end mark below every escaped byte, a part that is the start of another sorts
// first: "a" gives 61 00, and "a" with a zero byte after it gives 61 01 01 00. The next part
// counts only when this one is equal.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\0' || c == '\1') {
      out += '\1';
      out += c == '\0' ? '\1' : '\2';
    } else {
      out += c;
    }
  }
  out += '\0';
}

void sqlSortKey(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  // The text is asked for before the length, because this call may convert the value and
  // sqlite3_value_bytes then measures the converted text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string key = sortKey(std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  // SQLITE_TRANSIENT makes SQLite copy the key, which is destroyed when this function returns.
  sqlite3_result_blob64(ctx, key.data(), key.size(), SQLITE_TRANSIENT);
}

int unicodeCollation(void*, int n1, const void* p1, int n2, const void* p2) {
  return compare(std::string_view(static_cast<const char*>(p1), static_cast<size_t>(n1)),
                 std::string_view(static_cast<const char*>(p2), static_cast<size_t>(n2)));
}

}  // namespace collate_detail

std::string fold(std::string_view s) {
  if (collate_detail::isASCII(s)) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(collate_detail::lowerASCII(static_cast<unsigned char>(c)));
    return out;
  }
  return collate_detail::foldGeneral(s);
}

// For ASCII the fold and the lower-cased text are the same, so one pass covers both steps of the
// order and only the byte tie-break remains: "Abc" comes before "abc", as 0x41 is below 0x61.
int compareLowerASCII(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = collate_detail::lowerASCII(static_cast<unsigned char>(a[i]));
    unsigned char y = collate_detail::lowerASCII(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return collate_detail::compareBytes(a, b);
}

// Compares code points without building copies. UTF-8 bytes sort in code point order, so the
// result matches a comparison of the lower-cased bytes.
int compareLower(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    UChar32 x, y;
    if (ca < 0x80) x = collate_detail::lowerASCII(ca), ++i;
    else x = u_tolower(static_cast<UChar32>(base::decodeRune(a, i)));
    if (cb < 0x80) y = collate_detail::lowerASCII(cb), ++j;
    else y = u_tolower(static_cast<UChar32>(base::decodeRune(b, j)));
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return collate_detail::compareBytes(a, b);
}

bool compareFolded(std::string_view a, std::string_view b, int& out) {
  const auto& t = collate_detail::table();
  collate_detail::FoldCursor ca{a, t, 0, {}, 0}, cb{b, t, 0, {}, 0};
  for (;;) {
    int x = ca.next();
    int y = cb.next();
    // Tested before the ends: in "e" against "e" with a combining accent, the accent folds to
    // nothing, so the shorter text may not yet be called the lesser.
    if (x == -2 || y == -2) return false;
    // Equal folds are settled by the lower-cased texts. "Élan" and "elan" both fold to elan, then
    // é (U+00E9) against e (U+0065) gives 1.
    if (x == -1 && y == -1) {
      out = compareLower(a, b);
      return true;
    }
    if (x == -1) return out = -1, true;
    if (y == -1) return out = 1, true;
    if (x != y) return out = x < y ? -1 : 1, true;
  }
}

int compareGeneral(std::string_view a, std::string_view b) {
  thread_local std::string fa, fb;
  collate_detail::foldInto(a, fa);
  collate_detail::foldInto(b, fb);
  // The folds must be compared before lowerInto refills the same two buffers.
  if (int c = collate_detail::compareBytes(fa, fb)) return c;
  collate_detail::lowerInto(a, fa);
  collate_detail::lowerInto(b, fb);
  if (int c = collate_detail::compareBytes(fa, fb)) return c;
  return collate_detail::compareBytes(a, b);
}

int compare(std::string_view a, std::string_view b) {
  if (collate_detail::isASCII(a) && collate_detail::isASCII(b)) return compareLowerASCII(a, b);
  int out;
  if (compareFolded(a, b, out)) return out;
  return compareGeneral(a, b);
}

// "B" gives 62 00 62 00 42 00: fold, lower case and the text itself, each with its end byte.
std::string sortKey(std::string_view s) {
  std::string out, part;
  out.reserve(3 * s.size() + 3);
  collate_detail::appendEscaped(out, fold(s));
  collate_detail::lowerInto(s, part);
  collate_detail::appendEscaped(out, part);
  collate_detail::appendEscaped(out, s);
  return out;
}

// Calling this early keeps the cost of building the table out of the first comparison that needs
// it.
void buildFoldTable() { (void)collate_detail::table(); }

int registerCollation(sqlite3* db) {
  // SQLITE_UTF8 has SQLite hand over both texts as UTF-8, the encoding compare() decodes.
  int rc = sqlite3_create_collation_v2(db, "UNICODE", SQLITE_UTF8, nullptr, &collate_detail::unicodeCollation, nullptr);
  if (rc != SQLITE_OK) return rc;
  // Deterministic and innocuous, so that triggers and indexes may use it.
  return sqlite3_create_function_v2(db, "sortkey", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    &collate_detail::sqlSortKey, nullptr, nullptr, nullptr);
}

}  // namespace brindel::db
