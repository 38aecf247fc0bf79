/*
 * Picks the IPv6 address to publish by joining two sources: getifaddrs gives the interfaces with
 * their addresses, and the kernel's table tells which addresses are temporary. The two are matched
 * by address text, so both sides must format through the same str(). Failures never surface as
 * errors; they only leave fewer addresses to choose from.
 */
#include "network/addrs.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "base/text.h"

namespace brindel::network {

namespace {

std::optional<base::IPAddress> fromHex(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  base::IPAddress ip;
  ip.bytes.resize(16);
  for (size_t i = 0; i < 16; ++i) {
    // Two digits make one byte, high half first: "fe" gives 15 << 4 | 14 = 0xfe.
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    ip.bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return ip;
}

bool v4Mapped(const base::IPAddress& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.bytes.size() == 16 && std::memcmp(ip.bytes.data(), kPrefix, sizeof kPrefix) == 0;
}

bool counts(const base::IPAddress& ip) {
  return ip.bytes.size() == 16 && !v4Mapped(ip) && ip.globalUnicast() && !ip.privateRange();
}

}  // namespace

std::set<std::string> temporaryIPv6(const std::string& table) {
  std::set<std::string> out;
  std::ifstream in(table);
  for (std::string line; std::getline(in, line);) {
    auto f = base::fields(line);
    if (f.size() <= 4) continue;
    auto ip = fromHex(f[0]);
    if (!ip) continue;
    unsigned long flags = 0;
    try {
      flags = std::stoul(f[4], nullptr, 16);
    } catch (...) {
      continue;
    }
    // Flags "01" mark a temporary address, while "80" has bit 0 clear and is passed over.
    if (flags & 0x1) out.insert(ip->str());
  }
  return out;
}

std::vector<Interface> interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::map<unsigned, Interface> byIndex;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // An IPv4 label ("eth0:1") names no interface of its own: passed over.
    unsigned index = ::if_nametoindex(a->ifa_name);
    if (index == 0) continue;
    // getifaddrs returns one entry per address, so entries of the same interface are merged under
    // its index. An entry without an IP address still creates the interface, with its flags but no
    // address.
    Interface& i = byIndex[index];
    i.name = a->ifa_name;
    i.up = (a->ifa_flags & IFF_UP) != 0;
    i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (!a->ifa_addr) continue;
    base::IPAddress ip;
    if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ip.bytes.assign(s->sin6_addr.s6_addr, s->sin6_addr.s6_addr + 16);
    } else if (a->ifa_addr->sa_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // The address is already in network byte order, so its bytes are copied as they lie in
      // memory.
      const auto* b = reinterpret_cast<const unsigned char*>(&s->sin_addr.s_addr);
      ip.bytes.assign(b, b + 4);
    } else {
      continue;
    }
    i.addrs.push_back(std::move(ip));
  }
  ::freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [index, i] : byIndex) out.push_back(std::move(i));
  return out;
}

std::string chooseIPv6(const std::vector<Interface>& ifaces, const std::set<std::string>& temporary) {
  std::string firstTemporary;
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& ip : i.addrs) {
      if (!counts(ip)) continue;
      std::string text = ip.str();
      if (!temporary.contains(text)) return text;
      // Only remembered, not returned: a stable address on a later interface still goes before a
      // temporary one on an earlier interface.
      if (firstTemporary.empty()) firstTemporary = std::move(text);
    }
  }
  return firstTemporary;
}

std::string globalIPv6(const std::string& table) { return chooseIPv6(interfaces(), temporaryIPv6(table)); }

}  // namespace brindel::network
