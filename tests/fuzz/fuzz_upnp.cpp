// libFuzzer target: what a router on the local network answers to UPnP: an SSDP answer to a
// search, the device description behind its location, and the SOAP answers of the WAN
// connection service (the external address, a mapping, its removal), the last two from a
// stand-in on 127.0.0.1. The input is
//   byte 0  what is read: an SSDP answer, a description, or a SOAP answer
//   byte 1  the answer's status
//   rest    the answer
// Nothing crashes; a location is fetched only from the literal private address that sent it;
// a described router's control URL stays on the host that answered, over http; a refusal
// carries the router's code only when it is a UPnP refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/url.h"
#include "network/upnp.h"
#include "standin.h"


namespace upnp_fz {
using namespace brindel;
}  // namespace upnp_fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace upnp_fz;
  static standin::Stand* st = new standin::Stand;  // lives for the whole run
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  const int status = standin::pickStatus(data[1]);
  base::Context ctx;
  switch (data[0] % 3) {
    case 0: {
      std::string loc = network::locationOf(in);
      if (loc.find_first_of("\r\n") != std::string::npos) std::abort();
      for (const char* sender : {"192.168.1.1", "10.0.0.1", "8.8.8.8", "fe80::1"}) {
        if (!network::sameLocalHost(loc, sender)) continue;
        auto u = base::parseURL(loc);
        if (!u || u->scheme != "http" || std::string_view(sender) == "8.8.8.8") std::abort();
      }
      break;
    }
    case 1: {
      st->set(standin::Answer{status, "text/xml", std::string(in), {}});
      if (auto gw = network::describe(ctx, st->base + "/rootDesc.xml")) {
        auto u = base::parseURL(gw->control);
        if (!u || u->scheme != "http" || u->hostname() != "127.0.0.1") std::abort();
      }
      break;
    }
    default: {
      st->set(standin::Answer{status, "text/xml", std::string(in), {}});
      network::Gateway gw{st->base + "/ctl/IPConn", "urn:schemas-upnp-org:service:WANIPConnection:1", "127.0.0.1"};
      (void)gw.externalIP(ctx);
      auto m = gw.mapProto(ctx, "TCP", 7575, "Brindel");
      if (!m && network::upnpCode(m.error()) && status == 200) std::abort();
      (void)gw.unmapProto(ctx, "UDP", 7575);
      break;
    }
  }
  return 0;
}
