/*
 * Turns durations, floats, quoted strings and code points into text, reads durations back, and
 * offers small helpers for trimming, splitting and ASCII case. decodeRune carries the UTF-8 part:
 * validating, mending, counting and quoting all step through a string with it. Validating and
 * quoting tell a bad byte from a genuine U+FFFD by how far it advanced. Nothing is remembered
 * between calls.
 */
#include "base/text.h"
#include "base/runes.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include <unicode/uchar.h>

namespace brindel::base {

namespace {

// Fraction digits of v / 10^prec with trailing zeros removed, written in front of buf's end.
// Mirrors the shape of the usual duration printer: integer part, dot, fraction without trailing zeros.
std::string fracText(uint64_t v, int prec) {
  // v has prec digits of fraction.
  std::string frac;
  // Digits come off from the right, and print turns true at the first non-zero one. That drops
  // trailing zeros but keeps those further left: v = 1050000 with prec 6 collects "05", leaves v =
  // 1 and gives "1.05".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), char('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string goDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the lowest int64_t would overflow, so one is added before the sign change and one
  // after it, in unsigned arithmetic: -2^63 becomes 2^63.
  uint64_t u = neg ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Under a second: ns, µs or ms with a fraction.
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = fracText(u, 3) + "µs";
    else out = fracText(u, 6) + "ms";
  } else {
    // The seconds are what is left over from whole minutes. For 3723500000000 ns secs is "3.5s"
    // and mins 62, which splits into h = 1 and mins = 2, so the text is "1h2m3.5s". Minutes are
    // written whenever hours are, even as "0m".
    std::string secs = fracText(u % 60000000000ULL, 9) + "s";
    uint64_t mins = u / 60000000000ULL;
    if (mins > 0) {
      uint64_t h = mins / 60;
      mins %= 60;
      secs = std::to_string(mins) + "m" + secs;
      if (h > 0) secs = std::to_string(h) + "h" + secs;
    }
    out = secs;
  }
  return neg ? "-" + out : out;
}

namespace {

// Nanoseconds per unit of the duration notation.
std::optional<uint64_t> durationUnit(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60000000000ULL;
  if (u == "h") return 3600000000000ULL;
  return std::nullopt;
}

}  // namespace

Result<Duration> parseGoDuration(std::string_view text) {
  auto invalid = [&] { return fail(ErrorKind::Invalid, "time: invalid duration " + quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Compared as text after the sign is gone: "-0" is zero too, while "00" goes on into the loop
  // and fails for want of a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = uint64_t(1) << 63;  // the magnitude of the most negative duration
  uint64_t total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // The whole part.
    size_t i = 0;
    uint64_t whole = 0;
    bool overflow = false;
    while (i < s.size() && isDigit(s[i])) {
      // Tested before the multiplication: with whole at most kMax / 10 the next value is at most
      // 2^63 + 9, which still fits in 64 unsigned bits, and the second test catches what is just
      // over. Later digits may wrap whole, but the flag stays set.
      if (whole > kMax / 10) overflow = true;
      whole = whole * 10 + uint64_t(s[i] - '0');
      if (whole > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    // The fraction: its digits past what 2^63 can hold are read and dropped.
    uint64_t frac = 0;
    // scale grows in step with frac: ".25" gives frac 25 and scale 100, so with the unit "s" the
    // fraction adds 25 * (1e9 / 100) = 250000000 ns.
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && isDigit(s[i])) {
        if (frac <= (kMax - 9) / 10) {  // digits past what fits are read and dropped
          frac = frac * 10 + uint64_t(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    if (!pre && !post) return invalid();  // "." or ".s"
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    std::string_view unitText = s.substr(i, u - i);
    if (unitText.empty()) return fail(ErrorKind::Invalid, "time: missing unit in duration " + quote(text));
    auto unit = durationUnit(unitText);
    if (!unit) {
      return fail(ErrorKind::Invalid, "time: unknown unit " + quote(unitText) + " in duration " + quote(text));
    }
    // Dividing first keeps the product below from overflowing; for "h" the largest whole number
    // let through is 2562047.
    if (whole > kMax / *unit) return invalid();
    uint64_t v = whole * *unit;
    if (frac > 0) {
      // What is less than a nanosecond is cut off, not rounded: "0.5ns" adds 0.
      v += uint64_t(double(frac) * (double(*unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
    s.remove_prefix(u);
  }
  // The magnitude 2^63 exists only on the negative side. There 0 - total wraps to the same bits,
  // which convert to the lowest int64_t.
  if (!neg && total > kMax - 1) return invalid();
  return Duration(neg ? int64_t(0 - total) : int64_t(total));
}

// The caller must keep i below s.size(), as s[i] is read at once. The first byte decides the
// length. A sequence that is cut short, longer than its value needs, a surrogate or above U+10FFFF
// ends at bad, where just one byte is skipped, so that the next call looks at the following byte
// afresh. Since i moves forward on every call, loops over a text come to an end.
char32_t decodeRune(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The six payload bits of the byte k places after the first, or -1 when the text ends before it
  // or it does not have the form 10xxxxxx.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  char32_t r;
  size_t n;
  // 0xC0 and 0xC1 could only begin a two-byte form of an ASCII character, so they are left out
  // here. The longer forms need a test of the decoded value instead: E0 80 AF decodes to 0x2F,
  // which is below 0x800 and therefore bad.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) goto bad;
    r = (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) goto bad;
    r = (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) goto bad;
    n = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) goto bad;
    r = (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) | char32_t(c3);
    if (r < 0x10000 || r > 0x10FFFF) goto bad;
    n = 4;
  } else {
    goto bad;
  }
  i += n;
  return r;
bad:
  ++i;
  return 0xFFFD;
}

// The size of r picks one to four bytes: U+20AC becomes E2 82 AC. r is not tested for being a
// surrogate or above U+10FFFF, so the caller passes a real code point.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t j = i;
    char32_t r = decodeRune(s, j);
    // The text may hold U+FFFD itself, written as its three bytes, and that is valid. For a bad
    // byte the decoder moves on by one only.
    if (r == 0xFFFD && !(j - i == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
    i = j;
  }
  return true;
}

std::string validUTF8(std::string_view s) {
  if (isValidUTF8(s)) return std::string(s);
  std::string out;
  // Each bad byte turns into three, so the result can be longer than s; the spare 8 bytes cover
  // four of them without a new allocation.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    char32_t r = decodeRune(s, i);
    appendRune(out, r);
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) decodeRune(s, i);
  return n;
}

bool isPrintRune(char32_t r) {
  // The plain space is the one separator that counts as printable. Others, such as U+00A0, are
  // refused below, so quote() escapes them.
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  switch (u_charType(UChar32(r))) {
    case U_UNASSIGNED:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    // A step of one byte marks an invalid byte. A U+FFFD that stands in the text takes three bytes
    // and is copied as it is.
    if (r == 0xFFFD && i - start == 1) {
      auto b = static_cast<unsigned char>(s[start]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
      continue;
    }
    if (isPrintRune(r)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    char buf[16];
    if (r < ' ' || r == 0x7F) std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(r));
    else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(r));
    else std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(r));
    out += buf;
  }
  out += '"';
  return out;
}

namespace {
// Shortest digits and decimal exponent of v (v finite, non-zero): v = 0.d1d2... * 10^dp.
void shortestDigits(double v, std::string& digits, int& dp) {
  char buf[64];
  // Without a precision to_chars writes the fewest digits that read back as v. 1500000 comes out
  // as "1.5e+06", which gives the digits "15" and dp = 7, since 0.15 * 10^7 is the same number.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, size_t(res.ptr - buf));
  size_t e = t.find('e');
  std::string mant(t.substr(0, e));
  int exp = std::atoi(std::string(t.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mant)
    if (c >= '0' && c <= '9') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  dp = exp + 1;
}

// digits must not be empty. dp counts from a point before the first digit and the written exponent
// from one after it, hence the 1 taken off: "15" with dp 7 gives "1.5e+06". The exponent has at
// least two digits.
std::string expForm(const std::string& digits, int dp, bool neg, char e) {
  std::string out = neg ? "-" : "";
  out += digits[0];
  if (digits.size() > 1) out += "." + digits.substr(1);
  int exp = dp - 1;
  out += e;
  out += exp < 0 ? '-' : '+';
  int a = std::abs(exp);
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

// dp says where the point falls among the digits. "125" gives "0.00125" for dp -2, "12.5" for dp 2
// and "12500" for dp 5, the gaps being filled with zeros.
std::string fixedForm(const std::string& digits, int dp, bool neg) {
  std::string out = neg ? "-" : "";
  if (dp <= 0) {
    out += "0." + std::string(size_t(-dp), '0') + digits;
  } else if (size_t(dp) >= digits.size()) {
    out += digits + std::string(size_t(dp) - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(dp)) + "." + digits.substr(size_t(dp));
  }
  return out;
}

std::string special(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

std::string shortestWithLimit(double v, int eprec) {
  if (!std::isfinite(v)) return special(v);
  // Zero is settled here because shortestDigits needs a non-zero value; its sign is kept.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int dp;
  shortestDigits(std::fabs(v), digits, dp);
  int exp = dp - 1;
  // With eprec 6, 100000 has exp 5 and stays in the fixed form, while 1000000 has exp 6 and
  // becomes "1e+06". At the small end 0.0001 stays fixed and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= eprec) return expForm(digits, dp, v < 0, 'e');
  return fixedForm(digits, dp, v < 0);
}
}  // namespace

std::string floatV(double v) { return shortestWithLimit(v, 6); }
std::string floatG(double v) { return shortestWithLimit(v, 6); }

std::string formatFloat(double v, char fmt, int prec) {
  if (!std::isfinite(v)) return special(v);
  if (prec < 0) {
    if (fmt == 'g') return floatG(v);
    if (v == 0) return fmt == 'e' ? "0e+00" : "0";
    std::string digits;
    int dp;
    shortestDigits(std::fabs(v), digits, dp);
    if (fmt == 'e') return expForm(digits, dp, v < 0, 'e');
    return fixedForm(digits, dp, v < 0);
  }
  char spec[16];
  // fmt goes into the printf format as it stands, so it must be a conversion that takes a double:
  // prec 2 with 'f' makes "%.2f".
  std::snprintf(spec, sizeof spec, "%%.%d%c", prec, fmt);
  char buf[512];
  std::snprintf(buf, sizeof buf, spec, v);
  return buf;
}

namespace {
bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && asciiSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !asciiSpace(s[i])) ++i;
    // Trailing white space leaves start at the end of s, and then no empty word is added.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty s gives one empty part. An
// empty sep gives one string per byte, which takes multi-byte characters apart.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Only A to Z change. The bytes of a multi-byte character lie outside that range, so UTF-8 text
// keeps its other letters and its length.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters does not change the length, so texts of different sizes cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool containsFold(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  // Only where the first letter matches is the rest compared.
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  const char first = low(needle[0]);
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (low(hay[i]) == first && equalFold(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

std::string cutUTF8(std::string_view s, size_t n) {
  // Mending comes first because it can lengthen the text and because stepping back over
  // continuation bytes relies on whole characters.
  std::string v = validUTF8(s);
  if (v.size() <= n) return v;
  // v is longer than n here, so v[cut] can be read. For "aé", three bytes, and n = 2, v[2] is a
  // continuation byte, cut goes back to 1 and the result is "a".
  size_t cut = n;
  // Back to the first byte of the character the cut falls in, unless the cut is between two.
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  v.resize(cut);
  return v;
}

}  // namespace brindel::base
