/*
 * Decides which addresses count as public and collects this machine's public IPv4 ones. scan()
 * passes the system's interface list through isPublicIP() into ips_, which has() then searches. No
 * lock guards ips_, so scan() has to finish before other threads read it.
 */
#include "kelvo/externalip.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace kelvo::detail {

bool isPublicIP(const IP& ip) {
  auto v4 = ip.to4();
  if (!v4) {
    // An IPv6 address: only the loopback and link-local kinds are told apart here.
    auto b = ip.bytes();
    if (b.size() != 16) return false;
    bool loopback = std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }) && b[15] == 1;
    // The mask keeps the top two bits of the second byte, so fe80 to febf match.
    bool linkLocalUnicast = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    bool linkLocalMulticast = b[0] == 0xff && (b[1] & 0x0f) == 0x02;
    return !loopback && !linkLocalUnicast && !linkLocalMulticast;
  }
  auto b = v4->bytes();
  if (b[0] == 127) return false;                         // loopback
  if (b[0] == 169 && b[1] == 254) return false;          // link-local unicast
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;  // link-local multicast
  if (b[0] == 10) return false;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;
  if (b[0] == 192 && b[1] == 168) return false;
  return true;
}

void ExternalIPs::scan(Logger& log) {
  ifaddrs* list = nullptr;
  // Returns before the clear, so a failed scan keeps the earlier list.
  if (::getifaddrs(&list) != 0) {
    log.warning("cannot get interface addresses:", std::strerror(errno));
    return;
  }
  ips_.clear();
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    auto ip = IP::fromV4(ntohl(sin->sin_addr.s_addr));
    if (isPublicIP(ip)) ips_.push_back(ip);
  }
  ::freeifaddrs(list);
}

bool ExternalIPs::has(const IP& ip) const {
  auto v4 = ip.to4();
  for (auto& x : ips_) {
    // Comparing the IPv4 forms too lets an IPv4-mapped IPv6 address match its plain IPv4 entry.
    if (x == ip || (v4 && x.to4() && *x.to4() == *v4)) return true;
  }
  return false;
}

}  // namespace kelvo::detail
