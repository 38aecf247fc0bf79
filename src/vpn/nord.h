// NordVPN: its countries, and a WireGuard configuration for an access token (the account's
// NordLynx key and the server NordVPN recommends, anywhere or in one country).
//
// The API's base is BRINDEL_NORDVPN_API (default: NordVPN's public API). The token travels
// only in the authorization header: no error carries it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "vpn/conf.h"

namespace brindel::vpn {

// A NordVPN country.
struct Country {
  int64_t id = 0;
  std::string name, code;
};
void to_json(base::Json& j, const Country& c);
void from_json(const base::Json& j, Country& c);

// One request of the API (path with its query), with basic authentication "token" and the token
// when one is given; the answer's JSON body (1 MiB at most). "NordVPN: …" (no answer), "NordVPN
// refuses the access token" (401, 403), "NordVPN answers <status>", or the decoding's error.
base::Result<base::Json> nordGet(const base::Context& ctx, std::string_view path, std::string_view token);
// The countries ("/v1/servers/countries"), asked without token.
base::Result<std::vector<Country>> nordCountries(const base::Context& ctx);
// The configuration for the token (trimmed) and the country code (any case; empty: anywhere).
base::Result<Conf> nord(const base::Context& ctx, std::string_view token, std::string_view country);

}  // namespace brindel::vpn
