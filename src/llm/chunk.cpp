#include "llm/detail/chunk.h"

#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace brindel::llm::wire_detail {

namespace {

constexpr int kMaxScanDepth = 32;

// The bytes that end a string's plain run: the quote, the backslash and control characters.
constexpr auto kStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// A strict reader of JSON text that declines (returns false) at anything it is unsure of.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  bool chunk(ChunkFields& out) {
    ws();
    if (!object([&](std::string_view key) {
          if (key == "choices") return choices(out);
          if (key == "usage") {
            size_t from = i_;
            bool isObject = peek() == '{';
            if (!skipValue(1)) return false;
            out.usageText = isObject ? t_.substr(from, i_ - from) : std::string_view();
            return true;
          }
          return skipValue(1);
        }))
      return false;
    ws();
    return i_ == t_.size();
  }

 private:
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }

  // An object whose every member's value is read by onMember (at the value's start).
  template <class F>
  bool object(F&& onMember) {
    if (peek() != '{') return false;
    ++i_;
    ws();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      std::string key;
      if (!string(&key)) return false;
      ws();
      if (peek() != ':') return false;
      ++i_;
      ws();
      if (!onMember(std::string_view(key))) return false;
      ws();
      if (peek() == ',') {
        ++i_;
        ws();
        continue;
      }
      if (peek() != '}') return false;
      ++i_;
      return true;
    }
  }

  bool choices(ChunkFields& out) {
    // The last "choices" member is the one that counts, as in a document.
    out.choices.clear();
    out.hasChoices = false;
    if (peek() != '[') return skipValue(1);
    out.hasChoices = true;
    ++i_;
    ws();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      ChunkFields::Choice c;
      if (peek() == '{') {
        if (!object([&](std::string_view key) {
              if (key == "delta") {
                c.content.clear();
                if (peek() != '{') return skipValue(3);
                return object([&](std::string_view k) {
                  if (k == "content") return stringOrSkip(c.content, 4);
                  return skipValue(4);
                });
              }
              if (key == "finish_reason") return stringOrSkip(c.finish, 3);
              return skipValue(3);
            }))
          return false;
      } else if (!skipValue(2)) {
        return false;
      }
      out.choices.push_back(std::move(c));
      ws();
      if (peek() == ',') {
        ++i_;
        ws();
        continue;
      }
      if (peek() != ']') return false;
      ++i_;
      return true;
    }
  }

  // A string into dest, or any other value skipped with dest emptied.
  bool stringOrSkip(std::string& dest, int depth) {
    dest.clear();
    if (peek() == '"') return string(&dest);
    return skipValue(depth);
  }

  // A string (into dest when given): plain characters and the one-letter escapes; a "\u"
  // escape, a control character or invalid UTF-8 declines.
  bool string(std::string* dest) {
    if (peek() != '"') return false;
    ++i_;
    for (;;) {
      size_t from = i_;
      // The bytes above 0x7F are or-ed together: a run of ASCII needs no UTF-8 check.
      unsigned char high = 0;
#if defined(__SSE2__)
      // Sixteen bytes at a time while none of them ends the run, then one at a time.
      {
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
        __m128i seen = _mm_setzero_si128();
        while (i_ + 16 <= t_.size()) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t_.data() + i_));
          const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                             _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
          if (_mm_movemask_epi8(stops)) break;
          seen = _mm_or_si128(seen, v);
          i_ += 16;
        }
        if (_mm_movemask_epi8(seen)) high = 0x80;
      }
#endif
      while (i_ < t_.size()) {
        unsigned char c = static_cast<unsigned char>(t_[i_]);
        if (kStops[c]) break;
        high |= c;
        ++i_;
      }
      std::string_view run = t_.substr(from, i_ - from);
      if ((high & 0x80) && !base::isValidUTF8(run)) return false;
      if (dest) dest->append(run);
      if (i_ >= t_.size()) return false;
      char c = t_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\' || i_ + 1 >= t_.size()) return false;
      char e = t_[i_ + 1];
      char plain;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        default: return false;
      }
      if (dest) dest->push_back(plain);
      i_ += 2;
    }
  }

  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // A number in the JSON grammar with at most 18 digits before any fraction and no exponent:
  // what providers send, and never out of the full reader's range.
  bool number() {
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (digit(peek())) {
      size_t from = i_;
      while (digit(peek())) ++i_;
      if (i_ - from > 18) return false;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!digit(peek())) return false;
      while (digit(peek())) ++i_;
    }
    return peek() != 'e' && peek() != 'E';
  }

  bool skipValue(int depth) {
    if (depth > kMaxScanDepth) return false;
    switch (peek()) {
      case '"':
        return string(nullptr);
      case '{':
        return object([&](std::string_view) { return skipValue(depth + 1); });
      case '[': {
        ++i_;
        ws();
        if (peek() == ']') {
          ++i_;
          return true;
        }
        for (;;) {
          if (!skipValue(depth + 1)) return false;
          ws();
          if (peek() == ',') {
            ++i_;
            ws();
            continue;
          }
          if (peek() != ']') return false;
          ++i_;
          return true;
        }
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

bool scanChunk(std::string_view text, ChunkFields& out) {
  out = ChunkFields();
  Scanner s(text);
  if (s.chunk(out)) return true;
  out = ChunkFields();
  return false;
}

}  // namespace brindel::llm::wire_detail
