/*
 * Turns a PIA account and a region id into a WireGuard configuration by registering a new key on
 * one of the region's servers. pia() runs the steps in order: region list, token, key pair,
 * registration, and confOf, which checks the answer before anything is built from it; the first
 * failure ends the chain. The list and the token come from public web hosts, while piaTLS prepares
 * requests to a single server, dialled by address but verified by name under the root from
 * piaRoot. For regions that forward ports, the configuration also carries what later forwarding
 * requests need. The environment overrides are read at each use, not cached.
 */
#include "vpn/pia.h"

#include <algorithm>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/embed.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "vpn/providers.h"

namespace brindel::embedded {
const base::EmbeddedFS& vpndata();
}

namespace brindel::vpn {

// Both members are required, but their form is not checked here: piaTLS does that before using
// them.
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
struct ListedRegion {
  std::string id, name, country;
  bool offline = false, forward = false;
  std::vector<PiaServer> wg;
};

// Only id and name are required; a region without either throws, and piaRegions then refuses the
// whole list. Missing or null WireGuard servers just leave wg empty, which makes piaRegions drop
// that region.
void from_json(const base::Json& j, ListedRegion& r) {
  r.id = j.at("id").get<std::string>();
  r.name = j.at("name").get<std::string>();
  r.country = j.value("country", std::string());
  r.offline = j.value("offline", false);
  r.forward = j.value("port_forward", false);
  if (auto s = j.find("servers"); s != j.end() && s->is_object())
    if (auto wg = s->find("wg"); wg != s->end() && !wg->is_null()) r.wg = wg->get<std::vector<PiaServer>>();
}

// The key registration's answer; other members are ignored.
struct AddedKey {
  std::string status, serverKey, serverIP, serverVIP, peerIP;
  // The default 0 is outside the range confOf accepts, so an answer without a port is refused
  // there.
  int64_t serverPort = 0;
  std::vector<std::string> dns;
};

// Members may all be absent, so a refusal that holds little more than a status still decodes and
// pia() can report it: {"status":"ERROR"} gives "PIA's server refuses the key (ERROR)".
void from_json(const base::Json& j, AddedKey& a) {
  a.status = j.value("status", std::string());
  a.serverKey = j.value("server_key", std::string());
  // Read as 64 bits so that confOf sees the real number: in 16 bits, 65537 would wrap to 1 and
  // pass the range check.
  a.serverPort = j.value("server_port", int64_t(0));
  a.serverIP = j.value("server_ip", std::string());
  a.serverVIP = j.value("server_vip", std::string());
  a.peerIP = j.value("peer_ip", std::string());
  if (auto d = j.find("dns_servers"); d != j.end() && !d->is_null()) a.dns = d->get<std::vector<std::string>>();
}

// A host name as a certificate bears it: letters, digits, "-" and "." only.
bool hostName(std::string_view s) {
  // 253 characters is the longest a DNS name can be in text form.
  if (s.empty() || s.size() > 253) return false;
  // The name is pasted into a URL by piaTLS, so ":", "/", "?" or "@" in it would change what the
  // URL means.
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

// The text of an error with the URL shown cut before its "?".
std::string cutURL(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

// Expects an answer whose status is already known to be "OK". The peer address and endpoint must
// be valid or the call fails, while DNS entries that do not parse are dropped, so dns may end up
// empty.
base::Result<Conf> confOf(const Region& r, const PiaServer& at, const AddedKey& a, const std::string& privateKey,
                          const std::string& token) {
  auto peer = IP::parse(a.peerIP);
  if (!peer) return base::fail(base::Error("PIA gives no address: " + base::quote(a.peerIP) + " is not an IP address"));
  if (a.serverPort < 1 || a.serverPort > 65535 || !base::isIPAddress(a.serverIP))
    return base::fail(base::Error("PIA's server: its answer names no endpoint"));
  Conf c;
  c.privateKey = privateKey;
  c.address = {*peer};
  for (const std::string& d : a.dns)
    if (auto ip = IP::parse(d)) c.dns.push_back(*ip);
  c.publicKey = a.serverKey;
  c.endpoint = base::joinHostPort(a.serverIP, std::to_string(a.serverPort));
  c.name = r.name;
  // Needs both a region that forwards and a server address inside the tunnel; otherwise no
  // forwarding state is set. The certificate name comes from the region list, as it is not read
  // from the answer.
  if (r.forward && !a.serverVIP.empty()) c.pia = std::make_shared<PiaPF>(PiaPF{at.cn, a.serverVIP, token});
  return c;
}

// Two 32-bit draws give 16 hex digits after the prefix. Form values are inserted unescaped, so the
// boundary must be unlikely to occur in a password.
std::string boundary() {
  std::random_device rd;
  return fmt::format("brindel{:08x}{:08x}", rd(), rd());
}

constexpr base::Fields kRegion{
    base::field("id", &Region::id),
    base::field("name", &Region::name),
    base::field("country", &Region::country),
    base::field("forward", &Region::forward)};
}  // namespace

void to_json(base::Json& j, const Region& r) { kRegion.write(j, r); }

base::Result<std::vector<Region>> piaRegions(const base::Context& ctx) {
  base::HttpRequest req = providerRequest(ctx);
  req.url = baseOf("BRINDEL_PIA_LIST", "https://serverlist.piaservers.net") + "/vpninfo/servers/v6";
  req.cutBody = true;  // only the first line is read: the rest may be cut
  auto res = base::httpDo(req);
  if (!res) return base::fail(base::Error::wrap("PIA", res.error()));
  if (res->status != 200) return base::fail(base::Error(fmt::format("PIA answers {}", res->statusText)));
  std::string_view body = res->body;
  // The parser refuses text after the JSON value, so the rest must go first. A body without a
  // newline is parsed whole.
  if (size_t nl = body.find('\n'); nl != std::string_view::npos) body = body.substr(0, nl + 1);
  auto j = decodeJSON(body);
  if (!j) return base::fail(base::Error::wrap("PIA's server list", j.error()));
  std::vector<ListedRegion> listed;
  // A missing "regions" or a malformed region throws; the exception stops here and becomes an
  // error result.
  try {
    listed = j->at("regions").get<std::vector<ListedRegion>>();
  } catch (const std::exception& e) {
    return base::fail(base::Error::wrap("PIA's server list", base::Error(base::ErrorKind::Invalid, e.what())));
  }
  std::vector<Region> out;
  // Guarantees each returned region at least one server, which pia() takes as its first. The
  // server lists are moved out, so listed is spent afterwards.
  for (ListedRegion& r : listed)
    if (!r.offline && !r.wg.empty()) out.push_back({r.id, r.name, r.country, r.forward, std::move(r.wg)});
  // Stable, so regions of the same name keep the order of PIA's list.
  std::stable_sort(out.begin(), out.end(), [](const Region& a, const Region& b) { return a.name < b.name; });
  return out;
}

base::Result<std::string> piaToken(const base::Context& ctx, std::string_view user, std::string_view pass) {
  base::HttpRequest req = providerRequest(ctx);
  req.method = "POST";
  req.url = baseOf("BRINDEL_PIA_TOKEN", "https://www.privateinternetaccess.com") + "/api/client/v2/token";
  const std::string b = boundary();
  // One form part: the delimiter line, its header, a blank line, the value. The line breaks must
  // be CRLF, as multipart requires.
  auto field = [&](std::string_view name, std::string_view value) {
    return fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", b, name, value);
  };
  // The password is sent untrimmed, since spaces may belong to it. The closing delimiter is the
  // boundary with "--" on both sides.
  req.body = field("username", base::trimSpace(user)) + field("password", pass) + "--" + b + "--\r\n";
  req.headers.push_back("Content-Type: multipart/form-data; boundary=" + b);
  auto res = base::httpDo(req);
  if (!res) return base::fail(base::Error::wrap("PIA", res.error()));
  if (res->status == 401 || res->status == 403) return base::fail(base::Error("PIA refuses the username or password"));
  if (res->status != 200) return base::fail(base::Error(fmt::format("PIA answers {}", res->statusText)));
  // A body that is not JSON, or a token that is missing, empty or not a string, all end in the
  // same error below, which shows nothing of the body.
  auto j = decodeJSON(res->body);
  if (j && j->is_object())
    if (auto t = j->find("token"); t != j->end() && t->is_string() && !t->get<std::string>().empty())
      return t->get<std::string>();
  return base::fail(base::Error("PIA gives no token"));
}

base::Result<std::string> piaRoot() {
  std::string pem;
  // A named file that cannot be read is an error; the built-in certificate does not step in for
  // it.
  if (const char* f = std::getenv("BRINDEL_PIA_CA"); f && *f) {
    auto read = base::readFile(f);
    if (!read) return base::fail(base::Error::wrap("PIA's root certificate", read.error()));
    pem = std::move(*read);
  } else if (auto d = embedded::vpndata().find("pia-ca.pem")) {
    pem = std::string(*d);
  }
  // Also catches the case where neither source gave anything, as pem is then empty. Only the
  // marker is looked for; the certificate itself is not parsed here.
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return base::fail(base::Error(base::ErrorKind::Unsupported,
                                  "PIA's root certificate: none is built into this program (BRINDEL_PIA_CA names one)"));
  return pem;
}

base::Result<base::HttpRequest> piaTLS(const base::Context& ctx, const std::string& cn, const std::string& ip,
                                       int port, std::string_view path, const base::QueryPairs& query) {
  // Both checks come before the root is loaded or a URL built, as the values come from PIA's
  // answers.
  if (!hostName(cn)) return base::fail(base::Error("PIA's server: " + base::quote(cn) + " is not a host name"));
  if (!base::isIPAddress(ip)) return base::fail(base::Error("PIA's server: " + base::quote(ip) + " is not an IP address"));
  auto root = piaRoot();
  if (!root) return base::fail(root.error());
  base::HttpRequest req = providerRequest(ctx);
  // The URL names cn, so the certificate is checked for that name, while connectTo below sends the
  // connection to ip without a DNS lookup.
  const std::string url = fmt::format("https://{}:{}{}", cn, port, path);
  req.url = url + "?" + base::encodeQuery(query);
  // The query can hold the token, so errors show only the part up to the path, such as "/addKey".
  req.shownURL = cutURL(req.url);
  req.connectTo = base::joinHostPort(ip, std::to_string(port));
  req.rootPEM = std::move(*root);
  req.tls12 = true;
  req.noReuse = true;
  return req;
}

base::Result<Conf> pia(const base::Context& ctx, std::string_view user, std::string_view pass,
                       std::string_view region) {
  auto regions = piaRegions(ctx);
  if (!regions) return base::fail(regions.error());
  auto r = std::find_if(regions->begin(), regions->end(), [&](const Region& x) { return x.id == region; });
  if (r == regions->end() || r->servers.empty())
    return base::fail(base::Error(fmt::format("PIA has no WireGuard server in {}", region)));
  // The same server serves for the registration and, through its cn, for the forwarding state.
  const PiaServer at = r->servers.front();
  auto token = piaToken(ctx, user, pass);
  if (!token) return base::fail(token.error());
  // Made only once the token is in hand, so a failed login registers nothing. Only the public half
  // is sent; the private one goes straight into the configuration.
  auto [privateKey, publicKey] = newKey();
  // Sorted by key: "pt", then "pubkey".
  auto req = piaTLS(ctx, at.cn, at.ip, kPiaKeyPort, "/addKey", {{"pt", *token}, {"pubkey", publicKey}});
  if (!req) return base::fail(req.error());
  auto res = base::httpDo(*req);
  if (!res) return base::fail(base::Error::wrap("PIA's server", res.error()));
  // The body decides the outcome, not the HTTP status: an error page that is not JSON ends as a
  // decoding error.
  auto j = decodeJSON(res->body);
  if (!j) return base::fail(base::Error::wrap("PIA's server", j.error()));
  auto added = decodeAs<AddedKey>(*j);
  if (!added) return base::fail(base::Error::wrap("PIA's server", added.error()));
  if (added->status != "OK")
    return base::fail(base::Error(fmt::format("PIA's server refuses the key ({})", added->status)));
  return confOf(*r, at, *added, privateKey, *token);
}

}  // namespace brindel::vpn
