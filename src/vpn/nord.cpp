/*
 * Builds a WireGuard configuration from NordVPN's web API. nord() asks first for the account's
 * key, then, only when a country code is given, for the country list to turn that code into the id
 * the API filters by, and last for a recommended server. Requests all pass through nordGet, which
 * folds transport failures, HTTP statuses and JSON decoding into one result, and the first error
 * ends the chain. Only the credentials request carries the token. No state is kept between calls.
 */
#include "vpn/nord.h"

#include "base/jsonfields.h"
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/httpclient.h"
#include "base/text.h"
#include "base/url.h"
#include "vpn/providers.h"

namespace brindel::vpn {

namespace {

// Used both to filter the recommendations and to find the matching entry in the answer, so the two
// cannot drift apart.
constexpr std::string_view kTech = "wireguard_udp";

// Read at each call; an empty variable counts as unset. Paths start with "/" and are appended as
// they are, so the base must not end in one.
std::string apiBase() {
  const char* env = std::getenv("BRINDEL_NORDVPN_API");
  return env && *env ? std::string(env) : std::string("https://api.nordvpn.com");
}

// Lengths must match, so "ch" equals "CH" but not "ch ". The casts matter: tolower is undefined
// for negative char values.
bool sameCode(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

constexpr base::Fields kCountry{
    base::field("id", &Country::id),
    base::field("name", &Country::name),
    base::field("code", &Country::code)};
}  // namespace

void to_json(base::Json& j, const Country& c) { kCountry.write(j, c); }

// Throws when id or code is missing, since nord() needs both; decodeAs then refuses the whole
// list. A missing name becomes empty, but a null one still throws.
void from_json(const base::Json& j, Country& c) {
  c.id = j.at("id").get<int64_t>();
  c.name = j.value("name", std::string());
  c.code = j.at("code").get<std::string>();
}

base::Result<base::Json> nordGet(const base::Context& ctx, std::string_view path, std::string_view token) {
  base::HttpRequest req = providerRequest(ctx);
  req.url = apiBase() + std::string(path);
  // Basic authentication with the user name "token" and the token as password: "abc" is sent as
  // the base64 of "token:abc".
  if (!token.empty())
    req.headers.push_back("Authorization: Basic " + base::base64Padded("token:" + std::string(token)));
  auto res = base::httpDo(req);
  if (!res) return base::fail(base::Error::wrap("NordVPN", res.error()));
  // Tested before the general status check so that a bad token gets its own message.
  if (res->status == 401 || res->status == 403) return base::fail(base::Error("NordVPN refuses the access token"));
  if (res->status != 200) return base::fail(base::Error(fmt::format("NordVPN answers {}", res->statusText)));
  return decodeJSON(res->body);
}

base::Result<std::vector<Country>> nordCountries(const base::Context& ctx) {
  auto j = nordGet(ctx, "/v1/servers/countries", "");
  if (!j) return base::fail(j.error());
  return decodeAs<std::vector<Country>>(*j);
}

base::Result<Conf> nord(const base::Context& ctx, std::string_view token, std::string_view country) {
  auto creds = nordGet(ctx, "/v1/users/services/credentials", base::trimSpace(token));
  if (!creds) return base::fail(creds.error());
  std::string key;
  if (creds->is_object())
    if (auto it = creds->find("nordlynx_private_key"); it != creds->end() && it->is_string()) key = it->get<std::string>();
  if (key.empty()) return base::fail(base::Error("NordVPN gives no key for this account"));

  std::map<std::string, std::string> query{{"filters[servers_technologies][identifier]", std::string(kTech)},
                                           {"limit", "1"}};
  if (!country.empty()) {
    auto list = nordCountries(ctx);
    if (!list) return base::fail(list.error());
    // Points into list, so it is valid only inside this block; the id is copied into the query
    // before the block ends. With duplicate codes the last one wins.
    const Country* found = nullptr;
    for (const Country& c : *list)
      if (sameCode(c.code, country)) found = &c;
    // An unknown code is an error, not a fall back to a server anywhere.
    if (!found) return base::fail(base::Error(fmt::format("NordVPN has no server in {}", country)));
    query["filters[country_id]"] = std::to_string(found->id);
  }
  auto servers = nordGet(ctx, "/v1/servers/recommendations?" + base::encodeQuery({query.begin(), query.end()}), "");
  if (!servers) return base::fail(servers.error());
  if (!servers->is_array()) return base::fail(base::Error("NordVPN's servers: not a list"));
  // Takes the first entry that has everything needed; an unusable one is skipped rather than
  // failing the call.
  for (const base::Json& s : *servers) {
    if (!s.is_object()) continue;
    const base::Json* techs = base::findMember(s, "technologies");
    if (!techs || !techs->is_array()) continue;
    for (const base::Json& t : *techs) {
      // A missing identifier reads as null, which compares unequal to kTech instead of throwing.
      if (!t.is_object() || t.value("identifier", base::Json()) != kTech) continue;
      const base::Json* meta = base::findMember(t, "metadata");
      if (!meta || !meta->is_array()) continue;
      for (const base::Json& m : *meta) {
        if (!m.is_object() || m.value("name", base::Json()) != "public_key") continue;
        const base::Json v = m.value("value", base::Json());
        if (!v.is_string() || v.get<std::string>().empty()) continue;
        Conf c;
        c.privateKey = key;
        // The tunnel address and resolvers are constants here, not read from the answer.
        c.address = {IP::v4(10, 5, 0, 2)};
        c.dns = {IP::v4(103, 86, 96, 100), IP::v4(103, 86, 99, 100)};
        c.publicKey = v.get<std::string>();
        const base::Json station = s.value("station", base::Json());
        if (!station.is_string()) continue;
        c.endpoint = station.get<std::string>() + ":51820";
        // The name is optional: without it the configuration is still returned.
        const base::Json name = s.value("name", base::Json());
        if (name.is_string()) c.name = name.get<std::string>();
        return c;
      }
    }
  }
  return base::fail(base::Error("NordVPN recommends no WireGuard server"));
}

}  // namespace brindel::vpn
