/*
 * Reads and writes bencode. One recursive parser serves the decoders, which build a value tree,
 * and the raw reader, which passes a null target and only learns where the value ends. Position
 * and first error live in the parser and are shared by all levels of the recursion. Encoding walks
 * the tree and appends to a single string.
 */
#include "kelvo/bencode.h"

#include <charconv>

namespace kelvo {

const BencodeValue* BencodeValue::get(std::string_view key) const {
  if (!isDict()) return nullptr;
  auto& d = asDict();
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

namespace bencodeimpl {

struct Parser {
  std::string_view in;
  size_t pos = 0;
  size_t maxDepth;
  std::string err;

  bool failWith(std::string e) {
    // The first message wins, so the innermost reason survives while the outer levels return
    // false.
    if (err.empty()) err = std::move(e) + " at offset " + std::to_string(pos);
    return false;
  }

  // Expects pos just past the opening mark and leaves it after the end mark, even when the digits
  // are then refused.
  bool readInt(char end, int64_t& out) {
    size_t start = pos;
    while (pos < in.size() && in[pos] != end) ++pos;
    if (pos >= in.size()) return failWith("unterminated integer");
    std::string_view digits = in.substr(start, pos - start);
    ++pos;  // the end mark
    if (digits.empty()) return failWith("empty integer");
    bool neg = digits[0] == '-';
    std::string_view mag = neg ? digits.substr(1) : digits;
    // One spelling per number: "0" and "-5" pass, while "-", "-0" and "03" are refused.
    if (mag.empty() || (mag.size() > 1 && mag[0] == '0') || (neg && mag == "0")) return failWith("malformed integer");
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || p != digits.data() + digits.size()) return failWith("malformed integer");
    return true;
  }

  // Yields a view into the input, not a copy. For "4:spam" the digits are "4", pos moves to 2 past
  // the colon, out is "spam" and pos ends at 6.
  bool readString(std::string_view& out) {
    int64_t n = 0;
    size_t start = pos;
    while (pos < in.size() && in[pos] != ':') {
      if (in[pos] < '0' || in[pos] > '9') return failWith("malformed string length");
      ++pos;
    }
    if (pos >= in.size()) return failWith("unterminated string length");
    std::string_view digits = in.substr(start, pos - start);
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return failWith("malformed string length");
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc()) return failWith("string length out of range");
    ++pos;
    // Compares with the bytes left instead of adding n to pos, so a huge length cannot overflow
    // the sum.
    if (static_cast<uint64_t>(n) > in.size() - pos) return failWith("string runs past the end");
    out = in.substr(pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return true;
  }

  // Parses one value; with build false only checks it.
  bool value(BencodeValue* out, size_t depth) {
    // The outermost value has depth 0, so a value at depth maxDepth is still read. The limit
    // bounds the recursion and with it the stack used by hostile nesting.
    if (depth > maxDepth) return failWith("nested too deeply");
    if (pos >= in.size()) return failWith("unexpected end");
    char c = in[pos];
    if (c == 'i') {
      ++pos;
      int64_t i;
      if (!readInt('e', i)) return false;
      if (out) *out = BencodeValue(i);
      return true;
    }
    if (c >= '0' && c <= '9') {
      std::string_view s;
      if (!readString(s)) return false;
      if (out) *out = BencodeValue(std::string(s));
      return true;
    }
    if (c == 'l') {
      ++pos;
      BencodeList l;
      while (true) {
        if (pos >= in.size()) return failWith("unterminated list");
        if (in[pos] == 'e') {
          ++pos;
          break;
        }
        if (out) {
          l.emplace_back();
          // The pointer into l stays valid during the call, since the nested call grows only its
          // own containers.
          if (!value(&l.back(), depth + 1)) return false;
        } else if (!value(nullptr, depth + 1)) {
          return false;
        }
      }
      if (out) *out = BencodeValue(std::move(l));
      return true;
    }
    if (c == 'd') {
      ++pos;
      BencodeDict d;
      while (true) {
        if (pos >= in.size()) return failWith("unterminated dictionary");
        if (in[pos] == 'e') {
          ++pos;
          break;
        }
        std::string_view key;
        if (in[pos] < '0' || in[pos] > '9') return failWith("dictionary key is not a string");
        if (!readString(key)) return false;
        if (out) {
          BencodeValue v;
          if (!value(&v, depth + 1)) return false;
          // Key order is not checked, and a repeated key keeps its last value. Re-encoding such
          // input therefore gives different bytes; rawBencodeValue keeps the original ones.
          d.insert_or_assign(std::string(key), std::move(v));
        } else if (!value(nullptr, depth + 1)) {
          return false;
        }
      }
      if (out) *out = BencodeValue(std::move(d));
      return true;
    }
    return failWith(std::string("invalid value type '") + c + "'");
  }
};

}  // namespace bencodeimpl

Result<BencodeValue> decodeBencodePrefix(std::string_view in, size_t& consumed, BencodeLimits lim) {
  bencodeimpl::Parser p{in, 0, lim.maxDepth, {}};
  BencodeValue v;
  if (!p.value(&v, 0)) return fail(Error("bencode: " + p.err));
  // Written only on success; after a failure the caller's variable is unchanged.
  consumed = p.pos;
  return v;
}

Result<BencodeValue> decodeBencode(std::string_view in, BencodeLimits lim) {
  size_t n = 0;
  auto v = decodeBencodePrefix(in, n, lim);
  if (!v) return v;
  if (n != in.size()) return fail(Error("bencode: trailing data after value at offset " + std::to_string(n)));
  return v;
}

std::optional<std::string_view> rawBencodeValue(std::string_view in, BencodeLimits lim) {
  bencodeimpl::Parser p{in, 0, lim.maxDepth, {}};
  if (!p.value(nullptr, 0)) return std::nullopt;
  // The view points into the caller's input and must not outlive it.
  return in.substr(0, p.pos);
}

// Appends without clearing out, which lets nested values share one buffer. A dictionary holding
// "a" with 1 becomes "d1:ai1ee".
void encodeBencodeTo(std::string& out, const BencodeValue& v) {
  if (v.isInt()) {
    out += 'i';
    out += std::to_string(v.asInt());
    out += 'e';
  } else if (v.isString()) {
    out += std::to_string(v.asString().size());
    out += ':';
    out += v.asString();
  } else if (v.isList()) {
    out += 'l';
    for (auto& x : v.asList()) encodeBencodeTo(out, x);
    out += 'e';
  } else {
    out += 'd';
    // The map iterates in bytewise key order, the order bencode demands of dictionaries.
    for (auto& [k, x] : v.asDict()) {
      out += std::to_string(k.size());
      out += ':';
      out += k;
      encodeBencodeTo(out, x);
    }
    out += 'e';
  }
}

std::string encodeBencode(const BencodeValue& v) {
  std::string out;
  encodeBencodeTo(out, v);
  return out;
}

}  // namespace kelvo
