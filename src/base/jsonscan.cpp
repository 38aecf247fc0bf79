/*
 * Reads JSON text value by value from a cursor, without building a tree. Readers look at the next
 * value's kind with peek(), check its syntax, move p_ past it and return false through fail() when
 * the text does not fit. A container is opened with object() or array(), walked with member() or
 * element() until that returns false, and then checked with ok(), as skip() does. After the last
 * value, end() confirms that nothing but space remains. The cursor, depth_, first_ and scratch_
 * are shared by these calls, so they must follow the order of the text.
 */
#include "base/jsonscan.h"

#include <charconv>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindel::base {

namespace {

// The most containers that may be open at once; the one that would raise depth_ to 513 is refused.
// It also bounds the recursion of skip(), which goes one call deeper per container.
constexpr int kMaxDepth = 512;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at p (lead byte at or above 0x80), or 0.
size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // Leads 0xC0 and 0xC1 could only begin overlong forms and fall through to 0. The narrowed second
  // byte refuses overlong forms after 0xE0 and 0xF0, and code points above U+10FFFF after 0xF4.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;  // no surrogates
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  // Must come before p[1] is read: the text may end inside a sequence.
  if (static_cast<size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

}  // namespace

bool JSONScan::object() {
  // The kind is tested first, so a value of another kind leaves depth_ as it was.
  if (peek() != Kind::Object || ++depth_ > kMaxDepth) return fail();
  ++p_;
  first_ = true;
  return true;
}

bool JSONScan::array() {
  if (peek() != Kind::Array || ++depth_ > kMaxDepth) return fail();
  ++p_;
  first_ = true;
  return true;
}

bool JSONScan::element() { return next(']'); }

bool JSONScan::literal(std::string_view word) {
  // The length is compared first so that memcmp stays inside the text. What follows the word is
  // not looked at; it is left for the next call.
  if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return fail();
  p_ += word.size();
  return true;
}

bool JSONScan::null() { return peek() == Kind::Null ? literal("null") : fail(); }

bool JSONScan::boolean(bool& v) {
  if (peek() != Kind::Bool) return fail();
  // One letter decides, and literal() then checks the whole word. v is therefore set even for a
  // misspelt word and means something only when the result is true.
  v = *p_ == 't';
  return literal(v ? "true" : "false");
}

// Expects p_ at the opening quote. The view it gives points into the text, or into scratch_ when
// there was an escape; in that case the next string with an escape overwrites it, so use or copy
// it before reading on.
bool JSONScan::scanString(std::string_view& out) {
  const char* start = ++p_;  // past the opening quote
  // The common case: no escape, so the view points into the text.
  const char* q = start;
  while (q < end_) {
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the first that is not plain ASCII to pass (a quote, a
    // backslash, a control byte, or one above 0x7F: below 0x20 when taken as signed).
    if (end_ - q >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                         _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      const int mask = _mm_movemask_epi8(stops);
      if (mask == 0) {
        q += 16;
        continue;
      }
      // The mask has one bit per byte, the lowest for the first, so the count of trailing zeros is
      // the distance to the first stop. With a quote at offset 5, q moves by 5 and the code below
      // handles that byte.
      q += __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) return fail();
    if (c < 0x80) {
      ++q;
      continue;
    }
    const size_t n = utf8Length(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end_));
    // Invalid UTF-8 fails the scan here, whereas appendJSONString() replaces it when writing.
    if (n == 0) return fail();
    q += n;
  }
  // The loop ends at a backslash or at the end of the text; the latter means the closing quote is
  // absent.
  if (q == end_) return fail();
  // Keeps the part already checked and goes on from the backslash, now building the decoded string
  // in scratch_.
  scratch_.assign(start, q);
  while (q < end_) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out = scratch_;
      p_ = q + 1;
      return true;
    }
    if (c < 0x20) return fail();
    if (c >= 0x80) {
      const size_t n = utf8Length(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return fail();
      scratch_.append(q, n);
      q += n;
      continue;
    }
    if (c != '\\') {
      scratch_ += static_cast<char>(c);
      ++q;
      continue;
    }
    if (++q == end_) return fail();
    switch (*q++) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        auto hex4 = [&](uint32_t& v) {
          // Fewer than four characters left is a failure, tested before they are read. q moves on
          // only after all four proved to be hex digits.
          if (end_ - q < 4) return false;
          v = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = hexDigit(q[i]);
            if (d < 0) return false;
            v = v * 16 + static_cast<uint32_t>(d);
          }
          q += 4;
          return true;
        };
        uint32_t cp = 0;
        if (!hex4(cp)) return fail();
        // A low surrogate is valid only as the second half of a pair, which the next branch
        // consumes.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo = 0;
          if (end_ - q < 2 || q[0] != '\\' || q[1] != 'u') return fail();
          q += 2;
          if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return fail();
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        appendUTF8(scratch_, cp);
        break;
      }
      default: return fail();
    }
  }
  return fail();
}

bool JSONScan::string(std::string_view& v) {
  if (peek() != Kind::String) return fail();
  return scanString(v);
}

bool JSONScan::string(std::string& v) {
  std::string_view s;
  if (!string(s)) return false;
  // Copies, so the result stays valid when scratch_ is reused, and v is left alone on failure.
  v.assign(s);
  return true;
}

// Checks the number's grammar and gives its text without converting it. integral tells whether it
// had neither fraction nor exponent, so "2.0" and "1e3" are not integral although their values are
// whole.
bool JSONScan::scanNumber(std::string_view& text, bool& integral) {
  const char* start = p_;
  const char* q = p_;
  auto digits = [&] {
    const char* from = q;
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
    return q > from;
  };
  if (q < end_ && *q == '-') ++q;
  if (q == end_) return fail();
  // A leading zero stands alone: from "012" this takes "0" and leaves "12" at p_, where it cannot
  // pass as a separator or the end.
  if (*q == '0') ++q;
  else if (!digits()) return fail();
  integral = true;
  if (q < end_ && *q == '.') {
    ++q;
    if (!digits()) return fail();
    integral = false;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (!digits()) return fail();
    integral = false;
  }
  text = std::string_view(start, static_cast<size_t>(q - start));
  p_ = q;
  return true;
}

bool JSONScan::integer(int64_t& v) {
  if (peek() != Kind::Number) return fail();
  std::string_view t;
  bool integral = false;
  if (!scanNumber(t, integral) || !integral) return fail();
  // Digits beyond the range of int64_t give an error code here, so the value is refused rather
  // than wrapped.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return fail();
  return true;
}

bool JSONScan::number(double& v) {
  if (peek() != Kind::Number) return fail();
  std::string_view t;
  bool integral = false;
  if (!scanNumber(t, integral)) return fail();
  // "-0" goes this way and yields plain 0, while "-0.0" is converted as a double below and keeps
  // its sign. An integer too large for 64 bits, such as 18446744073709551616, also falls through
  // to that conversion.
  if (integral) {
    // An integer that fits is converted from its integer value, as parseJSON's number is.
    if (t.front() == '-') {
      int64_t i = 0;
      if (auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), i); ec == std::errc()) {
        v = static_cast<double>(i);
        return true;
      }
    } else {
      uint64_t u = 0;
      if (auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), u); ec == std::errc()) {
        v = static_cast<double>(u);
        return true;
      }
    }
  }
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // A number outside a double's range, such as 1e400, is refused instead of becoming infinity.
  if (ec != std::errc() || end != t.data() + t.size()) return fail();
  return true;
}

// Passes over one value of any kind by running the ordinary readers and dropping their results, so
// a skipped value is held to the same syntax as one that is read.
bool JSONScan::skip() {
  switch (peek()) {
    case Kind::Null: return null();
    case Kind::Bool: {
      bool b;
      return boolean(b);
    }
    case Kind::String: {
      std::string_view s;
      return scanString(s);
    }
    case Kind::Number: {
      // Converted too: a number beyond a double's range is refused by parseJSON.
      double v;
      return number(v);
    }
    case Kind::Object: {
      if (!object()) return false;
      std::string_view k;
      while (member(k))
        if (!skip()) return false;
      // The loop also ends when member() meets an error, so ok() has to tell that from a proper
      // close.
      return ok();
    }
    case Kind::Array: {
      if (!array()) return false;
      while (element())
        if (!skip()) return false;
      return ok();
    }
    case Kind::Bad: return fail();
  }
  return fail();
}

bool JSONScan::end() {
  // An earlier failure stands, even if the cursor happens to be at the end.
  if (bad_) return false;
  space();
  return p_ == end_ ? true : fail();
}

}  // namespace brindel::base
