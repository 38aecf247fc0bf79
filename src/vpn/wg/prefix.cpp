/*
 * Parses "address/length" text into a prefix with its host bits cleared, prints it in the same
 * form, and tests whether an address shares its leading bits.
 */
#include "vpn/wg/prefix.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"

namespace brindel::vpn::wg {

bool Prefix::contains(const IP& a) const {
  // Addresses of different byte sizes never match, and an empty prefix contains nothing.
  if (a.size() != ip.size() || ip.empty()) return false;
  auto x = a.bytes(), p = ip.bytes();
  int full = bits / 8, rest = bits % 8;
  for (int i = 0; i < full; i++)
    if (x[i] != p[i]) return false;
  // For a /20, full is 2 and rest is 4, so mask 0xf0 compares half of the third byte; a /32 must
  // skip this, since x[4] is out of range.
  if (rest) {
    uint8_t mask = uint8_t(0xff << (8 - rest));
    if ((x[full] & mask) != (p[full] & mask)) return false;
  }
  return true;
}

std::string Prefix::string() const { return fmt::format("{}/{}", ip.string(), bits); }

base::Result<Prefix> parsePrefix(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return base::fail(base::ErrorKind::Invalid, "no \"/\"");
  std::string_view host = s.substr(0, slash), len = s.substr(slash + 1);
  auto ip = IP::parse(host);
  if (!ip || host.find('%') != std::string_view::npos)
    return base::fail(base::ErrorKind::Invalid, "bad address " + base::quote(host));
  int bits = -1;
  // Parsing stops at the first non-digit, so "24x" fails the end check below; "08" is refused too,
  // but "0" passes.
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  int maxBits = int(ip->size() * 8);
  if (len.empty() || ec != std::errc() || end != len.data() + len.size() || bits < 0 || bits > maxBits ||
      (len.size() > 1 && len[0] == '0'))
    return base::fail(base::ErrorKind::Invalid, "bad length " + base::quote(len));
  std::array<uint8_t, 16> b{};
  auto src = ip->bytes();
  std::copy(src.begin(), src.end(), b.begin());
  for (int i = 0; i < maxBits; i++)
    if (i >= bits) b[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
  return Prefix{IP::fromBytes({b.data(), src.size()}), bits};
}

}  // namespace brindel::vpn::wg
