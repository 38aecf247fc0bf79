/*
 * Writes JSON values as text, parses text through the JSON library and looks up members. dump()
 * walks a value recursively and hands strings to appendJSONString() and numbers to appendJSONInt()
 * and appendJSONFloat(), so text grows in one string owned by the caller. JSONObjectText goes
 * through the same appenders, which is what keeps its output equal to dumpJSON()'s. Parsing turns
 * the library's exceptions into a failed Result.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/jsonvalue.h"
#include "base/text.h"

namespace brindel::base {

void appendJSONString(std::string& out, std::string_view s, bool html) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of bytes that need no escape is copied at once.
    size_t run = i;
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      // Bytes from 0x80 up end the run too: they must be decoded, since they may be U+2028, U+2029
      // or invalid.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (html && (c == '<' || c == '>' || c == '&'))) break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (b < 0x20 || (html && (b == '<' || b == '>' || b == '&'))) {
        out += "\\u00";
        out += hex[b >> 4];
        out += hex[b & 15];
        continue;
      }
      out += char(b);
      continue;
    }
    size_t start = i;
    char32_t r = decodeRune(s, i);
    // A real U+FFFD in the input takes three bytes, so a width of one marks an undecodable byte.
    // The real one falls through and is copied unchanged.
    if (r == 0xFFFD && i - start == 1) {
      out += "\\ufffd";
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      continue;
    }
    out.append(s.substr(start, i - start));
  }
  out += '"';
}

namespace {

std::string number(double v) {
  // JSON has no form for NaN or the infinities, so they become null.
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string t = formatFloat(v, 'e', -1);
    // "1e-07" reads as "1e-7".
    size_t e = t.find('e');
    // The length test means e + 2 < t.size(), so both characters exist before they are read. For
    // "1e-07", e is 1 and the '0' at index 3 is erased.
    if (e != std::string::npos && e + 3 < t.size() + 1 && t[e + 1] == '-' && t[e + 2] == '0')
      t.erase(e + 2, 1);
    return t;
  }
  return formatFloat(v, 'f', -1);
}

// Appends v and what it holds to out; depth is the nesting level of v and matters only for
// indentation.
void dump(std::string& out, const Json& v, bool html, std::string_view prefix, std::string_view indent,
          int depth) {
  bool pretty = !indent.empty() || !prefix.empty();
  auto newline = [&](int d) {
    if (!pretty) return;
    // The prefix follows a line break, so the first line of the result has none; the caller puts
    // it there if needed.
    out += '\n';
    out += prefix;
    for (int i = 0; i < d; ++i) out += indent;
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: appendJSONInt(out, v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: appendJSONFloat(out, v.get<double>()); break;
    case Json::value_t::string: appendJSONString(out, v.get_ref<const std::string&>(), html); break;
    case Json::value_t::array: {
      // Handled before any line break is written, so an empty array stays "[]" in indented text as
      // well.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        dump(out, e, html, prefix, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        appendJSONString(out, it.key(), html);
        out += pretty ? ": " : ":";
        dump(out, it.value(), html, prefix, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
    // Binary data has no JSON form and is written as null, which keeps the surrounding array or
    // object well formed.
    case Json::value_t::binary: out += "null"; break;
    case Json::value_t::discarded: break;
  }
}

}  // namespace

void appendJSONInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Takes the shortest digits from scientific form and places the decimal point itself. 1234.5 gives
// "1.2345e+03": digits 12345, dp 4, text "1234.5". 0.00025 gives "2.5e-04": digits 25, dp -3, so
// three zeros follow "0.". 1500 has digits 15 and dp 4, so two zeros are added.
void appendJSONFloat(std::string& out, double v) {
  const double a = std::fabs(v);
  if (!std::isfinite(v) || (a != 0 && (a < 1e-6 || a >= 1e21))) {
    out += number(v);
    return;
  }
  // Negative zero compares equal to 0 and also comes out as "0", without a sign.
  if (a == 0) {
    out += '0';
    return;
  }
  // formatFloat's 'f' with the shortest digits that read back, without its allocations.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = t.find('e');
  // A double's shortest form has at most 17 significant digits, so they fit.
  char digits[24];
  size_t n = 0;
  for (char c : t.substr(0, e))
    if (c >= '0' && c <= '9') digits[n++] = c;
  while (n > 1 && digits[n - 1] == '0') --n;
  int exp = 0;
  // to_chars puts a sign after 'e' in either case; it is read here because from_chars does not
  // accept a '+'.
  const bool below = t[e + 1] == '-';
  (void)std::from_chars(t.data() + e + 2, t.data() + t.size(), exp);
  // dp counts the digits that stand before the decimal point; zero or less means the number is
  // below 1.
  const int dp = (below ? -exp : exp) + 1;
  if (v < 0) out += '-';
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(dp) >= n) {
    out.append(digits, n);
    out.append(static_cast<size_t>(dp) - n, '0');
  } else {
    out.append(digits, static_cast<size_t>(dp));
    out += '.';
    out.append(digits + dp, n - static_cast<size_t>(dp));
  }
}

void JSONObjectText::key(std::string_view k) {
  // A plain name (no byte to escape) goes in with its comma, quotes and colon at once.
  char buf[48];
  // The four bytes held back are the comma, two quotes and the colon, so names up to 44 bytes take
  // this path.
  if (k.size() <= sizeof buf - 4) {
    size_t n = 0;
    if (!first_) buf[n++] = ',';
    buf[n++] = '"';
    bool plain = true;
    for (char c : k) {
      const auto b = static_cast<unsigned char>(c);
      // Must stop at the same bytes as appendJSONString() with html on, or a name would be written
      // differently here. On a stop, buf is dropped with out_ and first_ untouched, and the
      // general path below starts afresh.
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
        plain = false;
        break;
      }
      buf[n++] = c;
    }
    if (plain) {
      buf[n++] = '"';
      buf[n++] = ':';
      out_.append(buf, n);
      first_ = false;
      return;
    }
  }
  if (!first_) out_ += ',';
  first_ = false;
  appendJSONString(out_, k);
  out_ += ':';
}

JSONObjectText& JSONObjectText::str(std::string_view k, std::string_view v) {
  key(k);
  appendJSONString(out_, v);
  return *this;
}

JSONObjectText& JSONObjectText::num(std::string_view k, int64_t v) {
  key(k);
  appendJSONInt(out_, v);
  return *this;
}

JSONObjectText& JSONObjectText::real(std::string_view k, double v) {
  key(k);
  appendJSONFloat(out_, v);
  return *this;
}

JSONObjectText& JSONObjectText::flag(std::string_view k, bool v) {
  key(k);
  out_ += v ? "true" : "false";
  return *this;
}

JSONObjectText& JSONObjectText::value(std::string_view k, const Json& v) {
  key(k);
  // Compact and with html on, to match what key() and str() write.
  dump(out_, v, true, "", "", 0);
  return *this;
}

std::string dumpJSON(const Json& v, bool html) {
  std::string out;
  dump(out, v, html, "", "", 0);
  return out;
}

std::string dumpJSONIndent(const Json& v, std::string_view prefix, std::string_view indent, bool html) {
  std::string out;
  dump(out, v, html, prefix, indent, 0);
  return out;
}

// The library reports malformed text by throwing; callers get an Invalid error with its message
// instead.
Result<Json> parseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::Invalid, e.what());
  }
}

// The pointer refers into obj and lasts no longer than that member does. With AnyCase and key
// "name", {"Name":1,"NAME":2} gives 2, but adding an exact "name" makes that one win wherever it
// stands.
const Json* findMember(const Json& obj, std::string_view key, Names names) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  if (names == Names::Exact) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFold(it.key(), key)) found = &it.value();  // the last such member wins
  return found;
}

}  // namespace brindel::base
