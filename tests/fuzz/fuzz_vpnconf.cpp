// libFuzzer target: a WireGuard configuration file as an administrator may paste it. The
// reader must never crash, and what parses holds what the tunnel relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vpn/conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = brindel::vpn::parseConf(in);
  if (c && (c->address.empty() || c->privateKey.empty() || c->publicKey.empty() || c->endpoint.empty() ||
            c->name != c->endpoint || !c->pmp))
    std::abort();
  (void)brindel::vpn::keyHex(in);
  return 0;
}
