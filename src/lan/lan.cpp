/*
 * Asks the system for this machine's name and its IPv4 addresses, and turns an escaped DNS name
 * back into plain bytes. The functions share no state, and a failed system call shows as the
 * fallback name or an empty list, not as an error. The addresses serve both as the interfaces to
 * join for multicast and as the data of the server's address records.
 */
#include "lan/lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace brindel::lan {

std::string hostname() {
  // One byte less than the buffer is offered, so the zeroed last byte ends the text even when a
  // long name is cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "brindel";
  std::string h(buf);
  h = h.substr(0, h.find('.'));
  return h.empty() ? "brindel" : h;
}

std::vector<std::string> addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    unsigned f = a->ifa_flags;
    if (!(f & IFF_UP) || (f & IFF_LOOPBACK) || !(f & IFF_MULTICAST)) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) continue;  // IPv6 addresses are never taken
      std::memcpy(&v4, s6->sin6_addr.s6_addr + 12, 4);
    } else {
      continue;
    }
    uint32_t h = ntohl(v4.s_addr);
    if ((h >> 16) == 0xA9FE) continue;  // 169.254.0.0/16
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      // Computed in an int so that values above 255 can wrap: "\300" gives 300 % 256 = 44, a
      // comma.
      int v = (s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
      out += static_cast<char>(v % 256);
      i += 3;
    } else {
      out += s[i + 1];
      i += 1;
    }
  }
  return out;
}

}  // namespace brindel::lan
