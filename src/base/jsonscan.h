// A pull reader of JSON text for hot decoders: it walks the text once, member by member,
// and builds no value tree. It never takes a text that base::parseJSON refuses (RFC 8259,
// UTF-8 checked, no comments, numbers within a double's range) and refuses a few that it
// takes (a byte order mark, a number too small for a double); it stops at the first thing
// it does not take: from then on every call fails and ok() is false. It gives no reasons; a
// decoder that must say why the text is wrong, or read what it refused, reads the text again
// through parseJSON.
//
// Numbers are typed as parseJSON types them: without a fraction or an exponent a number is an
// integer when it fits 64 bits (signed, or unsigned without a sign), else a float.
//
// Usage: open an object with object(), then `while (s.member(key)) { read the value }`;
// an array with array(), then `while (s.element()) { read the value }`. Every member and
// element must be read or skip()ped before the next. end() checks that only white space
// follows the top value. Strings and keys come as views valid until the next call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brindel::base {

class JSONScan {
 public:
  enum class Kind { Null, Bool, Number, String, Object, Array, Bad };

  explicit JSONScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool ok() const { return !bad_; }
  // The kind of the next value (Bad at the end of the text or after a failure).
  Kind peek();

  bool object();
  // The next member's key; false at the object's end (then the object is closed) or on failure.
  bool member(std::string_view& key);
  bool array();
  // Whether another element follows; false at the array's end or on failure.
  bool element();

  // Each reads a value of its kind and fails on another kind.
  bool null();
  bool boolean(bool& v);
  bool string(std::string_view& v);
  bool string(std::string& v);
  // An integer that fits int64_t; a float, or an integer beyond it, fails.
  bool integer(int64_t& v);
  // Any number, as parseJSON would convert it to double.
  bool number(double& v);
  // Any value, checked as it is passed.
  bool skip();
  // Only white space is left.
  bool end();

 private:
  bool fail() {
    bad_ = true;
    return false;
  }
  void space();
  // Passes the comma before the next member or element; false (and the container closed) at
  // `close`.
  bool next(char close);
  bool literal(std::string_view word);
  bool scanString(std::string_view& out);
  // Scans a number's text; `integral` tells whether it has no fraction and no exponent.
  bool scanNumber(std::string_view& text, bool& integral);

  const char* p_;
  const char* end_;
  bool bad_ = false;
  // Whether the innermost open object or array is still before its first member or element.
  bool first_ = false;
  int depth_ = 0;
  std::string scratch_;  // a string that holds escapes, unescaped
};

// The steps taken between every two values, here so that the readers' loops inline them.

inline void JSONScan::space() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

inline JSONScan::Kind JSONScan::peek() {
  if (bad_) return Kind::Bad;
  space();
  if (p_ == end_) return Kind::Bad;
  switch (*p_) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return Kind::Number;
    default: return Kind::Bad;
  }
}

inline bool JSONScan::next(char close) {
  if (bad_) return false;
  space();
  if (p_ == end_) return fail();
  if (*p_ == close) {
    ++p_;
    --depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (*p_ != ',') return fail();
    ++p_;
  }
  first_ = false;
  return true;
}

inline bool JSONScan::member(std::string_view& key) {
  if (!next('}')) return false;
  space();
  if (p_ == end_ || *p_ != '"' || !scanString(key)) return fail();
  space();
  if (p_ == end_ || *p_ != ':') return fail();
  ++p_;
  return true;
}

}  // namespace brindel::base
