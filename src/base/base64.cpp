/*
 * Encodes three bytes at a time into four characters and decodes through reverse tables built at
 * compile time. The padded forms wrap the raw ones, adding or removing "=" around them.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace brindel::base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> reverse(const char* a) {
  std::array<int8_t, 256> rev{};
  // Zero cannot mark a foreign character, because it is the value of "A".
  for (auto& v : rev) v = -1;
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(a[k])] = static_cast<int8_t>(k);
  return rev;
}

constexpr auto kRevStd = reverse(kStd);
constexpr auto kRevURL = reverse(kURL);

}  // namespace

std::string base64Raw(std::string_view in, bool url) {
  const char* a = url ? kURL : kStd;
  std::string out;
  // Rounds up to the exact length: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  if (in.size() - i == 1) {
    // The missing bytes count as zero bits, so "M" gives 19 and 16: "TQ".
    uint32_t v = b(i) << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
  }
  return out;
}

std::string base64Padded(std::string_view bytes) {
  std::string s = base64Raw(bytes, false);
  while (s.size() % 4) s += '=';
  return s;
}

bool unbase64Raw(std::string_view in, bool url, std::string& out) {
  const auto& rev = url ? kRevURL : kRevStd;
  out.clear();
  // One character left over carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return false;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : in) {
    int v = rev[static_cast<unsigned char>(ch)];
    // On a refusal here, out keeps the bytes decoded so far.
    if (v < 0) return false;
    // At most 12 bits are waiting at a time, so the mask drops only bits already written out.
    acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The bits left over (2 or 4) must be zero: another last character would decode to the
  // same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  return true;
}

bool unbase64Padded(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // A third "=" stays in the text and is refused as a foreign character. "TQ==" gives one byte and
  // two pads, which add up to three.
  return unbase64Raw(text.substr(0, text.size() - pad), false, out) && (out.size() + pad) % 3 == 0;
}

}  // namespace brindel::base
