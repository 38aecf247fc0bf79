#include "vpn/pia.h"

#include <algorithm>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/text.h"
#include "vpn/providers.h"

namespace brindel::vpn {

void from_json(const base::Json& j, PiaServer& s) {
  s.ip = j.at("ip").get<std::string>();
  s.cn = j.at("cn").get<std::string>();
}

namespace {

std::string baseOf(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return v && *v ? std::string(v) : std::string(fallback);
}

// The server list's region as read; other members are ignored.
struct listedRegion {
  std::string id, name, country;
  bool offline = false, forward = false;
  std::vector<PiaServer> wg;
};

void from_json(const base::Json& j, listedRegion& r) {
  r.id = j.at("id").get<std::string>();
  r.name = j.at("name").get<std::string>();
  r.country = j.value("country", std::string());
  r.offline = j.value("offline", false);
  r.forward = j.value("port_forward", false);
  if (auto s = j.find("servers"); s != j.end() && s->is_object())
    if (auto wg = s->find("wg"); wg != s->end() && !wg->is_null()) r.wg = wg->get<std::vector<PiaServer>>();
}

std::string boundary() {
  std::random_device rd;
  return fmt::format("brindel{:08x}{:08x}", rd(), rd());
}

}  // namespace

void to_json(base::Json& j, const Region& r) {
  j = base::Json{{"id", r.id}, {"name", r.name}, {"country", r.country}, {"forward", r.forward}};
}

base::Result<std::vector<Region>> piaRegions(const base::Context& ctx) {
  base::HttpRequest req = providerRequest(ctx);
  req.url = baseOf("BRINDEL_PIA_LIST", "https://serverlist.piaservers.net") + "/vpninfo/servers/v6";
  req.cutBody = true;  // only the first line is read: the rest may be cut
  auto res = base::httpDo(req);
  if (!res) return base::fail(base::Error::wrap("PIA", res.error()));
  if (res->status != 200) return base::fail(base::Error(fmt::format("PIA answers {}", res->statusText)));
  std::string_view body = res->body;
  if (size_t nl = body.find('\n'); nl != std::string_view::npos) body = body.substr(0, nl + 1);
  auto j = decodeJSON(body);
  if (!j) return base::fail(base::Error::wrap("PIA's server list", j.error()));
  std::vector<listedRegion> listed;
  try {
    listed = j->at("regions").get<std::vector<listedRegion>>();
  } catch (const std::exception& e) {
    return base::fail(base::Error::wrap("PIA's server list", base::Error(base::ErrorKind::Invalid, e.what())));
  }
  std::vector<Region> out;
  for (listedRegion& r : listed)
    if (!r.offline && !r.wg.empty()) out.push_back({r.id, r.name, r.country, r.forward, std::move(r.wg)});
  std::stable_sort(out.begin(), out.end(), [](const Region& a, const Region& b) { return a.name < b.name; });
  return out;
}

base::Result<std::string> piaToken(const base::Context& ctx, std::string_view user, std::string_view pass) {
  base::HttpRequest req = providerRequest(ctx);
  req.method = "POST";
  req.url = baseOf("BRINDEL_PIA_TOKEN", "https://www.privateinternetaccess.com") + "/api/client/v2/token";
  const std::string b = boundary();
  auto field = [&](std::string_view name, std::string_view value) {
    return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", b, name, value);
  };
  req.body = field("username", base::trimSpace(user)) + field("password", pass) + "--" + b + "--\r\n";
  req.headers.push_back("Content-Type: multipart/form-data; boundary=" + b);
  auto res = base::httpDo(req);
  if (!res) return base::fail(base::Error::wrap("PIA", res.error()));
  if (res->status == 401 || res->status == 403) return base::fail(base::Error("PIA refuses the username or password"));
  if (res->status != 200) return base::fail(base::Error(fmt::format("PIA answers {}", res->statusText)));
  auto j = decodeJSON(res->body);
  if (j && j->is_object())
    if (auto t = j->find("token"); t != j->end() && t->is_string() && !t->get<std::string>().empty())
      return t->get<std::string>();
  return base::fail(base::Error("PIA gives no token"));
}

}  // namespace brindel::vpn
