// The home router as this server knows it: the one gateway cache (network/upnp.h) that remote
// access and the downloads' engine share, so a router found by one is not searched again by the
// other, and a router forgotten after a failure is forgotten for both.
//
// Threads: any; the cache takes its own lock (held through a discovery).
#pragma once

namespace brindel::network {
class Gateways;
}

namespace brindel::server {

class App;

// The router found by UPnP, kept an hour on the App's clock. Made by installRemote; lives as
// long as the App.
network::Gateways& gatewaysOf(App& app);

}  // namespace brindel::server
