/*
 * Decides where a request comes from and whether that place counts as local. Addresses are parsed
 * into one 16-byte form, IPv4 mapped into IPv6, so a single prefix test serves both families. The
 * client is the peer unless the peer is a trusted proxy, in which case the forwarding header is
 * walked from its right end; the result is compared with the private ranges and this machine's own
 * IPv6 networks. The handler wrapper at the end applies these answers before it calls the next
 * handler.
 */
#include "http/origin.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/sha.h>

#include <cstring>
#include <optional>

#include "base/digest.h"
#include "base/text.h"
#include "base/url.h"
#include "console/console.h"

namespace brindel::http {

const std::string_view kLocalOnlyRefusal = "This Brindel server only accepts the devices of its local network.";

namespace {

struct IP {
  unsigned char b[16];  // IPv4 in mapped form
  bool v4 = false;      // an IPv4 address, written plainly or in mapped form
};

std::optional<IP> parseIP(std::string_view s) {
  // inet_pton needs a terminated string, hence the copy below; the length limit keeps that copy
  // small for text taken from request headers.
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::string t(s);
  IP ip{};
  in_addr a4{};
  if (inet_pton(AF_INET, t.c_str(), &a4) == 1) {
    std::memset(ip.b, 0, 10);
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b + 12, &a4, 4);
    ip.v4 = true;
    return ip;
  }
  // A zone ("fe80::1%eth0", as link-local peers are written) names the interface only.
  if (size_t pct = t.find('%'); pct != std::string::npos && t.find(':') != std::string::npos) t.resize(pct);
  in6_addr a6{};
  if (inet_pton(AF_INET6, t.c_str(), &a6) == 1) {
    std::memcpy(ip.b, &a6, 16);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.b, mapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

// bits has to be 0 to 128. A prefix of 108 compares 13 whole bytes, then the top 4 bits of the
// next under mask 0xf0; a multiple of 8 returns before that, so 128 never reads a seventeenth
// byte.
bool inPrefix(const unsigned char* a, const unsigned char* net, int bits) {
  int full = bits / 8;
  if (std::memcmp(a, net, size_t(full)) != 0) return false;
  int rem = bits % 8;
  if (rem == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rem));
  return (a[full] & mask) == (net[full] & mask);
}

std::optional<TrustedProxies::Net> parseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bitsText = s.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  bool plain4 = s.substr(0, slash).find(':') == std::string_view::npos;
  if (plain4) {
    if (bits > 32) return std::nullopt;
    bits += 96;
  } else if (bits > 128) {
    return std::nullopt;
  }
  TrustedProxies::Net n{};
  std::memcpy(n.addr, ip->b, 16);
  n.bits = bits;
  return n;
}

// Used to choose this machine's own networks. fc00::/7 passes as well, which changes no answer
// because localIP accepts that range by itself.
bool globalUnicast6(const unsigned char* b) {
  if (b[0] == 0xff) return false;                    // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  static const unsigned char zero[16] = {};
  if (std::memcmp(b, zero, 16) == 0) return false;
  static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, loop, 16) == 0) return false;
  return true;
}

}  // namespace

std::vector<std::array<unsigned char, 8>> OwnNetworks::get() {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  if (fixed_ || (valid_ && now - made_ < std::chrono::seconds(60))) return nets_;
  // Marked fresh before the interfaces are read, so a failed read is also kept for 60 seconds, as
  // an empty list, and the system is not asked again on each request.
  made_ = now;
  valid_ = true;
  nets_.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return nets_;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
    auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
    const unsigned char* b = a->sin6_addr.s6_addr;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0 || !globalUnicast6(b)) continue;
    std::array<unsigned char, 8> n{};
    std::memcpy(n.data(), b, 8);
    nets_.push_back(n);
  }
  freeifaddrs(list);
  return nets_;
}

void OwnNetworks::setForTest(std::vector<std::string> prefixes) {
  std::lock_guard lk(mu_);
  fixed_ = true;
  nets_.clear();
  for (const auto& p : prefixes) {
    auto ip = parseIP(p);
    if (!ip) continue;
    std::array<unsigned char, 8> n{};
    std::memcpy(n.data(), ip->b, 8);
    nets_.push_back(n);
  }
}

OwnNetworks& processOwnNetworks() {
  static OwnNetworks* own = new OwnNetworks;  // never destroyed: requests may ask until the end
  return *own;
}

namespace {

bool localIP(const IP& ip, OwnNetworks& own) {
  const unsigned char* b = ip.b;
  if (ip.v4) {
    const unsigned char* a = b + 12;
    if (a[0] == 10) return true;
    if (a[0] == 172 && (a[1] & 0xf0) == 16) return true;
    if (a[0] == 192 && a[1] == 168) return true;
    if (a[0] == 127) return true;
    if (a[0] == 169 && a[1] == 254) return true;
    return false;
  }
  if ((b[0] & 0xfe) == 0xfc) return true;                   // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;   // fe80::/10
  static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, loop, 16) == 0) return true;
  // Asked last, because get takes a lock and may read the interfaces.
  for (const auto& n : own.get())
    if (std::memcmp(b, n.data(), 8) == 0) return true;
  return false;
}

// An entry of a forwarding header, as an address: quotes, a port and brackets removed.
std::string forwardedHost(std::string_view e) {
  e = base::trimSpace(e);
  while (!e.empty() && e.front() == '"') e.remove_prefix(1);
  while (!e.empty() && e.back() == '"') e.remove_suffix(1);
  std::string_view host = base::hostOf(e);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return std::string(host);
}

}  // namespace

void TrustedProxies::set(std::vector<std::string> entries) {
  auto l = std::make_unique<List>();
  for (const auto& e : entries)
    if (auto n = parseCIDR(e)) l->nets.push_back(*n);
  l->raw = std::move(entries);
  std::lock_guard lk(mu_);
  // Moving the unique_ptr leaves the List where it is, so now stays valid. The list is complete
  // before the release store publishes it, and lists_ keeps it alive for readers still using it
  // after a later set.
  const List* now = l->raw.empty() ? nullptr : l.get();
  if (now) lists_.push_back(std::move(l));
  cur_.store(now, std::memory_order_release);
}

std::vector<std::string> TrustedProxies::entries() const {
  const List* l = cur_.load(std::memory_order_acquire);
  return l ? l->raw : std::vector<std::string>();
}

bool TrustedProxies::trusted(std::string_view host) const {
  const List* l = cur_.load(std::memory_order_acquire);
  if (!l) return false;
  for (const auto& e : l->raw)
    if (e == host) return true;
  if (l->nets.empty()) return false;
  auto ip = parseIP(host);
  if (!ip) return false;
  for (const auto& n : l->nets)
    if (inPrefix(ip->b, n.addr, n.bits)) return true;
  return false;
}

std::string peerHost(const Request& r) { return std::string(base::hostOf(r.remoteAddr)); }

std::string clientIP(const Request& r, const TrustedProxies& tp) {
  std::string peer = peerHost(r);
  auto lines = r.headers.values("X-Forwarded-For");
  if (lines.empty() || !tp.trusted(peer)) return peer;
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += ',';
    joined += lines[i];
  }
  auto parts = base::split(joined, ",");
  std::optional<std::string> cand;
  // Proxies append on the right, so the walk goes left until an entry that is not a trusted proxy:
  // with p trusted, "a, b, p" gives b, and a, which the client could have written itself, is not
  // used. If every entry is trusted, the left-most one remains.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    auto e = base::trimSpace(*it);
    if (e.empty()) continue;
    cand = std::string(e);
    if (!tp.trusted(e)) break;
  }
  return cand ? *cand : peer;
}

bool isLocal(std::string_view addr, OwnNetworks& own) {
  auto ip = parseIP(addr);
  return ip && localIP(*ip, own);
}

bool clientLocal(const Request& r, const TrustedProxies& tp, OwnNetworks& own) {
  // A negative value means not worked out yet. The kept answer does not record tp or own, so
  // callers for one request have to pass the same ones.
  if (r.localClient < 0) r.localClient = isLocal(clientIP(r, tp), own) ? 1 : 0;
  return r.localClient == 1;
}

bool internetAddress(std::string_view addr) {
  auto ip = base::parseIP(addr);
  if (!ip) return false;
  const auto& b = ip->bytes;
  const bool shared = ip->v4() && b[0] == 100 && (b[1] & 0xc0) == 64;
  return ip->globalUnicast() && !ip->privateRange() && !shared && !isLocal(addr);
}

std::string netKey(std::string_view addr, OwnNetworks& own) {
  auto ip = parseIP(addr);
  if (!ip || localIP(*ip, own)) return {};
  unsigned char buf[16];
  size_t n;
  if (ip->v4) {
    // The host part is cleared before hashing, so addresses of one network share a key. An IPv4
    // address in mapped form gets the same key as its plain form.
    std::memcpy(buf, ip->b + 12, 4);
    buf[3] = 0;
    n = 4;
  } else {
    std::memcpy(buf, ip->b, 16);
    std::memset(buf + 6, 0, 10);
    n = 16;
  }
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(buf, n, d);
  return base::hexLower(d, 6);
}

bool localRequest(const Request& r, const TrustedProxies& tp, OwnNetworks& own) {
  if (!isLocal(clientIP(r, tp), own)) return false;
  std::vector<std::string> entries;
  // These headers are read whoever the peer is: an entry here can only turn the answer to false,
  // never to true.
  for (auto line : r.headers.values("X-Forwarded-For"))
    for (auto& e : base::split(line, ",")) entries.push_back(e);
  for (auto line : r.headers.values("X-Real-IP")) entries.emplace_back(line);
  for (auto line : r.headers.values("Forwarded")) {
    for (auto& a : base::split(line, ","))
      for (auto& part : base::split(a, ";")) {
        auto p = base::trimSpace(part);
        size_t eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        if (base::equalFold(base::trimSpace(p.substr(0, eq)), "for")) entries.emplace_back(p.substr(eq + 1));
      }
  }
  for (const auto& e : entries) {
    auto host = forwardedHost(e);
    if (!host.empty() && !isLocal(host, own)) return false;
  }
  return true;
}

void setOwnNetworksForTest(std::vector<std::string> prefixes) { processOwnNetworks().setForTest(std::move(prefixes)); }

Handler proxyHeaders(Handler next, OriginPolicy& pol) {
  // pol is held by reference, so the policy has to outlive the returned handler.
  return [next = std::move(next), &pol](ResponseWriter& w, Request& r) {
    std::string peer = peerHost(r);
    bool trustedPeer = pol.proxies.trusted(peer);
    // Removed rather than ignored, so that later handlers cannot read a value sent by an untrusted
    // peer.
    if (!trustedPeer) r.headers.del("X-Forwarded-Proto");
    else if (!r.tls && r.header("X-Forwarded-Proto") == "https") r.tls = true;
    if (!clientLocal(r, pol.proxies, *pol.own)) {
      const std::string client = clientIP(r, pol.proxies);
      if (pol.localOnly.load()) {
        writeText(w, 403, kLocalOnlyRefusal);
        return;
      }
      if (!r.tls) {
        auto now = pol.clock ? pol.clock->mono() : base::realClock().mono();
        bool warn = false;
        {
          std::lock_guard lk(pol.warnMu);
          // warned is needed beside lastWarn: on a clock that starts near zero, the time alone
          // would hold back the first warning for an hour. The lock ends before the log is
          // written.
          if (!pol.warned || now - pol.lastWarn >= std::chrono::hours(1)) {
            pol.warned = true;
            pol.lastWarn = now;
            warn = true;
          }
        }
        if (warn)
          console::Logger{"network"}.warnf(
              "a request came from {}, an address of the Internet, without encryption (HTTP): passwords and sessions "
              "can be read on the way. Reach Brindel from outside through Brindel Connect, in HTTPS",
              client);
      }
    }
    next(w, r);
  };
}

}  // namespace brindel::http

