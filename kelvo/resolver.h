// Host and port to an IPv4 address and port, through the LookupIPAddr operation of a
// Net and refusing blocked addresses. Trackers, web seeds and peers named by host all
// resolveHostPort here; the engine's networking on these paths is IPv4 only.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "kelvo/async.h"
#include "kelvo/blocklist.h"
#include "kelvo/netx.h"

namespace kelvo::detail {

using LookupFunc = std::function<void(const Context&, const std::string&, LookupHandler)>;

struct Resolved {
  IP ip;  // 4 bytes
  int port = 0;
};

// Resolves "host:port" within the time-out; blocklist may be null.
Awaitable<Result<Resolved>> resolveHostPort(Context ctx, LookupFunc lookup, std::string hostport, Duration timeout,
                                    const Blocklist* bl);

// The first IPv4 address of a host name, looked up within the time-out.
Awaitable<Result<IP>> resolveIPv4(Context ctx, LookupFunc lookup, Duration timeout, std::string host);

}  // namespace kelvo::detail
