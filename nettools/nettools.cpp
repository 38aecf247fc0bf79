/*
 * Converts between address text and compact bytes, with an empty string as the answer to input it
 * refuses in either direction.
 */
#include "nettools/nettools.h"

#include <charconv>

#include "kelvo/netx.h"

namespace nettools {

using kelvo::IP;

std::string dottedPortToBinary(std::string_view hostPort) {
  auto hp = kelvo::splitHostPort(hostPort);
  if (!hp) return {};
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The number must reach the end of the text, so "80x" is refused; a value too large for unsigned
  // shows in ec.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) return {};
  auto ip = IP::parse(host);
  if (!ip) return {};
  if (auto v4 = ip->to4()) ip = v4;
  std::string out(reinterpret_cast<const char*>(ip->bytes().data()), ip->size());
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

std::string binaryToDottedPort(std::string_view compact) {
  if (compact.size() != 6 && compact.size() != 18) return {};
  size_t n = compact.size() - 2;
  IP ip = IP::fromBytes({reinterpret_cast<const uint8_t*>(compact.data()), n});
  // Without the unsigned casts a byte such as 0xE1 could be sign-extended and spoil the high bits;
  // 1A E1 gives 0x1AE1, 6881.
  unsigned port = (static_cast<uint8_t>(compact[n]) << 8) | static_cast<uint8_t>(compact[n + 1]);
  // Brackets around an IPv6 text, none around the dotted text of an IPv4-mapped address.
  return kelvo::Addr{ip, static_cast<uint16_t>(port)}.string();
}

}  // namespace nettools
