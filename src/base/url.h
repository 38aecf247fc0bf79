// Addresses and URLs, with one set of rules for the whole program (the engine included):
// host and port split and joined, IP literals, query and path escaping, URL parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brindel::base {

// ---- host and port ----

struct HostPort {
  std::string host;  // without brackets; an IPv6 zone kept ("fe80::1%eth0")
  std::string port;  // as written, not checked; empty for "host:"
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// The strict split of "host:port", "[v6]:port", "[v6%zone]:port" or ":port": the port is
// what follows the last colon, and a host that holds a colon must stand in brackets. An
// error (kind Invalid) gives the reason alone — "missing port in address", "too many colons
// in address", "missing ']' in address", "unexpected '[' in address", "unexpected ']' in
// address" — so that callers put the address in their own words.
Result<HostPort> splitHostPort(std::string_view addr);

// The lenient reading: the host of an address that may or may not carry a port, for text
// that comes from elsewhere (a Host header, a forwarding header, a peer's address).
// "[v6]:port" and "[v6]" give v6, "host:port" gives host; anything else — a bare IPv6
// address, text that is not well formed — is given back as it is.
std::string_view hostOf(std::string_view addr);

// "host:port"; the host in brackets when it holds a colon (IPv6, with or without a zone).
std::string joinHostPort(std::string_view host, std::string_view port);

// True for a textual IPv4 or IPv6 address (no zone, no brackets).
bool isIPAddress(std::string_view host);

// An IP address: 4 bytes for IPv4 (an IPv4 address mapped into IPv6 counts as IPv4), else 16.
struct IPAddress {
  std::vector<unsigned char> bytes;
  bool v4() const { return bytes.size() == 4; }
  // The address in its usual text ("10.0.0.1", "fe80::1").
  std::string str() const;
  // Neither loopback, link-local, multicast, unspecified nor the IPv4 broadcast address.
  bool globalUnicast() const;
  // 10/8, 172.16/12, 192.168/16 and fc00::/7.
  bool privateRange() const;
  // 169.254/16 and fe80::/10.
  bool linkLocalUnicast() const;
};
// A textual IPv4 or IPv6 address (no zone, no brackets); none for anything else.
std::optional<IPAddress> parseIP(std::string_view text);

// ---- queries (form encoding) ----

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Letters, digits and "-_.~" as they are, a space as "+", every other byte as %XX.
std::string escapeQuery(std::string_view s);
// "+" as a space and %XX as its byte; a malformed escape is kept as it is.
std::string unescapeQuery(std::string_view s);
// "a=1&b=x+y&a=2" as (name, value) pairs in their order; empty parts are skipped and a part
// without "=" has an empty value.
QueryPairs parseQuery(std::string_view raw);
// The pairs escaped and joined ("a=1&b=x+y"), in the order given.
std::string encodeQuery(const QueryPairs& pairs);

// ---- paths ----

// Escapes what may not stand in a URL path as it is; "/" and the sub-delimiters stay.
std::string escapePath(std::string_view p);
// Escapes a text as one path segment: only letters, digits and "-_.~" stay ("a b/c" gives
// "a%20b%2Fc").
std::string escapePathSegment(std::string_view s);
// Resolves %XX escapes; none when an escape is malformed. "+" stays a "+".
std::optional<std::string> unescapePath(std::string_view s);

// ---- URLs ----

// scheme:[//[user@]host[:port]][path][?query][#fragment]
struct Url {
  std::string scheme;        // lower-cased
  std::string user;          // the user information before "@", as written; empty when none
  std::string host;          // host and port as written ("h:80", "[::1]:80"), without the user
  std::string path;          // as written, escapes kept
  std::string rawQuery;      // after "?", without it
  bool forceQuery = false;   // a "?" with nothing after it
  std::string fragment;      // after "#", without it
  bool authority = false;    // "//" followed the scheme

  // The host without brackets and port.
  std::string hostname() const;
  // The port as written; empty when there is none.
  std::string port() const;
  // Path and query as a request line sends them; "/" for an empty path.
  std::string requestURI() const;
  // The URL written back.
  std::string str() const;
};

// The general reading, as an HTTP client takes an address. An error (kind Invalid) gives the
// reason alone: "invalid control character in URL", "missing protocol scheme", "missing ']'
// in host", "invalid port \":x\" after host".
Result<Url> parseURL(std::string_view raw);

// A URL or a relative reference (RFC 3986 section 4.1: no scheme, perhaps no authority), as
// parseURL reads it; a relative one has an empty scheme.
Result<Url> parseReference(std::string_view raw);

// The reading for an address a person types or a browser sends: parseURL, and then an
// authority ("//") whose host is a name of URL host characters, or an IPv6 address in
// brackets (no zone); a port, when given, is a number up to 65535. The host may be empty.
Result<Url> parseHostURL(std::string_view raw);

// The host and port of a URL's host text (Url::host): brackets removed, the port after the
// last colon. The engine's URL type keeps the host text and reads it through these.
std::string urlHostname(std::string_view host);
std::string urlPort(std::string_view host);
// A URL's host text from a host and a port: the host in brackets when it holds a colon, then
// ":" and the port when there is one.
std::string urlHost(std::string_view host, std::string_view port);
// Path and query as a request line sends them; "/" for an empty path.
std::string requestURI(std::string_view path, std::string_view rawQuery, bool forceQuery);

// The reference resolved against an absolute base as RFC 3986 resolves it (section 5.2): an
// absolute reference stands alone, a network-path one takes the base's scheme, a path is
// merged with the base's and its dot segments removed; the fragment is the reference's.
Url resolveReference(const Url& base, const Url& ref);

}  // namespace brindel::base
