// Making a server known on the local network and finding the servers there, by
// multicast DNS: one service instance of the type "_brindel._tcp" per server, with the
// server's name, port, IPv4 addresses and a "version=" text entry.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace brindel::lan {

// One server heard on the network.
struct Server {
  std::string name;     // the instance name, unescaped
  std::string url;      // "http://" + IPv4 address + ":" + port
  std::string version;  // its "version=" text entry; empty when it has none
  bool operator==(const Server&) const = default;
};

inline constexpr std::string_view kServiceType = "_brindel._tcp";

// Stops an announcement (waits for its responder to end). Calling it again does nothing.
using StopFunc = std::function<void()>;

// Publishes this machine's server: instance name (the host name when empty), port, version.
// Fails with "no network address" when the machine has no usable IPv4 address.
base::Result<StopFunc> announce(std::string_view name, int port, std::string_view version);

// Listens for servers for the given time (1 s when zero) or until the context ends; the
// servers heard, sorted by name then URL. Never fails: a query that cannot run gives none.
std::vector<Server> find(const base::Context& ctx, base::Duration listen);

// The machine's host name up to its first "."; "brindel" when empty or unreadable.
std::string hostname();
// The usable IPv4 addresses in dotted form: of interfaces that are up, not loopback and
// able to multicast, without link-local (169.254.0.0/16) addresses; in the system's order.
std::vector<std::string> addresses();

// DNS-name unescaping: "\DDD" is one byte of that decimal value (modulo 256), "\c" is c;
// a backslash at the very end stays.
std::string unescape(std::string_view s);

}  // namespace brindel::lan
