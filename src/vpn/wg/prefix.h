// IP prefixes ("10.0.0.0/8", "::/0"): what a WireGuard peer's allowed IPs are made of.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "kelvo/netx.h"

namespace brindel::vpn::wg {

using kelvo::IP;

struct Prefix {
  IP ip;     // 4 or 16 bytes, the bits past the length cleared
  int bits = 0;
  // Whether the address falls inside (an address of the other family never does).
  bool contains(const IP& a) const;
  std::string string() const;  // "10.0.0.0/8"
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// "address/length" with an IPv4 or IPv6 address; the address's bits beyond the length are
// cleared. Errors name what is wrong ("no \"/\"", "bad address \"x\"", "bad length \"33\"").
base::Result<Prefix> parsePrefix(std::string_view s);

}  // namespace brindel::vpn::wg
