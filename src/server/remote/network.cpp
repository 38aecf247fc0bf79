/*
 * Reads, checks, stores and applies the network setting, and derives from it the base addresses
 * that absolute links start with. A wanted record goes through fromJSON, then normalize, and save
 * writes it before calling apply. Readers go through load, which fills the defaults and, in
 * connect mode, puts the held name's address in place of the public URL. normalize calls load
 * itself to compare the wanted mode with the stored one, so it has to run before save.
 */
#include "server/remote/network.h"

#include "base/jsonvalue.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/url.h"
#include "connect/naming.h"
#include "db/settings.h"
#include "http/body.h"
#include "http/origin.h"
#include "http/request.h"
#include "network/upnp.h"
#include "server/core/app.h"
#include "server/remote/detail/connect.h"
#include "server/remote/detail/refresh.h"
#include "server/remote/detail/state.h"
#include "server/remote/install.h"

namespace brindel::server {

namespace remote_detail {
RemoteState& stateOf(App& app) { return *app.remote; }
}  // namespace remote_detail

namespace net {

namespace {

constexpr const char* kSetting = "network";

// An empty value counts as not set, so a proxy list stored empty comes back as the two loopback
// addresses.
void fillDefaults(Settings& s) {
  if (s.tls.empty()) s.tls = "none";
  if (s.httpsAddr.empty()) s.httpsAddr = ":443";
  if (s.httpAddr.empty()) s.httpAddr = ":80";
  if (s.trustedProxies.empty()) s.trustedProxies = {"127.0.0.1", "::1"};
}

base::Error refusal(std::string msg) { return http::errStatus(400, std::move(msg)); }

}  // namespace

base::Json toJSON(const Settings& s) {
  base::Json j = base::Json::object();
  j["public_url"] = s.publicURL;
  j["tls"] = s.tls;
  j["domain"] = s.domain;
  j["email"] = s.email;
  j["accept_tos"] = s.acceptTOS;
  j["https_addr"] = s.httpsAddr;
  j["http_addr"] = s.httpAddr;
  j["trusted_proxies"] = s.trustedProxies;
  base::putOmitEmpty(j, "local_only", s.localOnly);
  return j;
}

base::Result<void> fromJSON(const base::Json& j, Settings& s) {
  // The braced list makes all nine reads before the loop looks at the first result. A failure
  // therefore leaves the other members already filled in s, and the error returned is the first
  // one in list order.
  for (auto r : {http::memberInto(j, "public_url", "a string", s.publicURL), http::memberInto(j, "tls", "a string", s.tls),
                 http::memberInto(j, "domain", "a string", s.domain), http::memberInto(j, "email", "a string", s.email),
                 http::memberInto(j, "accept_tos", "a boolean", s.acceptTOS),
                 http::memberInto(j, "https_addr", "a string", s.httpsAddr),
                 http::memberInto(j, "http_addr", "a string", s.httpAddr),
                 http::memberInto(j, "trusted_proxies", "a list of strings", s.trustedProxies),
                 http::memberInto(j, "local_only", "a boolean", s.localOnly)})
    if (!r) return r;
  return {};
}

Settings load(App& app) {
  Settings s;
  base::Json j;
  // One member of the wrong type discards the whole record, because fromJSON may have filled part
  // of s by then.
  if (db::getSetting(*app.db, kSetting, j) && j.is_object() && !fromJSON(j, s)) s = Settings{};
  fillDefaults(s);
  if (s.tls == "connect") {
    auto c = readConnect(app);
    if (!c.name.empty()) s.publicURL = c.url();
  }
  return s;
}

base::Result<void> normalize(App& app, Settings& s) {
  s.publicURL = std::string(base::trimSpace(s.publicURL));
  if (s.publicURL.ends_with('/')) s.publicURL.pop_back();
  if (!s.publicURL.empty()) {
    auto u = base::parseURL(s.publicURL);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname().empty())
      return std::unexpected(refusal(std::string("invalid public URL (e.g. https://") + kExampleHost + ")"));
    if (s.tls == "acme" && s.domain.empty()) s.domain = u->hostname();
  }
  // The stored mode decides which changes pass: connect can be neither entered nor left through
  // here.
  const Settings stored = load(app);
  if (s.tls == "connect") {
    if (stored.tls != "connect") return std::unexpected(refusal("Brindel Connect is turned on from its own card"));
    // The caller's URL is overwritten, since load derives this one from the held name.
    s.publicURL = stored.publicURL;
  } else if (stored.tls == "connect") {
    return std::unexpected(refusal("stop Brindel Connect first"));
  }
  if (s.localOnly && s.tls == "connect") return std::unexpected(refusal("stop Brindel Connect first"));
  if (s.tls != "none" && s.tls != "acme" && s.tls != "connect" && s.tls != "proxy")
    return std::unexpected(refusal("invalid TLS mode"));
  if (s.tls == "acme" && (!s.acceptTOS || s.domain.empty()))
    return std::unexpected(refusal("built-in HTTPS requires a domain and acceptance of the Let's Encrypt terms"));
  return {};
}

base::Result<void> save(App& app, const Settings& s) {
  // Storing comes first because apply is not given s and works from the stored settings.
  if (auto w = db::setSetting(*app.db, kSetting, toJSON(s)); !w) return w;
  return apply(app);
}

void applyOrigin(App& app, const Settings& s) {
  app.origin->proxies.set(s.trustedProxies);
  app.origin->localOnly.store(s.localOnly);
}

}  // namespace net

namespace {

// A Host header that reads as a host name or an address, with an optional port: nothing
// else (a path, a user part, a query, nothing at all) is put into a link.
bool hostHeaderUsable(std::string_view host) {
  if (host.empty()) return false;
  auto u = base::parseHostURL("http://" + std::string(host));
  return u && u->user.empty() && u->path.empty() && u->rawQuery.empty() && !u->forceQuery && u->fragment.empty() &&
         !u->hostname().empty() && u->host == host;
}

// The main listen address as a host and port: an empty host is the machine itself.
std::string listenHost(const App& app) {
  auto hp = base::splitHostPort(app.cfg.listen);
  // A listen address that cannot be split loses its port here, while ":8080" splits into an empty
  // host and gives localhost:8080.
  if (!hp) return "localhost";
  return base::joinHostPort(hp->host.empty() ? "localhost" : hp->host, hp->port);
}

}  // namespace

std::string publicBase(App& app, const http::Request& r) {
  auto s = net::load(app);
  if (!s.publicURL.empty()) {
    std::string url = s.publicURL;
    // save does not trim, so a stored URL may still end in a slash, and a path appended to it
    // would then start with two.
    if (url.ends_with('/')) url.pop_back();
    return url;
  }
  const bool https = r.tls || r.header("X-Forwarded-Proto") == "https";
  std::string_view host = r.header("Host");
  return std::string(https ? "https" : "http") + "://" +
         (hostHeaderUsable(host) ? std::string(host) : listenHost(app));
}

std::string shareBase(App& app, const http::Request& r) {
  auto c = readConnect(app);
  // The name becomes a path on the public site here, unlike the name's own address that load gives
  // as public URL.
  if (!c.token.empty() && net::load(app).tls == "connect") return std::string(connect::kPublicSite) + "/" + c.name;
  return publicBase(app, r);
}

}  // namespace brindel::server
