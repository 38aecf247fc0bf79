// The public IPv4 addresses of this machine's interfaces, found once when the session
// starts: the address list refuses them, and a new torrent takes the first as its first
// guess of its own external address. The session owns the list (one per session, not one
// per process), written once by scan() and only read afterwards.
#pragma once

#include <memory>
#include <vector>

#include "kelvo/logger.h"
#include "kelvo/netx.h"

namespace kelvo::detail {

// False for loopback, link-local multicast and unicast, 10/8, 172.16/12 and 192.168/16.
bool isPublicIP(const IP& ip);

class ExternalIPs {
 public:
  // Lists the interfaces' addresses and keeps the public IPv4 ones in the system's order;
  // when they cannot be listed, warns "cannot get interface addresses:" and the error on log.
  void scan(Logger& log);
  // For a session that knows its addresses otherwise (and tests).
  void set(std::vector<IP> ips) { ips_ = std::move(ips); }
  const std::vector<IP>& addresses() const { return ips_; }
  bool has(const IP& ip) const;

 private:
  std::vector<IP> ips_;
};

}  // namespace kelvo::detail
