// PIA: its regions with their WireGuard servers, the account's token, and a WireGuard
// configuration made by registering a fresh key on a region's server.
//
// The server list's base is BRINDEL_PIA_LIST, the token service's BRINDEL_PIA_TOKEN (defaults:
// PIA's public hosts); each WireGuard server is reached at its own address. PIA's servers are
// trusted only under PIA's root certificate (carried in the program; BRINDEL_PIA_CA names a
// PEM file in its place). The password travels only in the token request's body, the token
// only in the queries of the key registration and of port forwarding: no error carries either.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/json.h"
#include "base/url.h"
#include "vpn/conf.h"

namespace brindel::vpn {

inline constexpr int kPiaKeyPort = 1337;

// What PIA's port forwarding needs (forward.h): the name the WireGuard server's certificate
// bears, the server's address inside the tunnel, and the connection's token.
struct PiaPF {
  std::string cn, vip, token;
};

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

// PIA's root certificate in PEM: the file BRINDEL_PIA_CA names, else the one carried in the
// program. "PIA's root certificate: …" when it holds no certificate.
base::Result<std::string> piaRoot();

// An HTTPS GET of path and query from the PIA WireGuard server named cn, every connection
// dialled to ip and port whatever the URL's host: TLS 1.2 or later, the server's certificate
// checked against PIA's root alone and for the name cn, no connection reuse, 20 s, 1 MiB.
// Errors show the URL cut before "?". Refused at once for a name or address that does not read
// as one, or without a root.
base::Result<base::HttpRequest> piaTLS(const base::Context& ctx, const std::string& cn, const std::string& ip,
                                       int port, std::string_view path, const base::QueryPairs& query);

// A configuration for the account in the region: the region's first WireGuard server, the
// token, then a fresh key registered on that server ("/addKey" at port 1337). The regions' and
// token's errors as they are; "PIA has no WireGuard server in <id>", "PIA's server: …", "PIA
// gives no address: …", "PIA's server refuses the key (<status>)". A region that forwards
// gives PIA's forwarding state.
base::Result<Conf> pia(const base::Context& ctx, std::string_view user, std::string_view pass,
                       std::string_view region);

}  // namespace brindel::vpn
