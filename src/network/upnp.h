// Ports opened on the home router with UPnP (the Internet Gateway Device protocol, versions 1
// and 2): SSDP discovery on the local network, the router's description, and the SOAP actions
// GetExternalIPAddress, AddPortMapping and DeletePortMapping of its WAN connection service.
//
// What the local network answers is untrusted: a location is fetched only from its sender's
// own private or link-local literal address, its control URL must name that same host, no
// redirect is followed, every body is capped while it is read, and XML is read without a DTD
// or entities of its own. So no device can point the server's requests elsewhere.
//
// Threads: a Gateway is a value, its actions may run at once from many threads. Gateways (the
// cache) serialises findGateway and forgetGateway under its lock, held through a discovery.
// Every call blocks: discovery up to 3 s of answers, each HTTP exchange up to 5 s, both ended
// early by the context. Sockets are opened in the calling thread's network namespace.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace brindel::network {

// Discovery heard no usable router in its time.
const base::Error& errNoRouter();  // "no router answered (UPnP off, or Brindel in an isolated network)"
// The router refused a mapping with UPnP error 718: the port is another client's.
const base::Error& errPortTaken();  // "the router does not give this port"

// A refused action, as the detail of its error "the router refused (%d %s)": the router's UPnP
// code (0 when its answer carries none) and its description, control characters as blanks and
// cut at 200 bytes.
struct UpnpError : base::ErrorDetail {
  int code = 0;
  std::string desc;
};
base::Error upnpRefusal(int code, std::string desc);
// The code of a refused action; none for any other error.
std::optional<int> upnpCode(const base::Error& e);

// One router as found.
struct Gateway {
  std::string control;  // the absolute address of the WAN connection service's control URL
  std::string service;  // that service's type, as the description gives it
  std::string local;    // this machine's IPv4 address on the route to the router

  // One SOAP action with its arguments in order; the answer's innermost elements by local
  // name. Any status but 200 is the error upnpRefusal(errorCode, errorDescription).
  base::Result<std::map<std::string, std::string>> call(
      const base::Context& ctx, std::string_view action,
      const std::vector<std::pair<std::string, std::string>>& args) const;
  // The router's external address; empty on any failure.
  std::string externalIP(const base::Context& ctx) const;
  // Maps the same external and internal port to `local` for an hour (for good when the router
  // takes only permanent leases, error 725).
  base::Result<void> mapProto(const base::Context& ctx, std::string_view proto, int port,
                              std::string_view description) const;
  base::Result<void> unmapProto(const base::Context& ctx, std::string_view proto, int port) const;
};

// Sends the two M-SEARCH requests and describes each new acceptable location answered within
// 3 s; the first router wins, else errNoRouter.
base::Result<Gateway> discoverGateway(const base::Context& ctx);
// The value of an SSDP answer's first "location" line; empty when it has none or when that
// value holds a control character.
std::string locationOf(std::string_view answer);
// Whether a location may be fetched: an http URL whose host is a literal address equal to the
// sender's, private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local.
bool sameLocalHost(std::string_view location, std::string_view sender);
// The router behind a location: its first WANIPConnection or WANPPPConnection service, its
// control URL resolved (against the last non-blank URLBase, else the location) and on the
// location's host, and the local address towards it. "not a router" otherwise.
base::Result<Gateway> describe(const base::Context& ctx, std::string_view location);
// This machine's IPv4 address on its default route (a UDP socket connected to 192.0.2.1 port 9:
// nothing is sent); empty when there is none.
std::string localIPv4();

// The gateway cache: the last router found, kept an hour (on the clock given) while this
// machine's local address stays the same.
class Gateways {
 public:
  explicit Gateways(std::function<base::SysTime()> now);
  Gateways(const Gateways&) = delete;
  Gateways& operator=(const Gateways&) = delete;

  // The cached router, or a new discovery (cached when it succeeds).
  base::Result<Gateway> findGateway(const base::Context& ctx);
  // The next findGateway discovers again.
  void forgetGateway();
  // How a router is looked for: discoverGateway unless replaced (a server kept off the local
  // network answers errNoRouter). Set before the first findGateway.
  void discoverWith(std::function<base::Result<Gateway>(const base::Context&)> discover);
  // Maps the port of the protocol ("TCP" or "UDP") to this machine: errNoRouter when no router
  // answers, errPortTaken for UPnP error 718 (the cache kept); any other error forgets the
  // router.
  base::Result<void> openPort(const base::Context& ctx, std::string_view proto, int port,
                              std::string_view description);
  base::Result<void> closePort(const base::Context& ctx, std::string_view proto, int port);

  // The discoveries run so far.
  int64_t discoveries() const { return discoveries_.load(); }

 private:
  std::function<base::SysTime()> now_;
  std::function<base::Result<Gateway>(const base::Context&)> discover_;
  std::mutex mu_;  // the gateway lock
  std::optional<Gateway> cached_;
  base::SysTime foundAt_{};
  std::string foundLocal_;
  std::atomic<int64_t> discoveries_{0};
};

// Other ports to ask for when the router refuses one: for 443, 7576 and its own alternatives;
// for any other port n, in each block of 16384 ports that does not hold n, the highest port of
// the block at or above 1024 and equal to n modulo 10000.
std::vector<int> portsElsewhere(int port);

}  // namespace brindel::network
