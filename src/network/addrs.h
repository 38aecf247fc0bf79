// This machine's addresses as the naming service publishes them: the global IPv6 address,
// stable before temporary (privacy) ones, read from the network interfaces and the kernel's
// IPv6 address table.
//
// Threads: any. Interfaces are those of the calling thread's network namespace; the address
// table is read at the path given (the kernel's own by default).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/url.h"

namespace brindel::network {

// The kernel's IPv6 address table: one address a line, 32 hexadecimal digits, then the
// interface index, prefix length, scope and flags (hexadecimal) and the interface's name.
inline constexpr const char* kIPv6Table = "/proc/net/if_inet6";

// The temporary addresses of the table (flag bit 0) in their usual text; lines with fewer than
// five fields or another first field are passed over. An unreadable table gives none, and then
// every address counts as stable.
std::set<std::string> temporaryIPv6(const std::string& table = kIPv6Table);

// One network interface with its addresses, in the system's order.
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<base::IPAddress> addrs;
};
// The interfaces of this machine by index, each with its addresses in the system's order.
std::vector<Interface> interfaces();

// Over the interfaces that are up and not loopback, in order: the first IPv6 address (not
// IPv4-mapped) that is global unicast and not unique-local (fc00::/7) and not temporary, else
// the first temporary one; empty when none counts.
std::string chooseIPv6(const std::vector<Interface>& ifaces, const std::set<std::string>& temporary);
// chooseIPv6 over this machine's interfaces and the table's temporary addresses.
std::string globalIPv6(const std::string& table = kIPv6Table);

}  // namespace brindel::network
