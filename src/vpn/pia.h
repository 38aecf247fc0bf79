// PIA: its regions with their WireGuard servers, and the account's token.
//
// The server list's base is BRINDEL_PIA_LIST, the token service's BRINDEL_PIA_TOKEN (defaults:
// PIA's public hosts). The password travels only in the token request's body: no error
// carries it or the token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace brindel::vpn {

// One WireGuard server of a region: its address and the name its certificate bears.
struct PiaServer {
  std::string ip, cn;
};
void from_json(const base::Json& j, PiaServer& s);

// A region offered to the administrator; servers are not in JSON.
struct Region {
  std::string id, name, country;
  bool forward = false;  // PIA forwards a port there
  std::vector<PiaServer> servers;
};
void to_json(base::Json& j, const Region& r);

// The regions online with at least one WireGuard server, by name (byte order), read from the
// first line of the server list ("/vpninfo/servers/v6"; what follows it, a signature, is
// ignored). "PIA: …" (no answer), "PIA answers <status>", "PIA's server list: …".
base::Result<std::vector<Region>> piaRegions(const base::Context& ctx);

// The account's token ("/api/client/v2/token", a multipart form of the user name trimmed and
// the password). "PIA: …", "PIA refuses the username or password" (401, 403), "PIA gives no
// token", "PIA answers <status>".
base::Result<std::string> piaToken(const base::Context& ctx, std::string_view user, std::string_view pass);

}  // namespace brindel::vpn
