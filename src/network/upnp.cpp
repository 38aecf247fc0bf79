/*
 * Opens and closes ports on the local router over UPnP. discoverGateway multicasts a search and
 * follows only answers whose description lies on the sender's own local address; describe takes
 * the service type and control URL from that description, and the Gateway methods post SOAP
 * requests there. Gateways caches the result under a mutex and drops it when a mapping fails for a
 * reason other than a taken port. A refusal travels as an error that carries its UPnP code, which
 * mapProto and openPort act on.
 */
#include "network/upnp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/httpclient.h"
#include "base/text.h"
#include "base/url.h"

namespace brindel::network {

namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(5);
constexpr auto kAnswerTime = std::chrono::seconds(3);
constexpr size_t kDescriptionCap = 256 << 10;
constexpr size_t kAnswerCap = 64 << 10;
constexpr size_t kDatagramCap = 2048;
constexpr size_t kDescriptionShown = 200;
constexpr std::string_view kSsdpGroup = "239.255.255.250";
constexpr int kSsdpPort = 1900;

// A socket closed on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

base::Error notARouter() { return base::Error("not a router"); }

// Routers choose their own namespace prefixes, so elements are compared without them: "s:Body"
// becomes "Body".
std::string_view localName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The XML of an answer: no DTD, no entities but the predefined ones and character references
// (pugixml expands nothing else); what was read before an error stays in the tree.
pugi::xml_document readXml(std::string_view body) {
  // load_buffer works on its own copy, so the tree stays valid after the body is gone.
  pugi::xml_document doc;
  (void)doc.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
  return doc;
}

// The direct child of the element with that local name, its text trimmed.
std::string childText(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c : n.children())
    if (c.type() == pugi::node_element && localName(c.name()) == name) return std::string(base::trimSpace(c.text().get()));
  return {};
}

bool hasControl(std::string_view s) {
  // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would
  // otherwise be negative and count as control characters.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// XML text: markup characters and line breaks as references.
std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      case '\t': out += "&#x9;"; break;
      default: out += c;
    }
  }
  return out;
}

// An exchange with a device of the local network: 5 s, no proxy, no redirect followed, the
// body cut at the cap, and every connection only to the literal address of the URL's host.
base::Result<base::HttpResponse> localExchange(const base::Context& ctx, std::string method, std::string url,
                                               std::vector<std::string> headers, std::string body, size_t cap) {
  auto u = base::parseURL(url);
  if (!u) return base::fail(u.error());
  // Taken before url is moved into the request, and captured by value below so that the check has
  // its own copy.
  const std::string host = u->hostname();
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = kHttpTimeout;
  req.ctx = ctx;
  req.maxBody = cap;
  req.cutBody = true;
  req.noProxy = true;
  req.maxRedirects = 0;
  // Compares parsed bytes, not text, so different spellings of one address match. A host that is a
  // name and not a literal address fails to parse here, and then no connection is allowed at all.
  req.dialCheck = [host](const std::string& ip, int) -> base::Result<void> {
    auto want = base::parseIP(host), got = base::parseIP(ip);
    if (!want || !got || want->bytes != got->bytes) return base::fail("the router's address changed");
    return {};
  };
  return base::httpDo(req);
}

// The local address of a UDP socket connected to the host and port (nothing is sent).
base::Result<std::string> localAddressTowards(const std::string& host, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1)
    return base::fail(fmt::format("dial udp4 {}:{}: not an IPv4 address", host, port));
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return base::fail(base::errnoError("socket", errno));
  // Connecting a UDP socket makes the kernel choose a route and with it a source address, which
  // getsockname then reads. The port has no influence on the result.
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return base::fail(base::errnoError(fmt::format("dial udp4 {}:{}", host, port), errno));
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&me), &len) != 0)
    return base::fail(base::errnoError("getsockname", errno));
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf);
  return std::string(buf);
}

std::string searchRequest(std::string_view target) {
  // MX lets devices spread their answers over 2 seconds, which must stay below kAnswerTime or late
  // ones are missed. The HOST line repeats kSsdpGroup and kSsdpPort, so they must change together.
  // The empty line at the end closes the request.
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n", target);
}

}  // namespace

std::string locationOf(std::string_view answer) {
  for (const std::string& whole : base::split(answer, "\r\n")) {
    std::string_view line = whole;
    // Only the first colon separates name and value, so the colons within a URL stay in the value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!base::equalFold(base::trimSpace(line.substr(0, colon)), "location")) continue;
    // A location with control characters in it (a lone CR, a backspace) is no address.
    std::string_view value = base::trimSpace(line.substr(colon + 1));
    // The first location header decides, even when its value is refused; a later one is not looked
    // at.
    return hasControl(value) ? std::string() : std::string(value);
  }
  return {};
}

const base::Error& errNoRouter() {
  static const base::Error e =
      base::Error::sentinel(base::ErrorKind::NotFound, "no router answered (UPnP off, or Brindel in an isolated network)");
  return e;
}

const base::Error& errPortTaken() {
  static const base::Error e = base::Error::sentinel(base::ErrorKind::Exists, "the router does not give this port");
  return e;
}

base::Error upnpRefusal(int code, std::string desc) {
  // The description is the router's own text and goes into logs and the status shown to
  // administrators: one line of printable text, of a bounded length.
  for (char& c : desc)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  // Cut after the control characters have become blanks, with cutUTF8 and not a plain substring
  // because the text may hold multi-byte characters.
  desc = base::cutUTF8(desc, kDescriptionShown);
  auto d = std::make_shared<UpnpError>();
  d->code = code;
  d->desc = desc;
  // Code 718 with the description "Conflict" reads "the router refused (718 Conflict)". The
  // attached UpnpError keeps the number for upnpCode, so callers need not parse the message.
  return base::Error(fmt::format("the router refused ({} {})", code, desc)).with(std::move(d));
}

std::optional<int> upnpCode(const base::Error& e) {
  // Failures without a router's answer, such as a timeout, carry no UpnpError and give nullopt,
  // which equals none of the codes compared against.
  if (auto* d = e.as<UpnpError>()) return d->code;
  return std::nullopt;
}

// ---- Actions ---------------------------------------------------------------------------------

base::Result<std::map<std::string, std::string>> Gateway::call(
    const base::Context& ctx, std::string_view action,
    const std::vector<std::pair<std::string, std::string>>& args) const {
  std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  // Values and the service type are escaped, but the action and argument names go in as they are
  // and must be valid XML names. The service type also enters the SOAPAction header unescaped,
  // which is why describe refuses one with control characters.
  body += fmt::format("<u:{} xmlns:u=\"{}\">", action, xmlEscape(service));
  for (const auto& [name, value] : args) body += fmt::format("<{0}>{1}</{0}>", name, xmlEscape(value));
  body += fmt::format("</u:{}></s:Body></s:Envelope>", action);
  auto r = localExchange(ctx, "POST", control,
                         {"Content-Type: text/xml; charset=\"utf-8\"",
                          fmt::format("SOAPAction: \"{}#{}\"", service, action)},
                         std::move(body), kAnswerCap);
  if (!r) return base::fail(r.error());
  std::map<std::string, std::string> entries;
  pugi::xml_document doc = readXml(r->body);
  // Each element's own text goes to the entry of its local name, in document order.
  struct Walker : pugi::xml_tree_walker {
    std::map<std::string, std::string>* out;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_pcdata && n.type() != pugi::node_cdata) return true;
      pugi::xml_node parent = n.parent();
      // Text is appended, so pieces split by a CDATA section join up, and so do elements that
      // share a local name. The SOAP nesting is ignored, which lets the same map serve results and
      // faults.
      if (parent.type() == pugi::node_element) (*out)[std::string(localName(parent.name()))] += n.value();
      return true;
    }
  } walker;
  walker.out = &entries;
  doc.traverse(walker);
  if (r->status == 200) return entries;
  std::string code(base::trimSpace(entries["errorCode"]));
  int n = 0;
  // The whole text must be a number. An absent, empty or partly numeric code such as "71x" becomes
  // 0, and the answer is still reported as a refusal.
  if (auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), n);
      ec != std::errc() || end != code.data() + code.size())
    n = 0;
  return base::fail(upnpRefusal(n, std::string(base::trimSpace(entries["errorDescription"]))));
}

std::string Gateway::externalIP(const base::Context& ctx) const {
  auto r = call(ctx, "GetExternalIPAddress", {});
  if (!r) return {};
  // A missing element gives an empty string, the same result as a failed call.
  return std::string(base::trimSpace((*r)["NewExternalIPAddress"]));
}

base::Result<void> Gateway::mapProto(const base::Context& ctx, std::string_view proto, int port,
                                     std::string_view description) const {
  auto add = [&](const char* lease) {
    return call(ctx, "AddPortMapping",
                {{"NewRemoteHost", ""},
                 {"NewExternalPort", std::to_string(port)},
                 {"NewProtocol", std::string(proto)},
                 {"NewInternalPort", std::to_string(port)},
                 {"NewInternalClient", local},
                 {"NewEnabled", "1"},
                 {"NewPortMappingDescription", std::string(description)},
                 {"NewLeaseDuration", lease}});
  };
  // A lease of 3600 seconds is tried first and lapses unless the mapping is made again in time.
  // Code 725 means that the router accepts permanent leases only, so the request is repeated with
  // 0, which stands for no expiry. Other failures are not retried.
  auto r = add("3600");
  if (!r && upnpCode(r.error()) == 725) r = add("0");
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<void> Gateway::unmapProto(const base::Context& ctx, std::string_view proto, int port) const {
  // Remote host, external port and protocol together name the mapping, so they must equal what
  // mapProto sent.
  auto r = call(ctx, "DeletePortMapping",
                {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(port)}, {"NewProtocol", std::string(proto)}});
  if (!r) return base::fail(r.error());
  return {};
}

// ---- Finding the router ----------------------------------------------------------------------

bool sameLocalHost(std::string_view location, std::string_view sender) {
  // The host must be a literal address equal to the sender's, so no name is looked up for an
  // answer off the network. Requiring a private or link-local address keeps the description
  // request within the local network.
  auto u = base::parseURL(location);
  if (!u || u->scheme != "http" || !u->authority) return false;
  auto host = base::parseIP(u->hostname()), from = base::parseIP(sender);
  if (!host || !from || host->bytes != from->bytes) return false;
  return host->privateRange() || host->linkLocalUnicast();
}

base::Result<Gateway> describe(const base::Context& ctx, std::string_view location) {
  auto r = localExchange(ctx, "GET", std::string(location), {}, {}, kDescriptionCap);
  if (!r) return base::fail(r.error());
  pugi::xml_document doc = readXml(r->body);
  std::string urlBase;
  std::optional<std::pair<std::string, std::string>> found;  // type, control URL
  struct Walker : pugi::xml_tree_walker {
    std::string* urlBase;
    std::optional<std::pair<std::string, std::string>>* found;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() != pugi::node_element) return true;
      std::string_view name = localName(n.name());
      if (name == "URLBase") {
        std::string_view text = base::trimSpace(n.text().get());
        // Only noted during the walk: URLBase may come after the service, so the control URL is
        // resolved once the whole tree has been seen.
        if (!text.empty()) *urlBase = std::string(text);
      } else if (name == "service" && !*found) {
        // The walk reaches services at any depth, as they sit in nested devices. The first WAN
        // connection service in document order is taken and later ones are ignored. The version at
        // the end of the type is left open.
        std::string type = childText(n, "serviceType");
        if (type.find(":WANIPConnection:") != std::string::npos || type.find(":WANPPPConnection:") != std::string::npos)
          *found = std::make_pair(type, childText(n, "controlURL"));
      }
      return true;
    }
  } walker;
  walker.urlBase = &urlBase;
  walker.found = &found;
  doc.traverse(walker);
  // The service type goes into a header and the envelope: a type with control characters is
  // no router's.
  if (!found || hasControl(found->first)) return base::fail(notARouter());

  auto loc = base::parseURL(location);
  if (!loc) return base::fail(loc.error());
  // Without a URLBase the description's own location is the base. A control URL of "/ctl/wan" then
  // keeps that location's host and port and replaces its path.
  auto baseUrl = urlBase.empty() ? loc : base::parseURL(urlBase);
  if (baseUrl && !baseUrl->authority) return base::fail(notARouter());
  if (!baseUrl) return base::fail(baseUrl.error());
  auto ref = base::parseReference(found->second);
  if (!ref) return base::fail(ref.error());
  base::Url control = base::resolveReference(*baseUrl, *ref);
  // The control URL must stay on the host that answered, so that no description sends the
  // server's requests to another machine.
  auto host = base::parseIP(control.hostname()), origin = base::parseIP(loc->hostname());
  if (control.scheme != "http" || !host || !origin || host->bytes != origin->bytes) return base::fail(notARouter());

  // The address this machine uses towards the router becomes the NewInternalClient of later
  // mappings. Nothing is sent to port 80; it only completes the socket address.
  auto local = localAddressTowards(control.hostname(), 80);
  if (!local) return base::fail(local.error());
  return Gateway{control.str(), found->first, *local};
}

base::Result<Gateway> discoverGateway(const base::Context& ctx) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return base::fail(base::errnoError("listen udp4", errno));
  sockaddr_in any{};
  // Address and port stay 0, so the kernel picks a free port. Answers come back to it, which is
  // why searches and answers share one socket.
  any.sin_family = AF_INET;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return base::fail(base::errnoError("listen udp4", errno));
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kSsdpPort);
  ::inet_pton(AF_INET, std::string(kSsdpGroup).c_str(), &group.sin_addr);
  for (std::string_view target : {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                  "urn:schemas-upnp-org:device:InternetGatewayDevice:2"}) {
    std::string msg = searchRequest(target);
    (void)::sendto(s.fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  }
  const auto until = std::chrono::steady_clock::now() + kAnswerTime;
  // A router may answer both searches with the same location. Each location is fetched once, even
  // if its description turned out to be unusable.
  std::set<std::string> tried;
  char buf[kDatagramCap];
  while (!ctx.done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.fd, POLLIN, 0};
    // Waits at most 100 ms at a time, so that a cancelled context is noticed soon and not only
    // after the full answer time.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t got = ::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    char addr[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    std::string location = locationOf(std::string_view(buf, static_cast<size_t>(got)));
    if (location.empty() || tried.contains(location) || !sameLocalHost(location, addr)) continue;
    tried.insert(location);
    // A device that turns out to be no router does not end the search; the loop waits for further
    // answers. The 3 seconds limit only the waiting, as a fetch already begun runs under its own
    // timeout.
    auto gw = describe(ctx, location);
    if (gw) return gw;
  }
  // Cancellation is told apart from silence, so a caller that gave up does not see it reported as
  // a missing router.
  if (ctx.done()) return base::fail(ctx.err().value_or(base::Error(base::ErrorKind::Canceled, "context canceled")));
  return base::fail(errNoRouter());
}

std::string localIPv4() {
  // The target is an address reserved for documentation, used only to have the kernel choose a
  // route. Without a route the result is empty.
  auto r = localAddressTowards("192.0.2.1", 9);
  return r ? *r : std::string();
}

// ---- The cache -------------------------------------------------------------------------------

Gateways::Gateways(std::function<base::SysTime()> now) : now_(std::move(now)), discover_(discoverGateway) {}

void Gateways::discoverWith(std::function<base::Result<Gateway>(const base::Context&)> discover) {
  std::lock_guard lk(mu_);
  discover_ = std::move(discover);
}

base::Result<Gateway> Gateways::findGateway(const base::Context& ctx) {
  // Held through the whole discovery, so callers arriving meanwhile wait and then share the cached
  // result. The mutex is not recursive: the discover function must not call back into this object,
  // and openPort calls in without holding it.
  std::lock_guard lk(mu_);
  const std::string local = localIPv4();
  // A cached gateway holds for under an hour and only while this machine's address is unchanged.
  // After a move to another network, both the router and the stored internal client address may be
  // wrong.
  if (cached_ && now_() - foundAt_ < std::chrono::hours(1) && local == foundLocal_) return *cached_;
  ++discoveries_;
  auto gw = discover_(ctx);
  // A failure is not cached, so the next call searches again.
  if (!gw) return gw;
  cached_ = *gw;
  foundAt_ = now_();
  foundLocal_ = local;
  return gw;
}

void Gateways::forgetGateway() {
  std::lock_guard lk(mu_);
  cached_.reset();
}

base::Result<void> Gateways::openPort(const base::Context& ctx, std::string_view proto, int port,
                                      std::string_view description) {
  auto gw = findGateway(ctx);
  if (!gw) return base::fail(gw.error());
  auto r = gw->mapProto(ctx, proto, port, description);
  if (r) return {};
  // Code 718 is a conflict with an existing mapping: the router works and stays cached. After
  // other failures the gateway is forgotten, so the next attempt searches anew, for instance when
  // the router has restarted with a different control URL.
  if (upnpCode(r.error()) == 718) return base::fail(errPortTaken());
  forgetGateway();
  return r;
}

base::Result<void> Gateways::closePort(const base::Context& ctx, std::string_view proto, int port) {
  auto gw = findGateway(ctx);
  if (!gw) return base::fail(gw.error());
  return gw->unmapProto(ctx, proto, port);
}

std::vector<int> portsElsewhere(int port) {
  std::vector<int> out;
  // Port 443 is special: 7576 comes first, followed by that port's own alternatives, which gives
  // 7576, 27576, 47576, 57576. The recursion goes one level deep, since 7576 does not take this
  // branch.
  if (port == 443) {
    out.push_back(7576);
    for (int p : portsElsewhere(7576)) out.push_back(p);
    return out;
  }
  // The port range is split into four blocks of 16384. Each block except the port's own offers its
  // highest port with the same last four digits, so 8080 gives 28080, 48080 and 58080. A block is
  // longer than 10000, so it contains at least one such port.
  constexpr int kBlock = 16384;
  // Adding 10000 before the second modulo keeps the result within 0 to 9999 for negative input
  // too: -1 gives 9999.
  const int rest = ((port % 10000) + 10000) % 10000;
  for (int start = 0; start < 65536; start += kBlock) {
    const int end = start + kBlock - 1;
    if (port >= start && port <= end) continue;
    // The highest p <= end with p % 10000 == rest.
    int p = end - ((end - rest) % 10000 + 10000) % 10000;
    // For port 8080 and the block ending at 32767, (32767 - 8080) % 10000 = 4687, and 32767 - 4687
    // = 28080.
    if (p >= start && p >= 1024) out.push_back(p);
  }
  return out;
}

}  // namespace brindel::network
