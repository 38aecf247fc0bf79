// libFuzzer target: what the VPN providers answer, as their clients read it from a stand-in on
// 127.0.0.1 (BRINDEL_NORDVPN_API, BRINDEL_PIA_LIST, BRINDEL_PIA_TOKEN): NordVPN's countries,
// credentials and recommended servers; PIA's server list, its token, the key's addition; and,
// over the same bytes, PIA's port-forwarding answers and NAT-PMP datagrams as the tunnel
// receives them. The input is
//   byte 0  the call
//   byte 1  the answers' status
//   rest    the answers' bodies in the order asked, cut at 0xff bytes
// Nothing crashes or throws; a configuration that is made names its server's key and endpoint.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/jsonvalue.h"
#include "standin.h"
#include "vpn/forward.h"
#include "vpn/nord.h"
#include "vpn/pia.h"
#include "vpn/providers.h"


namespace vpnlists_fz {

using namespace brindel;

struct World {
  standin::Stand st;
  standin::Sequence seq;
  World() {
    seq.serveFrom(st);
    for (const char* k : {"BRINDEL_NORDVPN_API", "BRINDEL_PIA_LIST", "BRINDEL_PIA_TOKEN"}) ::setenv(k, st.base.c_str(), 1);
    ::unsetenv("BRINDEL_PIA_CA");
  }
};

void madeConf(const base::Result<vpn::Conf>& c) {
  if (c && (c->publicKey.empty() || c->endpoint.empty())) std::abort();
}

}  // namespace vpnlists_fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vpnlists_fz;
  static World* w = new World;  // lives for the whole run
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  w->seq.load(in, standin::pickStatus(data[1]));
  base::Context ctx;
  switch (data[0] % 8) {
    case 0: (void)vpn::nordCountries(ctx); break;
    case 1: madeConf(vpn::nord(ctx, " token ", "")); break;
    case 2: madeConf(vpn::nord(ctx, "token", "Fr")); break;
    case 3:
      if (auto r = vpn::piaRegions(ctx))
        for (auto& region : *r)
          if (region.servers.empty()) std::abort();
      break;
    case 4:
      if (auto t = vpn::piaToken(ctx, "p1234567", "secret"); t && t->empty()) std::abort();
      break;
    case 5: madeConf(vpn::pia(ctx, "p1234567", "secret", "fr")); break;
    case 6: {
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size());
      for (uint8_t op : {1, 2})
        if (auto a = vpn::pmpAnswer(bytes, op); a && in.size() < 16) std::abort();
      break;
    }
    default: {
      auto j = vpn::decodeJSON(in);
      if (!j) break;
      if (auto s = vpn::piaSignature(*j); s && (s->port < 1 || s->port > 65535)) std::abort();
      (void)vpn::piaBound(*j, 47001);
      (void)vpn::decodeAs<vpn::PiaServer>(*j);
      (void)vpn::decodeAs<vpn::Country>(*j);
      break;
    }
  }
  return 0;
}
