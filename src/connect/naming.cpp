/*
 * Talks to the naming service over HTTP and holds the rules for server names, their URLs and the
 * labels that spell IP addresses. Endpoint functions turn records into JSON and hand them to call,
 * going through callFor where they return a decoded record; call composes the request and turns a
 * refusal into an error carrying an APIError. Claims and recoveries are signed by askFor first. No
 * changeable state is shared: the clients and the reserved set are constants built at first use,
 * and the base address is read from the environment at each request.
 */
#include "connect/naming.h"

#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "connect/identity.h"

namespace brindel::connect {

namespace {

constexpr size_t kAnswerMax = 1 << 20;
constexpr size_t kErrorMax = 4096;

const std::unordered_set<std::string_view>& reservedNames() {
  static const std::unordered_set<std::string_view> names = {
      "api", "www", "ns", "ns1", "ns2", "ns3", "mail", "smtp", "imap", "mx", "admin", "root", "connect", "brindel",
      "status", "support", "help", "app", "login", "account", "billing", "static", "cdn", "dev", "test", "staging",
      "localhost", "_acme-challenge", "docs", "doc", "blog", "news", "download", "downloads", "get", "shop",
      "store", "pay", "billing-portal", "ftp", "webmail", "smtp-relay", "pop", "pop3", "autoconfig",
      "autodiscover", "relay", "assets", "media", "forum", "community", "security", "abuse", "postmaster",
      "hostmaster", "official", "verify", "secure", "signin", "password", "beta", "privacy", "terms", "legal",
      "plex", "jellyfin", "emby", "kodi", "infuse", "netflix", "disney", "disneyplus", "primevideo", "prime",
      "amazon", "apple", "appletv", "icloud", "google", "gmail", "youtube", "microsoft", "outlook", "hbo",
      "hbomax", "max", "hulu", "paramount", "peacock", "crunchyroll", "canal", "canalplus", "mycanal", "molotov",
      "spotify", "deezer", "twitch", "steam", "facebook", "instagram", "whatsapp", "tiktok", "paypal", "stripe",
      "synology", "qnap", "asustor", "unraid", "truenas", "freebox", "livebox", "bbox", "orange", "sfr",
      "bouygues", "free", "sonarr", "radarr", "overseerr", "jellyseerr"};
  return names;
}

base::Error invalid(std::string msg) { return base::Error(base::ErrorKind::Invalid, std::move(msg)); }

}  // namespace

// Paths given to call begin with a slash, so one at the end of the base would double it. The
// variable is read anew at each call, and an empty value counts as unset.
std::string apiBase() {
  const char* v = std::getenv("BRINDEL_CONNECT_API");
  std::string s = v ? v : "";
  if (s.empty()) return std::string(kDefaultAPI);
  if (s.back() == '/') s.pop_back();
  return s;
}

std::string fqdn(std::string_view name) { return std::string(name) + "." + std::string(kZone); }

const Client& general() {
  static const Client c{};
  return c;
}
const Client& ipv4Only() {
  static const Client c{std::chrono::seconds(30), std::chrono::seconds(10), base::AddressFamily::IPv4};
  return c;
}
const Client& ipv6Only() {
  static const Client c{std::chrono::seconds(30), std::chrono::seconds(10), base::AddressFamily::IPv6};
  return c;
}

const APIError* apiError(const base::Error& e) { return e.as<APIError>(); }

// ---- records ----

base::Json toJSON(const Availability& a) {
  base::Json j = base::Json::object();
  j["name"] = a.name;
  j["fqdn"] = a.fqdn;
  j["available"] = a.available;
  base::putOmitEmpty(j, "reason", a.reason);
  return j;
}
void fromJSON(const base::Json& j, Availability& a) {
  base::readMember(j, "name", a.name);
  base::readMember(j, "fqdn", a.fqdn);
  base::readMember(j, "available", a.available);
  base::readMember(j, "reason", a.reason);
}

// Writes the claim's four members into an object the caller made, so a RecoverAsk comes out flat,
// with code beside them instead of a nested claim.
static void putClaim(base::Json& j, const ClaimAsk& c) {
  j["name"] = c.name;
  j["key"] = c.key;
  j["at"] = c.at;
  j["sig"] = c.sig;
}
base::Json toJSON(const ClaimAsk& c) {
  base::Json j = base::Json::object();
  putClaim(j, c);
  return j;
}
void fromJSON(const base::Json& j, ClaimAsk& c) {
  base::readMember(j, "name", c.name);
  base::readMember(j, "key", c.key);
  base::readMember(j, "at", c.at);
  base::readMember(j, "sig", c.sig);
}
base::Json toJSON(const RecoverAsk& r) {
  base::Json j = base::Json::object();
  putClaim(j, r.claim);
  j["code"] = r.code;
  return j;
}
void fromJSON(const base::Json& j, RecoverAsk& r) {
  fromJSON(j, r.claim);
  base::readMember(j, "code", r.code);
}

base::Json toJSON(const Claimed& c) {
  base::Json j = base::Json::object();
  j["name"] = c.name;
  j["fqdn"] = c.fqdn;
  j["token"] = c.token;
  return j;
}
void fromJSON(const base::Json& j, Claimed& c) {
  base::readMember(j, "name", c.name);
  base::readMember(j, "fqdn", c.fqdn);
  base::readMember(j, "token", c.token);
}

base::Json toJSON(const Address& a) {
  base::Json j = base::Json::object();
  base::putOmitEmpty(j, "ipv6", a.ipv6);
  base::putOmitEmpty(j, "gateway", a.gateway);
  base::putOmitEmpty(j, "port", a.port);
  base::putOmitEmpty(j, "key", a.key);
  return j;
}
void fromJSON(const base::Json& j, Address& a) {
  base::readMember(j, "ipv6", a.ipv6);
  base::readMember(j, "gateway", a.gateway);
  base::readMember(j, "port", a.port);
  base::readMember(j, "key", a.key);
}

base::Json toJSON(const Status& s) {
  base::Json j = base::Json::object();
  j["name"] = s.name;
  j["fqdn"] = s.fqdn;
  base::putOmitEmpty(j, "ipv4", s.ipv4);
  base::putOmitEmpty(j, "ipv6", s.ipv6);
  base::putOmitEmpty(j, "shared", s.shared);
  base::putOmitEmpty(j, "port", s.port);
  base::putOmitEmpty(j, "updated", s.updated);
  base::putOmitEmpty(j, "recovery", s.recovery);
  return j;
}
// An omitted member keeps the value s already has, so decoding into a used Status can leave
// earlier values standing; pass a fresh one to get defaults.
void fromJSON(const base::Json& j, Status& s) {
  base::readMember(j, "name", s.name);
  base::readMember(j, "fqdn", s.fqdn);
  base::readMember(j, "ipv4", s.ipv4);
  base::readMember(j, "ipv6", s.ipv6);
  base::readMember(j, "shared", s.shared);
  base::readMember(j, "port", s.port);
  base::readMember(j, "updated", s.updated);
  base::readMember(j, "recovery", s.recovery);
}

base::Json toJSON(const ProbeAsk& p) {
  base::Json j = base::Json::object();
  j["port"] = p.port;
  return j;
}
void fromJSON(const base::Json& j, ProbeAsk& p) { base::readMember(j, "port", p.port); }

base::Json toJSON(const Reach& r) {
  base::Json j = base::Json::object();
  j["address"] = r.address;
  j["ok"] = r.ok;
  base::putOmitEmpty(j, "certified", r.certified);
  base::putOmitEmpty(j, "error", r.error);
  return j;
}
void fromJSON(const base::Json& j, Reach& r) {
  base::readMember(j, "address", r.address);
  base::readMember(j, "ok", r.ok);
  base::readMember(j, "certified", r.certified);
  base::readMember(j, "error", r.error);
}

base::Json toJSON(const Probe& p) {
  base::Json j = base::Json::object();
  if (p.ipv4) j["ipv4"] = toJSON(*p.ipv4);
  if (p.ipv6) j["ipv6"] = toJSON(*p.ipv6);
  return j;
}
void fromJSON(const base::Json& j, Probe& p) {
  // Pairs each JSON name with the optional it fills. A member that is missing or no object leaves
  // its slot untouched, so an absent family stays distinct from a Reach whose ok is false.
  for (auto [k, slot] : {std::pair{"ipv4", &p.ipv4}, std::pair{"ipv6", &p.ipv6}}) {
    const base::Json* m = base::findMember(j, k);
    if (!m || !m->is_object()) continue;
    Reach r;
    fromJSON(*m, r);
    *slot = r;
  }
}

base::Json toJSON(const Challenge& c) {
  base::Json j = base::Json::object();
  j["value"] = c.value;
  return j;
}
void fromJSON(const base::Json& j, Challenge& c) { base::readMember(j, "value", c.value); }

base::Json toJSON(const RecoveryCode& c) {
  base::Json j = base::Json::object();
  j["code"] = c.code;
  j["at"] = c.at;
  return j;
}
void fromJSON(const base::Json& j, RecoveryCode& c) {
  base::readMember(j, "code", c.code);
  base::readMember(j, "at", c.at);
}

base::Json toJSON(const Way& w) {
  base::Json j = base::Json::object();
  j["kind"] = w.kind;
  j["url"] = w.url;
  base::putOmitEmpty(j, "ipv4", w.ipv4);
  base::putOmitEmpty(j, "ipv6", w.ipv6);
  base::putOmitEmpty(j, "checked", w.checked);
  return j;
}
void fromJSON(const base::Json& j, Way& w) {
  base::readMember(j, "kind", w.kind);
  base::readMember(j, "url", w.url);
  base::readMember(j, "ipv4", w.ipv4);
  base::readMember(j, "ipv6", w.ipv6);
  base::readMember(j, "checked", w.checked);
}

base::Json toJSON(const Server& s) {
  base::Json j = base::Json::object();
  j["name"] = s.name;
  j["url"] = s.url;
  base::putOmitEmpty(j, "key", s.key);
  base::putOmitEmpty(j, "replaced", s.replaced);
  base::Json ways = base::Json::array();
  for (auto& w : s.ways) ways.push_back(toJSON(w));
  j["ways"] = std::move(ways);
  return j;
}
void fromJSON(const base::Json& j, Server& s) {
  base::readMember(j, "name", s.name);
  base::readMember(j, "url", s.url);
  base::readMember(j, "key", s.key);
  base::readMember(j, "replaced", s.replaced);
  // A ways array replaces the old list instead of adding to it; without one the list stays.
  if (const base::Json* ws = base::findMember(j, "ways"); ws && ws->is_array()) {
    s.ways.clear();
    for (auto& v : *ws) {
      Way w;
      // An element that is no object still adds a default Way, so count and positions match the
      // array.
      if (v.is_object()) fromJSON(v, w);
      s.ways.push_back(std::move(w));
    }
  }
}

// The empty check is needed because a record without a key has an empty key, which an empty k
// would equal. With key B and replaced holding A, B replaces A, but A does not replace B.
bool Server::replaces(std::string_view k, std::string_view older) const {
  if (k.empty() || k != key) return false;
  for (auto& r : replaced)
    if (r == older) return true;
  return false;
}

// ---- the calls ----

base::Result<void> call(const base::Context& ctx, const Client& client, std::string_view method,
                        std::string_view path, std::string_view token, const base::Json* body,
                        base::Json* answer) {
  const std::string base = apiBase();
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = base + std::string(path);
  // The path of a Check carries a public key only, but errors name no query at all.
  req.shownURL = base + std::string(path.substr(0, path.find('?')));
  req.headers.push_back("Content-Type: application/json");
  if (!token.empty()) req.headers.push_back("Authorization: Bearer " + std::string(token));
  if (body) req.body = base::dumpJSON(*body);
  req.timeout = client.timeout;
  req.connectTimeout = client.connectTimeout;
  req.family = client.family;
  req.ctx = ctx;
  req.maxBody = kAnswerMax + 1;  // one byte past the cap tells a longer answer
  req.cutBody = true;
  // Parsed only for its error: a malformed base address is reported as such instead of as an
  // unreachable service.
  auto parsed = base::parseURL(req.url);
  if (!parsed) return std::unexpected(parsed.error());
  auto res = base::httpDo(req);
  if (!res) return std::unexpected(base::Error::wrap("Brindel Connect unreachable", res.error()));
  if (res->status < 300) {
    // Without an answer to fill, the body is ignored whatever it holds, so a call that expects no
    // JSON passes null, as removeChallenge does.
    if (!answer) return {};
    if (res->body.size() > kAnswerMax)
      return base::fail(base::ErrorKind::Invalid, "Brindel Connect's answer is longer than 1 MiB");
    auto j = base::parseJSON(res->body);
    if (!j) return std::unexpected(j.error());
    *answer = std::move(*j);
    return {};
  }
  // A body that is no JSON object, or has no usable error text, falls back to the status, so a
  // bare 502 reads "Brindel Connect answered 502". A longer JSON body cut at 4096 bytes normally
  // fails to parse and ends the same way.
  std::string msg;
  if (auto j = base::parseJSON(std::string_view(res->body).substr(0, kErrorMax)); j && j->is_object())
    base::readMember(*j, "error", msg);
  if (msg.empty()) msg = fmt::format("Brindel Connect answered {}", res->status);
  // Every refusal has the kind Other, so the status survives only in this detail, where apiError
  // finds it.
  auto detail = std::make_shared<APIError>();
  detail->status = static_cast<int>(res->status);
  detail->message = msg;
  return std::unexpected(base::Error(base::ErrorKind::Other, msg).with(detail));
}

namespace {

// Runs call and decodes the answer into a default T, the fromJSON overload following from the
// type. Absent members are skipped, so an answer of {} succeeds and gives T's defaults; a caller
// that needs a member must check it.
template <class T>
base::Result<T> callFor(const base::Context& ctx, const Client& client, std::string_view method, std::string path,
                        std::string_view token, const base::Json* body) {
  base::Json answer;
  T out;
  auto r = call(ctx, client, method, path, token, body, &answer);
  if (!r) return std::unexpected(r.error());
  fromJSON(answer, out);
  return out;
}

// Escapes the name so that a slash or question mark in it cannot change the path; check and
// recover pass names on without calling validName.
std::string nameSegment(std::string_view name) { return base::escapePathSegment(name); }

}  // namespace

base::Result<Availability> check(const base::Context& ctx, std::string_view name, std::string_view publicKey) {
  return callFor<Availability>(ctx, general(), "GET",
                               "/v1/names/" + nameSegment(name) + "?key=" + base::escapeQuery(publicKey), "",
                               nullptr);
}

// The claim is signed with the current time just before it is sent, because proven accepts one
// only while it is under 600 seconds old. The body holds the public key and the signature, not the
// private key.
base::Result<Claimed> claim(const base::Context& ctx, std::string_view name, std::string_view privateKey) {
  auto ask = askFor(privateKey, name);
  if (!ask) return std::unexpected(ask.error());
  base::Json body = toJSON(*ask);
  return callFor<Claimed>(ctx, general(), "POST", "/v1/names", "", &body);
}

base::Result<Claimed> recover(const base::Context& ctx, std::string_view name, std::string_view code,
                              std::string_view privateKey) {
  auto ask = askFor(privateKey, name);
  if (!ask) return std::unexpected(ask.error());
  base::Json body = toJSON(RecoverAsk{*ask, std::string(code)});
  return callFor<Claimed>(ctx, general(), "POST", "/v1/names/" + nameSegment(name) + "/recover", "", &body);
}

base::Result<void> setAddress(const base::Context& ctx, std::string_view token, std::string_view ipv6,
                              std::string_view gateway, int port, std::string_view publicKey, Status* status) {
  // The same body goes out over each family; what differs is the source address the service sees.
  base::Json body = toJSON(Address{std::string(ipv6), std::string(gateway), port, std::string(publicKey)});
  auto once = [&](const Client& c) -> base::Result<void> {
    base::Json answer;
    auto r = call(ctx, c, "PUT", "/v1/mine/address", token, &body, &answer);
    if (r && status) fromJSON(answer, *status);
    return r;
  };
  // IPv4 goes first, and its result decides when there is no IPv6 address or the IPv6 request
  // fails. IPv4 refused and IPv6 accepted is a success; both refused returns the IPv4 error.
  auto first = once(ipv4Only());
  if (ipv6.empty()) return first;
  auto second = once(ipv6Only());
  if (second) return second;
  return first;
}

base::Result<Probe> probeFrom(const base::Context& ctx, std::string_view token, int port) {
  base::Json body = toJSON(ProbeAsk{port});
  return callFor<Probe>(ctx, general(), "POST", "/v1/mine/probe", token, &body);
}

base::Result<void> removeChallenge(const base::Context& ctx, std::string_view token, std::string_view value) {
  base::Json body = toJSON(Challenge{std::string(value)});
  return call(ctx, general(), "DELETE", "/v1/mine/challenges", token, &body, nullptr);
}

// ---- names ----

base::Result<void> validName(std::string_view n) {
  // The length test must stay ahead of the hyphen test: front() and back() need a non-empty text.
  if (n.size() < 3) return std::unexpected(invalid("at least 3 characters"));
  if (n.size() > 32) return std::unexpected(invalid("32 characters at most"));
  if (n.front() == '-' || n.back() == '-') return std::unexpected(invalid("no hyphen at either end"));
  if (n.find("--") != std::string_view::npos) return std::unexpected(invalid("no two hyphens in a row"));
  // Stands before the character test, so "_acme-challenge" is reported as reserved and not as
  // badly spelt. The second half refuses brindel anywhere in a name, as in mybrindelbox.
  if (reservedNames().contains(n) || n.find("brindel") != std::string_view::npos)
    return std::unexpected(invalid("reserved"));
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return std::unexpected(invalid("letters (a-z), digits and hyphens only"));
  // 10-0-0-1 passes every rule above but spells an address, and as a name it would look like the
  // IP label of a host. Only the IPv4 form gets this far: eight groups of four with seven hyphens
  // make 39 characters, past the limit of 32.
  if (parseIPLabel(n)) return std::unexpected(invalid("reserved"));
  return {};
}

std::string url(std::string_view name, int port) {
  // 443 is the default port of https and is left out; living at 8443 gives
  // living.on.brindel.app:8443 after the scheme.
  if (port == 443) return "https://" + fqdn(name);
  return fmt::format("https://{}:{}", fqdn(name), port);
}

std::string ipLabel(const base::IPAddress& ip) {
  const auto& b = ip.bytes;
  if (b.size() == 4) return fmt::format("{}-{}-{}-{}", b[0], b[1], b[2], b[3]);
  if (b.size() != 16) return "";
  std::string out;
  for (int i = 0; i < 16; i += 2) {
    if (i) out += '-';
    out += fmt::format("{:02x}{:02x}", b[i], b[i + 1]);
  }
  return out;
}

// Reverses ipLabel: the count of hyphen-separated parts picks the family, and parseIP judges the
// text rejoined with dots or colons. hostName and validName use the result as a yes-or-no test.
base::Result<base::IPAddress> parseIPLabel(std::string_view label) {
  auto parts = base::split(label, "-");
  if (parts.size() == 4) {
    for (auto& p : parts)
      for (char c : p)
        if (c < '0' || c > '9') return std::unexpected(invalid("not an address"));
    auto ip = base::parseIP(base::join(parts, "."));
    if (ip && ip->v4()) return *ip;
    return std::unexpected(invalid("not an address"));
  }
  if (parts.size() == 8) {
    for (auto& p : parts) {
      // ipLabel pads each group to four digits, so db8 is refused where 0db8 is accepted.
      if (p.size() != 4) return std::unexpected(invalid("not an address"));
      for (char c : p)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::unexpected(invalid("not an address"));
    }
    auto ip = base::parseIP(base::join(parts, ":"));
    if (ip && !ip->v4()) return *ip;
  }
  return std::unexpected(invalid("not an address"));
}

}  // namespace brindel::connect
